// Handler preference units over a scratch database: the role and set rules
// on one table of cases, references kept and given back, tags of content
// types, validation, loading and saving "QBHandlers" (bad entries dropped,
// the round trip byte-stable), the installed hooks and the dump.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRPropertyList.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/settings/QBPreferences.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "Quaybell/types/JWTypeData.h"
#include "Source/tables/DumpText.h"
#include "Source/tables/PlistTestSupport.h"
#include "Source/tables/ScopedHooks.h"
#include "Source/tables/ScratchDatabase.h"
#include "Support/GoldenFile.h"
#include "VXStore/VXString.h"
#include "Source/binding/UnoverridableType.h"
#include "binding/QBHandlerPref.h"
#include "database/QBDatabaseSave.h"
#include "database/QBDatabaseStore.h"
#include "tables/QBBindingServices.h"

namespace {

using kr::Ref;

// This goes beyond the mask 0x1F, which names just the five role slots: setting with it writes the
// slot after the bar and empties the five before it. Tests that want both kinds of handler in one
// unit therefore set this one first.
constexpr uint32_t kAll = kQBHandlerPrefAllRoles;

// The bug-fix part is zero, and a zero one is dropped when stored: v(12, 3) is saved as "12.3" and
// v(1) as "1.0". A version such as "1.2.3" has to be made with _QBMakeVersionNumber directly.
QBVersionNumber v(uint64_t major, uint64_t minor = 0) { return _QBMakeVersionNumber(major, minor, 0); }
// No particular version. It is saved as "-" and slots() shows the handler without an "@" part.
const QBVersionNumber kAny = _kQBVersionNumberNull;

// A unit's slots as text: "none viewer editor shell importer | all", each
// "-" when empty, else the handler with "@version" when it has one.
class HandlerPrefs : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so units and strings never pass from one test
  // to another, but the cases of a table inside one test do share this database.
  tablestest::ScratchDatabase db_;

  // A declared type of the identifier (its unit), declared by a bare
  // application unit.
  JWTypeID declare(const char* identifier) {
    // The declaration needs a bundle unit to belong to; an all-default QBBundleData is enough for
    // these tests.
    const QBBundleID bundle = db_.addUnit(db_.schema().bundleTable, QBBundleData{});
    Ref<KRMutableDictionaryRef> declaration = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    KRDictionarySetValue(declaration.get(), KRSTR("JWTypeIdentifier"), kr::makeString(identifier).get());
    JWTypeID unit = 0;
    // A nonzero status becomes unit 0, so callers only have to compare the result with 0.
    return _JWTypeAddWithDeclarationDictionary(db_, declaration.get(), nullptr, kJWTypeFlagPublic, bundle, &unit)
               ? 0
               : unit;
  }

  // Interns with folding on, so "B" comes back as "b". Empty text gives 0, the value that the set
  // rules take as "no handler".
  VXStringID name(const std::string& text) {
    if (text.empty()) return 0;
    Ref<KRStringRef> s = kr::makeString(text);
    const VXStringID id = _QBDatabaseCreateStringForKRString(db_, s.get(), true);
    strings_.push_back(id);  // the test's reference, given back at the end
    return id;
  }
  // Runs while db_ still exists, which the releases need. One release is made per recorded entry,
  // so a string interned three times is released three times.
  void TearDown() override {
    for (VXStringID s : strings_) (void)_VXStringRelease(db_.store(), s);
  }

  // A tag interned as its map keeps it: folded only in a case-insensitive map.
  VXStringID tagName(const std::string& text, QBBindingMapID map) {
    // The map's own flag decides, so an extension is folded while "ABCD" under kQBBindingMapOSType
    // keeps its case. Folding a tag of a case-sensitive map would make a different tag, and a
    // lookup with the original spelling would miss the unit.
    Ref<KRStringRef> s = kr::makeString(text);
    const VXStringID id =
        _QBDatabaseCreateStringForKRString(db_, s.get(), db_.schema().bindingMaps[map].isCaseInsensitive != 0);
    strings_.push_back(id);
    return id;
  }
  // Finds the tag's unit or adds an empty one, so a second call for a tag gives the same unit. The
  // result starts at 0 and stays so if the call does not fill it in.
  VXStoreUnitID unitFor(const std::string& tag, QBBindingMapID map = kQBBindingMapJWX) {
    VXStoreUnitID unit = 0;
    (void)QBHandlerPref::GetOrAddHandlerPref(db_, tagName(tag, map), map, true, &unit);
    return unit;
  }

  // Reads the unit afresh by its ID at each call, so it also works after a removal: a unit that no
  // longer exists gives "<gone>", which differs from an existing unit with empty slots, "- - - - -
  // | -".
  std::string slots(VXStoreUnitID unit) {
    const QBHandlerPrefData* data = QBHandlerPref::Get(db_, unit);
    if (!data) return "<gone>";
    std::string out;
    for (uint32_t k = 0; k < kQBHandlerPrefSlotCount; ++k) {
      // The all-roles slot is the last one, so the bar separates it from the five role slots.
      if (k == kQBHandlerPrefAllRolesSlot) out += "| ";
      out += data->handlers[k] ? db_.text(data->handlers[k]) : "-";
      // Any nonzero part makes the version appear, but just the major number is printed: 3.1 shows
      // as "@3". Checks of minor and bug-fix numbers have to go through the stored form instead.
      const QBVersionNumber& version = data->versions[k];
      if (version.major || version.minor || version.bugFix) out += "@" + std::to_string(version.major);
      if (k + 1 < kQBHandlerPrefSlotCount) out += " ";
    }
    return out;
  }

