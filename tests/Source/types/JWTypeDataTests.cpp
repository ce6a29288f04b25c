// Type units: identifier syntax, adding from declarations, removal, the
// election of the active declaration, the priority rule and the dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Platform/TestSupport.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/filesystem/QBMimicPreparation.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/tables/QBNodeTypeCodes.h"
#include "Quaybell/tables/QBPluginData.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Source/tables/DumpText.h"
#include "Source/tables/ScopedHooks.h"
#include "Support/GoldenFile.h"
#include "TypeTestSupport.h"
#include "VXStore/VXStoreTable.h"
#include "VXStore/VXString.h"
#include "filesystem/FSMimicPopulator.h"
#include "filesystem/FSMimicSelector.h"
#include "tables/QBBindingServices.h"
#include "tables/QBTypeServices.h"
#include "tables/QBUnitLayout.h"
#include "types/JWNeighbourServices.h"
#include "types/JWTypeData.h"

using namespace typestest;

namespace {

kr::Ref<KRNumberRef> number(int64_t value) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)); }

// The flags of the caller's registration of an application's declaration.
constexpr JWTypeFlags kTrustedExport = kJWTypeFlagTrusted | kJWTypeFlagExported;
// In the elections below this loses to a trusted importer, although it exports.
constexpr JWTypeFlags kUntrustedExport = kJWTypeFlagExported;
constexpr JWTypeFlags kTrustedImport = kJWTypeFlagTrusted;

}  // namespace

