// The single-instance guard: the lock itself, where it lives for a user, and
// the real executable started twice as child processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gui_test_util.h"
#include "platform/linux/instance_guard.h"
#include "texts/texts.h"

namespace hidflash::lin {
namespace {

using testing::qs;
using testing::waitUntil;

// A user with no account here, to own what "another user" left.
constexpr uid_t kOtherUser = 4242;

// A runtime folder and a home of the calling user in a temporary folder.
struct Places {
  Places() {
    const std::string root = dir.path().toStdString();
    chmod(root.c_str(), 0755);
    place.uid = getuid();
    place.runtimeDir = root + "/run";
    place.home = root + "/home";
    mkdir(place.runtimeDir.c_str(), 0700);
    mkdir(place.home.c_str(), 0755);
  }
  [[nodiscard]] std::string fallback() const { return place.home + "/.cache/hidflash"; }

  QTemporaryDir dir;
  LockPlace place;
};

TEST(InstanceGuard, OneHolderPerPathAndFreeAgainWhenReleased) {
  Places places;
  std::string problem;
  const auto take = [&](const std::string& path) {
    return InstanceGuard::acquire(path, places.place, problem);
  };
  auto first = take("/opt/hidflash/bin/hidflash");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->guarded()) << problem;
  EXPECT_TRUE(first->lockFile().starts_with(places.place.runtimeDir + "/"));
  struct stat st {};
  ASSERT_EQ(stat(first->lockFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  EXPECT_FALSE(take("/opt/hidflash/bin/hidflash").has_value());
  // Another folder, or the same path spelled differently, is another guard.
  EXPECT_TRUE(take("/opt/hidflash/copy/hidflash").has_value());
  EXPECT_TRUE(take("/opt/HIDFLASH/bin/hidflash").has_value());

  first.reset();
  EXPECT_TRUE(take("/opt/hidflash/bin/hidflash").has_value());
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

  Places places;
  std::string problem;
  auto guard = InstanceGuard::acquire(longPath, places.place, problem);
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(guard->guarded()) << problem;
  EXPECT_FALSE(InstanceGuard::acquire(longPath, places.place, problem).has_value());
  EXPECT_TRUE(InstanceGuard::acquire(longSibling, places.place, problem).has_value());
}

// The place of the lock for each state of the two folders. Nobody but the
// user can make the tool refuse to start; a lock that cannot be made lets it
// start unguarded, saying why.
TEST(InstanceGuard, LockPlaceIsTheUsersOwnOrNone) {
  enum class Where { Runtime, Home, Unguarded };
  enum class Needs { Anyone, Root, NotRoot };  // root passes every permission check
  struct Case {
    const char* name;
    std::function<void(Places&)> arrange;
    Where where;
    const char* problem;  // part of the reason given for an unguarded start
    Needs needs = Needs::Anyone;
  };
  const auto sh = [](const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0); };
  const std::string lockName = lockFileName("/usr/bin/hidflash");
  const Case cases[] = {
      {"the user's runtime folder", [](Places&) {}, Where::Runtime, ""},
      {"no runtime folder", [&](Places& p) { sh("rmdir " + p.place.runtimeDir); }, Where::Home, ""},
      {"runtime folder of another user",
       [](Places& p) { ASSERT_EQ(chown(p.place.runtimeDir.c_str(), kOtherUser, 0), 0); },
       Where::Home, "", Needs::Root},
      {"runtime folder open to others",
       [](Places& p) { ASSERT_EQ(chmod(p.place.runtimeDir.c_str(), 0755), 0); }, Where::Home, ""},
      {"runtime folder a link to a folder of the user",
       [&](Places& p) {
         sh("rmdir " + p.place.runtimeDir + " && mkdir -m 700 " + p.place.home + "/r && ln -s " +
            p.place.home + "/r " + p.place.runtimeDir);
       },
       Where::Home, ""},
      {"fallback squatted by another user",
       [&](Places& p) {
         sh("rmdir " + p.place.runtimeDir + " && mkdir -p -m 700 " + p.fallback());
         ASSERT_EQ(chown(p.fallback().c_str(), kOtherUser, 0), 0);
       },
       Where::Unguarded, "belongs to user 4242", Needs::Root},
      {"fallback a link",
       [&](Places& p) {
         sh("rmdir " + p.place.runtimeDir + " && mkdir -p -m 700 " + p.place.home + "/.cache " +
            p.place.home + "/elsewhere && ln -s " + p.place.home + "/elsewhere " + p.fallback());
       },
       Where::Unguarded, "is not a folder"},
      {"fallback cannot be created (.cache is a file)",
       [&](Places& p) {
         sh("rmdir " + p.place.runtimeDir + " && touch " + p.place.home + "/.cache");
       },
       Where::Unguarded, "cannot create"},
      {"unwritable home",
       [&](Places& p) { sh("rmdir " + p.place.runtimeDir + " && chmod 500 " + p.place.home); },
       Where::Unguarded, "Permission denied", Needs::NotRoot},
      {"no runtime folder and no home",
       [&](Places& p) {
         sh("rmdir " + p.place.runtimeDir);
         p.place.home.clear();
       },
       Where::Unguarded, "has no home folder"},
      {"the lock's name taken by a folder",
       [&](Places& p) { sh("mkdir " + p.place.runtimeDir + "/" + lockName); }, Where::Unguarded,
       "cannot create"},
      {"a lock left by another user",
       [&](Places& p) {
         const std::string file = p.place.runtimeDir + "/" + lockName;
         std::ofstream{file};
         ASSERT_EQ(chown(file.c_str(), kOtherUser, 0), 0);
       },
       Where::Runtime, "", Needs::Root},
      {"the lock a link to a file of the user",
       [&](Places& p) {
         sh("touch " + p.place.home + "/victim && ln -s " + p.place.home + "/victim " +
            p.place.runtimeDir + "/" + lockName);
       },
       Where::Runtime, ""},
  };
  // The fallback folder with each mode: refused as soon as its group or
  // everyone may enter, read or write it.
  std::vector<Case> table(std::begin(cases), std::end(cases));
  for (const char* mode : {"777", "770", "750", "710", "707", "705", "701", "700"}) {
    const bool own = std::string_view(mode) == "700";
    table.push_back({mode,
                     [&sh, mode](Places& p) {
                       sh("rmdir " + p.place.runtimeDir + " && mkdir -p " + p.fallback() +
                          " && chmod " + mode + " " + p.fallback());
                     },
                     own ? Where::Home : Where::Unguarded,
                     own ? "" : "may be entered by other users"});
  }
  const bool root = geteuid() == 0;
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    if ((c.needs == Needs::Root && !root) || (c.needs == Needs::NotRoot && root)) continue;
    Places places;
    c.arrange(places);
    if (::testing::Test::HasFatalFailure()) continue;
    std::string problem;
    auto guard = InstanceGuard::acquire("/usr/bin/hidflash", places.place, problem);
    ASSERT_TRUE(guard.has_value()) << "refused as if another copy ran";
    switch (c.where) {
      case Where::Runtime:
        EXPECT_EQ(guard->lockFile(), places.place.runtimeDir + "/" + lockName) << problem;
        break;
      case Where::Home:
        EXPECT_EQ(guard->lockFile(), places.fallback() + "/" + lockName) << problem;
        break;
      case Where::Unguarded:
        EXPECT_FALSE(guard->guarded());
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        break;
    }
    if (guard->guarded()) {
      EXPECT_TRUE(problem.empty()) << problem;
      struct stat st {};
      ASSERT_EQ(lstat(guard->lockFile().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, places.place.uid);
      EXPECT_EQ(st.st_mode & 0777, 0600);
      // Held: a second start in the same place is refused.
      EXPECT_FALSE(InstanceGuard::acquire("/usr/bin/hidflash", places.place, problem));
    }
    if (!places.place.home.empty()) chmod(places.place.home.c_str(), 0755);
  }
}

// A refused copy asks the holder to show its window through the socket
// beside the lock: the holder of that executable's guard alone hears it,
// also in a folder whose path is too long for a socket address, and one left
// by a copy that crashed is replaced by the next holder.
TEST(InstanceGuard, ARefusedCopyReachesTheHolderThroughTheSocketBesideTheLock) {
  for (const bool longFolder : {false, true}) {
    SCOPED_TRACE(longFolder ? "long folder" : "short folder");
    Places places;
    if (longFolder) {
      places.place.runtimeDir = places.dir.path().toStdString() + "/" + std::string(120, 'r');
      ASSERT_EQ(mkdir(places.place.runtimeDir.c_str(), 0700), 0);
    }
    std::string problem;
    auto guard = InstanceGuard::acquire("/usr/bin/hidflash", places.place, problem);
    ASSERT_TRUE(guard && guard->guarded()) << problem;
    EXPECT_FALSE(askRunningCopyToShow("/usr/bin/hidflash", places.place)) << "nobody listens yet";
    const int fd = guard->listenForShowRequests(problem);
    ASSERT_GE(fd, 0) << problem;
    EXPECT_FALSE(takeShowRequest(fd));
    EXPECT_TRUE(askRunningCopyToShow("/usr/bin/hidflash", places.place));
    EXPECT_TRUE(takeShowRequest(fd));
    EXPECT_FALSE(takeShowRequest(fd)) << "one request, taken once";
    EXPECT_FALSE(askRunningCopyToShow("/opt/hidflash", places.place)) << "another executable's";
    EXPECT_FALSE(takeShowRequest(fd));

    // A crash leaves the socket file with nobody behind it.
    std::string socketFile = guard->lockFile();
    socketFile.replace(socketFile.size() - 5, 5, ".sock");
    guard.reset();
    EXPECT_FALSE(askRunningCopyToShow("/usr/bin/hidflash", places.place));
    {
      const auto cut = socketFile.rfind('/');
      const int folder = open(socketFile.substr(0, cut).c_str(), O_PATH | O_DIRECTORY);
      const std::string reachable =
          "/proc/self/fd/" + std::to_string(folder) + socketFile.substr(cut);
      const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      reachable.copy(address.sun_path, sizeof address.sun_path - 1);
      EXPECT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      close(stale);
      close(folder);
      struct stat st {};
      ASSERT_EQ(lstat(socketFile.c_str(), &st), 0);
      ASSERT_TRUE(S_ISSOCK(st.st_mode));
    }
    auto next = InstanceGuard::acquire("/usr/bin/hidflash", places.place, problem);
    ASSERT_TRUE(next && next->guarded()) << problem;
    const int again = next->listenForShowRequests(problem);
    ASSERT_GE(again, 0) << problem;
    EXPECT_TRUE(askRunningCopyToShow("/usr/bin/hidflash", places.place));
    EXPECT_TRUE(takeShowRequest(again));
  }
}

TEST(InstanceGuard, ThePlaceComesFromTheUserNotTheEnvironment) {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  const QByteArray home = qgetenv("HOME");
  qputenv("XDG_RUNTIME_DIR", "/tmp");
  qputenv("HOME", "/tmp");
  const LockPlace place = lockPlaceOf(getuid());
  qputenv("HOME", home);
  if (runtime.isEmpty()) {
    qunsetenv("XDG_RUNTIME_DIR");
  } else {
    qputenv("XDG_RUNTIME_DIR", runtime);
  }
  EXPECT_EQ(place.uid, getuid());
  EXPECT_EQ(place.runtimeDir, "/run/user/" + std::to_string(getuid()));
  EXPECT_FALSE(place.home.empty());
  EXPECT_NE(place.home, "/tmp");
  std::string problem;
  const std::string dir = lockDirectory(place, problem);
  EXPECT_TRUE(dir == place.runtimeDir || dir == place.home + "/.cache/hidflash") << dir << problem;
}

// One run of the real executable, with the start-up milestones written to
// its standard error. `env` is added to the test's environment (an empty
// value removes the variable).
class Copy {
 public:
  Copy(const QString& program, const std::map<QString, QString>& env = {}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("QT_LOGGING_RULES", "hidflash.startup.debug=true");
    for (const auto& [name, value] : env) {
      if (value.isEmpty()) {
        environment.remove(name);
      } else {
        environment.insert(name, value);
      }
    }
    process_.setProcessEnvironment(environment);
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

// Each test runs its own copy of the executable: the guard is per path, so
// tests that run at the same time never meet. The copy's lock file is
// removed afterwards.
class GuardedStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.isValid());
    binary_ = folder_.filePath("hidflash");
    ASSERT_TRUE(QFile::copy(QStringLiteral(HIDFLASH_BINARY), binary_));
  }
  void TearDown() override { forget(binary_); }
  static void forget(const QString& binary) {
    std::string problem;
    const std::string dir = lockDirectory(lockPlaceOf(getuid()), problem);
    if (!dir.empty()) std::filesystem::remove(dir + "/" + lockFileName(binary.toStdString()));
  }

