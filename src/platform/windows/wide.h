// Text at the Win32 edge: the tool's texts are UTF-8, Win32 speaks UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace hidflash::win {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);
// UTF-16 to UTF-8.
std::string narrow(std::wstring_view text);
// A system error as the system words it, with its number:
// "The device is not connected, error 1167" (the number alone when the
// system has no text for it).
std::string systemErrorText(unsigned long error);

}  // namespace hidflash::win
