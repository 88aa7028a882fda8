/*
 * Plays a recorded session against the tool: the parser turns the text into checked lines, and the
 * run works through them in order with one shared position, next_. Lines for what the tool does
 * (transfers, check-outs, boxes) are matched when the tool calls in. Lines for the world around it
 * (devices coming and going, input, presses, boxes closing) are fed to it by a pump posted on the
 * virtual loop. The first difference stops the run and is kept with its line number; reaching END
 * or the last line without one is a match.
 */
#include "sim/replay.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <ostream>
#include <set>

#include "app/tool.h"
#include "platform/session_recorder.h"
#include "platform/transfer_log.h"
#include "sim/recording_view.h"
#include "sim/virtual_loop.h"

namespace hidflash::sim {

namespace {

using Kind = RecordLine::Kind;

// The largest report a recording may carry: far beyond any HID feature
// report the tool would make, small enough that a garbage line costs little.
constexpr std::size_t kMaxBytes = 4096;
constexpr int kMaxDevice = 1'000'000;
// Ten days of milliseconds.
constexpr long long kMaxTimeMs = 864'000'000;

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Splits at spaces. Runs of spaces give no empty words, and the words are views into `text`, so a
// caller can work out where in the line a word ended.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Checks the recording line by line. Time order, the current device, arrived devices and open
// boxes carry over from line to line and are not reset, so each parse needs a fresh Parser, as
// parseRecording() makes.
class Parser {
 public:
  Recording parse(std::string_view text) {
    Recording rec;
    std::size_t at = 0;
    int number = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(at, end - at);
      at = end + 1;
      // Blank and comment lines count too, so the number in an error is the line's real place in
      // the text.
      ++number;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (number == 1) {
        if (line.substr(0, kRecordingMagic.size()) != kRecordingMagic) {
          throw RecordingError(1, "not a hidflash recording (it begins with \"" +
                                      std::string(kRecordingMagic) + "\")");
        }
        rec.header = std::string(line);
        continue;
      }
      if (line.empty() || line.front() == '#') continue;
      if (rec.ended) throw RecordingError(number, "a line after END");
      std::optional<RecordLine> parsed = parseLine(number, line);
      // A DEVICE line yields nothing to store: it has only switched the device that later SET and
      // GET lines belong to.
      if (!parsed) continue;
      if (parsed->kind == Kind::End) rec.ended = true;
      rec.lines.push_back(std::move(*parsed));
    }
    if (number == 0) throw RecordingError(1, "the recording is empty");
    return rec;
  }

 private:
  [[noreturn]] void fail(const std::string& problem) const {
    throw RecordingError(number_, problem);
  }

  // Takes exactly three decimals: "12.034" has its dot at 2 and size 6, giving 12 ms and 34 µs, so
  // 12034 µs. from_chars accepts a minus sign, hence the tests below zero, and it may stop early,
  // hence the tests of the end pointers. The upper limit keeps the product, and the doubling in
  // run(), far inside 64 bits.
  Micros parseTime(std::string_view t) {
    const std::size_t dot = t.find('.');
    if (dot == std::string_view::npos || dot == 0 || t.size() - dot != 4) {
      fail("expected a time in milliseconds with three decimals, got \"" + std::string(t) + "\"");
    }
    long long ms = 0;
    long long us = 0;
    const auto [e1, c1] = std::from_chars(t.data(), t.data() + dot, ms);
    const auto [e2, c2] = std::from_chars(t.data() + dot + 1, t.data() + t.size(), us);
    if (c1 != std::errc() || e1 != t.data() + dot || c2 != std::errc() ||
        e2 != t.data() + t.size() || ms < 0 || ms > kMaxTimeMs || us < 0) {
      fail("expected a time in milliseconds with three decimals, got \"" + std::string(t) + "\"");
    }
    return Micros(ms * 1000 + us);
  }

