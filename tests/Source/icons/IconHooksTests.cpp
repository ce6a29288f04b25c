// What the lower layers reach of icons through their hooks: the file
// properties' binding keys (a flattened binding in the file's cache first,
// else the URL's icon, with its status), the flattened and type-binding
// data, and the tables' claim icon URL and alias-badged variants.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Quaybell/icons/BindingManager.h"
#include "Quaybell/icons/QBBindingRef.h"
#include "Kelvane/KRURLResources.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Quaybell/urlproperties/QBURLProperties.h"
#include "Source/icons/IconFixture.h"
#include "icons/IconReferenceFunctions.h"
#include "icons/QBConcreteBinding.h"
#include "tables/QBHooks.h"
#include "tables/QBIconServices.h"
#include "urlproperties/QBURLPropertyProvider.h"
#include "Support/ScratchFolder.h"

using namespace Quaybell::Icons;
using namespace iconstest;

namespace {

// The hooks are installed with the icon-reference functions' object.
const IconReferenceFunctions& kFunctions = iconReferenceFunctions();

// Takes over one count on the reference it is given and gives it back when it leaves scope. Null
// is allowed, so a failed copy can be wrapped as well.
struct Owned {
  KRTypeRef ref;
  explicit Owned(KRTypeRef r) : ref(r) {}
  ~Owned() {
    if (ref) KRRelease(ref);
  }
  // A copy would hold the same single count and release it a second time.
  Owned(const Owned&) = delete;
};

// A fake answer of the URL's icon: the status and the binding it hands out.
struct FakeURLIcons {
  // The replacement function below captures nothing, so what it answers has to sit in statics.
  // They outlive the object: each test sets both for itself.
  static inline OSStatus status = 0;
  static inline Binding* binding = nullptr;
  // This initializer copies the whole function table before the constructor body replaces one
  // entry. The destructor writes the copy back, so later tests get the real function again.
  IconReferenceFunctions saved = iconReferenceFunctions();
  FakeURLIcons() {
    iconReferenceFunctions().getIconRefFromURL = [](KRURLRef, uint64_t, uint64_t* out) -> OSStatus {
      *out = 0;
      // A failing status leaves the handle at 0. Otherwise the binding gains one icon-reference
      // count that goes to the receiver, who must release it; the count checks in the first test
      // rely on this.
      if (status) return status;
      *out = BindingManager::GetIconRef(BindingManager::Retain(binding, true));
      return 0;
    };
  }
  ~FakeURLIcons() { iconReferenceFunctions() = saved; }
};

// Each row feeds the hook one cached value and one URL status. The cached binding and the URL's
// binding are of different types, so the pointer in the result tells which source answered.
TEST(IconHooks, TheBindingKeyPrefersTheCachedFlattenedBindingThenTheURLsIcon) {
  const Quaybell::URLPropertyIconServices& hooks = Quaybell::Hooks<Quaybell::URLPropertyIconServices>::get();
  Binding* cached = BindingManager::CreateWithJWX(KRSTR("public.plain-text"), false);
  Binding* byURL = BindingManager::CreateWithJWX(KRSTR("public.folder"), false);
  FakeURLIcons fake;
  FakeURLIcons::binding = byURL;
  // Three bytes that are valid data but no flattened binding, which separates "is data" from "can
  // be decoded".
  const uint8_t garbage[] = {9, 9, 9};
  kr::Ref<KRDataRef> undecodable = kr::adopt(KRDataCreate(nullptr, garbage, sizeof garbage));
  struct Row {
    const char* what;
    KRTypeRef flattened;
    OSStatus urlStatus;
    bool succeeds;
    Binding* expected;
  } rows[] = {
      {"the cached flattened binding", cached->getDataRepresentation(0), 0, true, cached},
      {"undecodable cached data: the URL's icon", undecodable.get(), 0, true, byURL},
      {"a cached value that is no data: the URL's icon", KRSTR("text"), 0, true, byURL},
      {"nothing cached: the URL's icon", nullptr, 0, true, byURL},
      {"the URL's status fails the key", nullptr, -43, false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeURLIcons::status = row.urlStatus;
    // The failing row expects no binding, so the counts of byURL are read there to avoid passing
    // null.
    const BindingManager::Counts before = BindingManager::GetCounts(row.expected ? row.expected : byURL);
    // A non-null junk value, so that the failing row proves the hook itself writes null.
    KRTypeRef object = reinterpret_cast<KRTypeRef>(0x1);
    kr::Ref<const RZError> error;
    EXPECT_EQ(hooks.copyBindingForNode(nullptr, row.flattened, &object, &error), row.succeeds);
    // Wrapped before the checks, so that the continue and the fatal assertions below release the
    // object too.
    Owned held(object);
    if (!row.succeeds) {
      EXPECT_EQ(object, nullptr);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), -43);
      continue;
    }
    ASSERT_NE(_QBConcreteBinding::from(object), nullptr);
    EXPECT_EQ(_QBConcreteBinding::from(object)->binding(), row.expected);
    // The handle made on the way was released: the object holds one binding
    // count and nothing else.
    const BindingManager::Counts after = BindingManager::GetCounts(row.expected);
    // In the byURL rows the fake added one icon-reference count. An unchanged number here means
    // the hook gave it back after taking its own binding count; a leak would show as before + 1.
    EXPECT_EQ(after.iconRef, before.iconRef);
    EXPECT_EQ(after.binding, before.binding + 1);
  }
  // The flattened and type-binding data of a binding object.
  Owned object(_QBBindingCreateWithJWX(nullptr, KRSTR("public.plain-text")));
  // Both hooks return copies the caller owns. Representation 0 is the flattened form and 1 the
  // type-binding form, and they are compared by content because the objects may differ.
  Owned flattened(hooks.copyFlattenedDataForBinding(object.ref));
  Owned typeData(hooks.copyTypeBindingDataForBinding(object.ref));
  EXPECT_TRUE(KREqual(flattened.ref, cached->getDataRepresentation(0)));
  EXPECT_TRUE(KREqual(typeData.ref, _QBBindingGetDataRepresentation(object.ref, 1)));
  BindingManager::Release(cached, false);
  BindingManager::Release(byURL, false);
}

