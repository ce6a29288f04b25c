// Binding lists: the build buffer up to the largest list, storing and
// destroying with the strings' references, the length check and the
// validation reasons over units from a store (up to and past 8,188 bytes),
// readers over damaged units, activation in the maps of each class, and the
// dump against golden files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/tables/QBDumpWriter.h"
#include "ScopedHooks.h"
#include "DumpText.h"
#include "ScratchDatabase.h"
#include "Support/GoldenFile.h"
#include "VXStore/VXStringBinding.h"
#include "tables/QBBindingListData.h"
#include "tables/QBTypeServices.h"

namespace {

using tablestest::ScratchDatabase;
using Words = std::vector<uint32_t>;

// One class and binding string pair, compared by string identifier and not by text. The defaulted
// equality lets whole vectors of tags be compared at once.
struct Tag {
  VXStringID classString;
  VXStringID bindingString;
  bool operator==(const Tag&) const = default;
};
using Tags = std::vector<Tag>;

// Each test gets a new database and one build buffer that it shares with the stored() helper. Some
// tests go through the buffer, and others write raw words with unitOf() to get lists the buffer
// would not build.
class BindingList : public ::testing::Test {
 protected:
  using List = std::vector<uint32_t>;
  // The buffer is a plain member that must be set up before the first append. It then holds an
  // empty list: one count word of 0 and 8,184 free bytes.
  BindingList() { _QBBindingListBufferInit(db, &buffer); }

  Tags tags(VXStoreUnitID list) const {
    Tags out;
    _QBBindingListEnumerate(db, list, [&](VXStringID c, VXStringID s, bool*) { out.push_back({c, s}); });
    return out;
  }
  // The buffer's list as words.
  Words bufferWords() const {
    // A list is a count of entries, then for each entry its class, its string count and the
    // strings, all 32-bit words. The used size is the maximum less the free bytes, so an empty
    // buffer gives 8,188 - 8,184 = 4 bytes, the single word 0.
    Words out((kQBBindingListMaximumSize - buffer.freeBytes) / 4);
    std::memcpy(out.data(), buffer.list, out.size() * 4);
    return out;
  }
  // Stores the words as they are, with no check of their layout and without taking references on
  // the strings, so that damaged lists can be set up.
  VXStoreUnitID unitOf(const Words& words) const {
    return db.addUnit(db.schema().bindingListTable, words.data(), uint32_t(words.size() * 4));
  }
  // A stored list of (class, string) pairs appended in order.
  VXStoreUnitID stored(const Tags& appended) {
    // Appends to the shared buffer, which has to be empty at this point or older tags would end up
    // in the list too. _QBBindingListCreate empties it again, so calls can follow one another.
    for (const Tag& t : appended) EXPECT_TRUE(_QBBindingListBufferAppend(db, &buffer, t.classString, t.bindingString));
    VXStoreUnitID list = 0;
    EXPECT_EQ(_QBBindingListCreate(db, &buffer, &list), 0);
    return list;
  }
  // Reads the map directly from the store. A string without a list gives an empty vector.
  List values(QBBindingMapID map, VXStringID string) const {
    List out;
    _VXStringBindingEnumerate(db.store(), &db.schema().bindingMaps[map], string,
                              [&](uint32_t v, bool*) { out.push_back(v); });
    return out;
  }