  // Asks as a reader of the preference would, with a mask that may name several roles, where
  // slots() shows what is kept. With a viewer slot empty and "b" for all roles, slots() has "-"
  // for the viewer while this gives "b" for 0x2.
  std::string answer(VXStoreUnitID unit, uint32_t roles) {
    QBVersionNumber version{};
    const VXStringID handler = QBHandlerPref::roleHandler(QBHandlerPref::Get(db_, unit), roles, &version);
    std::string out = handler ? db_.text(handler) : "-";
    if (version.major) out += "@" + std::to_string(version.major);
    return out;
  }

  // The units in the form saved under "QBHandlers". The copy is owned by the caller, hence the
  // adoption.
  Ref<KRArrayRef> stored() { return kr::adopt(QBHandlerPref::CopyStoredHandlers(db_)); }

 private:
  // One entry per reference taken, not per distinct string: the same ID may be here several times
  // and must not be deduplicated, or references would be left over.
  std::vector<VXStringID> strings_;
};

// ---- The role and set rules -------------------------------------------------------------

struct Step {
  // A remove step goes by tag and not by unit, and its handler and version are not read; that is
  // why the table can give nullptr there.
  enum Kind { set, remove } kind;
  // A mask in which bit k stands for slot k: 0x2 is the viewer, slot 1, and 0x6 the viewer and the
  // editor, slots 1 and 2.
  uint32_t roles;
  // Empty text stands for handler 0. After 0x7 is set to "A" version 1, setting 0x3 to "" with
  // version 9 leaves "- - a@1 - - | -": the two slots are emptied and the 9 is kept nowhere.
  const char* handler;
  QBVersionNumber version;
};
struct RoleCase {
  const char* what;
  std::vector<Step> steps;
  const char* slots;  // after the steps
  // Pairs of the role mask asked for and the expected answer(); left empty where slots already
  // says it all, as when the unit is gone.
  std::vector<std::pair<uint32_t, const char*>> answers;
};

TEST_F(HandlerPrefs, RolesAnswerAndSetAsTheRulesSay) {
  // Two cases in full. With viewer "a" and shell "s" set, mask 0xA names both and the higher one,
  // "s", wins; 0x3 names none and viewer, and only the viewer has a slot, so "a". With "b" for all
  // roles, setting the viewer to "b" without a version stores nothing, since falling back gives
  // the same answer, but with version 3 the slot is filled as "b@3", because the fallback would
  // lose the version.
  const std::vector<RoleCase> cases = {
      {"an all-roles handler answers every role",
       {{Step::set, kAll, "B", v(2)}},
       "- - - - - | b@2",
       {{0x2, "b@2"}, {0x10, "b@2"}, {kAll, "b@2"}, {0, "b@2"}}},
      {"a role prefers its own slot, then the all-roles handler",
       {{Step::set, kAll, "B", kAny}, {Step::set, 0x2, "A", kAny}},
       "- a - - - | b",
       {{0x2, "a"}, {0x4, "b"}, {0x6, "a"}, {kAll, "b"}}},
      {"several roles take the highest that has its own slot",
       {{Step::set, 0x2, "A", kAny}, {Step::set, 0x8, "S", kAny}},
       "- a - s - | -",
       {{0xA, "s"}, {0x3, "a"}, {kAll, "s"}, {0x1, "-"}}},
      {"all roles empties every role slot",
       {{Step::set, 0x6, "A", kAny}, {Step::set, kAll, "B", kAny}},
       "- - - - - | b",
       {{0x4, "b"}}},
      {"a role set to the all-roles handler with any version stays empty",
       {{Step::set, kAll, "B", kAny}, {Step::set, 0x2, "B", kAny}},
       "- - - - - | b",
       {{0x2, "b"}}},
      {"a role set slot naming another bundle falls back to the all-roles handler",
       {{Step::set, kAll, "B", kAny}, {Step::set, 0x2, "A", kAny}, {Step::set, 0x2, "B", kAny}},
       "- - - - - | b",
       {{0x2, "b"}}},
      {"an empty role slot takes the all-roles handler with a version of its own",
       {{Step::set, kAll, "B", kAny}, {Step::set, 0x2, "B", v(3)}},
       "- b@3 - - - | b",
       {{0x2, "b@3"}, {0x4, "b"}}},
      {"setting roles to the all-roles handler empties the lower roles too",
       {{Step::set, kAll, "B", kAny}, {Step::set, 0x4, "C", kAny}, {Step::set, 0x2, "D", kAny},
        {Step::set, 0x6, "B", kAny}},
       "- - - - - | b",
       {{0x6, "b"}}},
      {"handler 0 empties the role slots asked for",
       {{Step::set, 0x7, "A", v(1)}, {Step::set, 0x3, "", v(9)}},
       "- - a@1 - - | -",
       {{0x1, "-"}, {0x4, "a@1"}}},
      {"a new version replaces the old one",
       {{Step::set, 0x2, "A", v(1)}, {Step::set, 0x2, "A", v(2)}},
       "- a@2 - - - | -",
       {{0x2, "a@2"}}},
      {"handler names are folded",
       {{Step::set, 0x10, "Com.Example.Importer", kAny}},
       "- - - - com.example.importer | -",
       {{0x10, "com.example.importer"}}},
      {"removing the last role slot keeps the all-roles choice",
       {{Step::set, kAll, "B", kAny}, {Step::set, 0x2, "A", kAny}, {Step::remove, 0x2, nullptr, kAny}},
       "- - - - - | b",
       {{0x2, "b"}}},
      {"removing a role without a slot keeps the all-roles choice",
       {{Step::set, kAll, "B", kAny}, {Step::remove, 0x4, nullptr, kAny}},
       "- - - - - | b",
       {}},
      {"removing leaves the all-roles slot and the other roles",
       {{Step::set, kAll, "B", kAny}, {Step::set, 0x6, "A", kAny}, {Step::remove, 0x2, nullptr, kAny}},
       "- - a - - | b",
       {{0x2, "b"}, {0x4, "a"}}},
      {"removing every slot removes the unit",
       {{Step::set, 0x2, "A", kAny}, {Step::remove, 0x1F, nullptr, kAny}},
       "<gone>",
       {}},
  };
  for (const RoleCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The address difference is the case's index, so the first case uses "public.case-0". Each
    // case needs a tag of its own because they share the database and would otherwise start from
    // the slots of the case before.
    const std::string tag = std::string("public.case-") + std::to_string(&c - cases.data());
    const VXStoreUnitID unit = unitFor(tag);
    ASSERT_NE(unit, 0u);
    for (const Step& step : c.steps) {
      // Setting takes the unit's ID, while removal goes through the tag, the path on which a unit
      // left with no handler is itself removed. The unit ID is kept across the steps so that
      // slots() can then report "<gone>".
      if (step.kind == Step::set)
        QBHandlerPref::SetRoleHandler(db_, unit, step.roles, name(step.handler), step.version);
      else
        QBHandlerPref::RemoveRoleHandlerForTag(db_, name(tag), kQBBindingMapJWX, step.roles);
    }
    EXPECT_EQ(slots(unit), c.slots);
    // The mask is printed in hexadecimal on a failure, to match how the table writes it.
    for (const auto& [roles, expected] : c.answers) EXPECT_EQ(answer(unit, roles), expected) << std::hex << roles;
  }
}

