// DumpFixtureDatabase.h — the database the dump tests read: bundles written
// to a temporary folder and registered into a scratch database as the
// daemon registers them (the real bundle reading, registration, types and
// binding, so a program that uses it links the whole library), then a few
// units changed by hand where registration cannot make what a dump must
// show.
//
// What it holds:
// - "Quill", an application whose name is UTF-8 (and whose stored name
//   carries an escape sequence too), with document types of every tag
//   registration reads (type identifiers, extensions, MIME types,
//   four-character codes; a type identifier hides the other tags of its
//   type), one with an extension and a MIME type only (two dynamic
//   identifiers), two URL types, two exported types and a plug-in
//   for the extension point "com.example.share-point";
// - "Ledger", an application with one URL type and no document types;
// - "Plain", an application that claims nothing;
// - "Kit", a framework that declares the extension point;
// - a handler preference: Quill edits ".qbnote" files;
// - the claim "Note" with every claim flag (the unoverridable default with
//   it), "Sketch" with the plain default, every role across the claims;
// - a binding list of the tag classes registration never writes (pasteboard
//   types, device model codes, vendor-product IDs) and a class that names no
//   map; an invalid binding list (a binding string the store lacks);
// - a broken reference: the claim "Quill sync" is freed while Quill's
//   claim array and the URL-scheme map still name it.
//
// writeStore puts the whole store in a file, for the dumps of a store file
// given by path.
//
// Free of GoogleTest: a failed step aborts with a message (a broken
// fixture, not a test result).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Kelvane/KRData.h"
#include "Kelvane/KRString.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/registration/QBExtensionPointRegistration.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Source/bundlereading/BundleReadingTestSupport.h"
#include "Source/bundlereading/ServerRegistrationSupport.h"
#include "Support/BundleFixture.h"
#include "Support/BundleFixtureValues.h"
#include "Support/ExecutableImages.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXStore.h"
#include "VXStore/VXStoreTable.h"
#include "binding/QBHandlerPref.h"
#include "bundlereading/QBRegistrationData.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"
#include "tables/QBBundleTable.h"

namespace qbtest {

class DumpFixtureDatabase {
 public:
  DumpFixtureDatabase() : root_(std::filesystem::path(server_.path("")).parent_path() / "tree") { build(); }

  tablestest::ScratchDatabase& db() noexcept { return server_.db(); }
  QBContext* context() noexcept { return server_.context(); }
  // The folder the bundles are written in (to normalise in dumps).
  const std::filesystem::path& folder() const noexcept { return root_; }
  // Writes the database's store to a file (for dumps of a store file);
  // aborts when it cannot.
  void writeStore(const std::string& path) {
    if (_VXStoreWriteToPath(db().store(), path.c_str(), 0600, 0) != 0) fail("store not written to " + path);
  }

  // Quill's name as the store holds it: UTF-8 and an escape sequence.
  static constexpr const char* kQuillStoredName = "Qu\xC3\xAFll \xE2\x9C\x8E\x1B[31m";

  uint32_t quill = 0, ledger = 0, plain = 0, kit = 0;
  VXStoreUnitID everyFlagClaim = 0, defaultClaim = 0, freedClaim = 0;
  VXStoreUnitID otherClassesList = 0, invalidList = 0, handlerPref = 0;

  // The claim of the bundle whose localized type name is `name`; 0 when none.
  VXStoreUnitID claimNamed(uint32_t bundle, const std::string& name) {
    const QBBundleData* data = _QBBundleGet(db(), bundle);
    if (!data) return 0;
    for (uint32_t claim : Quaybell::arrayValues(db().store(), data->claims)) {
      QBContext* c = context();
      kr::Ref<KRStringRef> summary = kr::adopt(_QBClaimGetVisualizationFunctions().getSummary(c, 0, claim));
      if (summary && std::string(kr::utf8(summary.get())) == name) return claim;
    }
    return 0;
  }

 private:
  [[noreturn]] static void fail(const std::string& why) {
    std::fprintf(stderr, "DumpFixtureDatabase: %s\n", why.c_str());
    std::abort();
  }

  static PlistValue documentType(const char* name, const char* role, std::initializer_list<PlistValue> types,
                                 std::initializer_list<PlistValue> extensions, std::initializer_list<PlistValue> mimes,
                                 std::initializer_list<PlistValue> codes, const char* rank) {
    PlistEntries entries = {{"KRBundleTypeName", plistString(name)}, {"KRBundleTypeRole", plistString(role)}};
    if (types.size()) entries.push_back({"QBItemContentTypes", plistArray(types)});
    if (extensions.size()) entries.push_back({"KRBundleTypeExtensions", plistArray(extensions)});
    if (mimes.size()) entries.push_back({"KRBundleTypeMIMETypes", plistArray(mimes)});
    if (codes.size()) entries.push_back({"KRBundleTypeOSTypes", plistArray(codes)});
    if (rank) entries.push_back({"QBHandlerRank", plistString(rank)});
    return plistDict(entries);
  }

