// The two system libraries the back end uses, loaded by name at run time so
// that the tool starts (and lists no device) on a machine without them.
#pragma once

#include <hidapi.h>
#include <libudev.h>

#include <memory>
#include <string>

namespace hidflash {

// hidapi's hidraw back end: the functions the back end calls. Shared by the
// controller and every device object, so a device that outlives its
// controller can still close its handle.
struct HidApi {
  decltype(&::hid_init) init = nullptr;
  decltype(&::hid_exit) exit = nullptr;
  decltype(&::hid_enumerate) enumerate = nullptr;
  decltype(&::hid_free_enumeration) freeEnumeration = nullptr;
  decltype(&::hid_open_path) openPath = nullptr;
  decltype(&::hid_close) close = nullptr;
  decltype(&::hid_send_feature_report) sendFeatureReport = nullptr;
  decltype(&::hid_get_feature_report) getFeatureReport = nullptr;
  decltype(&::hid_read_timeout) readTimeout = nullptr;
  decltype(&::hid_error) error = nullptr;

  HidApi() = default;
  HidApi(const HidApi&) = delete;
  HidApi& operator=(const HidApi&) = delete;
  ~HidApi();

  // Null with `error` set when the library or one of its functions is missing,
  // or when hidapi fails to initialise.
  static std::shared_ptr<const HidApi> load(const std::string& name, std::string& error);

 private:
  void* library_ = nullptr;
};

// libudev: just enough for a monitor of hidraw nodes.
struct UdevApi {
  decltype(&::udev_new) newContext = nullptr;
  decltype(&::udev_unref) unref = nullptr;
  decltype(&::udev_monitor_new_from_netlink) monitorNewFromNetlink = nullptr;
  decltype(&::udev_monitor_filter_add_match_subsystem_devtype) monitorFilterSubsystem = nullptr;
  decltype(&::udev_monitor_enable_receiving) monitorEnableReceiving = nullptr;
  decltype(&::udev_monitor_get_fd) monitorGetFd = nullptr;
  decltype(&::udev_monitor_receive_device) monitorReceiveDevice = nullptr;
  decltype(&::udev_monitor_unref) monitorUnref = nullptr;
  decltype(&::udev_device_get_action) deviceGetAction = nullptr;
  decltype(&::udev_device_get_devnode) deviceGetDevnode = nullptr;
  decltype(&::udev_device_unref) deviceUnref = nullptr;

  UdevApi() = default;
  UdevApi(const UdevApi&) = delete;
  UdevApi& operator=(const UdevApi&) = delete;
  ~UdevApi();

  static std::shared_ptr<const UdevApi> load(const std::string& name, std::string& error);

 private:
  void* library_ = nullptr;
};

}  // namespace hidflash
