// Lookups by identifier and tag over the built-in types, the well-known
// types, inherited icons and descriptions, known tags and four-character
// codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Source/tables/ScopedHooks.h"
#include "TypeTestSupport.h"
#include "base/ZKRBuf.h"
#include "tables/QBLocalizedString.h"
#include "VXStore/VXString.h"
#include "database/QBSchema.h"
#include "types/JWNeighbourServices.h"
#include "types/JWTypeLookup.h"

using namespace typestest;

namespace {

// One database with the built-in types, shared by the tests that only read.
class Pellmark : public ::testing::Test {
 protected:
  // gtest runs this once, before the first test of the suite, so the built-in types are loaded a
  // single time. The tests share the database, so none may leave a declaration behind:
  // EnumeratingActiveTypes compares against the count of the whole table.
  static void SetUpTestSuite() {
    db_ = new TypeDatabase();
    pellmark_ = db_->loadPellmark();
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  TypeDatabase& db() { return *db_; }

  static TypeDatabase* db_;
  static QBBundleID pellmark_;
};
TypeDatabase* Pellmark::db_ = nullptr;
QBBundleID Pellmark::pellmark_ = 0;

std::string textOf(KRStringRef string) { return string ? std::string(kr::utf8(string)) : "(null)"; }

// The four-character code of four ASCII characters.
constexpr OSType code(const char (&text)[5]) {
  // The first character goes into the highest byte: "TEXT" is 0x54455854. The uint8_t casts keep a
  // character with its high bit set from being sign-extended into the bytes above. The parameter
  // type admits an array of four characters and the ending zero, so a shorter or longer literal
  // does not compile.
  return OSType(uint8_t(text[0])) << 24 | OSType(uint8_t(text[1])) << 16 | OSType(uint8_t(text[2])) << 8 |
         OSType(uint8_t(text[3]));
}

}  // namespace

TEST_F(Pellmark, IdentifiersInAnyCaseFindTheSameActiveUnit) {
  const JWTypeID data = db().active("public.data");
  ASSERT_NE(data, 0u);
  for (const char* spelling : {"PUBLIC.DATA", "Public.Data", "public.DATA"}) EXPECT_EQ(db().active(spelling), data);
  EXPECT_EQ(db().active("public.no-such-type"), 0u);
  // A text the store does not hold leaves the out-parameter alone.
  JWTypeID untouched = 77;
  EXPECT_EQ(_JWGetActiveTypeForKRStringIdentifier(db(), str("org.never.stored").get(), &untouched), nullptr);
  EXPECT_EQ(untouched, 77u);
  // Identifier 0 fails differently: the out-parameter is set to 0, where the unknown text above
  // left it at 77.
  EXPECT_EQ(_JWGetActiveTypeForIdentifier(db(), 0, &untouched), nullptr);
  EXPECT_EQ(untouched, 0u);
}

TEST_F(Pellmark, TagsOfEachClass) {
  struct Case {
    const char* tagClass;
    const char* tag;
    const char* conformingTo;  // empty: any
    const char* expected;      // empty: none
  };
  const Case cases[] = {
      {"public.filename-extension", "txt", "", "public.plain-text"},
      {"public.filename-extension", "TXT", "", "public.plain-text"},  // the extension map ignores case
      {"PUBLIC.FILENAME-EXTENSION", "jpg", "", "public.jpeg"},       // and so does the class
      {"public.mime-type", "Text/HTML", "", "public.html"},
      {"com.orvane.ostype", "TEXT", "", "public.plain-text"},
      {"com.orvane.ostype", "text", "", ""},  // codes match exactly
      {"public.filename-extension", "txt", "public.data", "public.plain-text"},
      {"public.filename-extension", "txt", "public.image", ""},  // bound, but to nothing that conforms
      {"public.filename-extension", "app", "com.orvane.package", "com.orvane.application-bundle"},
      {"public.filename-extension", "nosuchext", "", ""},
      {"org.sample.no-class", "txt", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tagClass) + " " + c.tag + " " + c.conformingTo);
    // Here 0 means no condition. A conformingTo that names no active type would also give 0 and
    // silently drop the condition, so the rows have to name built-in types.
    JWTypeID conforming = *c.conformingTo ? db().active(c.conformingTo) : 0;
    JWTypeID unit = 0;
    const _JWTypeData* found =
        _JWTypeGetActiveIdentifierForTag(db(), str(c.tagClass).get(), str(c.tag).get(), conforming, &unit);
    if (!*c.expected) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(db().identifierOf(unit), c.expected);
    EXPECT_EQ(found, db().unit(unit));
  }
}

