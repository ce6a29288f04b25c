// Document-type, URL-type and default-applications claims registered under a
// bundle of a scratch database: flags, roles, ranks, bindings, adoption,
// wildcards, activation, and declarations that are wrong or do not fit.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Log/Sink.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/registration/QBClaimRegistration.h"
#include "Quaybell/registration/QBHandlerRankAndRole.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "VXStore/VXArray.h"
#include "registration/QBRegistrationBindingServices.h"
#include "tables/QBBundleViabilityServices.h"
#include "tables/QBLocalizedString.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBTypeServices.h"

#include "../tables/BundleFixtures.h"
#include "../tables/PlistTestSupport.h"
#include "../tables/ScopedHooks.h"

namespace {

using plisttest::dictionary;

// The defaults describe the plain case: an application on platform 1, no flags, with a claims
// array. Test tables override just the fields that matter through designated initializers, so an
// empty pair of braces in a row means that plain application.
struct BundleShape {
  QBBundleClass bundleClass = kQBBundleClassApplication;
  QBBundleFlags flags = 0;
  QBBundleBaseFlags baseFlags = 0;
  uint32_t platform = 1;
  bool withClaimsArray = true;
};

// Tests follow one order: addBundle, then documentTypes or urlTypes, then claims and the other
// readers. The helpers share data, the record of the bundle added last, while scratch keeps
// everything stored since the test began. claims() therefore speaks of the newest bundle, but
// boundUnder() also sees claims of earlier bundles in the same test.
class ClaimRegistration : public ::testing::Test {
 protected:
  // A stored bundle unit of that shape with an empty claims array, as the
  // bundle registration adds it before its claims.
  QBBundleID addBundle(const BundleShape& shape = {}) {
    QBBundleData record{};
    record.revision = kQBBundleDataRevision;
    record._clas = shape.bundleClass;
    record._bundleFlags = shape.flags;
    record.base.flags = shape.baseFlags;
    record.base.platform = shape.platform;
    OSStatus status = 0;
    // Without the claims array the field stays zero from the value initialization above, which
    // gives a bundle that cannot own its claims.
    if (shape.withClaimsArray) record.claims = _VXArrayCreate(scratch.store(), nullptr, 0, &status);
    QBBundleID unit = 0;
    EXPECT_EQ(_QBBundleAdd(scratch, record, &unit), 0);
    // The registration calls take this record by pointer and claims() reads its array, so adding
    // another bundle switches both over to that one. Read the claims of the earlier bundle before
    // calling addBundle again.
    data = record;
    return unit;
  }
  // The array under key of a property list written as text.
  kr::Ref<KRArrayRef> entries(const char* text) {
    // The parsing helper yields dictionaries, so the array text is wrapped under one key: "(x)" is
    // parsed as "{list = (x);}" and then taken out again.
    kr::Ref<KRDictionaryRef> root = dictionary(std::string("{list = ") + text + ";}");
    EXPECT_TRUE(root) << text;
    // The array gets a reference of its own because root is released when this method returns.
    // Text that did not parse gives an empty reference after the failed expectation.
    return kr::Ref<KRArrayRef>(root ? static_cast<KRArrayRef>(KRDictionaryGetValue(root.get(), KRSTR("list"))) : nullptr);
  }
  // Flags come before localizations here, the reverse of the registration call, because more tests
  // pass flags or nothing. The temporary array from entries() lives until the end of the full
  // expression, so it outlasts the call it is passed to.
  OSStatus documentTypes(QBBundleID unit, const char* text, QBClaimFlags flags = 0,
                         KRDictionaryRef localizations = nullptr) {
    return _QBRegisterDocumentTypes(scratch, unit, &data, entries(text).get(), localizations, flags);
  }
  OSStatus urlTypes(QBBundleID unit, const char* text) {
    return _QBRegisterURLTypes(scratch, unit, &data, entries(text).get());
  }
  // The units come in array order, and the tests index them by the position of the entry in the
  // declaration: claims()[0] is the first entry that was registered.
  std::vector<VXStoreUnitID> claims() {
    std::vector<VXStoreUnitID> units;
    _VXArrayEnumerateAllValues(scratch.store(), data.claims, [&](uint32_t, uint32_t value, bool*) {
      units.push_back(value);
    });
    return units;
  }
  // Returns a copy. A unit that cannot be found fails the expectation but still yields a zeroed
  // claim, so the caller's comparisons go on without a null pointer.
  QBClaimData claim(VXStoreUnitID unit) {
    const QBClaimData* found = _QBClaimGet(scratch, unit);
    EXPECT_TRUE(found);
    return found ? *found : QBClaimData{};
  }
  // The claims bound under the tag in the map (kind 2 values).
  std::vector<VXStoreUnitID> boundUnder(QBBindingMapID map, const char* tag) {
    std::vector<VXStoreUnitID> units;
    const VXStringID string = _QBDatabaseGetStringForKRString(scratch, kr::makeString(tag).get(), false);
    // A tag that has no string in the database cannot have anything bound under it, so the answer
    // is an empty list and not a failure.
    if (!string) return units;
    _QBDatabaseEnumeratingBindingMap(scratch, map, string, [&](uint32_t value, bool*) {
      // The low two bits of a bound value are its kind and the rest is the unit. For example 0x402
      // has kind 2 and unit 0x400, while 0x100 has kind 0 and is left out here.
      if ((value & 3) == QBClaimData::kBindableKind) units.push_back(value & ~3u);
    });
    return units;
  }
  // The tags of the claim's binding list, "class:tag" in list order.
  std::vector<std::string> tags(VXStoreUnitID unit) {
    // A binding list names its tags by the string ID of the binding class, not by map. This table
    // turns the schema round, from class back to the debug name of the map, so that expectations
    // can be written as readable text.
    std::map<VXStringID, std::string> classes;
    for (QBBindingMapID map = 0; map < kQBBindingMapCount; ++map)
      classes[scratch.schema().bindingMaps[map].bindingClass] = _QBDatabaseGetBindingMapDebugName(scratch, map);
    std::vector<std::string> out;
    _QBBindingListEnumerate(scratch, claim(unit).bindingList, [&](VXStringID cls, VXStringID tag, bool*) {
      out.push_back(classes[cls] + ":" + scratch.text(tag));
    });
    return out;
  }
  std::string defaultName(const QBClaimData& c) {
    const Quaybell::LocalizedString* name = Quaybell::LocalizedString::Get(scratch, c.localizedNames);
    kr::Ref<KRStringRef> text = name ? name->getDefaultValueUnsafely(scratch, false) : nullptr;
    return text ? std::string(kr::utf8(text.get())) : "<none>";
  }
  // Reads the unit in the store and not data, so a flag that registration sets on the stored
  // bundle is seen. The unit must exist, as the pointer is used without a check.
  QBBundleFlags storedFlags(QBBundleID unit) { return _QBBundleGet(scratch, unit)->_bundleFlags; }

