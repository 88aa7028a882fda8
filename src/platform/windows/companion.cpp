#include "platform/windows/companion.h"

#include <tlhelp32.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace hidflash::win {

namespace {

// The user a process runs as, from its token; empty when it cannot be read.
std::vector<std::uint8_t> tokenUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> user(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  CloseHandle(token);
  return user;
}

bool sameUser(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.empty() || b.empty()) return false;
  return EqualSid(reinterpret_cast<const TOKEN_USER*>(a.data())->User.Sid,
                  reinterpret_cast<const TOKEN_USER*>(b.data())->User.Sid) != FALSE;
}

// Whether the process behind `process` runs the image file named `image`
// (its file name, not its folder).
bool imageIs(HANDLE process, const std::wstring& image) {
  const std::wstring path = processImagePath(process);
  if (path.empty()) return false;
  const std::wstring_view full(path);
  const std::size_t slash = full.find_last_of(L"\\/");
  const std::wstring_view name = slash == std::wstring_view::npos ? full : full.substr(slash + 1);
  return CompareStringOrdinal(name.data(), static_cast<int>(name.size()), image.c_str(),
                              static_cast<int>(image.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

std::wstring processImagePath(HANDLE process) {
  // Room for any path (up to 32,767 characters). QueryFullProcessImageNameW
  // exists from Windows Vista on and needs only PROCESS_QUERY_LIMITED_INFORMATION.
  constexpr DWORD kCapacity = 32768;
  std::wstring path(kCapacity, L'\0');
  DWORD length = kCapacity;
  if (!QueryFullProcessImageNameW(process, 0, path.data(), &length)) return {};
  path.resize(length);
  return path;
}

void terminateProcessesNamed(const std::wstring& image,
                             const std::function<HANDLE(DWORD processId)>& open) {
  // A tool run as administrator could open other users' processes too: those
  // are left alone, as is every process whose user cannot be read. Each
  // process is checked and ended through one handle: its user and its image
  // are read from the process the handle holds, so an identifier reused
  // between the snapshot and the open never ends another program.
  const std::vector<std::uint8_t> self = tokenUser(GetCurrentProcess());
  if (self.empty()) return;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    // Image names compare without regard to case, as Windows file names do.
    if (CompareStringOrdinal(entry.szExeFile, -1, image.c_str(), -1, TRUE) != CSTR_EQUAL) {
      continue;
    }
    const HANDLE process = open(entry.th32ProcessID);
    if (process == nullptr) continue;
    if (imageIs(process, image) && sameUser(tokenUser(process), self)) {
      TerminateProcess(process, 1);
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
}

HANDLE openToEnd(DWORD processId) {
  return OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, processId);
}

}  // namespace hidflash::win
