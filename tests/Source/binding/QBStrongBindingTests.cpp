// Strong bindings on a real file system: the attribute written, read back and
// removed; damaged and foreign attributes; items that may not carry one; the
// resolution by path and by identifier against a fake registry that records
// every lookup; the database's bundle table holds only the units a test adds
// (whose versions decide which is the newest of an identifier).
#include "Quaybell/binding/QBStrongBinding.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Source/tables/NodeExtrasTestSupport.h"
#include "Source/tables/ScopedHooks.h"
#include "System/Quarantine.h"
#include "Source/types/TypeTestSupport.h"
#include "Source/binding/UnoverridableType.h"
#include "binding/QBStrongBinding.h"
#include "filesystem/FSNode.h"
#include "tables/QBBundleLookupServices.h"
#include "Support/ScratchFolder.h"

namespace {

using kr::Ref;
using Quaybell::BundleLookupServices;
namespace fs = std::filesystem;

// The tests reach the attribute under this name directly, through readRaw and writeRaw, so they
// can check the stored bytes and plant ones that the setter would not write.
constexpr const char* kAttribute = "user.com.orvane.Quaybell.OpenWith";

// The registry the fake lookups answer from: applications by path and by
// identifier and version; every lookup is recorded.
struct Registry {
  // The lookups hand out pointers to data inside the map. Entries of a std::map do not move when
  // others are added, so such a pointer holds until the map is cleared.
  struct App {
    std::string path, identifier, version;
    QBBundleData data{};
  };
  // Static because the hooks are plain functions with no object to carry state. It therefore
  // outlives each test, and SetUp has to clear it.
  static inline std::map<QBBundleID, App> apps;
  static inline std::vector<std::string> asked;
  static inline QBBundleID newest = 0;  // the unit a version-less lookup answers; 0: the first match

  static OSStatus findWithNode(QBContext*, const FSNodePropertyProviding* node, QBBundleID* outUnit,
                               const QBBundleData** outData) {
    // Recorded before the search, so failed lookups show up in the list as well.
    const std::string path(kr::utf8(node->pathWithError(nullptr).get()));
    asked.push_back("node " + path);
    for (auto& [unit, app] : apps)
      if (fs::path(app.path).lexically_normal() == fs::path(path).lexically_normal()) {
        // Either output may be null when the caller wants only the other one or just the status.
        if (outUnit) *outUnit = unit;
        if (outData) *outData = &app.data;
        return 0;
      }
    return kQBStoreMissingErr;
  }
  static OSStatus findWithInfo(QBContext*, uint32_t, KRStringRef identifier, Boolean, QBBundleClass, uint64_t,
                               QBVersionNumber version, QBBundleID* outUnit, const QBBundleData** outData) {
    const std::string id = identifier ? std::string(kr::utf8(identifier)) : "<none>";
    // A version without a text form counts as "any", meaning that the caller did not ask for a
    // particular one.
    Ref<KRStringRef> text = kr::adopt(_QBVersionNumberCopyStringRepresentation(version));
    const std::string v = text ? std::string(kr::utf8(text.get())) : "any";
    asked.push_back("info " + id + " " + v);
    // The identifier must match exactly, case included. A given version must equal the registered
    // text. Without one, the unit in newest answers, or, while newest is 0, the first match in
    // order of unit number.
    for (auto& [unit, app] : apps)
      if (app.identifier == id && (v == "any" ? (!newest || newest == unit) : app.version == v)) {
        if (outUnit) *outUnit = unit;
        if (outData) *outData = &app.data;
        return 0;
      }
    return kQBStoreMissingErr;
  }
  static OSStatus copyNode(_QBDatabase*, QBBundleID unit, VXStringID, Boolean, Ref<FSNode>* outNode) {
    auto it = apps.find(unit);
    // A unit that the test did not register has no node, even if the database knows it.
    if (it == apps.end()) return kQBStoreMissingErr;
    *outNode = FSNode::nodeWithFileSystemRepresentation(it->second.path.c_str(), kFSNodeFlagIsDirectory, nullptr);
    return 0;
  }
};

std::string readRaw(const std::string& path) {
  char buffer[65536];
  const ssize_t n = ::lgetxattr(path.c_str(), kAttribute, buffer, sizeof buffer);
  return n < 0 ? std::string("<none>") : std::string(buffer, size_t(n));
}

void writeRaw(const std::string& path, const std::string& value) {
  // Flags of 0 create the attribute or replace it. A failed assertion leaves only this helper; the
  // calling test goes on.
  ASSERT_EQ(::lsetxattr(path.c_str(), kAttribute, value.data(), value.size(), 0), 0) << path;
}

// The values are borrowed. Temporaries such as number(0).get() live until the end of the calling
// expression, and by then the list has been turned into bytes.
std::string bplist(std::initializer_list<std::pair<std::string, KRTypeRef>> entries) {
  Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (const auto& [key, value] : entries) KRDictionarySetValue(d.get(), kr::makeString(key).get(), value);
  Ref<KRDataRef> data = kr::adopt(KRPropertyListCreateData(nullptr, rz::object(d.get()), kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
  // Copies the bytes out, because the data object is released on return.
  return std::string(reinterpret_cast<const char*>(KRDataGetBytePtr(data.get())), size_t(KRDataGetLength(data.get())));
}

Ref<KRNumberRef> number(int64_t value) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)); }

