// QueryFixture.h — what the tests of the public queries share: applications
// registered (as registration binds them) into a scratch database with
// declared types, whose bundles are real folders under a temporary platform
// root on a mounted container, served by a read service in this process so
// that the queries' own contexts of the default domain read it. Items whose
// names end in ".app" are applications (nodeextras::registerApplicationFlag).
#pragma once

#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ContainerTestSupport.h"
#include "Source/tables/NodeExtrasTestSupport.h"
#include "Source/types/TypeTestSupport.h"

#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRURLResources.h"

namespace querytest {

// The path of a file URL, without a trailing "/"; "(none)" for none.
inline std::string pathOf(KRURLRef url) {
  if (!url) return "(none)";
  kr::Ref<KRURLRef> absolute = kr::adopt(KRURLCopyAbsoluteURL(url));
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(absolute.get(), kKRURLPOSIXPathStyle));
  std::string text = path ? std::string(kr::utf8(path.get())) : "(none)";
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

inline std::vector<std::string> pathsOf(KRArrayRef urls) {
  std::vector<std::string> out;
  for (KRIndex i = 0, n = urls ? KRArrayGetCount(urls) : 0; i < n; ++i)
    out.push_back(pathOf(static_cast<KRURLRef>(KRArrayGetValueAtIndex(urls, i))));
  return out;
}

inline std::vector<std::string> textsOf(KRArrayRef strings) {
  std::vector<std::string> out;
  for (KRIndex i = 0, n = strings ? KRArrayGetCount(strings) : 0; i < n; ++i)
    out.push_back(std::string(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(strings, i)))));
  return out;
}

// A viewer of "com.example.doc" (extension "view", MIME type
// "application/x-view") and scheme "viewer", an editor claiming the same
// type at a lower rank, a browser of "http".
class Registered : public nodetest::PlatformRoot {
 protected:
  void SetUp() override {
    PlatformRoot::SetUp();
    nodeextras::registerApplicationFlag();
    using typestest::declaration;
    (void)db.declare(declaration("public.data").get(), typestest::kPellmarkFlags, 0);
    doc = db.declare(declaration("com.example.doc", {"public.data"},
                                 {{"public.filename-extension", {"view"}}, {"public.mime-type", {"application/x-view"}}})
                         .get(),
                     typestest::kPellmarkFlags, 0);
    mounted = containertest::addContainer(db, QBContainerData{kQBContainerFlagLocal, kQBContainerStateMounted, 0,
                                                              700000000, 1, 0, 0},
                                          "/");
    viewerPath = tree.dir("Applications/Viewer.app");
    editorPath = tree.dir("Applications/Editor.app");
    browserPath = tree.dir("Applications/Browser.app");
    viewer = bundle("com.example.Viewer", viewerPath, {"viewer"});
    editor = bundle("com.example.Editor", editorPath, {});
    browser = bundle("com.example.Browser", browserPath, {"http"});
    claimType(viewer, kQBHandlerRankOwner);
    claimType(editor, kQBHandlerRankAlternate);
    served.start(db);
  }

  QBBundleID bundle(const std::string& identifier, const std::string& path, std::vector<std::string> schemes) {
    tablestest::BundleSpec spec;
    spec.identifier = identifier;
    spec.path = path;
    spec.name = identifier.substr(identifier.rfind('.') + 1);
    spec.alternateNames = {};
    spec.extensions = {};
    spec.schemes = std::move(schemes);
    spec.withService = false;
    spec.container = mounted;
    return factory.add(spec);
  }
  // A claim of the document type with the rank, appended to the bundle's
  // claims.
  VXStoreUnitID claimType(QBBundleID unit, QBHandlerRank rank, QBRolesMask roles = kQBRolesViewer) {
    const VXStoreUnitID claim = factory.claim(unit, kQBClaimFlagDocumentType, kQBBindingMapJWX, {"com.example.doc"});
    QBClaimData data = *_QBClaimGet(db, claim);
    data.rank = rank;
    data.roles = roles;
    EXPECT_EQ(_VXStoreWriteToUnit(db.store(), db.schema().claimTable, claim, 0, sizeof data, &data), 0);
    appendClaim(unit, claim);
    return claim;
  }
  void appendClaim(QBBundleID unit, VXStoreUnitID claim) {
    QBBundleData data = *_QBBundleGet(db, unit);
    std::vector<uint32_t> claims;
    if (data.claims)
      _VXArrayEnumerateAllValues(db.store(), data.claims, [&](uint32_t, uint32_t value, bool*) { claims.push_back(value); });
    claims.push_back(claim);
    data.claims = factory.numbers(claims);
    EXPECT_EQ(_VXStoreWriteToUnit(db.store(), db.schema().bundleTable, unit, 0, sizeof data, &data), 0);
  }
  void setRoles(VXStoreUnitID claim, QBRolesMask roles) {
    QBClaimData data = *_QBClaimGet(db, claim);
    data.roles = roles;
    EXPECT_EQ(_VXStoreWriteToUnit(db.store(), db.schema().claimTable, claim, 0, sizeof data, &data), 0);
  }
  kr::Ref<KRURLRef> url(const std::string& path) const { return fstest::fileURL(path); }

  typestest::TypeDatabase db;
  tablestest::BundleFactory factory{db};
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  nodeextras::ServedDatabase served;
  QBContainerID mounted = 0;
  JWTypeID doc = 0;
  std::string viewerPath, editorPath, browserPath;
  QBBundleID viewer = 0, editor = 0, browser = 0;
};

}  // namespace querytest