  ScratchDatabase db;
  QBBindingListBuffer buffer;
};

TEST_F(BindingList, AppendSortsClassesAndKeepsEachTagOnce) {
  const VXStringID a = db.string("a"), b = db.string("b"), c = db.string("c");
  const VXStringID x = db.string("x"), y = db.string("y");
  // Entries are sorted by the class string's identifier, so the expected words below hold only if
  // the identifiers rise in this order.
  ASSERT_LT(a, b);
  ASSERT_LT(b, c);
  EXPECT_EQ(buffer.freeBytes, 8184u);
  for (VXStringID cls : {c, a, b}) EXPECT_TRUE(_QBBindingListBufferAppend(db, &buffer, cls, x));
  EXPECT_TRUE(_QBBindingListBufferAppend(db, &buffer, b, y));
  EXPECT_TRUE(_QBBindingListBufferAppend(db, &buffer, b, x)) << "already there";
  EXPECT_TRUE(_QBBindingListBufferAppend(db, &buffer, b, y)) << "already there";
  EXPECT_EQ(bufferWords(), (Words{3, a, 1, x, b, 2, x, y, c, 1, x}));
  // Three new classes take 12 bytes each for class, count and first string, and y adds 4 more: 36
  // + 4 = 40. The two repeated tags cost nothing.
  EXPECT_EQ(buffer.freeBytes, 8184u - 40);

  VXStoreUnitID list = 0;
  ASSERT_EQ(_QBBindingListCreate(db, &buffer, &list), 0);
  EXPECT_EQ(tags(list), (Tags{{a, x}, {b, x}, {b, y}, {c, x}}));
  EXPECT_EQ(buffer.freeBytes, 8184u) << "the buffer is empty again";
  EXPECT_EQ(bufferWords(), Words{0});
}

TEST_F(BindingList, TheBufferFillsToTheLargestList) {
  const VXStringID cls = db.string("class"), other = db.string("other");
  std::vector<VXStringID> strings;
  // One string more than the largest list can hold, so the last one can be refused.
  for (int i = 0; i < 2045; ++i) strings.push_back(db.string("s" + std::to_string(i)));
  // 12 bytes for the entry and its first string, 4 for each further one:
  // 2,044 strings fill the 8,184 bytes exactly.
  for (int i = 0; i < 2042; ++i) ASSERT_TRUE(_QBBindingListBufferAppend(db, &buffer, cls, strings[size_t(i)]));
  EXPECT_EQ(buffer.freeBytes, 8u);
  // Kept to show that a refused append changes neither the words nor the free size.
  const Words before = bufferWords();
  EXPECT_FALSE(_QBBindingListBufferAppend(db, &buffer, other, strings[0])) << "a new class needs 12 bytes";
  EXPECT_EQ(bufferWords(), before);
  EXPECT_EQ(buffer.freeBytes, 8u);
  EXPECT_TRUE(_QBBindingListBufferAppend(db, &buffer, cls, strings[2042])) << "a string of a class needs 4";
  EXPECT_TRUE(_QBBindingListBufferAppend(db, &buffer, cls, strings[2043]));
  EXPECT_EQ(buffer.freeBytes, 0u);
  EXPECT_FALSE(_QBBindingListBufferAppend(db, &buffer, cls, strings[2044]));
  // The search for the tag has to come before the check for room, or a full buffer would refuse a
  // tag it already holds.
  EXPECT_TRUE(_QBBindingListBufferAppend(db, &buffer, cls, strings[5])) << "already there needs no room";

  VXStoreUnitID list = 0;
  ASSERT_EQ(_QBBindingListCreate(db, &buffer, &list), 0);
  uint32_t length = 0;
  ASSERT_TRUE(VXStoreGetUnit(db.store(), db.schema().bindingListTable, list, &length));
  // The 8,184 bytes of entries plus the 4 bytes of the entry count.
  EXPECT_EQ(length, 8188u);
  // A starting value other than null, so the check below shows that a successful validation writes
  // null.
  const char* reason = "unset";
  EXPECT_TRUE(_QBBindingListValidate(db, list, &reason));
  EXPECT_EQ(reason, nullptr);
  EXPECT_EQ(tags(list).size(), 2044u);
}

TEST_F(BindingList, CreateResetAndDestroyKeepTheStringsReferences) {
  // A non-zero start shows that the call sets the result to 0 itself. An empty buffer counts as
  // success although no unit is made.
  VXStoreUnitID list = 7;
  EXPECT_EQ(_QBBindingListCreate(db, &buffer, &list), 0);
  EXPECT_EQ(list, 0u) << "an empty list is never stored";
  EXPECT_EQ(db.unitCount(db.schema().bindingListTable), 0u);

  const VXStringID cls = db.string("public.filename-extension");
  const VXStringID txt = db.string("txt"), text = db.string("text");
  // Reset releases what the buffer holds; the test's own references remain.
  ASSERT_TRUE(_QBBindingListBufferAppend(db, &buffer, cls, txt));
  _QBBindingListBufferReset(db, &buffer);
  EXPECT_EQ(bufferWords(), Words{0});
  // With true as the last argument the string is lowercased first: \"TEXT\" ends up as the
  // identifier of \"text\", as the tags read back below show.
  ASSERT_TRUE(_QBBindingListBufferAppendRZString(db, &buffer, cls, KRSTR("TEXT"), true));
  EXPECT_TRUE(_QBBindingListBufferAppendRZString(db, &buffer, cls, nullptr, true)) << "no string: nothing added";
  ASSERT_TRUE(_QBBindingListBufferAppend(db, &buffer, cls, txt));
  ASSERT_EQ(_QBBindingListCreate(db, &buffer, &list), 0);
  EXPECT_EQ(tags(list), (Tags{{cls, text}, {cls, txt}}));
  // The stored unit holds the only references of the two tags now.
  _VXStringRelease(db.store(), txt);
  _VXStringRelease(db.store(), text);
  EXPECT_TRUE(_VXStringIsValid(db.store(), txt));
  EXPECT_TRUE(_VXStringIsValid(db.store(), text));

  ::testing::internal::CaptureStdout();
  _QBBindingListDestroy(db, list);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(_VXStringIsValid(db.store(), txt));
  EXPECT_FALSE(_VXStringIsValid(db.store(), text));
  EXPECT_TRUE(_VXStringIsValid(db.store(), cls)) << "the test's reference of the class remains";
  ::testing::internal::CaptureStdout();
  // The unit is already gone, so the second call only prints its message and releases nothing
  // again.
  _QBBindingListDestroy(db, list);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "_QBBindingListDestroy: binding list not found\n");

