/*
 * Opens a shared library by name at run time and fills a table of typed function pointers from it,
 * one table for hidapi and one for libudev. Each load function gives loadInto its pairs of field
 * and symbol name, and a library that does not open or lacks a symbol ends in null with an error
 * text. The table owns the library handle, so the code behind the pointers stays mapped until the
 * last shared_ptr goes.
 */
#include "platform/linux/hid/system_libraries.h"

#include <dlfcn.h>

#include <type_traits>

namespace hidflash {

namespace {

// dlerror clears its message as it returns it, so the text is fetched once and a second call could
// give null.
std::string lastDlError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

// Opens `name` and resolves every function of `api` through `resolve`;
// returns false with `error` set on the first failure.
template <typename Api, typename Resolve>
bool loadInto(Api& api, void*& library, const std::string& name, std::string& error,
              Resolve resolve) {
  dlerror();
  // RTLD_NOW makes an unresolved dependency fail here rather than at the first call.
  library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    error = "cannot load " + name + " (" + lastDlError() + ")";
    return false;
  }
  const char* missing = nullptr;
  // Keeps the first missing symbol and skips the lookups after it, so the error names that one.
  const auto find = [&](auto& function, const char* symbol) {
    if (missing != nullptr) return;
    void* address = dlsym(library, symbol);
    if (address == nullptr) {
      missing = symbol;
      return;
    }
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(address);
  };
  resolve(api, find);
  if (missing != nullptr) {
    error = name + " has no function " + missing;
    return false;
  }
  return true;
}

}  // namespace

// hid_exit is code inside the library, so it has to run before dlclose.
HidApi::~HidApi() {
  if (library_ == nullptr) return;
  if (exit != nullptr) exit();
  dlclose(library_);
}

std::shared_ptr<const HidApi> HidApi::load(const std::string& name, std::string& error) {
  auto api = std::make_shared<HidApi>();
  const bool loaded = loadInto(*api, api->library_, name, error, [](HidApi& a, auto& find) {
    find(a.init, "hid_init");
    find(a.exit, "hid_exit");
    find(a.enumerate, "hid_enumerate");
    find(a.freeEnumeration, "hid_free_enumeration");
    find(a.openPath, "hid_open_path");
    find(a.close, "hid_close");
    find(a.sendFeatureReport, "hid_send_feature_report");
    find(a.getFeatureReport, "hid_get_feature_report");
    find(a.readTimeout, "hid_read_timeout");
    find(a.error, "hid_error");
  });
  if (!loaded) {
    // The destructor calls exit whenever it is set, and hid_exit may have resolved before another
    // symbol was missing.
    api->exit = nullptr;  // never initialised
    return nullptr;
  }
  if (api->init() != 0) {
    api->exit = nullptr;
    error = name + " failed to initialise";
    return nullptr;
  }
  return api;
}

UdevApi::~UdevApi() {
  if (library_ != nullptr) dlclose(library_);
}

std::shared_ptr<const UdevApi> UdevApi::load(const std::string& name, std::string& error) {
  auto api = std::make_shared<UdevApi>();
  const bool loaded = loadInto(*api, api->library_, name, error, [](UdevApi& a, auto& find) {
    find(a.newContext, "udev_new");
    find(a.unref, "udev_unref");
    find(a.monitorNewFromNetlink, "udev_monitor_new_from_netlink");
    find(a.monitorFilterSubsystem, "udev_monitor_filter_add_match_subsystem_devtype");
    find(a.monitorEnableReceiving, "udev_monitor_enable_receiving");
    find(a.monitorGetFd, "udev_monitor_get_fd");
    find(a.monitorReceiveDevice, "udev_monitor_receive_device");
    find(a.monitorUnref, "udev_monitor_unref");
    find(a.deviceGetAction, "udev_device_get_action");
    find(a.deviceGetDevnode, "udev_device_get_devnode");
    find(a.deviceUnref, "udev_device_unref");
  });
  if (!loaded) return nullptr;
  return api;
}

}  // namespace hidflash
