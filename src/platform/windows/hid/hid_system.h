// The system calls under the Windows HID controller: device-interface
// enumeration (SetupAPI), attributes and capabilities, feature transfers
// (HID.dll) and input-report reads (overlapped ReadFile). The controller's
// bookkeeping (event order, claims, readers) sits on top of this seam; the
// real layer is systemHidLayer(), tests put a scripted one in its place.
#pragma once

#include <windows.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/hid.h"

namespace hidflash::win {

// Reads input reports of one device on a reader thread.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Blocks until one report was read into `buffer` (returns its length), or
  // `stop` was signalled or the device failed (returns 0).
  virtual std::size_t read(std::span<std::uint8_t> buffer, HANDLE stop) = 0;
};

class HidSystem {
 public:
  struct Description {
    HidAttributes ids;
    std::size_t featureLength = 0;  // FeatureReportByteLength, report ID included
    std::size_t inputLength = 0;    // InputReportByteLength, report ID included
  };

  virtual ~HidSystem() = default;

  // HID.dll and SetupAPI are there.
  [[nodiscard]] virtual bool available() const = 0;
  // The class GUID of HID device interfaces (for device notifications).
  [[nodiscard]] virtual GUID interfaceClass() const = 0;
  // Interface paths of the HID devices present now.
  virtual std::vector<std::wstring> presentPaths() = 0;
  // Opens the device without access rights and reads its attributes and
  // capabilities; nullopt when it cannot be opened.
  virtual std::optional<Description> describe(const std::wstring& path) = 0;

  // Feature transfers on a handle opened for reading and writing, sharing
  // no writing with any other handle: INVALID_HANDLE_VALUE and
  // ERROR_SHARING_VIOLATION when another handle that writes is open.
  virtual HANDLE openForTransfers(const std::wstring& path) = 0;  // INVALID_HANDLE_VALUE: failed
  virtual bool setFeature(HANDLE device, std::span<std::uint8_t> report) = 0;
  virtual bool getFeature(HANDLE device, std::span<std::uint8_t> report) = 0;
  virtual void close(HANDLE device) = 0;

  // A reader of input reports; null when the device cannot be opened for it.
  virtual std::unique_ptr<InputStream> openInput(const std::wstring& path) = 0;
};

// HID.dll and SetupAPI, loaded by name from the system directory.
std::unique_ptr<HidSystem> systemHidLayer();

}  // namespace hidflash::win
