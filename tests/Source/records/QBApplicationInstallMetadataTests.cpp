// Install metadata, identifiers, diagnostics and icons of application
// records, on a scratch database, with a fake device-identifier service that
// derives its identifiers as the daemon's does and fakes of the security
// answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <cstring>
#include <optional>
#include <string>

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/records/QBApplicationExtensionRecord.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/tables/QBPluginData.h"
#include "ApplicationRecordFixture.h"
#include "Security/YJKDF.h"
#include "Source/database/LocalDatabaseScope.h"
#include "Source/tables/NodeExtrasTestSupport.h"
#include "Platform/TestSupport.h"
#include "Quaybell/tables/QBApplicationCategories.h"
#include "base/ZKRCaseInsensitiveString.h"
#include "Source/tables/ScopedHooks.h"
#include "VXStore/VXArray.h"
#include "tables/QBDaemonServices.h"
#include "tables/QBSecurityServices.h"
#include "tables/QBURLPropertyServices.h"

using namespace recordstest;
using Quaybell::DaemonServices;
using Quaybell::SecurityServices;

namespace {

std::string debugDescription(const RZError* error) {
  if (!error) return "<none>";
  KRTypeRef text = KRDictionaryGetValue(error->userInfo(), RZDebugDescriptionErrorKey);
  return text && KRGetTypeID(text) == KRStringGetTypeID() ? std::string(kr::utf8(static_cast<KRStringRef>(text)))
                                                          : std::string();
}

std::array<uint8_t, 16> bytesOf(KRUUIDRef uuid) {
  const KRUUIDBytes b = KRUUIDGetUUIDBytes(uuid);
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), &b, 16);
  return out;
}

// The fake device-identifier service: the vendor identifier of an
// application is HKDF-SHA-256 (empty salt) of the device seed with the
// application's path as the info; the application at /dev fails as an
// unreachable daemon does. Every call and every clear is counted.
struct FakeIdentifierService {
  static constexpr std::string_view kSeed = "device seed of the fake service";
  // Static because the hooks point at static functions, which have no object to count in. The
  // values outlive a test, so the fixture's constructor resets them.
  static inline int asked = 0;
  static inline std::vector<uint64_t> cleared;
  static KRUUIDRef get(uint64_t type, KRURLRef url, kr::Ref<const RZError>* error) {
    ++asked;
    kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
    const std::string info = path ? std::string(kr::utf8(path.get())) : "";
    // Refuses types other than 0 as well as the one path. The error is optional for the caller and
    // is filled in just on this path; the failures of the key derivation below return null without
    // one.
    if (type != 0 || info == "/dev") {
      if (error) *error = _QBMakeRZError(RZOSStatusErrorDomain, -10822, nullptr);
      return nullptr;
    }
    // Sixteen bytes are derived because a UUID takes exactly that many. The parameters hold no
    // salt, and the path is passed by length, without its terminator.
    uint8_t derived[16];
    YJKDFParametersRef params = nullptr;
    if (YJKDFParametersCreateHkdf(&params, nullptr, 0, info.data(), info.size()) != 0) return nullptr;
    const YJStatus status = YJDeriveKey(params, kYJDigestSHA256, kSeed.data(), kSeed.size(), derived, 16);
    // Released before the status is looked at, so that a failed derivation does not leak them.
    YJKDFParametersDestroy(params);
    if (status != 0) return nullptr;
    KRUUIDBytes bytes;
    std::memcpy(&bytes, derived, 16);
    return KRUUIDCreateFromUUIDBytes(nullptr, bytes);
  }
  static void clear(uint64_t type) { cleared.push_back(type); }
};

class ApplicationInstallMetadataTest : public ApplicationRecordTest {
 protected:
  // Puts the fake identifier service in place for the length of a test; the other daemon functions
  // stay as a default DaemonServices has them.
  ApplicationInstallMetadataTest() {
    DaemonServices daemon;
    daemon._QBDDeviceIdentifierService_getIdentifier = &FakeIdentifierService::get;
    daemon._QBDDeviceIdentifierService_clearAllIdentifiersOfType = &FakeIdentifierService::clear;
    daemon_.emplace(daemon);
    FakeIdentifierService::asked = 0;
    FakeIdentifierService::cleared.clear();
  }
  // An optional, because the hooks can be installed no earlier than the constructor's body has
  // filled the table in. They are withdrawn when the fixture is destroyed.
  std::optional<qbtest::ScopedHooks<DaemonServices>> daemon_;
};