TEST_F(HandlerPrefs, UnitsAreFoundByTagAndStampedWhenSet) {
  const VXStringID tag = name("public.stamped");
  // A plain lookup must not add a unit; the output pointer may be null when the caller does not
  // want the ID.
  EXPECT_EQ(QBHandlerPref::GetHandlerPref(db_, tag, kQBBindingMapJWX, nullptr), nullptr);
  VXStoreUnitID unit = 0;
  const QBHandlerPrefData* added = QBHandlerPref::GetOrAddHandlerPref(db_, tag, kQBBindingMapJWX, true, &unit);
  ASSERT_NE(added, nullptr);
  // The two low bits of a unit ID are clear. The bindable ID checked below uses the lowest as a
  // mark: a unit 0x40 would have the bindable ID 0x41.
  EXPECT_EQ(unit & 3, 0u);
  EXPECT_EQ(added->generation, 1u);
  EXPECT_EQ(db_.text(added->tagClass), "com.orvane.uniform-type-identifier");
  EXPECT_EQ(_QBBindableGetBindableIDForBindableKey(db_, added->key), unit | 1);

  VXStoreUnitID again = 0;
  EXPECT_EQ(QBHandlerPref::GetHandlerPref(db_, tag, kQBBindingMapJWX, &again), QBHandlerPref::Get(db_, unit));
  EXPECT_EQ(again, unit);
  // The variable still holds the unit from the lookup above, so finding 0 in it afterwards proves
  // that a miss clears the output and does not leave an old ID behind.
  EXPECT_EQ(QBHandlerPref::GetHandlerPref(db_, tag, kQBBindingMapURLScheme, &again), nullptr) << "another map";
  EXPECT_EQ(again, 0u);

  // A type bound to the same tag is stamped too, so that readers caching
  // its bindings see the change.
  const JWTypeID type = declare("public.stamped");
  ASSERT_NE(type, 0u);
  // Copied as a number before the write, because the comparison needs the old value and the unit
  // itself is about to be stamped.
  const uint32_t typeGeneration = _JWTypeGet(db_, type)->generation;
  // Set through the tag and not the unit ID: this is the path whose stamping of the type bound to
  // the same tag is checked here.
  QBHandlerPref::SetRoleHandlerForTag(db_, tag, kQBBindingMapJWX, 0x2, name("b"), kAny);
  EXPECT_GT(_JWTypeGet(db_, type)->generation, typeGeneration);
  EXPECT_EQ(slots(unit), "- b - - - | -");

  // Interned before the generation is read, so that only the setting of the handler lies between
  // the reading and the checks, and not the creation of a string.
  const VXStringID handler = name("a");
  const uint32_t before = VXStoreGetGeneration(db_.store());
  QBHandlerPref::SetRoleHandler(db_, unit, kAll, handler, kAny);
  // Stamped with the store's generation + 1 as it stood at the write.
  EXPECT_GT(QBHandlerPref::Get(db_, unit)->generation, before);
  // Together with the check above this brackets the stamp: if the store stood at 7 before the
  // write, the unit gets 8, which is above 7 and not above what the store reports afterwards.
  EXPECT_LE(QBHandlerPref::Get(db_, unit)->generation, VXStoreGetGeneration(db_.store()));
  // Unlike RemoveRoleHandlerForTag, which removes a unit once it holds no handler, this keeps the
  // unit with all of its slots empty.
  QBHandlerPref::RemoveHandlersForTag(db_, tag, kQBBindingMapJWX);
  EXPECT_EQ(slots(unit), "- - - - - | -") << "emptied, not removed";
  EXPECT_EQ(QBHandlerPref::Get(db_, 0), nullptr);
  QBHandlerPref::SetRoleHandler(db_, 0, kAll, name("a"), kAny);  // nothing to set
}

