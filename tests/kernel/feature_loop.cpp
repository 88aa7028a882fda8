// hidflash-feature-loop: the floor for the tool's per-block time through the
// kernel. It programs the image the plainest way a program can: one
// HIDIOCSFEATURE and one HIDIOCGFEATURE per block on the hidraw node, with
// the waits the tool's sequence has (the 1 ms block timer, and the 10 ms wait
// when the instrument answers with the echo of the command code), and prints
// the time per block. A benchmark, not a test.
//
// usage: hidflash-feature-loop IMAGE [/dev/hidrawN]
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint8_t kWriteBlock = 68;
constexpr std::uint32_t kAreaStart = 0x6000;

// The instrument's node: the first hidraw whose HID_ID is USB ff4d:f521.
std::string findNode() {
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/hidraw")) {
    std::ifstream uevent(entry.path() / "device/uevent");
    for (std::string line; std::getline(uevent, line);) {
      if (line == "HID_ID=0003:0000FF4D:0000F521")
        return "/dev/" + entry.path().filename().string();
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hidflash-feature-loop IMAGE [/dev/hidrawN]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  const std::string node = argc > 2 ? argv[2] : findNode();
  const int fd = node.empty() ? -1 : ::open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (image.empty() || image.size() % 16 != 0 || fd < 0) {
    std::fprintf(stderr, "hidflash-feature-loop: no image or no instrument node (%s)\n",
                 node.c_str());
    return 1;
  }
  // The tool's UI thread runs with the same slack.
  ::prctl(PR_SET_TIMERSLACK, 1UL);

  const std::size_t blocks = image.size() / 16;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t b = 0; b < blocks; ++b) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the block timer
    const std::uint32_t address = kAreaStart + static_cast<std::uint32_t>(b * 16);
    std::array<std::uint8_t, 25> request{};
    request[1] = static_cast<std::uint8_t>(address >> 16);
    request[2] = static_cast<std::uint8_t>(address >> 8);
    request[3] = static_cast<std::uint8_t>(address);
    unsigned sum = request[1] + request[2] + request[3];
    for (std::size_t i = 0; i < 16; ++i) {
      request[5 + i] = image[b * 16 + i];
      sum += request[5 + i];
    }
    request[21] = 34;
    request[24] = kWriteBlock;
    std::array<std::uint8_t, 25> reply{};
    if (::ioctl(fd, HIDIOCSFEATURE(25), request.data()) != 25 ||
        ::ioctl(fd, HIDIOCGFEATURE(25), reply.data()) != 25) {
      std::perror("hidflash-feature-loop: transfer");
      return 1;
    }
    if (reply[1] + 256U * reply[2] != (sum & 0xFFFF)) {
      std::fprintf(stderr, "hidflash-feature-loop: wrong checksum at block %zu\n", b);
      return 1;
    }
    if (reply[24] == kWriteBlock) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("LOOP blocks=%zu ms=%.0f per_block_us=%.1f\n", blocks, ms,
              ms * 1000.0 / static_cast<double>(blocks));
  return 0;
}
