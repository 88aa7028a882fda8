// The not-valid marks the tool owes, and which instrument the connection is.
//
// From the moment the erase command goes out until the instrument
// acknowledges 136 in cell 254 (the not-valid mark), the tool owes that
// instrument the mark: it may hold an erased or half-written area under its
// old valid flag 1, which its boot code would start. The update start
// (update/update.cpp) makes the debt when the erase goes out and settles it
// when its own mark write is acknowledged; the status poll
// (connection/status_poll.cpp) writes an owed mark again whenever it finds
// that instrument (first thing in its tick, or on a new connection right
// after the unique ID), settles it on the acknowledgement, asks a failed ID
// read again while any mark is owed, and never shows the firmware as current
// while a mark may be owed to the instrument in front of it. A failed write
// leaves the mark owed, and the next tick tries again. The ledger is what the
// two share; it talks to no instrument: its callers write the mark and tell
// it the outcome.
//
// An instrument is named by two things. The device object the erase went to
// tells it as long as the connection lasts (a device change or an input
// report finds the same object again). Unplugged and plugged in, it comes
// back as a new device object, and then only its unique ID tells it is the
// same instrument: so the ledger also keeps the connection's identity, the
// last unique ID the poll read and the device object it came from, and an
// update erases nothing before that ID is known.
//
// All calls happen on the UI thread. Device objects are held weakly: the
// ledger keeps no device alive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid.h"

namespace hidflash {

class MarkLedger {
  // A mark write of the poll under way: its tick's generation and the device
  // object the write went to.
  struct Remark {
    std::uint64_t generation = 0;
    std::weak_ptr<HidDevice> device;
  };

 public:
  // The connection's identity.

  // The poll read `uid` (never empty) from `device`, the current instrument.
  void noteUid(const HidDevicePtr& device, std::string uid);
  // The unique ID read on the connection to `current`: empty when no device
  // is current, or when no ID was read from that device object (a new
  // connection whose ID read has not come yet, or failed, or found none).
  [[nodiscard]] std::string uidOf(const HidDevicePtr& current) const;

  // The marks owed.

  // Whether any instrument is owed a mark.
  [[nodiscard]] bool any() const { return !owed_.empty(); }
  // Whether `current` is owed a mark: an entry names this device object, or
  // the unique ID read on this connection. False when no device is current.
  [[nodiscard]] bool owes(const HidDevicePtr& current) const;
  // Whether `current` may be owed a mark: it is (as owes), or some mark is
  // owed and the ID of this connection is not known, so it may be the one.
  // False when no device is current.
  [[nodiscard]] bool mayOwe(const HidDevicePtr& current) const;
  // The erase command is about to go out to `current`: from now on it is
  // owed the mark, named by its device object and this connection's ID. An
  // instrument already owed one gets no second entry. Entries that name
  // neither a live device object nor an ID can never be matched again and
  // are dropped here.
  void owe(const HidDevicePtr& current);
  // The instrument acknowledged the mark written to `device`, whose
  // connection's ID was `uid` when the write went out (empty when unknown):
  // every entry naming that device object or that ID is settled.
  void settle(const HidDevicePtr& device, const std::string& uid);

  // The poll's own mark write.
  //
  // The write may show the "write error" box, whose nested loop lets later
  // poll ticks run. While the scope lives, remarkPending() tells them to wait
  // for it, so the mark is not written twice over each other. Boxes nest: the
  // write of an older tick may still wait in its own box, and a scope puts
  // that outer write back when it ends, also when the write throws.
  class RemarkScope {
   public:
    ~RemarkScope();
    RemarkScope(const RemarkScope&) = delete;
    RemarkScope& operator=(const RemarkScope&) = delete;

   private:
    friend class MarkLedger;
    RemarkScope(MarkLedger& ledger, std::uint64_t generation, const HidDevicePtr& device);
    MarkLedger& ledger_;
    std::optional<Remark> outer_;
  };
  // The poll tick of `generation` writes the mark to `device`.
  [[nodiscard]] RemarkScope remark(std::uint64_t generation, const HidDevicePtr& device) {
    return RemarkScope(*this, generation, device);
  }
  // Whether a tick must wait for a mark write under way: one is, and nothing
  // has happened since it began (the generation is still `generation`: no
  // newer update started, no later tick ran; and `current` is still the
  // device object it went to).
  [[nodiscard]] bool remarkPending(std::uint64_t generation, const HidDevicePtr& current) const;

 private:
  struct Entry {
    std::weak_ptr<HidDevice> device;  // the device object the erase went to
    std::string uid;                  // its connection's unique ID, when known
  };
  std::vector<Entry> owed_;

  std::string connectionUid_;                  // the last unique ID read ...
  std::weak_ptr<HidDevice> connectionDevice_;  // ... and the device it came from
  std::optional<Remark> remark_;               // the poll's mark write under way
};

}  // namespace hidflash