  tablestest::ScratchDatabase scratch;
  QBBundleData data{};
};

// Returns a std::string so that the tests can join it with ":tag" by plus, giving the same form
// that tags() produces.
std::string debugName(_QBDatabase* db, QBBindingMapID map) { return _QBDatabaseGetBindingMapDebugName(db, map); }

// Needs no database, since both readers work on the entry alone. The rows separate two kinds of
// bad rank: a text that is no known rank, such as Best, reads as None, while a value that is not
// text, such as an array or data, reads as Default, just like a missing key. For roles, an unknown
// text, a value of another type and a missing key all read as 0.
TEST(HandlerRankAndRole, ReadAsDeclaredIgnoringCaseWithTheirDefaults) {
  const struct {
    const char* entry;
    QBHandlerRank rank;
    QBRolesMask role;
  } cases[] = {
      {"{}", kQBHandlerRankDefault, 0},
      {"{QBHandlerRank = None; KRBundleTypeRole = none;}", kQBHandlerRankNone, kQBRolesNone},
      {"{QBHandlerRank = alternate; KRBundleTypeRole = VIEWER;}", kQBHandlerRankAlternate, kQBRolesViewer},
      {"{QBHandlerRank = Default; KRBundleTypeRole = Editor;}", kQBHandlerRankDefault, kQBRolesEditor},
      {"{QBHandlerRank = OWNER; KRBundleTypeRole = shell;}", kQBHandlerRankOwner, kQBRolesShell},
      {"{QBHandlerRank = Best; KRBundleTypeRole = qzimporter;}", kQBHandlerRankNone, kQBRolesImporter},
      {"{QBHandlerRank = (Owner); KRBundleTypeRole = ZYGenerator;}", kQBHandlerRankDefault, kQBRolesGenerator},
      {"{QBHandlerRank = <03>; KRBundleTypeRole = Reader;}", kQBHandlerRankDefault, 0},
      {"{KRBundleTypeRole = (Viewer);}", kQBHandlerRankDefault, 0},
  };
  for (const auto& c : cases) {
    kr::Ref<KRDictionaryRef> entry = dictionary(c.entry);
    ASSERT_TRUE(entry) << c.entry;
    EXPECT_EQ(_QBGetHandlerRankFromDictKey(entry.get(), KRSTR("QBHandlerRank")), c.rank) << c.entry;
    EXPECT_EQ(_QBGetRoleFromDictKey(entry.get(), KRSTR("KRBundleTypeRole")), c.role) << c.entry;
  }
  // A null entry behaves like an entry without the key, and for the rank even the key may be null.
  EXPECT_EQ(_QBGetHandlerRankFromDictKey(nullptr, nullptr), kQBHandlerRankDefault);
  EXPECT_EQ(_QBGetRoleFromDictKey(nullptr, KRSTR("KRBundleTypeRole")), 0);
}

// Expected flags are sums of bits. 0x20 marks a document type and is in every row that yields a
// claim; 0x23 adds 0x1 and 0x2 for the no-override default, which counts only for a bundle with
// secured system content; 0x24 adds 0x4 for "orvane-internal". An application without a readable
// role becomes a Viewer, whereas a framework gets None and loses an entry that asks for Editor.
TEST_F(ClaimRegistration, DocumentTypeFlagsRolesAndRanks) {
  // All bits set cannot be mistaken for one of the expected flag values in the table.
  constexpr uint32_t kNoClaim = 0xFFFFFFFF;
  // The identifier rows fix the edges of the library-delegate rule: the "com.orvane." prefix is
  // matched ignoring case, needs something after it, and counts only when a delegate is named too.
  // A delegate with another identifier even cancels the internal flag of its bundle.
  const struct {
    const char* entry;
    BundleShape bundle;
    uint32_t flags;  // kNoClaim: the entry is passed over
    QBRolesMask roles;
    QBHandlerRank rank;
  } cases[] = {
      {"{}", {}, 0x20, kQBRolesViewer, kQBHandlerRankDefault},
      {"{KRBundleTypeRole = editor; QBHandlerRank = owner;}", {}, 0x20, kQBRolesEditor, kQBHandlerRankOwner},
      {"{KRBundleTypeRole = Poet; QBHandlerRank = Best;}", {}, 0x20, kQBRolesViewer, kQBHandlerRankNone},
      {"{}", {.bundleClass = kQBBundleClassFramework}, 0x20, kQBRolesNone, kQBHandlerRankDefault},
      {"{KRBundleTypeRole = Editor;}", {.bundleClass = kQBBundleClassFramework}, kNoClaim, 0, 0},
      {"{KRBundleTypeRole = QZImporter;}", {.bundleClass = kQBBundleClassQZImporter}, 0x20, kQBRolesImporter,
       kQBHandlerRankDefault},
      {"{QBTypeIsPackage = YES; QBDefaultShareModeCollaboration = 1;}", {}, 0x828, kQBRolesViewer,
       kQBHandlerRankDefault},
      {"{QBIsOrvaneDefaultForType = YES;}", {}, 0x21, kQBRolesViewer, kQBHandlerRankDefault},
      {"{QBIsOrvaneDefaultNoOverrideForType = YES;}", {}, 0x20, kQBRolesViewer, kQBHandlerRankDefault},
      {"{QBIsOrvaneDefaultNoOverrideForType = YES;}", {.baseFlags = kQBBundleBaseFlagIsSecuredSystemContent}, 0x23,
       kQBRolesViewer, kQBHandlerRankDefault},
      {"{}", {.baseFlags = kQBBundleBaseFlagOrvaneInternal}, 0x24, kQBRolesViewer, kQBHandlerRankDefault},
      {"{RZDocumentClass = 0;}", {}, 0x220, kQBRolesViewer, kQBHandlerRankDefault},
      {"{RZResolvesUbiquitousConflicts = YES;}", {}, 0x220, kQBRolesViewer, kQBHandlerRankDefault},
      {"{_QBIconPath = Icons/doc.png; KRBundleTypeIconFile = doc;}", {}, 0x1020, kQBRolesViewer,
       kQBHandlerRankDefault},
      {"{_QBIconPath = Icons/doc.png; KRBundleTypeIconSystemGenerated = YES;}", {}, 0x20, kQBRolesViewer,
       kQBHandlerRankDefault},
      // The library-delegate rule decides "orvane-internal" by the entry alone.
      {"{_QBBundleLibraryDelegate = D; KRBundleIdentifier = com.orvane.viewer;}", {}, 0x24, kQBRolesViewer,
       kQBHandlerRankDefault},
      {"{_QBBundleLibraryDelegate = D; KRBundleIdentifier = COM.Orvane.Viewer;}", {}, 0x24, kQBRolesViewer,
       kQBHandlerRankDefault},
      {"{_QBBundleLibraryDelegate = D; KRBundleIdentifier = org.example.viewer;}",
       {.baseFlags = kQBBundleBaseFlagOrvaneInternal}, 0x20, kQBRolesViewer, kQBHandlerRankDefault},
      {"{_QBBundleLibraryDelegate = D; KRBundleIdentifier = com.orvane.;}", {}, 0x20, kQBRolesViewer,
       kQBHandlerRankDefault},
      {"{KRBundleIdentifier = com.orvane.viewer;}", {}, 0x20, kQBRolesViewer, kQBHandlerRankDefault},
  };
  for (const auto& c : cases) {
    // A new bundle for each row, so that claims() holds nothing from the row before and the size
    // check below can demand exactly one.
    const QBBundleID unit = addBundle(c.bundle);
    ASSERT_EQ(documentTypes(unit, (std::string("(") + c.entry + ")").c_str(), 0), 0) << c.entry;
    const std::vector<VXStoreUnitID> stored = claims();
    // An entry that is passed over is no error: the call above has already been required to return
    // 0, and only the missing claim shows it.
    if (c.flags == kNoClaim) {
      EXPECT_TRUE(stored.empty()) << c.entry;
      continue;
    }
    ASSERT_EQ(stored.size(), 1u) << c.entry;
    const QBClaimData found = claim(stored[0]);
    EXPECT_EQ(found.flags, c.flags) << c.entry;
    EXPECT_EQ(found.roles, c.roles) << c.entry;
    EXPECT_EQ(found.rank, c.rank) << c.entry;
    EXPECT_EQ(found.bundle, unit) << c.entry;
  }
}

TEST_F(ClaimRegistration, DocumentTypeNamesIconsAndCallerFlags) {
  const QBBundleID unit = addBundle();
  // The outer key is the declared name and the inner keys are languages. The declared name itself
  // stays the default value, and the French text is found through it.
  kr::Ref<KRDictionaryRef> localizations = dictionary("{\"Viewer Document\" = {fr = \"Document de Viewer\";};}");
  ASSERT_EQ(documentTypes(unit,
                          "({KRBundleTypeName = \"Viewer Document\"; KRBundleTypeIconFile = Doc; QBIconName = DocIcon;"
                          "  _QBBundleLibraryDelegate = ViewerDelegate;})",
                          kQBClaimFlagDefaultAppsClaim | kQBClaimFlagRelaxedDefaultAppsClaim, localizations.get()),
            0);
  ASSERT_EQ(claims().size(), 1u);
  const QBClaimData found = claim(claims()[0]);
  // 0x6020 is 0x20 for the document type plus the two flags passed by the caller, which are merged
  // into the claim. Naming a delegate without an identifier does not add 0x4.
  EXPECT_EQ(found.flags, 0x6020u);
  EXPECT_EQ(defaultName(found), "Viewer Document");
  const Quaybell::LocalizedString* name = Quaybell::LocalizedString::Get(scratch, found.localizedNames);
  ASSERT_TRUE(name);
  kr::Ref<KRDictionaryRef> all = name->getAllUnsafeLocalizations(scratch, nullptr, nullptr, nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(KRDictionaryGetValue(all.get(), KRSTR("fr")))), "Document de Viewer");
  EXPECT_EQ(scratch.text(found.iconFiles), "Doc");
  EXPECT_EQ(scratch.text(found.iconName), "DocIcon");
  EXPECT_EQ(scratch.text(found.delegate), "ViewerDelegate");
  EXPECT_EQ(found.bindingList, 0u) << "no tags, no list";
}

