/*
 * Converts text between UTF-8 and UTF-16 by asking the system first for the length and then for
 * the text, and builds system error messages on top of that conversion.
 */
#include "platform/windows/wide.h"

#include <windows.h>

#include <string>

namespace hidflash::win {

std::wstring widen(std::string_view text) {
  // The system call treats a source length of 0 as an error, so empty text returns early.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // With an explicit size the view needs no terminating null, and the returned length counts none.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (length <= 0) return {};
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), length);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

std::string systemErrorText(unsigned long error) {
  wchar_t* text = nullptr;
  // The system allocates the buffer, hence the pointer's address; inserts such as %1 stay as they
  // are, since no arguments are passed.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n != 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) LocalFree(text);
  // "Not connected.\r\n" loses \n, \r and the full stop, so the number can follow a comma.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  std::string cause = narrow(message);
  if (!cause.empty()) cause += ", ";
  return cause + "error " + std::to_string(error);
}

}  // namespace hidflash::win