// The stubs of this platform and the identifiers asked of the daemon, one
// row per operation: what it answers for an application with a bundle
// identifier and what the error says.
TEST_F(ApplicationInstallMetadataTest, StubsAnswerTheirFixedValuesAndErrors) {
  kr::Ref<QBApplicationRecord> app = record(unit("com.example.Stubs"));
  QBBundleData nameless = unit("com.example.Nameless");
  // String ID 0 leaves the unit without a bundle identifier. That is checked ahead of the
  // platform's refusal: the same call gives -50 here and -4 for the application that has one.
  nameless.base.exactIdentifier = 0;
  kr::Ref<QBApplicationRecord> anonymous = record(nameless);
  ASSERT_TRUE(app && anonymous);

  // The defaults are the reverse of what the cases expect, so an operation that does not call its
  // completion fails the checks on called and succeeded.
  struct Outcome {
    bool called = false, succeeded = true;
    OSStatus status = 0;
    std::string description;
  };
  // The completion writes to the Outcome through a reference, and the loop reads it right after
  // the call, so these operations must complete before they return.
  auto completionInto = [](Outcome& o) {
    return [&o](bool ok, const RZError* error) {
      o.called = true;
      o.succeeded = ok;
      o.status = error ? OSStatus(error->code()) : 0;
      o.description = debugDescription(error);
    };
  };
  struct Case {
    const char* name;
    std::function<void(Outcome&)> run;
    OSStatus status;
    const char* description;
  };
  const Case cases[] = {
      {"bundle metadata",
       [&](Outcome& o) {
         kr::Ref<const RZError> error;
         o.called = true;
         o.succeeded = app->bundleMetadataReturningError(&error) != nullptr;
         o.status = OSStatus(error->code());
         o.description = debugDescription(error.get());
       },
       -4, "This platform does not use the Deployra framework."},
      {"update availability of the record",
       [&](Outcome& o) { app->setUpdateAvailability(2, completionInto(o)); }, -4,
       "This platform does not support setting the updateAvailability property of an application record."},
      {"update availability of many",
       [&](Outcome& o) {
         QBApplicationRecord::setUpdateAvailabilityForApplicationsWithBundleIdentifiers(nullptr, completionInto(o));
       },
       -4, "This platform does not support setting the updateAvailability property of an application record."},
      {"update availability without a bundle identifier",
       [&](Outcome& o) { anonymous->setUpdateAvailability(1, completionInto(o)); }, -50,
       "This application does not have a bundle identifier and cannot have its updateAvailability property "
       "modified."},
      {"alternate icon",
       [&](Outcome& o) { app->setAlternateIconName(nullptr, completionInto(o)); }, -4,
       "This platform does not support setting alternate application icons."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome;
    c.run(outcome);
    EXPECT_TRUE(outcome.called);
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.description, c.description);
  }
  // Nothing was stored, and nil completions are harmless.
  app->setUpdateAvailability(3, nullptr);
  anonymous->setUpdateAvailability(3, nullptr);
  app->setAlternateIconName(KRSTR("Dark"), nullptr);
  // By now the availability was set to 2 and then 3 on this record, yet it still reads as 0; the
  // icon name likewise stays null after "Dark".
  EXPECT_EQ(app->updateAvailability(), 0u);
  EXPECT_EQ(app->alternateIconName(), nullptr);

  // The advertising identifier is the null UUID; clearing asks the service
  // to forget identifiers of type 1.
  EXPECT_EQ(bytesOf(app->deviceIdentifierForAdvertising().get()), (std::array<uint8_t, 16>{}));
  app->clearAdvertisingIdentifier();
  EXPECT_EQ(FakeIdentifierService::cleared, std::vector<uint64_t>{1});
}