  // Converts tokens[from, to), two digits each. Both digits are tested first because from_chars
  // would stop quietly at the G in "4G" and give 4, and its result is not looked at here.
  std::vector<std::uint8_t> parseHex(const std::vector<std::string_view>& tokens, std::size_t from,
                                     std::size_t to, bool allowEmpty) {
    if (to - from > kMaxBytes) fail("more than " + std::to_string(kMaxBytes) + " bytes");
    if (to == from && !allowEmpty) fail("no bytes");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) {
      const std::string_view b = tokens[i];
      if (b.size() != 2 || !isHexDigit(b[0]) || !isHexDigit(b[1])) {
        fail("\"" + std::string(b) + "\" is not a byte in hex");
      }
      unsigned value = 0;
      std::from_chars(b.data(), b.data() + 2, value, 16);
      bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
  }

  int parseDevice(std::string_view w) {
    int n = 0;
    if (w.size() < 2 || w[0] != '#')
      fail("expected a device number #n, got \"" + std::string(w) + "\"");
    const auto [end, ec] = std::from_chars(w.data() + 1, w.data() + w.size(), n);
    // Zero is refused because device_ uses it for "no DEVICE line yet".
    if (ec != std::errc() || end != w.data() + w.size() || n < 1 || n > kMaxDevice) {
      fail("expected a device number #n, got \"" + std::string(w) + "\"");
    }
    return n;
  }

  void requireWords(const std::vector<std::string_view>& w, std::size_t n, const char* form) {
    if (w.size() != n) fail(std::string("expected ") + form);
  }

  // The cause in parentheses after FAIL, if any: the rest of the line.
  void parseCause(std::string_view rest, RecordLine& line) {
    if (rest.empty()) return;
    // For " (timeout)", 10 characters long, the cause is the 7 from index 2. The length test comes
    // first so that size - 3 cannot wrap; " ()" gives an empty cause.
    if (rest.size() < 3 || rest.substr(0, 2) != " (" || rest.back() != ')') {
      fail("expected the cause in parentheses after FAIL");
    }
    line.text = std::string(rest.substr(2, rest.size() - 3));
  }

  void parseTransfer(std::string_view kind, std::string_view rest, RecordLine& line) {
    if (device_ == 0) fail(std::string(kind) + " before any DEVICE line");
    line.device = device_;
    if (kind == "GET" && rest.substr(0, 17) == "FAIL not received") {
      line.ok = false;
      parseCause(rest.substr(17), line);
      return;
    }
    // "01 02 FAIL (x)" splits at the space before FAIL: the hex ends there, and the cause starts 5
    // characters on. This local hides the method of the same name, which is why the call below
    // goes through this->.
    const std::size_t fail = rest.find(" FAIL");
    const std::string_view hex = fail == std::string_view::npos ? rest : rest.substr(0, fail);
    const std::vector<std::string_view> tokens = words(hex);
    line.bytes = parseHex(tokens, 0, tokens.size(), false);
    if (fail != std::string_view::npos) {
      if (kind == "GET")
        this->fail("a failed GET received nothing: expected GET FAIL not received");
      line.ok = false;
      parseCause(rest.substr(fail + 5), line);
    }
  }

  // Splits a line into time, kind and rest, then checks the rest by kind. Setting number_ first
  // lets fail(), called from any helper, name the right line. `rest` keeps its spacing for free
  // text such as paths and box texts, while `w` holds its words.
  std::optional<RecordLine> parseLine(int number, std::string_view text) {
    number_ = number;
    RecordLine line;
    line.number = number;
    line.source = std::string(text);
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) fail("expected \"<time> <KIND> ...\"");
    line.time = parseTime(text.substr(0, space));
    if (line.time < lastTime_) {
      fail("the time goes back (" + transferTime(line.time) + " after " + transferTime(lastTime_) +
           "): lines out of order");
    }
    lastTime_ = line.time;
    std::string_view body = text.substr(space + 1);
    const std::size_t kindEnd = std::min(body.find(' '), body.size());
    const std::string_view kind = body.substr(0, kindEnd);
    const std::string_view rest =
        kindEnd < body.size() ? body.substr(kindEnd + 1) : std::string_view();
    const std::vector<std::string_view> w = words(rest);

