// The single-instance guard: the lock itself, and the real executable started
// twice as child processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/texts.h"
#include "gui_test_util.h"
#include "platform/linux/instance_guard.h"

namespace hidflash::linux_ui {
namespace {

using testing::qs;
using testing::waitUntil;

TEST(InstanceGuard, OneHolderPerPathAndFreeAgainWhenReleased) {
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());

  auto first = InstanceGuard::acquire("/opt/hidflash/bin/hidflash");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->lockFile().starts_with(runtime.path().toStdString() + "/"));
  struct stat st {};
  ASSERT_EQ(stat(first->lockFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  EXPECT_FALSE(InstanceGuard::acquire("/opt/hidflash/bin/hidflash").has_value());
  // Another folder, or the same path spelled differently, is another guard.
  EXPECT_TRUE(InstanceGuard::acquire("/opt/hidflash/copy/hidflash").has_value());
  EXPECT_TRUE(InstanceGuard::acquire("/opt/HIDFLASH/bin/hidflash").has_value());

  first.reset();
  EXPECT_TRUE(InstanceGuard::acquire("/opt/hidflash/bin/hidflash").has_value());
  qunsetenv("XDG_RUNTIME_DIR");
}

// A copy that is just closing may still hold the lock: the start gives it
// 50 ms and tries once more before refusing. (A lower bound only: the wait is
// at least 50 ms whatever the machine's load.)
TEST(InstanceGuard, RefusalComesOnlyAfterWaiting50Ms) {
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  auto holder = InstanceGuard::acquire("/opt/hidflash/bin/hidflash");
  ASSERT_TRUE(holder.has_value());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(InstanceGuard::acquire("/opt/hidflash/bin/hidflash").has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  qunsetenv("XDG_RUNTIME_DIR");
}

// The system call a thread of this process is blocked in, or -1 (running,
// or not known).
long blockedSyscall(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return -1;
  return number;
}

bool asleep(long tid) {
  const long call = blockedSyscall(tid);
  return call == SYS_clock_nanosleep || call == SYS_nanosleep;
}

// The guard is freed while the starting copy waits between its two attempts:
// the second attempt takes it. The release happens when the starting thread
// is seen asleep, and counts only if it is still asleep afterwards (so its
// second attempt comes later); a wait that ends first proves nothing and the
// test is skipped.
TEST(InstanceGuard, AGuardFreedDuringTheWaitIsTakenByTheSecondAttempt) {
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  const std::string path = "/opt/hidflash/bin/hidflash";
  auto holder = InstanceGuard::acquire(path);
  ASSERT_TRUE(holder.has_value());

  std::atomic<long> tid{0};
  std::atomic<bool> done{false};
  std::optional<InstanceGuard> second;
  std::thread starter([&] {
    tid = syscall(SYS_gettid);
    second = InstanceGuard::acquire(path);
    done = true;
  });
  bool freedInWait = false;
  while (!done) {
    if (tid != 0 && asleep(tid)) {
      holder.reset();
      freedInWait = asleep(tid);
      break;
    }
    std::this_thread::yield();
  }
  starter.join();
  qunsetenv("XDG_RUNTIME_DIR");
  if (!freedInWait) GTEST_SKIP() << "the wait ended before the guard could be freed during it";
  EXPECT_TRUE(second.has_value());
}

TEST(InstanceGuard, LockFileNamesHaveOneLengthWhateverThePath) {
  const std::string longPath = "/" + std::string(5000, 'a') + "/hidflash";
  const std::string longSibling = "/" + std::string(5000, 'a') + "/hidflasH";
  EXPECT_EQ(lockFileName(longPath).size(), lockFileName("/h").size());
  EXPECT_LT(lockFileName(longPath).size(), 100u);
  EXPECT_NE(lockFileName(longPath), lockFileName(longSibling));

  QTemporaryDir runtime;
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  auto guard = InstanceGuard::acquire(longPath);
  EXPECT_TRUE(guard.has_value());
  EXPECT_FALSE(InstanceGuard::acquire(longPath).has_value());
  EXPECT_TRUE(InstanceGuard::acquire(longSibling).has_value());
  qunsetenv("XDG_RUNTIME_DIR");
}

TEST(InstanceGuard, WithoutARuntimeDirectoryUsesAPrivateFolderInTmp) {
  const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
  qunsetenv("XDG_RUNTIME_DIR");
  const std::string dir = lockDirectory();
  if (!saved.isEmpty()) qputenv("XDG_RUNTIME_DIR", saved);
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir, "/tmp/hidflash-" + std::to_string(getuid()));
  struct stat st {};
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// One run of the real executable, with its own runtime directory and the
// start-up milestones written to its standard error.
class Copy {
 public:
  Copy(const QString& program, const QString& runtimeDir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", runtimeDir);
    env.insert("QT_LOGGING_RULES", "hidflash.startup.debug=true");
    process_.setProcessEnvironment(env);
    process_.setProgram(program);
    process_.start();
  }
  ~Copy() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(20000);
    }
  }

  // Whether standard error has shown `text` (waits for it, generously).
  bool says(const QString& text) {
    waitUntil([&] {
      process_.waitForReadyRead(10);
      read();
      return log_.contains(text) || process_.state() == QProcess::NotRunning;
    });
    read();
    return log_.contains(text);
  }
  bool shownWindow() { return says("main window shown"); }
  bool refused() { return says("refused"); }
  [[nodiscard]] const QString& log() const { return log_; }
  [[nodiscard]] bool running() const { return process_.state() == QProcess::Running; }

  void signal(int signo) { ::kill(static_cast<pid_t>(process_.processId()), signo); }
  // Waits for the end; the exit code, or -1 when it did not end normally.
  int finish() {
    if (!process_.waitForFinished(30000)) return -2;
    read();
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
  }

 private:
  void read() { log_ += QString::fromUtf8(process_.readAllStandardError()); }

  QProcess process_;
  QString log_;
};

class GuardedStart : public ::testing::Test {
 protected:
  QTemporaryDir runtime_;
  const QString binary_ = QStringLiteral(HIDFLASH_BINARY);
};

TEST_F(GuardedStart, SecondCopyFromTheSamePathIsRefusedWithoutAWindow) {
  Copy first(binary_, runtime_.path());
  ASSERT_TRUE(first.shownWindow()) << first.log().toStdString();

  Copy second(binary_, runtime_.path());
  ASSERT_TRUE(second.refused()) << second.log().toStdString();
  // The box: the refusal text, captioned with the executable's path.
  EXPECT_TRUE(second.says("refusal box: " + binary_ + " | " + qs(texts::kAlreadyRunning)))
      << second.log().toStdString();
  // The refusal box is open; dismissing it ends the copy.
  second.signal(SIGTERM);
  EXPECT_NE(second.finish(), 0);
  EXPECT_FALSE(second.log().contains("main window")) << second.log().toStdString();
  EXPECT_FALSE(second.log().contains("guard taken")) << second.log().toStdString();

  EXPECT_TRUE(first.running());
  // Closing the window ends the tool with exit code 0.
  first.signal(SIGTERM);
  EXPECT_EQ(first.finish(), 0) << first.log().toStdString();
}

TEST_F(GuardedStart, ANewStartSucceedsAfterTheFirstCopyEndsOrIsKilled) {
  {
    Copy first(binary_, runtime_.path());
    ASSERT_TRUE(first.shownWindow());
    first.signal(SIGTERM);
    ASSERT_EQ(first.finish(), 0);
  }
  {
    Copy again(binary_, runtime_.path());
    ASSERT_TRUE(again.shownWindow()) << again.log().toStdString();
    // A crash: the kernel drops the lock with the process.
    again.signal(SIGKILL);
    EXPECT_EQ(again.finish(), -1);
  }
  Copy afterKill(binary_, runtime_.path());
  EXPECT_TRUE(afterKill.shownWindow()) << afterKill.log().toStdString();
}

TEST_F(GuardedStart, CopiesInDifferentFoldersRunSideBySide) {
  QTemporaryDir folders;
  ASSERT_TRUE(QDir(folders.path()).mkpath("a") && QDir(folders.path()).mkpath("b"));
  const QString a = folders.filePath("a/hidflash");
  const QString b = folders.filePath("b/hidflash");
  ASSERT_TRUE(QFile::copy(binary_, a) && QFile::copy(binary_, b));

  Copy first(a, runtime_.path());
  Copy second(b, runtime_.path());
  EXPECT_TRUE(first.shownWindow()) << first.log().toStdString();
  EXPECT_TRUE(second.shownWindow()) << second.log().toStdString();
  EXPECT_TRUE(first.running() && second.running());
}

}  // namespace
}  // namespace hidflash::linux_ui