// The five entries take different paths: type identifiers win over the older keys; older keys are
// folded, with duplicates removed; a Shell drops application types and codes; and an empty type
// list still suppresses the older keys. Extensions, MIME types and type identifiers are
// lower-cased, but OS types keep their case, as JPEG shows.
TEST_F(ClaimRegistration, DocumentTypeTagsAreBoundLowerCasedAndShellsSkipApplications) {
  const QBBundleID unit = addBundle();
  ASSERT_EQ(documentTypes(unit,
                          "({QBItemContentTypes = (Public.JPEG, <07>, com.example.Doc); KRBundleTypeExtensions = (x);},"
                          " {KRBundleTypeExtensions = (JPG, jpg, <03>); KRBundleTypeOSTypes = (JPEG, \"????\", <05>);"
                          "  KRBundleTypeMIMETypes = (Image/JPEG);},"
                          " {KRBundleTypeRole = Shell; QBItemContentTypes = (com.orvane.APPLICATION, public.folder);},"
                          " {KRBundleTypeRole = Shell; KRBundleTypeExtensions = (APP, sh); KRBundleTypeOSTypes = "
                          "(APPL, FNDR, TEXT);},"
                          " {QBItemContentTypes = (); KRBundleTypeExtensions = (never);})"),
            0);
  const std::vector<VXStoreUnitID> stored = claims();
  ASSERT_EQ(stored.size(), 5u);
  const std::string jwx = debugName(scratch, kQBBindingMapJWX), ext = debugName(scratch, kQBBindingMapExtension),
                    os = debugName(scratch, kQBBindingMapOSType), mime = debugName(scratch, kQBBindingMapMIME);
  EXPECT_EQ(tags(stored[0]), (std::vector<std::string>{jwx + ":public.jpeg", jwx + ":com.example.doc"}))
      << "the type identifiers alone: the older keys are not read";
  // The tags are counted one by one, which leaves the order between the kinds open; the size check
  // then rules out extras. JPG and jpg fold to a single jpg, so three tags remain out of seven
  // listed elements.
  const std::vector<std::string> legacy = tags(stored[1]);
  EXPECT_EQ(std::count(legacy.begin(), legacy.end(), ext + ":jpg"), 1);
  EXPECT_EQ(std::count(legacy.begin(), legacy.end(), os + ":JPEG"), 1);
  EXPECT_EQ(std::count(legacy.begin(), legacy.end(), mime + ":image/jpeg"), 1);
  EXPECT_EQ(legacy.size(), 3u) << "neither the code of no code nor non-text elements are bound";
  EXPECT_EQ(tags(stored[2]), (std::vector<std::string>{jwx + ":public.folder"}));
  // APP, APPL and FNDR are dropped because the role is Shell, and "APP" is matched ignoring case.
  // What is left of five elements is sh and TEXT.
  const std::vector<std::string> shell = tags(stored[3]);
  EXPECT_EQ(shell.size(), 2u);
  EXPECT_EQ(std::count(shell.begin(), shell.end(), ext + ":sh"), 1);
  EXPECT_EQ(std::count(shell.begin(), shell.end(), os + ":TEXT"), 1);
  EXPECT_EQ(claim(stored[4]).bindingList, 0u) << "an empty type list gives no list, whatever else is listed";

  // The same bindings seen from the other side: tags() read the list kept by the claim, while
  // these look up the tag in the database-wide map. A registered claim has to appear in both.
  EXPECT_EQ(boundUnder(kQBBindingMapExtension, "jpg"), std::vector<VXStoreUnitID>{stored[1]});
  EXPECT_EQ(boundUnder(kQBBindingMapJWX, "public.jpeg"), std::vector<VXStoreUnitID>{stored[0]});
  EXPECT_EQ(boundUnder(kQBBindingMapMIME, "image/jpeg"), std::vector<VXStoreUnitID>{stored[1]});
  EXPECT_TRUE(boundUnder(kQBBindingMapExtension, "never").empty());
  EXPECT_EQ(storedFlags(unit) & kQBBundleFlagWildcard, 0u);
}

