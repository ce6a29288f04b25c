// The bundle table's dump hooks: every field of an application and of a
// framework as the dump writes them (golden files), the summary and the
// icon binding of each bundle class.
#include "tables/QBBundleDump.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "Kelvane/KRSet.h"
#include "Platform/TestSupport.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/DumpText.h"
#include "Source/tables/ScopedHooks.h"
#include "Support/GoldenFile.h"
#include "tables/QBBindingServices.h"
#include "tables/QBBundleViabilityServices.h"
#include "tables/QBIconServices.h"
#include "tables/QBPluginServices.h"
#include "tables/QBTypeServices.h"

namespace {

namespace fs = std::filesystem;
using kr::Ref;
using tablestest::BundleFactory;
using tablestest::BundleSpec;
using tablestest::ScratchDatabase;

// Checks what the bundle table's visualization hooks show for a unit: its full display, its
// one-line summary and the binding for its icon. The fixture replaces the neighbouring services
// with fixed answers, makes a real application folder with a known modification time, and builds
// bundle units through a factory. Tests adjust a stored record where needed, run a hook and
// compare the result with a golden file or a short string. Paths and dates are normalised first,
// since they vary between machines.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : "<null>"; }

// The neighbours the dump asks: an active type for the category and for
// public.jpeg, a dynamic identifier with an extension, two plug-ins, the
// claimed sets, the short description and an unsupported format.
struct Neighbours {
  // Raw storage for the one plug-in record that getPlugin hands out. It is shared by all tests and
  // stays zeroed except for the identifier that the fixture's constructor writes into it.
  static inline uint8_t plugin[208] = {};
  // The answer is given through the out parameter: unit 31 or 32 for the two known identifiers, 0
  // for the rest. The identifier arrives as a store string, so it is copied out to be compared by
  // text.
  static const void* active(_QBDatabase* db, VXStringID identifier, VXStoreUnitID* out) {
    Ref<KRStringRef> t = kr::adopt(_VXStringCopyKRString(db->store(), identifier));
    *out = (text(t.get()) == "public.app-category.productivity") ? 31 : (text(t.get()) == "public.jpeg") ? 32 : 0;
    return nullptr;
  }
  static Boolean dynamic(KRStringRef identifier) { return text(identifier).starts_with("dyn."); }
  // Returns an owned string, which is why the reference is leaked to the caller. Tag classes other
  // than these two have no tag and give null.
  static KRStringRef tag(KRStringRef identifier, KRStringRef tagClass) {
    if (text(tagClass) == "public.filename-extension") return kr::makeString("xyz").leak();
    if (text(tagClass) == "public.mime-type") return kr::makeString("text/x-xyz").leak();
    return nullptr;
  }
  // Only unit 61 exists. A bundle that lists 61 and 62 therefore shows both a plug-in that is
  // found and one that is missing.
  static const void* getPlugin(_QBDatabase*, VXStoreUnitID unit) { return unit == 61 ? plugin : nullptr; }
  // The bundle and roles are ignored, so every bundle would appear to claim these. The types cover
  // three cases: one that active knows, a dynamic one, and one with capital letters that is
  // neither.
  static KRSetRef claimed(QBContext*, const QBBundleData*, QBRolesMask roles, Boolean wantTypes) {
    std::vector<const void*> values;
    if (wantTypes)
      values = {KRSTR("public.jpeg"), KRSTR("dyn.ah62d4rv4ge80"), KRSTR("Com.Example.Doc")};
    else
      values = {KRSTR("viewer"), KRSTR("Https")};
    return KRSetCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeSetCallBacks);
  }
  // Puts the unit number into the text, so a test can see that the hook passed on the right
  // bundle.
  static KRStringRef summary(_QBDatabase*, QBBundleID unit, const QBBundleData*) {
    return kr::makeString("Viewer " + std::to_string(unit)).leak();
  }
  // Only frameworks are marked as unsupported, so the application's display is written without
  // that flag.
  static QBBundleItemFlags unsupported(_QBDatabase*, const QBBundleData* data) {
    return data->_clas == kQBBundleClassFramework ? QBBundleItemFlags(kQBBundleItemHasUnsupportedFormat) : 0;
  }
  // Reports the length of the data, which shows that the bookmark's bytes were fetched from the
  // store and not just its identifier.
  static KRTypeRef bookmarkBinding(KRAllocatorRef, KRDataRef data) {
    return kr::makeString("bookmark of " + std::to_string(KRDataGetLength(data)) + " bytes").leak();
  }
  static KRTypeRef typeBinding(KRAllocatorRef, KRStringRef type) { return kr::makeString("type " + text(type)).leak(); }
};

