// The Windows HID controller over a scripted HID layer: the order of its
// events, device-change broadcasts reaching its hidden window, devices that
// cannot be opened, claims and input-report readers, and feature buffers that
// are never overrun. Runs under Wine (or Windows); prints "N passed, M failed".
// clang-format off
#include <windows.h>
#include <dbt.h>
// clang-format on

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows/hid/hid_system.h"
#include "platform/windows/hid/win_hid_controller.h"
#include "platform/windows/transfer_wait.h"
#include "platform/windows/wide.h"
#include "platform/windows/window_ids.h"
#include "tests/windows/check.h"

namespace {

using namespace hidflash;
using namespace hidflash::win;
using namespace hidflash::wintest;

// An upper bound in milliseconds, not a delay: the waits that use it end as soon as their
// condition holds, so only a failing test takes this long.
constexpr DWORD kLimitMs = 10'000;

// Set while the data handler runs: a reader that reads on meanwhile did not
// wait for the UI thread.
std::atomic<bool> dataHandlerRunning{false};
// Raised on the reader's thread and compared on the UI thread, hence atomic. It stays 0 as long as
// the reader asks for the next report only after the handler of the last one has returned.
std::atomic<int> readsDuringHandler{0};

class FakeInput : public InputStream {
 public:
  // An auto-reset event, initially unset. It is only a wake-up hint; whether a report is there is
  // decided by the queue under the lock.
  FakeInput() {
    available_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    InitializeSRWLock(&lock_);
  }
  ~FakeInput() override { CloseHandle(available_); }
  FakeInput(const FakeInput&) = delete;
  FakeInput& operator=(const FakeInput&) = delete;

  // The report is queued before the event is set, so a reader that wakes finds it. Two pushes in a
  // row may leave the event set just once; nothing is lost, because read looks at the queue before
  // it waits.
  void push(std::vector<std::uint8_t> report) {
    AcquireSRWLockExclusive(&lock_);
    queue_.push_back(std::move(report));
    ReleaseSRWLockExclusive(&lock_);
    SetEvent(available_);
  }

  // Hands out one report per call, oldest first, and blocks while there is none. A wake-up that
  // finds the queue empty, left over from a report already taken without waiting, just goes round
  // the loop again. The stop event is looked at only once the queue is empty.
  std::size_t read(std::span<std::uint8_t> buffer, HANDLE stop) override {
    if (dataHandlerRunning) ++readsDuringHandler;
    for (;;) {
      AcquireSRWLockExclusive(&lock_);
      if (!queue_.empty()) {
        std::vector<std::uint8_t> report = std::move(queue_.front());
        queue_.pop_front();
        ReleaseSRWLockExclusive(&lock_);
        // A report longer than the buffer is cut, and the rest is dropped with it; the copy never
        // passes the end of the buffer.
        const std::size_t n = std::min(report.size(), buffer.size());
        std::copy_n(report.begin(), n, buffer.begin());
        return n;
      }
      ReleaseSRWLockExclusive(&lock_);
      const HANDLE events[] = {available_, stop};
      // Anything but the first event, be it the stop event or a failed wait, ends the stream with
      // 0 bytes. The flag lets a test see that the reader was really told to stop.
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
        stopped = true;
        return 0;
      }
    }
  }

  std::atomic<bool> stopped{false};

 private:
  HANDLE available_;
  SRWLOCK lock_;
  std::deque<std::vector<std::uint8_t>> queue_;
};

// One scripted device. The path identifies it: FakeSystem finds a device, its counters and its
// errors by this string alone.
struct FakeDevice {
  std::wstring path;
  HidSystem::Description description;
  int describeFailures = 0;  // the next this many describe() calls fail
};