  static PlistValue urlType(const char* name, const char* scheme, bool alwaysAvailable) {
    PlistEntries entries = {{"KRBundleURLName", plistString(name)},
                            {"KRBundleURLSchemes", plistArray({plistString(scheme)})}};
    if (alwaysAvailable) entries.push_back({"KRBundleURLAlwaysAvailable", plistBool(true)});
    return plistDict(entries);
  }

  static PlistValue exportedType(const char* identifier, const char* extension) {
    return plistDict({{"JWTypeIdentifier", plistString(identifier)},
                      {"JWTypeConformsTo", plistArray({plistString("public.data")})},
                      {"JWTypeTagSpecification",
                       plistDict({{"public.filename-extension", plistArray({plistString(extension)})}})}});
  }

  static std::string executableImage() {
    return images::elf(62, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  }

  // Registers the bundle as the daemon does (trusted); its unit.
  uint32_t registerBundle(const std::filesystem::path& path, uint32_t bundleClass) {
    kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::init();
    request->action = kQBRegistrationActionRegisterBundle;
    request->bundleClass = bundleClass;
    request->options = kQBRegisterTrusted;
    request->containerUnit = server_.container();
    kr::Ref<KRDictionaryRef> data = _QBCreateRegistrationData(nullptr, request.get(), fixtureURL(path, true), nullptr, nullptr);
    if (!data) fail("no registration dictionary for " + path.string());
    kr::Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(path.string()).get(), kFSNodeFlagIsDirectory, nullptr);
    kr::Ref<KRDataRef> bookmark = node ? FSNodeBookmarks::bookmarkDataRelativeToNode(*node, nullptr, nullptr) : nullptr;
    // What the daemon's request records of the node before registering it.
    uint64_t inode = 0;
    double modified = 0;
    if (!node || !node->getInodeNumber(&inode, nullptr) || !node->getContentModificationDate(&modified, nullptr))
      fail("no node for " + path.string());
    request->inoBundle = inode;
    request->contentModDate = modified;
    uint32_t unit = 0;
    const OSStatus status = _QBServerItemInfoRegistration(context(), request.get(), bookmark.get(), data.get(),
                                                          nullptr, &unit, nullptr, nullptr, nullptr);
    if (status != 0 || !unit) fail("registration of " + path.string() + ": " + std::to_string(status));
    return unit;
  }

  void writeClaimFlags(VXStoreUnitID claim, QBClaimFlags flags, QBRolesMask roles) {
    QBClaimData data = *_QBClaimGet(db(), claim);
    data.flags = flags;
    data.roles = roles;
    if (_VXStoreWriteToUnit(db().store(), db().schema().claimTable, claim, 0, sizeof data, &data) != 0)
      fail("claim flags not written");
  }

  void build() {
    namespace fs = std::filesystem;
    const fs::path applications = root_ / "Applications";
    fs::create_directories(applications);

    BundleFixture kitBundle(root_ / "Library/Frameworks/Kit.framework");
    kitBundle.info({{"KRBundleIdentifier", plistString("com.example.Kit")},
                    {"KRBundleName", plistString("Kit")},
                    {"KRBundlePackageType", plistString("FMWK")},
                    {"KRBundleVersion", plistString("3")}});

    BundleFixture quillBundle(applications / "Quill.app");
    quillBundle
        .info({{"KRBundleIdentifier", plistString("com.example.Quill")},
               {"KRBundleExecutable", plistString("Quill")},
               {"KRBundleName", plistString("Qu\xC3\xAFll \xE2\x9C\x8E")},
               {"KRBundleVersion", plistString("7.1")},
               {"KRBundleShortVersionString", plistString("7.1")},
               {"KRBundlePackageType", plistString("APPL")},
               {"KRBundleDocumentTypes",
                plistArray({documentType("Note", "Editor", {plistString("com.example.note")},
                                         {plistString("qbnote")}, {plistString("application/x-qbnote")},
                                         {plistString("QNOT")}, "Owner"),
                            documentType("Sketch", "Viewer", {}, {plistString("qbsketch")},
                                         {plistString("image/x-qbsketch")}, {}, "Default"),
                            documentType("Picture", "Shell", {plistString("public.jpeg")}, {}, {}, {}, "Alternate"),
                            documentType("Old note", "Viewer", {}, {plistString("qbold")}, {},
                                         {plistString("QNOT")}, nullptr)})},
               {"KRBundleURLTypes", plistArray({urlType("Quill", "quill", false),
                                                urlType("Quill sync", "quill-sync", true)})},
               {"JWExportedTypeDeclarations", plistArray({exportedType("com.example.note", "qbnote"),
                                                          exportedType("com.example.outline", "qboutline")})}})
        .pkgInfo("APPLQUIL")
        .executable("Quill", executableImage());
    quillBundle.plugIn("Share.appex")
        .info({{"KRBundleIdentifier", plistString("com.example.Quill.Share")},
               {"KRBundleExecutable", plistString("Share")},
               {"KRBundleName", plistString("Share")},
               {"KRBundleShortVersionString", plistString("1.0")},
               {"RZExtension", plistDict({{"RZExtensionPointIdentifier", plistString("com.example.share-point")},
                                          {"RZExtensionAttributes", plistDict({})}})}})
        .executable("Share", executableImage());

    BundleFixture ledgerBundle(applications / "Ledger.app");
    ledgerBundle
        .info({{"KRBundleIdentifier", plistString("com.example.Ledger")},
               {"KRBundleExecutable", plistString("Ledger")},
               {"KRBundleName", plistString("Ledger")},
               {"KRBundlePackageType", plistString("APPL")},
               {"KRBundleURLTypes", plistArray({urlType("Ledger", "ledger", false)})}})
        .pkgInfo("APPLLDGR")
        .executable("Ledger", executableImage());

    BundleFixture plainBundle(applications / "Plain.app");
    plainBundle
        .info({{"KRBundleIdentifier", plistString("com.example.plain")},
               {"KRBundleExecutable", plistString("Plain")},
               {"KRBundlePackageType", plistString("APPL")}})
        .executable("Plain", executableImage());

    // Changed long enough ago to be up to date once registered.
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const BundleFixture* b : {&kitBundle, &quillBundle, &ledgerBundle, &plainBundle})
      for (const fs::path& p : {b->support() / "Info.plist", b->support(), b->path()}) fs::last_write_time(p, when);

