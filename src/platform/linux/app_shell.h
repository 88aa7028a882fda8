// What the tool and the demo share around the main window: the window with
// its tool, the single-instance refusal, and an orderly end on SIGTERM.
#pragma once

#include <QLoggingCategory>
#include <QString>
#include <string>

#include "app/tool.h"
#include "platform/desktop_view.h"
#include "platform/linux/instance_guard.h"
#include "platform/linux/main_window.h"
#include "platform/linux/power_inhibitor.h"
#include "platform/linux/qt_services.h"
#include "platform/linux/taskbar_progress.h"
#include "platform/session_recorder.h"

namespace hidflash::lin {

// Start-up milestones ("hidflash.startup"), off unless enabled through Qt's
// logging rules (QT_LOGGING_RULES="hidflash.startup.debug=true").
Q_DECLARE_LOGGING_CATEGORY(lcStartup)

// The main window with its services and the tool behind it. The window
// exists and Timer1 runs once this is constructed; FormCreate is the caller's
// next step. `hid` must outlive it. While an update runs, logind keeps the
// computer awake and the launcher entry shows the progress. With a
// `recorder` (which must outlive it too) the tool works through its
// wrappers and the operator's clicks on the update button are written down.
class ToolWindow {
 public:
  explicit ToolWindow(HidController& hid, SessionRecorder* recorder = nullptr);
  ToolWindow(const ToolWindow&) = delete;
  ToolWindow& operator=(const ToolWindow&) = delete;

  [[nodiscard]] TMForm& form() { return form_; }
  [[nodiscard]] Tool& tool() { return tool_; }

 private:
  QtServices services_;
  TMForm form_;
  LogindInhibitor inhibitor_;
  LauncherEntryProgress launcherEntry_;
  DesktopView desktop_{form_, &inhibitor_, &launcherEntry_};
  Tool tool_;
};

// Shows the refusal of a second copy: an error box captioned with the
// executable's path. Needs a QApplication. Returns when it is dismissed;
// then asks the running copy to bring its window to the front.
void showAlreadyRunning(const std::string& executablePath);

// Brings `window` to the front (restored if minimised) whenever a refused
// copy asks, through the guard's socket. Without the socket the tool runs
// on, saying why on stderr.
void showWindowOnRequests(InstanceGuard& guard, QWidget& window);

// What the desktop knows the tool by: the name of its installed desktop entry
// (Wayland's app id, and what task bars match the window with) and the icon
// of every window. Call right after the QApplication is made, before any
// window.
void setDesktopIdentity();

// SIGTERM, SIGINT and SIGHUP close every window, as the operator would, so
// FormClose runs and the process ends normally. Needs a QApplication.
void closeWindowsOnSignals();

}  // namespace hidflash::lin