// Counts references by their effect: the test gives up its own, then checks that the strings live
// as long as the units do and no longer.
TEST_F(HandlerPrefs, UnitsGiveBackEveryReferenceTheyTook) {
  // Strings made here without the test's reference: only the unit keeps them.
  auto loose = [&](const char* text) {
    // Not recorded in strings_, so TearDown does not release it and the test must do so by hand.
    // The temporary string object lives until the end of this statement, long enough for the call.
    const VXStringID s = _QBDatabaseCreateStringForKRString(db_, kr::makeString(text).get(), true);
    return s;
  };
  const VXStringID tag = loose("public.counted");
  const VXStringID handler = loose("com.example.counted");
  VXStoreUnitID unit = 0;
  ASSERT_TRUE(QBHandlerPref::GetOrAddHandlerPref(db_, tag, kQBBindingMapJWX, true, &unit));
  // The handler goes into the all-roles slot as well below, and that empties the viewer slot, so
  // the reference held for the viewer has to be given back too.
  QBHandlerPref::SetRoleHandler(db_, unit, 0x2, handler, kAny);
  QBHandlerPref::SetRoleHandler(db_, unit, kAll, handler, kAny);
  // The ID is not kept in a variable; the release further down finds the string again by its text.
  QBHandlerPref::SetRoleHandler(db_, unit, 0x4, loose("com.example.other"), kAny);
  (void)_VXStringRelease(db_.store(), tag);
  (void)_VXStringRelease(db_.store(), handler);
  (void)_VXStringRelease(db_.store(), _QBDatabaseGetStringForKRString(db_, KRSTR("com.example.other"), true));
  // The test's reference is gone by now, so only the unit can be keeping the string alive. This
  // makes the opposite check after RemoveAll meaningful.
  EXPECT_TRUE(_VXStringIsValid(db_.store(), handler));

  // Removes the units themselves, where RemoveHandlersForTag only empties them: the table's count
  // must drop to 0.
  QBHandlerPref::RemoveAll(db_);
  EXPECT_EQ(db_.unitCount(db_.schema().handlerPrefTable), 0u);
  EXPECT_FALSE(_VXStringIsValid(db_.store(), handler));
  EXPECT_FALSE(_VXStringIsValid(db_.store(), tag));
  EXPECT_EQ(_QBDatabaseGetStringForKRString(db_, KRSTR("com.example.other"), true), 0u);
  // The tag's string no longer exists and its ID serves only as a number here; a binding left
  // behind would still lead to the removed unit.
  EXPECT_EQ(QBHandlerPref::GetHandlerPref(db_, tag, kQBBindingMapJWX, nullptr), nullptr) << "unbound";

  // A unit that its last role removal takes away gives its references back too.
  const VXStringID scheme = loose("gopher");
  const VXStringID viewer = loose("com.example.gopher");
  // No unit exists for this scheme yet, so setting by tag also has to add it. The test keeps its
  // reference to the scheme, as the tag is needed for the removal and the lookup after it.
  QBHandlerPref::SetRoleHandlerForTag(db_, scheme, kQBBindingMapURLScheme, 0x2, viewer, v(1));
  (void)_VXStringRelease(db_.store(), viewer);
  // The viewer slot was the only one filled and there is no all-roles handler, so nothing is left
  // and the unit goes, with its references to the tag and the handler.
  QBHandlerPref::RemoveRoleHandlerForTag(db_, scheme, kQBBindingMapURLScheme, 0x2);
  EXPECT_EQ(QBHandlerPref::GetHandlerPref(db_, scheme, kQBBindingMapURLScheme, nullptr), nullptr);
  EXPECT_FALSE(_VXStringIsValid(db_.store(), viewer));
  EXPECT_TRUE(_VXStringIsValid(db_.store(), scheme)) << "the test's own reference";
  (void)_VXStringRelease(db_.store(), scheme);
  EXPECT_FALSE(_VXStringIsValid(db_.store(), scheme));

  // The tables' contract removes units through the same body.
  const VXStoreUnitID other = unitFor("public.through-contract");
  // Zero is success. The unit is still empty here, so this covers removal without any handler to
  // give back.
  EXPECT_EQ(Quaybell::bindingServices().QBHandlerPref_Remove(db_, other), 0);
  EXPECT_EQ(QBHandlerPref::Get(db_, other), nullptr);
}

