/*
 * Tells whether the instrument in front of the tool is owed a mark, by matching the stored entries
 * on device object or unique ID. The ID side goes through uidOf(), so owes(), mayOwe() and owe()
 * see an ID only after noteUid() was called for that same object.
 */
#include "app/mark_ledger.h"

#include <algorithm>
#include <utility>

namespace hidflash {

void MarkLedger::noteUid(const HidDevicePtr& device, std::string uid) {
  connectionUid_ = std::move(uid);
  connectionDevice_ = device;
}

std::string MarkLedger::uidOf(const HidDevicePtr& current) const {
  if (!current || connectionDevice_.lock() != current) return {};
  return connectionUid_;
}

bool MarkLedger::owes(const HidDevicePtr& current) const {
  if (!current || owed_.empty()) return false;
  const std::string uid = uidOf(current);
  return std::any_of(owed_.begin(), owed_.end(), [&](const Entry& e) {
    // Without the empty check, an entry stored without an ID would match any connection whose ID
    // is unknown.
    return e.device.lock() == current || (!uid.empty() && e.uid == uid);
  });
}

bool MarkLedger::mayOwe(const HidDevicePtr& current) const {
  if (!current || owed_.empty()) return false;
  return uidOf(current).empty() || owes(current);
}

void MarkLedger::owe(const HidDevicePtr& current) {
  // An expired entry with an ID stays, since the instrument may return as a new object.
  std::erase_if(owed_, [](const Entry& e) { return e.uid.empty() && e.device.expired(); });
  if (!owes(current)) owed_.push_back(Entry{current, uidOf(current)});
}

void MarkLedger::settle(const HidDevicePtr& device, const std::string& uid) {
  std::erase_if(owed_, [&](const Entry& e) {
    // An expired entry locks to null, so a null device would otherwise settle it.
    return (device && e.device.lock() == device) || (!uid.empty() && e.uid == uid);
  });
}

MarkLedger::RemarkScope::RemarkScope(MarkLedger& ledger, std::uint64_t generation,
                                     const HidDevicePtr& device)
    : ledger_(ledger), outer_(ledger.remark_) {
  ledger_.remark_ = Remark{generation, device};
}

MarkLedger::RemarkScope::~RemarkScope() { ledger_.remark_ = outer_; }

bool MarkLedger::remarkPending(std::uint64_t generation, const HidDevicePtr& current) const {
  return remark_ && remark_->generation == generation && remark_->device.lock() == current;
}

}  // namespace hidflash