TEST(TypeIdentifiers, Syntax) {
  struct Case {
    const char* identifier;
    bool valid, dynamic, declarable;
  };
  // The valid rows have at least two components joined by dots, made of ASCII letters, digits and
  // hyphens, with no empty component and no hyphen at a component's edge. Each invalid row breaks
  // one of these rules: "a..b" has an empty component, "a-.b" a hyphen at an edge, "a_b.c" a
  // character outside the set.
  const Case cases[] = {
      {"a.b", true, false, true},
      {"org.sample.my-type", true, false, true},
      {"A1.b-2.C", true, false, true},
      {"public.x", true, false, true},
      {"abc", false, false, false},
      {"ab", false, false, false},
      {"a..b", false, false, false},
      {"a.b.", false, false, false},
      {".a.b", false, false, false},
      {"a-.b", false, false, false},
      {"a.b-", false, false, false},
      {"-a.b", false, false, false},
      {"a.-b", false, false, false},
      {"a_b.c", false, false, false},
      {"caf\xC3\xA9.b", false, false, false},
      {"a b.c", false, false, false},
      {"dyn.abc", true, true, false},
      {"DYN.Abc", true, true, false},
      {"dyn.a", true, true, false},
      {"dyn.", false, false, false},      // 4 characters: not dynamic
      {"dyn._x", false, true, false},     // dynamic prefix, invalid syntax
      {"public.", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    kr::Ref<KRStringRef> identifier = str(c.identifier);
    EXPECT_EQ(bool(_JWTypeIdentifierIsValid(identifier.get())), c.valid);
    EXPECT_EQ(bool(_JWTypeIdentifierIsDynamic(identifier.get())), c.dynamic);
    EXPECT_EQ(bool(_JWTypeIdentifierIsDeclarable(identifier.get())), c.declarable);
  }
  EXPECT_FALSE(_JWTypeIdentifierIsValid(nullptr));
  // A number in place of a string is refused by its type. The temporary lives until the end of the
  // full expression, so the bare pointer is good for the length of the call.
  EXPECT_FALSE(_JWTypeIdentifierIsValid(reinterpret_cast<KRStringRef>(number(1).get())));
}

// Separates three outcomes: a declaration with a bad identifier fails with -10817, a missing or
// wrongly typed declaration adds nothing but returns 0, and a missing database returns -50.
TEST(TypeUnits, DeclarationsThatAreRefused) {
  TypeDatabase db;
  const QBBundleID app = db.addBundle();
  struct Case {
    const char* name;
    kr::Ref<KRDictionaryRef> declaration;
    OSStatus status;
  };
  // Built by hand, because the declaration helper writes the identifier as text and this case
  // needs a number there.
  kr::Ref<KRMutableDictionaryRef> numeric =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(numeric.get(), KRSTR("JWTypeIdentifier"), number(7).get());
  kr::Ref<KRDictionaryRef> empty = kr::adopt(KRDictionaryCreate(nullptr, nullptr, nullptr, 0, nullptr, nullptr));
  const Case cases[] = {
      {"dynamic", declaration("dyn.abc"), -10817},
      {"one component", declaration("abc"), -10817},
      {"empty last component", declaration("public."), -10817},
      {"identifier not text", kr::Ref<KRDictionaryRef>(numeric.get()), -10817},
      {"no identifier", empty, -10817},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The start value 99 makes the later 0 mean something: a failing call has to clear the output,
    // not leave it alone.
    JWTypeID unit = 99;
    EXPECT_EQ(_JWTypeAddWithDeclarationDictionary(db, c.declaration.get(), nullptr, kTrustedExport, app, &unit),
              c.status);
    EXPECT_EQ(unit, 0u);
  }
  // No declaration, or one that is not a dictionary, adds nothing and is no failure.
  JWTypeID unit = 99;
  EXPECT_EQ(_JWTypeAddWithDeclarationDictionary(db, nullptr, nullptr, 0, app, &unit), 0);
  EXPECT_EQ(unit, 0u);
  EXPECT_EQ(_JWTypeAddWithDeclarationDictionary(db, reinterpret_cast<KRDictionaryRef>(KRSTR("public.x")), nullptr, 0,
                                                app, &unit),
            0);
  EXPECT_EQ(db.unitCount(db.schema().utypeTable), 0u);
  EXPECT_EQ(_JWTypeAddWithDeclarationDictionary(nullptr, declaration("public.x").get(), nullptr, 0, app, &unit), -50);
}

TEST(TypeUnits, FieldsFromTheDeclaration) {
  TypeDatabase db;
  const QBBundleID app = db.addBundle();
  const QBSchema& schema = db.schema();

  // Identifiers are stored lower-cased; the prefix table sets its flags.
  const JWTypeID thing = db.declare(declaration("org.Sample.Thing"), kTrustedExport, app);
  ASSERT_NE(thing, 0u);
  EXPECT_EQ(db.identifierOf(thing), "org.sample.thing");
  // The same identifier in another case joins the first one's list instead of starting its own. As
  // an importer it loses to the exporter, which stays in front.
  const JWTypeID later = db.declare(declaration("ORG.SAMPLE.THING"), kTrustedImport, app);
  EXPECT_EQ(db.declarations("org.sample.thing"), (std::vector<JWTypeID>{thing, later}));
  // The caller passes no flags here, so the public mark can only come from the identifier,
  // whatever its case.
  EXPECT_TRUE(db.flags(db.declare(declaration("public.x"), 0, app)) & kJWTypeFlagPublic);
  EXPECT_TRUE(db.flags(db.declare(declaration("PUBLIC.Y"), 0, app)) & kJWTypeFlagPublic);
  EXPECT_FALSE(db.flags(thing) & kJWTypeFlagPublic);
  EXPECT_TRUE(db.flags(db.declare(declaration(std::string(kJWTypeForeignTypesPrefix) + "doc"), 0, app)) &
              kJWTypeFlagInvalidRedeclaration);
  EXPECT_TRUE(db.flags(db.declare(declaration("NET.OTHERVENDOR.MESSENGER.FILETRANSFER.Clip"), 0, app)) &
              kJWTypeFlagInvalidRedeclaration);

  // The caller's own flags pass; what the election or the declaration
  // decides does not.
  const JWTypeID asked = db.declare(declaration("org.sample.asked"),
                                    kJWTypeFlagOverridesPellmark | kJWTypeFlagPublic | kJWTypeFlagOrvaneInternal, app);
  // Of the three flags asked for, only kJWTypeFlagOrvaneInternal survives. The override mark
  // belongs to the election, the public mark to the identifier, and the active mark is added
  // because the declaration is alone.
  EXPECT_EQ(db.flags(asked), kJWTypeFlagOrvaneInternal | kJWTypeFlagActive);

  // Every field a declaration can fill.
  kr::Ref<KRDictionaryRef> icons = dictionaryOf(KRSTR("Small"), KRSTR("s.png"));
  // Chosen to show losses as well as gains: FUL and ful are one extension, two of the classes are
  // not kept as tags, and the wildcard mark comes from a declaration that is not the core's.
  const JWTypeID full = db.declare(
      declaration("org.sample.full", {"public.data", "ORG.Sample.Base"},
                  {extensions({"FUL", "ful"}), mimeTypes({"Application/X-Full"}), osTypes({"FuLL"}),
                   {"com.orvane.rzpboard-type", {"Full Pasteboard"}},
                   {"public.url-scheme", {"full"}},
                   {"com.orvane.uniform-type-identifier", {"org.sample.other"}}},
                  {{"JWTypeVersion", number(3).get()},
                   {"JWTypeIsWildcard", kKRBooleanTrue},
                   {"JWTypeIconFile", KRSTR("Full.icns")},
                   {"JWTypeIconName", KRSTR("FullIcon")},
                   {"JWTypeGlyphName", KRSTR("FullGlyph")},
                   {"JWTypeIcons", icons.get()},
                   {"JWTypeDescription", KRSTR("Full document")},
                   {"JWKEXTIdentifier", KRSTR("org.sample.kext")},
                   {"JWTypeReferenceURL", KRSTR("https://example.org/full")}}),
      kTrustedExport, app);
  ASSERT_NE(full, 0u);
  const _JWTypeData data = *db.unit(full);
  // JWTypeVersion set the version flag and JWKEXTIdentifier the KEXT flag. The comparison is
  // exact, so it also proves that the wildcard mark was dropped.
  EXPECT_EQ(data.flags, kTrustedExport | kJWTypeFlagActive | kJWTypeFlagHasVersion | kJWTypeFlagKEXTIcon);
  EXPECT_EQ(data.version, 3);
  EXPECT_EQ(data.generation, 1u);
  EXPECT_EQ(data.declaringUnit, app);
  EXPECT_EQ(db.text(data.iconFile), "Full.icns");
  EXPECT_EQ(db.text(data.iconName), "FullIcon");
  EXPECT_EQ(db.text(data.glyphName), "FullGlyph");
  EXPECT_EQ(db.text(data.kextIdentifier), "org.sample.kext");
  EXPECT_EQ(db.text(data.referenceURL), "https://example.org/full");
  EXPECT_NE(data.icons, 0u);
  EXPECT_NE(data.localizedDescription, 0u);
  // Parents lower-cased under the type-identifier class.
  std::vector<std::string> parents;
  _QBBindingListEnumerate(db, data.conformsTo, [&](VXStringID tagClass, VXStringID parent, bool*) {
    EXPECT_EQ(db.text(tagClass), "com.orvane.uniform-type-identifier");
    parents.push_back(db.text(parent));
  });
  EXPECT_EQ(parents, (std::vector<std::string>{"public.data", "org.sample.base"}));
  // Tags of the six tag classes only; case folded where the map ignores it.
  std::vector<std::string> tags;
  _QBBindingListEnumerate(db, data.tags, [&](VXStringID tagClass, VXStringID tag, bool*) {
    tags.push_back(db.text(tagClass) + "=" + db.text(tag));
  });
  // The order of the tag classes within the list is not part of what is checked, so the result is
  // sorted first and the expected list is written in that order.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"com.orvane.ostype=FuLL", "com.orvane.rzpboard-type=Full Pasteboard",
                                            "public.filename-extension=ful", "public.mime-type=application/x-full"}));
  // The wildcard mark is the core's alone.
  EXPECT_EQ(db.typesForTag("public.url-scheme", "full"), std::vector<JWTypeID>{});
  // The same key as in full, but with the core's flags, and now the mark stays.
  const JWTypeID core = db.declare(declaration("org.sample.wild", {}, {}, {{"JWTypeIsWildcard", kKRBooleanTrue}}),
                                   kPellmarkFlags, app);
  EXPECT_TRUE(db.flags(core) & kJWTypeFlagWildcard);

  // "_QBIconPath" wins over the icon file and marks the path relative.
  const JWTypeID relative = db.declare(
      declaration("org.sample.rel", {}, {},
                  {{"_QBIconPath", KRSTR("Resources/Rel.icns")}, {"JWTypeIconFile", KRSTR("ignored.icns")},
                   {"JWKEXTIdentifier", number(1).get()}}),
      0, app);
  EXPECT_EQ(db.text(db.unit(relative)->iconFile), "Resources/Rel.icns");
  // The KEXT flag follows from the key being there, even with a number as its value; the
  // identifier field below stays 0 in that case.
  EXPECT_EQ(db.flags(relative) & (kJWTypeFlagRelativeIconPath | kJWTypeFlagKEXTIcon),
            kJWTypeFlagRelativeIconPath | kJWTypeFlagKEXTIcon);
  EXPECT_EQ(db.unit(relative)->kextIdentifier, 0u);  // a value that is not text names no extension

  // A conformance list with a number binds only its strings.
  kr::Ref<KRMutableArrayRef> mixed = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  // The number stands first, so code that gave up at the first element of another type would lose
  // public.text as well.
  KRArrayAppendValue(mixed.get(), number(5).get());
  KRArrayAppendValue(mixed.get(), KRSTR("public.text"));
  const JWTypeID numbers = db.declare(declaration("org.sample.numbers", {}, {}, {{"JWTypeConformsTo", mixed.get()}}),
                                      0, app);
  uint32_t parentCount = 0;
  _QBBindingListEnumerate(db, db.unit(numbers)->conformsTo, [&](VXStringID, VXStringID, bool*) { ++parentCount; });
  EXPECT_EQ(parentCount, 1u);
  (void)schema;
}

