#include "platform/linux/app_shell.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>

#include "platform/linux/qt_text.h"
#include "texts/texts.h"

// The icon's resource lives in a static library: its initialiser, a global
// function, is called by name so that the linker keeps it.
static void initIconResource() { Q_INIT_RESOURCE(icons); }

namespace hidflash::lin {

Q_LOGGING_CATEGORY(lcStartup, "hidflash.startup", QtWarningMsg)

namespace {
template <typename T>
T& recorded(SessionRecorder* recorder, T& host) {
  return recorder != nullptr ? recorder->wrap(host) : host;
}
}  // namespace

ToolWindow::ToolWindow(HidController& hid, SessionRecorder* recorder)
    : tool_(recorded<Services>(recorder, services_), recorded<HidController>(recorder, hid),
            recorded<View>(recorder, desktop_)) {
  // Connected before the tool's own handler, so the press comes first in
  // the recording, before the transfers it causes.
  if (recorder != nullptr) {
    if (auto* b1 = form_.findChild<QPushButton*>(QStringLiteral("B1"))) {
      QObject::connect(b1, &QPushButton::clicked, &form_, [recorder] { recorder->pressed("B1"); });
    }
  }
  form_.attach(tool_);
}

void setDesktopIdentity() {
  initIconResource();
  QGuiApplication::setDesktopFileName(QStringLiteral("hidflash"));
  // The installed icon's pictures, carried in the executable so that the
  // window has its icon wherever the tool runs from.
  QIcon icon;
  icon.addFile(QStringLiteral(":/hidflash/hidflash-48.png"), QSize(48, 48));
  icon.addFile(QStringLiteral(":/hidflash/hidflash-256.png"), QSize(256, 256));
  QApplication::setWindowIcon(icon);
}

void showAlreadyRunning(const std::string& executablePath) {
  const QString path = QString::fromStdString(executablePath);
  const QString text = qs(texts::kAlreadyRunning);
  qCDebug(lcStartup) << "refused: another copy runs from" << path;
  QMessageBox box(QMessageBox::Critical, path, text, QMessageBox::Ok);
  qCDebug(lcStartup).noquote() << "refusal box:" << box.windowTitle() << "|" << box.text();
  box.exec();
  // The operator has read the refusal; now the running copy's window.
  const bool reached = askRunningCopyToShow(executablePath, lockPlaceOf(getuid()));
  qCDebug(lcStartup) << "asked the running copy to show its window:"
                     << (reached ? "reached" : "not reached");
}

void showWindowOnRequests(InstanceGuard& guard, QWidget& window) {
  std::string problem;
  const int fd = guard.listenForShowRequests(problem);
  if (fd < 0) {
    if (guard.guarded()) {
      std::fprintf(stderr, "hidflash: %s; a second copy cannot bring this window to the front\n",
                   problem.c_str());
    }
    return;
  }
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [fd, &window] {
    bool asked = false;
    while (takeShowRequest(fd)) asked = true;
    if (!asked) return;
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.show();
    window.raise();
    window.activateWindow();
    qCDebug(lcStartup) << "window brought to the front on request";
  });
}

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int /*signo*/) {
  const char byte = 1;
  // Only async-signal-safe calls here; the loop does the rest.
  [[maybe_unused]] const ssize_t n = write(signalPipe[1], &byte, 1);
}
}  // namespace

void closeWindowsOnSignals() {
  if (signalPipe[0] >= 0) return;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
    char byte = 0;
    [[maybe_unused]] const ssize_t n = read(signalPipe[0], &byte, 1);
    qCDebug(lcStartup) << "signal: closing";
    QApplication::closeAllWindows();
    // Ends a modal box's loop too, and the main loop.
    QCoreApplication::exit(0);
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaction(signo, &action, nullptr);
}

}  // namespace hidflash::lin