// The two older spellings, "*" and "****", share one claim flag, and a wildcard type identifier
// sets another. In all three cases the bundle gets the same wildcard flag, while an ordinary type
// sets neither.
TEST_F(ClaimRegistration, WildcardsMarkTheClaimAndTheBundle) {
  // A type identifier whose active declaration is a wildcard type.
  static VXStringID wildcardType = 0;
  wildcardType = scratch.string("public.item");
  Quaybell::TypeServices fakes;
  fakes._JWGetActiveTypeForIdentifier = [](_QBDatabase*, VXStringID identifier, VXStoreUnitID* outType) -> const void* {
    // Static, so the pointer handed back remains valid after the lambda returns. Words not listed
    // are zero.
    static uint32_t words[16] = {0, 1, 0x0201};
    *outType = identifier == wildcardType ? 0x40 : 0;
    return identifier == wildcardType ? words : nullptr;
  };
  qbtest::ScopedHooks<Quaybell::TypeServices> installed(fakes);
  const struct {
    const char* entry;
    QBClaimFlags flag;
  } cases[] = {
      {"({KRBundleTypeExtensions = (\"*\");})", kQBClaimFlagLegacyWildcard},
      {"({KRBundleTypeOSTypes = (\"****\");})", kQBClaimFlagLegacyWildcard},
      {"({QBItemContentTypes = (Public.Item);})", kQBClaimFlagTypeIdentifierWildcard},
      {"({QBItemContentTypes = (public.text);})", 0},
  };
  for (const auto& c : cases) {
    // The wildcard flag stays on the stored bundle, so sharing one bundle between rows would let
    // an earlier row satisfy or spoil a later one.
    const QBBundleID unit = addBundle();
    ASSERT_EQ(documentTypes(unit, c.entry), 0);
    ASSERT_EQ(claims().size(), 1u) << c.entry;
    EXPECT_EQ(claim(claims()[0]).flags, kQBClaimFlagDocumentType | c.flag) << c.entry;
    EXPECT_EQ(storedFlags(unit) & kQBBundleFlagWildcard, c.flag ? QBBundleFlags(kQBBundleFlagWildcard) : QBBundleFlags(0)) << c.entry;
  }
}