// The vendor identifier is what the service derives for the record's URL,
// checked against HKDF-SHA-256 computed independently; it is asked again on
// each call, and a failing service gives none.
TEST_F(ApplicationInstallMetadataTest, VendorIdentifiersComeFromTheServiceOnEachCall) {
  QBBundleData first = unit("com.example.First");
  recordstest::giveNode(db_, first.base, "/tmp");
  QBBundleData second = unit("com.example.Second");
  recordstest::giveNode(db_, second.base, "/");
  kr::Ref<QBApplicationRecord> a = record(first), b = record(second);
  ASSERT_TRUE(a && b);

  // The path is taken from the record's URL and not from the literal "/tmp", because the fake
  // derives from the path of the URL it is handed and the two spellings need not agree.
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(a->URL().get(), kKRURLPOSIXPathStyle));
  const std::string info(kr::utf8(path.get()));
  const std::string_view seed = FakeIdentifierService::kSeed;
  // The inputs have to match the fake's exactly: the same seed as key, an empty salt, the path as
  // info and a length of 16. A different implementation computes the value here, so agreement is
  // more than one function repeating itself.
  std::optional<sec::SecretBytes> expected =
      sec::hkdfSha256({reinterpret_cast<const uint8_t*>(seed.data()), seed.size()}, {},
                      {reinterpret_cast<const uint8_t*>(info.data()), info.size()}, 16);
  ASSERT_TRUE(expected);
  std::array<uint8_t, 16> want;
  std::memcpy(want.data(), expected->data(), 16);

  kr::Ref<KRUUIDRef> vendor = a->deviceIdentifierForVendor();
  ASSERT_TRUE(vendor);
  EXPECT_EQ(bytesOf(vendor.get()), want);
  kr::Ref<KRUUIDRef> again = a->deviceIdentifierForVendor();
  ASSERT_TRUE(again);
  EXPECT_EQ(bytesOf(again.get()), want);
  // Two calls and a count of 2 mean that the record keeps no copy of the identifier.
  EXPECT_EQ(FakeIdentifierService::asked, 2);
  kr::Ref<KRUUIDRef> other = b->deviceIdentifierForVendor();
  ASSERT_TRUE(other);
  EXPECT_NE(bytesOf(other.get()), want);

  // Without a service (the absent contract) or with a failing one: none.
  {
    // A default table stands for having no service. This scope is nested: when it closes, the
    // fixture's fake is back, as the count at the end confirms.
    qbtest::ScopedHooks<DaemonServices> absent{DaemonServices{}};
    EXPECT_FALSE(a->deviceIdentifierForVendor());
  }
  QBBundleData lost = unit("com.example.Lost");
  recordstest::giveNode(db_, lost.base, "/dev");
  kr::Ref<QBApplicationRecord> unreachable = record(lost);
  ASSERT_TRUE(unreachable);
  EXPECT_FALSE(unreachable->deviceIdentifierForVendor());
  // Two calls for the first record, one for the second and one for the path that fails make 4; the
  // call made without a service does not reach the fake.
  EXPECT_EQ(FakeIdentifierService::asked, 4);
}

TEST_F(ApplicationInstallMetadataTest, InstallFieldsReadOnlyWhatTheyHold) {
  struct Case {
    const char* name;
    const char* installIDs;  // OpenStep text, or none
    bool container;
    std::string unique, session;  // hex of the data, "<nil>" for none
  };
  // Digits in angle brackets are data in OpenStep text and a quoted value is a string. The second
  // row therefore has no unique identifier although it spells 0102, while the session identifier
  // beside it is still read as aa.
  const Case cases[] = {
      {"both as data", "{ UniqueInstallID = <0102>; InstallSessionID = <ff>; }", true, "0102", "ff"},
      {"strings are not data", "{ UniqueInstallID = \"0102\"; InstallSessionID = <aa>; }", false, "<nil>", "aa"},
      {"no identifiers", nullptr, false, "<nil>", "<nil>"},
  };
  auto hex = [](const kr::Ref<KRDataRef>& data) {
    if (!data) return std::string("<nil>");
    std::string out;
    const uint8_t* bytes = KRDataGetBytePtr(data.get());
    for (KRIndex i = 0; i < KRDataGetLength(data.get()); ++i) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", bytes[i]);
      out += two;
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QBBundleData data = unit("com.example.Installed");
    if (c.installIDs) data.deployraIDs = _QBPlistAdd(db_.get(), plisttest::dictionary(c.installIDs).get());
    // The alias drives two answers: with it the record has a container URL and is removable by the
    // install machinery, without it neither.
    if (c.container) data.appContainerAlias = recordstest::pathAlias(db_, "/tmp");
    kr::Ref<QBApplicationRecord> r = record(data);
    ASSERT_TRUE(r);
    EXPECT_EQ(hex(r->uniqueInstallIdentifier()), c.unique);
    EXPECT_EQ(hex(r->installSessionIdentifier()), c.session);
    kr::Ref<KRURLRef> container = r->bundleContainerURL();
    EXPECT_EQ(bool(container), c.container);
    EXPECT_EQ(r->isRemovableByInstallMachinery(), c.container);
    if (container) {
      kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(container.get(), kKRURLPOSIXPathStyle));
      EXPECT_EQ(text(path.get()), "/tmp");
    }
    // Read once: a detached copy still answers them.
    kr::Ref<const RZObject> copy = r->copy();
    const auto* copied = rz::cast<QBApplicationRecord>(copy.get());
    ASSERT_TRUE(copied);
    // Order matters: resolving reads the fields while the copy is attached, and detaching then
    // cuts it off from the database.
    copied->_resolveAllProperties();
    copied->detach();
    EXPECT_EQ(hex(copied->uniqueInstallIdentifier()), c.unique);
    EXPECT_EQ(bool(copied->bundleContainerURL()), c.container);
  }
}