namespace {

// Folds the ASCII capitals and leaves other bytes alone, so the two bytes of "É" pass unchanged.
// It serves as a separate reference for the folding that existingString and tagClassMap do
// themselves.
std::string asciiLowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

}  // namespace

// The tag look-up finds the map by comparing names and folds the tag on the
// stack: it answers what the store strings of the lower-cased texts answer.
TEST_F(Pellmark, TagTextsFoldAsTheStoreStringsOfTheirLowerCase) {
  using Quaybell::Types::existingString;
  using Quaybell::Types::tagClassMap;
  // Every map with a tag class, by its name in any ASCII case; near names,
  // non-ASCII letters (never folded) and the empty text find none.
  for (QBBindingMapID map = 0; map < kQBBindingMapCount; ++map) {
    const char* name = Quaybell::Schema::kQBBindingInfo[map].tagClass;
    if (!name) continue;
    SCOPED_TRACE(name);
    std::string upper(name), mixed(name);
    for (size_t i = 0; i < upper.size(); ++i) {
      // upper[i] must be raised before the next line copies it. mixed takes the odd positions, so
      // "public" becomes "pUbLiC".
      if (upper[i] >= 'a' && upper[i] <= 'z') upper[i] = char(upper[i] - 'a' + 'A');
      if (i % 2) mixed[i] = upper[i];
    }
    for (const std::string& spelling : {std::string(name), upper, mixed}) {
      EXPECT_EQ(tagClassMap(db(), spelling), map);
      // A second way to the same answer: find the stored string of the lower-cased name, then the
      // map that belongs to that string. The direct comparison of names has to agree with it.
      EXPECT_EQ(tagClassMap(db(), spelling),
                _QBDatabaseFindBindingMapIndex(db(), existingString(db(), asciiLowered(spelling), false)));
    }
    // One letter too many, one missing at the front, and a zero byte at the end. The last shows
    // that the whole length is compared, since as a C string it would equal the name.
    for (const std::string& near : {std::string(name) + "s", std::string(name).substr(1), std::string(name) + '\0'})
      EXPECT_EQ(tagClassMap(db(), near), kQBBindingMapNotFound);
  }
  // Unicode folding could turn this letter into an "i" and find the map; ASCII folding has to
  // leave it alone.
  EXPECT_EQ(tagClassMap(db(), "public.filename-extens\xC4\xB0on"), kQBBindingMapNotFound);  // a dotted capital I
  EXPECT_EQ(tagClassMap(db(), ""), kQBBindingMapNotFound);
  EXPECT_EQ(tagClassMap(nullptr, "public.filename-extension"), kQBBindingMapNotFound);

  // Tags around the stack buffer's size, with and without upper case and
  // with bytes that are not ASCII.
  const std::string stem(120, 'q');
  // The stem of 120 letters plus 7 or 8 gives 127 and 128 bytes, on either side of the point where
  // folding moves from the stack to the heap. The capitals stand at the end, so a text cut short
  // or a tail left unfolded would be noticed.
  const std::string tags[] = {
      "jpg", "JpG", "\xC3\x89T\xC3\xA9", stem + "ABCDEFG",  // 127 bytes, folded on the stack
      stem + "ABCDEFGH",                                   // 128 bytes, folded on the heap
      stem + "abcdefgh", "J" + std::string(300, 'x'),
  };
  for (const std::string& tag : tags) {
    SCOPED_TRACE(tag.substr(0, 8) + "… of " + std::to_string(tag.size()));
    const std::string lower = asciiLowered(tag);
    // Puts the lower-cased text into the store so that existingString has something to find. The
    // reference is owned here and released at the end of the pass, as the database is shared with
    // other tests.
    const VXStringID stored = _VXCopyStringForCharacters(db().store(), lower.data(), uint32_t(lower.size()));
    ASSERT_NE(stored, 0u);
    EXPECT_EQ(existingString(db(), tag, true), stored);
    EXPECT_EQ(existingString(db(), lower, false), stored);
    // Without folding, the tag has to be stored byte for byte: "jpg" is found, "JpG" gives 0.
    EXPECT_EQ(existingString(db(), tag, false), tag == lower ? stored : 0u);
    EXPECT_EQ(_VXStringRelease(db().store(), stored), 0);
  }
  EXPECT_EQ(existingString(db(), "", true), 0u);
  EXPECT_EQ(existingString(nullptr, "jpg", true), 0u);
}