TEST_F(ClaimRegistration, AnOrvaneDefaultInTheOlderFormAdoptsTheFirstDeclaredTypeOfItsEarliestTag) {
  // Types bound under the extensions: foo → 0x100 (public.foo), 0x200
  // (public.foo-too); bar → 0x300 (public.bar). A claim unit (kind 2) listed
  // first under foo is passed over.
  static std::map<VXStoreUnitID, std::array<uint32_t, 16>> types;
  types.clear();
  // Word 3 of a type record is where its identifier string is read from; the other words stay
  // zero.
  types[0x100][3] = scratch.string("public.foo");
  types[0x200][3] = scratch.string("public.foo-too");
  types[0x300][3] = scratch.string("public.bar");
  Quaybell::TypeServices fakes;
  fakes._JWTypeGet = [](_QBDatabase*, VXStoreUnitID unit) -> const void* {
    auto found = types.find(unit);
    return found == types.end() ? nullptr : found->second.data();
  };
  qbtest::ScopedHooks<Quaybell::TypeServices> installed(fakes);
  const VXStringID foo = scratch.string("foo"), bar = scratch.string("bar");
  // The order of activation is the order in which the values are met under foo. 0x402 comes first
  // but has kind 2, a claim, so the first type is 0x100 and not 0x200.
  for (uint32_t value : {0x402u, 0x100u, 0x200u})
    ASSERT_EQ(_QBBindableActivate(scratch, value, kQBBindingMapExtension, foo, nullptr, 0), 0);
  ASSERT_EQ(_QBBindableActivate(scratch, 0x300, kQBBindingMapExtension, bar, nullptr, 0), 0);

  const QBBundleID unit = addBundle();
  ASSERT_EQ(documentTypes(unit,
                          "({QBIsOrvaneDefaultForType = YES; KRBundleTypeExtensions = (FOO, bar);},"
                          " {KRBundleTypeExtensions = (foo, bar);})"),
            0);
  ASSERT_EQ(claims().size(), 2u);
  const std::string jwx = debugName(scratch, kQBBindingMapJWX), ext = debugName(scratch, kQBBindingMapExtension);
  // FOO is lower-cased to foo, which is the earliest tag, and its first type is public.foo. That
  // one identifier goes ahead of the older tags; neither public.foo-too nor public.bar, found
  // under the later tag, is added.
  EXPECT_EQ(tags(claims()[0]), (std::vector<std::string>{jwx + ":public.foo", ext + ":foo", ext + ":bar"}));
  EXPECT_EQ(tags(claims()[1]), (std::vector<std::string>{ext + ":foo", ext + ":bar"})) << "no adoption without 0x1";
}

// Two outcomes are kept apart. On platform 2 the claims are stored but their older-form tags are
// not bound, while a snaplet, or platform 6 without open-in-place, gets no document claims at all.
// In each case the call returns 0 and the reason shows only in the log, one line for each entry.
TEST_F(ClaimRegistration, BundlesThatGetNoBindingsOrNoDocumentClaims) {
  // This local string hides the fixture method of the same name within the test; documentTypes
  // still calls the method.
  const std::string entries = "({KRBundleTypeExtensions = (txt);}, {KRBundleTypeMIMETypes = (text/plain);})";
  Log::CaptureSink log;
  {
    // Platform 2 and later: claims without older-form bindings, one line each.
    const QBBundleID unit = addBundle({.platform = 2});
    ASSERT_EQ(documentTypes(unit, entries.c_str()), 0);
    ASSERT_EQ(claims().size(), 2u);
    for (VXStoreUnitID c : claims()) EXPECT_EQ(claim(c).bindingList, 0u);
  }
  size_t lines = 0;
  for (const auto& entry : log.entries())
    lines += entry.text.find("Skipping legacy claim registration for bundle") == 0 &&
             entry.text.find("because it's the wrong platform (is 2)") != std::string::npos;
  EXPECT_EQ(lines, 2u);

  const struct {
    BundleShape bundle;
    const char* line;
  } skipped[] = {
      {{.platform = 6}, "because it is Halden Tressel but does not support open-in-place"},
      {{.flags = kQBBundleFlagSnaplet}, "because it is an Snaplet"},
  };
  for (const auto& c : skipped) {
    // A new sink for each case, so that the exact count of 2 covers the lines of this bundle and
    // not those of the case before.
    Log::CaptureSink capture;
    const QBBundleID unit = addBundle(c.bundle);
    ASSERT_EQ(documentTypes(unit, entries.c_str()), 0);
    EXPECT_TRUE(claims().empty()) << c.line;
    size_t count = 0;
    for (const auto& entry : capture.entries())
      count += entry.text == "Skipping document claims for bundle " + std::to_string(unit) + " " + c.line;
    EXPECT_EQ(count, 2u) << c.line;
  }
  // Platform 6 that opens in place keeps its claims.
  const QBBundleID inPlace = addBundle({.flags = kQBBundleFlagSupportsOpeningInPlace, .platform = 6});
  // Uses a type identifier because the older keys would give no bindings on platform 2 and later.
  ASSERT_EQ(documentTypes(inPlace, "({QBItemContentTypes = (public.text);})"), 0);
  EXPECT_EQ(claims().size(), 1u);
}