    if (kind == "SET" || kind == "GET") {
      line.kind = kind == "SET" ? Kind::Set : Kind::Get;
      parseTransfer(kind, rest, line);
    } else if (kind == "DEVICE") {
      requireWords(w, 1, "DEVICE #n");
      const int n = parseDevice(w[0]);
      if (!seen_.contains(n)) fail("device #" + std::to_string(n) + " has not arrived");
      device_ = n;
      return std::nullopt;
    } else if (kind == "ARRIVAL" || kind == "LISTED") {
      line.kind = Kind::Arrival;
      line.listedOnly = kind == "LISTED";
      if (w.size() < 3) fail("expected " + std::string(kind) + " #n VVVV:PPPP LENGTH PATH");
      line.device = parseDevice(w[0]);
      if (seen_.contains(line.device))
        fail("device #" + std::to_string(line.device) + " arrived before");
      const std::string_view ids = w[1];
      unsigned vid = 0;
      unsigned pid = 0;
      // On bad input from_chars returns the start pointer, so comparing end pointers catches both
      // a missing number and leftovers. Four hex digits reach at most FFFF, so the casts to 16
      // bits lose nothing.
      if (ids.size() != 9 || ids[4] != ':' ||
          std::from_chars(ids.data(), ids.data() + 4, vid, 16).ptr != ids.data() + 4 ||
          std::from_chars(ids.data() + 5, ids.data() + 9, pid, 16).ptr != ids.data() + 9) {
        fail("expected the vendor and product as VVVV:PPPP, got \"" + std::string(ids) + "\"");
      }
      line.vendorId = static_cast<std::uint16_t>(vid);
      line.productId = static_cast<std::uint16_t>(pid);
      std::size_t length = 0;
      const auto [end, ec] = std::from_chars(w[2].data(), w[2].data() + w[2].size(), length);
      if (ec != std::errc() || end != w[2].data() + w[2].size() || length > kMaxBytes) {
        fail("expected the feature report length, got \"" + std::string(w[2]) + "\"");
      }
      line.featureLength = length;
      // The path is the rest of the line after the length.
      const std::size_t pathAt = static_cast<std::size_t>(w[2].data() + w[2].size() - rest.data());
      // In "#1 FF4D:F521 25 sim:a b" the length ends at offset 15, so the path starts at 16 and
      // keeps its inner space. With no path `rest` can end right there, and the test avoids a
      // substr past the end.
      line.text = pathAt + 1 <= rest.size() ? std::string(rest.substr(pathAt + 1)) : std::string();
      seen_.insert(line.device);
      present_.insert(line.device);
    } else if (kind == "REMOVAL") {
      line.kind = Kind::Removal;
      requireWords(w, 1, "REMOVAL #n");
      line.device = parseDevice(w[0]);
      if (!present_.contains(line.device)) {
        fail("device #" + std::to_string(line.device) + " is not present");
      }
      present_.erase(line.device);
    } else if (kind == "CHANGE") {
      line.kind = Kind::Change;
      if (!w.empty()) fail("expected CHANGE alone");
    } else if (kind == "CREATEERROR") {
      line.kind = Kind::CreateError;
      line.text = std::string(rest);
    } else if (kind == "UNAVAILABLE") {
      line.kind = Kind::Unavailable;
      if (w.size() < 3) fail("expected UNAVAILABLE CAUSE CODE PATH");
      bool known = false;
      for (const HidUnavailable cause :
           {HidUnavailable::NoAccess, HidUnavailable::InUse, HidUnavailable::Failed}) {
        if (w[0] == unavailableWord(cause)) {
          line.cause = cause;
          known = true;
        }
      }
      if (!known) fail("unknown cause \"" + std::string(w[0].substr(0, 40)) + "\"");
      const auto [end, ec] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), line.code);
      if (ec != std::errc() || end != w[1].data() + w[1].size()) {
        fail("expected the error number, got \"" + std::string(w[1].substr(0, 40)) + "\"");
      }
      // The path is the rest of the line after the number.
      const std::size_t pathAt = static_cast<std::size_t>(w[1].data() + w[1].size() - rest.data());
      line.text = std::string(rest.substr(pathAt + 1));
    } else if (kind == "INPUT") {
      line.kind = Kind::Input;
      if (w.size() < 2) fail("expected INPUT #n ID DATA");
      line.device = parseDevice(w[0]);
      if (!present_.contains(line.device))
        fail("device #" + std::to_string(line.device) + " is not present");
      line.reportId = parseHex(w, 1, 2, false)[0];
      line.bytes = parseHex(w, 2, w.size(), true);
    } else if (kind == "CHECKOUT") {
      line.kind = Kind::CheckOut;
      requireWords(w, 2, "CHECKOUT #n ok|fail");
      line.device = parseDevice(w[0]);
      if (!seen_.contains(line.device))
        fail("device #" + std::to_string(line.device) + " has not arrived");
      if (w[1] != "ok" && w[1] != "fail") fail("expected CHECKOUT #n ok|fail");
      line.ok = w[1] == "ok";
    } else if (kind == "PRESS") {
      line.kind = Kind::Press;
      static const std::set<std::string_view> kButtons = {
          "B1", "Button1", "Button2", "Button3", "Button4", "B5", "Button6"};
      if (w.size() != 1 || !kButtons.contains(w[0])) fail("expected PRESS and a button: B1");
      line.text = std::string(w[0]);
    } else if (kind == "BOX") {
      line.kind = Kind::Box;
      line.text = std::string(rest);
      ++boxes_;
    } else if (kind == "BOXCLOSED") {
      line.kind = Kind::BoxClosed;
      // Counting keeps each close paired with an earlier open, nested boxes included; a recording
      // may still stop with boxes open.
      if (boxes_ == 0) fail("BOXCLOSED with no box open");
      --boxes_;
    } else if (kind == "END") {
      line.kind = Kind::End;
    } else if (kind == "CAPTION" || kind == "LABEL1" || kind == "L3" || kind == "E1" ||
               kind == "B1" || kind == "PROGRESS" || kind == "LOG" || kind == "LOGCLEAR" ||
               kind == "SIM" || (kind.size() == 6 && kind.substr(0, 5) == "TIMER")) {
      // Window texts, timers and log lines become notes, which the run steps over: a replay does
      // not compare what the tool shows there, only its transfers, check-outs and boxes.
      line.kind = Kind::Note;
    } else {
      fail("unknown line kind \"" + std::string(kind.substr(0, 40)) + "\"");
    }
    return line;
  }

  int number_ = 0;
  Micros lastTime_{0};
  int device_ = 0;
  int boxes_ = 0;
  // Arrived or listed numbers, never taken out, so a number cannot be used for a second device,
  // and DEVICE and CHECKOUT still accept one that has gone.
  std::set<int> seen_;
  std::set<int> present_;
};