// Every test gets its own temporary folder, database and set of installed fakes. The helper
// rewrite changes a stored record, and dumped runs the display hook on it.
class BundleDump : public ::testing::Test {
 protected:
  // Each table of fakes is filled in completely before it is installed. Failures are reported with
  // EXPECT, because ASSERT returns from the function and cannot be used in a constructor.
  BundleDump() {
    Quaybell::TypeServices types;
    types._JWGetActiveTypeForIdentifier = &Neighbours::active;
    types._JWTypeIsDynamic = &Neighbours::dynamic;
    types._JWTypeCopyPreferredTagWithClass = &Neighbours::tag;
    types_.emplace(types);
    Quaybell::PluginServices plugins;
    plugins._QBGetPlugin = &Neighbours::getPlugin;
    plugins_.emplace(plugins);
    Quaybell::BindingServices binding;
    binding._QBGetAllClaimedTypesOrSchemesForBundleID = &Neighbours::claimed;
    binding_.emplace(binding);
    Quaybell::BundleViabilityServices viability;
    viability._QBBundleGetShortDescription = &Neighbours::summary;
    viability._QBBundleDataGetUnsupportedFormatFlag = &Neighbours::unsupported;
    viability_.emplace(viability);
    // String identifiers belong to one store, so the plug-in's identifier has to be written again
    // for each test's new database. It is copied as bytes because the plug-in is a plain byte
    // array and not a typed record.
    const VXStringID pluginIdentifier = db_.string("com.example.Viewer.Share");
    std::memcpy(Neighbours::plugin + offsetof(QBBundleBaseData, exactIdentifier), &pluginIdentifier, 4);
    (void)db_.string("public.jpeg");  // the declared type's identifier is in the store
    fs::create_directories(app_);
    // A fixed modification time, later than the recorded one: both show.
    const struct timespec times[2] = {{978307200 + 700000000, 0}, {978307200 + 700000000, 0}};
    // Done after the folder is created, since creation sets its own times. The call takes Unix
    // time, so the folder is stamped with 978307200 + 700000000 = 1678307200 seconds for both
    // access and modification.
    EXPECT_EQ(utimensat(AT_FDCWD, app_.c_str(), times, 0), 0);
  }
  // The unit must exist, because the pointer is dereferenced unchecked. The callback works on a
  // copy, and the whole record is then written back from offset 0. A failed ASSERT here ends only
  // this helper; the calling test goes on.
  void rewrite(QBBundleID unit, const std::function<void(QBBundleData&)>& change) {
    QBBundleData data = *_QBBundleGet(db_, unit);
    change(data);
    ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof data, &data), 0);
  }
  // Each call uses a fresh dump, so the text returned belongs to this unit alone. The display hook
  // must also report that it showed something.
  std::string dumped(QBBundleID unit) {
    tablestest::Dump dump(db_);
    EXPECT_TRUE(_QBBundleGetVisualizationFunctions().display(&dump.context, db_.schema().bundleTable, unit,
                                                            dump.writer));
    return dump.written();
  }
  // Times are written in the local zone.
  qbtest::Normaliser normaliser() const {
    // The temporary folder is different on every run and would otherwise end up in the compared
    // text.
    return qbtest::Normaliser().temporaryFolder(tree_.path().string()).dates();
  }

  // The order of these members matters: app_ is built from tree_ and make_ from db_. The installed
  // fakes come last and so are removed first, while the database still exists.
  testsupport::TempDir tree_;
  fs::path app_ = tree_.path() / "Applications/Viewer.app";
  ScratchDatabase db_;
  BundleFactory make_{db_};
  // Optional, so that each set of fakes can be installed in the constructor's body once its table
  // is filled in.
  std::optional<qbtest::ScopedHooks<Quaybell::TypeServices>> types_;
  std::optional<qbtest::ScopedHooks<Quaybell::PluginServices>> plugins_;
  std::optional<qbtest::ScopedHooks<Quaybell::BindingServices>> binding_;
  std::optional<qbtest::ScopedHooks<Quaybell::BundleViabilityServices>> viability_;
};

