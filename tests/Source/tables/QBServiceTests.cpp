// The service table: the strings a unit holds references of, the binding
// lists it owns, removing a unit the table does not hold, units of the wrong
// size, and the dump against a golden file.
#include <gtest/gtest.h>

#include <string>

#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBDumpWriter.h"
#include "DumpText.h"
#include "ScratchDatabase.h"
#include "Support/GoldenFile.h"
#include "VXStore/VXString.h"
#include "tables/QBService.h"

namespace {

using Quaybell::Service;
using tablestest::ScratchDatabase;

// makeStrings fills this by position, so the order of the fields must match its initialiser. Each
// ID comes with a reference that the test has to release itself.
struct Strings {
  VXStringID delegate, port, message, menuItem, keyEquivalent, userData;
};

Strings makeStrings(const ScratchDatabase& db) {
  return {db.string("EditService"), db.string("Edit"),     db.string("openSelection:userData:error:"),
          db.string("Edit/Open in Edit"), db.string("E"), db.string("selection")};
}

// Builds a binding list with one class and one tag and returns its unit. The test's references to
// both strings are released once they are appended, so from then on only the list side keeps them
// alive. The checks are EXPECT because the ASSERT macros cannot be used in a function that returns
// a value.
VXStoreUnitID list(const ScratchDatabase& db, const char* type) {
  QBBindingListBuffer buffer;
  _QBBindingListBufferInit(db, &buffer);
  const VXStringID cls = db.string("com.orvane.rzpboard-type"), tag = db.string(type);
  EXPECT_TRUE(_QBBindingListBufferAppend(db, &buffer, cls, tag));
  _VXStringRelease(db.store(), cls);
  _VXStringRelease(db.store(), tag);
  VXStoreUnitID unit = 0;
  EXPECT_EQ(_QBBindingListCreate(db, &buffer, &unit), 0);
  return unit;
}

TEST(Services, TheUnitKeepsItsStringsAndOwnsItsLists) {
  ScratchDatabase db;
  const QBSchema& schema = db.schema();
  const Strings s = makeStrings(db);
  const VXStoreUnitID send = list(db, "public.utf8-plain-text"), receive = list(db, "public.rtf");
  // Looks the tag up by its 22 bytes, without the terminator. The test never releases this ID, yet
  // expects it to be invalid once the lists are gone.
  const VXStringID sentTag = _VXGetStringForCharacters(db.store(), "public.utf8-plain-text", 22);
  const VXStoreUnitID unit = Service::Add(db, 0x40, s.delegate, s.port, s.message, s.menuItem, s.keyEquivalent,
                                          s.userData, 30, send, receive, Service::kFlagRestricted);
  ASSERT_NE(unit, 0u);
  const Service* service = Service::Get(db, unit);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->bundle, 0x40u);
  EXPECT_EQ(service->port, s.port);
  EXPECT_EQ(service->timeout, 30);
  EXPECT_EQ(service->sendTypes, send);
  EXPECT_TRUE(service->isRestricted());
  EXPECT_FALSE(service->isRestrictedByDenyList());

  // The test's references go first. A string that is still valid afterwards can only be held by
  // the unit, which makes the later check on removal meaningful.
  const VXStringID all[] = {s.delegate, s.port, s.message, s.menuItem, s.keyEquivalent, s.userData};
  for (VXStringID string : all) _VXStringRelease(db.store(), string);
  for (VXStringID string : all) EXPECT_TRUE(_VXStringIsValid(db.store(), string)) << "kept by the unit";

