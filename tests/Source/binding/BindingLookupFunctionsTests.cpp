// The lookup functions over fixture stores: which item a lookup binds
// (node, else scheme, else type), a lookup restricted to one bundle finding
// it in a mail attachment, legacy type information falling back from the
// extension to the type code and to the conforming type, whether a bundle
// can handle a URL, and the tables' contract answering through them.
#include <gtest/gtest.h>

#include <vector>

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/NodeExtrasTestSupport.h"
#include "Source/types/TypeTestSupport.h"
#include "binding/BindingLookupFunctions.h"
#include "binding/BindingEvaluator.h"
#include "tables/QBBindingServices.h"
#include "Source/binding/TraceFile.h"

namespace {

class Lookups : public ::testing::Test {
 public:  // the rows' expectations read the units
  Lookups() : factory_(db_), context_{kr::Ref<_QBDatabase>(db_.get())} {
    (void)db_.loadPellmark();
    (void)db_.declare(typestest::declaration("com.example.doc", {"public.data"}, {typestest::extensions({"doc"})}).get(),
                      typestest::kPellmarkFlags, 0);
    viewer_ = add("com.example.Viewer", {"view"}, {"viewer"});
    docs_ = add("com.example.Docs", {}, {});
    (void)factory_.claim(docs_, kQBClaimFlagDocumentType, kQBBindingMapJWX, {"com.example.doc"});
    codes_ = add("com.example.Codes", {}, {});
    (void)factory_.claim(codes_, kQBClaimFlagDocumentType, kQBBindingMapOSType, {"abcd"});
    mail_ = add("com.example.Mail", {"view"}, {"viewer"}, kQBBundleFlagInMailAttachmentFolder);
    // Tag lookups go through the process's own database: it is this one,
    // whatever an earlier test of the program left behind.
    served_.start(db_);
  }
  QBBundleID add(const char* identifier, std::vector<std::string> extensions, std::vector<std::string> schemes,
                 QBBundleFlags flags = 0) {
    tablestest::BundleSpec spec;
    spec.identifier = identifier;
    spec.path = std::string("/opt/") + identifier + ".app";
    spec.extensions = std::move(extensions);
    spec.schemes = std::move(schemes);
    spec.flags = flags;
    spec.withService = false;
    return factory_.add(spec);
  }
  // The bundle a lookup found, or the status.
  int64_t bound(OSStatus status, const QBBinding& binding) { return status ? status : int64_t(binding.bundle); }

