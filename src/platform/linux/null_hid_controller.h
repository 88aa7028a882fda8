// A HID controller that lists nothing: the start-up pass reports only the
// device change. Used where no system HID layer is built in.
#pragma once

#include <QObject>

#include "platform/hid.h"

namespace hidflash::linux_ui {

class NullHidController final : public QObject, public HidController {
 public:
  explicit NullHidController(QObject* parent = nullptr) : QObject(parent) {}

  void setEventSink(HidEvents* sink) override { sink_ = sink; }
  void enumerate(const EnumerateFn& /*visit*/) override {}
  bool checkOut(const HidDevicePtr& /*device*/) override { return false; }

  // Queues the start-up pass on the Qt loop.
  void start() {
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (sink_ != nullptr) sink_->HIDDeviceChange();
        },
        Qt::QueuedConnection);
  }

 private:
  HidEvents* sink_ = nullptr;
};

}  // namespace hidflash::linux_ui