  // A unit that cannot be stored gives its references back and empties the
  // buffer.
  ASSERT_TRUE(_QBBindingListBufferAppend(db, &buffer, cls, cls));
  // Makes the store refuse the new unit. It is switched back right after the call because the rest
  // of the test needs a mutable store.
  _VXStoreSetMutable(db.store(), false);
  EXPECT_EQ(_QBBindingListCreate(db, &buffer, &list), -9493);
  _VXStoreSetMutable(db.store(), true);
  // The variable still held the identifier of the destroyed list, so 0 shows that the failing call
  // clears it.
  EXPECT_EQ(list, 0u);
  EXPECT_EQ(bufferWords(), Words{0});

  // A buffer whose list is not well formed is refused as it is.
  buffer.freeBytes = 8184 - 8;
  const uint32_t damaged[3] = {2, cls, 0};
  std::memcpy(buffer.list, damaged, sizeof damaged);
  EXPECT_EQ(_QBBindingListCreate(db, &buffer, &list), -9497);
  EXPECT_EQ(db.unitCount(db.schema().bindingListTable), 0u);
}

TEST_F(BindingList, LengthCheckAndValidationReasons) {
  const VXStringID cls = db.string("public.url-scheme"), s = db.string("x-edit");
  const VXStringID released = db.string("released");
  // Ends the only reference, which leaves an identifier that no longer names a string, for the
  // binding string case below.
  _VXStringRelease(db.store(), released);
  ASSERT_FALSE(_VXStringIsValid(db.store(), released));
  // 2,044 strings of one class: the largest list, 8,188 bytes.
  Words largest{1, cls, 2044};
  // 3 words of count, class and string count plus 2,044 strings are 2,047 words, or 8,188 bytes.
  largest.resize(3 + 2044, s);
  Words tooLong = largest;
  // The count is raised along with the added word, so the list agrees with itself and only its
  // size of 8,192 bytes can make it invalid.
  tooLong[2] = 2045;
  tooLong.push_back(s);
  struct Case {
    const char* what;
    Words words;
    bool valid;
    const char* reason;
  };
  // The entries must fill the unit exactly, neither a word more nor less. The counts of 0xFFFFFFFF
  // check the arithmetic as well: in 32 bits the 2 head words plus that many strings would wrap
  // round to 1 and seem to fit.
  const Case cases[] = {
      {"no entries", {0}, true, nullptr},
      {"no entries and a word more", {0, 0}, false, "Invalid length"},
      {"one entry", {1, cls, 2, s, s}, true, nullptr},
      {"a word longer than its entries", {1, cls, 1, s, 0}, false, "Invalid length"},
      {"a word shorter than its entries", {1, cls, 2, s}, false, "Invalid length"},
      {"an entry head cut short", {2, cls, 1, s, cls}, false, "Invalid length"},
      {"more entries counted than there are", {3, cls, 1, s, cls, 1, s}, false, "Invalid length"},
      {"a string count past the unit", {1, cls, 0xFFFFFFFF, s}, false, "Invalid length"},
      {"an entry count past the unit", {0xFFFFFFFF, cls, 0}, false, "Invalid length"},
      {"an entry without strings", {1, cls, 0}, true, nullptr},
      {"the largest list, 8,188 bytes", largest, true, nullptr},
      {"a list of 8,192 bytes", tooLong, false, "Invalid length"},
      {"a class that is no string", {1, 0x7FFC, 1, s}, false, "Bad class string"},
      {"a released binding string", {2, cls, 1, s, cls, 2, s, released}, false, "Bad binding string"},
      {"a binding string 0", {1, cls, 1, 0}, false, "Bad binding string"},
  };
  for (const Case& c : cases) {
    const VXStoreUnitID list = unitOf(c.words);
    ASSERT_NE(list, 0u) << c.what;
    const char* reason = "unset";
    EXPECT_EQ(bool(_QBBindingListValidate(db, list, &reason)), c.valid) << c.what;
    EXPECT_STREQ(reason, c.reason) << c.what;
    // The length check looks only at the layout, so it must accept the lists that fail validation
    // for a bad string alone.
    const bool wellFormed = c.reason == nullptr || std::strcmp(c.reason, "Invalid length") != 0;
    EXPECT_EQ(Quaybell::bindingListDataHasValidLength(c.words.data(), uint32_t(c.words.size() * 4)), wellFormed)
        << c.what;
  }
  // Two bytes cannot even hold the entry count.
  const uint8_t twoBytes[2] = {0, 0};
  const char* reason = "unset";
  EXPECT_FALSE(_QBBindingListValidate(db, db.addUnit(db.schema().bindingListTable, twoBytes, 2), &reason));
  EXPECT_STREQ(reason, "Invalid length");
  EXPECT_FALSE(_QBBindingListValidate(db, 0x7FFC, &reason)) << "a unit the table lacks";
  EXPECT_STREQ(reason, "Invalid length");
  // List 0 is invalid too but gives no reason, unlike a unit that the table lacks.
  EXPECT_FALSE(_QBBindingListValidate(db, 0, &reason));
  EXPECT_EQ(reason, nullptr);
  EXPECT_FALSE(Quaybell::bindingListDataHasValidLength(nullptr, 4));
}

