#include "platform/linux/companion.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <sstream>

namespace hidflash::lin {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The whole of a small file, or nothing when it cannot be read. A process
// that ends while it is looked at makes the reads of its /proc files fail
// (ESRCH); that is an ordinary event on a busy machine, never an error.
std::optional<std::string> readFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
  }
}

// The real user ID from the "Uid:" line of /proc/<pid>/status, or -1.
long realUid(const std::string& statusText) {
  std::istringstream in(statusText);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      long uid = -1;
      fields >> uid;
      return uid;
    }
  }
  return -1;
}

// pidfd_open(2) and pidfd_send_signal(2) through syscall(): not every C
// library has wrappers for them. A process descriptor names one process for
// good; a signal sent through it never reaches another process that was
// given the same number later.
int openProcess(long pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U));
}

int signalProcess(int pidfd, int signo) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0U));
}

}  // namespace

std::string_view baseName(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool runsImage(std::string_view comm, std::string_view argv0, std::string_view image) {
  if (image.empty()) return false;
  // The kernel keeps at most 15 bytes of the command name.
  constexpr std::size_t kCommLength = 15;
  if (!comm.empty() && comm.back() == '\n') comm.remove_suffix(1);
  const std::string_view wantedComm = image.substr(0, std::min(image.size(), kCommLength));
  if (equalsIgnoringCase(comm, wantedComm)) return true;
  return equalsIgnoringCase(baseName(argv0), image);
}

int killProcessesNamed(std::string_view image, const std::string& procRoot,
                       const std::function<void(long)>& beforeSignal) {
  DIR* dir = opendir(procRoot.c_str());
  if (dir == nullptr) return 0;
  const long self = static_cast<long>(getpid());
  const long uid = static_cast<long>(getuid());
  int signalled = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const long pid = std::stol(std::string(name));
    if (pid == self) continue;
    // Hold the process first, then look at it: while the descriptor is open
    // and the process is still alive after the look, the files read below
    // were that process's, and the signal can reach no other.
    const int pidfd = openProcess(pid);
    if (pidfd < 0) continue;  // gone already
    const std::string base = procRoot + "/" + std::string(name);
    const std::optional<std::string> cmdline = readFile(base + "/cmdline");
    const std::optional<std::string> status = readFile(base + "/status");
    const std::optional<std::string> comm = readFile(base + "/comm");
    // A process that vanished during the look is no companion any more.
    const bool readable = cmdline && status && comm;
    const bool companion = readable && realUid(*status) == uid &&
                           runsImage(*comm, cmdline->substr(0, cmdline->find('\0')), image) &&
                           signalProcess(pidfd, 0) == 0;
    if (companion) {
      if (beforeSignal) beforeSignal(pid);
      if (signalProcess(pidfd, SIGKILL) == 0) ++signalled;
    }
    close(pidfd);
  }
  closedir(dir);
  return signalled;
}

}  // namespace hidflash::lin
