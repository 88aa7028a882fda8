#include "platform/session_recorder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/transfer_log.h"

#ifndef HIDFLASH_VERSION
#define HIDFLASH_VERSION "unknown"
#endif

namespace hidflash {

namespace {
// Four upper-case digits, filled from the right: the low four bits give the last digit, then the
// value moves down by four. 0x2B yields "002B", the leading zeros coming from the remaining
// rounds.
std::string hex4(std::uint16_t value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(4, '0');
  for (int i = 3; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[value & 0x0F];
    value = static_cast<std::uint16_t>(value >> 4);
  }
  return out;
}

// "#3": a device's number in the recording. (Built by appending: GCC 12
// warns falsely about "#" + std::to_string(n).)
std::string tag(int number) {
  std::string out("#");
  out += std::to_string(number);
  return out;
}

// A text on one line: a line break inside a box or log text would start a
// line of its own kind in the recording.
std::string oneLine(std::string_view text) {
  // Each break character becomes one space, so "\r\n" leaves two and the length stays the same.
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}
}  // namespace

// A device as the tool sees it while recording: every transfer goes to the
// host's device and is written down with its result.
class SessionRecorder::Device : public HidDevice {
 public:
  Device(SessionRecorder& recorder, HidDevicePtr inner, int number)
      : recorder_(recorder), inner_(std::move(inner)), number_(number) {}

  [[nodiscard]] HidAttributes attributes() const override { return inner_->attributes(); }
  [[nodiscard]] std::string path() const override { return inner_->path(); }
  [[nodiscard]] std::size_t featureReportLength() override { return inner_->featureReportLength(); }
  bool setFeature(std::span<const std::uint8_t> report) override {
    if (recorder_.errors_.clear) recorder_.errors_.clear();
    const bool ok = inner_->setFeature(report);
    recorder_.transfer(number_, true, ok, report);
    return ok;
  }
  bool getFeature(std::span<std::uint8_t> report) override {
    if (recorder_.errors_.clear) recorder_.errors_.clear();
    const bool ok = inner_->getFeature(report);
    recorder_.transfer(number_, false, ok, report);
    return ok;
  }
  // The batch's transfers come back here, each written down as it is made,
  // on whatever thread the host's device runs the batch; the tool makes no
  // other call meanwhile.
  bool runBatch(const std::function<void()>& batch) override { return inner_->runBatch(batch); }

  [[nodiscard]] const HidDevicePtr& inner() const { return inner_; }
  [[nodiscard]] int number() const { return number_; }

 private:
  SessionRecorder& recorder_;
  HidDevicePtr inner_;
  int number_;
};

// The host's controller, its devices handed to the tool wrapped, its events
// written down before the tool handles them.
class SessionRecorder::Controller : public HidController, private HidEvents {
 public:
  Controller(SessionRecorder& recorder, HidController& inner)
      : recorder_(recorder), inner_(inner) {}

  void setEventSink(HidEvents* sink) override {
    sink_ = sink;
    // The host reports to this object, which forwards to sink_. Without a sink the host is
    // detached as well, so no events are recorded either.
    inner_.setEventSink(sink != nullptr ? this : nullptr);
  }
  void enumerate(const EnumerateFn& visit) override {
    inner_.enumerate([&](const HidDevicePtr& device, int index) {
      // The visitor's answer goes back to the host's enumeration, so the tool steers it as it
      // would without the recorder.
      return visit(wrapped(device, false), index);
    });
  }
  bool checkOut(const HidDevicePtr& device) override {
    // The tool holds wrappers, but the host must get its own device back. A device that is not a
    // wrapper is passed on as it is, and without a line, as it has no number.
    const auto* own = dynamic_cast<const Device*>(device.get());
    if (own == nullptr) return inner_.checkOut(device);
    const bool ok = inner_.checkOut(own->inner());
    recorder_.line("CHECKOUT", tag(own->number()) + (ok ? " ok" : " fail"));
    return ok;
  }

  [[nodiscard]] int numberOf(const HidDevice* device) const {
    for (const auto& [inner, own] : devices_) {
      if (own.get() == device) return own->number();
    }
    // Numbers start at 1, so 0 means a device that is unknown here or has been removed.
    return 0;
  }

 private:
  // The wrapper of a host device, made at its arrival.
  std::shared_ptr<Device> wrapped(const HidDevicePtr& device, bool arriving) {
    // Keyed by the host's device object, so the tool meets the same wrapper, and the recording the
    // same number, however often a device is listed or sends data. A known device returns here
    // without a second line.
    const auto found = devices_.find(device.get());
    if (found != devices_.end()) return found->second;
    // Numbers are not reused: a device that is removed and wrapped again gets the next one.
    auto own = std::make_shared<Device>(recorder_, device, ++lastNumber_);
    devices_.emplace(device.get(), own);
    const HidAttributes ids = device->attributes();
    // Gives for example "ARRIVAL #1 1A2B:0042 65 path": number, vendor and product, feature report
    // length, path. The path comes last because it may contain spaces.
    recorder_.line(arriving ? "ARRIVAL" : "LISTED",
                   tag(own->number()) + " " + hex4(ids.vendorId) + ":" + hex4(ids.productId) + " " +
                       std::to_string(device->featureReportLength()) + " " +
                       oneLine(device->path()));
    return own;
  }