TEST_F(ApplicationInstallMetadataTest, PolicyAndTranslocationGoThroughSecurity) {
  QBBundleData plain = unit("com.example.Plain");
  QBBundleData wrapper = unit("com.example.Wrapper");
  // This bit makes the record a wrapper, the kind for which a translocation target is looked up at
  // all.
  wrapper.moreFlags = 0x4;
  kr::Ref<QBApplicationRecord> p = record(plain), w = record(wrapper);
  ASSERT_TRUE(p && w);

  // Absent security: policy 0, and a wrapper's target is an error.
  uint64_t policy = 99;
  // The start value of 99 is one that neither answer uses, so reading 0 shows that the handler was
  // called even without security, and before the method returned.
  p->getFleetwardPolicyWithCompletionHandler([&](uint64_t value) { policy = value; });
  EXPECT_EQ(policy, 0u);
  // Given a value beforehand so that the two outcomes can be told apart: the failing wrapper
  // leaves it in place, and the plain application succeeds and clears it.
  kr::Ref<KRURLRef> target = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("file:///untouched"), nullptr));
  kr::Ref<const RZError> error;
  EXPECT_FALSE(w->getGenericTranslocationTargetURL(&target, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -4);
  EXPECT_TRUE(target) << "a failure leaves the URL alone";
  // Not a wrapper: YES and no URL, whatever security says.
  EXPECT_TRUE(p->getGenericTranslocationTargetURL(&target, nullptr));
  EXPECT_FALSE(target);

  // Static, because the hook is a lambda without captures and could not write to an ordinary
  // local.
  static std::string askedFor;
  SecurityServices security;
  security._QBGetYBRPolicyWithCompletionHandler = [](KRStringRef identifier, std::function<void(uint64_t)> done) {
    askedFor = text(identifier);
    done(7);
  };
  security._QBTargetGenericTranslocationURLForNode = [](const FSNode*, kr::Ref<const RZError>*) -> KRURLRef {
    return KRURLCreateWithString(nullptr, KRSTR("file:///translocated/Wrapper.app"), nullptr);
  };
  // Takes effect from here to the end of the test, so the checks for absent security have to come
  // first.
  qbtest::ScopedHooks<SecurityServices> installed(security);
  w->getFleetwardPolicyWithCompletionHandler([&](uint64_t value) { policy = value; });
  EXPECT_EQ(policy, 7u);
  EXPECT_EQ(askedFor, "com.example.Wrapper");
  EXPECT_TRUE(w->getGenericTranslocationTargetURL(&target, nullptr));
  ASSERT_TRUE(target);
  EXPECT_EQ(text(KRURLGetString(target.get())), "file:///translocated/Wrapper.app");
}