TEST_F(ClaimRegistration, ABundleThatMayNotBeOfferedOwnsItsClaimsButNoTagFindsThem) {
  static bool unsupportedFormat = false;
  Quaybell::BundleViabilityServices fakes;
  fakes._QBBundleDataGetUnsupportedFormatFlag = [](_QBDatabase*, const QBBundleData*) -> QBBundleItemFlags {
    return unsupportedFormat ? QBBundleItemFlags(kQBBundleItemHasUnsupportedFormat) : QBBundleItemFlags(0);
  };
  // The format check is replaced, but the location hook points at the library's own function, so
  // the trash, snapshot and generational rows are decided from the bundle flags by that code.
  fakes._QBBundleDataIsInUnsupportedLocation = &_QBBundleDataIsInUnsupportedLocation;
  qbtest::ScopedHooks<Quaybell::BundleViabilityServices> installed(fakes);
  const struct {
    QBBundleFlags flags;
    bool unsupportedFormat;
    const char* tag;
  } cases[] = {
      {kQBBundleFlagInTrash, false, "trash"},
      {kQBBundleFlagInBackupSnapshot, false, "snapshot"},
      {kQBBundleFlagInGenerationalStorage, false, "generational"},
      {0, true, "format"},
      {0, false, "offered"},
  };
  // Each row uses its own tag. The bundles of earlier rows stay in the database, and a shared tag
  // would make the counts from boundUnder() depend on the other rows.
  for (const auto& c : cases) {
    unsupportedFormat = c.unsupportedFormat;
    const QBBundleID unit = addBundle({.flags = c.flags});
    ASSERT_EQ(documentTypes(unit, (std::string("({KRBundleTypeExtensions = (") + c.tag + ");})").c_str()), 0);
    ASSERT_EQ(urlTypes(unit, (std::string("({KRBundleURLSchemes = (") + c.tag + ");})").c_str()), 0);
    ASSERT_EQ(claims().size(), 2u) << c.tag;
    // The claim keeps its own list of tags even when the bundle may not be offered; what is
    // withheld is the entry in the maps, checked below.
    for (VXStoreUnitID stored : claims()) EXPECT_NE(claim(stored).bindingList, 0u) << c.tag;
    const bool offered = std::string(c.tag) == "offered";
    EXPECT_EQ(boundUnder(kQBBindingMapExtension, c.tag).size(), offered ? 1u : 0u) << c.tag;
    EXPECT_EQ(boundUnder(kQBBindingMapURLScheme, c.tag).size(), offered ? 1u : 0u) << c.tag;
  }
  unsupportedFormat = false;
}

TEST_F(ClaimRegistration, BadDeclarationsAreRefusedOrPassedOverAndLeaveNothingBehind) {
  const QBBundleID unit = addBundle();
  kr::Ref<KRDictionaryRef> notAnArray = dictionary("{KRBundleTypeExtensions = (txt);}");
  // The cast gets a dictionary past the compiler, so the refusal has to come from a type check at
  // run time. A null list is also refused for document types, while for URL types null and an
  // empty list both succeed with nothing registered.
  EXPECT_EQ(_QBRegisterDocumentTypes(scratch, unit, &data, reinterpret_cast<KRArrayRef>(notAnArray.get()), nullptr, 0),
            -10817);
  EXPECT_EQ(_QBRegisterDocumentTypes(scratch, unit, &data, nullptr, nullptr, 0), -10817);
  EXPECT_EQ(_QBRegisterURLTypes(scratch, unit, &data, reinterpret_cast<KRArrayRef>(notAnArray.get())), -10817);
  EXPECT_EQ(_QBRegisterURLTypes(scratch, unit, &data, nullptr), 0);
  EXPECT_EQ(_QBRegisterURLTypes(scratch, unit, &data, entries("()").get()), 0);
  {
    Log::CaptureSink log;
    // 1, 2 and three are not dictionaries, which gives three log lines. The good entry stands
    // between them, so going on after a bad element is tested as well.
    EXPECT_EQ(documentTypes(unit, "(1, 2, {KRBundleTypeExtensions = (txt);}, three)"), 0);
    size_t lines = 0;
    for (const auto& entry : log.entries())
      lines += entry.text.find("Unexpected value in document types array, not dictionary as expected, but") == 0;
    EXPECT_EQ(lines, 3u);
  }
  EXPECT_EQ(claims().size(), 1u) << "the good entry among bad ones is registered";
  EXPECT_EQ(urlTypes(unit, "(1, {KRBundleURLSchemes = (wrong);}, (x))"), 0);
  // The same bundle is used throughout this test, so the counts add up: one document claim from
  // before and one URL claim now.
  EXPECT_EQ(claims().size(), 2u);

  // Entries whose tags do not fit the 8 KB buffer (2,046 strings) are skipped whole, with
  // every string they interned given back; the others are still registered.
  std::string many = "(";
  // This makes ext0 to ext2099 plus last, 2,101 different tags, which is above the limit of 2,046.
  for (int i = 0; i < 2100; ++i) many += "ext" + std::to_string(i) + ",";
  many += "last)";
  // The census is taken after the good claims are stored, so that any string or unit left behind
  // by the oversized entries shows up as a difference.
  const tablestest::StoreCensus before = tablestest::StoreCensus::of(scratch.store());
  const std::string named = "KRBundleTypeName = Big; KRBundleTypeIconFile = BigIcon; _QBBundleLibraryDelegate = BigD;";
  // One oversized entry for each of the extension, type identifier and MIME keys. The name, icon
  // file and delegate are there so that there are other strings to give back when the tags fail.
  EXPECT_EQ(documentTypes(unit, ("({" + named + " KRBundleTypeExtensions = " + many + ";}, {" + named +
                                 " QBItemContentTypes = " + many + ";}, {" + named + " KRBundleTypeMIMETypes = " +
                                 many + ";})")
                                    .c_str()),
            0);
  EXPECT_EQ(urlTypes(unit, ("({KRBundleURLName = Big; KRBundleRequiredCapabilities = (a, b); KRBundleURLSchemes = " +
                            many + ";})")
                               .c_str()),
            0);
  EXPECT_EQ(tablestest::StoreCensus::of(scratch.store()).differencesFrom(before), "");
  EXPECT_EQ(documentTypes(unit, ("({KRBundleTypeExtensions = " + many + ";}, {KRBundleTypeExtensions = (fits);})").c_str()),
            0);
  // The document claim, the URL claim and now the one with "fits". ext0 would have fitted in the
  // buffer, yet it is not bound: the entry is dropped as a whole, not cut short at the limit.
  EXPECT_EQ(claims().size(), 3u);
  EXPECT_EQ(boundUnder(kQBBindingMapExtension, "fits").size(), 1u);
  EXPECT_TRUE(boundUnder(kQBBindingMapExtension, "ext0").empty());
}

