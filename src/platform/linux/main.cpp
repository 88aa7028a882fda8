// hidflash: the firmware updater for the ЮФ-16.
//
// Order of start-up: the single-instance guard, before any window; then the
// application, the main window with its tool and the system HID controller,
// FormCreate, and the controller's first pass over the devices, queued so
// that it runs as soon as the loop runs (before the first poll tick).
// Closing the window ends the loop; the guard is released at exit.

#include <QApplication>

#include "platform/linux/app_shell.h"
#include "platform/linux/instance_guard.h"

#if HIDFLASH_HAVE_LINUX_HID
#include "platform/linux/hid/linux_hid_controller.h"
using SystemHidController = hidflash::LinuxHidController;
#else
#include "platform/linux/null_hid_controller.h"
using SystemHidController = hidflash::linux_ui::NullHidController;
#endif

int main(int argc, char* argv[]) {
  using namespace hidflash::linux_ui;

  const std::string exe = executablePath();
  std::optional<InstanceGuard> guard = InstanceGuard::acquire(exe);
  if (!guard) {
    QApplication app(argc, argv);
    closeWindowsOnSignals();
    showAlreadyRunning(exe);
    return 1;
  }

  QApplication app(argc, argv);
  closeWindowsOnSignals();
  qCDebug(lcStartup) << "guard taken:" << QString::fromStdString(guard->lockFile());

  SystemHidController hid;
  ToolWindow window(hid);
  window.tool().FormCreate();
  hid.start();
  window.form().showCentered();
  qCDebug(lcStartup) << "main window shown";

  const int code = QApplication::exec();
  qCDebug(lcStartup) << "exit" << code;
  return code;
}
