// An application's registration of itself: the quarantine properties it
// sets from its Info dictionary.
#include <gtest/gtest.h>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/registration/QBRegisterSelf.h"
#include "registration/QBRegistrationSecurityServices.h"

#include "../tables/ScopedHooks.h"

namespace {

// The hook below captures nothing, so its call count and the dictionary it receives live at file
// scope.
int gSets = 0;
kr::Ref<KRDictionaryRef> gProperties;

// Gives "(none)" alike for no dictionary, a missing key and a value that is not a string, so an
// entry of the wrong type is never cast to a string.
std::string valueOf(const char* key) {
  kr::Ref<KRStringRef> name = kr::makeString(key);
  KRTypeRef value = gProperties ? KRDictionaryGetValue(gProperties.get(), name.get()) : nullptr;
  return value && KRGetTypeID(value) == KRStringGetTypeID() ? std::string(kr::utf8(static_cast<KRStringRef>(value)))
                                                             : "(none)";
}

TEST(RegisterSelf, QuarantineEnabledApplicationsSetTheirAgentAndExcludedPaths) {
  gSets = 0;  // this test's calls only
  gProperties = nullptr;
  Quaybell::RegistrationSecurityServices fakes;
  fakes._QBSetProcessQuarantineProperties = [](int which, KRDictionaryRef properties) -> OSStatus {
    EXPECT_EQ(which, 1);
    ++gSets;
    gProperties = kr::Ref<KRDictionaryRef>(properties);
    return 0;
  };
  qbtest::ScopedHooks<Quaybell::RegistrationSecurityServices> installed(fakes);
  const void* patterns[] = {KRSTR("~/Downloads/*.zip"), KRSTR("/tmp/*")};
  kr::Ref<KRArrayRef> list = kr::adopt(KRArrayCreate(nullptr, patterns, 2, &kKRTypeArrayCallBacks));
  int64_t seven = 7;
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &seven));
  kr::Ref<KRMutableDictionaryRef> info = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(info.get(), KRSTR("KRBundleName"), KRSTR("Mail"));
  KRDictionarySetValue(info.get(), KRSTR("KRBundleIdentifier"), number.get());
  KRDictionarySetValue(info.get(), KRSTR("QBFileQuarantineExcludedPathPatterns"), list.get());

  EXPECT_EQ(_QBRegisterSelf(info.get()), 0);
  EXPECT_EQ(gSets, 0) << "quarantine not enabled";
  KRDictionarySetValue(info.get(), KRSTR("QBFileQuarantineEnabled"), KRSTR("YES"));
  EXPECT_EQ(_QBRegisterSelf(info.get()), 0);
  ASSERT_EQ(gSets, 1);
  EXPECT_EQ(valueOf(kQBQuarantineAgentNameKey), "Mail");
  EXPECT_EQ(valueOf(kQBQuarantineAgentBundleIdentifierKey), "(none)") << "not a string";
  EXPECT_EQ(valueOf(kQBQuarantineExcludedPathExpressionKey), "/Downloads/\\.zip|/tmp/");
  EXPECT_EQ(_QBRegisterSelf(nullptr), 0);
  EXPECT_EQ(gSets, 1);
  gProperties = nullptr;
}

}  // namespace