// The attribute as a sorted "key=value" text, "<none>" without one.
std::string decoded(const std::string& path) {
  const std::string raw = readRaw(path);
  if (raw == "<none>") return raw;
  Ref<KRDictionaryRef> d;
  // Uses the decoder under test, so "<bad>" means that the library itself would refuse the bytes.
  if (Quaybell::StrongBinding::decodeAttribute(raw.data(), raw.size(), &d) != 0) return "<bad>";
  // A dictionary has no fixed order of enumeration. Sorting by key gives a text that can be
  // compared: bundleidentifier, bundleversion, path, version.
  std::map<std::string, std::string> sorted;
  // The callback is a C function pointer, so the lambda cannot capture and gets the map through
  // the context argument.
  KRDictionaryApplyFunction(
      d.get(),
      [](const void* key, const void* value, void* context) {
        auto* out = static_cast<std::map<std::string, std::string>*>(context);
        const std::string k(kr::utf8(static_cast<KRStringRef>(key)));
        if (KRGetTypeID(value) == KRStringGetTypeID())
          (*out)[k] = std::string(kr::utf8(static_cast<KRStringRef>(value)));
        else {
          int64_t n = -1;
          (void)KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &n);
          (*out)[k] = std::to_string(n);
        }
      },
      &sorted);
  std::string text;
  for (const auto& [k, v] : sorted) text += (text.empty() ? "" : " ") + k + "=" + v;
  return text;
}

// No error gives 0, so a call that succeeds and still reports something can be checked in the same
// way as one that fails.
int64_t code(const Ref<const RZError>& error) { return error ? error->code() : 0; }

class StrongBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string nameText = qbtest::scratchPattern("strongbinding.XXXXXX");
    // mkdtemp writes the final name into this buffer, so it has to be the string's own writable
    // storage.
    char* name = nameText.data();
    ASSERT_TRUE(::mkdtemp(name));
    root = fs::path(name);
    doc = (root / "Report.txt").string();
    std::ofstream(doc) << "text";
    viewer = (root / "Viewer.app").string();
    fs::create_directories(viewer + "/Contents");
    Registry::apps.clear();
    Registry::asked.clear();
    Registry::newest = 0;
    // These three entries send the lookups by node, by identifier and from unit to node to
    // Registry. They are filled in before the hooks are installed.
    lookups._QBBundleFindWithNode = &Registry::findWithNode;
    lookups._QBBundleFindWithInfo = &Registry::findWithInfo;
    lookups._QBBundleCopyNode = &Registry::copyNode;
    scoped = std::make_unique<qbtest::ScopedHooks<BundleLookupServices>>(lookups);
  }
  void TearDown() override {
    // Reading and writing never register a bundle.
    EXPECT_EQ(database.db.unitCount(database.db.schema().bundleTable), Registry::apps.size());
    scoped.reset();
    fs::remove_all(root);
  }

  // A bundle unit of the identifier in the database (bound in its identifier
  // map) that the fake lookups answer with.
  QBBundleID registerApp(const std::string& path, const std::string& identifier, const std::string& version) {
    // The same data goes into the database and into the registry, so the fake lookups and the
    // bundle table agree on the unit.
    Registry::App app{path, identifier, version, {}};
    app.data.revision = kQBBundleDataRevision;
    app.data._clas = kQBBundleClassApplication;
    app.data.base.exactIdentifier = database.db.string(identifier);
    // The exact identifier keeps its case and the main one is folded: "com.example.Viewer" is also
    // stored as "com.example.viewer". The cast is needed because tolower is undefined for negative
    // char values.
    std::string folded = identifier;
    for (char& c : folded) c = char(std::tolower(static_cast<unsigned char>(c)));
    app.data.identifier = database.db.string(folded);
    app.data.base.version = _QBGetVersionFromString(kr::makeString(version).get());
    const QBBundleID unit = database.db.addUnit(database.db.schema().bundleTable, app.data);
    // Comes after addUnit, since the map entry needs the unit's number. The key is the folded
    // identifier.
    EXPECT_EQ(_QBBindableActivate(database.db, unit, kQBBindingMapBundleID, app.data.identifier, nullptr, 0), 0);
    Registry::apps[unit] = app;
    return unit;
  }

  // Makes a new node on each call, so nothing that an earlier node kept can affect the answer. A
  // test that wants the kept answer must hold on to one node.
  Ref<FSNode> node(const std::string& path, FSNodeFlags flags = 0) {
    return FSNode::nodeWithFileSystemRepresentation(path.c_str(), flags, nullptr);
  }
  bool set(const std::string& document, const std::string* app, Ref<const RZError>* error) {
    // A null application asks for the binding to be removed.
    Ref<FSNode> appNode = app ? node(*app, kFSNodeFlagIsDirectory) : nullptr;
    return Quaybell::SetStrongBindingForNode(database.get(), node(document).get(), 0, appNode.get(), error);
  }
  // The bound application's path and unit, or the error code.
  std::string read(const std::string& document, uint32_t flags = 0) {
    Ref<FSNode> app;
    QBBinding binding;
    Ref<const RZError> error;
    if (!Quaybell::CopyStrongBindingForNode(database.get(), node(document).get(), flags, &app, &binding, &error))
      return "error " + std::to_string(code(error));
    // Gives for example "Viewer.app unit 5", or "error 93" on failure, so one comparison covers
    // the node, the unit and the status.
    return fs::path(kr::utf8(app->pathWithError(nullptr).get())).filename().string() + " unit " +
           std::to_string(binding.bundle);
  }

  nodeextras::ContextDatabase database;
  fs::path root;
  std::string doc, viewer;
  BundleLookupServices lookups;
  std::unique_ptr<qbtest::ScopedHooks<BundleLookupServices>> scoped;
};

TEST_F(StrongBinding, WriteReadAndRemoveOnARealFile) {
  const QBBundleID viewerUnit = registerApp(viewer, "com.example.Viewer", "2.1");
  Ref<const RZError> error;
  ASSERT_TRUE(set(doc, &viewer, &error)) << code(error);
  // The newest of its identifier: no version stored.
  EXPECT_EQ(decoded(doc), "bundleidentifier=com.example.Viewer path=" + viewer + " version=0");
  EXPECT_EQ(read(doc), "Viewer.app unit " + std::to_string(viewerUnit));
  // The application is registered, so the lookup-only flag gives the same answer as the plain
  // read.
  EXPECT_EQ(read(doc, kQBStrongBindingLookupOnly), "Viewer.app unit " + std::to_string(viewerUnit));

  ASSERT_TRUE(set(doc, nullptr, &error)) << code(error);
  // The attribute itself is gone, not merely emptied.
  EXPECT_EQ(readRaw(doc), "<none>");
  EXPECT_EQ(read(doc), "error 93");
  // Removing what is not there succeeds.
  EXPECT_TRUE(set(doc, nullptr, &error)) << code(error);
}

