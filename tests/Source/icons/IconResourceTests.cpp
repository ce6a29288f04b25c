// Icon resources over a fixture database whose bundles lie in a temporary
// folder: claim and bundle resources (found, named, relative, escaping,
// document badges), the resource-information dictionary, and enumeration's
// order of offers (badges and the badgeable mask, variants, overrides,
// composites, links, bundles, type identifiers, volumes).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURLResources.h"
#include "Quaybell/binding/QBBinding.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/icons/BindingManager.h"
#include "Quaybell/icons/IconResource.h"
#include "Quaybell/icons/QBBindingRef.h"
#include "binding/QBOpenWithMenuServices.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/types/TypeTestSupport.h"
#include "icons/BindingServices.h"
#include "icons/FourCharCode.h"
#include "Source/icons/IconFixture.h"

using namespace Quaybell::Icons;
using namespace iconstest;

namespace {

using Strings = std::vector<std::string>;

TEST_F(IconFixture, ClaimResourcesFindTheirIconInTheBundle) {
  QBContext context{kr::Ref<_QBDatabase>(db_.get())};
  const QBBundleData* appData = _QBBundleGet(db_, app_);
  ASSERT_NE(appData, nullptr);
  struct Row {
    const char* what;
    const char* iconFile;  // none: the application's own icon facts
    QBClaimFlags claimFlags;
    uint8_t iconFlags;
    const char* primaryName;
    QBBundleClass bundleClass;
    std::string resource;  // relative to the application, "" for empty
    const char* name;
    bool documentBadge;
  } rows[] = {
      {"an icon file found in the bundle has no name", "Found.icns", 0, 0, nullptr, kQBBundleClassApplication,
       "/Contents/Resources/Found.icns", nullptr, false},
      {"one not found is named in the asset catalog", "Art/Missing.icns", 0, 0, nullptr, kQBBundleClassApplication,
       "", "Missing", false},
      {"a relative path lies under the bundle", "Contents/Other.icns", kQBClaimFlagIconPathIsRelative, 0, nullptr,
       kQBBundleClassApplication, "/Contents/Other.icns", nullptr, false},
      {"a relative path that leaves the bundle gives nothing", "../../etc/passwd", kQBClaimFlagIconPathIsRelative, 0,
       nullptr, kQBBundleClassApplication, "(empty)", nullptr, false},
      {"a name that climbs out is looked up nowhere: the bundle's catalog name", "../../../../etc/passwd", 0, 0,
       nullptr, kQBBundleClassApplication, "", "passwd", false},
      {"an absolute relative path gives nothing", "/etc/passwd", kQBClaimFlagIconPathIsRelative, 0, nullptr,
       kQBBundleClassApplication, "(empty)", nullptr, false},
      {"no icon of its own: the application's primary icon as a badge", nullptr, 0, 0x4, "AppIcon",
       kQBBundleClassApplication, "", "AppIcon", true},
      {"no icon of its own: the application's icon file as a badge", nullptr, 0, 0, nullptr,
       kQBBundleClassApplication, "/Contents/Resources/Found.icns", nullptr, true},
      {"no icon of its own: a relative icon file as a badge", nullptr, 0, 0x1, nullptr, kQBBundleClassApplication,
       "/Contents/Found.icns", nullptr, true},
      {"no icon of its own and not an application: nothing", nullptr, 0, 0x4, "AppIcon", kQBBundleClassFramework,
       "(empty)", nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QBClaimData claim{};
    claim.bundle = app_;
    claim.flags = row.claimFlags;
    if (row.iconFile) claim.iconFiles = db_.string(row.iconFile);
    QBBundleData data = *appData;
    data._clas = row.bundleClass;
    data._iconFlags = row.iconFlags;
    data.primaryIconName = row.primaryName ? db_.string(row.primaryName) : 0;
    data.iconFileNames = factory_.strings({row.iconFlags & 0x1 ? "Contents/Found.icns" : "Found"});
    QBBinding binding;
    binding.bundle = app_;
    binding.bundleData = &data;
    binding.claim = 1;
    binding.claimData = &claim;
    IconResource resource(&context, binding, 0x7);
    if (row.resource == "(empty)") {
      EXPECT_TRUE(resource.empty());
      continue;
    }
    ASSERT_FALSE(resource.empty());
    EXPECT_EQ(text(resource.resource()), appPath_ + row.resource);
    EXPECT_EQ(text(resource.name()), row.name ? row.name : "(none)");
    EXPECT_EQ(resource.isDocumentBadge(), row.documentBadge);
    EXPECT_EQ(resource.variantFlags(), 0x7u);
  }
  // Without claim data: empty.
  QBBinding claimless;
  claimless.bundle = app_;
  claimless.bundleData = appData;
  EXPECT_TRUE(IconResource(&context, claimless, 0).empty());
}

TEST_F(IconFixture, TheResourceInformationDictionaryHoldsANameOnlyWhenThereIsOne) {
  kr::Ref<KRURLRef> url = fileURL(appPath_, true);
  IconResource plain(static_cast<KRTypeRef>(url.get()), uint64_t(1) << 63);
  kr::Ref<KRDictionaryRef> info = kr::adopt(plain.copyResourceInfo());
  ASSERT_TRUE(info);
  EXPECT_EQ(KRDictionaryGetCount(info.get()), 3);
  EXPECT_EQ(KRDictionaryGetValue(info.get(), _kQBBindingResourceInfoResourceKey), url.get());
  uint64_t flags = 0;
  ASSERT_TRUE(_KRNumberGetUInt64Value(
      static_cast<KRNumberRef>(KRDictionaryGetValue(info.get(), _kQBBindingResourceInfoVariantFlagsKey)), &flags));
  EXPECT_EQ(flags, uint64_t(1) << 63);
  EXPECT_EQ(KRDictionaryGetValue(info.get(), KRSTR("kQBBindingResourceInfoIsDocumentBadgeKey")), kKRBooleanFalse);

  IconResource named;
  named.initialize(url.get(), KRSTR("AppIcon"), 0, 1);
  info = kr::adopt(named.copyResourceInfo());
  EXPECT_EQ(KRDictionaryGetCount(info.get()), 4);
  EXPECT_EQ(text(KRDictionaryGetValue(info.get(), _kQBBindingResourceInfoNameKey)), "AppIcon");
  EXPECT_EQ(KRDictionaryGetValue(info.get(), KRSTR("kQBBindingResourceInfoIsDocumentBadgeKey")), kKRBooleanTrue);
  EXPECT_EQ(IconResource().copyResourceInfo(), nullptr);

  // Options read signed numbers; absent keys and other values keep the
  // defaults.
  int64_t minusOne = -1, eight = 8;
  kr::Ref<KRNumberRef> all = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &minusOne));
  kr::Ref<KRNumberRef> badgeOnly = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &eight));
  kr::Ref<KRMutableDictionaryRef> options = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(options.get(), _kQBBindingResourceInfoVariantFlagsKey, badgeOnly.get());
  KRDictionarySetValue(options.get(), _kQBBindingResourceInfoBadgeableKey, KRSTR("all"));
  IconResourceOptions read(options.get());
  EXPECT_EQ(read.variantFlags, 8u);
  EXPECT_EQ(read.badgeable, ~uint64_t(0));
  KRDictionarySetValue(options.get(), _kQBBindingResourceInfoBadgeableKey, all.get());
  EXPECT_EQ(IconResourceOptions(options.get()).badgeable, ~uint64_t(0));
  EXPECT_EQ(IconResourceOptions(nullptr).variantFlags, 0u);
}

