// The claim table: ranks and roles, adding with bindable keys, the unit left
// behind by a failed add, removal with everything a claim owns, generations,
// units of the wrong size, and the dump hooks against golden files.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Kelvane/KRSet.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/tables/QBDumpWriter.h"
#include "ScopedHooks.h"
#include "DumpText.h"
#include "ScratchDatabase.h"
#include "Support/GoldenFile.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXMap.h"
#include "VXStore/VXStringBinding.h"
#include "tables/QBIconServices.h"
#include "tables/QBLocalizedStringServices.h"

namespace {

using tablestest::ScratchDatabase;

TEST(ClaimRanks, StringsAndNumbers) {
  struct Case {
    const char* text;
    QBHandlerRank rank;
  };
  // Case is ignored, but the whole word must match, so "Owners" is not "Owner". An unknown word
  // gives 0, the same as "None", and a caller cannot tell the two apart from the number.
  const Case cases[] = {{"owner", 3},  {"OWNER", 3},     {"Owner", 3}, {"default", 2}, {"Alternate", 1},
                        {"None", 0},   {"Primary", 0},   {"", 0},      {"Owners", 0}};
  for (const Case& c : cases)
    EXPECT_EQ(_QBNumericHandlerRankFromHandlerRankString(kr::makeString(c.text).get()), c.rank) << c.text;
  EXPECT_EQ(_QBNumericHandlerRankFromHandlerRankString(nullptr), 0);

  // Unknown ranks read as signed 16-bit numbers.
  const std::pair<QBHandlerRank, const char*> names[] = {{0, "None"},  {1, "Alternate"}, {2, "Default"},
                                                         {3, "Owner"}, {4, "# (4)"},     {7, "# (7)"},
                                                         {65535, "# (-1)"}, {32768, "# (-32768)"}};
  // The numbers without a name are printed as 16-bit values with a sign: 65535 becomes 65535 -
  // 65536 = -1, and 32768 becomes -32768, while 4 and 7 stay as they are.
  for (const auto& [rank, name] : names) {
    kr::Ref<KRStringRef> text = kr::adopt(_QBCopyHandlerRankStringFromNumericHandlerRank(rank));
    EXPECT_EQ(kr::utf8(text.get()), name) << rank;
  }

  // A count of 4 together with the four lookups below proves that the set holds these ranks and
  // nothing else.
  kr::Ref<KRSetRef> all = kr::adopt(_QBCopyAllHandlerRankStrings());
  EXPECT_EQ(KRSetGetCount(all.get()), 4);
  for (KRStringRef rank : {_QBHandlerRankNone, _QBHandlerRankAlternate, _QBHandlerRankDefault, _QBHandlerRankOwner})
    EXPECT_TRUE(KRSetContainsValue(all.get(), rank)) << kr::utf8(rank);
}

TEST(ClaimRanks, RoleScoresAndWildcards) {
  struct Case {
    QBRolesMask roles;
    uint32_t score;
  };
  // The score is that of the best role present and not a sum. 0x2 alone scores 3, while 0x6 adds
  // the bit 0x4 and scores 4. 0x3F has all six known bits and still scores 5, the same as 0x9. The
  // unknown bit 0x40 adds nothing.
  const Case cases[] = {{0x6, 4},  {0x1, 1},  {0, 0},   {0x11, 2}, {0x20, 2},
                        {0x9, 5},  {0x2, 3},  {0x3F, 5}, {0x40, 0}};
  for (const Case& c : cases) EXPECT_EQ(_QBGetRoleScore(c.roles), c.score) << std::hex << c.roles;
  // The bit 0x400 is enough by itself. The bit 0x20 is not, but together with 0x10 it counts as a
  // wildcard.
  EXPECT_TRUE(_QBClaimFlagsAreWildcard(0x400));
  EXPECT_TRUE(_QBClaimFlagsAreWildcard(0x10 | 0x20));
  EXPECT_FALSE(_QBClaimFlagsAreWildcard(0x20));
  EXPECT_FALSE(_QBClaimFlagsAreWildcard(0));
}

// Builds the smallest useful claim. The names, icon, delegate, capabilities and binding list stay
// 0, so a claim made from it owns nothing until a test fills those fields in.
QBClaimData claimRecord(QBClaimFlags flags) {
  QBClaimData record{};
  record.flags = flags;
  record.rank = kQBHandlerRankDefault;
  record.roles = kQBRolesViewer;
  // No bundle unit with this ID is added by these tests. The icon test depends on that, because it
  // expects the hook to receive a null bundle record.
  record.bundle = 0x40;
  return record;
}

// Reads the header again on each call, because adding and removing claims changes its flags.
uint64_t headerFlags(const ScratchDatabase& db) { return _QBDatabaseGetHeader(db).flags; }

TEST(Claims, AddGivesConsecutiveKeysGenerationOneAndMarksTheTypes) {
  ScratchDatabase db;
  const QBSchema& schema = db.schema();
  VXStoreUnitID first = 0, second = 0;
  QBClaimData record = claimRecord(kQBClaimFlagDocumentType);
  record.key = 77;  // the table chooses the key and the generation
  record.generation = 9;
  ASSERT_EQ(_QBClaimAdd(db, &record, &first), 0);
  // Masking with both bits also proves that the URL bit stayed clear: a document claim marks
  // document types and nothing else of the two.
  EXPECT_EQ(headerFlags(db) & (kQBDBHeaderFlagDocumentTypesChanged | kQBDBHeaderFlagURLTypesChanged),
            kQBDBHeaderFlagDocumentTypesChanged);
  record = claimRecord(kQBClaimFlagURLType);
  ASSERT_EQ(_QBClaimAdd(db, &record, &second), 0);
  EXPECT_TRUE(headerFlags(db) & kQBDBHeaderFlagURLTypesChanged);

  const QBClaimData* a = _QBClaimGet(db, first);
  const QBClaimData* b = _QBClaimGet(db, second);
  ASSERT_TRUE(a && b);
  // The record asked for key 77 and generation 9. The keys must instead follow on from each other,
  // and both generations must be 1.
  EXPECT_EQ(b->key, a->key + 1);
  EXPECT_EQ(a->generation, 1u);
  EXPECT_EQ(b->generation, 1u);
  EXPECT_EQ(b->flags, kQBClaimFlagURLType);
  EXPECT_EQ(b->bundle, 0x40u);
  EXPECT_EQ(first & 3, 0u) << "claim units leave the kind bits free";
  // A bindable ID is the claim's unit ID with its kind in the two low bits, and 2 is the kind of a
  // claim. A unit 0x40 would be mapped as 0x42, which works because unit IDs have those bits
  // clear.
  EXPECT_EQ(_QBBindableGetBindableIDForBindableKey(db, a->key), first | 2);
  EXPECT_EQ(_QBBindableGetBindableIDForBindableKey(db, b->key), second | 2);
  EXPECT_EQ(db.unitCount(schema.claimTable), 2u);

  EXPECT_EQ(_QBClaimAdd(nullptr, &record, &first), -50);
  EXPECT_EQ(_QBClaimAdd(db, nullptr, &first), -50);
}

TEST(Claims, AFailedAddLeavesNoUnit) {
  ScratchDatabase db;
  // A key map the store does not hold: the claim is written but its key
  // cannot be mapped, so nothing could ever find or remove it.
  const VXStoreTableID keyTable = db.schema().bindableKeyMap.table;
  // The alias table cannot serve as the key map, so the add gets as far as writing the claim and
  // then fails to map its key.
  db.get()->schema()->bindableKeyMap.table = db.schema().aliasTable;
  QBClaimData record = claimRecord(kQBClaimFlagDocumentType);
  // A recognisable value, so that the check below can tell "left untouched" from "set to 0".
  VXStoreUnitID unit = 0xABC;
  EXPECT_NE(_QBClaimAdd(db, &record, &unit), 0);
  // The right table is put back before the remaining checks, which use the same schema.
  db.get()->schema()->bindableKeyMap.table = keyTable;
  EXPECT_EQ(unit, 0xABCu) << "no unit is handed out";
  EXPECT_EQ(db.unitCount(db.schema().claimTable), 0u);
  // The document-types bit must not be left set by an add that failed, or the header would
  // announce a change that did not happen.
  EXPECT_FALSE(headerFlags(db) & kQBDBHeaderFlagDocumentTypesChanged);

  // A store that cannot be changed refuses the add with its own error code. The store is made
  // mutable again afterwards so that the scratch database is left as it was found.
  _VXStoreSetMutable(db.store(), false);
  EXPECT_EQ(_QBClaimAdd(db, &record, &unit), -9493);
  _VXStoreSetMutable(db.store(), true);
}

// The localized-string table's removal, recorded.
std::vector<_QBLocalizedStringID> gRemovedNames;

TEST(Claims, RemoveReleasesWhatTheClaimOwns) {
  ScratchDatabase db;
  const QBSchema& schema = db.schema();
  Quaybell::LocalizedStringServices fakes;
  // The fake records the unit it is asked to remove and touches nothing in the store, so the names
  // reference can be an invented number.
  fakes.Remove = [](_QBDatabase*, _QBLocalizedStringID unit) { gRemovedNames.push_back(unit); };
  qbtest::ScopedHooks<Quaybell::LocalizedStringServices> installed(fakes);
  // The list is global and keeps its contents between runs in one process, for example when tests
  // are repeated.
  gRemovedNames.clear();

  const VXStringID extensionClass = db.string("public.filename-extension");
  const VXStringID txt = db.string("txt");
  QBBindingListBuffer buffer;
  // The binding list is built in steps that depend on each other: initialise the buffer, append
  // the bindings, then create the list unit that the claim will refer to.
  _QBBindingListBufferInit(db, &buffer);
  ASSERT_TRUE(_QBBindingListBufferAppend(db, &buffer, extensionClass, txt));
  VXStoreUnitID list = 0;
  ASSERT_EQ(_QBBindingListCreate(db, &buffer, &list), 0);

  QBClaimData record = claimRecord(kQBClaimFlagDocumentType);
  record.localizedNames = 0x88;
  record.iconName = db.string("Icon");
  record.iconFiles = db.string("doc.icns");
  record.delegate = db.string("Delegate");
  kr::Ref<KRArrayRef> caps = kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
  record.requiredCapabilities = _QBDatabaseCreateStringArray(db, caps.get(), false, nullptr);
  record.bindingList = list;
  VXStoreUnitID unit = 0;
  ASSERT_EQ(_QBClaimAdd(db, &record, &unit), 0);
  // Activation enters the list's bindings in the binding maps under the claim's bindable ID, so it
  // has to wait until the add has given the claim a unit.
  ASSERT_EQ(_QBBindingListActivate(db, list, unit | 2), 0);
  // The key is copied out now because the claim can no longer be read after its removal, and the
  // test still has to show that the key maps to nothing.
  const uint32_t key = _QBClaimGet(db, unit)->key;
  // The claim holds the only references now.
  for (VXStringID s : {record.iconName, record.iconFiles, record.delegate}) _VXStringRelease(db.store(), s);
  // The test gives up its own reference to "txt" as well, so the string lives on through the
  // binding list. If removal failed to release the list's contents, the string would still be
  // valid below.
  _VXStringRelease(db.store(), txt);

  // Adding the claim has already set this flag. It is cleared here so that finding it set
  // afterwards can be put down to the removal.
  _QBDatabaseSetHeaderFlag(db, kQBDBHeaderFlagDocumentTypesChanged, false);
  EXPECT_EQ(_QBClaimRemove(db, unit), 0);
  EXPECT_EQ(_QBClaimGet(db, unit), nullptr);
  EXPECT_EQ(_QBBindableGetBindableIDForBindableKey(db, key), 0u);
  EXPECT_TRUE(headerFlags(db) & kQBDBHeaderFlagDocumentTypesChanged);
  EXPECT_EQ(gRemovedNames, std::vector<_QBLocalizedStringID>{0x88});
  for (VXStringID s : {record.iconName, record.iconFiles, record.delegate, txt})
    EXPECT_FALSE(_VXStringIsValid(db.store(), s)) << s;
  EXPECT_EQ(_VXArrayGetCount(db.store(), record.requiredCapabilities), 0u);
  EXPECT_EQ(db.unitCount(schema.bindingListTable), 0u);
  EXPECT_EQ(db.unitCount(schema.claimTable), 0u);
  // Removal must also undo the activation. Otherwise a lookup of "txt" would still lead to a claim
  // that is gone.
  EXPECT_EQ(_VXStringBindingGetBindings(db.store(), &schema.bindingMaps[kQBBindingMapExtension], txt), 0u);

  // Removing the same unit twice is reported as an error and is not silently accepted.
  EXPECT_EQ(_QBClaimRemove(db, unit), -9499) << "a missing claim";
  record = claimRecord(0);
  ASSERT_EQ(_QBClaimAdd(db, &record, &unit), 0);
  EXPECT_EQ(_QBClaimRemove(db, unit), 0) << "no binding list";
  // The one entry is from the first claim. A names reference of 0 must not reach the
  // localized-string table at all.
  EXPECT_EQ(gRemovedNames.size(), 1u) << "no names, nothing removed";
}

TEST(Claims, GenerationsAndUnitsOfTheWrongSize) {
  ScratchDatabase db;
  QBClaimData record = claimRecord(0);
  VXStoreUnitID unit = 0;
  ASSERT_EQ(_QBClaimAdd(db, &record, &unit), 0);
  _QBClaimSetGeneration(db, unit, 41);
  EXPECT_EQ(_QBClaimGetGeneration(db, unit), 41u);
  // The claim functions take the bare unit ID and the bindable ones take it with the kind bits,
  // but both read and write the same field, so a value set through one is seen through the other.
  EXPECT_EQ(_QBBindableGetGeneration(db, unit | 2), 41u);
  _QBBindableSetGeneration(db, unit | 2, 42);
  EXPECT_EQ(_QBClaimGetGeneration(db, unit), 42u);
  // The kind 1 is not a claim, so the call must not reach the claim even though the remaining bits
  // are the same.
  _QBBindableSetGeneration(db, unit | 1, 43);
  EXPECT_EQ(_QBClaimGetGeneration(db, unit), 42u) << "another kind changes nothing";
  // This ID has the right alignment but no claim behind it. Setting a generation does nothing, and
  // reading one gives 0.
  _QBClaimSetGeneration(db, unit + 4, 44);
  EXPECT_EQ(_QBClaimGetGeneration(db, unit + 4), 0u);

  // A unit of the claim table that is not 44 bytes (a damaged store) reads
  // as missing everywhere.
  const uint8_t bytes[40] = {};
  // The raw bytes are 4 short of a claim. Reading the unit as a claim would run past its end, so
  // the size has to be checked before the unit is used.
  const VXStoreUnitID shortUnit = db.addUnit(db.schema().claimTable, bytes, sizeof bytes);
  EXPECT_EQ(_QBClaimGet(db, shortUnit), nullptr);
  EXPECT_EQ(_QBClaimGetGeneration(db, shortUnit), 0u);
  EXPECT_EQ(_QBClaimRemove(db, shortUnit), -9499);
  tablestest::Dump dump(db);
  QBContext& context = dump.context;
  Quaybell::DumpWriter& writer = dump.writer;
  // The display hook must report failure before it writes anything, or the dump would hold a
  // half-printed claim.
  EXPECT_FALSE(_QBClaimGetVisualizationFunctions().display(&context, db.schema().claimTable, shortUnit, writer));
  EXPECT_EQ(dump.text->length(), 0);
}

TEST(Claims, Display) {
  ScratchDatabase db;
  const QBSchema& schema = db.schema();
  // This claim fills in the optional fields so that the display has something to print for each,
  // while the second claim below leaves them at 0 to exercise the absent case.
  QBClaimData full = claimRecord(kQBClaimFlagDefaultHandler | kQBClaimFlagUnoverridableDefault |
                                 kQBClaimFlagOrvaneInternal | kQBClaimFlagDocumentType |
                                 kQBClaimFlagDefaultAppsClaim | kQBClaimFlagRelaxedDefaultAppsClaim);
  full.roles = kQBRolesViewer | kQBRolesEditor;
  // This reference and the binding list's 0x20 are plain numbers with no unit created for them in
  // this test, so the output does not depend on other tables' contents.
  full.localizedNames = 0x10;
  const void* capabilities[] = {KRSTR("arm64"), KRSTR("metal")};
  kr::Ref<KRArrayRef> caps = kr::adopt(KRArrayCreate(nullptr, capabilities, 2, &kKRTypeArrayCallBacks));
  full.requiredCapabilities = _QBDatabaseCreateStringArray(db, caps.get(), false, nullptr);
  full.iconFiles = db.string("doc.icns");
  full.iconName = db.string("DocIcon");
  full.delegate = db.string("DocDelegate");
  full.bindingList = 0x20;
  QBClaimData plain = claimRecord(kQBClaimFlagDefaultHandler | kQBClaimFlagURLType);
  // A rank of 7 has no name, so this claim covers the numeric fallback that the named rank of the
  // first claim does not.
  plain.rank = 7;
  plain.roles = kQBRolesImporter | kQBRolesNone;
  VXStoreUnitID a = 0, b = 0;
  ASSERT_EQ(_QBClaimAdd(db, &full, &a), 0);
  ASSERT_EQ(_QBClaimAdd(db, &plain, &b), 0);

  tablestest::Dump dump(db);
  QBContext& context = dump.context;
  Quaybell::DumpWriter& writer = dump.writer;
  const _QBDatabaseTableVisualizationFunctions hooks = _QBClaimGetVisualizationFunctions();
  for (VXStoreUnitID unit : {a, b}) {
    writer.separator('-', nullptr);
    EXPECT_TRUE(hooks.display(&context, schema.claimTable, unit, writer));
  }
  // The golden text covers both claims in the order a, b, with their separators, so a change to
  // either record above or to the printed layout has to be matched there.
  qbtest::expectMatchesGolden(dump.written(), "Claim-display.txt");
}

// Holds no reference of its own. The icon variable in the test below keeps the URL alive while the
// hook can be called.
KRURLRef gIconURL = nullptr;
std::string gBindingURL;

TEST(Claims, SummaryAndIcon) {
  ScratchDatabase db;
  const QBSchema& schema = db.schema();
  QBClaimData record = claimRecord(kQBClaimFlagDocumentType);
  record.localizedNames = 0x30;
  VXStoreUnitID named = 0, unnamed = 0;
  ASSERT_EQ(_QBClaimAdd(db, &record, &named), 0);
  record.localizedNames = 0;
  ASSERT_EQ(_QBClaimAdd(db, &record, &unnamed), 0);
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  const _QBDatabaseTableVisualizationFunctions hooks = _QBClaimGetVisualizationFunctions();

  // Absent neighbours: no name, no icon.
  EXPECT_EQ(hooks.getSummary(&context, schema.claimTable, named), nullptr);
  // This runs before the hooks are installed further down, and the order matters: it is the state
  // with no neighbours that gives null here.
  EXPECT_EQ(hooks.copyBindingForVisualization(&context, schema.claimTable, named), nullptr);

  Quaybell::LocalizedStringServices names;
  // The leaked reference passes ownership to the caller, which is why the summary is adopted
  // below. Units other than 0x30 have no name in this fake.
  names.localizeUnsafely = [](_QBDatabase*, _QBLocalizedStringID unit) -> KRStringRef {
    return unit == 0x30 ? kr::makeString("Plain Text").leak() : nullptr;
  };
  qbtest::ScopedHooks<Quaybell::LocalizedStringServices> installedNames(names);
  kr::Ref<KRStringRef> summary = kr::adopt(hooks.getSummary(&context, schema.claimTable, named));
  EXPECT_EQ(kr::utf8(summary.get()), "Plain Text");
  // A claim without names and an ID with no claim both give a null summary, though the hook is now
  // installed.
  EXPECT_EQ(hooks.getSummary(&context, schema.claimTable, unnamed), nullptr);
  EXPECT_EQ(hooks.getSummary(&context, schema.claimTable, named + 64), nullptr);

  // The icon resource's URL, relative to its folder, reaches the binding
  // absolute.
  kr::Ref<KRURLRef> base = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/Applications/Edit.app/Contents/Resources/"),
                                                                   kKRURLPOSIXPathStyle, true));
  // The URL is kept as the relative string "doc.icns" plus a base on purpose, so that its own
  // string is not yet the full address.
  kr::Ref<KRURLRef> icon =
      kr::adopt(KRURLCreateWithString(nullptr, KRSTR("doc.icns"), base.get()));
  gIconURL = icon.get();
  Quaybell::IconServices icons;
  icons.IconResource_copyResourceURL = [](QBContext*, QBBundleID bundle, const QBBundleData* data, VXStoreUnitID,
                                          const QBClaimData* claim) -> KRURLRef {
    if (bundle != 0x40 || data || !claim) return nullptr;  // the claim's bundle, which this store lacks
    // Retained because the result is handed over as an owned reference, while the test keeps its
    // own.
    return KRURLRef(KRRetain(gIconURL));
  };
  icons._QBBindingCreateWithResourceURL = [](KRAllocatorRef, KRURLRef url) -> KRTypeRef {
    // KRURLGetString gives a relative URL's own string without its base. Had the URL not been made
    // absolute first, this would record just "doc.icns" and the comparison below would fail.
    gBindingURL = kr::utf8(KRURLGetString(url));
    return KRRetain(KRSTR("binding"));
  };
  qbtest::ScopedHooks<Quaybell::IconServices> installedIcons(icons);
  kr::Ref<KRTypeRef> binding = kr::adopt(hooks.copyBindingForVisualization(&context, schema.claimTable, named));
  EXPECT_EQ(binding.get(), KRSTR("binding"));
  EXPECT_EQ(gBindingURL, "file:///Applications/Edit.app/Contents/Resources/doc.icns");
  EXPECT_EQ(hooks.copyBindingForVisualization(&context, schema.claimTable, named + 64), nullptr);
}

}  // namespace