TEST_F(StrongBinding, WhatIsStoredOfTheApplication) {
  // An older bundle of an identifier keeps its version; an unregistered
  // application is written by path alone and the caller is told.
  registerApp(viewer, "com.example.Viewer", "2.1");
  const std::string newer = (root / "Viewer 3.app").string();
  fs::create_directories(newer);
  const QBBundleID newerUnit = registerApp(newer, "com.example.Viewer", "3.0");
  // An identifier alone would now lead to 3.0. The binding is to the 2.1 bundle, so its version
  // has to be stored as well, unlike in the test above, where the bundle was the only one.
  Registry::newest = newerUnit;
  Ref<const RZError> error;
  ASSERT_TRUE(set(doc, &viewer, &error));
  EXPECT_EQ(decoded(doc), "bundleidentifier=com.example.Viewer bundleversion=2.1 path=" + viewer + " version=0");

  const std::string loose = (root / "Loose.app").string();
  fs::create_directories(loose);
  // Cleared because the next call succeeds and reports at the same time: it returns true, yet sets
  // the error to say that the application is not registered.
  error = nullptr;
  ASSERT_TRUE(set(doc, &loose, &error));
  EXPECT_EQ(code(error), kQBStoreMissingErr);
  EXPECT_EQ(decoded(doc), "path=" + loose + " version=0");
}

TEST_F(StrongBinding, AnUnregisteredApplicationAtThePathNeverResolves) {
  // The document names an application nobody registered: the path is not
  // reason enough, with either flag, and nothing is registered.
  const std::string loose = (root / "Loose.app").string();
  fs::create_directories(loose);
  // Holds only a path, so there is no identifier to fall back on. The folder exists, which shows
  // that existence alone does not make it resolve.
  writeRaw(doc, bplist({{"version", number(0).get()}, {"path", kr::makeString(loose).get()}}));
  EXPECT_EQ(read(doc), "error -10814");
  EXPECT_EQ(read(doc, kQBStrongBindingLookupOnly), "error -10814");
}

TEST_F(StrongBinding, ResolutionFallsBackToTheIdentifierThenAnyVersion) {
  const std::string moved = (root / "Moved.app").string();
  fs::create_directories(moved);
  // Registered in lower case, because the registry compares identifiers exactly and the attribute
  // below uses this spelling.
  const QBBundleID movedUnit = registerApp(moved, "com.example.viewer", "5.0");
  // This folder is not created, so the stored path leads nowhere and the identifier has to decide.
  const std::string gone = (root / "Gone.app").string();
  Ref<KRStringRef> id = kr::makeString("com.example.viewer");
  writeRaw(doc, bplist({{"version", number(0).get()},
                        {"path", kr::makeString(gone).get()},
                        {"bundleidentifier", id.get()},
                        {"bundleversion", kr::makeString("4.0").get()}}));
  EXPECT_EQ(read(doc), "Moved.app unit " + std::to_string(movedUnit));
  // Two lookups and no "node" entry: the missing path is not looked up at all. Version 4.0 is
  // asked for first and not found, then any version, which gives the bundle registered as 5.0.
  EXPECT_EQ(Registry::asked, (std::vector<std::string>{"info com.example.viewer 4.0", "info com.example.viewer any"}));

  // Neither a path nor a version, and an identifier that nobody registered: there is nothing left
  // to try.
  writeRaw(doc, bplist({{"version", number(0).get()}, {"bundleidentifier", kr::makeString("com.example.none").get()}}));
  EXPECT_EQ(read(doc), "error -10814");
}

