// The update's progress on the tool's launcher entry or task-manager button,
// through the launcher-entry signal that KDE Plasma's task manager and GNOME's
// docks read: com.canonical.Unity.LauncherEntry.Update on the session bus,
// for application://hidflash.desktop, with "progress" (0 to 1) and
// "progress-visible". The entry has no error colour: when an update stops on
// a fault the progress is hidden and the entry is marked "urgent" (it asks
// for attention) until the next update starts.
//
// Signals are sent without waiting. Without a session bus nothing is shown
// and nothing is said: there is no desktop to show it on. The bus is never
// started for the tool (no D-Bus autolaunch).
#pragma once

#include <QString>

#include "platform/desktop_view.h"

namespace hidflash::lin {

class LauncherEntryProgress final : public TaskbarProgress {
 public:
  static constexpr auto kAppUri = "application://hidflash.desktop";
  static constexpr auto kPath = "/com/canonical/unity/launcherentry/hidflash";
  static constexpr auto kInterface = "com.canonical.Unity.LauncherEntry";

  // `busAddress` empty: the session bus of the desktop, when there is one.
  // Nothing connects until the first show().
  explicit LauncherEntryProgress(QString busAddress = {});
  LauncherEntryProgress(const LauncherEntryProgress&) = delete;
  LauncherEntryProgress& operator=(const LauncherEntryProgress&) = delete;
  ~LauncherEntryProgress() override;

  void show(State state, int position, int maximum) override;

 private:
  bool connectBus();

  QString address_;
  QString connectionName_;
  bool tried_ = false;
  bool connected_ = false;
  bool urgent_ = false;
};

}  // namespace hidflash::lin