TEST_F(IconFixture, BadgesComeFirstAndATakenBadgeIsNotOfferedAgain) {
  // 'cbdg' in byte 0, 'abdg' in byte 1, 'rofb' in byte 2.
  JWXBinding type(KRSTR("com.example.doc"));
  type.setBadge(0x030201);
  EXPECT_EQ(enumerate(type), (Strings{"cbdg", "abdg", "rofb", "exdoc", "docu"}));
  // A no-badge variant draws none, a badge-only variant only the badges.
  EXPECT_EQ(enumerate(type, kVariantFlagNoBadge), (Strings{"exdoc", "docu"}));
  EXPECT_EQ(enumerate(type, kVariantFlagBadgeOnly), (Strings{"cbdg", "abdg", "rofb"}));
  // The consumer takes the second badge: its byte leaves the mask, and the
  // same options skip it next time.
  IconResourceOptions options;
  Offers takeSecond;
  takeSecond.answers[1] = true;
  EXPECT_EQ(enumerate(type, 0, takeSecond, &options), (Strings{"cbdg", "abdg", "rofb", "exdoc", "docu"}));
  EXPECT_EQ(options.badgeable, ~uint64_t(0xFF00));
  EXPECT_EQ(enumerate(type, 0, Offers(), &options), (Strings{"cbdg", "rofb", "exdoc", "docu"}));
  // Stopping at a badge ends the enumeration there.
  Offers stopFirst;
  stopFirst.stopAt = true;
  EXPECT_EQ(enumerate(type, 0, stopFirst), (Strings{"cbdg"}));
  // A byte value without a code offers nothing for that byte.
  type.setBadge(0x050001);
  EXPECT_EQ(enumerate(type), (Strings{"cbdg", "exdoc", "docu"}));
}