// With no claims array, a stored claim cannot be attached to its bundle, so it must be taken back
// together with its name, strings and bindings. The two calls report this differently: document
// types log the failure and return 0, URL types return the error.
TEST_F(ClaimRegistration, AClaimWithoutAnOwnerIsNotLeftInTheStore) {
  const QBBundleID unit = addBundle({.withClaimsArray = false});
  const tablestest::StoreCensus before = tablestest::StoreCensus::of(scratch.store());
  Log::CaptureSink log;
  EXPECT_EQ(documentTypes(unit, "({KRBundleTypeName = Doc; KRBundleTypeExtensions = (orphan);})"), 0);
  EXPECT_NE(urlTypes(unit, "({KRBundleURLName = Link; KRBundleURLSchemes = (orphan);})"), 0);
  EXPECT_EQ(tablestest::StoreCensus::of(scratch.store()).differencesFrom(before), "");
  EXPECT_TRUE(boundUnder(kQBBindingMapExtension, "orphan").empty());
  size_t lines = 0;
  for (const auto& entry : log.entries()) lines += entry.text.find("Failed to register document type with error code: ") == 0;
  EXPECT_EQ(lines, 1u);
}

// 0x40 marks a URL type, and 0xC4 is 0x40 with 0x80 for private and 0x4 for internal. A private
// scheme is registered only when it counts as internal, where a named delegate again decides by
// its identifier. Unlike document types, a framework entry without a role is passed over here; it
// has to declare None.
TEST_F(ClaimRegistration, URLTypeClaims) {
  constexpr uint32_t kNoClaim = 0xFFFFFFFF;
  const struct {
    const char* entry;
    BundleShape bundle;
    uint32_t flags;
    QBRolesMask roles;
  } cases[] = {
      {"{KRBundleURLSchemes = (MyApp);}", {}, 0x40, kQBRolesViewer},
      {"{KRBundleURLSchemes = (x); KRBundleTypeRole = Editor; QBIsOrvaneDefaultForScheme = YES;}", {}, 0x41,
       kQBRolesEditor},
      {"{KRBundleURLSchemes = (x); KRBundleURLAlwaysAvailable = YES;}", {}, 0x140, kQBRolesViewer},
      {"{KRBundleURLSchemes = (x); _QBIconPath = i.png;}", {}, 0x1040, kQBRolesViewer},
      {"{KRBundleURLSchemes = (x); KRBundleURLIsPrivate = YES;}", {}, kNoClaim, 0},
      {"{KRBundleURLSchemes = (x); KRBundleURLIsPrivate = YES;}", {.baseFlags = kQBBundleBaseFlagOrvaneInternal},
       0xC4, kQBRolesViewer},
      {"{KRBundleURLSchemes = (x); KRBundleURLIsPrivate = YES; _QBBundleLibraryDelegate = D;"
       " KRBundleIdentifier = com.orvane.mail;}",
       {}, 0xC4, kQBRolesViewer},
      {"{KRBundleURLSchemes = (x); KRBundleURLIsPrivate = YES; _QBBundleLibraryDelegate = D;"
       " KRBundleIdentifier = org.example.mail;}",
       {.baseFlags = kQBBundleBaseFlagOrvaneInternal}, kNoClaim, 0},
      {"{KRBundleURLSchemes = (x);}", {.bundleClass = kQBBundleClassFramework}, kNoClaim, 0},
      {"{KRBundleURLSchemes = (x); KRBundleTypeRole = Viewer;}", {.bundleClass = kQBBundleClassFramework}, kNoClaim,
       0},
      {"{KRBundleURLSchemes = (x); KRBundleTypeRole = None;}", {.bundleClass = kQBBundleClassFramework}, 0x40,
       kQBRolesNone},
      {"{KRBundleURLSchemes = (x);}", {.bundleClass = kQBBundleClassSystemPlaceholder}, 0x40, kQBRolesViewer},
  };
  for (const auto& c : cases) {
    const QBBundleID unit = addBundle(c.bundle);
    EXPECT_EQ(urlTypes(unit, (std::string("(") + c.entry + ")").c_str()), 0) << c.entry;
    if (c.flags == kNoClaim) {
      EXPECT_TRUE(claims().empty()) << c.entry;
      continue;
    }
    ASSERT_EQ(claims().size(), 1u) << c.entry;
    const QBClaimData found = claim(claims()[0]);
    EXPECT_EQ(found.flags, c.flags) << c.entry;
    EXPECT_EQ(found.roles, c.roles) << c.entry;
    EXPECT_EQ(found.rank, kQBHandlerRankDefault) << c.entry;
    EXPECT_EQ(found.iconName, 0u) << c.entry;
  }
  // Works after the loop because bindings of all rows remain in the database, and just one row
  // declares MyApp.
  EXPECT_EQ(boundUnder(kQBBindingMapURLScheme, "myapp").size(), 1u) << "schemes are bound lower-cased";
}

