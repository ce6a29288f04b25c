// Claimed types and schemes: a claim's type identifiers, the tags of other
// classes turned into declared or dynamic types, legacy wildcards, URL
// schemes, and the sets answered for the application at a URL.
#include "Quaybell/tables/QBClaimedTypes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kelvane/KRSet.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/database/QBContext.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScopedHooks.h"
#include "tables/QBBindingServices.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBTypeServices.h"

namespace {

using kr::Ref;
using tablestest::BundleFactory;
using tablestest::ScratchDatabase;

// A null reference becomes "<null>", so a missing string shows up in a comparison as something
// other than an empty one.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : "<null>"; }

// The types table: "txt" is declared by public.plain-text (unit 7 whose
// identifier lies at offset 12); other tags get a dynamic identifier made
// of the tag and the identifier it conforms to.
struct Types {
  // Every declared-type lookup in call order. It is static because the hooks are plain functions,
  // so it outlives a fixture and the constructor clears it.
  static inline std::vector<std::string> asked;
  static inline uint8_t plainText[16] = {};
  // Logs the question, then answers by the tag alone: "txt" gives unit 7, and anything else gives
  // 0, which sends the caller on to a dynamic identifier.
  static VXStoreUnitID declared(_QBDatabase*, KRStringRef tagClass, KRStringRef tag, VXStoreUnitID conformsTo,
                                uint32_t) {
    asked.push_back(text(tagClass) + ":" + text(tag) + " conforming to " + std::to_string(conformsTo));
    return text(tag) == "txt" ? 7 : 0;
  }
  static const void* get(_QBDatabase*, VXStoreUnitID unit) { return unit == 7 ? plainText : nullptr; }
  // The package and data units only have to differ from each other and from 7. The log then tells
  // which one a lookup conformed to.
  static VXStoreUnitID package(_QBDatabase*) { return 100; }
  static VXStoreUnitID data(_QBDatabase*) { return 200; }
  // The result names both inputs: "xyz" conforming to public.data gives "dyn.xyz<public.data".
  // leak() gives up the reference, so the caller owns the string.
  static KRStringRef dynamic(QBContext*, KRStringRef, KRStringRef tag, KRStringRef conforming) {
    return kr::makeString("dyn." + text(tag) + "<" + text(conforming)).leak();
  }
};

class ClaimedTypes : public ::testing::Test {
 protected:
  ClaimedTypes() {
    const VXStringID identifier = db_.string("public.plain-text");
    // Fills bytes 12 to 15, the last four of the record. This is redone for each test because the
    // string identifier comes from that test's own database.
    std::memcpy(Types::plainText + 12, &identifier, 4);
    Quaybell::TypeServices types;
    types._JWTypeGetActiveIdentifierForTag = &Types::declared;
    types._JWTypeGet = &Types::get;
    types._JWTypeGetTypePackage = &Types::package;
    types._JWTypeGetTypeData = &Types::data;
    types._JWTypeCreateDynamicIdentifierForTag = &Types::dynamic;
    // The table is filled before it is installed. Holding the hooks in an optional lets a test
    // take them out early.
    hooks_.emplace(types);
    Types::asked.clear();
  }

  // A claim record whose binding list holds the tags under their maps'
  // classes.
  QBClaimData claim(QBClaimFlags flags, std::vector<std::pair<QBBindingMapID, std::string>> tags) {
    // The tag class is looked up in the schema by map, so rows can name a map and leave the class
    // string to the database. The caller owns the list that is created and must destroy it.
    QBBindingListBuffer buffer;
    _QBBindingListBufferInit(db_, &buffer);
    for (const auto& [map, tag] : tags)
      EXPECT_TRUE(_QBBindingListBufferAppendRZString(db_, &buffer, db_.schema().bindingMaps[map].bindingClass,
                                                     kr::makeString(tag).get(), false));
    QBClaimData record{};
    record.flags = flags;
    // Without tags no list is created and the record keeps unit 0, which is how a claim without
    // bindings is expressed.
    VXStoreUnitID list = 0;
    if (!tags.empty()) {
      EXPECT_EQ(_QBBindingListCreate(db_, &buffer, &list), 0);
    }
    record.bindingList = list;
    return record;
  }
  // Keeps the order in which the types are reported, and a null type would appear as "<null>"
  // instead of vanishing.
  std::vector<std::string> types(const QBClaimData& record) {
    std::vector<std::string> out;
    _QBEnumerateClaimedTypes(&context_, &record, [&](KRStringRef type) { out.push_back(text(type)); });
    return out;
  }
  std::vector<std::string> schemes(const QBClaimData& record) {
    std::vector<std::string> out;
    _QBEnumerateClaimedSchemes(&context_, &record, [&](KRStringRef scheme) { out.push_back(text(scheme)); });
    return out;
  }

