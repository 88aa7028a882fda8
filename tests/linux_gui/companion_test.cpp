// The companion kill: which processes count as the companion, and that they
// die.
#include "platform/linux/companion.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/instance_guard.h"
#include "texts/texts.h"

namespace hidflash::lin {
namespace {

TEST(Companion, RecognisesTheImageByCommandNameOrArgv0) {
  struct Case {
    const char* comm;
    const char* argv0;
    bool match;
  };
  const Case cases[] = {
      {"GXE_w38.exe\n", "", true},  // comm as the kernel shows it
      {"wine-preloader", "C:\\Program Files\\GXE\\GXE_w38.exe", true},
      {"wine64", "Z:\\home\\op\\gxe_W38.EXE", true},  // Windows ignores case
      {"sleep", "/opt/gxe/GXE_w38.exe", true},
      {"GXE_w38.exe.bak", "/opt/gxe/GXE_w38.exe.bak", false},
      {"xGXE_w38.exe", "C:\\xGXE_w38.exe", false},
      {"GXE_w38", "GXE_w38", false},
      {"bash", "bash", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runsImage(c.comm, c.argv0, texts::kCompanionImage), c.match)
        << c.comm << " / " << c.argv0;
  }
  // The kernel keeps 15 bytes of a command name: a longer image name is
  // compared by its first 15 bytes there, in full in argv[0].
  EXPECT_TRUE(runsImage("LongCompanionNa", "", "LongCompanionName.exe"));
  EXPECT_TRUE(runsImage("python3", "/x/LongCompanionName.exe", "LongCompanionName.exe"));
}

// Starts a copy of /bin/sleep named `file` with `argv0` as its argv[0], and
// waits until the child runs it (until then /proc shows the parent's names).
pid_t spawnSleep(const QString& file, const std::string& argv0) {
  const std::string path = file.toStdString();
  const pid_t pid = fork();
  if (pid == 0) {
    execl(path.c_str(), argv0.c_str(), "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  const QString exe = QString("/proc/%1/exe").arg(pid);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (QFile::symLinkTarget(exe) != file && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pid;
}

// Waits (generously) for the child to end; returns the signal that ended
// it, or 0 when it is still running at the limit or ended otherwise.
int endingSignal(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

TEST(Companion, KillsTheUsersCompanionProcessesAndNothingElse) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const auto copy = [&dir](const char* name) {
    QString file = dir.filePath(QString::fromLatin1(name));
    EXPECT_TRUE(QFile::copy("/bin/sleep", file));
    return file;
  };
  const QString native = copy("GXE_w38.exe");
  const QString underWine = copy("wine-preloader");
  const QString other = copy("GXE_w38.exe.old");

  const pid_t companion = spawnSleep(native, native.toStdString());
  const pid_t wineCompanion = spawnSleep(underWine, "C:\\Program Files\\GXE\\GXE_w38.exe");
  const pid_t bystander = spawnSleep(other, other.toStdString());

  killProcessesNamed(texts::kCompanionImage);

  EXPECT_EQ(endingSignal(companion), SIGKILL);
  EXPECT_EQ(endingSignal(wineCompanion), SIGKILL);
  int status = 0;
  EXPECT_EQ(waitpid(bystander, &status, WNOHANG), 0) << "an unrelated process was killed";
  kill(bystander, SIGKILL);
  waitpid(bystander, &status, 0);
}

// A process that ends after it was checked, and whose number another
// process gets before the signal, is not signalled: the signal goes through
// a descriptor of the checked process. The number is handed on through
// ns_last_pid, which needs root.
TEST(Companion, AReusedProcessNumberIsNeverSignalled) {
  std::ofstream probe("/proc/sys/kernel/ns_last_pid");
  if (geteuid() != 0 || !probe) GTEST_SKIP() << "needs root to choose process numbers";
  probe.close();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString file = dir.filePath("GXE_w38.exe");
  ASSERT_TRUE(QFile::copy("/bin/sleep", file));
  const pid_t companion = spawnSleep(file, file.toStdString());

  pid_t bystander = -1;
  const auto reuse = [&](long pid) {
    if (pid != companion) return;  // somebody else's
    int status = 0;
    kill(companion, SIGKILL);
    waitpid(companion, &status, 0);
    // Other processes fork too: try until the number is ours.
    for (int attempt = 0; attempt < 200 && bystander != companion; ++attempt) {
      if (bystander > 0) {
        kill(bystander, SIGKILL);
        waitpid(bystander, &status, 0);
      }
      std::ofstream("/proc/sys/kernel/ns_last_pid") << companion - 1;
      bystander = fork();
      if (bystander == 0) {
        pause();
        _exit(0);
      }
    }
  };
  killProcessesNamed(texts::kCompanionImage, "/proc", reuse);
  ASSERT_EQ(bystander, companion) << "the process number was not reused; nothing shown";
  // A SIGKILL sent before this SIGTERM decides how the process ends.
  kill(bystander, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(bystander, &status, 0), bystander);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM) << "the process that got the number was killed";
}

// A process that ends during the scan makes the reads of its /proc files
// fail (ESRCH). Here a process root whose files cannot be read (a folder
// where the file should be: EISDIR) stands in for it: that process is
// skipped, and the scan goes on to the next.
TEST(Companion, AProcessWhoseFilesCannotBeReadIsSkipped) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString file = dir.filePath("GXE_w38.exe");
  ASSERT_TRUE(QFile::copy("/bin/sleep", file));
  const pid_t vanishing = spawnSleep(file, file.toStdString());
  const std::filesystem::path root = dir.filePath("proc").toStdString();
  const auto describe = [&](pid_t pid) {
    const std::filesystem::path base = root / std::to_string(pid);
    std::filesystem::create_directories(base);
    std::ofstream(base / "cmdline") << file.toStdString() << '\0' << "60" << '\0';
    std::ofstream(base / "status") << "Name:\tGXE_w38.exe\nUid:\t" << getuid() << "\n";
    std::ofstream(base / "comm") << "GXE_w38.exe\n";
  };
  for (const char* broken : {"cmdline", "status", "comm"}) {
    SCOPED_TRACE(broken);
    const pid_t companion = spawnSleep(file, file.toStdString());
    std::filesystem::remove_all(root);
    describe(vanishing);
    describe(companion);
    const std::filesystem::path unreadable = root / std::to_string(vanishing) / broken;
    std::filesystem::remove(unreadable);
    std::filesystem::create_directory(unreadable);

    EXPECT_EQ(killProcessesNamed(texts::kCompanionImage, root.string()), 1);
    EXPECT_EQ(endingSignal(companion), SIGKILL);
  }
  int status = 0;
  EXPECT_EQ(waitpid(vanishing, &status, WNOHANG), 0) << "the unreadable process was signalled";
  kill(vanishing, SIGKILL);
  waitpid(vanishing, &status, 0);
}

TEST(Companion, StartingTheToolEndsTheCompanion) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString file = dir.filePath("GXE_w38.exe");
  ASSERT_TRUE(QFile::copy("/bin/sleep", file));
  const pid_t companion = spawnSleep(file, "C:\\GXE\\GXE_w38.exe");
  // A copy of its own: the guard is per executable path, and other tests
  // start the tool at the same time.
  const QString binary = dir.filePath("hidflash");
  ASSERT_TRUE(QFile::copy(QStringLiteral(HIDFLASH_BINARY), binary));

  QProcess tool;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  tool.setProcessEnvironment(env);
  tool.start(binary, {});
  ASSERT_TRUE(tool.waitForStarted());
  EXPECT_EQ(endingSignal(companion), SIGKILL);
  tool.terminate();
  EXPECT_TRUE(tool.waitForFinished(30000));
  EXPECT_EQ(tool.exitCode(), 0);
  std::string problem;
  const std::string locks = lockDirectory(lockPlaceOf(getuid()), problem);
  if (!locks.empty()) std::filesystem::remove(locks + "/" + lockFileName(binary.toStdString()));
}

}  // namespace
}  // namespace hidflash::lin