class ReplayRun;

// Answers with the identity recorded at its arrival and hands each transfer to the run, which
// decides the outcome. It keeps a reference to the run and must not be used after it.
class ReplayDevice : public HidDevice {
 public:
  ReplayDevice(ReplayRun& run, const RecordLine& arrival)
      : run_(run),
        number_(arrival.device),
        ids_{arrival.vendorId, arrival.productId},
        length_(arrival.featureLength),
        path_(arrival.text) {}
  [[nodiscard]] HidAttributes attributes() const override { return ids_; }
  [[nodiscard]] std::string path() const override { return path_; }
  [[nodiscard]] std::size_t featureReportLength() override { return length_; }
  bool setFeature(std::span<const std::uint8_t> report) override;
  bool getFeature(std::span<std::uint8_t> report) override;
  [[nodiscard]] int number() const { return number_; }

 private:
  ReplayRun& run_;
  int number_;
  HidAttributes ids_;
  std::size_t length_;
  std::string path_;
};

// "#3". (Built by appending: GCC 12 warns falsely about "#" + std::to_string(n).)
std::string deviceTag(int n) {
  std::string out("#");
  out += std::to_string(n);
  return out;
}

// The recording as the instrument, the HID layer and the operator; the
// virtual loop as the host.
class ReplayRun : public HidController, public Services {
 public:
  ReplayRun(const Recording& recording, const ReplayOptions& options)
      : rec_(recording), options_(options), view_(loop_.trace()), tool_(*this, *this, view_) {
    loop_.trace().setKeep(false);
    if (options.echo != nullptr) loop_.trace().setEcho(options.echo);
    loop_.onDispatched = [this] { checkStall(); };
  }

