// Ends the companion program at start-up. On Linux it runs under Wine, where
// a process shows the Windows image name in two places: its command name
// (/proc/<pid>/comm, cut by the kernel to 15 bytes) and argv[0], which Wine
// sets to the Windows path of the image ("C:\\...\\GXE_w38.exe").
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace hidflash::lin {

// The last component of a path that may use '/' or '\\' as separator.
std::string_view baseName(std::string_view path);

// Whether a process with this command name and argv[0] runs the image
// `image`. Names are compared without regard to ASCII letter case, as Windows
// compares image names.
bool runsImage(std::string_view comm, std::string_view argv0, std::string_view image);

// Sends SIGKILL to every process of the calling user (its real user ID) that
// runs `image`, except the calling process. Each process is held through a
// process descriptor (pidfd) while it is checked and signalled, so a process
// that ends meanwhile is never mistaken for another that gets its number.
// Does not wait; errors are ignored. `procRoot` is the proc file system to
// scan. `beforeSignal` (tests) runs between the check and the signal.
// Returns how many processes were signalled (for tests; the tool does not
// look at it).
int killProcessesNamed(std::string_view image, const std::string& procRoot = "/proc",
                       const std::function<void(long)>& beforeSignal = {});

}  // namespace hidflash::lin