TEST_F(HandlerPrefs, RemovingABundleEverywhereEmptiesOnlyItsSlots) {
  const VXStoreUnitID mixed = unitFor("public.mixed");
  const VXStoreUnitID only = unitFor("public.only");
  const VXStoreUnitID untouched = unitFor("public.untouched");
  // The all-roles handler has to be set first, since setting it empties the role slots; after the
  // other two the unit reads "- kept@1 gone@2 - - | gone".
  QBHandlerPref::SetRoleHandler(db_, mixed, kAll, name("gone"), kAny);
  QBHandlerPref::SetRoleHandler(db_, mixed, 0x2, name("kept"), v(1));
  QBHandlerPref::SetRoleHandler(db_, mixed, 0x4, name("gone"), v(2));
  QBHandlerPref::SetRoleHandler(db_, only, 0x10, name("gone"), kAny);
  QBHandlerPref::SetRoleHandler(db_, untouched, 0x1, name("kept"), kAny);
  // Kept to show that the removal by bundle does not stamp the units it changes, unlike
  // SetRoleHandler.
  const uint32_t mixedGeneration = QBHandlerPref::Get(db_, mixed)->generation;

  QBHandlerPref::RemoveRoleHandlersMatchingBundleID(db_, name("gone"));
  // Both slots of the bundle are emptied, the all-roles one included, and the editor's version 2
  // goes with its handler; a version left in an empty slot would show as "-@2".
  EXPECT_EQ(slots(mixed), "- kept@1 - - - | -");
  EXPECT_EQ(QBHandlerPref::Get(db_, mixed)->generation, mixedGeneration) << "written in place";
  EXPECT_EQ(slots(only), "- - - - - | -") << "emptied units stay";
  EXPECT_EQ(slots(untouched), "kept - - - - | -");
  // Only two entries: the emptied unit is still in the table but is left out of the stored form.
  EXPECT_EQ(plisttest::describe(stored().get()), plisttest::describe(plisttest::parse(R"((
      {QBHandlerContentType = "public.mixed"; QBHandlerRoleViewer = kept;
       QBHandlerPreferredVersions = {QBHandlerRoleViewer = "1.0";};},
      {QBHandlerContentType = "public.untouched"; QBHandlerRoleNone = kept;
       QBHandlerPreferredVersions = {QBHandlerRoleNone = "-";};}))").get()));
}

// ---- Tags and validation ----------------------------------------------------------------

TEST_F(HandlerPrefs, ContentTypesBecomeTheirTags) {
  // A dynamic identifier carries a tag of another class inside it. The preference is kept under
  // that tag and its map, not under the "dyn." identifier, and the tag keeps its mixed case in
  // this step.
  Ref<KRStringRef> dynamic =
      kr::adopt(_JWTypeCreateDynamicIdentifierForTagCommon(KRSTR("public.filename-extension"), KRSTR("XyZ"), nullptr, false));
  Ref<KRStringRef> mimeOnly =
      kr::adopt(_JWTypeCreateDynamicIdentifierForTagCommon(KRSTR("public.mime-type"), KRSTR("text/x-odd"), nullptr, false));
  // Identifiers that are malformed or hold no usable tag expect a null tag and
  // kQBBindingMapNotFound.
  struct Case {
    KRStringRef type;
    const char* tag;
    QBBindingMapID map;
  } cases[] = {
      {KRSTR("Public.Plain-Text"), "public.plain-text", kQBBindingMapJWX},
      {dynamic.get(), "XyZ", kQBBindingMapExtension},
      {mimeOnly.get(), "text/x-odd", kQBBindingMapMIME},
      {KRSTR("not a type!"), nullptr, kQBBindingMapNotFound},
      {KRSTR("dyn.ah62d4rv4ge80"), nullptr, kQBBindingMapNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kr::utf8(c.type));
    // A value that is none of the expected ones, so the checks show that the calls write the map
    // even when they find nothing.
    QBBindingMapID map = 77;
    // The tag's string is not in the database yet, so the lookup fails for well-formed types as
    // well, and it must not create the string.
    EXPECT_EQ(QBHandlerPref::GetTagForContentType(db_, c.type, &map), 0u) << "looked up only";
    EXPECT_EQ(map, kQBBindingMapNotFound);
    // Returns a reference that belongs to the caller and is released at the end of the round.
    // While it is held, the lookup that failed above finds the same ID; for the bad types both
    // give 0.
    const VXStringID tag = QBHandlerPref::CreateTagForContentType(db_, c.type, &map);
    EXPECT_EQ(map, c.map);
    EXPECT_EQ(tag ? db_.text(tag) : std::string("<none>"), c.tag ? c.tag : "<none>");
    EXPECT_EQ(QBHandlerPref::GetTagForContentType(db_, c.type, &map), tag);
    if (tag) (void)_VXStringRelease(db_.store(), tag);
  }
}

TEST_F(HandlerPrefs, ValidationRefusesTheCodeSchemesAndFixedContentTypes) {
  // The evaluator answers that "public.fixed" may not be overridden.
  ASSERT_NE(bindingtest::declareUnoverridableType(db_, "public.fixed"), 0u);
  // A refusal needs the whole combination: the code schemes are refused for one handler only, and
  // "public.fixed" only as a type identifier, so the same text as a filename extension is valid.
  // Class, tag and handler are compared without regard to case, and without a tag class nothing is
  // refused.
  struct Case {
    const char* tagClass;
    const char* tag;
    const char* handler;
    bool valid;
  } cases[] = {
      {"public.url-scheme", "otpauth", "com.orvane.systempreferences", false},
      {"public.url-scheme", "orvane-otpauth-migration", "com.orvane.systempreferences", false},
      {"public.url-scheme", "OTPAUTH", "com.orvane.systempreferences", false},
      {"Public.URL-Scheme", "otpauth-migration", "Com.Orvane.SystemPreferences", false},
      {"public.url-scheme", "otpauth", "com.example.codes", true},
      {"public.url-scheme", "http", "com.orvane.systempreferences", true},
      {"com.orvane.uniform-type-identifier", "public.fixed", "com.example.any", false},
      {"com.orvane.uniform-type-identifier", "Public.FIXED", "com.example.any", false},
      {"com.orvane.uniform-type-identifier", "public.open", "com.example.any", true},
      {"public.filename-extension", "public.fixed", "com.example.any", true},
      {nullptr, "otpauth", "com.orvane.systempreferences", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " " + c.handler);
    // The temporary strings live until the whole expression ends, so the raw pointers taken from
    // them stay valid during the call.
    EXPECT_EQ(QBHandlerPref::ValidateHandler(db_, c.tagClass ? kr::makeString(c.tagClass).get() : nullptr,
                                             kr::makeString(c.tag).get(), kr::makeString(c.handler).get()),
              c.valid);
  }
}

// ---- Loading and saving -----------------------------------------------------------------

struct LoadCase {
  const char* what;
  const char* stored;    // "QBHandlers" as property-list text
  // Written as property-list text and compared through describe(), so the layout of the text does
  // not matter.
  const char* expected;  // what the units save back
};

TEST_F(HandlerPrefs, LoadingKeepsGoodEntriesAndDropsBadOnes) {
  // The evaluator answers that "public.fixed" may not be overridden.
  ASSERT_NE(bindingtest::declareUnoverridableType(db_, "public.fixed"), 0u);
  // In the first case the viewer handler and its version "9" are both dropped, as a scheme has
  // only an all-roles slot, and the scheme is saved as "http". In the merging case the second
  // spelling, PUBLIC.IMAGE, folds to the first one's tag, so its editor joins the viewer in one
  // unit. "public.fixed2" is kept to show that the whole identifier must match, not its beginning.
  const std::vector<LoadCase> cases = {
      {"a scheme keeps only its all-roles handler",
       R"(({QBHandlerURLScheme = HTTP; QBHandlerRoleViewer = com.example.v; QBHandlerRoleAll = Com.Example.Browser;
            QBHandlerPreferredVersions = {QBHandlerRoleAll = "4.1.2"; QBHandlerRoleViewer = "9";};}))",
       R"(({QBHandlerURLScheme = http; QBHandlerRoleAll = com.example.browser;
            QBHandlerPreferredVersions = {QBHandlerRoleAll = "4.1.2";};}))"},
      {"a content type keeps each role, folded",
       R"(({QBHandlerContentType = Public.Text; QBHandlerRoleEditor = com.example.e; QBHandlerRoleAll = com.example.a;
            QBHandlerPreferredVersions = {QBHandlerRoleEditor = "2.0"; QBHandlerRoleAll = "-";};}))",
       R"(({QBHandlerContentType = public.text; QBHandlerRoleEditor = com.example.e; QBHandlerRoleAll = com.example.a;
            QBHandlerPreferredVersions = {QBHandlerRoleEditor = "2.0"; QBHandlerRoleAll = "-";};}))"},
      {"another tag keeps its class and, in a case-sensitive map, its case",
       R"(({QBHandlerContentTag = ABCD; QBHandlerContentTagClass = com.orvane.ostype; QBHandlerRoleViewer = x;},
           {QBHandlerContentTag = XYZ; QBHandlerContentTagClass = Public.Filename-Extension; QBHandlerRoleAll = y;}))",
       R"(({QBHandlerContentTag = ABCD; QBHandlerContentTagClass = com.orvane.ostype; QBHandlerRoleViewer = x;
            QBHandlerPreferredVersions = {QBHandlerRoleViewer = "-";};},
           {QBHandlerContentTag = xyz; QBHandlerContentTagClass = public.filename-extension; QBHandlerRoleAll = y;
            QBHandlerPreferredVersions = {QBHandlerRoleAll = "-";};}))"},
      {"the code schemes and fixed content types are dropped, whatever their case",
       R"(({QBHandlerURLScheme = otpauth; QBHandlerRoleAll = com.orvane.systempreferences;},
           {QBHandlerURLScheme = OTPAUTH; QBHandlerRoleAll = com.orvane.systempreferences;},
           {QBHandlerContentType = public.fixed; QBHandlerRoleAll = com.example.a;},
           {QBHandlerContentType = puBlic.Fixed; QBHandlerRoleAll = com.example.a;},
           {QBHandlerContentType = public.fixed2; QBHandlerRoleViewer = com.example.a; QBHandlerRoleAll = com.example.b;}))",
       R"(({QBHandlerContentType = public.fixed2; QBHandlerRoleViewer = com.example.a; QBHandlerRoleAll = com.example.b;
            QBHandlerPreferredVersions = {QBHandlerRoleViewer = "-"; QBHandlerRoleAll = "-";};}))"},
      {"entries of unknown shape are skipped",
       R"((plain, (nested), {},
           {QBHandlerContentTag = a; QBHandlerContentTagClass = "com.example.never-seen"; QBHandlerRoleAll = x;},
           {QBHandlerContentTag = a; QBHandlerContentTagClass = "public.bundle-identifier"; QBHandlerRoleAll = x;},
           {QBHandlerContentTag = a; QBHandlerRoleAll = x;},
           {QBHandlerContentType = (list); QBHandlerRoleAll = x;},
           {QBHandlerURLScheme = {}; QBHandlerRoleAll = x;},
           {QBHandlerURLScheme = mailto; QBHandlerRoleAll = (x); QBHandlerPreferredVersions = (x);},
           {QBHandlerRoleAll = x;}))",
       "()"},
      {"a bad value skips only itself",
       R"(({QBHandlerContentType = public.data; QBHandlerRoleViewer = (x); QBHandlerRoleShell = s;
            QBHandlerPreferredVersions = {QBHandlerRoleShell = (1);};}))",
       R"(({QBHandlerContentType = public.data; QBHandlerRoleShell = s;
            QBHandlerPreferredVersions = {QBHandlerRoleShell = "-";};}))"},
      {"entries of one tag merge by the set rules",
       R"(({QBHandlerContentType = public.image; QBHandlerRoleViewer = com.example.v;},
           {QBHandlerContentType = PUBLIC.IMAGE; QBHandlerRoleEditor = com.example.e;}))",
       R"(({QBHandlerContentType = public.image; QBHandlerRoleViewer = com.example.v; QBHandlerRoleEditor = com.example.e;
            QBHandlerPreferredVersions = {QBHandlerRoleViewer = "-"; QBHandlerRoleEditor = "-";};}))"},
      {"not an array leaves no unit", "{QBHandlerURLScheme = http;}", "()"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    (void)unitFor("public.left-over");  // loading replaces every unit
    // Checked for null so that a slip in a case's text fails here and is not taken for an input
    // that loads nothing.
    Ref<KRPropertyListRef> input = plisttest::parse(c.stored);
    ASSERT_TRUE(input);
    // The last case passes a dictionary under the array type, so Load has to check what it was
    // given. Bad input is no error: the status is 0 in each case, and only the units tell the
    // difference.
    EXPECT_EQ(QBHandlerPref::Load(db_, rz::handle<KRArrayRef>(input.get())), 0);
    Ref<KRPropertyListRef> expected = plisttest::parse(c.expected);
    ASSERT_TRUE(expected);
    EXPECT_EQ(plisttest::describe(stored().get()), plisttest::describe(expected.get()));
  }
  // A null array is accepted in the same way: status 0 and no units.
  EXPECT_EQ(QBHandlerPref::Load(db_, nullptr), 0);
  EXPECT_EQ(db_.unitCount(db_.schema().handlerPrefTable), 0u);
}