  typestest::TypeDatabase db_;
  tablestest::BundleFactory factory_;
  QBContext context_;
  nodeextras::ServedDatabase served_;
  QBBundleID viewer_ = 0, docs_ = 0, codes_ = 0, mail_ = 0;
};

TEST_F(Lookups, TheFirstItemPresentDecidesAndOneBundleCanBeAskedFor) {
  constexpr uint32_t kOptions = kQBBindSkipNodeCheck;
  struct Row {
    const char* what;
    const char* scheme;
    const char* type;
    QBBundleID bundle;
    int64_t (*expected)(const Lookups&);
  } rows[] = {
      {"nothing to bind", nullptr, nullptr, 0, [](const Lookups&) -> int64_t { return kQBParamErr; }},
      {"a scheme hides the type beside it", "viewer", "com.example.doc", 0,
       [](const Lookups& t) -> int64_t { return t.viewer_; }},
      {"a type alone", nullptr, "com.example.doc", 0, [](const Lookups& t) -> int64_t { return t.docs_; }},
      {"nothing claims it", "nothing", nullptr, 0, [](const Lookups&) -> int64_t { return kQBApplicationNotFoundErr; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QBBinding binding;
    const OSStatus status = _QBGetBindingForNodeOrSchemeOrJWX(
        &context_, nullptr, row.scheme ? kr::makeString(row.scheme).get() : nullptr,
        row.type ? kr::makeString(row.type).get() : nullptr, row.bundle, kQBAllRolesMask, nullptr, kOptions, &binding);
    EXPECT_EQ(bound(status, binding), row.expected(*this));
  }
  // Unrestricted, the mail attachment's copy is never admitted; asked for by
  // its unit, it is.
  QBBinding binding;
  EXPECT_EQ(bound(_QBGetBindingForNodeOrSchemeOrJWX(&context_, nullptr, KRSTR("viewer"), nullptr, mail_,
                                                    kQBAllRolesMask, nullptr, kOptions, &binding),
                  binding),
            int64_t(mail_));
  EXPECT_NE(binding.claim, 0u);
  // A class restriction the bundle does not meet.
  const QBBundleClass framework = kQBBundleClassFramework;
  EXPECT_EQ(_QBGetBindingForNodeOrSchemeOrJWX(&context_, nullptr, KRSTR("viewer"), nullptr, 0, kQBAllRolesMask, &framework,
                                              kOptions, &binding),
            kQBApplicationNotFoundErr);
}

TEST_F(Lookups, LegacyTypeInformationFallsBackFromTheExtensionToTheCodeToTheConformingType) {
  constexpr uint32_t kOptions = kQBBindSkipNodeCheck;
  constexpr uint32_t kUnknown = 0x3F3F3F3F, kCode = 0x61626364;  // '????', 'abcd'
  struct Row {
    const char* what;
    uint32_t fileType;
    const char* extension;
    const char* conformingTo;
    int64_t (*expected)(const Lookups&);
  } rows[] = {
      {"the extension binds", kCode, "view", nullptr, [](const Lookups& t) -> int64_t { return t.viewer_; }},
      {"an extension nothing claims falls back to the code", kCode, "nothing", nullptr,
       [](const Lookups& t) -> int64_t { return t.codes_; }},
      {"the unknown code without extension binds the conforming type", kUnknown, nullptr, "com.example.doc",
       [](const Lookups& t) -> int64_t { return t.docs_; }},
      {"an unclaimed extension without code keeps its status", 0, "nothing", nullptr,
       [](const Lookups&) -> int64_t { return kQBApplicationNotFoundErr; }},
      {"nothing to go on", kUnknown, nullptr, nullptr, [](const Lookups&) -> int64_t { return kQBParamErr; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QBBinding binding;
    const OSStatus status = _QBGetBindingForTypeInfo(
        &context_, row.fileType, row.extension ? kr::makeString(row.extension).get() : nullptr, kQBAllRolesMask,
        kQBBundleClassApplication, row.conformingTo ? kr::makeString(row.conformingTo).get() : nullptr, kOptions,
        &binding);
    EXPECT_EQ(bound(status, binding), row.expected(*this));
  }
}

TEST_F(Lookups, WhetherABundleCanHandleAURL) {
  kr::Ref<KRURLRef> scheme = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("viewer://item/1"), nullptr));
  kr::Ref<KRURLRef> missing =
      kr::adopt(KRURLCreateWithString(nullptr, KRSTR("file:///nowhere/at/all.view"), nullptr));
  EXPECT_TRUE(_QBCanBundleHandleURL(&context_, viewer_, scheme.get(), kQBAllRolesMask));
  EXPECT_TRUE(_QBCanBundleHandleURL(&context_, mail_, scheme.get(), kQBAllRolesMask)) << "checks aside";
  EXPECT_FALSE(_QBCanBundleHandleURL(&context_, docs_, scheme.get(), kQBAllRolesMask));
  EXPECT_FALSE(_QBCanBundleHandleURL(&context_, viewer_, scheme.get(), kQBRolesEditor)) << "a Viewer claim";
  {
    bindingtest::TraceFile trace;
    EXPECT_FALSE(_QBCanBundleHandleURL(&context_, viewer_, missing.get(), kQBAllRolesMask)) << "no item, no node";
    EXPECT_EQ(trace.text(), "") << "nothing was evaluated";
  }
  EXPECT_TRUE(_QBCanBundleHandleNodeOrSchemeOrJWX(&context_, docs_, nullptr, nullptr, KRSTR("com.example.doc"),
                                                  kQBAllRolesMask));

  // The tables ask through their contract (its roles are 16 bits).
  constexpr QBRolesMask kContractRoles = 0xFFFF;
  const Quaybell::BindingServices& services = Quaybell::bindingServices();
  EXPECT_TRUE(services._QBCanBundleHandleURL(&context_, viewer_, scheme.get(), kContractRoles));
  EXPECT_TRUE(services._QBCanBundleHandleNodeOrSchemeOrJWX(&context_, viewer_, nullptr, KRSTR("viewer"), nullptr,
                                                           kContractRoles));
  Quaybell::BindingServices::Binding found{};
  EXPECT_EQ(services._QBGetBindingForNodeOrSchemeOrJWX(&context_, nullptr, KRSTR("viewer"), nullptr, 0,
                                                       kContractRoles, nullptr, kQBBindSkipNodeCheck, &found),
            0);
  EXPECT_EQ(found.bundle, viewer_);
  EXPECT_EQ(services._QBGetBindingForNodeOrSchemeOrJWX(&context_, nullptr, nullptr, nullptr, 0, kContractRoles,
                                                       nullptr, 0, &found),
            kQBParamErr);
}

}  // namespace