TEST_F(StrongBinding, DamagedAttributesAreNoBindingAndTheAnswerIsKept) {
  // Two kinds of damage with two statuses. A dictionary whose version is missing, is not 0 or is
  // not a number gives the unknown-version error, so the text "0" is refused too. Bytes that do
  // not decode to a dictionary give the data error.
  struct Case {
    const char* what;
    std::string value;
    int64_t status;
  } cases[] = {
      {"version 1", bplist({{"version", number(1).get()}, {"path", kr::makeString("/x.app").get()}}), kQBUnknownVersionErr},
      {"no version", bplist({{"path", kr::makeString("/x.app").get()}}), kQBUnknownVersionErr},
      {"version as text", bplist({{"version", kr::makeString("0").get()}}), kQBUnknownVersionErr},
      {"not a property list", "bplist00 garbage", kQBDataErr},
      {"an array", "<plist><array><integer>0</integer></array></plist>", kQBDataErr},
      {"empty", "", kQBDataErr},
  };
  const QBBundleID viewerUnit = registerApp(viewer, "com.example.Viewer", "2.1");
  // Larger than any binding needs (and than ext4 stores): refused unread.
  const std::string big(kQBStrongBindingMaxAttributeSize + 1, ' ');
  Ref<KRDictionaryRef> none;
  // Goes straight to the decoder, one byte over the maximum, as a file system may not store an
  // attribute of this size.
  EXPECT_EQ(Quaybell::StrongBinding::decodeAttribute(big.data(), big.size(), &none), kQBDataErr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeRaw(doc, c.value);
    // Held across both reads, since the second one checks what this node remembers.
    Ref<FSNode> document = node(doc);
    Ref<FSNode> app;
    Ref<const RZError> error;
    EXPECT_FALSE(Quaybell::CopyStrongBindingForNode(database.get(), document.get(), 0, &app, nullptr, &error));
    EXPECT_EQ(code(error), c.status);
    EXPECT_FALSE(app);
    // Mended on disk, the same node still answers from what it kept.
    writeRaw(doc, bplist({{"version", number(0).get()}, {"path", kr::makeString(viewer).get()}}));
    error = nullptr;
    // Asked again, the node reports 93 and not the first status: it has kept the fact that there
    // is no binding, but not the reason.
    EXPECT_FALSE(Quaybell::CopyStrongBindingForNode(database.get(), document.get(), 0, &app, nullptr, &error));
    EXPECT_EQ(code(error), 93);
    EXPECT_EQ(read(doc), "Viewer.app unit " + std::to_string(viewerUnit)) << "a new node reads the mended attribute";
  }
}

TEST_F(StrongBinding, ItemsThatMayNotCarryABinding) {
  registerApp(viewer, "com.example.Viewer", "2.1");
  const std::string folder = (root / "Folder").string();
  fs::create_directories(folder);
  const std::string link = (root / "Link.txt").string();
  fs::create_symlink(doc, link);
  const std::string location = (root / "Site.webloc").string();
  std::ofstream(location) << "<plist><dict><key>URL</key><string>https://example.com/</string></dict></plist>";
  const std::string binding = bplist({{"version", number(0).get()}, {"path", kr::makeString(viewer).get()}});
  // Each item is tried in three ways: the query says no, the setter refuses, and an attribute
  // planted behind the setter's back is not followed on reading.
  for (const std::string& item : {folder, viewer, location}) {
    SCOPED_TRACE(item);
    // Starts as the opposite of the expected answer, so the check fails if the call leaves it
    // untouched.
    bool allowed = true;
    Ref<const RZError> error;
    ASSERT_TRUE(Quaybell::IsStrongBindingAllowedForNode(database.get(), node(item).get(), 0, &allowed, &error));
    EXPECT_FALSE(allowed);
    EXPECT_FALSE(set(item, &viewer, &error));
    EXPECT_EQ(code(error), kQBCannotSetInfoErr);
    writeRaw(item, binding);
    EXPECT_EQ(read(item), "error -10814") << "an attribute that is there is not honoured";
  }
  // A link has no attributes of its own on this platform: no binding.
  EXPECT_EQ(read(link), "error 93");
  Ref<const RZError> error;
  // The link's target is a plain document that may carry a binding, but the setter neither follows
  // the link nor stores anything on it.
  EXPECT_FALSE(set(link, &viewer, &error));
  EXPECT_EQ(code(error), kQBCannotSetInfoErr);
}

