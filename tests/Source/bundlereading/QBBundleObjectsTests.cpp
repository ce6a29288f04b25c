// The installed bundle operations: base's helpers now make real bundles.
#include "bundlereading/QBBundleObjects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Kelvane/KRBundle.h"
#include "Source/base/BaseTestSupport.h"
#include "Support/BundleFixture.h"
#include "base/ZKRFileHelpers.h"

namespace {

using qbtest::BundleFixture;
using qbtest::plistString;

// Equal function pointers show that the table base uses is the one bundle reading supplies. The
// rest of the test goes through base's helper, so it exercises the installed operations and not
// the platform table directly.
TEST(QBBundleObjects, AreInstalledAndFindBundlesInAFolder) {
  const Quaybell::BundleObjects& installed = Quaybell::bundleObjects();
  const Quaybell::BundleObjects& platform = Quaybell::BundleReading::platformBundleObjects();
  EXPECT_EQ(installed.createUnique, platform.createUnique);
  EXPECT_EQ(installed.identifier, platform.identifier);

  qbtest::TemporaryFolder folder;
  // Only A and B should be found. NoIdentifier has the right extension but no bundle identifier, C
  // has another extension, and D has the right name but is a plain file.
  BundleFixture(folder / "A.appex").info({{"KRBundleIdentifier", plistString("com.example.a")}});
  BundleFixture(folder / "B.appex").info({{"KRBundleIdentifier", plistString("com.example.b")}});
  BundleFixture(folder / "NoIdentifier.appex").info({{"KRBundleName", plistString("x")}});
  BundleFixture(folder / "C.bundle").info({{"KRBundleIdentifier", plistString("com.example.c")}});
  qbtest::writeFixtureFile(folder / "D.appex", "a file, no folder");

  const std::string path = folder.path();
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>(path.data()), static_cast<KRIndex>(path.size()), true));
  kr::Ref<KRMutableArrayRef> bundles = kr::adopt(ZKRBundleCreateBundlesFromDirectory(nullptr, url, KRSTR("appex")));
  ASSERT_TRUE(bundles);
  std::vector<std::string> identifiers;
  for (KRIndex i = 0; i < KRArrayGetCount(bundles); ++i) {
    KRTypeRef bundle = KRArrayGetValueAtIndex(bundles, i);
    // The class is asserted before the identifier is read, so a helper that returned something
    // other than bundles fails here with a clear message.
    ASSERT_EQ(KRGetTypeID(bundle), KRBundleGetTypeID());
    identifiers.emplace_back(kr::utf8(installed.identifier(bundle)));
  }
  // The order in which a folder lists its entries is not fixed, so the identifiers are sorted
  // before they are compared.
  std::sort(identifiers.begin(), identifiers.end());
  EXPECT_EQ(identifiers, (std::vector<std::string>{"com.example.a", "com.example.b"}));
  // Anything that is not a bundle has no identifier.
  EXPECT_EQ(installed.identifier(KRSTR("com.example.a")), nullptr);
}

}  // namespace