  Service::Remove(db, unit);
  EXPECT_EQ(Service::Get(db, unit), nullptr);
  for (VXStringID string : all) EXPECT_FALSE(_VXStringIsValid(db.store(), string)) << "released by removal";
  EXPECT_FALSE(_VXStringIsValid(db.store(), sentTag)) << "the lists are destroyed with their tags";
  // Both the send list and the receive list are gone, though only the service was removed: the
  // unit owns them.
  EXPECT_EQ(db.unitCount(schema.bindingListTable), 0u);
  EXPECT_EQ(db.unitCount(schema.serviceTable), 0u);
  // A null database gives unit 0, the same value that the tests treat as failure.
  EXPECT_EQ(Service::Add(nullptr, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0u);
}

TEST(Services, RemovingWhatTheTableDoesNotHoldChangesNothing) {
  ScratchDatabase db;
  const QBSchema& schema = db.schema();
  const VXStringID menu = db.string("Look Up");
  const VXStoreUnitID unit = Service::Add(db, 0x40, 0, 0, 0, menu, 0, 0, -1, 0, 0, 0);
  ASSERT_NE(unit, 0u);
  EXPECT_EQ(Service::Get(db, unit)->sendTypes, 0u);
  // One byte short of the 44 that Get accepts, so the unit exists in the table but is never handed
  // out as a service.
  const uint8_t shortBytes[43] = {};
  const VXStoreUnitID damaged = db.addUnit(schema.serviceTable, shortBytes, sizeof shortBytes);
  EXPECT_EQ(Service::Get(db, damaged), nullptr) << "a unit that is not 44 bytes";

  // Taken after both units are added, so that a difference later could come only from the four
  // removals. Standard output is captured as well, because these removals must also print nothing.
  const uint32_t generation = VXStoreGetGeneration(db.store());
  ::testing::internal::CaptureStdout();
  // Four ways to miss: an ID at which no service was added, a unit of the wrong size, ID 0 and a
  // null database.
  Service::Remove(db, unit + 64);
  Service::Remove(db, damaged);
  Service::Remove(db, 0);
  Service::Remove(nullptr, unit);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(VXStoreGetGeneration(db.store()), generation) << "the store did not change";
  // The good unit and the damaged one are both still there.
  EXPECT_EQ(db.unitCount(schema.serviceTable), 2u);

  ::testing::internal::CaptureStdout();
  Service::Remove(db, unit);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "no lists, none destroyed";
  // Removal has already dropped the unit's reference, so this release is the last one and the
  // string dies. If Remove had kept its reference, the string would still be valid here.
  _VXStringRelease(db.store(), menu);
  EXPECT_FALSE(_VXStringIsValid(db.store(), menu));
}

TEST(Services, SummaryAndDisplay) {
  ScratchDatabase db;
  const Strings s = makeStrings(db);
  const VXStoreUnitID send = list(db, "public.utf8-plain-text"), receive = list(db, "public.rtf");
  const VXStoreUnitID full = Service::Add(db, 0x40, s.delegate, s.port, s.message, s.menuItem, s.keyEquivalent,
                                          s.userData, 30, send, receive,
                                          Service::kFlagRestricted | Service::kFlagRestrictedByDenyList);
  const VXStoreUnitID bare = Service::Add(db, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);

  _QBDatabaseTableVisualizationFunctions hooks{};
  Service::GetVisualizationFunctions(&hooks);
  EXPECT_EQ(hooks.copyBindingForVisualization, nullptr);
  tablestest::Dump dump(db);
  QBContext& context = dump.context;
  const VXStoreTableID table = db.schema().serviceTable;
  // The summary comes with a reference that the caller owns, hence the adopt. For the full unit it
  // is the menu item's text.
  kr::Ref<KRStringRef> summary = kr::adopt(hooks.getSummary(&context, table, full));
  EXPECT_EQ(kr::utf8(summary.get()), "Edit/Open in Edit");
  // A service without a menu item has no summary, and neither has an ID that names no unit.
  EXPECT_EQ(hooks.getSummary(&context, table, bare), nullptr);
  EXPECT_EQ(hooks.getSummary(&context, table, full + 64), nullptr);

  Quaybell::DumpWriter& writer = dump.writer;
  for (VXStoreUnitID unit : {full, bare}) {
    // The separator is part of the golden text, one before each unit, so changing it or the order
    // of the units changes the expected file.
    writer.separator('-', nullptr);
    EXPECT_TRUE(hooks.display(&context, table, unit, writer));
  }
  // Measured after the two units are written. A failed display must leave the text at this length,
  // which also keeps the golden comparison below unaffected by the extra call.
  const KRIndex length = dump.text->length();
  EXPECT_FALSE(hooks.display(&context, table, full + 64, writer));
  EXPECT_EQ(dump.text->length(), length) << "nothing for a missing unit";
  qbtest::expectMatchesGolden(dump.written(), "Service-display.txt");
}

}  // namespace