// The active type of a tag reads the bindings in place; the enumeration
// walks them one by one. Both pass over claims, inactive redeclarations and
// types that do not conform in the same way.
TEST(TypeLookups, TheActiveTypeOfATagIsTheFirstActiveConformingTypeEnumerated) {
  TypeDatabase db;
  (void)db.loadPellmark();
  const QBBundleID first = db.addBundle(kQBBundleClassApplication, "org.sample.first");
  const QBBundleID second = db.addBundle(kQBBundleClassApplication, "org.sample.second");
  // Binds a claim to "shared" before the types are declared, so both ways of looking up have to
  // pass over a binding that is no type.
  ASSERT_EQ(_QBBindableActivate(db, 0x40 | 2, kQBBindingMapExtension, db.string("shared"), _QBBindableComparePriority,
                                0),
            0);
  (void)db.declare(declaration("org.sample.sheet", {"public.data"}, {extensions({"shared", "SHEET"})}), 0, first);
  (void)db.declare(declaration("org.sample.sheet", {"public.data"}, {extensions({"shared"})}),
                   kJWTypeFlagTrusted | kJWTypeFlagExported, second);
  (void)db.declare(declaration("org.sample.note", {"public.plain-text"}, {extensions({"shared", "note"})}), 0, second);
  // The tag "sheet" comes from the first declaration of org.sample.sheet alone; the second, with
  // the trusted and exported flags, lists just "shared". Where the declaration behind a tag is not
  // the active one, expected stays 0 and the direct look-up must find nothing too. "nothing"
  // covers a tag without bindings.
  for (const char* tag : {"shared", "SHARED", "sheet", "note", "txt", "nothing"}) {
    for (const char* conformingTo : {"", "public.data", "public.text", "public.image"}) {
      SCOPED_TRACE(std::string(tag) + " " + conformingTo);
      const JWTypeID target = *conformingTo ? db.active(conformingTo) : 0;
      JWTypeID expected = 0;
      _JWEnumerateTypesForTag(db, KRSTR("public.filename-extension"), str(tag).get(),
                              [&](JWTypeID unit, const _JWTypeData* data, bool* stop) {
                                // Returning without setting stop goes on to the next type. The
                                // first one that passes both tests ends the walk, and that is the
                                // answer the direct look-up has to give.
                                if (!data->isActive() || (target && !_JWTypeConformsTo(db, unit, target))) return;
                                expected = unit;
                                *stop = true;
                              });
      JWTypeID unit = 0;
      const _JWTypeData* found =
          _JWTypeGetActiveIdentifierForTag(db, KRSTR("Public.Filename-Extension"), str(tag).get(), target, &unit);
      EXPECT_EQ(unit, expected);
      EXPECT_EQ(found, expected ? db.unit(expected) : nullptr);
    }
  }
  // Both the sheet and the note are bound to "shared", but the sheet conforms to "public.data" and
  // not to text, so the look-up has to go past it to the note.
  EXPECT_EQ(db.identifierOf(db.forExtension("shared", "public.text")), "org.sample.note");
}

TEST(TypeLookups, PasteboardTypesMatchExactlyAndClaimsAreNoTypes) {
  TypeDatabase db;
  const QBBundleID app = db.addBundle();
  const JWTypeID clip = db.declare(declaration("org.sample.clip", {}, {{"com.orvane.rzpboard-type", {"Clip Board"}}}),
                                   kJWTypeFlagTrusted | kJWTypeFlagExported, app);
  EXPECT_EQ(db.typesForTag("com.orvane.rzpboard-type", "Clip Board"), std::vector<JWTypeID>{clip});
  EXPECT_EQ(db.typesForTag("com.orvane.rzpboard-type", "clip board"), std::vector<JWTypeID>{});
  // A claim bound to the same extension is not a type of it.
  const JWTypeID doc = db.declare(declaration("org.sample.doc", {}, {extensions({"sdoc"})}),
                                  kJWTypeFlagTrusted | kJWTypeFlagExported, app);
  ASSERT_EQ(_QBBindableActivate(db, 0x40 | 2, kQBBindingMapExtension, db.string("sdoc"), _QBBindableComparePriority, 0),
            0);
  EXPECT_EQ(db.typesForTag("public.filename-extension", "sdoc"), std::vector<JWTypeID>{doc});
  // Any of the eight maps, the type-identifier map included: there the
  // active declaration of an identifier is bound under its own text.
  EXPECT_EQ(db.typesForTag("com.orvane.uniform-type-identifier", "ORG.SAMPLE.DOC"), std::vector<JWTypeID>{doc});
}