  void HIDArrival(const HidDevicePtr& device) override {
    const std::shared_ptr<Device> own = wrapped(device, true);
    if (sink_ != nullptr) sink_->HIDArrival(own);
  }
  void HIDRemoval(const HidDevicePtr& device) override {
    const auto found = devices_.find(device.get());
    if (found == devices_.end()) return;  // never handed to the tool
    // This copy keeps the wrapper alive through the sink's handler, after the map has let go of
    // it. Since the entry goes first, numberOf() already returns 0 for the device during that
    // handler.
    const std::shared_ptr<Device> own = found->second;
    devices_.erase(found);
    recorder_.line("REMOVAL", tag(own->number()));
    if (sink_ != nullptr) sink_->HIDRemoval(own);
  }
  void HIDDeviceChange() override {
    recorder_.line("CHANGE", "");
    if (sink_ != nullptr) sink_->HIDDeviceChange();
  }
  void HIDDeviceData(const HidDevicePtr& device, std::uint8_t reportId,
                     std::span<const std::uint8_t> data) override {
    // Data from a device not wrapped yet gives it a number here, so its LISTED line precedes the
    // INPUT line that refers to it.
    const std::shared_ptr<Device> own = wrapped(device, false);
    const std::uint8_t id[1] = {reportId};
    std::string text = tag(own->number());
    text += ' ';
    text += transferHex(id);
    if (!data.empty()) {
      text += ' ';
      text += transferHex(data);
    }
    recorder_.line("INPUT", text);
    if (sink_ != nullptr) sink_->HIDDeviceData(own, reportId, data);
  }
  void HIDDeviceCreateError(const std::string& info, bool& handled, bool& retryCreate) override {
    recorder_.line("CREATEERROR", oneLine(info));
    // Both flags are passed by reference, so the sink's decisions reach the host directly; without
    // a sink they keep the values they came with.
    if (sink_ != nullptr) sink_->HIDDeviceCreateError(info, handled, retryCreate);
  }
  void HIDDeviceUnavailable(const std::string& path, HidUnavailable cause, long code) override {
    recorder_.line("UNAVAILABLE", std::string(unavailableWord(cause)) + " " + std::to_string(code) +
                                      " " + oneLine(path));
    if (sink_ != nullptr) sink_->HIDDeviceUnavailable(path, cause, code);
  }

  SessionRecorder& recorder_;
  HidController& inner_;
  HidEvents* sink_ = nullptr;
  std::map<const HidDevice*, std::shared_ptr<Device>> devices_;
  int lastNumber_ = 0;
};

// The host's services; a box is written down when it opens and when the
// operator closes it.
class SessionRecorder::RecordingServices : public Services {
 public:
  RecordingServices(SessionRecorder& recorder, Services& inner)
      : recorder_(recorder), inner_(inner) {}
  std::unique_ptr<Timer> createTimer(int id, std::chrono::milliseconds interval,
                                     std::function<void()> onTick) override {
    // The timer is the host's own and its ticks call the tool directly: they leave no line of
    // their own.
    return inner_.createTimer(id, interval, std::move(onTick));
  }
  void sleep(std::chrono::milliseconds duration) override { inner_.sleep(duration); }
  void messageBox(std::string_view text) override {
    // Written before the call, which returns only when the box is closed. Whatever the nested loop
    // handles meanwhile is recorded between BOX and BOXCLOSED.
    recorder_.line("BOX", oneLine(text));
    inner_.messageBox(text);
    recorder_.line("BOXCLOSED", "");
  }
  void terminateCompanion() override { inner_.terminateCompanion(); }

 private:
  SessionRecorder& recorder_;
  Services& inner_;
};

// The host's window; what it is told is written down as the scenario
// runner's trace has it.
class SessionRecorder::RecordingView : public View {
 public:
  RecordingView(SessionRecorder& recorder, View& inner) : recorder_(recorder), inner_(inner) {}
  void setText(Control control, std::string_view text) override {
    switch (control) {
      case Control::Form:
        recorder_.line("CAPTION", oneLine(text));
        break;
      case Control::Label1:
        recorder_.line("LABEL1", oneLine(text));
        break;
      case Control::L3:
        recorder_.line("L3", oneLine(text));
        break;
      case Control::E1:
        recorder_.line("E1", oneLine(text));
        break;
      // Text for other controls reaches the window but not the recording.
      default:
        break;
    }
    inner_.setText(control, text);
  }
  void setB1Enabled(bool enabled) override {
    // Only changes are written. b1Enabled_ starts as false, so a first call that disables the
    // button leaves no line, yet is still forwarded.
    if (enabled != b1Enabled_) recorder_.line("B1", enabled ? "on" : "off");
    b1Enabled_ = enabled;
    inner_.setB1Enabled(enabled);
  }
  void setProgressMax(int maximum) override {
    if (maximum != max_) {
      // Stored before progress() runs, as that writes both values: a new maximum of 200 at
      // position 0 gives "PROGRESS 0/200". Repeated values write nothing.
      max_ = maximum;
      progress();
    }
    inner_.setProgressMax(maximum);
  }
  void setProgressPosition(int position) override {
    if (position != position_) {
      position_ = position;
      progress();
    }
    inner_.setProgressPosition(position);
  }
  void appendLog(std::string_view line) override {
    recorder_.line("LOG", oneLine(line));
    inner_.appendLog(line);
  }
  void clearLog() override {
    recorder_.line("LOGCLEAR", "");
    inner_.clearLog();
  }
  void updatePhase(UpdatePhase phase) override { inner_.updatePhase(phase); }

