// Keeps the computer awake while the instrument is programmed, through
// systemd-logind on the system bus: Inhibit("sleep:idle", "hidflash",
// "Firmware update in progress", "block") returns a file descriptor, and the
// inhibitor lasts as long as that descriptor is open. If the tool crashes,
// the kernel closes it and logind lets the computer sleep again.
//
// The call is made asynchronously, so a slow or hung logind never holds up
// the window; an update that ends before logind answers closes the
// descriptor as soon as it arrives. Where there is no system bus, no logind
// or no descriptor passing, the update goes on without an inhibitor, and
// that is said once on stderr ("hidflash.power" logging category, which
// also tells, at info level, when the inhibitor is taken and released).
#pragma once

#include <QDBusConnection>
#include <QLoggingCategory>
#include <QObject>
#include <QString>

#include "platform/desktop_view.h"

class QDBusPendingCallWatcher;

namespace hidflash::lin {

Q_DECLARE_LOGGING_CATEGORY(lcPower)

class LogindInhibitor final : public QObject, public SleepInhibitor {
 public:
  // `busAddress` empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the
  // standard socket). Nothing connects until the first acquire().
  explicit LogindInhibitor(QString busAddress = {});
  LogindInhibitor(const LogindInhibitor&) = delete;
  LogindInhibitor& operator=(const LogindInhibitor&) = delete;
  ~LogindInhibitor() override;

  void acquire() override;
  void release() override;

  // The inhibitor's descriptor is open (logind answered and it is wanted).
  [[nodiscard]] bool held() const { return fd_ >= 0; }
  // A request to logind is on its way.
  [[nodiscard]] bool pending() const { return pending_ != nullptr; }

 private:
  bool connectBus();
  void onReply(QDBusPendingCallWatcher* watcher);
  void closeDescriptor();
  void unavailable(const QString& why);

  QString address_;
  QString connectionName_;
  bool connected_ = false;
  bool wanted_ = false;
  bool warned_ = false;
  QDBusPendingCallWatcher* pending_ = nullptr;
  int fd_ = -1;
};

}  // namespace hidflash::lin
