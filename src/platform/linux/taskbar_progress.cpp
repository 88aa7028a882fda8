/*
 * Turns each progress report into one D-Bus signal. show() connects on first use through
 * connectBus(), whose outcome, good or bad, is kept for the object's life; it then builds the
 * properties for the state and sends them without waiting for an answer.
 */
#include "platform/linux/taskbar_progress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFileInfo>
#include <QVariantMap>

namespace hidflash::lin {

// The connection name carries this object's address in hexadecimal, so two live objects never
// share a connection.
LauncherEntryProgress::LauncherEntryProgress(QString busAddress)
    : address_(std::move(busAddress)),
      connectionName_(
          QStringLiteral("hidflash-launcher-%1").arg(reinterpret_cast<quintptr>(this), 0, 16)) {}

LauncherEntryProgress::~LauncherEntryProgress() {
  if (connected_) QDBusConnection::disconnectFromBus(connectionName_);
}

bool LauncherEntryProgress::connectBus() {
  if (tried_) return connected_;
  tried_ = true;
  QString address = address_;
  if (address.isEmpty()) {
    // Only a bus the desktop runs: where neither is given, D-Bus would try
    // to start a bus of its own for the tool.
    address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (address.isEmpty() && !runtime.isEmpty() && QFileInfo::exists(runtime + "/bus")) {
      address = QStringLiteral("unix:path=") + QDir(runtime).filePath("bus");
    }
    if (address.isEmpty()) return false;
  }
  connected_ = QDBusConnection::connectToBus(address, connectionName_).isConnected();
  // The failed connection is dropped under its name here, since the destructor only does so when
  // connected_ is set.
  if (!connected_) QDBusConnection::disconnectFromBus(connectionName_);
  return connected_;
}

void LauncherEntryProgress::show(State state, int position, int maximum) {
  if (!connectBus()) return;
  QVariantMap properties;
  switch (state) {
    case State::Normal:
      // Cast before dividing: position 32 of 128 gives 0.25, not 0.
      properties.insert("progress", static_cast<double>(position) / maximum);
      properties.insert("progress-visible", true);
      // None leaves urgent_ set, so the first Normal after an Error still takes the mark back.
      if (urgent_) properties.insert("urgent", false);
      urgent_ = false;
      break;
    case State::Error:
      properties.insert("progress-visible", false);
      properties.insert("urgent", true);
      urgent_ = true;
      break;
    case State::None:
      properties.insert("progress-visible", false);
      break;
  }
  QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, "Update");
  signal << QString::fromLatin1(kAppUri) << properties;
  QDBusConnection(connectionName_).send(signal);
}

}  // namespace hidflash::lin