  ReplayResult run() {
    tool_.FormCreate();
    schedulePump();
    Micros last{0};
    if (!rec_.lines.empty()) last = rec_.lines.back().time;
    // A backstop for a loop that keeps running: a recording ending at 60 s with a stall limit of
    // 10 s may take 140 s of virtual time.
    const Micros end = last * 2 + options_.stallLimit * 2;
    loop_.runUntil([this] { return stopped_; }, end);
    // The loop ended without the run being stopped. If only notes are left, that is still a match;
    // otherwise the next line was left undone.
    if (!stopped_) {
      skipNotes();
      if (atEnd()) {
        stopped_ = true;
      } else {
        diverge("the tool did not do it (the run reached " + transferTime(loop_.now()) + " ms)");
      }
    }
    result_.virtualTime = loop_.now();
    result_.linesPlayed = played_;
    result_.matched = result_.problem.empty();
    return result_;
  }

  // HidController.
  void setEventSink(HidEvents* sink) override { sink_ = sink; }
  void enumerate(const EnumerateFn& visit) override {
    // A copy, because a visitor that opens a message box runs the loop, and the pump may change
    // present_ meanwhile.
    const std::vector<std::shared_ptr<ReplayDevice>> copy = present_;
    int index = 0;
    for (const auto& device : copy) {
      if (!visit(device, index++)) return;
    }
  }
  bool checkOut(const HidDevicePtr& device) override {
    const auto* own = dynamic_cast<const ReplayDevice*>(device.get());
    const std::string did = "CHECKOUT " + (own ? deviceTag(own->number()) : std::string("?"));
    const RecordLine* line = expect(Kind::CheckOut, did);
    if (line == nullptr) return false;
    if (own == nullptr || own->number() != line->device) return mismatch(*line, did);
    consume();
    schedulePump();
    return line->ok;
  }

  // Services: the virtual loop's, but for boxes, which the recording closes.
  std::unique_ptr<Timer> createTimer(int id, std::chrono::milliseconds interval,
                                     std::function<void()> onTick) override {
    return loop_.createTimer(id, interval, std::move(onTick));
  }
  void sleep(std::chrono::milliseconds duration) override { loop_.sleep(duration); }
  void terminateCompanion() override {}
  void messageBox(std::string_view text) override {
    loop_.trace().add("BOX", text);
    const std::string did = "BOX " + std::string(text);
    const RecordLine* line = expect(Kind::Box, did);
    // When the run is over or has just diverged, the box returns at once: no recorded line is left
    // to close it.
    if (line == nullptr) return;
    if (line->text != text) {
      mismatch(*line, did);
      return;
    }
    consume();
    // The box blocks in a nested loop until the pump sets closeBox_ to this depth. With boxes at
    // depth 1 and 2 open, BOXCLOSED sets 2 and ends only the inner one. stopped_ ends them all, so
    // the tool's handlers can unwind. BOXCLOSED is consumed here, once the nested loop is back, so
    // that the lines after it wait until then.
    const int depth = ++boxDepth_;
    schedulePump();
    loop_.runNested([this, depth] { return stopped_ || closeBox_ == depth; });
    if (!stopped_ && closeBox_ == depth) {
      closeBox_ = 0;
      consume();  // its BOXCLOSED
      schedulePump();
    }
    --boxDepth_;
    loop_.trace().add("BOXCLOSED", "");
  }