TEST_F(HandlerPrefs, TheStoredFormRoundTripsByteForByte) {
  // Covers the three ways an entry names its tag: a scheme, a tag with its class, and a content
  // type.
  QBHandlerPref::SetRoleHandlerForTag(db_, name("mailto"), kQBBindingMapURLScheme, kAll, name("com.example.mail"),
                                      v(12, 3));
  QBBindingMapID map = kQBBindingMapNotFound;
  Ref<KRStringRef> dynamic =
      kr::adopt(_JWTypeCreateDynamicIdentifierForTagCommon(KRSTR("public.filename-extension"), KRSTR("xyz"), nullptr, false));
  // The tag comes with a reference for the caller. It can be released once the preference is set,
  // because the unit holds its own.
  const VXStringID extension = QBHandlerPref::CreateTagForContentType(db_, dynamic.get(), &map);
  ASSERT_EQ(map, kQBBindingMapExtension);
  QBHandlerPref::SetRoleHandlerForTag(db_, extension, map, 0x2, name("com.example.xyz"), kAny);
  (void)_VXStringRelease(db_.store(), extension);
  // The all-roles handler goes in before the editor's, which it would otherwise erase.
  QBHandlerPref::SetRoleHandlerForTag(db_, name("public.movie"), kQBBindingMapJWX, kAll, name("com.example.player"),
                                      kAny);
  QBHandlerPref::SetRoleHandlerForTag(db_, name("public.movie"), kQBBindingMapJWX, 0x4, name("com.example.cutter"),
                                      _QBMakeVersionNumber(1, 2, 3));
  (void)unitFor("public.empty");  // left out

  Ref<KRArrayRef> first = stored();
  EXPECT_EQ(plisttest::describe(first.get()), plisttest::describe(plisttest::parse(R"((
      {QBHandlerURLScheme = mailto; QBHandlerRoleAll = com.example.mail;
       QBHandlerPreferredVersions = {QBHandlerRoleAll = "12.3";};},
      {QBHandlerContentTag = xyz; QBHandlerContentTagClass = public.filename-extension;
       QBHandlerRoleViewer = com.example.xyz; QBHandlerPreferredVersions = {QBHandlerRoleViewer = "-";};},
      {QBHandlerContentType = public.movie; QBHandlerRoleEditor = com.example.cutter;
       QBHandlerRoleAll = com.example.player;
       QBHandlerPreferredVersions = {QBHandlerRoleEditor = "1.2.3"; QBHandlerRoleAll = "-";};}))").get()));

  // Compared as binary data and not through describe(), so that the order of entries and the
  // encoding count too.
  const std::string bytes = plisttest::binary(first.get());
  // A second, empty database, so what is written back can come only from the bytes read.
  tablestest::ScratchDatabase other;
  Ref<KRPropertyListRef> read = kr::adopt(KRPropertyListCreateWithData(nullptr, plisttest::dataOf(bytes).get(),
                                                                       kKRPropertyListImmutable, nullptr, nullptr));
  ASSERT_EQ(QBHandlerPref::Load(other, rz::handle<KRArrayRef>(read.get())), 0);
  Ref<KRArrayRef> second = kr::adopt(QBHandlerPref::CopyStoredHandlers(other));
  EXPECT_EQ(plisttest::binary(second.get()), bytes);
}

TEST_F(HandlerPrefs, SavingAndCleaningGoThroughTheSecurePreferences) {
  // Saving writes to the secure preferences, outside any database, which is how the second
  // database further down can load this choice.
  QBHandlerPref::SetRoleHandlerForTag(db_, name("ftp"), kQBBindingMapURLScheme, kAll, name("com.example.ftp"), kAny);
  // The hook has to be installed before it can be called; asserting stops the test here and avoids
  // a call through an empty hook.
  ASSERT_TRUE(Quaybell::Database::saveHooks().saveHandlerPreferences);
  EXPECT_EQ(Quaybell::Database::saveHooks().saveHandlerPreferences(db_), 0);
  // Takes no database: it reads what the preferences hold, where stored() builds the same form
  // from the units. Their being equal shows that the save wrote it whole.
  Ref<KRArrayRef> saved = kr::adopt(QBHandlerPref::CopyHandlers());
  EXPECT_EQ(plisttest::describe(saved.get()), plisttest::describe(stored().get()));

  tablestest::ScratchDatabase other;
  ASSERT_TRUE(Quaybell::Database::cleaningHooks().loadHandlerPreferences);
  // The result tells whether there were preferences to load: true with the ftp entry saved, and
  // false further down when the array is empty.
  EXPECT_TRUE(Quaybell::Database::cleaningHooks().loadHandlerPreferences(other));
  Ref<KRArrayRef> loaded = kr::adopt(QBHandlerPref::CopyStoredHandlers(other));
  EXPECT_EQ(plisttest::describe(loaded.get()), plisttest::describe(saved.get()));

  // The units must be gone before saving, so that Save has nothing to write and the old entry
  // would show if it were left in place.
  QBHandlerPref::RemoveAll(db_);
  EXPECT_EQ(QBHandlerPref::Save(db_), 0);
  saved = kr::adopt(QBHandlerPref::CopyHandlers());
  ASSERT_TRUE(saved);
  EXPECT_EQ(KRArrayGetCount(saved.get()), 0) << "an empty array, not a missing key";
  EXPECT_FALSE(Quaybell::Database::cleaningHooks().loadHandlerPreferences(other));
  // Removes the key itself, a different state from the empty array saved above; readers must get
  // an empty array and not null in both.
  _QBWithMutableSecurePreferences(
      [](KRMutableDictionaryRef preferences) { KRDictionaryRemoveValue(preferences, KRSTR("QBHandlers")); });
  saved = kr::adopt(QBHandlerPref::CopyHandlers());
  ASSERT_TRUE(saved) << "a missing key reads as an empty array";
  EXPECT_EQ(KRArrayGetCount(saved.get()), 0);
}

// ---- Dump -------------------------------------------------------------------------------

TEST_F(HandlerPrefs, DumpsKindTagAndHandlers) {
  // Collects the text written through dump.writer so that it can be compared as a whole at the
  // end.
  tablestest::Dump dump(db_.get());
  const _QBDatabaseTableVisualizationFunctions hooks = QBHandlerPref::GetVisualizationFunctions();
  EXPECT_EQ(hooks.copyBindingForVisualization, nullptr);
  const VXStoreTableID table = db_.schema().handlerPrefTable;

  // A type identifier that no bundle declares, next to "public.text" below, which is declared: the
  // dump is exercised for both.
  const VXStoreUnitID undeclared = unitFor("public.undeclared");
  QBHandlerPref::SetRoleHandler(db_, undeclared, 0x8, name("com.example.shell"), kAny);
  ASSERT_NE(declare("public.text"), 0u);
  const VXStoreUnitID type = unitFor("public.text");
  QBHandlerPref::SetRoleHandler(db_, type, kAll, name("com.example.all"), v(3, 1));
  QBHandlerPref::SetRoleHandler(db_, type, 0x2, name("com.example.viewer"), v(2));
  QBHandlerPref::SetRoleHandler(db_, type, 0x10, name("com.example.importer"), kAny);
  const VXStoreUnitID scheme = unitFor("https", kQBBindingMapURLScheme);
  QBHandlerPref::SetRoleHandler(db_, scheme, kAll, name("com.example.browser"), kAny);
  // Role handlers without an all-roles one, in a map that is not for types or schemes.
  const VXStoreUnitID rolesOnly = unitFor("ABCD", kQBBindingMapOSType);
  QBHandlerPref::SetRoleHandler(db_, rolesOnly, 0x4, name("com.example.editor"), v(5));
  QBHandlerPref::SetRoleHandler(db_, rolesOnly, 0x1, name("com.example.none"), kAny);
  // These two units get no handler at all, so the dump also covers units with nothing but a tag.
  const VXStoreUnitID model = unitFor("Model1,1", kQBBindingMapDeviceModelCode);
  const VXStoreUnitID vendor = unitFor("0x05ac", kQBBindingMapBluetoothVendorProductID);

  // This order fixes the order of the text in the golden file and differs from the order of
  // creation, so changing it means changing that file.
  for (VXStoreUnitID unit : {type, undeclared, scheme, rolesOnly, model, vendor}) {
    dump.writer.separator('=', KRSTR("handler preference"));
    EXPECT_TRUE(hooks.display(&dump.context, table, unit, dump.writer));
  }
  // The two low bits are clear, as in a real unit ID, but no such unit exists. The call comes
  // before the comparison, so anything it wrote would show up there as well.
  EXPECT_FALSE(hooks.display(&dump.context, table, 0x7FFC, dump.writer));
  qbtest::expectMatchesGolden(dump.written(), "HandlerPref-display.txt");

  // The summary is just the tag's text, and the caller owns it; for the absent unit below there is
  // none, and null is returned.
  Ref<KRStringRef> summary = kr::adopt(hooks.getSummary(&dump.context, table, scheme));
  EXPECT_EQ(kr::utf8(summary.get()), "https");
  EXPECT_EQ(hooks.getSummary(&dump.context, table, 0x7FFC), nullptr);
}

}  // namespace