// On the database the default domain opens, so that a detached record can
// read its unit again.
TEST(ApplicationDiagnosticDescription, ListsThePluginUnitsAttachedAndDetached) {
  tablestest::ScratchDatabase db(dbtest::defaultSessionKey());
  QBContext context;
  context.db = kr::Ref<_QBDatabase>(db.get());
  auto plugin = [&](const char* identifier, const char* effective, const char* point) {
    QBPluginData data{};
    data.base.exactIdentifier = db.string(identifier);
    data.identifier = db.string(identifier);
    if (effective) data.effectiveIdentifier = db.string(effective);
    data.rawExtensionPointIdentifier = db.string(point);
    return db.addUnit(db.schema().pluginTable, data);
  };
  // Returns the unit ID beside the record, because the expected text and the later removal both
  // need the number. The plug-in list is passed in as an array ID made beforehand; 0 means that
  // there is none.
  auto application = [&](const char* identifier, VXArrayID plugins) {
    QBBundleData data{};
    data._clas = kQBBundleClassApplication;
    data._itemFlags = kQBBundleItemIsContainer;
    data.base.exactIdentifier = db.string(identifier);
    data.plugins = plugins;
    recordstest::giveNode(db, data.base);
    const VXStoreUnitID unit = db.addUnit(db.schema().bundleTable, data);
    return std::make_pair(unit, QBApplicationRecord::_initWithContext(&context, unit, nullptr, nullptr));
  };
  const VXStoreUnitID plain = plugin("com.example.Host.Share", nullptr, "com.example.share-services");
  const VXStoreUnitID override_ = plugin("com.example.Host.Widget2", "com.example.Host.Widget", "com.example.widgets");
  // The ID without a unit stands in the middle, which shows that the listing reports it and
  // carries on with the next one.
  const uint32_t units[] = {plain, 0x7777, override_};
  auto [hostUnit, r] = application("com.example.Host", _VXArrayCreate(db.store(), units, 3, nullptr));
  auto [lonelyUnit, lonely] = application("com.example.Lonely", 0);
  ASSERT_TRUE(r && lonely);

  char expected[512];
  // Unit IDs are handed out at run time, so the expected text is built from them, in hexadecimal
  // without a prefix. For the plug-in with an override the text carries "com.example.Host.Widget"
  // and not its own "com.example.Host.Widget2". Lines are separated by newlines with none at the
  // end.
  std::snprintf(expected, sizeof expected,
                "plugins for bundle %x:\nplugin unit %x with bundleID \"com.example.Host.Share\" is for EPID "
                "\"com.example.share-services\"\nplugin unit 7777 was not found in the database!\nplugin unit %x with "
                "bundleID \"com.example.Host.Widget\" is for EPID \"com.example.widgets\"",
                unsigned(hostUnit), unsigned(plain), unsigned(override_));
  // Filled in beforehand, or the check that success clears it would prove nothing.
  kr::Ref<const RZError> error = _QBMakeRZError(RZOSStatusErrorDomain, -1, nullptr);
  EXPECT_EQ(text(r->getApplicationExtensionDiagnosticDescriptionWithError(&error)), expected);
  EXPECT_FALSE(error) << "success clears the error";

  char single[64];
  std::snprintf(single, sizeof single, "plugins for bundle %x:", unsigned(lonelyUnit));
  EXPECT_EQ(text(lonely->getApplicationExtensionDiagnosticDescriptionWithError(nullptr)), single);

  // Detached: the unit is read again in the default domain's database, and
  // a unit gone from it is -10814.
  dbtest::LocalDatabaseScope local(db.get());
  kr::Ref<const RZObject> copy = r->copy();
  const auto* detached = rz::cast<QBApplicationRecord>(copy.get());
  ASSERT_TRUE(detached);
  detached->detach();
  ASSERT_FALSE(detached->isAttached());
  EXPECT_EQ(text(detached->getApplicationExtensionDiagnosticDescriptionWithError(&error)), expected);
  EXPECT_FALSE(error);
  // The record's other fields remain in memory after this, so the failure that follows shows that
  // the plug-in list is read from the database at the time of the call.
  ASSERT_EQ(_QBBundleRemove(db.get(), hostUnit, false), 0);
  EXPECT_FALSE(detached->getApplicationExtensionDiagnosticDescriptionWithError(&error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kQBApplicationNotFoundErr);
}

TEST_F(ApplicationInstallMetadataTest, IconDictionaryJoinsThePrimaryIconAndTheGraphicConfiguration) {
  struct Case {
    const char* name;
    const char* icons;     // OpenStep text, or none
    const char* expected;  // OpenStep text, or none
  };
  // The primary icon's dictionary is the base, and the graphic configuration is added under its
  // own key unless that key is there already; this is why the fourth row keeps mine. Without
  // either part the answer is null and not an empty dictionary, and a primary icon that is a
  // string counts as missing.
  const Case cases[] = {
      {"no icon keys", nullptr, nullptr},
      {"primary only", "{ KRBundlePrimaryIcon = { KRBundleIconName = AppIcon; }; }", "{ KRBundleIconName = AppIcon; }"},
      {"graphic only", "{ GWGraphicIconConfiguration = { tint = blue; }; }",
       "{ GWGraphicIconConfiguration = { tint = blue; }; }"},
      {"both, the primary's same key wins",
       "{ KRBundlePrimaryIcon = { KRBundleIconName = AppIcon; GWGraphicIconConfiguration = mine; }; "
       "GWGraphicIconConfiguration = { tint = blue; }; }",
       "{ KRBundleIconName = AppIcon; GWGraphicIconConfiguration = mine; }"},
      {"both", "{ KRBundlePrimaryIcon = { KRBundleIconName = AppIcon; }; GWGraphicIconConfiguration = { tint = red; }; }",
       "{ KRBundleIconName = AppIcon; GWGraphicIconConfiguration = { tint = red; }; }"},
      {"neither key", "{ Other = 1; }", nullptr},
      {"primary of another shape", "{ KRBundlePrimaryIcon = AppIcon; }", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QBBundleData data = unit("com.example.Icons");
    if (c.icons) data.iconsDict = _QBPlistAdd(db_.get(), plisttest::dictionary(c.icons).get());
    kr::Ref<QBApplicationRecord> r = record(data);
    ASSERT_TRUE(r);
    kr::Ref<KRDictionaryRef> icons = r->iconDictionary();
    if (!c.expected) {
      EXPECT_FALSE(icons);
      continue;
    }
    ASSERT_TRUE(icons);
    EXPECT_TRUE(KREqual(icons.get(), plisttest::dictionary(c.expected).get()));
  }
}

}  // namespace

namespace {

TEST_F(ApplicationInstallMetadataTest, WasRenamedOnlyWhenADeclaredDisplayNameNoLongerApplies) {
  struct Case {
    const char* name;
    bool declares;
    const char* displayName;  // the node is /tmp
    bool renamed;
  };
  // The node's name is tmp. "TMP" still matches it, so a difference in letter case alone is no
  // rename, while "Editor" does not. The third row stores the same mismatch without the flag and
  // is not counted.
  const Case cases[] = {
      {"declared and still the node's name", true, "TMP", false},
      {"declared and the node was renamed", true, "Editor", true},
      {"not declared, whatever is on disk", false, "Editor", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QBBundleData data = unit("com.example.Named", c.declares ? QBBundleFlags(kQBBundleFlagDeclaresDisplayName) : QBBundleFlags(0));
    data.base.displayName = db_.string(c.displayName);
    kr::Ref<QBApplicationRecord> r = record(data);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->wasRenamed(), c.renamed);
    kr::Ref<const RZObject> copy = r->copy();
    const auto* copied = rz::cast<QBApplicationRecord>(copy.get());
    ASSERT_TRUE(copied);
    copied->_resolveAllProperties();
    copied->detach();
    EXPECT_EQ(copied->wasRenamed(), c.renamed) << "read once, kept when detached";
  }
}

TEST_F(ApplicationInstallMetadataTest, NamesInAContextComeFromLocalizationWhileAttached) {
  kr::Ref<QBApplicationRecord> r = record(unit("com.example.Contexts"));
  ASSERT_TRUE(r);
  kr::Ref<const RZObject> copy = r->copy();
  const auto* detached = rz::cast<QBApplicationRecord>(copy.get());
  ASSERT_TRUE(detached);
  // Detached without resolving first, so this copy has nothing stored and shows what the record
  // can answer on its own.
  detached->detach();

  // No context names on this platform: nothing, attached or detached.
  EXPECT_FALSE(r->_localizedNamesWithContext());
  EXPECT_FALSE(r->localizedNameWithContext(KRSTR("menu")));
  Quaybell::URLPropertyServices localization;
  localization._QBBundleGetLocalizedNameWithContext = [](_QBDatabase*, QBBundleID, KRStringRef context, const FSNode*,
                                                         KRArrayRef) -> KRStringRef {
    return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("Contexts in %@"), context);
  };
  qbtest::ScopedHooks<Quaybell::URLPropertyServices> installed(localization);
  // A null or empty context gives nothing even with localization in place, attached or not. The
  // fake would have answered "Contexts in " for the empty one, so it is the record that turns it
  // away.
  for (const QBApplicationRecord* record : {static_cast<const QBApplicationRecord*>(r.get()), detached}) {
    SCOPED_TRACE(record->isAttached() ? "attached" : "detached");
    EXPECT_FALSE(record->localizedNameWithContext(nullptr));
    EXPECT_FALSE(record->localizedNameWithContext(KRSTR("")));
  }
  EXPECT_EQ(text(r->localizedNameWithContext(KRSTR("menu"))), "Contexts in menu");
  EXPECT_FALSE(detached->localizedNameWithContext(KRSTR("menu"))) << "a detached record resolves nothing now";
}

}  // namespace