  bool onSet(const ReplayDevice& device, std::span<const std::uint8_t> report) {
    const std::string did = "DEVICE " + deviceTag(device.number()) + " SET " + transferHex(report);
    const RecordLine* line = expect(Kind::Set, did);
    // Traced before the comparison, so an echoed trace also shows the SET that diverged.
    loop_.trace().addBytes("SET", report);
    if (line == nullptr) return false;
    if (line->device != device.number() ||
        !std::equal(line->bytes.begin(), line->bytes.end(), report.begin(), report.end())) {
      return mismatch(*line, did);
    }
    consume();
    schedulePump();
    return line->ok;
  }

  bool onGet(const ReplayDevice& device, std::span<std::uint8_t> report) {
    const std::string did = "DEVICE " + deviceTag(device.number()) + " GET of " +
                            std::to_string(report.size()) + " bytes, report ID " +
                            (report.empty() ? std::string("?") : transferHex(report.first(1)));
    const RecordLine* line = expect(Kind::Get, did);
    if (line == nullptr) return false;
    if (line->device != device.number()) return mismatch(*line, did);
    // On entry report[0] holds the wanted report ID, and a recorded success must match it and the
    // buffer size. The equal sizes also make the copy below fit exactly. A recorded failure is not
    // checked for size and leaves the buffer as it was.
    if (line->ok &&
        (line->bytes.size() != report.size() || report.empty() || line->bytes[0] != report[0])) {
      return mismatch(*line, did);
    }
    consume();
    schedulePump();
    if (line->ok) {
      std::copy(line->bytes.begin(), line->bytes.end(), report.begin());
      loop_.trace().addBytes("GET", report);
    } else {
      loop_.trace().add("GET", "FAIL not received");
    }
    return line->ok;
  }

 private:
  [[nodiscard]] bool atEnd() const {
    return next_ >= rec_.lines.size() || rec_.lines[next_].kind == Kind::End;
  }
  void skipNotes() {
    while (next_ < rec_.lines.size() && rec_.lines[next_].kind == Kind::Note) {
      ++next_;
      ++played_;
    }
  }
  void consume() {
    ++next_;
    ++played_;
    lastProgress_ = loop_.now();
  }

  // The line the tool's action must match, or null when the run is over
  // (the recording ended: the tool may go on, nothing is compared).
  const RecordLine* expect(Kind kind, const std::string& did) {
    if (stopped_) return nullptr;
    skipNotes();
    if (atEnd()) {
      // Running past the end is not a divergence: result_.problem stays empty, so run() counts a
      // match.
      stopped_ = true;
      return nullptr;
    }
    const RecordLine& line = rec_.lines[next_];
    if (line.kind != kind) {
      mismatch(line, did);
      return nullptr;
    }
    return &line;
  }

  bool mismatch(const RecordLine& line, const std::string& did) {
    diverge(line, did, "the tool did otherwise than recorded");
    return false;
  }
  void diverge(const std::string& problem) {
    static const std::string kNothing = "(nothing)";
    if (atEnd()) return;
    diverge(rec_.lines[next_], kNothing, problem);
  }
  void diverge(const RecordLine& line, const std::string& did, const std::string& problem) {
    // Only the first difference is kept; later ones may just follow from it.
    if (!result_.problem.empty()) return;
    result_.divergenceLine = line.number;
    result_.recorded = line.source;
    result_.tool = transferTime(loop_.now()) + " " + did;
    result_.problem = problem;
    stopped_ = true;
  }

  // Time counts from the last consumed line, whichever side consumed it, and not from the recorded
  // stamps: with a limit of 10 s, a line consumed at 42 s allows until 52 s for the next.
  void checkStall() {
    if (stopped_ || loop_.now() - lastProgress_ <= options_.stallLimit) return;
    diverge("the tool did not do it within " + transferTime(options_.stallLimit) +
            " ms of virtual time");
  }