// When a declaration names a library delegate, its bundle identifier alone decides the internal
// flag and the caller's is ignored. Otherwise the caller's flag is kept.
TEST(TypeUnits, LibraryDelegatesSayWhoseTheyAre) {
  TypeDatabase db;
  const QBBundleID app = db.addBundle();
  struct Case {
    const char* bundleIdentifier;  // null: none
    JWTypeFlags callerFlags;
    bool internal;
  };
  // The first two rows ask for no flag and get it; the other three ask for it and lose it. The
  // prefix compares without case.
  const Case cases[] = {
      {"com.orvane.library", 0, true},
      {"COM.ORVANE.Library", 0, true},
      {"com.orvane.", kJWTypeFlagOrvaneInternal, false},  // must be longer than the prefix
      {"org.other.library", kJWTypeFlagOrvaneInternal, false},
      {nullptr, kJWTypeFlagOrvaneInternal, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundleIdentifier ? c.bundleIdentifier : "(none)");
    std::vector<std::pair<std::string, KRTypeRef>> extra = {{"_QBBundleLibraryDelegate", KRSTR("org.sample.delegate")}};
    // extra holds bare pointers, so the string needs an owner that lives until declare returns. A
    // null here leaves the bundle identifier key out altogether.
    kr::Ref<KRStringRef> identifier = c.bundleIdentifier ? str(c.bundleIdentifier) : nullptr;
    if (identifier) extra.push_back({"KRBundleIdentifier", identifier.get()});
    const JWTypeID unit = db.declare(declaration("org.sample.lib" + std::to_string(n++), {}, {}, extra), c.callerFlags, app);
    EXPECT_EQ(bool(db.flags(unit) & kJWTypeFlagOrvaneInternal), c.internal);
  }
  // Without a delegate the caller's flag stands.
  EXPECT_TRUE(db.flags(db.declare(declaration("org.sample.plain"), kJWTypeFlagOrvaneInternal, app)) &
              kJWTypeFlagOrvaneInternal);
}