TEST_F(BindingList, Readers) {
  const VXStringID a = db.string("a"), b = db.string("b"), c = db.string("c"), missing = db.string("m");
  const VXStringID x = db.string("x"), y = db.string("y");
  // c is appended first but has the higher identifier, so the entry of a comes at index 0. The two
  // tags of a share one entry, which makes two entries for three tags.
  const VXStoreUnitID list = stored({{c, x}, {a, x}, {a, y}});
  EXPECT_EQ(_QBBindingListGetEntryCount(db, list), 2u);
  const QBBindingListEntry* first = _QBBindingListGetEntryAtIndex(db, list, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->classString, a);
  EXPECT_EQ(first->stringCount, 2u);
  EXPECT_EQ(first->bindingString(1), y);
  // Compares addresses: both lookups must lead to the same entry inside the stored unit and not to
  // copies.
  EXPECT_EQ(_QBBindingListGetEntryAtIndex(db, list, 1), _QBBindingListGetEntryWithClass(db, list, c));
  EXPECT_EQ(_QBBindingListGetEntryAtIndex(db, list, 2), nullptr);
  EXPECT_EQ(_QBBindingListGetEntryWithClass(db, list, a), first);
  EXPECT_EQ(_QBBindingListGetEntryWithClass(db, list, b), nullptr) << "between two classes";
  EXPECT_EQ(_QBBindingListGetEntryWithClass(db, list, missing), nullptr) << "past the last";

  Tags seen;
  // The block stops after its first tag, so the second string of a must not be seen.
  _QBBindingListEnumerateEntryWithClass(db, list, a, [&](VXStringID cls, VXStringID s, bool* stop) {
    seen.push_back({cls, s});
    *stop = true;
  });
  EXPECT_EQ(seen, (Tags{{a, x}}));
  seen.clear();
  // Stopping at the second tag also has to end the walk over the classes, or the tag of c would
  // follow.
  _QBBindingListEnumerate(db, list, [&](VXStringID cls, VXStringID s, bool* stop) {
    seen.push_back({cls, s});
    *stop = seen.size() == 2;
  });
  EXPECT_EQ(seen, (Tags{{a, x}, {a, y}}));

  // A damaged unit (its length one word past its entries) reads as a list
  // without entries, whatever its count says.
  const VXStoreUnitID damaged = unitOf({2, a, 1, x, c, 1, x, 0});
  EXPECT_EQ(_QBBindingListGetEntryCount(db, damaged), 0u);
  EXPECT_EQ(_QBBindingListGetEntryAtIndex(db, damaged, 0), nullptr);
  EXPECT_EQ(_QBBindingListGetEntryWithClass(db, damaged, a), nullptr);
  EXPECT_EQ(tags(damaged), Tags{});
  for (VXStoreUnitID none : {VXStoreUnitID(0), VXStoreUnitID(0x7FFC)}) {
    EXPECT_EQ(_QBBindingListGetEntryCount(db, none), 0u);
    EXPECT_EQ(_QBBindingListGetEntryAtIndex(db, none, 0), nullptr);
    EXPECT_EQ(tags(none), Tags{});
  }
}