    kit = registerBundle(kitBundle.path(), kQBBundleClassFramework);
    kr::Ref<KRDictionaryRef> sdk = parsePlist(plistDict({{"RZExtensionPointVersion", plistString("1.0")}}));
    if (_QBServerRegisterExtensionPoint(db(), kit, KRSTR("com.example.share-point"), 1, sdk.get(),
                                        fixtureURL(kitBundle.path(), true)) != 0)
      fail("extension point not registered");
    quill = registerBundle(quillBundle.path(), kQBBundleClassApplication);
    ledger = registerBundle(ledgerBundle.path(), kQBBundleClassApplication);
    plain = registerBundle(plainBundle.path(), kQBBundleClassApplication);

    // A property list cannot hold a control character; a store string can:
    // Quill's name gets an escape sequence a terminal would obey.
    QBBundleData named = *_QBBundleGet(db(), quill);
    named.base.bundleName = db().string(kQuillStoredName);
    if (_VXStoreWriteToUnit(db().store(), db().schema().bundleTable, quill, 0, sizeof named, &named) != 0)
      fail("name not written");

    // Quill edits .qbnote files.
    const VXStringID tag = db().string("qbnote");
    const VXStringID handler = db().string("com.example.quill");
    QBHandlerPref::SetRoleHandlerForTag(db(), tag, kQBBindingMapExtension, kQBRolesEditor, handler,
                                        QBVersionNumber{7, 1, 0, 0});
    handlerPref = 0;
    (void)QBHandlerPref::GetHandlerPref(db(), tag, kQBBindingMapExtension, &handlerPref);

    everyFlagClaim = claimNamed(quill, "Note");
    defaultClaim = claimNamed(quill, "Sketch");
    freedClaim = claimNamed(quill, "Quill sync");
    if (!everyFlagClaim || !defaultClaim || !freedClaim) {
      std::string names;
      for (uint32_t claim : Quaybell::arrayValues(db().store(), _QBBundleGet(db(), quill)->claims)) {
        kr::Ref<KRStringRef> summary = kr::adopt(_QBClaimGetVisualizationFunctions().getSummary(context(), 0, claim));
        names += " \"" + std::string(summary ? kr::utf8(summary.get()) : "(none)") + "\"";
      }
      fail("a claim of Quill is missing; it has" + names);
    }
    writeClaimFlags(everyFlagClaim, 0x7FFF, kQBRolesEditor | kQBRolesImporter | kQBRolesGenerator);
    writeClaimFlags(defaultClaim, kQBClaimFlagDefaultHandler | kQBClaimFlagDocumentType, kQBRolesViewer | kQBRolesNone);

    QBBindingListBuffer buffer;
    _QBBindingListBufferInit(db(), &buffer);
    const std::pair<const char*, const char*> tags[] = {
        {"com.orvane.rzpboard-type", "com.example.quill-clipping"},
        {"com.orvane.device-model-code", "QB1,1"},
        {"public.bluetooth-vendor-product-id", "0x004C:0x0265"},
        {"com.example.no-such-tag-class", "anything"},
    };
    for (const auto& [tagClass, value] : tags)
      if (!_QBBindingListBufferAppendRZString(db(), &buffer, db().string(tagClass), kr::makeString(value).get(), false))
        fail("binding list entry not appended");
    if (_QBBindingListCreate(db(), &buffer, &otherClassesList) != 0) fail("binding list not stored");

    // One entry whose binding string the store lacks.
    const uint32_t words[] = {1, db().string("public.filename-extension"), 1, 0x0FFFFFF0};
    invalidList = db().addUnit(db().schema().bindingListTable, words, sizeof words);
    if (!invalidList) fail("invalid binding list not stored");

    if (VXStoreFreeUnit(db().store(), db().schema().claimTable, freedClaim) != 0) fail("claim not freed");
  }

  ServerDatabase server_;
  std::filesystem::path root_;
};

}  // namespace qbtest
