// libFuzzer target: the whole tool against a device whose every answer comes
// from the fuzzer's bytes: the reported report length, whether each transfer
// succeeds, and every reply byte. The tool runs in virtual time: the poll, an
// update started as soon as the button is enabled, and the service buttons.
// Any crash, overrun or undefined behaviour is a finding.
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/tool.h"
#include "sim/recording_view.h"
#include "sim/sim_hid.h"
#include "sim/virtual_loop.h"

namespace {

using namespace hidflash;

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t next() { return empty() ? 0 : data_[pos_++]; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

class FuzzDevice : public HidDevice {
 public:
  explicit FuzzDevice(Bytes& in) : in_(in) {}
  HidAttributes attributes() const override { return {0xFF4D, 0xF521}; }
  std::string path() const override { return "fuzz"; }
  std::size_t featureReportLength() override {
    // Mostly the instrument's length, sometimes anything.
    const std::uint8_t b = in_.next();
    return b < 224 ? 25 : static_cast<std::size_t>(in_.next()) * 3;
  }
  bool setFeature(std::span<const std::uint8_t>) override { return (in_.next() & 7) != 0; }
  bool getFeature(std::span<std::uint8_t> report) override {
    if ((in_.next() & 7) == 0) return false;
    for (std::uint8_t& b : report) b = in_.next();
    return !in_.empty();
  }

 private:
  Bytes& in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  sim::VirtualLoop loop;
  loop.trace().setKeep(false);
  loop.setBoxPolicy([](std::string_view) { return std::optional<sim::Micros>(sim::Micros(5000)); });
  sim::RecordingView view(loop.trace());
  sim::SimHidController hid([&loop](std::function<void()> fn) { loop.postNow(std::move(fn)); });
  auto device = std::make_shared<FuzzDevice>(in);
  hid.plug(device);
  Tool tool(loop, hid, view);
  tool.FormCreate();
  hid.start();
  bool pressed = false;
  // Bounded: at most 10 minutes of virtual time, and the input runs out.
  loop.runUntil(
      [&] {
        if (!pressed && view.state().b1Enabled) {
          pressed = true;
          tool.B1Click();
        }
        if (in.empty()) return true;
        const std::uint8_t service = in.next();
        try {
          switch (service) {
            case 0xF1:
              tool.Button2Click();
              break;
            case 0xF2:
              tool.Button4Click();
              break;
            case 0xF3:
              tool.B5Click();
              break;
            case 0xF4:
              tool.Button6Click();
              break;
            case 0xF5:
              hid.inputReport(device);
              break;
            default:
              break;
          }
        } catch (const NoDeviceError&) {
          // The window shows this in its error box; nothing else happens.
        }
        return false;
      },
      sim::Micros(600'000'000));
  return 0;
}