 private:
  void progress() {
    recorder_.line("PROGRESS", std::to_string(position_) + "/" + std::to_string(max_));
  }
  SessionRecorder& recorder_;
  View& inner_;
  bool b1Enabled_ = false;
  int max_ = 127;
  int position_ = 0;
};

SessionRecorder::SessionRecorder(std::FILE* file, std::string_view platform, SystemError errors,
                                 Clock clock)
    : file_(file), errors_(std::move(errors)), clock_(std::move(clock)) {
  // Without a clock from the caller, times count in microseconds from this moment, on a steady
  // clock that changes to the system time do not disturb.
  if (!clock_) {
    const auto start = std::chrono::steady_clock::now();
    clock_ = [start] {
      return std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - start);
    };
  }
  // The header is the one line without a time; it bypasses line() and is flushed so that even an
  // immediate crash leaves it in the file.
  std::string header(kRecordingMagic);
  header += ", hidflash ";
  header += HIDFLASH_VERSION;
  header += ", ";
  header += platform;
  header += '\n';
  std::fputs(header.c_str(), file_);
  std::fflush(file_);
}

SessionRecorder::~SessionRecorder() { finish(); }

void SessionRecorder::finish() {
  if (file_ == nullptr) return;
  // Must come before the file is closed and file_ reset, since line() writes only while file_ is
  // set. The null pointer also makes a second finish(), such as the destructor's, do nothing.
  line("END", "");
  std::fclose(file_);
  file_ = nullptr;
}

std::unique_ptr<SessionRecorder> SessionRecorder::fromEnvironment(std::string_view platform,
                                                                  SystemError errors) {
  const char* path = std::getenv(kRecordEnvironment);
  // An unset and an empty variable both mean no recording.
  if (path == nullptr || *path == '\0') return nullptr;
  // "w" empties an existing recording of that name; "b" keeps line ends as a bare '\n' on every
  // platform.
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    // Saved at once, because the printing below may change errno.
    const int error = errno;
    std::fprintf(stderr, "hidflash: cannot create the recording %s: %s\n", path,
                 std::strerror(error));
    return nullptr;
  }
  // The recorder takes the open file over and closes it in finish().
  return std::make_unique<SessionRecorder>(file, platform, std::move(errors));
}

HidController& SessionRecorder::wrap(HidController& controller) {
  // The recorder owns the wrapper and returns a reference to it: it is valid until the recorder
  // goes or wrap() is called again for a controller. The wrapper in turn refers to the host's
  // controller, which must outlive its use.
  controller_ = std::make_unique<Controller>(*this, controller);
  return *controller_;
}

Services& SessionRecorder::wrap(Services& services) {
  services_ = std::make_unique<RecordingServices>(*this, services);
  return *services_;
}

View& SessionRecorder::wrap(View& view) {
  view_ = std::make_unique<RecordingView>(*this, view);
  return *view_;
}

void SessionRecorder::pressed(std::string_view button) { line("PRESS", button); }

int SessionRecorder::deviceNumber(const HidDevice* device) const {
  // Also 0 when no controller has been wrapped.
  return controller_ ? controller_->numberOf(device) : 0;
}

void SessionRecorder::line(std::string_view kind, std::string_view text) {
  if (file_ == nullptr) return;
  std::string out = transferTime(clock_());
  out += ' ';
  out += kind;
  // Kinds without a text, such as CHANGE, end right after the word, with no trailing space.
  if (!text.empty()) {
    out += ' ';
    out += text;
  }
  out += '\n';
  // Each line reaches the file at once: a recording of a session that ends
  // in a crash keeps everything up to it.
  std::fputs(out.c_str(), file_);
  std::fflush(file_);
}

void SessionRecorder::transfer(int device, bool set, bool ok, std::span<const std::uint8_t> bytes) {
  // Read before anything else can change the system's error.
  const std::string cause = !ok && errors_.describe ? oneLine(errors_.describe()) : std::string();
  // SET and GET lines carry no device number; they belong to the latest DEVICE line. After a
  // transfer on #1, two on #2 write "DEVICE #2" once, before the first of them.
  if (device != lastDevice_) {
    lastDevice_ = device;
    line("DEVICE", tag(device));
  }
  line(set ? "SET" : "GET", transferText(set, ok, bytes, cause));
}

}  // namespace hidflash
