// hidflash: the firmware updater for the ЮФ-16.
//
// Order of start-up: the single-instance guard, before any window; then the
// application, the main window with its tool and the system HID controller,
// FormCreate, and the controller's first pass over the devices, queued so
// that it runs as soon as the loop runs (before the first poll tick); then
// the guard starts taking the requests of refused copies to show the window.
// A refused copy shows its box and then makes that request. Closing the
// window ends the loop, also while a message box is open; the guard is
// released at exit.
//
// The tool reads no command line. Qt gets the program's name alone, so the
// options Qt would take for itself (-reverse, -style, -platform, -display and
// the others) change nothing; the fixed name also gives the window the X11
// class "hidflash" whatever the executable's file is called.

#include <sys/utsname.h>

#include <QApplication>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/linux/app_shell.h"
#include "platform/linux/hid/linux_hid_controller.h"
#include "platform/linux/instance_guard.h"

int main() {
  using namespace hidflash::lin;
  static char programName[] = "hidflash";
  static char* qtArgv[] = {programName, nullptr};
  static int qtArgc = 1;

  const std::string exe = executablePath();
  std::optional<InstanceGuard> guard = InstanceGuard::acquire(exe);
  if (!guard) {
    QApplication app(qtArgc, qtArgv);
    setDesktopIdentity();
    closeWindowsOnSignals();
    showAlreadyRunning(exe);
    return 1;
  }

  QApplication app(qtArgc, qtArgv);
  setDesktopIdentity();
  closeWindowsOnSignals();
  qCDebug(lcStartup) << "guard taken:" << QString::fromStdString(guard->lockFile());

  // HIDFLASH_RECORD=FILE: every transfer of the session, with its errno
  // when it fails, and every device event go to FILE (a bug report's
  // recording; hidflash-scenario --replay plays it back).
  std::string platform = "linux";
  if (utsname host{}; uname(&host) == 0) platform += std::string(" ") + host.release;
  const std::unique_ptr<hidflash::SessionRecorder> recorder =
      hidflash::SessionRecorder::fromEnvironment(
          platform, {[] { errno = 0; },
                     [] {
                       const int error = errno;
                       return error == 0 ? std::string()
                                         : std::string(std::strerror(error)) + ", errno " +
                                               std::to_string(error);
                     }});

  LinuxHidController hid;
  ToolWindow window(hid, recorder.get());
  window.tool().FormCreate();
  hid.start();
  window.form().showCentered();
  showWindowOnRequests(*guard, window.form());
  qCDebug(lcStartup).nospace() << "main window shown (window 0x" << Qt::hex << window.form().winId()
                               << ")";

  const int code = QApplication::exec();
  qCDebug(lcStartup) << "exit" << code;
  return code;
}