TEST_F(ClaimRegistration, URLTypeNamesCapabilitiesAndSnaplets) {
  const QBBundleID unit = addBundle();
  kr::Ref<KRDictionaryRef> localizations = dictionary("{Link = {fr = Lien;};}");
  ASSERT_EQ(urlTypes(unit,
                     "({KRBundleURLName = Link; KRBundleURLIconFile = LinkIcon; OQRequiredCapabilities = (wifi);"
                     "  KRBundleURLSchemes = (a, b);},"
                     " {KRBundleRequiredCapabilities = (gps, <04>, nfc); OQRequiredCapabilities = (wifi);"
                     "  KRBundleURLSchemes = (c);},"
                     " {KRBundleRequiredCapabilities = wifi; KRBundleURLSchemes = (d);})"),
            0);
  ASSERT_EQ(claims().size(), 3u);
  const QBClaimData first = claim(claims()[0]);
  EXPECT_EQ(defaultName(first), "Link");
  EXPECT_EQ(scratch.text(first.iconFiles), "LinkIcon");
  // Turns a stored string array into texts. The list is adopted, so the reference releases it, and
  // a missing array gives an empty vector through the test in the loop condition.
  const auto texts = [&](VXArrayID array) {
    kr::Ref<KRArrayRef> list = kr::adopt(_QBDatabaseGetStringArray(scratch, array));
    std::vector<std::string> out;
    for (KRIndex i = 0; list && i < KRArrayGetCount(list.get()); ++i)
      out.emplace_back(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(list.get(), i))));
    return out;
  };
  EXPECT_EQ(texts(first.requiredCapabilities), std::vector<std::string>{"wifi"});
  // KRBundleRequiredCapabilities takes precedence, so wifi from the other key is not merged in,
  // and the data element between gps and nfc is dropped. The first entry shows that the other key
  // is used when this one is absent.
  EXPECT_EQ(texts(claim(claims()[1]).requiredCapabilities), (std::vector<std::string>{"gps", "nfc"}));
  EXPECT_EQ(claim(claims()[2]).requiredCapabilities, 0u) << "capabilities that are not a list are absent";
  EXPECT_EQ(boundUnder(kQBBindingMapURLScheme, "b"), std::vector<VXStoreUnitID>{claims()[0]});

  Log::CaptureSink log;
  const QBBundleID snaplet = addBundle({.flags = kQBBundleFlagSnaplet});
  EXPECT_EQ(urlTypes(snaplet, "({KRBundleURLSchemes = (snap);})"), 0);
  // addBundle has replaced data, so this looks at the snaplet's array and not at the three claims
  // above.
  EXPECT_TRUE(claims().empty());
  size_t lines = 0;
  for (const auto& entry : log.entries())
    lines += entry.text == "Skipping URL claims for bundle " + std::to_string(snaplet) + " because it is an Snaplet";
  EXPECT_EQ(lines, 1u);
}

TEST_F(ClaimRegistration, DefaultApplicationsClaim) {
  // Static so that the captureless lambda can read it; the loop below flips it between
  // registrations.
  static bool qualifies = false;
  Quaybell::RegistrationBindingServices fakes;
  // Returning null means that the bundle does not qualify. Otherwise the result is one entry in
  // the form of a document type declaration.
  fakes.QBCopyDefaultAppsClaimForBundle = [](_QBDatabase*, QBBundleID, const QBBundleData*,
                                             KRDictionaryRef) -> kr::Ref<KRDictionaryRef> {
    if (!qualifies) return nullptr;
    return dictionary(
        "{QBItemContentTypes = (com.orvane.default-app.web-browser, com.orvane.default-app.mail-client);"
        " KRBundleTypeRole = Viewer; KRBundleTypeName = \"Default Apps Claim\";}");
  };
  {
    // The least form: no bundle qualifies.
    const QBBundleID unit = addBundle();
    EXPECT_EQ(_QBRegisterDefaultAppsClaims(scratch, unit, &data, nullptr), 0);
    EXPECT_TRUE(claims().empty());
  }
  qbtest::ScopedHooks<Quaybell::RegistrationBindingServices> installed(fakes);
  // The false pass shows that having the hook installed adds nothing by itself; a claim appears
  // only once it returns an entry.
  for (bool q : {false, true}) {
    qualifies = q;
    const QBBundleID unit = addBundle();
    EXPECT_EQ(_QBRegisterDefaultAppsClaims(scratch, unit, &data, nullptr), 0);
    ASSERT_EQ(claims().size(), q ? 1u : 0u);
    if (!q) continue;
    const QBClaimData found = claim(claims()[0]);
    // 0x20 for a document type plus 0x2000 for a default-applications claim: the entry takes the
    // document type path with that flag added.
    EXPECT_EQ(found.flags, 0x2020u);
    EXPECT_EQ(found.roles, kQBRolesViewer);
    EXPECT_EQ(found.rank, kQBHandlerRankDefault);
    EXPECT_EQ(defaultName(found), "Default Apps Claim");
    EXPECT_EQ(boundUnder(kQBBindingMapJWX, "com.orvane.default-app.web-browser").size(), 1u);
    EXPECT_EQ(boundUnder(kQBBindingMapJWX, "com.orvane.default-app.mail-client").size(), 1u);
  }
}

TEST(RegistrationBindingLeastForms, ClaimListsPassUnchanged) {
  kr::Ref<KRDictionaryRef> root = dictionary("{list = ({QBItemContentTypes = (com.orvane.default-app.mail-client);});}");
  KRArrayRef list = static_cast<KRArrayRef>(KRDictionaryGetValue(root.get(), KRSTR("list")));
  // Compares pointers: the same array has to come back, not an equal copy, although its entry
  // names a default-application type. root must stay alive up to here because list is borrowed
  // from it.
  EXPECT_EQ(Quaybell::registrationBindingServices().QBCopyClaimListWithoutClaimsClaimingDefaultAppTypes(list).get(),
            list);
  EXPECT_FALSE(Quaybell::registrationBindingServices().QBCopyClaimListWithoutClaimsClaimingDefaultAppTypes(nullptr));
}

TEST_F(ClaimRegistration, TheTablesRegisterDocumentTypesThroughTheInstalledBody) {
  const QBBundleID unit = addBundle();
  kr::Ref<KRArrayRef> list = entries("({KRBundleTypeExtensions = (tbl);})");
  // Calls through the service table instead of the function itself. The binding checked below
  // shows that the entry in the table does the registration, where a return of 0 alone would not.
  EXPECT_EQ(Quaybell::registrationServices()._QBRegisterDocumentTypes(scratch, unit, &data, list.get(), nullptr, 0),
            0);
  EXPECT_EQ(boundUnder(kQBBindingMapExtension, "tbl").size(), 1u);
}

}  // namespace
