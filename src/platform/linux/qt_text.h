// Text at the Qt edge: the tool's texts are UTF-8, Qt speaks QString.
#pragma once

#include <QString>
#include <string_view>

namespace hidflash::lin {

// UTF-8 to QString; invalid sequences become U+FFFD.
inline QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace hidflash::lin