TEST_F(BundleDump, AnApplicationWithEveryField) {
  // The application is tied to a container unit, so that the display has a container to describe.
  const QBContainerID containerUnit = make_.mountedRootContainer();
  ASSERT_NE(containerUnit, 0u);
  BundleSpec spec;
  spec.path = app_.string();
  spec.container = containerUnit;
  spec.flags = kQBBundleFlagInMailAttachmentFolder | kQBBundleFlagDeveloperTool | kQBBundleFlagPlaceholder;
  spec.moreFlags = kQBBundleMoreFlagIsWebBrowser | kQBBundleMoreFlagIsMailClient | kQBBundleMoreFlagRequiresSecureLaunch;
  spec.itemID = 123456789;
  const QBBundleID unit = make_.add(spec);
  // Sets the fields directly in the stored record, after the factory has built the unit from the
  // spec.
  rewrite(unit, [&](QBBundleData& d) {
    d._plistContentFlags = kQBPlistContentHasCustomBindings | kQBPlistContentHasBackgroundModes;
    d._itemFlags = kQBBundleItemIsContainer | kQBBundleItemIsPackage | kQBBundleItemIsApplication;
    d._iconFlags = kQBBundleIconHasPrerenderedIcon;
    d.base._sliceMask = kQBSliceMaskX86_64 | kQBSliceMaskARM64;
    d.base.flags = kQBBundleBaseFlagIsLinkEnabled;
    d.dozeguardFlags = kQBBundleCapabilityCapable | kQBBundleCapabilityEnabledByDefault;
    // State 2 is the one described as UPP validated in the last test of this file.
    d.base.profileValidationState = 2;
    d._hfsType = 0x4150504C;  // APPL
    d._hfsCreator = 0x56494557;
    d._inoBundle = 4242;
    // Set here so that the executable's modification date is shown; the framework test checks that
    // the line is absent.
    d._executablemtime = 699999500;
    d.retries = 2;
    d.installFailureReason = 7;
    d.base.version = QBVersionNumber{4, 2, 1, 0};
    d._minSystemVersion = QBVersionNumber{12, 0, 0, 0};
    d.minSystemVersionPlatform = 1;
    // Type 1 has a name, while 9 lies beyond the named values 0 to 4 and has to be shown as
    // invalid.
    d.bundlePersonaTypes = make_.numbers({1, 9});
    // The fake services know 61 but not 62, so the display also has to cope with a plug-in that
    // cannot be found.
    d.plugins = make_.numbers({61, 62});
    d.recordModificationTime = 700000100;
  });
  qbtest::expectMatchesGolden(dumped(unit), "Bundle-display-application.txt", normaliser());
}

// An old framework that is not on disk: the revision, the warning, the flag
// that shows ignored custom bindings, no claimed lines.
TEST_F(BundleDump, AFrameworkNotOnDisk) {
  BundleSpec spec;
  spec.identifier = "com.example.Kit";
  spec.path = "/nonexistent/Kit.framework";
  spec.bundleClass = kQBBundleClassFramework;
  spec.flags = kQBBundleFlagNoInfoDictionary;
  // A default spec comes with claims, a service, strings and alternate names. They are removed so
  // that the golden file shows a bare framework.
  spec.extensions.clear();
  spec.schemes.clear();
  spec.withService = false;
  spec.withStrings = false;
  spec.alternateNames.clear();
  const QBBundleID unit = make_.add(spec);
  rewrite(unit, [&](QBBundleData& d) {
    // Set to an old number explicitly, since the display shows the revision for such a record.
    d.revision = 9;
    d._plistContentFlags = kQBPlistContentHasCustomBindings;
    d.identifier = d.base.exactIdentifier;  // no canonical line
  });
  const std::string out = dumped(unit);
  qbtest::expectMatchesGolden(out, "Bundle-display-framework.txt", normaliser());
  // The fake would return claims for this bundle too, so their absence is the dump's own decision.
  // Checking it outside the golden file keeps the rule in force even if that file is regenerated.
  EXPECT_EQ(out.find("claimed JWXs"), std::string::npos);
  EXPECT_EQ(out.find("exec mod date"), std::string::npos);
}

TEST_F(BundleDump, MissingUnitsShowNothing) {
  tablestest::Dump dump(db_);
  const auto hooks = _QBBundleGetVisualizationFunctions();
  // A unit that does exist in the bundle table but does not have the size of a bundle record. It
  // must be refused rather than read as one.
  const uint8_t shortUnit[300] = {};
  const VXStoreUnitID wrongSize = db_.addUnit(db_.schema().bundleTable, shortUnit, sizeof shortUnit);
  // Three ways to have no usable bundle: the null unit, a number that was never added, and a unit
  // of the wrong size. All three hooks must turn each of them down.
  for (VXStoreUnitID unit : {VXStoreUnitID(0), VXStoreUnitID(999), wrongSize}) {
    EXPECT_FALSE(hooks.display(&dump.context, db_.schema().bundleTable, unit, dump.writer));
    EXPECT_EQ(hooks.getSummary(&dump.context, db_.schema().bundleTable, unit), nullptr);
    EXPECT_EQ(hooks.copyBindingForVisualization(&dump.context, db_.schema().bundleTable, unit), nullptr);
  }
  // Checked once after all three attempts: a refused unit must leave no partial output, not even a
  // heading.
  EXPECT_EQ(dump.text->length(), 0);
}

