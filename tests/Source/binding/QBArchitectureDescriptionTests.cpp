// The architecture word of an application's kind string, from its slices
// and from the bundle registered at an application's node.
#include "binding/QBArchitectureDescription.h"

#include <gtest/gtest.h>

#include <string>

#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/tables/QBPlist.h"
#include "Source/tables/NodeExtrasTestSupport.h"
#include "Source/tables/ScopedHooks.h"
#include "binding/QBKindStringServices.h"
#include "filesystem/FSNode.h"
#include "tables/QBBundleLookupServices.h"

namespace {

TEST(ArchitectureDescription, BySlices) {
  struct Case {
    // One mask can hold several slices, and the word follows a precedence: I386 with X86_64 gives
    // "Intel", PPC with I386 gives "32-Bit Intel", and ARMV7 with PPC gives "PowerPC".
    QBSliceMask slices;
    const char* description;
  } cases[] = {
      {kQBSliceMaskARM64 | kQBSliceMaskX86_64, "Universal"},
      {kQBSliceMaskARM64E | kQBSliceMaskX86_64H, "Universal"},  // subtypes share the CPU type
      {kQBSliceMaskX86_64, "Intel"},
      {kQBSliceMaskI386, "32-Bit Intel"},
      {kQBSliceMaskI386 | kQBSliceMaskX86_64, "Intel"},
      {kQBSliceMaskARM64, "Orvane silicon"},
      {kQBSliceMaskPPC | kQBSliceMaskI386, "32-Bit Intel"},
      {kQBSliceMaskPPC64, "PowerPC"},
      {kQBSliceMaskARMV7 | kQBSliceMaskPPC, "PowerPC"},
      {kQBSliceMaskARMV7, "ARM"},
      {kQBSliceMaskARM64_32, nullptr},  // a CPU type outside the list
      {0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slices);
    const char* got = Quaybell::BindingEvaluation::architectureDescriptionForSlices(c.slices);
    EXPECT_EQ(std::string(got ? got : "<none>"), std::string(c.description ? c.description : "<none>"));
  }
}

}  // namespace

namespace {

using kr::Ref;

// The bundle the fake lookup finds at any node, and its status.
struct FoundBundle {
  static inline QBBundleData data{};
  static inline OSStatus status = 0;
  static OSStatus find(QBContext*, const FSNodePropertyProviding*, QBBundleID* outUnit, const QBBundleData** outData) {
    // A failing status returns before the outputs are written, so the caller has only the status
    // to go by.
    if (status) return status;
    *outUnit = 5;
    *outData = &data;
    return 0;
  }
};

class ArchitectureOfANode : public ::testing::Test {
 protected:
  // The found bundle is static and outlives each fixture, so it is reset here; otherwise one
  // test's mask or status would leak into the next.
  ArchitectureOfANode() {
    FoundBundle::data = {};
    FoundBundle::status = 0;
  }
  // The description, "<none>", or "error <code>".
  std::string describe(bool isApplication = true) {
    Ref<KRStringRef> description;
    Ref<const RZError> error;
    if (!Quaybell::BindingEvaluation::architectureDescription(database.get(), node.get(), isApplication, nullptr,
                                                              &description, &error))
      return "error " + std::to_string(error ? error->code() : 0);
    return description ? std::string(kr::utf8(description.get())) : "<none>";
  }

  nodeextras::ContextDatabase database;
  Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation("/Applications/Viewer.app", kFSNodeFlagIsDirectory, nullptr);
  static Quaybell::BundleLookupServices fakeLookups() {
    Quaybell::BundleLookupServices lookups;
    lookups._QBBundleFindWithNode = &FoundBundle::find;
    return lookups;
  }
  // Declared last, so the hooks go in after the database and node exist and are destroyed before
  // them.
  qbtest::ScopedHooks<Quaybell::BundleLookupServices> scope{fakeLookups()};
};

TEST_F(ArchitectureOfANode, TheRegisteredBundleDecides) {
  FoundBundle::data.base._sliceMask = kQBSliceMaskARM64 | kQBSliceMaskX86_64;
  EXPECT_EQ(describe(), "Universal");
  EXPECT_EQ(describe(false), "<none>") << "not an application";
  // This status counts as "no bundle here" and gives success without a word; the parameter error
  // below is passed on to the caller instead.
  FoundBundle::status = kQBStoreMissingErr;
  EXPECT_EQ(describe(), "<none>") << "not registered: no description, no error";
  FoundBundle::status = kQBParamErr;
  EXPECT_EQ(describe(), "error -50");
}

TEST_F(ArchitectureOfANode, ATemplateWebApplicationIsWeb) {
  FoundBundle::data.base._sliceMask = kQBSliceMaskX86_64;
  Ref<KRDictionaryRef> parameters =
      kr::adopt(KRDictionaryCreateWithItems(KRSTR("KRBundleIdentifier"), KRSTR("com.orvane.Voyara.WebApp"), nullptr, nullptr));
  Ref<KRDictionaryRef> info =
      kr::adopt(KRDictionaryCreateWithItems(KRSTR("QBTemplateApplicationParameters"), parameters.get(), nullptr, nullptr));
  // The record keeps only what _QBPlistAdd returns, so the list must go into the same database
  // that describe passes on.
  FoundBundle::data.base.infoDictionary = _QBPlistAdd(database.db, info.get());
  EXPECT_EQ(describe(), "Intel") << "without the substituted-executable flag";
  FoundBundle::data._plistContentFlags = kQBPlistContentHasSubstitutedExecutable;
  EXPECT_EQ(describe(), "Web");
}

TEST_F(ArchitectureOfANode, TheWordIsLocalizedWhenALocalizerIsThere) {
  FoundBundle::data.base._sliceMask = kQBSliceMaskI386;
  EXPECT_EQ(describe(), "32-Bit Intel");
  Quaybell::KindStringServices localizer;
  localizer._QBStringLocalizer_localizedStringForCanonicalString = [](KRStringRef text, KRArrayRef,
                                                                      QBContext*) -> KRStringRef {
    // Returns a copy of its own, since the temporary string is released at the end of this
    // statement.
    return KRStringCreateCopy(nullptr, kr::makeString("[" + std::string(kr::utf8(text)) + "]").get());
  };
  qbtest::ScopedHooks<Quaybell::KindStringServices> localized(localizer);
  EXPECT_EQ(describe(), "[32-Bit Intel]");
}

}  // namespace