namespace {

// Category types: the application's categories (its unit's, as valid
// categories) as objects of the type-identifier class, which a fake stands
// for: it knows the games categories only.
TEST_F(ApplicationInstallMetadataTest, CategoryTypesAreTheTypeClassObjectsOfTheCategories) {
  nodeextras::registerApplicationFlag();
  kr::Ref<KRMutableSetRef> valid = kr::adopt(KRSetCreateMutable(nullptr, 0, &_kZKRCaseInsensitiveStringSetCallBacks));
  for (KRStringRef category : {KRSTR("public.app-category.games"), KRSTR("public.app-category.puzzle-games"),
                               KRSTR("public.app-category.music")})
    KRSetAddValue(valid.get(), category);
  Quaybell::ApplicationCategories::replaceValidCategorySet(valid.get());
  // The valid categories are shared by the whole process. The destructor undoes the replacement,
  // and it also runs when a fatal assertion leaves the test early.
  struct Restore {
    ~Restore() { Quaybell::ApplicationCategories::replaceValidCategorySet(nullptr); }
  } restore;
  testsupport::TempDir dir;
  // The records games and folder differ in their node: one is this .app directory, the other is
  // its parent, which is no application.
  std::filesystem::create_directories(dir.path() / "Games.app");
  auto application = [&](const char* primary, const char* secondary, const std::string& path) {
    QBBundleData data = unit("com.example.Games");
    data.categoryType = db_.string(primary);
    data.secondaryCategoryType = db_.string(secondary);
    recordstest::giveNode(db_, data.base, path);
    return record(data);
  };
  const std::string app = (dir.path() / "Games.app").string();
  kr::Ref<QBApplicationRecord> games = application("public.app-category.games", "public.app-category.puzzle-games", app);
  kr::Ref<QBApplicationRecord> music = application("public.app-category.games", "public.app-category.music", app);
  kr::Ref<QBApplicationRecord> folder = application("public.app-category.games", "", dir.path().string());
  ASSERT_TRUE(games && music && folder);

  auto domainAndCode = [](const RZError* error) {
    return error ? std::string(kr::utf8(error->domain())) + " " + std::to_string(error->code()) : "<none>";
  };
  kr::Ref<const RZError> error;
  EXPECT_FALSE(games->categoryTypesWithError(&error)) << "no type-identifier class";
  EXPECT_EQ(domainAndCode(error.get()), domainAndCode(_QBMakeRZError(RZPOSIXErrorDomain, 78, nullptr).get()));

  Quaybell::URLPropertyServices types;
  // The hook returns a function that looks up one identifier. The fake accepts what ends in
  // "games", which covers public.app-category.puzzle-games too and leaves music without a type. It
  // hands back the identifier string itself as the type object, so the test can read which
  // category each result came from.
  types._QBGetJWTypeClass = []() -> Quaybell::URLPropertyServices::TypeWithIdentifier {
    return [](KRStringRef identifier) -> kr::Ref<const kr::Object> {
      if (!KRStringHasSuffix(identifier, KRSTR("games"))) return nullptr;
      return kr::Ref<const kr::Object>(rz::object(identifier));
    };
  };
  qbtest::ScopedHooks<Quaybell::URLPropertyServices> installed(types);
  error = nullptr;
  kr::Ref<KRArrayRef> found = games->categoryTypesWithError(&error);
  ASSERT_TRUE(found) << domainAndCode(error.get());
  ASSERT_EQ(KRArrayGetCount(found.get()), 2);
  EXPECT_EQ(text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(found.get(), 1))), "public.app-category.puzzle-games");
  // One category without a type fails the whole call; the games type that was found is not
  // returned as a partial result.
  EXPECT_FALSE(music->categoryTypesWithError(&error)) << "music names no type here";
  EXPECT_EQ(domainAndCode(error.get()), domainAndCode(_QBMakeRZError(RZOSStatusErrorDomain, 2, nullptr).get()));
  EXPECT_FALSE(folder->categoryTypesWithError(&error)) << "a folder is no application";
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kQBUnknownError);
}

}  // namespace

