// Writes the stand-in firmware image: 106,496 bytes from a fixed xorshift32
// stream (seed 0x48464C53). The real image of the instrument is enciphered and
// not ours to ship; the stand-in lets the tool, its tests and its demo run a
// whole update. Usage: make_standin_firmware <output file>
#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::uint32_t x = 0x48464C53U;
  for (int i = 0; i < 106496; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    std::fputc(static_cast<int>(x >> 24), out);
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
