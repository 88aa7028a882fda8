// Start-up time and idle cost of the processes, measured from outside.
//
//   hidflash-bench-process startup DEMO HIDFLASH [RUNS]
//     Starts DEMO --startup RUNS times and times, from the moment before the
//     process is spawned, the arrival of its SHOWN line (the window's first
//     paint) and FIRST_POLL line (the first poll reaching the simulated
//     instrument). Starts HIDFLASH RUNS times with its start-up log enabled
//     and times the "main window shown" line (written right after show()),
//     then ends it with SIGTERM. Prints the median and the minimum.
//
//   hidflash-bench-process idle HIDFLASH SECONDS [SETTLE_SECONDS]
//     Starts HIDFLASH, lets it settle (default a second; long enough that
//     its start-up is not counted, which a slow or emulated machine needs
//     more of), and reports the CPU time it used over SECONDS, scaled to a
//     minute: the sum over its threads of the time on a CPU that the
//     scheduler counts in nanoseconds (/proc/PID/task/TID/schedstat), not
//     the 10 ms ticks of /proc/PID/stat.
//
// Both run offscreen (QT_QPA_PLATFORM=offscreen).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's stdout or stderr, as asked
};

std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      return entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
    });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::optional<Child> spawn(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extraEnv, bool readStderr) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], readStderr ? 2 : 1);
  posix_spawn_file_actions_addopen(&actions, readStderr ? 1 : 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> env = environment(extraEnv);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Child child;
  const int rc = posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  child.out = fds[0];
  return child;
}

// Reads lines until `want` returns false or the child closes its end;
// `want` gets each line and the time it arrived.
template <typename Fn>
void readLines(int fd, Fn want, std::chrono::seconds limit) {
  std::string buffer;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return;
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    const auto at = Clock::now();
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (!want(line, at)) return;
    }
  }
}

int finish(Child& child, bool terminate) {
  if (terminate) kill(child.pid, SIGTERM);
  close(child.out);
  int status = 0;
  waitpid(child.pid, &status, 0);
  return status;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> values) {
  if (values.empty()) {
    std::printf("| %s | no result | |\n", what);
    return;
  }
  std::sort(values.begin(), values.end());
  std::printf("| %s | %.1f ms | %.1f ms |\n", what, values[values.size() / 2], values.front());
}

int startup(const std::string& demo, const std::string& hidflash, int runs) {
  std::vector<double> shown;
  std::vector<double> firstPoll;
  std::vector<double> realShown;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    std::optional<Child> child = spawn({demo, "--startup"}, {"QT_QPA_PLATFORM=offscreen"}, false);
    if (!child) return 1;
    readLines(
        child->out,
        [&](const std::string& line, Clock::time_point at) {
          if (line == "SHOWN") shown.push_back(ms(at - start));
          if (line == "FIRST_POLL") {
            firstPoll.push_back(ms(at - start));
            return false;
          }
          return true;
        },
        std::chrono::seconds(30));
    finish(*child, false);
  }
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    std::optional<Child> child =
        spawn({hidflash},
              {"QT_QPA_PLATFORM=offscreen", "QT_LOGGING_RULES=hidflash.startup.debug=true"}, true);
    if (!child) return 1;
    readLines(
        child->out,
        [&](const std::string& line, Clock::time_point at) {
          if (line.find("main window shown") == std::string::npos) return true;
          realShown.push_back(ms(at - start));
          return false;
        },
        std::chrono::seconds(30));
    finish(*child, true);
  }
  std::printf("| start-up (%d runs, offscreen) | median | minimum |\n", runs);
  std::printf("|---|---|---|\n");
  report("demo: process start to first paint of the window", shown);
  report("demo: process start to first poll (Timer1, 500 ms)", firstPoll);
  report("hidflash: process start to \"main window shown\"", realShown);
  return 0;
}

// Time on a CPU of all the process's threads, in milliseconds, from the
// scheduler's nanosecond count of each thread (the first field of its
// schedstat). A thread that ends between two readings takes its time with
// it; the tool starts its threads at start-up and keeps them.
std::optional<double> cpuOf(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return std::nullopt;
  unsigned long long total = 0;
  bool any = false;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
    unsigned long long onCpuNs = 0;
    if (stat >> onCpuNs) {
      total += onCpuNs;
      any = true;
    }
  }
  closedir(dir);
  if (!any) return std::nullopt;
  return static_cast<double>(total) / 1e6;
}

int idle(const std::string& hidflash, int seconds, int settleSeconds) {
  std::optional<Child> child = spawn({hidflash}, {"QT_QPA_PLATFORM=offscreen"}, false);
  if (!child) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));
  const std::optional<double> before = cpuOf(child->pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const std::optional<double> after = cpuOf(child->pid);
  const double wall = ms(Clock::now() - start);
  finish(*child, true);
  if (!before || !after) return 1;
  const double cpu = *after - *before;
  std::printf("IDLE_CPU_MS %.3f WALL_MS %.1f PER_MINUTE_MS %.2f\n", cpu, wall,
              cpu * 60000.0 / wall);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "startup") {
    return startup(args[1], args[2], args.size() > 3 ? std::atoi(args[3].c_str()) : 10);
  }
  if ((args.size() == 3 || args.size() == 4) && args[0] == "idle") {
    return idle(args[1], std::atoi(args[2].c_str()),
                args.size() > 3 ? std::atoi(args[3].c_str()) : 1);
  }
  std::fprintf(stderr,
               "usage: %s startup DEMO HIDFLASH [RUNS] | idle HIDFLASH SECONDS [SETTLE_SECONDS]\n",
               argv[0]);
  return 2;
}