TEST(TypeLookups, CachedAnswersNeverOutliveAChangeOfTheDeclarations) {
  TypeDatabase db;
  (void)db.loadPellmark();
  const QBBundleID app = db.addBundle();
  const JWTypeID plain = db.active("public.plain-text");
  // This call and the conformance test below come before the removal, so that there are remembered
  // answers for it to make stale. Without them the later checks would show nothing about caching.
  const JWTypeID coreData = _JWTypeGetTypeData(db);
  ASSERT_EQ(coreData, db.active("public.data"));
  ASSERT_TRUE(_JWTypeConformsTo(db, plain, coreData));
  // The built-in declaration goes (its bundle was unregistered): neither the
  // well-known slot nor the conformance answer names the freed unit.
  ASSERT_EQ(_JWTypeRemove(db, coreData), 0);
  EXPECT_EQ(_JWTypeGetTypeData(db), 0u);
  EXPECT_EQ(db.active("public.data"), 0u);
  // coreData now numbers a removed unit, so the yes given for the same pair before the removal
  // must not come back.
  EXPECT_FALSE(_JWTypeConformsTo(db, plain, coreData));
  // A new declaration of the identifier is found from then on.
  const JWTypeID appData =
      db.declare(declaration("public.data", {"public.item"}), kJWTypeFlagTrusted | kJWTypeFlagExported, app);
  ASSERT_NE(appData, 0u);
  EXPECT_EQ(_JWTypeGetTypeData(db), appData);
  EXPECT_EQ(db.active("PUBLIC.DATA"), appData);
  // plain was declared before appData existed. It conforms again because its parent is found by
  // identifier and not by the unit that "public.data" had earlier.
  EXPECT_TRUE(_JWTypeConformsTo(db, plain, appData));
}