TEST_F(IconFixture, ClassesOfferTheirFirstChoiceThenTheirFallbacks) {
  struct Row {
    const char* what;
    Binding* binding;
    uint64_t variantFlags;
    Strings expected;
  };
  FileInfoBinding document(KRSTR("exdoc"), 0, 0);
  FileInfoBinding folder(nullptr, C("fldr"), kBindingFlagDirectory);
  FileInfoBinding unclaimedPackage(KRSTR("zzpkg"), 0, kBindingFlagDirectory | kBindingFlagPackage);
  JWXBinding type(KRSTR("com.example.doc"));
  VolumeBinding internal(C("hdsk"), nullptr, nullptr);
  VolumeBinding external(C("edsk"), nullptr, nullptr);
  Row rows[] = {
      {"a claimed extension, then the document", &document, 0, {"exdoc", "docu"}},
      {"a template of a document: its sidebar code, then the document's", &document, kVariantFlagTemplate,
       {"sbFl", "sbFl"}},
      {"a template of a folder", &folder, kVariantFlagTemplate, {"sbFd", "sbFl"}},
      {"a type identifier's claim, then the document", &type, 0, {"exdoc", "docu"}},
      {"a type identifier's template without a sidebar code", &type, kVariantFlagTemplate, {"exdoc", "sbFl"}},
      {"an internal volume, then hdsk", &internal, 0, {"hdsk", "hdsk"}},
      {"an external volume's template: sbED, then sbIn", &external, kVariantFlagTemplate, {"sbED", "sbIn"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(enumerate(*row.binding, row.variantFlags), row.expected);
  }
  // A taken first choice ends the class's offers.
  Offers takeFirst;
  takeFirst.answers[0] = true;
  EXPECT_EQ(enumerate(document, 0, takeFirst), (Strings{"exdoc"}));
  // An unclaimed package falls to the generic type icon (there may be none
  // in the fixture, which offers an empty resource) and then the document.
  Strings package = enumerate(unclaimedPackage);
  ASSERT_EQ(package.size(), 2u);
  EXPECT_EQ(package[1], "docu");
}

TEST_F(IconFixture, OverridesCompositesVariantsAndLinksEnumerateWhatTheyHold) {
  Binding* claimed = BindingManager::CreateWithJWX(KRSTR("com.example.doc"), false);
  Binding* folder = BindingManager::FindOrRegister(new FileInfoBinding(nullptr, C("fldr"), kBindingFlagDirectory), false);
  ASSERT_TRUE(claimed && folder);

  // A binding with an override: its own badges, the override's in bytes
  // not taken, then the override's base image; its own class is not asked.
  {
    JWXBinding own(KRSTR("com.example.doc"));
    own.setBadge(0x000001);  // 'cbdg'
    VolumeBinding* overrideCandidate = new VolumeBinding(C("hdsk"), nullptr, nullptr);
    overrideCandidate->setBadge(0x010002);  // 'ubdg' in byte 0, 'nfbg' in byte 2
    Binding* over = BindingManager::FindOrRegister(overrideCandidate, false);
    own.overrideWithBinding(over);
    Offers takeBadge;
    takeBadge.answers[0] = true;
    EXPECT_EQ(enumerate(own, 0, takeBadge), (Strings{"cbdg", "nfbg", "hdsk", "hdsk"}));
    own.overrideWithBinding(nullptr);
    BindingManager::Release(over, false);
  }
  // A composite enumerates both components, even when the first stops
  // (which ends the first one's fallbacks).
  {
    CompositeBinding composite(claimed, folder);
    Offers stopFirst;
    stopFirst.stopAt = true;
    EXPECT_EQ(enumerate(composite, 0, stopFirst), (Strings{"exdoc", "fldr", "docu"}));
  }
  // A variant adds its flags to the options and enumerates its base.
  {
    VariantBinding variant(folder, kVariantFlagTemplate, 0);
    EXPECT_EQ(enumerate(variant), (Strings{"sbFd", "sbFl"}));
  }
  // A custom icon offers its resource first, then its base.
  {
    kr::Ref<KRURLRef> icon = fileURL(appPath_ + "/Contents/Resources/Found.icns", false);
    CustomBinding custom(icon.get(), claimed);
    EXPECT_EQ(enumerate(custom), (Strings{appPath_ + "/Contents/Resources/Found.icns", "exdoc", "docu"}));
    EXPECT_EQ(enumerate(custom, kVariantFlagTemplate), (Strings{"exdoc", "sbFl"}));
  }
  // A dangling link to a folder offers 'fldr'; one that resolves enumerates
  // its target. Both carry the link badge ('abdg') of their own.
  {
    BindingServices saved = bindingServices();
    static Binding* target;
    target = claimed;
    bindingServices().copyResolvedLinkURL = [](KRURLRef, KRStringRef*) -> KRURLRef { return nullptr; };
    LinkBinding dangling(fileURL(root_ + "/gone", false).get(), nullptr, 0,
                         kBindingFlagDirectory | kBindingFlagSymbolicLink);
    EXPECT_EQ(enumerate(dangling), (Strings{"abdg", "fldr"}));
    bindingServices().copyResolvedLinkURL = [](KRURLRef url, KRStringRef*) -> KRURLRef {
      return static_cast<KRURLRef>(KRRetain(url));
    };
    bindingServices().createWithURL = [](KRURLRef, bool legacy) { return BindingManager::Retain(target, legacy); };
    LinkBinding link(fileURL(root_ + "/doc", false).get(), nullptr, 0, kBindingFlagSymbolicLink);
    EXPECT_EQ(enumerate(link), (Strings{"abdg", "exdoc", "docu"}));
    bindingServices() = saved;
  }
  BindingManager::Release(claimed, false);
  BindingManager::Release(folder, false);
}

TEST_F(IconFixture, BundleTemplatesFallBackToTheirSidebarCodes) {
  // The recent-documents search is drawn as 'amff', that is 'sbAF'.
  BundleBinding recent(fileURL(root_ + "/myDocuments.cannedSearch", true).get());
  EXPECT_EQ(enumerate(recent, kVariantFlagTemplate), (Strings{"sbAF", "sbFl"}));
  // A plain folder bundle that the consumer refuses falls back to 'sbFl'.
  std::filesystem::create_directories(root_ + "/Plain.bundle");
  BundleBinding plain(fileURL(root_ + "/Plain.bundle", true).get());
  Strings offers = enumerate(plain, kVariantFlagTemplate);
  ASSERT_FALSE(offers.empty());
  EXPECT_EQ(offers.back(), "sbFl");
}

TEST_F(IconFixture, AnUntakenBundleResourceFallsBackToTheBundlesBlueprint) {
  // An item without an extension whose Pathwick record names 'xTol': only
  // the item's blueprint knows that code, so its claim is offered after the
  // bundle resource (empty: the item is no registered bundle).
  const std::string thing = root_ + "/Thing";
  std::ofstream(thing) << "x";
  uint8_t pathwick[32] = {};
  const uint32_t code = fourCC("xTol");
  std::memcpy(pathwick, &code, sizeof code);
  kr::Ref<KRDataRef> record = kr::adopt(KRDataCreate(nullptr, pathwick, sizeof pathwick));
  ASSERT_TRUE(KRURLSetResourcePropertyForKey(fileURL(thing, false).get(), _kKRURLPathwickInfoKey, record.get(), nullptr));
  BundleBinding item(fileURL(thing, false).get());
  Strings offers = enumerate(item);
  EXPECT_EQ(offers, (Strings{"(empty)", "xTol", "docu"}));
  // An application's blueprint ends at the application-bundle type (no icon
  // of that type in this database): no file-information offers follow.
  BundleBinding app(fileURL(appPath_, true).get());
  EXPECT_EQ(enumerate(app), (Strings{"(empty)", "(empty)"}));
}

TEST_F(IconFixture, TheOpenWithMenuGetsTheApplicationsBindingObject) {
  const Quaybell::OpenWithMenuServices& menu = Quaybell::openWithMenuServices();
  QBContext context{kr::Ref<_QBDatabase>(db_.get())};
  const QBBundleData* data = _QBBundleGet(db_, app_);
  ASSERT_NE(data, nullptr);
  kr::Ref<KRURLRef> url = fileURL(appPath_, true);
  KRTypeRef icon = menu.iconForBundle(&context, app_, data, url.get());
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(KRGetTypeID(icon), _QBBindingGetTypeID());
  EXPECT_NE(_QBBindingGetIconRef(icon), 0);
  QBBindingRef expected = _QBBindingCreateWithURLAndBundleData(nullptr, url.get(), &context, data);
  EXPECT_TRUE(KREqual(icon, expected));
  KRRelease(expected);
  KRRelease(icon);
}

}  // namespace