  QTemporaryDir folder_;
  QString binary_;
};

TEST_F(GuardedStart, SecondCopyFromTheSamePathIsRefusedWithoutAWindow) {
  Copy first(binary_);
  ASSERT_TRUE(first.shownWindow()) << first.log().toStdString();

  Copy second(binary_);
  ASSERT_TRUE(second.refused()) << second.log().toStdString();
  // The box: the refusal text, captioned with the executable's path.
  EXPECT_TRUE(second.says("refusal box: " + binary_ + " | " + qs(texts::kAlreadyRunning)))
      << second.log().toStdString();
  // The refusal box is open; the running copy's window stays where it is
  // until the operator has read it.
  EXPECT_FALSE(first.log().contains("brought to the front")) << first.log().toStdString();
  // Dismissing the box ends the copy, and brings the first copy's window to
  // the front.
  second.signal(SIGTERM);
  EXPECT_NE(second.finish(), 0);
  EXPECT_TRUE(second.log().contains("asked the running copy to show its window: reached"))
      << second.log().toStdString();
  EXPECT_TRUE(first.says("window brought to the front on request")) << first.log().toStdString();
  EXPECT_FALSE(second.log().contains("main window")) << second.log().toStdString();
  EXPECT_FALSE(second.log().contains("guard taken")) << second.log().toStdString();

  EXPECT_TRUE(first.running());
  // Closing the window ends the tool with exit code 0.
  first.signal(SIGTERM);
  EXPECT_EQ(first.finish(), 0) << first.log().toStdString();
}

// The environment does not move the lock: whatever XDG_RUNTIME_DIR and HOME
// say, a second copy of the same executable is refused.
TEST_F(GuardedStart, SecondCopyIsRefusedWhateverItsEnvironment) {
  QTemporaryDir a;
  QTemporaryDir b;
  Copy first(binary_, {{"XDG_RUNTIME_DIR", a.path()}, {"HOME", a.path()}});
  ASSERT_TRUE(first.shownWindow()) << first.log().toStdString();
  const std::map<QString, QString> others[] = {
      {{"XDG_RUNTIME_DIR", b.path()}, {"HOME", b.path()}},
      {{"XDG_RUNTIME_DIR", ""}, {"HOME", ""}},
      {{"XDG_RUNTIME_DIR", "/tmp"}, {"XDG_CACHE_HOME", b.path()}},
  };
  for (const auto& env : others) {
    Copy second(binary_, env);
    EXPECT_TRUE(second.refused()) << second.log().toStdString();
    EXPECT_FALSE(second.log().contains("main window shown")) << second.log().toStdString();
  }
  EXPECT_TRUE(first.running());
}

TEST_F(GuardedStart, ANewStartSucceedsAfterTheFirstCopyEndsOrIsKilled) {
  {
    Copy first(binary_);
    ASSERT_TRUE(first.shownWindow());
    first.signal(SIGTERM);
    ASSERT_EQ(first.finish(), 0);
  }
  {
    Copy again(binary_);
    ASSERT_TRUE(again.shownWindow()) << again.log().toStdString();
    // A crash: the kernel drops the lock with the process.
    again.signal(SIGKILL);
    EXPECT_EQ(again.finish(), -1);
  }
  Copy afterKill(binary_);
  EXPECT_TRUE(afterKill.shownWindow()) << afterKill.log().toStdString();
}

TEST_F(GuardedStart, CopiesInDifferentFoldersRunSideBySide) {
  ASSERT_TRUE(QDir(folder_.path()).mkpath("a") && QDir(folder_.path()).mkpath("b"));
  const QString a = folder_.filePath("a/hidflash");
  const QString b = folder_.filePath("b/hidflash");
  ASSERT_TRUE(QFile::copy(binary_, a) && QFile::copy(binary_, b));

  Copy first(a);
  Copy second(b);
  EXPECT_TRUE(first.shownWindow()) << first.log().toStdString();
  EXPECT_TRUE(second.shownWindow()) << second.log().toStdString();
  EXPECT_TRUE(first.running() && second.running());
  first.signal(SIGTERM);
  second.signal(SIGTERM);
  first.finish();
  second.finish();
  forget(a);
  forget(b);
}

}  // namespace
}  // namespace hidflash::lin