  // Keeps the replay moving after a line is consumed. If the next line is the tool's to do,
  // nothing is posted and the tool's own call goes on from there; otherwise one pump is posted,
  // never two at once. It is posted for now, not for the recorded time: the order of the lines
  // drives the replay.
  void schedulePump() {
    if (pumpPosted_ || stopped_) return;
    skipNotes();
    if (atEnd()) {
      stopped_ = true;
      return;
    }
    switch (rec_.lines[next_].kind) {
      case Kind::Set:
      case Kind::Get:
      case Kind::CheckOut:
      case Kind::Box:
        return;  // the tool's to do
      default:
        break;
    }
    pumpPosted_ = true;
    loop_.postNow([this] {
      // Cleared before pump(), since a handler called from it may open a box or transfer data, and
      // those calls must be able to post the next pump; otherwise a box opened there would never
      // get its BOXCLOSED.
      pumpPosted_ = false;
      pump();
    });
  }

  std::shared_ptr<ReplayDevice> device(int number) {
    for (const auto& d : present_) {
      if (d->number() == number) return d;
    }
    return nullptr;
  }

  // Plays what the recording says happened next in the world around the
  // tool. The events of one refresh of the device list (removals, arrivals,
  // create errors, then the change) go in one pass, as the controller fires
  // them; anything else waits for the tool to be back in its loop.
  void pump() {
    // Each event is consumed before its handler is called, because the handler may transfer, check
    // out or open a box at once, and expect() must then find the line after the event.
    while (!stopped_) {
      skipNotes();
      if (atEnd()) {
        stopped_ = true;
        return;
      }
      const RecordLine& line = rec_.lines[next_];
      bool sameRefresh = false;
      try {
        switch (line.kind) {
          case Kind::Arrival: {
            auto d = std::make_shared<ReplayDevice>(*this, line);
            present_.push_back(d);
            consume();
            // A LISTED device joins the list without an event, so the tool meets it only through
            // enumerate().
            if (!line.listedOnly && sink_ != nullptr) sink_->HIDArrival(d);
            sameRefresh = true;
            break;
          }
          case Kind::Removal: {
            const std::shared_ptr<ReplayDevice> d = device(line.device);
            // Out of the list first, so an enumerate() from the handler no longer shows it; `d`
            // keeps the object alive for the call.
            std::erase(present_, d);
            consume();
            if (sink_ != nullptr && d != nullptr) sink_->HIDRemoval(d);
            sameRefresh = true;
            break;
          }
          case Kind::CreateError: {
            consume();
            bool handled = false;
            bool retry = false;
            if (sink_ != nullptr) sink_->HIDDeviceCreateError(line.text, handled, retry);
            sameRefresh = true;
            break;
          }
          case Kind::Unavailable:
            consume();
            if (sink_ != nullptr) sink_->HIDDeviceUnavailable(line.text, line.cause, line.code);
            sameRefresh = true;
            break;
          case Kind::Change:
            consume();
            if (sink_ != nullptr) sink_->HIDDeviceChange();
            break;
          case Kind::Input: {
            const std::shared_ptr<ReplayDevice> d = device(line.device);
            consume();
            if (sink_ != nullptr && d != nullptr)
              sink_->HIDDeviceData(d, line.reportId, line.bytes);
            break;
          }
          case Kind::Press:
            press(line);
            break;
          case Kind::BoxClosed:
            // The box's own loop ends and takes the line.
            if (boxDepth_ > 0) {
              // Left unconsumed and without a new post: messageBox() does both when its loop ends.
              closeBox_ = boxDepth_;
            } else {
              diverge(line, "(no box open)", "the tool did otherwise than recorded");
            }
            return;
          default:
            return;  // the tool's turn
        }
      } catch (const std::exception& error) {
        // A back end shows an escaped error in a box and goes on.
        loop_.trace().add("SIM", std::string("handler error: ") + error.what());
      }
      // If a handler threw, sameRefresh is still false, so the next event waits for a new pass.
      if (stopped_) return;
      skipNotes();
      // REMOVAL, ARRIVAL, CHANGE in a row thus run in one pass; CHANGE leaves sameRefresh false
      // and so ends it.
      if (sameRefresh && !atEnd()) {
        const Kind next = rec_.lines[next_].kind;
        if (next == Kind::Arrival || next == Kind::Removal || next == Kind::CreateError ||
            next == Kind::Unavailable || next == Kind::Change) {
          continue;
        }
      }
      schedulePump();
      return;
    }
  }