// Through the URL layer: the binding key of a file, and the keys derived
// from it.
TEST(IconHooks, AFilesBindingKeyAndItsDataComeThroughTheURLLayer) {
  _QBRegisterFilePropertyProvider();
  std::string patternText = qbtest::scratchPattern("qb-icon-keys-XXXXXX");
  char* pattern = patternText.data();
  const std::string folder = mkdtemp(pattern);
  std::ofstream(folder + "/note.txt") << "x";
  Binding* byURL = BindingManager::CreateWithJWX(KRSTR("public.plain-text"), false);
  FakeURLIcons fake;
  FakeURLIcons::status = 0;
  FakeURLIcons::binding = byURL;
  kr::Ref<KRURLRef> url = fileURL(folder + "/note.txt", false);
  auto fetch = [&](KRStringRef key) {
    KRTypeRef value = nullptr;
    KRErrorRef error = nullptr;
    EXPECT_TRUE(KRURLCopyResourcePropertyForKey(url.get(), key, &value, &error)) << text(key);
    if (error) KRRelease(error);
    return kr::adopt(value);
  };
  kr::Ref<KRTypeRef> binding = fetch(_kQBURLBindingKey);
  ASSERT_NE(_QBConcreteBinding::from(binding.get()), nullptr);
  EXPECT_EQ(_QBConcreteBinding::from(binding.get())->binding(), byURL);
  kr::Ref<KRTypeRef> typeData = fetch(_kKRURLTypeBindingKey);
  EXPECT_TRUE(KREqual(typeData.get(), byURL->getDataRepresentation(1)));
  kr::Ref<KRTypeRef> flattened = fetch(_kKRURLEffectiveIconFlattenedReferenceDataKey);
  EXPECT_TRUE(KREqual(flattened.get(), byURL->getDataRepresentation(0)));
  binding = nullptr;
  typeData = nullptr;
  flattened = nullptr;
  url = nullptr;
  std::filesystem::remove_all(folder);
  BindingManager::Release(byURL, false);
}

using IconHooksOverDatabase = IconFixture;

// The fixture supplies the database, the application bundle with a real Found.icns, and the
// declared type com.example.doc.
TEST_F(IconHooksOverDatabase, TheTablesGetClaimIconsAndAliasBadgedVariants) {
  const Quaybell::IconServices& hooks = Quaybell::Hooks<Quaybell::IconServices>::get();
  QBContext context{kr::Ref<_QBDatabase>(db_.get())};
  QBClaimData claim{};
  claim.bundle = app_;
  // The claim exists only on the stack and is never added to the database; the bundle and the icon
  // file name are the fields set for the lookup.
  claim.iconFiles = db_.string("Found.icns");
  kr::Ref<KRURLRef> url =
      kr::adopt(hooks.IconResource_copyResourceURL(&context, app_, _QBBundleGet(db_, app_), 1, &claim));
  EXPECT_EQ(text(url.get()), appPath_ + "/Contents/Resources/Found.icns");
  claim.iconFiles = db_.string("Missing.icns");  // a named icon answers its bundle
  url = kr::adopt(hooks.IconResource_copyResourceURL(&context, app_, _QBBundleGet(db_, app_), 1, &claim));
  EXPECT_EQ(text(url.get()), appPath_);

  Owned type(hooks._QBBindingCreateWithJWX(nullptr, KRSTR("com.example.doc")));
  // The variant is made from the type's binding object, which stays owned by its own wrapper, so
  // both are released separately.
  Owned alias(hooks._QBBindingCreateVariant(nullptr, type.ref, 0, 512));
  ASSERT_NE(_QBConcreteBinding::from(alias.ref), nullptr);
  kr::Ref<KRStringRef> badge = _QBConcreteBinding::from(alias.ref)->bottomLeftDecoration();
  // The expected badge is worked out from the type code 'abdg' rather than written down, so the
  // test does not depend on how that identifier is spelled.
  kr::Ref<KRStringRef> aliasBadge = kr::adopt(
      JWTypeCreatePreferredIdentifierForTag(KRSTR("com.orvane.ostype"), KRSTR("abdg"), nullptr));
  EXPECT_TRUE(KREqual(badge.get(), aliasBadge.get()));
}

}  // namespace
