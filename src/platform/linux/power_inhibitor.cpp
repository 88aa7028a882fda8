/*
 * Holds off system sleep and idle handling through logind, which hands out a file descriptor over
 * D-Bus and keeps the inhibition while a copy of it stays open. acquire() sends the request
 * without waiting, and onReply() later keeps the descriptor or drops it, depending on whether
 * wanted_ still holds. Failures are only logged, so the caller carries on without the inhibitor.
 */
#include "platform/linux/power_inhibitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

namespace hidflash::lin {

Q_LOGGING_CATEGORY(lcPower, "hidflash.power", QtWarningMsg)

namespace {
constexpr auto kService = "org.freedesktop.login1";
constexpr auto kPath = "/org/freedesktop/login1";
constexpr auto kInterface = "org.freedesktop.login1.Manager";
}  // namespace

// Qt's connection names are process-wide, so the object's address in hex keeps two live inhibitors
// from sharing, and closing, one connection.
LogindInhibitor::LogindInhibitor(QString busAddress)
    : address_(std::move(busAddress)),
      connectionName_(
          QStringLiteral("hidflash-logind-%1").arg(reinterpret_cast<quintptr>(this), 0, 16)) {}

LogindInhibitor::~LogindInhibitor() {
  // Deleting the watcher first means no reply can reach onReply() during teardown.
  delete pending_;
  closeDescriptor();
  if (connected_) QDBusConnection::disconnectFromBus(connectionName_);
}

bool LogindInhibitor::connectBus() {
  if (connected_) return true;
  const QDBusConnection bus =
      address_.isEmpty()
          ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, connectionName_)
          : QDBusConnection::connectToBus(address_, connectionName_);
  if (!bus.isConnected()) {
    // Frees the name; otherwise the next connectToBus() would get this dead connection back
    // instead of trying afresh.
    QDBusConnection::disconnectFromBus(connectionName_);
    unavailable(QStringLiteral("no system bus (%1)").arg(bus.lastError().message()));
    return false;
  }
  if (!(bus.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing)) {
    QDBusConnection::disconnectFromBus(connectionName_);
    unavailable(QStringLiteral("the system bus passes no file descriptors"));
    return false;
  }
  connected_ = true;
  return true;
}

void LogindInhibitor::acquire() {
  wanted_ = true;
  // After a release() and a new acquire() before the answer, the call still pending serves the new
  // request.
  if (fd_ >= 0 || pending_ != nullptr) return;
  if (!connectBus()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Inhibit");
  call << QStringLiteral("sleep:idle") << QStringLiteral("hidflash")
       << QStringLiteral("Firmware update in progress") << QStringLiteral("block");
  pending_ = new QDBusPendingCallWatcher(QDBusConnection(connectionName_).asyncCall(call), this);
  QObject::connect(pending_, &QDBusPendingCallWatcher::finished, this, &LogindInhibitor::onReply);
}

void LogindInhibitor::release() {
  // A pending call is not cancelled; onReply() sees this flag and keeps nothing.
  wanted_ = false;
  closeDescriptor();
}

void LogindInhibitor::onReply(QDBusPendingCallWatcher* watcher) {
  if (watcher != pending_) return;
  // Cleared before the error checks, so a later acquire() can ask again after a failure.
  pending_ = nullptr;
  // The watcher is still emitting its signal, so its deletion must wait for the event loop.
  watcher->deleteLater();
  const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
  if (reply.isError()) {
    unavailable(QStringLiteral("logind gave no inhibitor (%1: %2)")
                    .arg(reply.error().name(), reply.error().message()));
    return;
  }
  const QDBusUnixFileDescriptor descriptor = reply.value();
  if (!descriptor.isValid()) {
    unavailable(QStringLiteral("logind's answer holds no descriptor"));
    return;
  }
  // The update ended before logind answered: give it back at once.
  if (!wanted_) return;
  // Our own copy, closed by us; the reply's copy goes with the watcher.
  fd_ = fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) {
    unavailable(QStringLiteral("the inhibitor's descriptor could not be kept"));
    return;
  }
  qCInfo(lcPower) << "sleep inhibitor taken";
}

void LogindInhibitor::closeDescriptor() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  qCInfo(lcPower) << "sleep inhibitor released";
}

void LogindInhibitor::unavailable(const QString& why) {
  if (warned_) return;
  // Never reset, so only the first failure per object is logged.
  warned_ = true;
  qCWarning(lcPower).noquote() << "the computer may sleep during an update:" << why;
}

}  // namespace hidflash::lin