TEST_F(BundleDump, SummaryAndIconBindingByClass) {
  Quaybell::IconServices icons;
  // Only this test needs icon services, so they are installed here and not by the fixture.
  icons._QBBindingCreateWithBookmarkData = &Neighbours::bookmarkBinding;
  icons._QBBindingCreateWithJWX = &Neighbours::typeBinding;
  qbtest::ScopedHooks<Quaybell::IconServices> i(icons);
  struct Row {
    QBBundleClass bundleClass;
    const char* binding;
  };
  // Among these classes only an application uses its bookmark. Libraries, plug-ins and
  // placeholders get a binding for a fixed type, and a framework gets none, which the text helper
  // turns into <null>.
  const Row rows[] = {
      {kQBBundleClassApplication, "bookmark of 24 bytes"},
      {kQBBundleClassSystemLibrary, "type com.orvane.library-folder"},
      {kQBBundleClassPellmark, "type com.orvane.plugin"},
      {kQBBundleClassDWQService, "type com.orvane.plugin"},
      {kQBBundleClassVPNPlugin, "type com.orvane.plugin"},
      {kQBBundleClassSystemPlaceholder, "type com.orvane.application-bundle"},
      {kQBBundleClassRemotePlaceholder, "type com.orvane.application-bundle"},
      {kQBBundleClassFramework, "<null>"},
  };
  QBContext context{Ref<_QBDatabase>(db_.get())};
  const auto hooks = _QBBundleGetVisualizationFunctions();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bundleClass);
    BundleSpec spec;
    spec.bundleClass = row.bundleClass;
    const QBBundleID unit = make_.add(spec);
    // The hook returns an owned object of a general type. The cast to a string is valid only
    // because the fakes make strings in place of real bindings.
    Ref<KRStringRef> binding = kr::adopt(
        static_cast<KRStringRef>(hooks.copyBindingForVisualization(&context, db_.schema().bundleTable, unit)));
    EXPECT_EQ(text(binding.get()), row.binding);
    Ref<KRStringRef> summary = kr::adopt(hooks.getSummary(&context, db_.schema().bundleTable, unit));
    EXPECT_EQ(text(summary.get()), "Viewer " + std::to_string(unit));
  }
  // An application whose bookmark gives no binding has the type's.
  icons._QBBindingCreateWithBookmarkData = [](KRAllocatorRef, KRDataRef) -> KRTypeRef { return nullptr; };
  // The changed table is installed on top of the first one, and the two are undone in reverse
  // order when the test ends.
  qbtest::ScopedHooks<Quaybell::IconServices> noBookmark(icons);
  // A default spec is enough here: the application's bookmark is still looked up, but the fake now
  // refuses it, so the hook has to fall back to the application type.
  const QBBundleID app = make_.add(BundleSpec{});
  Ref<KRStringRef> binding =
      kr::adopt(static_cast<KRStringRef>(hooks.copyBindingForVisualization(&context, db_.schema().bundleTable, app)));
  EXPECT_EQ(text(binding.get()), "type com.orvane.application-bundle");
}

TEST(BundleDumpWords, ProfileValidationAndPersonaTypes) {
  // State 4 is past the last known one and gives a null string, which the helper shows as <null>.
  const std::pair<uint8_t, const char*> states[] = {
      {0, "not validated"}, {1, "profile validated"}, {2, "UPP validated"}, {3, "free profile validated"}, {4, "<null>"}};
  for (const auto& [state, expected] : states)
    EXPECT_EQ(text(kr::adopt(Quaybell::Bundles::copyProfileValidationStateDescription(state)).get()), expected);
  // Unlike validation states, unknown persona types get a text with their number. It is written as
  // an unsigned 64-bit value: all bits set gives 18446744073709551615 and not -1.
  const std::pair<uint64_t, const char*> personas[] = {{0, "UnknownType"}, {1, "PersonalType"},   {2, "EnterpriseType"},
                                                       {3, "SystemType"},  {4, "NoneType"},       {5, "InvalidType(5)"},
                                                       {~0ull, "InvalidType(18446744073709551615)"}};
  for (const auto& [type, expected] : personas)
    EXPECT_EQ(text(kr::adopt(Quaybell::Bundles::copyPersonaTypeDescription(type)).get()), expected);
}

}  // namespace