// Checks that an add which fails midway takes back everything it made: the type unit, its lists,
// its text and property list units, and its strings.
TEST(TypeUnits, AFailedAddLeavesNothingBehind) {
  TypeDatabase db;
  const QBBundleID app = db.addBundle();
  const QBSchema& schema = db.schema();
  // This one stays through both failures. It makes the type count below start above zero, and at
  // the end its extension must still lead to it.
  const JWTypeID existing = db.declare(declaration("org.sample.keep", {"public.data"}, {extensions({"kep"})}),
                                       kTrustedExport, app);
  ASSERT_NE(existing, 0u);
  // Counted once, after the good declaration, so each failing case must bring the tables back to
  // exactly these numbers.
  const uint32_t types = db.unitCount(schema.utypeTable);
  const uint32_t lists = db.unitCount(schema.bindingListTable);
  const uint32_t strings = db.unitCount(schema.localizedStringTable);
  const uint32_t plists = db.unitCount(schema.propertyListTable);

  // 2,100 tags of 4 bytes each do not fit the 8,184 bytes of a list.
  std::vector<std::string> many;
  // The texts run from x0 to x2099. 2,100 × 4 = 8,400 bytes, 216 more than a list can hold. The
  // second case uses the same texts as parents.
  for (int i = 0; i < 2100; ++i) many.push_back("x" + std::to_string(i));
  kr::Ref<KRDictionaryRef> icons = dictionaryOf(KRSTR("k"), KRSTR("v"));
  struct Case {
    const char* name;
    kr::Ref<KRDictionaryRef> declaration;
  };
  // The two cases fail at different lists. Each carries a description, and the first also icons
  // and an icon name, so that several kinds of units and strings can be looked for afterwards.
  const Case cases[] = {
      {"full tag list", declaration("org.sample.full-tags", {"public.data"}, {extensions(many)},
                                    {{"JWTypeDescription", KRSTR("Failing")}, {"JWTypeIcons", icons.get()},
                                     {"JWTypeIconName", KRSTR("org.sample.failing-icon")}})},
      {"full parent list", declaration("org.sample.full-parents", many, {extensions({"fpl"})},
                                       {{"JWTypeDescription", KRSTR("Failing")}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OSStatus status = 0;
    EXPECT_EQ(db.declare(c.declaration.get(), kTrustedExport, app, &status), 0u);
    EXPECT_EQ(status, -10817);
    EXPECT_EQ(db.unitCount(schema.utypeTable), types);
    EXPECT_EQ(db.unitCount(schema.bindingListTable), lists);
    EXPECT_EQ(db.unitCount(schema.localizedStringTable), strings);
    EXPECT_EQ(db.unitCount(schema.propertyListTable), plists);
    // Strings only the failed unit held are gone again.
    for (const char* text : {"org.sample.full-tags", "org.sample.full-parents", "x7", "org.sample.failing-icon", "fpl"})
      EXPECT_EQ(_VXGetStringForCharacters(db.store(), text, uint32_t(std::strlen(text))), 0u) << text;
  }
  EXPECT_EQ(db.forExtension("kep"), existing);
}

// The cases of the priority rule: two declarations of one identifier in the
// order added, and which is active afterwards.
TEST(TypeElections, PriorityOfDeclarations) {
  struct Side {
    JWTypeFlags flags;
    std::vector<std::string> extensions;
    bool ownBundle = true;  // else the first side's bundle
  };
  struct Case {
    const char* name;
    Side first, second;
    bool secondWins;
    // True in a single row: an exporter that displaces the core's non-exported declaration by
    // covering all its tags.
    bool secondOverridesPellmark = false;
  };
  // The first side is declared alone and so is active when the second challenges it. The two rows
  // about the core's tags differ in one thing: {aaa, bbb} covers the core's {aaa} and wins, while
  // {aaa} lacks ccc from {aaa, ccc} and loses. In the first row trust counts for more than
  // exporting.
  const Case cases[] = {
      {"trusted over untrusted", {kUntrustedExport, {"aaa"}}, {kTrustedImport, {"bbb"}}, true},
      {"untrusted never over trusted", {kTrustedImport, {"aaa"}}, {kUntrustedExport, {"aaa", "bbb"}}, false},
      {"exporter over a plain importer", {kTrustedImport, {"aaa"}}, {kTrustedExport, {"bbb"}}, true},
      {"exporter with the core's tags", {kPellmarkFlags & ~kJWTypeFlagExported, {"aaa"}},
       {kTrustedExport, {"aaa", "bbb"}}, true, true},
      {"exporter without all the core's tags", {kPellmarkFlags & ~kJWTypeFlagExported, {"aaa", "ccc"}},
       {kTrustedExport, {"aaa"}}, false},
      {"same bundle, same flags: the first stays", {kTrustedExport, {"aaa"}}, {kTrustedExport, {"bbb"}, false}, false},
      {"core over any other", {kTrustedExport, {"aaa"}}, {kJWTypeFlagCore | kJWTypeFlagTrusted, {"bbb"}}, true},
      {"maker's own over another's", {kTrustedExport, {"aaa"}},
       {kTrustedExport | kJWTypeFlagOrvaneInternal, {"bbb"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each row, since all rows use one identifier and would otherwise meet in
    // one election.
    TypeDatabase db;
    const QBBundleID bundleA = db.addBundle();
    // With one bundle for both, no order of bundles can settle the matter, and the earlier
    // declaration stays.
    const QBBundleID bundleB = c.second.ownBundle ? db.addBundle() : bundleA;
    const std::string identifier = "org.sample.contested";
    const JWTypeID a = db.declare(declaration(identifier, {}, {extensions(c.first.extensions)}), c.first.flags, bundleA);
    const JWTypeID b = db.declare(declaration(identifier, {}, {extensions(c.second.extensions)}), c.second.flags,
                                  bundleB);
    ASSERT_TRUE(a && b);
    const JWTypeID winner = c.secondWins ? b : a;
    const JWTypeID loser = c.secondWins ? a : b;
    EXPECT_EQ(db.active(identifier), winner);
    EXPECT_TRUE(db.flags(winner) & kJWTypeFlagActive);
    EXPECT_FALSE(db.flags(loser) & kJWTypeFlagActive);
    // The active declaration stands at the front of the list, even when it was added second.
    EXPECT_EQ(db.declarations(identifier).front(), winner);
    EXPECT_EQ(bool(db.flags(b) & kJWTypeFlagOverridesPellmark), c.secondOverridesPellmark);
    // Only the active declaration's tags are bound.
    for (const std::string& extension : (c.secondWins ? c.second : c.first).extensions)
      EXPECT_EQ(db.forExtension(extension), winner) << extension;
    for (const std::string& extension : (c.secondWins ? c.first : c.second).extensions) {
      // The loser's extension may also be the winner's, as aaa is in the second row, so the test
      // looks for the loser's ID in the list instead of expecting an empty one.
      const std::vector<JWTypeID> bound = db.typesForTag("public.filename-extension", extension);
      EXPECT_EQ(std::count(bound.begin(), bound.end(), loser), 0) << extension;
    }
  }
}

TEST(TypeElections, AnOverrideComparesAsCoreLikeFromThenOn) {
  TypeDatabase db;
  const QBBundleID pellmark = db.addBundle(kQBBundleClassPellmark);
  const QBBundleID app = db.addBundle();
  const QBBundleID other = db.addBundle();
  // Declared without the exported flag, so that an exporter covering its tags may take over.
  const JWTypeID core = db.declare(declaration("org.sample.doc", {}, {extensions({"doc"})}),
                                   kPellmarkFlags & ~kJWTypeFlagExported, pellmark);
  // {doc, docx} covers the core's {doc}, which is the condition for the takeover.
  const JWTypeID winner = db.declare(declaration("org.sample.doc", {}, {extensions({"doc", "docx"})}),
                                     kTrustedExport, app);
  EXPECT_EQ(db.active("org.sample.doc"), winner);
  EXPECT_TRUE(db.flags(winner) & kJWTypeFlagOverridesPellmark);
  EXPECT_FALSE(db.flags(core) & kJWTypeFlagActive);
  // A later exporter with even more tags does not displace it: the winner
  // now compares as core-like, the newcomer does not.
  const JWTypeID newcomer = db.declare(declaration("org.sample.doc", {}, {extensions({"doc", "docx", "dox"})}),
                                       kTrustedExport, other);
  // Had tags alone decided, {doc, docx, dox} would have won over {doc, docx}. The override mark
  // gained in the previous election keeps the winner in place.
  EXPECT_EQ(db.active("org.sample.doc"), winner);
  EXPECT_FALSE(db.flags(newcomer) & (kJWTypeFlagActive | kJWTypeFlagOverridesPellmark));
  EXPECT_EQ(db.forExtension("dox"), 0u);
}

TEST(TypeElections, RemovalElectsAgainAndRebinds) {
  TypeDatabase db;
  const QBBundleID first = db.addBundle();
  const QBBundleID second = db.addBundle();
  // The ranking is a, b, c: trusted exporter, trusted importer, untrusted exporter. a and b share
  // the extension sha, so a removal of a has to hand that tag over, while one is a's alone and
  // must vanish.
  const JWTypeID a = db.declare(declaration("org.sample.shared", {"public.data"}, {extensions({"sha", "one"})}),
                                kTrustedExport, first);
  const JWTypeID b = db.declare(declaration("org.sample.shared", {"public.text"}, {extensions({"sha", "two"})}),
                                kTrustedImport, second);
  const JWTypeID c = db.declare(declaration("org.sample.shared", {}, {extensions({"three"})}), kUntrustedExport,
                                second);
  ASSERT_EQ(db.active("org.sample.shared"), a);
  EXPECT_EQ(db.declarations("org.sample.shared"), (std::vector<JWTypeID>{a, b, c}));

  // Removing an inactive declaration changes no binding of the identifier.
  (void)_JWTypeRemove(db, c);  // unbinding its tags finds lists without it, or none
  EXPECT_EQ(db.declarations("org.sample.shared"), (std::vector<JWTypeID>{a, b}));
  EXPECT_EQ(db.active("org.sample.shared"), a);
  EXPECT_EQ(db.forExtension("one"), a);
  EXPECT_EQ(db.forExtension("three"), 0u);

  // Removing the active one activates the next and binds its tags alone.
  EXPECT_EQ(_JWTypeRemove(db, a), 0);
  EXPECT_EQ(db.active("org.sample.shared"), b);
  EXPECT_EQ(db.forExtension("sha"), b);
  EXPECT_EQ(db.forExtension("two"), b);
  EXPECT_EQ(db.forExtension("one"), 0u);
  EXPECT_TRUE(db.flags(b) & kJWTypeFlagActive);
  // Its conformances stand under its parents only.
  const std::vector<JWTypeID> underText = db.declarations("public.text");
  // Read straight from the map, because db.declarations would leave conformance entries out.
  std::vector<uint32_t> entries;
  _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapJWX, db.string("public.text"),
                                   [&](uint32_t value, bool*) { entries.push_back(value); });
  // The map under a parent holds its children in a marked form, so that a conformance is not taken
  // for a declaration of the parent.
  EXPECT_EQ(entries, std::vector<uint32_t>{_JWTypeData::conformanceIdentifier(b)});
  EXPECT_TRUE(underText.empty());  // conformance entries are not declarations of public.text
  // public.data was a's parent. With a gone nothing may remain under it, or the map would still
  // name a child that no longer exists.
  entries.clear();
  _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapJWX, db.string("public.data"),
                                   [&](uint32_t value, bool*) { entries.push_back(value); });
  EXPECT_TRUE(entries.empty());

  EXPECT_EQ(_JWTypeRemove(db, b), 0);
  EXPECT_EQ(db.active("org.sample.shared"), 0u);
  EXPECT_EQ(db.forExtension("sha"), 0u);
  // The unit is gone, so removing it again fails with -9499.
  EXPECT_EQ(_JWTypeRemove(db, b), -9499);
  EXPECT_EQ(db.unitCount(db.schema().utypeTable), 0u);
}

// An election has to take the old winner's bindings away before the new one can stand alone. This
// test makes the taking away fail and checks that everything is put back.
TEST(TypeElections, AFailedElectionRestoresThePreviousActiveUnit) {
  TypeDatabase db;
  const QBBundleID first = db.addBundle();
  const QBBundleID second = db.addBundle();
  // Untrusted, so that the trusted newcomer below wins on priority and the election gets as far as
  // unbinding.
  const JWTypeID old = db.declare(declaration("org.sample.kept", {"public.data"}, {extensions({"old"})}),
                                  kUntrustedExport, first);
  ASSERT_EQ(db.active("org.sample.kept"), old);
  // A damaged conformance list (a binding list whose length is not its
  // entries') cannot be unbound: the next election fails while taking the
  // old declaration's bindings away.
  const uint32_t damaged[2] = {5, 0};
  const VXStoreUnitID bad = db.addUnit(db.schema().bindingListTable, damaged, sizeof damaged);
  // Writes the damaged list's ID over the four bytes of the conformsTo field, past the type
  // functions, so the binding maps still stand as the good declaration left them.
  ASSERT_EQ(_VXStoreWriteToUnit(db.store(), db.schema().utypeTable, old, offsetof(_JWTypeData, conformsTo), 4, &bad), 0);
  // Taken after the damage, so the comparison at the end counts only what the failed declaration
  // did.
  const uint32_t types = db.unitCount(db.schema().utypeTable);

  OSStatus status = 0;
  EXPECT_EQ(db.declare(declaration("org.sample.kept", {"public.text"}, {extensions({"old", "new"})}), kTrustedExport,
                       second, &status),
            0u);
  EXPECT_NE(status, 0);
  // The old declaration stays active with its tags; the newcomer left
  // nothing behind.
  EXPECT_EQ(db.active("org.sample.kept"), old);
  EXPECT_TRUE(db.flags(old) & kJWTypeFlagActive);
  // Both declarations carry old, so this tag would show if it had been left with the newcomer or
  // with nobody.
  EXPECT_EQ(db.forExtension("old"), old);
  EXPECT_EQ(db.forExtension("new"), 0u);
  EXPECT_EQ(db.unitCount(db.schema().utypeTable), types);
  EXPECT_EQ(db.declarations("org.sample.kept"), std::vector<JWTypeID>{old});
  std::vector<uint32_t> underText;
  _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapJWX, db.string("public.text"),
                                   [&](uint32_t value, bool*) { underText.push_back(value); });
  EXPECT_TRUE(underText.empty());
}

TEST(TypeElections, TagListsOfDifferentIdentifiersFollowThePriorityRule) {
  TypeDatabase db;
  const QBBundleID app = db.addBundle();
  const QBBundleID lesser = db.addBundle();
  // One extension, five identifiers: public and the maker's own come first,
  // the untrusted after the trusted, an invalid redeclaration last whatever
  // else it has.
  const JWTypeID invalid = db.declare(declaration(std::string(kJWTypeForeignTypesPrefix) + "ext", {},
                                                  {extensions({"ext"})}),
                                      kPellmarkFlags | kJWTypeFlagOrvaneInternal, app);
  // The five are added in an order unlike the expected one, so the result can only come from
  // ranking: invalid was added first and has to end last.
  const JWTypeID plain = db.declare(declaration("org.sample.one", {}, {extensions({"ext"})}), kTrustedExport, app);
  const JWTypeID untrusted = db.declare(declaration("org.sample.two", {}, {extensions({"ext"})}), kUntrustedExport, lesser);
  const JWTypeID publicType = db.declare(declaration("public.three", {}, {extensions({"ext"})}), kTrustedExport, app);
  // Differs from plain by the internal flag and by the case of its tag. The extension class
  // ignores case, so EXT, ext and the lookup by Ext meet in one list.
  const JWTypeID internal = db.declare(declaration("org.sample.four", {}, {extensions({"EXT"})}),
                                       kTrustedExport | kJWTypeFlagOrvaneInternal, app);
  EXPECT_EQ(db.typesForTag("public.filename-extension", "Ext"),
            (std::vector<JWTypeID>{publicType, internal, plain, untrusted, invalid}));
}

TEST(TypeElections, TiesBetweenBundlesGoToTheBindingEvaluator) {
  TypeDatabase db;
  const QBBundleID a = db.addBundle();
  const QBBundleID b = db.addBundle();
  {
    // Until binding installs its order, two bundles tie and the first added wins.
    const JWTypeID first = db.declare(declaration("org.sample.tie"), kTrustedExport, a);
    (void)db.declare(declaration("org.sample.tie"), kTrustedExport, b);
    EXPECT_EQ(db.active("org.sample.tie"), first);
  }
  Quaybell::BindingServices order;
  // Prefers the higher bundle ID. b was added after a and its declaration comes second, so it can
  // win only through this function.
  order.BindingEvaluator_compareBundles = [](QBContext*, QBBundleID x, const QBBundleData*, QBBundleID y,
                                             const QBBundleData*) -> int8_t { return x > y ? 1 : -1; };
  qbtest::ScopedHooks<Quaybell::BindingServices> installed(order);
  (void)db.declare(declaration("org.sample.later"), kTrustedExport, a);
  const JWTypeID preferred = db.declare(declaration("org.sample.later"), kTrustedExport, b);
  EXPECT_EQ(db.active("org.sample.later"), preferred);
  // A declaration whose bundle exists beats one whose bundle does not.
  const JWTypeID orphan = db.declare(declaration("org.sample.orphan"), kTrustedExport, 0x7FFFFFFC);
  // The missing bundle's ID is larger than a, so the installed order by itself would favour
  // orphan. That owned wins shows that the missing bundle settles the matter whatever the order
  // says.
  const JWTypeID owned = db.declare(declaration("org.sample.orphan"), kTrustedExport, a);
  EXPECT_EQ(db.active("org.sample.orphan"), owned);
  EXPECT_NE(orphan, owned);
}

// The first argument must carry each tag of the second, compared by class and text.
TEST(TypeUnits, TagsSuperset) {
  TypeDatabase db;
  const QBBundleID app = db.addBundle();
  auto unit = [&](const char* identifier, std::vector<Tags> tags) {
    return db.unit(db.declare(declaration(identifier, {}, tags), kTrustedExport, app));
  };
  const _JWTypeData* none = unit("org.sample.none", {});
  const _JWTypeData* ab = unit("org.sample.ab", {extensions({"a", "b"}), mimeTypes({"x/y"})});
  const _JWTypeData* a = unit("org.sample.a", {extensions({"A"})});
  const _JWTypeData* c = unit("org.sample.c", {extensions({"c"})});
  const _JWTypeData* mime = unit("org.sample.m", {mimeTypes({"X/Y"})});
  const _JWTypeData* os = unit("org.sample.o", {osTypes({"a"})});
  EXPECT_TRUE(_JWTypeTagsAreSuperset(db, ab, a));      // case-insensitive classes compare without case
  EXPECT_TRUE(_JWTypeTagsAreSuperset(db, ab, mime));
  EXPECT_FALSE(_JWTypeTagsAreSuperset(db, ab, c));
  EXPECT_FALSE(_JWTypeTagsAreSuperset(db, ab, os));    // the same text under another class
  EXPECT_TRUE(_JWTypeTagsAreSuperset(db, ab, none));   // nothing to cover
  EXPECT_TRUE(_JWTypeTagsAreSuperset(db, none, none));
  EXPECT_FALSE(_JWTypeTagsAreSuperset(db, none, a));
  // The reverse of the first check: a has neither b nor a MIME type, so covering does not run both
  // ways.
  EXPECT_FALSE(_JWTypeTagsAreSuperset(db, a, ab));
}

namespace {

// Bytes laid out as a plug-in unit. The stub lambda below has no captures, so it can reach them
// only in a variable of static storage.
uint8_t gPlugin[Quaybell::NeighbourServices::kPluginUnitSize];

}  // namespace

TEST(TypeUnits, DeclaringBundles) {
  TypeDatabase db;
  const QBBundleID app = db.addBundle(kQBBundleClassApplication, "org.sample.app");
  const JWTypeID byApp = db.declare(declaration("org.sample.by-app"), kTrustedExport, app);
  QBBundleID bundle = 0;
  EXPECT_EQ(_JWTypeGetUltimateDeclaringBundle(db, db.unit(byApp), &bundle),
            Quaybell::unitData<QBBundleData>(db, db.schema().bundleTable, app));
  EXPECT_EQ(bundle, app);
  EXPECT_EQ(_JWTypeGetBundleBaseData(db, db.unit(byApp)),
            &Quaybell::unitData<QBBundleData>(db, db.schema().bundleTable, app)->base);

  // A plug-in's declaration: the plug-in's own base data, and the bundle
  // that holds the plug-in.
  std::memset(gPlugin, 0, sizeof gPlugin);
  // Writes the parent's ID at the offset where a plug-in unit keeps it. memcpy is used because the
  // array is plain bytes with no alignment promised for an ID.
  std::memcpy(gPlugin + Quaybell::NeighbourServices::kParentBundleOffset, &app, sizeof app);
  Quaybell::NeighbourServices plugins;
  // Knows one plug-in, 0x44; other units, such as 0x48 further down, count as gone.
  plugins._QBGetPlugin = [](_QBDatabase*, VXStoreUnitID unit) -> const void* {
    return unit == 0x44 ? gPlugin : nullptr;
  };
  qbtest::ScopedHooks<Quaybell::NeighbourServices> installed(plugins);
  // The extension flag says that the declaring unit is a plug-in and not a bundle, so 0x44 is
  // looked up through _QBGetPlugin.
  const JWTypeID byPlugin = db.declare(declaration("org.sample.by-plugin"),
                                       kTrustedExport | kJWTypeFlagDeclaredByExtension, 0x44);
  EXPECT_EQ(_JWTypeGetBundleBaseData(db, db.unit(byPlugin)), reinterpret_cast<const QBBundleBaseData*>(gPlugin));
  EXPECT_EQ(_JWTypeGetUltimateDeclaringBundle(db, db.unit(byPlugin), &bundle),
            Quaybell::unitData<QBBundleData>(db, db.schema().bundleTable, app));
  EXPECT_EQ(bundle, app);
  const JWTypeID byGone = db.declare(declaration("org.sample.by-gone"),
                                     kTrustedExport | kJWTypeFlagDeclaredByExtension, 0x48);
  EXPECT_EQ(_JWTypeGetUltimateDeclaringBundle(db, db.unit(byGone), &bundle), nullptr);
  // bundle still held app from the call before, so the 0 was written by the failing call.
  EXPECT_EQ(bundle, 0u);
  EXPECT_EQ(_JWTypeGetBundleBaseData(db, db.unit(byGone)), nullptr);
}

TEST(TypeUnits, GenerationsAndTheTablesContract) {
  TypeDatabase db;
  const QBBundleID app = db.addBundle();
  const JWTypeID first = db.declare(declaration("org.sample.gen"), kTrustedExport, app);
  EXPECT_EQ(_JWTypeGetGeneration(db, first), 1u);
  _JWTypeSetGeneration(db, first, 7);
  EXPECT_EQ(_JWTypeGetGeneration(db, first), 7u);
  // 0 is the answer for a unit that does not exist. A new declaration begins at 1, so the two
  // cannot be confused.
  EXPECT_EQ(_JWTypeGetGeneration(db, 0x7FFFFFFC), 0u);
  // A second declaration of the identifier stamps the list's members.
  (void)db.declare(declaration("org.sample.gen"), kTrustedImport, app);
  // first stays active, yet its generation moves on, so a reader that kept 7 can tell the list has
  // changed. The new value is not fixed here.
  EXPECT_NE(_JWTypeGetGeneration(db, first), 7u);

  // The tables reach the units through their contract.
  const Quaybell::TypeServices& types = Quaybell::typeServices();
  EXPECT_EQ(types._JWTypeGet(db, first), db.unit(first));
  VXStoreUnitID active = 0;
  EXPECT_NE(types._JWGetActiveTypeForIdentifier(db, db.string("org.sample.gen"), &active), nullptr);
  EXPECT_EQ(active, first);
  EXPECT_EQ(_QBBindableGetBindableIDForBindableKey(db, db.unit(first)->key), first);
  EXPECT_EQ(types._JWTypeRemove(db, first), 0);
  // After the removal the imported declaration is the active one, and its key leads back to it as
  // the first one's did.
  EXPECT_EQ(_QBBindableGetBindableIDForBindableKey(db, db.unit(db.active("org.sample.gen"))->key),
            db.active("org.sample.gen"));

  // A unit of another length is no type unit.
  const uint8_t shortUnit[60] = {};
  // Put into the table directly, past the code that makes type units.
  const VXStoreUnitID damaged = db.addUnit(db.schema().utypeTable, shortUnit, sizeof shortUnit);
  EXPECT_EQ(_JWTypeGet(db, damaged), nullptr);
  EXPECT_EQ(_JWTypeRemove(db, damaged), -9499);
}

// The entries a program gets are the type core's own functions: the direct
// ones by address, the adapters by answering as the function they wrap.
TEST(TypeContracts, TheTablesContractAnswersWithTheTypeCore) {
  const Quaybell::TypeServices& types = Quaybell::Hooks<Quaybell::TypeServices>::get();
  // Each pair names its entry, so a failure says which one differs. Two entries are called
  // otherwise than their functions: _JWTypeIsDynamic and _JWTypeCopyPreferredTagWithClass hold
  // functions without the leading underscore.
  qbtest::expectEachEntry({
      {"_JWTypeRemove", types._JWTypeRemove == &_JWTypeRemove},
      {"_JWTypeSetGeneration", types._JWTypeSetGeneration == &_JWTypeSetGeneration},
      {"_JWTypeGetTypePackage", types._JWTypeGetTypePackage == &_JWTypeGetTypePackage},
      {"_JWTypeGetTypeData", types._JWTypeGetTypeData == &_JWTypeGetTypeData},
      {"_JWTypeCreateDynamicIdentifierForTag",
       types._JWTypeCreateDynamicIdentifierForTag == &_JWTypeCreateDynamicIdentifierForTag},
      {"_JWTypeIsDynamic", types._JWTypeIsDynamic == &JWTypeIsDynamic},
      {"_JWTypeCopyPreferredTagWithClass", types._JWTypeCopyPreferredTagWithClass == &JWTypeCopyPreferredTagWithClass},
      {"_QBIsKnownExtensionInlineBuffer", types._QBIsKnownExtensionInlineBuffer == &_QBIsKnownExtensionInlineBuffer},
      {"JWTypeCreatePreferredIdentifierForTag",
       types.JWTypeCreatePreferredIdentifierForTag == &JWTypeCreatePreferredIdentifierForTag},
  });

  TypeDatabase db;
  const QBBundleID app = db.addBundle();
  const JWTypeID parent = db.declare(declaration("org.sample.parent"), kTrustedExport, app);
  const JWTypeID child =
      db.declare(declaration("org.sample.child", {"org.sample.parent"}, {extensions({"chd"})}), kTrustedExport, app);
  // A second declaration of the parent gives the priority comparison below two units that differ
  // in rank.
  const JWTypeID imported = db.declare(declaration("org.sample.parent"), kTrustedImport, app);
  ASSERT_TRUE(parent && child && imported);

  EXPECT_EQ(types._JWTypeGet(db, child), _JWTypeGet(db, child));
  EXPECT_EQ(types._JWTypeGet(db, 0x7FFFFFFC), nullptr);
  // Both orders of an unequal pair and one unit against itself cover a win, a loss and a draw. The
  // entry takes IDs where the function takes unit data, so the adapter has to look the units up.
  for (auto [a, b] : {std::pair{parent, imported}, std::pair{imported, parent}, std::pair{child, child}}) {
    SCOPED_TRACE(testing::Message() << a << " against " << b);
    EXPECT_EQ(types._JWTypeComparePriority(db, a, db, b), _JWTypeComparePriority(db, _JWTypeGet(db, a), db, _JWTypeGet(db, b)));
  }
  for (const char* identifier : {"org.sample.parent", "ORG.Sample.Child", "org.sample.none"}) {
    SCOPED_TRACE(identifier);
    // Both outputs start at 99, so an adapter that clears its output where the function does not,
    // or the other way round, shows up as a difference.
    VXStoreUnitID viaContract = 99;
    JWTypeID direct = 99;
    EXPECT_EQ(types._JWGetActiveTypeForKRStringIdentifier(db, str(identifier).get(), &viaContract),
              _JWGetActiveTypeForKRStringIdentifier(db, str(identifier).get(), &direct));
    EXPECT_EQ(viaContract, direct);
  }
  VXStoreUnitID active = 0;
  EXPECT_EQ(types._JWGetActiveTypeForIdentifier(db, db.string("org.sample.child"), &active), db.unit(child));
  EXPECT_EQ(active, child);
  for (const char* tag : {"chd", "CHD", "none"}) {
    SCOPED_TRACE(tag);
    // The function reports the type through its last argument, while the entry returns it.
    // Starting at 0 gives the direct side a defined value when the tag none finds nothing.
    JWTypeID direct = 0;
    (void)_JWTypeGetActiveIdentifierForTag(db, KRSTR("public.filename-extension"), str(tag).get(), parent, &direct);
    EXPECT_EQ(types._JWTypeGetActiveIdentifierForTag(db, KRSTR("public.filename-extension"), str(tag).get(), parent, 0),
              direct);
  }
  std::vector<VXStoreUnitID> visited;
  // The entry's callback has no depth argument, unlike the function's, so the lists compare units
  // and order only.
  types._JWTypeSearchConformingTypesWithBlock(db, db.active("org.sample.parent"), -1, 0,
                                              [&](VXStoreUnitID unit, const void* data, bool*) {
                                                EXPECT_EQ(data, _JWTypeGet(db, unit));
                                                visited.push_back(unit);
                                              });
  std::vector<VXStoreUnitID> expected;
  (void)_JWTypeSearchConformingTypesWithBlock(db, db.active("org.sample.parent"), -1, nullptr,
                                              [&](JWTypeID unit, const _JWTypeData*, int64_t, bool*) {
                                                expected.push_back(unit);
                                              });
  EXPECT_EQ(visited, expected);
  // Two empty lists would be equal too, so this makes sure that something was compared.
  EXPECT_FALSE(visited.empty());
  // The code is read from the high byte down: 0x54 T, 0x45 E, 0x58 X, 0x54 T.
  kr::Ref<KRStringRef> code = kr::adopt(types.JWCreateStringForOSType(0x54455854));
  ASSERT_TRUE(code);
  EXPECT_EQ(kr::utf8(code.get()), "TEXT");
}

TEST(TypeContracts, TheNeighbourContractAnswersWithTheTablesAndTheNodeExtras) {
  const Quaybell::NeighbourServices& neighbours = Quaybell::Hooks<Quaybell::NeighbourServices>::get();
  qbtest::expectEachEntry({
      {"_QBPluginCopyNode", neighbours._QBPluginCopyNode == &_QBPluginCopyNode},
      {"_QBNodeIsPackageIgnoringTypeDeclarations",
       neighbours._QBNodeIsPackageIgnoringTypeDeclarations == &_QBNodeIsPackageIgnoringTypeDeclarations},
      {"_QBCopySniffedExtensionAndTypeIdentifierForURL",
       neighbours._QBCopySniffedExtensionAndTypeIdentifierForURL == &_QBCopySniffedExtensionAndTypeIdentifierForURL},
      {"_QBPrepareMimicForBundleClass", neighbours._QBPrepareMimicForBundleClass == &_QBPrepareMimicForBundleClass},
      {"_QBIsKnownFileTypeCode", neighbours._QBIsKnownFileTypeCode == &_QBIsKnownFileTypeCode},
      {"_QBIsKnownMIMEType", neighbours._QBIsKnownMIMEType == &_QBIsKnownMIMEType},
  });

  // The plug-in and bundle-node entries answer as the tables' functions.
  TypeDatabase db;
  const QBBundleID app = db.addBundle();
  // A bundle that is no plug-in, the null unit and an ID nothing has: the entries and the
  // functions must agree on each of them.
  for (VXStoreUnitID unit : {VXStoreUnitID(app), VXStoreUnitID(0), VXStoreUnitID(0x7FFFFFFC)}) {
    SCOPED_TRACE(unit);
    EXPECT_EQ(neighbours._QBGetPlugin(db, unit), static_cast<const void*>(_QBGetPlugin(db, unit)));
    // A marker address, not a node; the test only compares it. Had it been null, an entry that
    // left its output unwritten would pass unnoticed where no node is given.
    FSNode* node = reinterpret_cast<FSNode*>(0x1);
    kr::Ref<FSNode> direct;
    EXPECT_EQ(neighbours._QBBundleCopyNode(db, unit, 0, 0, &node), _QBBundleCopyNode(db, unit, 0, false, &direct));
    EXPECT_EQ(node, direct.get()) << "no node is handed out where the function gives none";
  }

  // The mimic entries capture the live node's answers by operation name and
  // refuse a name that is no node operation.
  testsupport::TempDir dir;
  kr::Ref<FSNode> folder = FSNode::nodeWithPath(kr::makeString(dir.path().string()).get(), 0, nullptr);
  ASSERT_TRUE(folder);
  kr::Ref<FSMimicPopulator> populator = FSMimicPopulator::initWithNode(folder.get());
  // One name without and one with an error argument are accepted; an unknown name and the empty
  // one are refused.
  const struct {
    const char* getter;
    bool captured;
  } getters[] = {{"isDirectory", true}, {"nameWithError:", true}, {"noSuchOperation", false}, {"", false}};
  for (const auto& row : getters) {
    SCOPED_TRACE(row.getter);
    kr::Ref<const RZError> error;
    EXPECT_EQ(bool(neighbours.FSMimicPopulator_populateSimpleSelector(populator.get(), row.getter, &error)),
              row.captured);
    if (row.captured) {
      // Acceptance alone is not enough: the answer has to be stored in the mimic under the
      // selector of that name.
      EXPECT_TRUE(populator->mimic()->hasObjectValueForSelector(*FSNodeSelectorNamed(row.getter)));
    } else {
      // An assertion that ends the test, because the next line reads through error.
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), kQBParamErr);
    }
  }
  EXPECT_TRUE(neighbours.FSMimicPopulator_populateValueForKey(populator.get(), RZURLFileResourceTypeKey, nullptr));
  EXPECT_TRUE(populator->mimic()->hasResourceValueForKey(RZURLFileResourceTypeKey));
}

TEST(TypeUnits, EnumeratingDeclarationsSkipsOtherEntries) {
  TypeDatabase db;
  const QBBundleID app = db.addBundle();
  // Four kinds of entry come to stand under public.data: this declaration, the child's
  // conformance, a claim and a unit that does not exist. Only the first may be reported.
  const JWTypeID data = db.declare(declaration("public.data"), kPellmarkFlags, app);
  (void)db.declare(declaration("org.sample.child", {"public.data"}), kTrustedExport, app);
  // A claim under the identifier and a unit gone from the list.
  ASSERT_EQ(_QBBindableActivate(db, 0x40 | 2, kQBBindingMapJWX, db.string("public.data"), nullptr, 0), 0);
  ASSERT_EQ(_QBBindableActivate(db, 0x7FFFFFFC, kQBBindingMapJWX, db.string("public.data"), nullptr, 0), 0);
  EXPECT_EQ(db.declarations("public.data"), std::vector<JWTypeID>{data});
  int calls = 0;
  _JWEnumerateTypesForIdentifier(db, db.string("public.data"), [&](JWTypeID, const _JWTypeData*, bool* stop) {
    ++calls;
    *stop = true;
  });
  EXPECT_EQ(calls, 1);
  _JWEnumerateTypesForIdentifier(nullptr, db.string("public.data"), [&](JWTypeID, const _JWTypeData*, bool*) { ++calls; });
  _JWEnumerateTypesForIdentifier(db, 0, [&](JWTypeID, const _JWTypeData*, bool*) { ++calls; });
  EXPECT_EQ(calls, 1);
}

// The expected text is kept in Type-display.txt. A change to what the declarations below show, or
// to the order of the dump, needs that file brought up to date.
TEST(TypeUnits, Display) {
  TypeDatabase db;
  const QBBundleID app = db.addBundle();
  kr::Ref<KRDictionaryRef> icons = dictionaryOf(KRSTR("Small"), KRSTR("s.png"));
  const JWTypeID full = db.declare(
      declaration("org.sample.full", {"public.data"}, {extensions({"ful"}), osTypes({"FuLL"})},
                  {{"JWTypeVersion", number(3).get()},
                   {"JWTypeIconFile", KRSTR("Full.icns")},
                   {"JWTypeIconName", KRSTR("FullIcon")},
                   {"JWTypeGlyphName", KRSTR("FullGlyph")},
                   {"JWTypeIcons", icons.get()},
                   {"JWTypeDescription", KRSTR("Full document")},
                   {"_QBBundleLibraryDelegate", KRSTR("org.sample.delegate")},
                   {"JWKEXTIdentifier", KRSTR("org.sample.kext")},
                   {"JWTypeReferenceURL", KRSTR("https://example.org/full")}}),
      kTrustedExport, app);
  // The other extreme: hardly a field is set, the declaring unit 0x44 is a plug-in that was not
  // added here, and the reference URL is not a URL. The dump has to get through it.
  const JWTypeID plain = db.declare(declaration("org.sample.plain", {}, {}, {{"JWTypeReferenceURL", KRSTR("not a url")}}),
                                    kJWTypeFlagDeclaredByExtension, 0x44);
  const JWTypeID core = db.declare(declaration("public.core", {}, {}, {{"JWTypeIsWildcard", kKRBooleanTrue}}),
                                   kPellmarkFlags | kJWTypeFlagOrvaneInternal, app);
  ASSERT_TRUE(full && plain && core);

  tablestest::Dump dump(db);
  // Starts out all null, so an entry that the next call does not fill is a null pointer and not a
  // stray address.
  _QBDatabaseTableVisualizationFunctions hooks{};
  _JWTypeGetVisualizationFunctions(&hooks);
  for (JWTypeID unit : {full, plain, core}) {
    dump.writer.separator('-', nullptr);
    EXPECT_TRUE(hooks.display(&dump.context, db.schema().utypeTable, unit, dump.writer));
  }
  qbtest::expectMatchesGolden(dump.written(), "Type-display.txt");

  kr::Ref<KRStringRef> summary = kr::adopt(hooks.getSummary(&dump.context, db.schema().utypeTable, full));
  EXPECT_EQ(kr::utf8(summary.get()), "org.sample.full");
  // Until icons provide one, the binding is the identifier itself.
  kr::Ref<KRTypeRef> binding = kr::adopt(hooks.copyBindingForVisualization(&dump.context, db.schema().utypeTable, full));
  // The type is checked before the cast in the next line, because copyBindingForVisualization
  // promises only a general object and not a string.
  ASSERT_TRUE(binding && KRGetTypeID(binding.get()) == KRStringGetTypeID());
  EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(binding.get())), "org.sample.full");
  // A missing unit shows nothing.
  const size_t written = dump.written().size();
  // The size is taken first, so the check covers output as well as the result: a missing unit
  // returns false and writes not even a heading.
  EXPECT_FALSE(hooks.display(&dump.context, db.schema().utypeTable, 0x7FFFFFFC, dump.writer));
  EXPECT_EQ(dump.written().size(), written);
  EXPECT_EQ(hooks.getSummary(&dump.context, db.schema().utypeTable, 0x7FFFFFFC), nullptr);
  EXPECT_EQ(hooks.copyBindingForVisualization(&dump.context, db.schema().utypeTable, 0x7FFFFFFC), nullptr);
}