namespace {

// The application's extension records: one per plug-in unit that makes one,
// each pointing back at the application, detached with it.
TEST_F(ApplicationInstallMetadataTest, ExtensionRecordsBelongToTheApplicationAndDetachWithIt) {
  // The parent is left at zero, so the link back to the application that is checked below comes
  // from the application that made the records and not from the unit.
  auto extension = [&](const char* identifier, const char* path) {
    QBPluginData data{};
    data.base.exactIdentifier = db_.string(identifier);
    data.identifier = db_.string(identifier);
    data.rawExtensionPointIdentifier = db_.string("com.example.share-services");
    recordstest::giveNode(db_, data.base, path);
    return db_.addUnit(db_.schema().pluginTable, data);
  };
  const uint32_t units[] = {extension("com.example.Host.Share", "/tmp"), 0x7777,
                           extension("com.example.Host.Widget", "/var")};
  QBBundleData host = unit("com.example.Host");
  host.plugins = _VXArrayCreate(db_.store(), units, 3, nullptr);
  kr::Ref<QBApplicationRecord> app = record(host);
  kr::Ref<QBApplicationRecord> none = record(unit("com.example.Plain"));
  ASSERT_TRUE(app && none);
  EXPECT_EQ(KRSetGetCount(none->applicationExtensionRecords().get()), 0);

  // The set is returned along with the pointers because they are borrowed from it. The records
  // come in no fixed order, hence the sort further down, and a member of another class becomes
  // null, which the ASSERT_TRUE in each loop catches.
  auto members = [](const QBApplicationRecord& owner) {
    kr::Ref<KRSetRef> set = owner.applicationExtensionRecords();
    std::vector<const QBApplicationExtensionRecord*> out(size_t(KRSetGetCount(set.get())));
    std::vector<const void*> values(out.size());
    KRSetGetValues(set.get(), values.data());
    for (size_t i = 0; i < values.size(); ++i)
      out[i] = rz::cast<QBApplicationExtensionRecord>(static_cast<const kr::Object*>(values[i]));
    return std::make_pair(set, out);
  };
  auto [set, extensions] = members(*app);
  ASSERT_EQ(extensions.size(), 2u) << "the missing unit is left out";
  std::vector<std::string> identifiers;
  for (const QBApplicationExtensionRecord* e : extensions) {
    ASSERT_TRUE(e);
    identifiers.push_back(text(e->bundleIdentifier()));
    EXPECT_EQ(e->containingBundleRecord().get(), app.get());
  }
  std::sort(identifiers.begin(), identifiers.end());
  EXPECT_EQ(identifiers, (std::vector<std::string>{"com.example.Host.Share", "com.example.Host.Widget"}));
  // Compared by pointer: a second call returns the set made by the first.
  EXPECT_EQ(app->applicationExtensionRecords().get(), set.get()) << "read once";

  kr::Ref<const RZObject> copy = app->copy();
  const auto* detached = rz::cast<QBApplicationRecord>(copy.get());
  ASSERT_TRUE(detached);
  // Resolving builds the extension records while the copy can still read their units. Detaching
  // then reaches into the set and detaches them too.
  detached->_resolveAllProperties();
  detached->detach();
  auto [kept, keptExtensions] = members(*detached);
  ASSERT_EQ(keptExtensions.size(), 2u);
  for (const QBApplicationExtensionRecord* e : keptExtensions) {
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->isAttached());
    // The container is the copy itself and not app, so a copied application does not share
    // extension records that point at the original.
    EXPECT_EQ(e->containingBundleRecord().get(), detached);
    EXPECT_FALSE(text(e->bundleIdentifier()).empty()) << "what was read stays readable";
  }
}

}  // namespace