TEST_F(BindingList, ActivationEntersTheBindableInTheMapOfEachClass) {
  const VXStringID extension = db.string("public.filename-extension"), scheme = db.string("public.url-scheme");
  const VXStringID unknown = db.string("com.example.no-map");
  const VXStringID txt = db.string("txt"), text = db.string("text"), edit = db.string("x-edit");
  QBClaimData record{};
  VXStoreUnitID c1 = 0, c2 = 0;
  ASSERT_EQ(_QBClaimAdd(db, &record, &c1), 0);
  ASSERT_EQ(_QBClaimAdd(db, &record, &c2), 0);
  const VXStoreUnitID list = stored({{extension, txt}, {extension, text}, {scheme, edit}, {unknown, txt}});
  const VXStoreUnitID other = stored({{extension, txt}});

  // Puts c1 in the list for txt first, so that activating the second list finds a claim there to
  // join and to stamp.
  ASSERT_EQ(_QBBindingListActivate(db, other, c1 | 2), 0);
  // Read before the activation, since the stamp is one past the store's generation at that time.
  const uint32_t stamp = VXStoreGetGeneration(db.store()) + 1;
  ASSERT_EQ(_QBBindingListActivate(db, list, c2 | 2), 0);
  EXPECT_EQ(values(kQBBindingMapExtension, txt), (List{c1 | 2, c2 | 2})) << "after the claim already there";
  EXPECT_EQ(values(kQBBindingMapExtension, text), List{c2 | 2});
  EXPECT_EQ(values(kQBBindingMapURLScheme, edit), List{c2 | 2});
  EXPECT_EQ(_QBClaimGetGeneration(db, c1), stamp) << "the claim already listed is stamped";
  ASSERT_EQ(_QBBindingListActivate(db, list, c2 | 2), 0) << "again: nothing doubles";
  EXPECT_EQ(values(kQBBindingMapExtension, txt), (List{c1 | 2, c2 | 2}));

  // Only c2 is taken out. txt keeps its list because c1 is still in it, while the lists for text
  // and x-edit held nothing else and read as empty.
  ASSERT_EQ(_QBBindingListDeactivate(db, list, c2 | 2), 0);
  EXPECT_EQ(values(kQBBindingMapExtension, txt), List{c1 | 2});
  EXPECT_EQ(values(kQBBindingMapExtension, text), List{});
  EXPECT_EQ(values(kQBBindingMapURLScheme, edit), List{});
  EXPECT_EQ(_QBBindingListDeactivate(db, list, c2 | 2), -9499) << "the last call's status: no list for x-edit";

  const VXStoreUnitID unknownOnly = stored({{unknown, txt}});
  // A class without a map is passed over and is no error, so a list made only of such classes
  // succeeds without binding anything.
  EXPECT_EQ(_QBBindingListActivate(db, unknownOnly, c2 | 2), 0);
  EXPECT_EQ(values(kQBBindingMapExtension, txt), List{c1 | 2});
  // A unit the table lacks gives -9499, while one that is there but badly formed gives -9497.
  EXPECT_EQ(_QBBindingListActivate(db, 0x7FFC, c2 | 2), -9499);
  EXPECT_EQ(_QBBindingListActivate(db, unitOf({1, extension, 1, txt, 0}), c2 | 2), -9497);
  EXPECT_EQ(_QBBindingListDeactivate(db, unitOf({1, extension, 2, txt}), c2 | 2), -9497);
  EXPECT_EQ(values(kQBBindingMapExtension, txt), List{c1 | 2}) << "a damaged list binds nothing";
}

