/*
 * Checks that entitlement look-ups answer from the code signature of a running process. The first
 * test signs a bundle, starts its executable and queries that process's token, by name and as a
 * whole property list. The second passes zeroed or null arguments and the unsigned test program
 * itself, and expects null each time.
 */
#include "DWQ/DWQEntitlements.h"

#include "Kelvane/Kelvane.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Platform/System/SystemTestSupport.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Entitlements come from the signed executable the token's process runs.
TEST(DWQEntitlements, ComeFromTheSignatureOfTheTokensProcess) {
  // Declared first, so destroyed last: the bundle the child runs from lies in this store's folder.
  signtest::TestTrustStore store;
  kr::Ref<KRDictionaryRef> ents = signtest::entitlements({{"com.example.feature", kKRBooleanTrue}});
  fs::path bundle = signtest::makeBundle(store.dir.path(), "Signed", "com.example.signed", "/bin/sleep");
  ASSERT_EQ(signtest::sign(bundle, store.trusted.privateKeyPEM, "ABCDE12345", ents.get(), 0), 0);
  fs::path exe = signtest::bundleExecutable(bundle);
  // The process has to outlast the look-ups below, hence the 30 seconds.
  systest::Child child(exe, {"sleep", "30"});
  audit_token_t token = systest::tokenOnceRunning(child, exe);

  kr::Ref<KRTypeRef> value = kr::adopt(dwq_copy_entitlement_for_token("com.example.feature", &token));
  EXPECT_TRUE(KREqual(value.get(), kKRBooleanTrue));
  // A name the signature lacks gives null, even though the process is validly signed.
  EXPECT_FALSE(kr::adopt(dwq_copy_entitlement_for_token("com.example.absent", &token)));

  kr::Ref<KRDataRef> blob = kr::adopt(dwq_copy_entitlements_data_for_token(&token));
  ASSERT_TRUE(blob);
  kr::Ref<KRPropertyListRef> parsed =
      kr::adopt(KRPropertyListCreateWithData(nullptr, blob, kKRPropertyListImmutable, nullptr, nullptr));
  ASSERT_TRUE(parsed);
  // Has to hold before the cast below, since a property list's root need not be a dictionary.
  ASSERT_EQ(KRGetTypeID(parsed), KRDictionaryGetTypeID());
  // The value is borrowed from the parsed dictionary, so it isn't adopted.
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(parsed.get())),
                                           KRSTR("com.example.feature")),
                      kKRBooleanTrue));
}

TEST(DWQEntitlements, NothingForMissingTokensNamesOrUnsignedCode) {
  audit_token_t zero{};
  EXPECT_FALSE(kr::adopt(dwq_copy_entitlement_for_token("com.example.feature", &zero)));
  EXPECT_FALSE(kr::adopt(dwq_copy_entitlements_data_for_token(&zero)));
  EXPECT_FALSE(kr::adopt(dwq_copy_entitlement_for_token("com.example.feature", nullptr)));
  EXPECT_FALSE(kr::adopt(dwq_copy_entitlement_for_token(nullptr, &zero)));
  EXPECT_FALSE(kr::adopt(dwq_connection_copy_entitlement_value(nullptr, "com.example.feature")));
  // The test program itself is unsigned.
  EXPECT_FALSE(kr::adopt(dwq_copy_entitlement_for_self("com.example.feature")));
}

}  // namespace
