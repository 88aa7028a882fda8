// The HID layer on Windows: HID.dll and SetupAPI, both loaded by name from the
// system directory when the controller is created. If either is missing the
// controller lists nothing and fires no event.
//
//  * Devices are listed through the HID device-interface class. A device is
//    opened without access rights to read its attributes and capabilities (a
//    keyboard or mouse cannot be opened for transfers, but it is still
//    listed); it is opened for reading and writing on its first transfer.
//    The instrument is opened for transfers as soon as it is listed, and
//    that handle shares no writing: it is the tool's claim on the
//    instrument. An instrument another program holds is not listed: the
//    tool is told (HIDDeviceUnavailable) once, and the list is refreshed
//    every second until the instrument is free.
//  * A hidden top-level window of the controller receives WM_DEVICECHANGE
//    (DBT_DEVNODES_CHANGED is broadcast to top-level windows only, never to
//    message-only ones) and queues one refresh, which reports removals, then
//    arrivals, then one device change.
//  * Claiming a device starts an overlapped reader thread for its input
//    reports; it hands each report to the UI thread with SendMessage, so it
//    waits until the tool's handler has run.
#pragma once

#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/device_list.h"
#include "platform/hid.h"
#include "platform/windows/hid/hid_system.h"
#include "platform/windows/hid/input_reader.h"

namespace hidflash::win {

class WinHidController : public HidController, private DeviceBackend {
 public:
  // `system` defaults to HID.dll and SetupAPI.
  explicit WinHidController(std::shared_ptr<HidSystem> system = systemHidLayer());
  ~WinHidController() override;
  WinHidController(const WinHidController&) = delete;
  WinHidController& operator=(const WinHidController&) = delete;

  // HidController.
  void setEventSink(HidEvents* sink) override {
    sink_ = sink;
    list_.setEventSink(sink);
  }
  void enumerate(const EnumerateFn& visit) override;
  bool checkOut(const HidDevicePtr& device) override;

  // The start-up pass: an arrival for every device present, then one device
  // change. Call it once the message loop runs.
  void start();

  // Whether HID.dll and SetupAPI were found.
  [[nodiscard]] bool available() const;
  // The hidden top-level window that takes the device-change broadcasts
  // (null when the HID layer is unavailable).
  [[nodiscard]] HWND notificationWindow() const { return hwnd_; }

  // Window messages of the hidden window (exposed for the window procedure).
  static constexpr UINT kRefreshMessage = WM_APP + 20;
  static constexpr UINT kInputMessage = kInputReportMessage;

 private:
  friend struct WindowProcedure;
  void attachWindow(HWND hwnd) { hwnd_ = hwnd; }
  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
  void queueRefresh();
  void refresh(bool startUp);
  // DeviceBackend: the HID interfaces present, opened without access rights
  // to read their description.
  std::vector<DeviceKey> presentDevices() override;
  Opened openDevice(const DeviceKey& key) override;
  void retireDevice(const HidDevicePtr& device) override;
  // Tells the tool, once per device and cause, why the instrument could not
  // be claimed.
  void reportUnavailable(const std::string& path, DWORD error);
  void reapReaders(bool wait);
  void deliverInput(InputReader* reader, DWORD length);

  std::shared_ptr<HidSystem> system_;
  HidEvents* sink_ = nullptr;
  HWND hwnd_ = nullptr;
  HDEVNOTIFY notification_ = nullptr;
  bool started_ = false;
  bool refreshQueued_ = false;
  DeviceList list_{*this};
  // The interface paths of the last listing, by their UTF-8 form.
  std::vector<std::pair<std::string, std::wstring>> paths_;
  std::vector<std::shared_ptr<InputReader>> readers_;
  // The instrument's failures already told, by path: the error told.
  std::map<std::string, DWORD> failures_;
};

}  // namespace hidflash::win