// The fake lookup in the next test is a lambda without captures, so the identifier it compares
// with has to be a global.
VXStringID gActiveIdentifier = 0;

TEST_F(BindingList, Display) {
  const VXStringID jwx = db.string("com.orvane.uniform-type-identifier");
  const VXStringID extension = db.string("public.filename-extension"), scheme = db.string("public.url-scheme");
  const VXStringID ostype = db.string("com.orvane.ostype"), pasteboard = db.string("com.orvane.rzpboard-type");
  const VXStringID mime = db.string("public.mime-type"), unknown = db.string("com.example.no-map");
  const VXStringID text = db.string("public.plain-text");
  gActiveIdentifier = text;
  Quaybell::TypeServices types;
  // The answer is passed through out: 0x500 for the active identifier and 0 for any other. The
  // returned pointer is null in both cases.
  types._JWGetActiveTypeForIdentifier = [](_QBDatabase*, VXStringID identifier, VXStoreUnitID* out) -> const void* {
    *out = identifier == gActiveIdentifier ? 0x500 : 0;
    return nullptr;
  };
  qbtest::ScopedHooks<Quaybell::TypeServices> installed(types);

  const VXStoreUnitID twoOnOneLine = stored({{extension, db.string("txt")}, {scheme, db.string("x-edit")}});
  // Covers classes with different kinds of strings. Of the two uniform type identifiers only the
  // first has an active type in the fake, and the last class has no map.
  const VXStoreUnitID everyKind =
      stored({{jwx, text}, {jwx, db.string("public.undeclared")}, {ostype, db.string("TEXT")},
              {pasteboard, db.string("public.utf8-plain-text")}, {mime, db.string("text/plain")},
              {unknown, db.string("as-is")}});
  const VXStringID gone = db.string("gone");
  const VXStoreUnitID damaged = unitOf({1, extension, 2, db.string("md"), gone});
  // The unit still holds the identifier, so the dump meets a list with a correct length whose
  // second binding string is no longer valid.
  _VXStringRelease(db.store(), gone);

  tablestest::Dump dump(db);
  QBContext& context = dump.context;
  Quaybell::DumpWriter& writer = dump.writer;
  const _QBDatabaseTableVisualizationFunctions hooks = _QBBindingListGetVisualizationFunctions();
  EXPECT_EQ(hooks.getSummary, nullptr);
  EXPECT_EQ(hooks.copyBindingForVisualization, nullptr);
  const VXStoreTableID table = db.schema().bindingListTable;
  EXPECT_TRUE(hooks.display(&context, table, 0, writer));
  EXPECT_EQ(dump.text->length(), 0) << "list 0 writes nothing";
  // The golden file holds the output of all three lists one after another, so it depends on this
  // order.
  for (VXStoreUnitID list : {twoOnOneLine, everyKind, damaged}) {
    EXPECT_TRUE(hooks.display(&context, table, list, writer));
    writer.string(KRSTR(""));
  }
  qbtest::expectMatchesGolden(dump.written(), "BindingList-display.txt");
}

}  // namespace