  void press(const RecordLine& line) {
    // An operator cannot press a disabled button, so a recorded press here means the tool's state
    // differs from the session's.
    if (line.text == "B1" && !view_.state().b1Enabled) {
      diverge(line, "(the update button is disabled)", "the tool did otherwise than recorded");
      return;
    }
    consume();
    loop_.trace().add("SIM", "press " + line.text);
    if (line.text == "B1") tool_.B1Click();
    if (line.text == "Button1") tool_.Button1Click();
    if (line.text == "Button2") tool_.Button2Click();
    if (line.text == "Button3") tool_.Button3Click();
    if (line.text == "Button4") tool_.Button4Click();
    if (line.text == "B5") tool_.B5Click();
    if (line.text == "Button6") tool_.Button6Click();
  }

  // Not a copy: the recording must outlive the run.
  const Recording& rec_;
  ReplayOptions options_;
  VirtualLoop loop_;
  RecordingView view_;
  HidEvents* sink_ = nullptr;
  std::vector<std::shared_ptr<ReplayDevice>> present_;
  std::size_t next_ = 0;
  int played_ = 0;
  Micros lastProgress_{0};
  // Set at the end of the recording and at a divergence alike; only result_.problem tells them
  // apart.
  bool stopped_ = false;
  bool pumpPosted_ = false;
  int boxDepth_ = 0;
  // The depth of the box to close, 0 for none; messageBox() resets it.
  int closeBox_ = 0;
  ReplayResult result_;
  Tool tool_;  // last: made when everything it uses exists
};

bool ReplayDevice::setFeature(std::span<const std::uint8_t> report) {
  return run_.onSet(*this, report);
}
bool ReplayDevice::getFeature(std::span<std::uint8_t> report) { return run_.onGet(*this, report); }

}  // namespace

Recording parseRecording(std::string_view text) { return Parser().parse(text); }

ReplayResult replay(const Recording& recording, const ReplayOptions& options) {
  ReplayRun run(recording, options);
  return run.run();
}

// Returns 0 for a match, 1 for a divergence and 2 when the recording cannot be opened or parsed;
// "-" reads standard input.
int replayCommand(const std::string& path, bool quiet, std::ostream& out, std::ostream& err) {
  std::string text;
  if (path == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      err << "hidflash-scenario: cannot read the recording " << path << "\n";
      return 2;
    }
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  Recording recording;
  try {
    recording = parseRecording(text);
  } catch (const RecordingError& error) {
    err << "hidflash-scenario: " << path << ": " << error.what() << "\n";
    return 2;
  }
  out << "REPLAY " << recording.header.substr(2) << " (this tool: hidflash "
      << HIDFLASH_REPLAY_VERSION << ")\n";
  // A recording cut short is still replayed and can match up to its last line.
  if (!recording.ended) {
    out << "REPLAY note: the recording has no END line: the session it records did not end "
           "normally (cut off, or the tool was killed)\n";
  }
  ReplayOptions options;
  if (!quiet) options.echo = &out;
  const ReplayResult result = replay(recording, options);
  if (result.matched) {
    // END is never consumed, so a full match of 40 lines ending in END prints 39 of 40.
    out << "REPLAY matched lines=" << result.linesPlayed << " of " << recording.lines.size()
        << " virtual_ms=" << transferTime(result.virtualTime) << "\n";
    return 0;
  }
  out << "REPLAY diverged at line " << result.divergenceLine << ": " << result.problem << "\n"
      << "  recorded: " << result.recorded << "\n"
      << "  the tool: " << result.tool << "\n";
  return 1;
}

}  // namespace hidflash::sim