  // The context is built from the database, so db_ has to be declared first. The hooks come last
  // and are therefore removed before either goes away.
  ScratchDatabase db_;
  QBContext context_{Ref<_QBDatabase>(db_.get())};
  std::optional<qbtest::ScopedHooks<Quaybell::TypeServices>> hooks_;
};

TEST_F(ClaimedTypes, DocumentClaimsYieldTypesAndURLClaimsSchemes) {
  constexpr QBClaimFlags doc = kQBClaimFlagDocumentType, url = kQBClaimFlagURLType;
  struct Row {
    const char* name;
    QBClaimFlags flags;
    std::vector<std::pair<QBBindingMapID, std::string>> tags;
    // Types are listed in the order they must be reported, schemes in sorted order.
    std::vector<std::string> types, schemes;
  };
  // In the second row "txt" finds unit 7, whose record leads to public.plain-text. "xyz" and
  // "text/x-q" find 0 and become dynamic identifiers that conform to public.data. In the wildcard
  // rows the tags play no part in the result.
  const std::vector<Row> rows = {
      {"type identifiers win over other tags",
       doc,
       {{kQBBindingMapJWX, "public.jpeg"}, {kQBBindingMapExtension, "jpg"}, {kQBBindingMapJWX, "public.png"}},
       {"public.jpeg", "public.png"},
       {}},
      {"a declared tag gives its type, another a dynamic data type",
       doc,
       {{kQBBindingMapExtension, "txt"}, {kQBBindingMapExtension, "xyz"}, {kQBBindingMapMIME, "text/x-q"}},
       {"public.plain-text", "dyn.xyz<public.data", "dyn.text/x-q<public.data"},
       {}},
      {"a package claim conforms to the package type",
       doc | kQBClaimFlagPackage,
       {{kQBBindingMapExtension, "xyz"}},
       {"dyn.xyz<com.orvane.package"},
       {}},
      {"a legacy wildcard is the data type", doc | kQBClaimFlagLegacyWildcard, {{kQBBindingMapExtension, "xyz"}},
       {"public.data"}, {}},
      {"a legacy package wildcard is the package type", doc | kQBClaimFlagLegacyWildcard | kQBClaimFlagPackage,
       {{kQBBindingMapURLScheme, "x"}}, {"com.orvane.package"}, {}},
      {"a URL claim has schemes only",
       url,
       {{kQBBindingMapURLScheme, "viewer"}, {kQBBindingMapURLScheme, "view-s"}, {kQBBindingMapJWX, "public.url"}},
       {},
       {"view-s", "viewer"}},
      {"both kinds", doc | url, {{kQBBindingMapURLScheme, "viewer"}, {kQBBindingMapExtension, "xyz"}},
       {"dyn.xyz<public.data"}, {"viewer"}},
      {"without a binding list nothing", doc | url, {}, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QBClaimData record = claim(row.flags, row.tags);
    std::vector<std::string> gotSchemes = schemes(record);
    // Only the schemes are sorted, so their order is left open. "viewer" is added before "view-s"
    // but sorts after it, since '-' comes before 'e'.
    std::sort(gotSchemes.begin(), gotSchemes.end());
    EXPECT_EQ(types(record), row.types);
    EXPECT_EQ(gotSchemes, row.schemes);
    // The last row has no list, so there is nothing to destroy.
    if (record.bindingList) _QBBindingListDestroy(db_, record.bindingList);
  }
}

// The same tag is looked up under two claims that differ only in the package flag, and the log
// shows the unit each lookup conformed to.
TEST_F(ClaimedTypes, TagsAreTurnedIntoTypesConformingToTheClaimsKind) {
  const QBClaimData data = claim(kQBClaimFlagDocumentType, {{kQBBindingMapExtension, "xyz"}});
  const QBClaimData package =
      claim(kQBClaimFlagDocumentType | kQBClaimFlagPackage, {{kQBBindingMapExtension, "xyz"}});
  (void)types(data);
  (void)types(package);
  // Compared before the next enumeration, which would add a further entry to the log.
  EXPECT_EQ(Types::asked, (std::vector<std::string>{"public.filename-extension:xyz conforming to 200",
                                                    "public.filename-extension:xyz conforming to 100"}));
  // A list alone, without a claim, conforms to the data type.
  std::vector<std::string> out;
  // This list gave a package type above when its claim was passed along. With no claim the same
  // tag conforms to public.data, so the kind comes from the claim's flags and not from the list.
  _QBEnumerateTypesInBindingList(&context_, package.bindingList, nullptr,
                                 [&](KRStringRef type) { out.push_back(text(type)); });
  EXPECT_EQ(out, std::vector<std::string>{"dyn.xyz<public.data"});
  _QBBindingListDestroy(db_, data.bindingList);
  _QBBindingListDestroy(db_, package.bindingList);
}

TEST_F(ClaimedTypes, WithoutTheTypesTableDynamicIdentifiersAreMissing) {
  // The fixture's hooks are taken out before the empty table goes in, so that the two scopes do
  // not overlap.
  hooks_.reset();
  qbtest::ScopedHooks<Quaybell::TypeServices> absent{Quaybell::TypeServices{}};
  const QBClaimData record = claim(kQBClaimFlagDocumentType, {{kQBBindingMapExtension, "xyz"}});
  // An empty result means the callback never ran. A null identifier passed on would have been
  // collected as "<null>".
  EXPECT_TRUE(types(record).empty());
  _QBBindingListDestroy(db_, record.bindingList);
}

struct Application {
  // A nonzero status makes find() fail. The value is static and outlives a test, so whoever sets
  // it must put it back to 0.
  static inline OSStatus status = 0;
  static inline uint32_t options = 0;
  static inline std::string asked;
  static OSStatus find(QBContext*, FSNode*, QBContainerID, uint32_t o, KRDictionaryRef, QBBundleID*,
                       const QBBundleData** data) {
    options = o;
    // Static, because the caller goes on using the pointer after find() has returned.
    static QBBundleData record{};
    // On failure the caller's data pointer is left unwritten.
    if (status) return status;
    *data = &record;
    return 0;
  }
  // Records roles and kind as text, such as "2 types", and puts a different value in the set for
  // each kind. Mixing up the two kinds would show in both places.
  static KRSetRef claimed(QBContext*, const QBBundleData*, QBRolesMask roles, Boolean wantTypes) {
    asked = std::to_string(roles) + (wantTypes ? " types" : " schemes");
    const void* value = wantTypes ? static_cast<const void*>(KRSTR("public.jpeg")) : KRSTR("viewer");
    return KRSetCreate(nullptr, &value, 1, &kKRTypeSetCallBacks);
  }
};

TEST(ClaimedTypesOfApplications, TheSetsOfTheBundleAtAURL) {
  Quaybell::RegistrationServices registration;
  registration._QBFindOrRegisterBundleNode = &Application::find;
  qbtest::ScopedHooks<Quaybell::RegistrationServices> r(registration);
  Quaybell::BindingServices binding;
  binding._QBGetAllClaimedTypesOrSchemesForBundleID = &Application::claimed;
  qbtest::ScopedHooks<Quaybell::BindingServices> b(binding);
  ScratchDatabase db;  // the context of the default domain finds a database of its own
  Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/tmp"), kKRURLPOSIXPathStyle, true));

  kr::Ref<const RZError> error;
  Ref<KRSetRef> types = kr::adopt(_QBCopyAllClaimedContentTypesForApplicationURL(url.get(), kQBRolesViewer, &error));
  // A null set here counts as a missing context and skips the test. Once this call has succeeded,
  // the later ones are asserted.
  if (!types) GTEST_SKIP() << "no database context here: " << text(error ? error->copyDescription() : nullptr);
  EXPECT_TRUE(KRSetContainsValue(types.get(), KRSTR("public.jpeg")));
  EXPECT_EQ(Application::asked, "2 types");
  EXPECT_EQ(Application::options, 0xA000000u);
  Ref<KRSetRef> schemes = kr::adopt(_QBCopyAllClaimedURLSchemesForApplicationURL(url.get(), kQBRolesEditor, &error));
  ASSERT_TRUE(schemes);
  EXPECT_TRUE(KRSetContainsValue(schemes.get(), KRSTR("viewer")));
  EXPECT_EQ(Application::asked, "4 schemes");

  Application::status = -10811;
  // Cleared so that the status read below can only come from the failing call.
  error = nullptr;
  EXPECT_EQ(_QBCopyAllClaimedURLSchemesForApplicationURL(url.get(), kQBRolesAll, &error), nullptr);
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), -10811) << "not a bundle: the find's status";
  Application::status = 0;
}

}  // namespace