TEST_F(Pellmark, WellKnownTypes) {
  struct Case {
    JWTypeID (*getter)(_QBDatabase*);
    const char* identifier;
  };
  const Case cases[] = {
      {_JWTypeGetTypeApplication, "com.orvane.application"},
      {_JWTypeGetTypeUnixExecutable, "public.unix-executable"},
      {_JWTypeGetTypeWindowsExecutable, kJWTypeWindowsExecutableIdentifier},
      {_JWTypeGetTypeLocalizableNameBundle, "com.orvane.localizable-name-bundle"},
      {_JWTypeGetTypeData, "public.data"},
      {_JWTypeGetTypeFolder, "public.folder"},
      {_JWTypeGetTypePackage, "com.orvane.package"},
      {_JWTypeGetTypeResolvable, "com.orvane.resolvable"},
      {_JWTypeGetTypeDirectory, "public.directory"},
      {_JWTypeGetTypeAVCHDCollection, "public.avchd-collection"},
      {_JWTypeGetTypeCaseInsensitiveText, "public.case-insensitive-text"},
      {_JWTypeGetTypeVolume, "public.volume"},
      {_JWTypeGetTypeSymbolicLink, "public.symlink"},
      {_JWTypeGetTypeAliasFile, "com.orvane.alias-file"},
      {_JWTypeGetTypeDataContainer, "com.orvane.data-container"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    const JWTypeID unit = c.getter(db());
    EXPECT_NE(unit, 0u);
    EXPECT_EQ(unit, db().active(c.identifier));
    EXPECT_EQ(c.getter(db()), unit);  // from the slot
  }
  TypeDatabase empty;
  EXPECT_EQ(_JWTypeGetTypeData(empty), 0u);
  EXPECT_EQ(_JWTypeGetTypeData(nullptr), 0u);
  // The index is one past the last slot, so the call gives 0 even though the identifier is
  // declared.
  EXPECT_EQ(_JWTypeGetCachedType(db(), KRSTR("public.data"), kJWWellKnownTypeCount), 0u);
}

TEST_F(Pellmark, EnumeratingActiveTypes) {
  uint32_t active = 0;
  bool allActive = true;
  _JWEnumerateActiveTypes(db(), [&](JWTypeID, const _JWTypeData* data, bool*) {
    ++active;
    allActive = allActive && data->isActive();
  });
  // Holds because the shared database has the built-in declarations alone, one for each
  // identifier. A second declaration of an identifier would add an inactive unit and break the
  // equality.
  EXPECT_EQ(active, db().unitCount(db().schema().utypeTable));  // every built-in identifier once
  EXPECT_TRUE(allActive);
}

TEST_F(Pellmark, IconsAndDescriptionsAreInherited) {
  struct Case {
    const char* identifier;
    const char* iconFrom;  // empty: none
  };
  const Case cases[] = {
      {"public.data", "public.data"},
      {"public.plain-text", "public.data"},       // through public.text
      {"com.orvane.application-bundle", "com.orvane.application"},
      {"public.directory", ""},                   // public.item has no icon
      {"public.folder", "public.folder"},
      {"org.sample.undeclared", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    JWTypeID unit = 0;
    // unit receives the type that owns the icon, which can be an ancestor of the one asked about:
    // "public.plain-text" answers with "public.data".
    const _JWTypeData* found = _JWGetActiveTypeWithIconForRZStringIdentifier(db(), str(c.identifier).get(), &unit);
    if (!*c.iconFrom) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(db().identifierOf(unit), c.iconFrom);
  }
  // A dynamic identifier takes its parents' icons.
  kr::Ref<KRStringRef> dynamic =
      kr::adopt(_JWTypeCreateDynamicIdentifierForTagCommon(KRSTR("public.filename-extension"), KRSTR("zzq"),
                                                           KRSTR("public.plain-text"), true));
  JWTypeID unit = 0;
  ASSERT_NE(_JWGetActiveTypeWithIconForRZStringIdentifier(db(), dynamic.get(), &unit), nullptr);
  // The dynamic identifier stands under "public.plain-text", which has no icon of its own, so the
  // search climbs on to "public.data".
  EXPECT_EQ(db().identifierOf(unit), "public.data");

  // Descriptions: the type's own, else the nearest ancestor's.
  auto description = [&](const char* identifier) {
    const _QBLocalizedStringID unit = _JWGetLocalizedDescription(db(), db().active(identifier));
    // An undeclared identifier ends as unit 0, and the two guards turn that into the text "(null)"
    // without a read of unit 0.
    const Quaybell::LocalizedString* data = unit ? Quaybell::LocalizedString::Get(db(), unit) : nullptr;
    kr::Ref<KRStringRef> text = data ? data->getDefaultValueUnsafely(db()) : nullptr;
    return textOf(text.get());
  };
  EXPECT_EQ(description("public.plain-text"), "plain text document");
  EXPECT_EQ(_JWGetLocalizedDescription(db(), 0), 0u);
}

TEST(TypeLookups, AnIconlessTypeWithoutAncestorsHasNone) {
  TypeDatabase db;
  const QBBundleID app = db.addBundle();
  // The icon is given to the parent alone. The child has to reach it through its parent, and
  // "org.sample.alone" has none to ask.
  const JWTypeID parent = db.declare(declaration("org.sample.parent", {}, {}, {{"JWTypeIconFile", KRSTR("P.icns")}}),
                                     kJWTypeFlagTrusted | kJWTypeFlagExported, app);
  (void)db.declare(declaration("org.sample.child", {"org.sample.parent"}), kJWTypeFlagTrusted | kJWTypeFlagExported, app);
  (void)db.declare(declaration("org.sample.alone"), kJWTypeFlagTrusted | kJWTypeFlagExported, app);
  JWTypeID unit = 0;
  EXPECT_NE(_JWGetActiveTypeWithIconForRZStringIdentifier(db, KRSTR("org.sample.child"), &unit), nullptr);
  EXPECT_EQ(unit, parent);
  EXPECT_EQ(_JWGetActiveTypeWithIconForRZStringIdentifier(db, KRSTR("org.sample.alone"), &unit), nullptr);
  kr::Ref<KRMutableArrayRef> names = kr::adopt(_JWTypeGetIconNames(db, db.unit(parent)));
  ASSERT_EQ(KRArrayGetCount(names.get()), 1);
  EXPECT_EQ(textOf(static_cast<KRStringRef>(KRArrayGetValueAtIndex(names.get(), 0))), "P.icns");
  // A type without an icon gives an empty array, while a null database gives a null one, so the
  // two cases can be told apart.
  kr::Ref<KRMutableArrayRef> none = kr::adopt(_JWTypeGetIconNames(db, db.unit(db.active("org.sample.alone"))));
  EXPECT_EQ(KRArrayGetCount(none.get()), 0);
  EXPECT_EQ(_JWTypeGetIconNames(nullptr, db.unit(parent)), nullptr);
  // The single-name getter gives null for the same type whose list holds "P.icns", so one cannot
  // stand in for the other.
  EXPECT_EQ(_JWTypeGetIconName(db, db.unit(parent)), nullptr);
}

TEST_F(Pellmark, KnownTags) {
  QBContext context{kr::Ref<_QBDatabase>(db().get())};
  struct Case {
    const char* text;
    bool extension, identifier;
  };
  const Case cases[] = {
      {"txt", true, false},
      {"TXT", true, false},           // extensions in any case
      {"public.data", false, true},
      {"Public.Data", false, false},  // identifiers exactly as stored
      {"", false, false},
      {"nosuchext", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bool(_QBIsKnownExtensionKRString(&context, str(c.text).get())), c.extension);
    // Stricter than the look-up of active types: "Public.Data" is unknown here, though
    // TypeDatabase::active finds the type under any spelling.
    EXPECT_EQ(bool(_QBIsKnownJWX(&context, str(c.text).get())), c.identifier);
  }
  EXPECT_FALSE(_QBIsKnownExtensionKRString(nullptr, KRSTR("txt")));
  EXPECT_FALSE(_QBIsKnownExtensionKRString(&context, nullptr));
}

TEST(TypeLookups, AnExtensionThatOnlyAClaimBindsIsKnown) {
  TypeDatabase db;
  // Binds a claim and declares no type. The extension then counts as known, in any case, while the
  // look-up for a type at the end still finds none.
  ASSERT_EQ(_QBBindableActivate(db, 0x40 | 2, kQBBindingMapExtension, db.string("claimed"), nullptr, 0), 0);
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  EXPECT_TRUE(_QBIsKnownExtensionKRString(&context, KRSTR("Claimed")));
  EXPECT_EQ(db.forExtension("claimed"), 0u);
}

TEST_F(Pellmark, AppendedRandomness) {
  QBContext context{kr::Ref<_QBDatabase>(db().get())};
  struct Case {
    const char* extension;
    bool random;
  };
  // The text is split at its last dash. Before it must stand a declared extension, after it a run
  // of ASCII letters and digits of bounded length: "txt-a81Kd3x9Qw" is 3 + 1 + 10 characters and
  // counts, as do 20 random ones, while 6 and 21 do not. The literal with the accented letter is
  // split before "d3x9Qw" because "d" is a hex digit and would be read as part of the escape.
  const Case cases[] = {
      {"zzq-a81Kd3x9Qw", false},        // zzq is not declared here
      {"txt-a81Kd3x9Qw", true},         // 14 characters
      {"txt-a81Kd3", false},            // 10: too short to count
      {"txt-0123456789", true},
      {"txt-a81_d3x9Qw", false},        // "_" is no letter or digit
      {"txt-a81\xC3\xA9" "d3x9Qw", false},  // nor is a non-ASCII letter
      {"txt-", false},
      {"-abcdefghijkl", false},         // the dash first
      {"txtabcdefghijkl", false},       // no dash
      {"old-txt-12345678", false},      // the last dash decides: "old-txt" is no extension
      {"html-abcdefghijklmnopqrst", true},    // 20 random characters
      {"html-abcdefghijklmnopqrstu", false},  // 21
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(bool(_JWExtensionLooksLikeAppendedRandomness(&context, str(c.extension).get())), c.random);
  }
  EXPECT_FALSE(_JWExtensionLooksLikeAppendedRandomness(&context, nullptr));
  std::string longest = "txt-" + std::string(124, 'a');
  EXPECT_FALSE(_JWExtensionLooksLikeAppendedRandomness(&context, str(longest).get()));  // 128, random part too long
}

TEST(TypeLookups, FourCharacterCodes) {
  struct Case {
    const char* text;
    OSType code;
  };
  // The bytes fill from the top: "abc" gives 0x61, 0x62, 0x63 and then 0. A character without a
  // Roman form makes the whole code 0 instead of leaving a gap. Empty text and null give 0 as
  // well, so a caller cannot tell these cases apart by the result.
  const Case cases[] = {
      {"TEXT", code("TEXT")},
      {"abc", 0x61626300},        // padded with a zero byte
      {"abcdef", code("abcd")},          // only the first four
      {"ab\xE2\x9C\x93" "d", 0},   // a character outside the Roman encoding
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JWGetOSTypeFromString(str(c.text).get()), c.code);
  }
  EXPECT_EQ(JWGetOSTypeFromString(nullptr), 0u);
  auto text = [](KRStringRef s) {
    kr::Ref<KRStringRef> owned = kr::adopt(s);
    return textOf(owned.get());
  };
  EXPECT_EQ(text(_QBCopyStringForOSType(0)), "????");
  EXPECT_EQ(text(JWCreateStringForOSType(0)), "");
  EXPECT_EQ(text(JWCreateStringForOSType(code("TEXT"))), "TEXT");
  EXPECT_EQ(text(_QBCopyStringForOSType(code("TEXT"))), "TEXT");
  // Bytes with the high bit set read in the Roman encoding.
  EXPECT_EQ(text(JWCreateStringForOSType(0x8A626364)), "\xC3\xA4" "bcd");
  // 0x8A is "ä" in the Roman encoding and C3 A4 in UTF-8; 62 63 64 are "bcd". The literal is split
  // because "b" is a hex digit and would be read into the escape.
  EXPECT_EQ(text(_QBCopyStringForOSType(0x8A626364)), "\xC3\xA4" "bcd");
}

namespace {

// The hook lambdas capture nothing, so they leave the last text they were asked about here for the
// test to read.
std::string gLastAsked;

}  // namespace

TEST(TypeLookups, Validators) {
  TypeDatabase db(defaultSessionKey());
  (void)db.loadPellmark();
  Quaybell::NeighbourServices known;
  known._QBIsKnownFileTypeCode = [](QBContext* context, const ZKRBuf* code) -> Boolean {
    gLastAsked = std::string(code->view());
    // Also asks for a context with a database, so the check of "TEXT" shows that the validator
    // passes one.
    return context && context->db && code->view() == "TEXT";
  };
  known._QBIsKnownMIMEType = [](QBContext*, const ZKRBuf* type) -> Boolean {
    gLastAsked = std::string(type->view());
    return type->view() == "text/plain";
  };
  qbtest::ScopedHooks<Quaybell::NeighbourServices> installed(known);
  {
    // The validators take no database, so this scope supplies db. It closes before db is
    // destroyed.
    LocalDatabaseScope local(db);
    EXPECT_TRUE(QBTypeValidator::ValidateFileType(code("TEXT")));
    EXPECT_FALSE(QBTypeValidator::ValidateFileType(code("JUNK")));
    // Removes the "JUNK" left by the call above. If the text is still empty after the next two
    // calls, neither of them reached the hook.
    gLastAsked.clear();
    EXPECT_FALSE(QBTypeValidator::ValidateFileType(0x3F3F3F3F));  // "????" is never asked for
    EXPECT_FALSE(QBTypeValidator::ValidateFileType(0));
    EXPECT_EQ(gLastAsked, "");
    EXPECT_TRUE(QBTypeValidator::ValidateExtension(KRSTR("TxT")));
    EXPECT_FALSE(QBTypeValidator::ValidateExtension(nullptr));
    // MIME types and identifiers are compared as given.
    EXPECT_TRUE(QBTypeValidator::ValidateMIMEType(KRSTR("text/plain")));
    EXPECT_FALSE(QBTypeValidator::ValidateMIMEType(KRSTR("Text/Plain")));
    // The hook saw the capitals, so the text was passed on unfolded and the refusal came from the
    // hook's own comparison.
    EXPECT_EQ(gLastAsked, "Text/Plain");
    // A Boolean object in place of a string is refused and not read as text.
    EXPECT_FALSE(QBTypeValidator::ValidateMIMEType(kKRBooleanTrue));
    EXPECT_TRUE(QBTypeValidator::ValidateJWX(KRSTR("public.data")));
    EXPECT_FALSE(QBTypeValidator::ValidateJWX(KRSTR("Public.Data")));
    EXPECT_FALSE(QBTypeValidator::ValidateJWX(nullptr));
  }
}