// The document's type decides last: a type whose best claim forbids an
// override forbids a strong binding too, as the evaluator finds that claim.
TEST(StrongBindingOfAType, TheContentTypeMayForbidAnOverride) {
  typestest::TypeDatabase db;
  (void)db.loadPellmark();
  // Both types are declared in the same way apart from name and extension. Only the report type
  // then gets the claim that forbids an override, so the memo file shows that the refusal comes
  // from that claim.
  for (const auto& [type, extension] : {std::pair{"com.example.report", "report"}, std::pair{"com.example.memo", "memo"}})
    ASSERT_TRUE(db.declare(typestest::declaration(type, {"public.data"}, {typestest::extensions({extension})}).get(),
                           typestest::kPellmarkFlags, db.addBundle()));
  ASSERT_NE(bindingtest::declareUnoverridableType(db, "com.example.report"), 0u);
  QBContext context{Ref<_QBDatabase>(db.get())};
  std::string nameText = qbtest::scratchPattern("strongbinding-type.XXXXXX");
  char* name = nameText.data();
  ASSERT_TRUE(::mkdtemp(name));
  for (const auto& [file, expected] : {std::pair{"Q3.report", false}, std::pair{"Q3.memo", true}}) {
    SCOPED_TRACE(file);
    const std::string document = std::string(name) + "/" + file;
    std::ofstream(document) << "figures";
    // Preset to the wrong answer, so each of the two cases passes only if the call writes its
    // result.
    bool allowed = !expected;
    Ref<const RZError> error;
    ASSERT_TRUE(Quaybell::IsStrongBindingAllowedForNode(
        &context, FSNode::nodeWithFileSystemRepresentation(document.c_str(), 0, nullptr).get(), 0, &allowed, &error));
    EXPECT_EQ(allowed, expected);
  }
  // name points into nameText, which therefore has to live until the folder is removed.
  fs::remove_all(name);
}

TEST_F(StrongBinding, AnUnapprovedQuarantinedDocumentHasNoBinding) {
  const QBBundleID viewerUnit = registerApp(viewer, "com.example.Viewer", "2.1");
  Ref<const RZError> error;
  // Bound before any quarantine mark is applied, so the attribute is there in both rounds and only
  // the flags change the answer.
  ASSERT_TRUE(set(doc, &viewer, &error));
  // The downloaded but unapproved document comes first and reads as having no binding. The second
  // round replaces the mark with an approved one, and the same attribute resolves again.
  for (uint32_t flags : {uint32_t(QTN_FLAG_DOWNLOAD), uint32_t(QTN_FLAG_DOWNLOAD | QTN_FLAG_USER_APPROVED)}) {
    qtn_file_t record = qtn_file_alloc();
    ASSERT_TRUE(record);
    ASSERT_EQ(qtn_file_set_flags(record, flags), 0);
    ASSERT_EQ(qtn_file_apply_to_path(record, doc.c_str()), 0);
    qtn_file_free(record);
    EXPECT_EQ(read(doc), flags & QTN_FLAG_USER_APPROVED ? "Viewer.app unit " + std::to_string(viewerUnit)
                                                        : std::string("error 93"))
        << flags;
  }
}

TEST_F(StrongBinding, MissingArguments) {
  Ref<const RZError> error;
  bool allowed = true;
  EXPECT_FALSE(Quaybell::IsStrongBindingAllowedForNode(database.get(), nullptr, 0, &allowed, &error));
  EXPECT_EQ(code(error), kQBParamErr);
  error = nullptr;
  EXPECT_FALSE(Quaybell::SetStrongBindingForNode(database.get(), nullptr, 0, nullptr, &error));
  EXPECT_EQ(code(error), kQBParamErr);
  registerApp(viewer, "com.example.Viewer", "2.1");
  // The document gets a valid binding first, so that the missing output for the application is the
  // only thing left to refuse below.
  ASSERT_TRUE(set(doc, &viewer, &error));
  error = nullptr;
  // The null binding output is not what fails here: the test of damaged attributes passes null for
  // it as well and gets other statuses.
  EXPECT_FALSE(Quaybell::CopyStrongBindingForNode(database.get(), node(doc).get(), 0, nullptr, nullptr, &error));
  EXPECT_EQ(code(error), kQBParamErr);
}

}  // namespace
