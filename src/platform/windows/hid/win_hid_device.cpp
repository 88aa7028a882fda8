/*
 * Moves feature reports between the caller and one device. Each transfer gets its handle from
 * transferHandle, which opens the device on demand, then runs on a private buffer through
 * runTransfer and logs its outcome. When the call itself fails, the handle is closed and the next
 * transfer starts from a fresh open.
 */
#include "platform/windows/hid/win_hid_device.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/transfer_log.h"
#include "platform/windows/transfer_wait.h"
#include "platform/windows/wide.h"

namespace hidflash::win {

namespace {
// The developer log of feature transfers: off unless the environment has
// HIDFLASH_DEBUG=1 when the program starts; its lines go to
// OutputDebugStringW (a debugger, DebugView, or Wine's WINEDEBUG=+debugstr).
bool developerLog() {
  static const bool on = [] {
    wchar_t value[8] = {};
    const DWORD n = GetEnvironmentVariableW(L"HIDFLASH_DEBUG", value, 8);
    // The count excludes the terminator, so only the exact value 1 passes: 10 gives n = 2, an
    // unset variable 0.
    return n == 1 && value[0] == L'1';
  }();
  return on;
}

void logTransfer(bool set, bool ok, std::span<const std::uint8_t> report, DWORD error) {
  if (!developerLog()) return;
  const std::string line =
      transferLine(set, ok, report, ok ? std::string() : systemErrorText(error)) + "\n";
  OutputDebugStringW(widen(line).c_str());
}
}  // namespace

bool WinHidDevice::setFeature(std::span<const std::uint8_t> report) {
  if (report.empty()) return false;
  const HANDLE handle = transferHandle();
  if (handle == INVALID_HANDLE_VALUE) {
    logTransfer(true, false, report, openError_);
    return false;
  }
  // With a featureLength of 65, a 9-byte report goes out as 65 bytes, the last 56 zero; a
  // featureLength of 0 falls back to the report's own size.
  std::vector<std::uint8_t> buffer(transferLength(report.size()), 0);
  std::memcpy(buffer.data(), report.data(), std::min(buffer.size(), report.size()));
  const bool ok = runTransfer([&] { return system_->setFeature(handle, buffer); });
  // The error is read before closeTransfers, whose calls could overwrite it.
  logTransfer(true, ok, report, ok ? 0 : GetLastError());
  if (ok) return true;
  closeTransfers();
  return false;
}

bool WinHidDevice::getFeature(std::span<std::uint8_t> report) {
  if (report.empty()) return false;
  const HANDLE handle = transferHandle();
  if (handle == INVALID_HANDLE_VALUE) {
    logTransfer(false, false, report, openError_);
    return false;
  }
  std::vector<std::uint8_t> buffer(transferLength(report.size()), 0);
  // The first byte carries the report ID, which selects the report to read.
  buffer[0] = report[0];
  if (!runTransfer([&] { return system_->getFeature(handle, buffer); })) {
    logTransfer(false, false, report, GetLastError());
    closeTransfers();
    return false;
  }
  // A device length of 8 cannot fill a 9-byte span: the caller's bytes stay as they were, and the
  // handle stays open because the transfer itself succeeded.
  if (buffer.size() < report.size()) {
    logTransfer(false, false, report, ERROR_INVALID_USER_BUFFER);
    return false;
  }
  std::memcpy(report.data(), buffer.data(), report.size());
  logTransfer(false, true, report, 0);
  return true;
}

HANDLE WinHidDevice::transferHandle() {
  if (gone_) {
    openError_ = ERROR_DEVICE_NOT_CONNECTED;
    return INVALID_HANDLE_VALUE;
  }
  if (transfer_ == INVALID_HANDLE_VALUE) {
    transfer_ = system_->openForTransfers(path_);
    if (transfer_ == INVALID_HANDLE_VALUE) openError_ = GetLastError();
  }
  return transfer_;
}

void WinHidDevice::closeTransfers() {
  if (transfer_ != INVALID_HANDLE_VALUE) system_->close(transfer_);
  transfer_ = INVALID_HANDLE_VALUE;
}

}  // namespace hidflash::win