namespace {

TEST_F(ApplicationInstallMetadataTest, InstalledFromADistributorOtherThanThePlatformStores) {
  struct Case {
    const char* distributor;  // OpenStep text of the distributor, or none
    bool fromDistributorOrWeb;
  };
  // No distributor information, an empty dictionary and two particular identifiers give false;
  // another identifier gives true. Absence of information is thus not taken for an outside source.
  const Case cases[] = {
      {nullptr, false},
      {"{ }", false},
      {"{ distributorID = com.orvane.Wickmart; }", false},
      {"{ distributorID = com.orvane.Trialwing; }", false},
      {"{ distributorID = com.example.Market; }", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distributor ? c.distributor : "no distributor");
    QBBundleData data = unit("com.example.Distributed");
    if (c.distributor) data.distributorInfo = _QBPlistAdd(db_.get(), plisttest::dictionary(c.distributor).get());
    kr::Ref<QBApplicationRecord> r = record(data);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->MelodeckMetadata());
    EXPECT_EQ(r->isInstalledFromDistributorOrWeb(), c.fromDistributorOrWeb);
  }
}

}  // namespace

namespace {

// The binding layer decides from the three flag words the record passes.
TEST_F(ApplicationInstallMetadataTest, EligibilityAsWebBrowserIsTheBindingLayersAnswerForTheFlags) {
  // Static so that the lambda can reach it without a capture, and cleared because its contents
  // would carry over if the test ran again in the same process.
  static std::vector<std::tuple<uint64_t, QBBundleMoreFlags, uint8_t>> asked;
  asked.clear();
  // Starts from the hooks now in force and replaces one function, so the rest of the binding layer
  // keeps working while the records are made.
  BindingServices binding = Quaybell::Hooks<BindingServices>::get();
  binding.BindingEvaluator_IsBundleWithFlagsEligibleToBindAsBrowser = [](uint64_t flags, QBBundleMoreFlags more,
                                                                         uint8_t validation) {
    asked.emplace_back(flags, more, validation);
    // The fake says yes when bit 0x1 is set and the validation state is not 3. The first record
    // passes with 0x1 and state 2, the second is refused for its state and the third for the
    // missing bit.
    return (more & 0x1) && validation != 3;
  };
  qbtest::ScopedHooks<BindingServices> installed(binding);
  QBBundleData browser = unit("com.example.Browser", kQBBundleFlagBeta);
  browser.moreFlags = 0x1;
  browser.base.profileValidationState = 2;
  QBBundleData freeProfile = browser;
  freeProfile.base.profileValidationState = 3;
  kr::Ref<QBApplicationRecord> a = record(browser), b = record(freeProfile), c = record(unit("com.example.Plain"));
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a->isEligibleWebBrowser());
  EXPECT_FALSE(b->isEligibleWebBrowser());
  EXPECT_FALSE(c->isEligibleWebBrowser());
  // One question for each call, in the order of the calls, so entry 0 belongs to the first record
  // and shows that the three values arrive unchanged and in their places.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], std::make_tuple(uint64_t(kQBBundleFlagBeta), QBBundleMoreFlags(0x1), uint8_t(2)));
  {
    qbtest::ScopedHooks<BindingServices> absent{BindingServices{}};
    EXPECT_FALSE(a->isEligibleWebBrowser()) << "no binding layer: not eligible";
  }
}

}  // namespace
