// The ledger of owed not-valid marks on its own: which instrument it takes
// to be owed a mark, from the device object and the unique ID it knows.
#include "app/mark_ledger.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>

#include "sim/instrument.h"

namespace hidflash {
namespace {

HidDevicePtr device(const char* path) {
  return std::make_shared<sim::ForeignDevice>(HidAttributes{0xFF4D, 0xF521}, path);
}

// The device object an owed entry names, seen from the current instrument.
enum class Named {
  Current,  // the current device object: the connection the erase went to
  Other,    // another live object (another instrument, or a second listing)
  Gone,     // an object that no longer lives (the instrument was unplugged)
};

struct OwedRow {
  const char* what;
  Named entryDevice;
  const char* entryUid;  // the ID the entry names ("": not known at the erase)
  const char* readUid;   // the ID read on the current connection ("": not yet)
  bool owes;
  bool mayOwe;
};

class Owed : public testing::TestWithParam<OwedRow> {};

TEST_P(Owed, TheDeviceObjectOrTheIdOfThisConnectionNamesTheInstrument) {
  const OwedRow& row = GetParam();
  MarkLedger ledger;
  const HidDevicePtr current = device("current");
  HidDevicePtr other = row.entryDevice == Named::Current ? current : device("other");
  const std::string entryUid = row.entryUid;
  if (!entryUid.empty()) ledger.noteUid(other, entryUid);
  ledger.owe(other);
  if (row.entryDevice == Named::Gone) other.reset();

  const std::string readUid = row.readUid;
  if (!readUid.empty()) {
    ledger.noteUid(current, readUid);
  } else {
    // The last ID read came from an earlier connection: not this one's.
    ledger.noteUid(device("earlier"), "A");
  }
  ASSERT_EQ(ledger.uidOf(current), readUid);
  ASSERT_TRUE(ledger.any());
  EXPECT_EQ(ledger.owes(current), row.owes);
  EXPECT_EQ(ledger.mayOwe(current), row.mayOwe);
  EXPECT_FALSE(ledger.owes(nullptr));
  EXPECT_FALSE(ledger.mayOwe(nullptr));
}

// "A" is the instrument the erase went to, "B" another one.
INSTANTIATE_TEST_SUITE_P(
    Ledger, Owed,
    testing::Values(
        OwedRow{"same connection", Named::Current, "A", "A", true, true},
        OwedRow{"same connection, ID not read yet", Named::Current, "A", "", true, true},
        OwedRow{"same connection, no ID at the erase", Named::Current, "", "", true, true},
        OwedRow{"same object, other ID read", Named::Current, "A", "B", true, true},
        OwedRow{"replugged, ID read", Named::Gone, "A", "A", true, true},
        OwedRow{"replugged, ID not read yet", Named::Gone, "A", "", false, true},
        OwedRow{"another instrument after the unplug", Named::Gone, "A", "B", false, false},
        OwedRow{"entry without ID, object gone, ID read", Named::Gone, "", "A", false, false},
        OwedRow{"entry without ID, object gone, no ID", Named::Gone, "", "", false, true},
        OwedRow{"another instrument while the owed one lives", Named::Other, "A", "B", false,
                false},
        OwedRow{"the owed ID on another object", Named::Other, "A", "A", true, true},
        OwedRow{"another object, ID not read yet", Named::Other, "A", "", false, true}),
    [](const testing::TestParamInfo<OwedRow>& p) {
      std::string name;
      for (const char* c = p.param.what; *c != '\0'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name;
    });

TEST(Ledger, NothingOwedNothingMayBe) {
  MarkLedger ledger;
  const HidDevicePtr current = device("current");
  EXPECT_FALSE(ledger.any());
  EXPECT_FALSE(ledger.owes(current));
  EXPECT_FALSE(ledger.mayOwe(current));  // even with its ID unknown
}

TEST(Ledger, TheIdBelongsToTheDeviceObjectItWasReadFrom) {
  MarkLedger ledger;
  const HidDevicePtr first = device("first");
  const HidDevicePtr second = device("second");
  EXPECT_EQ(ledger.uidOf(first), "");
  ledger.noteUid(first, "A");
  EXPECT_EQ(ledger.uidOf(first), "A");
  EXPECT_EQ(ledger.uidOf(second), "");  // a replug gives a new object: ID not known
  EXPECT_EQ(ledger.uidOf(nullptr), "");
  ledger.noteUid(second, "B");
  EXPECT_EQ(ledger.uidOf(first), "");
  EXPECT_EQ(ledger.uidOf(second), "B");
}

TEST(Ledger, OneEntryPerInstrumentSettledByItsObjectOrItsId) {
  MarkLedger ledger;
  HidDevicePtr a = device("a");
  const HidDevicePtr b = device("b");
  ledger.noteUid(a, "A");
  ledger.owe(a);
  ledger.owe(a);  // a second erase to the same instrument
  ledger.noteUid(b, "B");
  ledger.owe(b);

  // An acknowledgement from B settles B alone.
  ledger.settle(b, "B");
  EXPECT_FALSE(ledger.owes(b));
  EXPECT_TRUE(ledger.owes(a));

  // A settled by its object: no second entry of A is left behind.
  ledger.settle(a, "");
  EXPECT_FALSE(ledger.any());

  // Owed again, unplugged, found by its ID on a new object and settled there:
  // the entry naming the dead object goes too.
  ledger.noteUid(a, "A");
  ledger.owe(a);
  a.reset();
  const HidDevicePtr back = device("back");
  ledger.noteUid(back, "A");
  ASSERT_TRUE(ledger.owes(back));
  ledger.settle(back, "A");
  EXPECT_FALSE(ledger.any());
}

TEST(Ledger, AnAcknowledgementWithoutIdSettlesOnlyItsOwnObject) {
  MarkLedger ledger;
  const HidDevicePtr a = device("a");
  const HidDevicePtr b = device("b");
  ledger.owe(a);  // neither ID known
  ledger.owe(b);
  ledger.settle(b, "");
  EXPECT_TRUE(ledger.owes(a));
  EXPECT_FALSE(ledger.owes(b));
}

TEST(Ledger, AnEntryNamingNeitherALiveObjectNorAnIdIsDroppedAtTheNextDebt) {
  MarkLedger ledger;
  HidDevicePtr lost = device("lost");
  ledger.owe(lost);  // no ID known: only this object can ever be matched
  lost.reset();
  ASSERT_TRUE(ledger.any());
  ASSERT_TRUE(ledger.mayOwe(device("unknown")));

  const HidDevicePtr next = device("next");
  ledger.noteUid(next, "N");
  ledger.owe(next);
  ledger.settle(next, "N");
  EXPECT_FALSE(ledger.any());
}

TEST(Ledger, APollMarkWriteIsWaitedForOnlyWhileNothingHappened) {
  MarkLedger ledger;
  const HidDevicePtr a = device("a");
  const HidDevicePtr replugged = device("replugged");
  EXPECT_FALSE(ledger.remarkPending(7, a));
  {
    const MarkLedger::RemarkScope outer = ledger.remark(7, a);
    EXPECT_TRUE(ledger.remarkPending(7, a));
    EXPECT_FALSE(ledger.remarkPending(8, a));          // a newer update or tick
    EXPECT_FALSE(ledger.remarkPending(7, replugged));  // another connection
    EXPECT_FALSE(ledger.remarkPending(7, nullptr));    // the instrument went
    {
      // A later tick's own write, in a box nested inside the first.
      const MarkLedger::RemarkScope inner = ledger.remark(9, replugged);
      EXPECT_TRUE(ledger.remarkPending(9, replugged));
      EXPECT_FALSE(ledger.remarkPending(7, a));
    }
    EXPECT_TRUE(ledger.remarkPending(7, a));
  }
  EXPECT_FALSE(ledger.remarkPending(7, a));

  // A write that throws ends its wait as well.
  try {
    const MarkLedger::RemarkScope writing = ledger.remark(10, a);
    throw std::runtime_error("no instrument");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(ledger.remarkPending(10, a));
}

}  // namespace
}  // namespace hidflash