// A scripted HID layer: the test edits the device list and the failure switches while the
// controller runs, and reads the counters to learn which calls reached the system. Test and
// controller share it, so it can be changed and examined at any point between events.
class FakeSystem : public HidSystem {
 public:
  bool present = true;
  std::vector<FakeDevice> devices;
  std::map<std::wstring, int> describeCalls;
  std::map<std::wstring, int> inputOpens;
  std::map<std::wstring, std::shared_ptr<FakeInput>> inputs;
  int transferOpens = 0;
  std::map<std::wstring, int> transferOpensOf;
  // Why openForTransfers fails, by path (another program holds the device).
  std::map<std::wstring, DWORD> transferOpenErrors;
  bool transferOpenFails = false;
  bool transferFails = false;
  std::vector<std::uint8_t> lastSet;
  std::size_t lastGetLength = 0;
  int gets = 0;
  // When set, a read waits for it (20 s at most, then fails): an instrument
  // that does not answer.
  HANDLE getGate = nullptr;

  [[nodiscard]] bool available() const override { return present; }
  [[nodiscard]] GUID interfaceClass() const override { return GUID{}; }
  std::vector<std::wstring> presentPaths() override {
    std::vector<std::wstring> paths;
    for (const FakeDevice& d : devices) paths.push_back(d.path);
    return paths;
  }
  // Counts the call even when it fails or the path is unknown, so the count is the number of
  // tries. With describeFailures at 3, the first three calls return nothing and the fourth
  // succeeds.
  std::optional<Description> describe(const std::wstring& path) override {
    ++describeCalls[path];
    for (FakeDevice& d : devices) {
      if (d.path != path) continue;
      if (d.describeFailures > 0) {
        --d.describeFailures;
        return std::nullopt;
      }
      return d.description;
    }
    return std::nullopt;
  }
  // An error scripted for the path wins over the general switch, which reports ERROR_GEN_FAILURE.
  // The code is left in the thread's last error, as CreateFile does, and comes back to the test as
  // the number in the "unavailable" event.
  HANDLE openForTransfers(const std::wstring& path) override {
    ++transferOpens;
    ++transferOpensOf[path];
    const auto refused = transferOpenErrors.find(path);
    if (refused != transferOpenErrors.end() || transferOpenFails) {
      SetLastError(refused != transferOpenErrors.end() ? refused->second : ERROR_GEN_FAILURE);
      return INVALID_HANDLE_VALUE;
    }
    // Not a real handle, only a value that is neither null nor INVALID_HANDLE_VALUE. It must not
    // reach a Windows call; the transfer functions and close below ignore it.
    return reinterpret_cast<HANDLE>(0x1234);
  }
  bool setFeature(HANDLE /*device*/, std::span<std::uint8_t> report) override {
    lastSet.assign(report.begin(), report.end());
    return !transferFails;
  }
  // Answers a report of exactly the length asked for: 0xA0, 0xA1, ...
  bool getFeature(HANDLE /*device*/, std::span<std::uint8_t> report) override {
    ++gets;
    // This wait handles no window messages. A window can therefore be painted during it only if
    // the read runs on a thread other than the window's, which testBlockedTransfer relies on.
    if (getGate != nullptr && WaitForSingleObject(getGate, 20'000) != WAIT_OBJECT_0) {
      SetLastError(ERROR_SEM_TIMEOUT);
      return false;
    }
    lastGetLength = report.size();
    for (std::size_t i = 0; i < report.size(); ++i) {
      report[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    return !transferFails;
  }
  void close(HANDLE /*device*/) override {}
  // The newest stream replaces an earlier one for the same path in inputs, while inputOpens keeps
  // counting, so a second reader started by mistake would show up in the count.
  std::unique_ptr<InputStream> openInput(const std::wstring& path) override {
    ++inputOpens[path];
    auto input = std::make_shared<FakeInput>();
    inputs[path] = input;
    // The controller owns the stream; the test keeps a handle on it.
    struct Shared : InputStream {
      std::shared_ptr<FakeInput> inner;
      std::size_t read(std::span<std::uint8_t> buffer, HANDLE stop) override {
        return inner->read(buffer, stop);
      }
    };
    auto stream = std::make_unique<Shared>();
    stream->inner = input;
    return stream;
  }
};

HidSystem::Description describe(std::uint16_t vid, std::uint16_t pid, std::size_t feature,
                                std::size_t input) {
  HidSystem::Description d;
  d.ids = HidAttributes{vid, pid};
  d.featureLength = feature;
  d.inputLength = input;
  return d;
}

// A device the controller never listed.
class Stranger : public HidDevice {
 public:
  [[nodiscard]] HidAttributes attributes() const override { return {}; }
  [[nodiscard]] std::string path() const override { return "stranger"; }
  [[nodiscard]] std::size_t featureReportLength() override { return 0; }
  bool setFeature(std::span<const std::uint8_t>) override { return false; }
  bool getFeature(std::span<std::uint8_t>) override { return false; }
};

// Turns each event into a line of text, so that a test checks kind, order and number of events
// with one string comparison. It must be constructed on the UI thread, since it takes the
// constructing thread as the one on which events are due.
class Recorder : public HidEvents {
 public:
  std::vector<std::string> events;
  DWORD uiThread = GetCurrentThreadId();
  bool offUiThread = false;
  // The answers given to every create error. By default the error counts as handled and no further
  // try is asked for, so a failing device gives one create error per refresh.
  bool handleCreateError = true;
  bool retryCreateError = false;
  DWORD dataHandlerMs = 0;

  void HIDArrival(const HidDevicePtr& device) override { add("arrival " + device->path()); }
  void HIDRemoval(const HidDevicePtr& device) override { add("removal " + device->path()); }
  void HIDDeviceChange() override { add("change"); }
  void HIDDeviceData(const HidDevicePtr& device, std::uint8_t reportId,
                     std::span<const std::uint8_t> data) override {
    // The flag is up for the whole handler, including the optional sleep, which gives a reader
    // that does not wait ample time to call read and be counted.
    dataHandlerRunning = true;
    std::string line = "data " + device->path() + " id=" + std::to_string(reportId);
    for (std::uint8_t b : data) line += " " + std::to_string(b);
    add(line);
    if (dataHandlerMs != 0) Sleep(dataHandlerMs);
    dataHandlerRunning = false;
  }
  void HIDDeviceCreateError(const std::string& info, bool& handled, bool& retryCreate) override {
    add("create-error " + info);
    handled = handleCreateError;
    retryCreate = retryCreateError;
  }

  void HIDDeviceUnavailable(const std::string& path, HidUnavailable cause, long code) override {
    // Indexed by the value of the cause, so the texts must stay in the order of the enumerators
    // and there must be one for each.
    static constexpr const char* kCauses[] = {"no access", "in use", "failed"};
    add("unavailable " + path + " " + kCauses[static_cast<int>(cause)] + " " +
        std::to_string(code));
  }

  // Returns the events since the last call, joined with "; ", and forgets them. Each check thus
  // sees only what its own step caused; a skipped call would leak events into the next comparison.
  std::string take() {
    std::string all;
    for (const std::string& e : events) all += (all.empty() ? "" : "; ") + e;
    events.clear();
    return all;
  }

 private:
  void add(std::string event) {
    // The flag is never cleared, so one check at the end of a test covers all events before it.
    if (GetCurrentThreadId() != uiThread) offUiThread = true;
    events.push_back(std::move(event));
  }
};

// A system notice that device nodes changed, broadcast to every top-level
// window as Windows does; then the queued refresh runs.
void devicesChanged() {
  // A broadcast reaches top-level windows but not message-only ones, so this also proves what kind
  // of window the controller has. The timeout and SMTO_ABORTIFHUNG keep a hung window of some
  // other program from blocking the test.
  SendMessageTimeoutW(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0, SMTO_ABORTIFHUNG,
                      2000, nullptr);
  // The condition never holds, so this spends the full 100 ms letting queued messages run. The
  // same idiom serves below wherever a test must show that nothing happens.
  waitFor([] { return false; }, 100);
}

std::vector<std::string> listedPaths(WinHidController& controller) {
  std::vector<std::string> paths;
  controller.enumerate([&paths](const HidDevicePtr& d, int) {
    paths.push_back(d->path());
    return true;
  });
  return paths;
}

// Null when the path is not listed. The visitor returns false at the match, which ends the
// enumeration. The returned pointer shares ownership, so a test can go on using a device after it
// has left the list.
HidDevicePtr listed(WinHidController& controller, const std::string& path) {
  HidDevicePtr found;
  controller.enumerate([&](const HidDevicePtr& d, int) {
    if (d->path() == path) found = d;
    return !found;
  });
  return found;
}

void testUnavailable() {
  auto system = std::make_shared<FakeSystem>();
  system->present = false;
  // A device is present on purpose: an empty list then shows that the controller heeds the missing
  // libraries, not that nothing was attached.
  system->devices.push_back({L"mouse", describe(1, 2, 0, 4), 0});
  Recorder sink;
  WinHidController controller(system);
  controller.setEventSink(&sink);
  controller.start();
  devicesChanged();
  check(!controller.available() && controller.notificationWindow() == nullptr,
        "without HID.dll/SetupAPI: unavailable, no window");
  const std::string events = sink.take();
  check(events.empty() && listedPaths(controller).empty(),
        "without HID.dll/SetupAPI: no device, no event", events);
}

void testEventOrder() {
  auto system = std::make_shared<FakeSystem>();
  Recorder sink;
  WinHidController controller(system);
  controller.setEventSink(&sink);
  controller.start();
  check(sink.take() == "change", "start-up pass with no device: one device change");

  // A notice before the loop ran: nothing yet; then one refresh.
  system->devices.push_back({L"mouse", describe(0x046D, 0xC077, 0, 4), 0});
  system->devices.push_back({L"instrument", describe(0xFF4D, 0xF521, 25, 0), 0});
  SendMessageTimeoutW(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0, SMTO_ABORTIFHUNG,
                      2000, nullptr);
  SendMessageTimeoutW(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0, SMTO_ABORTIFHUNG,
                      2000, nullptr);
  // The notices were sent, but no queued message has run yet. Doing the refresh inside the notice
  // itself would already have left events here.
  check(sink.events.empty(), "a notice only queues the refresh");
  waitFor([] { return false; }, 100);
  const std::string arrivals = sink.take();
  check(arrivals == "arrival mouse; arrival instrument; change",
        "broadcast reaches the hidden window; two notices, one refresh", arrivals);

  const HidDevicePtr mouse = listed(controller, "mouse");
  system->devices.erase(system->devices.begin());
  system->devices.push_back({L"keyboard", describe(0x046D, 0xC31C, 0, 9), 0});
  devicesChanged();
  check(sink.take() == "removal mouse; arrival keyboard; change",
        "refresh: removals, then arrivals, then one change");
  const std::vector<std::string> expected{"instrument", "keyboard"};
  check(listedPaths(controller) == expected, "list after refresh, in order");
  std::array<std::uint8_t, 25> report{};
  check(mouse && !mouse->setFeature(report) && !mouse->getFeature(report),
        "a removed device's transfers fail");

  devicesChanged();
  const std::string none = sink.take();
  check(none.empty(), "refresh without change: no event", none);

  int visits = 0;
  // The counter reaches 1 on the first visit, and 1 < 1 is false, so the visitor stops at once
  // although two devices are listed.
  controller.enumerate([&visits](const HidDevicePtr&, int) { return ++visits < 1; });
  check(visits == 1, "enumerate stops when the visitor says so");
  check(!sink.offUiThread, "every event on the UI thread");
}

void testCreateError() {
  auto system = std::make_shared<FakeSystem>();
  // Three failures are spent one by one: the start-up pass takes the first, the next refresh the
  // second, and the refresh with retry asked takes the third and then succeeds on the fourth call.
  system->devices.push_back({L"locked", describe(1, 1, 8, 0), 3});
  Recorder sink;
  WinHidController controller(system);
  controller.setEventSink(&sink);
  controller.start();
  check(sink.take() == "create-error locked; change", "unopenable device: create error, skipped");
  devicesChanged();
  // No "change" this time: the device failed before and fails again, so the list stays as it was.
  check(sink.take() == "create-error locked" && system->describeCalls[L"locked"] == 2,
        "tried again at the next refresh");
  sink.retryCreateError = true;
  devicesChanged();
  check(sink.take() == "create-error locked; arrival locked; change",
        "retry asked: opened at once on the second try");

  // A handler that always asks for another try, on a device that keeps
  // failing (it would open on its 1000th try): the refresh gives up after
  // the shared bound, and the next refresh starts counting again.
  system->devices.push_back({L"broken", describe(1, 2, 8, 0), 1000});
  // The expected text has one create error per try and no "change", as the list stays the same.
  // With a bound of 2 it would read "create-error broken; create-error broken".
  std::string bounded;
  for (int i = 0; i < kMaxCreateAttempts; ++i) {
    bounded += (i == 0 ? "" : "; ");
    bounded += "create-error broken";
  }
  devicesChanged();
  const std::string first = sink.take();
  check(first == bounded && system->describeCalls[L"broken"] == kMaxCreateAttempts,
        numbered("a handler that always retries: the device is tried ", kMaxCreateAttempts) +
            " times, then skipped",
        first);
  devicesChanged();
  const std::string second = sink.take();
  check(second == bounded && system->describeCalls[L"broken"] == 2 * kMaxCreateAttempts,
        "the next refresh tries it again, as often", second);
}

// For each length a set and a get are traced through the fake, then the life of the transfer
// handle is followed on a 25-byte device. A length of 0 is expected to fall back to the caller's
// 25 bytes.
void testFeatureBuffers() {
  // The device's feature length against the tool's 25-byte report.
  const struct {
    std::size_t deviceLength;
    std::size_t sentLength;
    bool readOk;
  } cases[] = {{25, 25, true}, {64, 64, true}, {8, 8, false}, {0, 25, true}};
  for (const auto& c : cases) {
    auto system = std::make_shared<FakeSystem>();
    system->devices.push_back({L"dev", describe(0xFF4D, 0xF521, c.deviceLength, 0), 0});
    WinHidController controller(system);
    controller.start();
    const HidDevicePtr device = listed(controller, "dev");
    const std::string name = numbered("feature length ", static_cast<long long>(c.deviceLength));

    std::array<std::uint8_t, 25> request{};
    for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i + 1);
    check(device->setFeature(request), name + ": set succeeds");
    bool sentOk = system->lastSet.size() == c.sentLength;
    for (std::size_t i = 0; sentOk && i < c.sentLength; ++i) {
      // The request holds 1 to 25. For the 64-byte device bytes 0 to 24 must match it and bytes 25
      // to 63 must be zero; for the 8-byte device only 1 to 8 are sent.
      sentOk = system->lastSet[i] == (i < request.size() ? request[i] : 0);
    }
    check(sentOk, name + ": set sends the device's length, padded or cut");

    // Guard bytes around the 25-byte window must stay as they are.
    std::array<std::uint8_t, 27> memory{};
    memory.fill(0x55);
    const std::span<std::uint8_t> window(memory.data() + 1, 25);
    window[0] = 0;
    const bool ok = device->getFeature(window);
    // The length is checked even when the read fails: the 8-byte device is asked for its 8 bytes,
    // and the result is then refused because it cannot fill the 25-byte window.
    check(ok == c.readOk && system->lastGetLength == c.sentLength,
          name + ": get reads the device's length, whole reports only");
    check(memory[0] == 0x55 && memory[26] == 0x55, name + ": get writes nothing past the buffer");
    if (ok) check(window[24] == 0xA0 + 24, name + ": get copies the report");
  }

  auto system = std::make_shared<FakeSystem>();
  system->devices.push_back({L"dev", describe(0xFF4D, 0xF521, 25, 0), 0});
  WinHidController controller(system);
  controller.start();
  const HidDevicePtr device = listed(controller, "dev");
  std::array<std::uint8_t, 25> report{};
  device->setFeature(report);
  device->getFeature(report);
  check(system->transferOpens == 1, "the instrument is opened for transfers once, when listed");
  system->transferFails = true;
  check(!device->setFeature(report), "a failed transfer reports false");
  system->transferFails = false;
  check(device->setFeature(report) && system->transferOpens == 2,
        "after a failed transfer the device is opened afresh");
  system->transferOpenFails = true;
  system->transferFails = true;
  // This transfer fails on the handle still open, which makes the controller give it up. Only the
  // next one has to open the device again and so meets the open failure.
  device->setFeature(report);
  check(!device->getFeature(report), "a device that cannot be opened fails its transfers");
}

void testInputReports() {
  auto system = std::make_shared<FakeSystem>();
  system->devices.push_back({L"instrument", describe(0xFF4D, 0xF521, 25, 5), 0});
  system->devices.push_back({L"silent", describe(0xFF4D, 0xF521, 25, 0), 0});
  Recorder sink;
  auto controller = std::make_unique<WinHidController>(system);
  controller->setEventSink(&sink);
  controller->start();
  sink.take();

  const HidDevicePtr instrument = listed(*controller, "instrument");
  check(controller->checkOut(instrument) && controller->checkOut(instrument) &&
            system->inputOpens[L"instrument"] == 1,
        "claiming twice starts one reader");
  check(controller->checkOut(listed(*controller, "silent")) && system->inputOpens[L"silent"] == 0,
        "a device without input reports gets no reader");
  check(!controller->checkOut(std::make_shared<Stranger>()),
        "an unlisted device cannot be claimed");

  // Each handler call now lasts 200 ms. A reader that merely posted its report would come back for
  // the second one in that time and raise readsDuringHandler.
  sink.dataHandlerMs = 200;
  const auto input = system->inputs[L"instrument"];
  // Five bytes to match the input length of 5: the first is the report ID, the other four are the
  // data, which is why the event shows id=7 apart from 1 2 3 4.
  input->push({7, 1, 2, 3, 4});
  input->push({7, 9, 9, 9, 9});
  check(waitFor([&] { return sink.events.size() == 2; }, kLimitMs), "both reports delivered");
  const std::string delivered = sink.take();
  check(delivered == "data instrument id=7 1 2 3 4; data instrument id=7 9 9 9 9",
        "report ID and data handed over", delivered);
  check(readsDuringHandler == 0 && !sink.offUiThread,
        "reports handled on the UI thread; the reader waits for the handler");
  sink.dataHandlerMs = 0;

  system->devices.erase(system->devices.begin());
  devicesChanged();
  check(waitFor([&] { return input->stopped.load(); }, kLimitMs), "removal stops the reader");
  // Pushed after the reader has ended, so nobody should take it; the wait that follows gives a
  // stray delivery time to appear.
  input->push({7, 0, 0, 0, 0});
  waitFor([] { return false; }, 200);
  check(sink.take() == "removal instrument; change", "no report after the removal");

  // A reader blocked in handing a report to the UI thread must not hold up
  // the controller's end.
  system->devices.push_back({L"again", describe(0xFF4D, 0xF521, 25, 5), 0});
  devicesChanged();
  controller->checkOut(listed(*controller, "again"));
  system->inputs[L"again"]->push({1, 2, 3, 4, 5});
  Sleep(200);  // the reader now waits in SendMessage; this thread takes no messages
  controller.reset();
  // Reaching this line at all is the point (else the program hangs until the
  // script's time limit); the report in flight is not handed to the tool.
  const std::string last = sink.take();
  check(last == "arrival again; change", "controller ends while its reader waits for the UI thread",
        last);
}

// The window of the UI thread while a read blocks: it is painted (another
// thread invalidates it and lets the read end only once it was painted), but
// its timer, a message posted to it and the close request queued for it wait
// until the read returns; then the handler's next transfers fail at once,
// until the close is handled.
struct BlockedWindow {
  int ticks = 0;
  int posted = 0;
  int ticksAtPaint = -1;
  int postedAtPaint = -1;
};
// Touched only on the thread that owns the window, so plain integers do; the helper thread reads
// blockedPaints alone.
BlockedWindow blocked;
std::atomic<int> blockedPaints{0};  // read by the helper thread

LRESULT CALLBACK blockedProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // BeginPaint marks the window as painted; without it Windows would go on sending WM_PAINT.
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      // Only the first paint takes the snapshot, so later paints, after the read has returned,
      // cannot overwrite it.
      if (blockedPaints++ == 0) {
        blocked.ticksAtPaint = blocked.ticks;
        blocked.postedAtPaint = blocked.posted;
      }
      return 0;
    }
    case WM_TIMER:
      ++blocked.ticks;
      return 0;
    case WM_APP:
      ++blocked.posted;
      return 0;
    // Swallowed, because DefWindowProc would destroy the window, which the test still needs.
    case WM_CLOSE:
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

void testBlockedTransfer() {
  auto system = std::make_shared<FakeSystem>();
  system->devices.push_back({L"dev", describe(0xFF4D, 0xF521, 25, 0), 0});
  WinHidController controller(system);
  controller.start();
  const HidDevicePtr device = listed(controller, "dev");

  WNDCLASSW wc{};
  wc.lpfnWndProc = blockedProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kMainWindowClass;  // taken for the tool's window
  RegisterClassW(&wc);
  const HWND window = CreateWindowExW(0, kMainWindowClass, L"blocked", WS_OVERLAPPEDWINDOW, 0, 0,
                                      200, 100, nullptr, nullptr, wc.hInstance, nullptr);
  ShowWindow(window, SW_SHOWNOACTIVATE);
  UpdateWindow(window);
  // Showing the window may already have painted it. The counts are cleared before the helper
  // starts, so that it waits for a paint that belongs to the read.
  blocked = BlockedWindow{};
  blockedPaints = 0;

  system->getGate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Timer, message and close request are all set up before the read begins, so a wait that
  // dispatched everything would handle them and spoil the snapshot.
  SetTimer(window, 1, 1, nullptr);
  PostMessageW(window, WM_APP, 0, 0);
  PostMessageW(window, WM_CLOSE, 0, 0);
  struct Helper {
    HWND window;
    HANDLE gate;
  } helper{window, system->getGate};
  const HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* p) WINAPI -> DWORD {
        const auto* h = static_cast<Helper*>(p);
        InvalidateRect(h->window, nullptr, FALSE);
        // The 15 s limit is shorter than the 20 s the fake read waits. If no paint comes, the gate
        // stays shut, the read fails and the test reports it instead of hanging.
        if (waitFor([] { return blockedPaints > 0; }, 15'000)) SetEvent(h->gate);
        return 0;
      },
      &helper, 0, nullptr);

  std::array<std::uint8_t, 25> report{};
  check(device->getFeature(report), "a read the window waits for ends once the window is painted");
  check(blockedPaints > 0 && blocked.ticksAtPaint == 0 && blocked.postedAtPaint == 0,
        "painted during the read, with no timer tick and no posted message handled",
        numbered("ticks ", blocked.ticksAtPaint) + numbered(", posted ", blocked.postedAtPaint));
  check(closeRequested(), "the close request queued during the read is noted");
  const int gets = system->gets;
  check(!device->getFeature(report) && !device->setFeature(report) && system->gets == gets,
        "with a close pending the next transfers fail without reaching the device");
  // Called here by the test, as blockedProc ignores WM_CLOSE and nothing in it ends the pending
  // close.
  closeHandled();
  ResetEvent(system->getGate);
  SetEvent(system->getGate);
  check(device->getFeature(report) && system->gets == gets + 1,
        "once the close is handled transfers reach the device again");
  waitFor([] { return blocked.ticks > 0 && blocked.posted > 0; }, 5000);
  // Exactly one posted message: it was neither lost nor handled twice. The timer may have ticked
  // any number of times.
  check(blocked.ticks > 0 && blocked.posted == 1, "the timer and the posted message come after");

  // The thread uses the local helper struct through a pointer, so it must end before this function
  // returns.
  WaitForSingleObject(thread, 20'000);
  CloseHandle(thread);
  KillTimer(window, 1);
  DestroyWindow(window);
  system->getGate = nullptr;
}

}  // namespace

// Counts substrings, so "unavailable" also matches every longer line that contains it. Used where
// the number of retries, and so the exact text, depends on timing.
std::size_t count(const std::string& events, const std::string& event) {
  std::size_t n = 0;
  for (std::size_t at = events.find(event); at != std::string::npos;
       at = events.find(event, at + 1)) {
    ++n;
  }
  return n;
}

// The instrument's claim: it is opened for transfers, sharing no writing, as
// soon as it is listed. When another program (another copy of the tool)
// holds it, it is not listed, the tool is told once per cause, and the list
// is looked at again until the instrument is free.
void testClaim() {
  auto system = std::make_shared<FakeSystem>();
  system->devices.push_back({L"mouse", describe(0x046D, 0xC077, 0, 4), 0});
  system->devices.push_back({L"instrument", describe(0xFF4D, 0xF521, 25, 0), 0});
  system->transferOpenErrors[L"instrument"] = ERROR_SHARING_VIOLATION;
  Recorder sink;
  WinHidController controller(system);
  controller.setEventSink(&sink);
  controller.start();
  std::string events = sink.take();
  check(
      events == "arrival mouse; unavailable instrument in use 32; create-error instrument; change",
      "an instrument another program holds is told and not listed", events);
  check(system->transferOpensOf[L"mouse"] == 0, "other devices are not opened when listed");

  // The start-up pass made the first open, so three opens mean two retries, each with its own
  // create error; that is the count of at least 2 checked next.
  check(waitFor([&] { return system->transferOpensOf[L"instrument"] >= 3; }, kLimitMs),
        "the instrument is tried again while it is held, without a device change");
  events = sink.take();
  check(count(events, "unavailable") == 0 && count(events, "create-error instrument") >= 2,
        "the same cause is told once", events);

  system->transferOpenErrors[L"instrument"] = ERROR_ACCESS_DENIED;
  devicesChanged();
  events = sink.take();
  check(count(events, "unavailable instrument failed 5") == 1 && count(events, "unavailable") == 1,
        "another cause is told", events);
  // Returning to the earlier cause must be told again, so the controller has to compare with the
  // last cause told, not with all causes so far.
  system->transferOpenErrors[L"instrument"] = ERROR_SHARING_VIOLATION;
  devicesChanged();
  events = sink.take();
  check(count(events, "unavailable instrument in use 32") == 1,
        "the first cause, back again, is told again", events);

  system->transferOpenErrors.clear();
  check(waitFor([&] { return listed(controller, "instrument") != nullptr; }, kLimitMs),
        "the instrument is taken once it is free, without a device change");
  events = sink.take();
  check(events == "arrival instrument; change", "and arrives as any device does", events);
  // Taken after the arrival, when the claim already holds its handle; a transfer that opened the
  // device again would raise the count.
  const int opens = system->transferOpensOf[L"instrument"];
  std::array<std::uint8_t, 25> report{};
  check(listed(controller, "instrument")->setFeature(report) &&
            system->transferOpensOf[L"instrument"] == opens,
        "the claim's handle carries the transfers");
}

// All tests run one after another on this thread, which is thereby the UI thread that Recorder
// expects. Each builds its own FakeSystem and controller.
int wmain() {
  testUnavailable();
  testEventOrder();
  testCreateError();
  testFeatureBuffers();
  testInputReports();
  testClaim();
  testBlockedTransfer();
  return summary();
}
