// Type and creator codes of nodes, known type codes and MIME types, and the
// sniffed type of executables, on items under a temporary root.
#include "NodeExtrasTestSupport.h"

#include "Kelvane/KRData.h"
#include "Quaybell/tables/QBNodeTypeCodes.h"
#include "base/ZKRBuf.h"
#include "tables/QBBundleLookupServices.h"
#include "tables/QBSecurityServices.h"

#include <fstream>

namespace {

using namespace nodetest;
using nodeextras::ContextDatabase;

// Four ASCII characters packed with the first in the highest byte: 0x41 0x50 0x50 0x4C is "APPL".
constexpr uint32_t kAPPL = 0x4150504C, kQUAY = 0x51554159, kTEXT = 0x54455854, kBOAT = 0x424F4154;

// The unit the fake lookup finds for items named "Registered.app".
QBBundleData gRegistered{};

// Replaces the bundle lookup with a fake that knows one name and counts its calls, so a test can
// tell codes taken from a unit from codes read from PkgInfo.
class NodeTypeCodesTest : public PlatformRoot {
 protected:
  void SetUp() override {
    PlatformRoot::SetUp();
    // BOAT and TEXT differ from the APPL and QUAY in the PkgInfo files, so the result shows which
    // source answered.
    gRegistered._hfsType = kBOAT;
    gRegistered._hfsCreator = kTEXT;
    Quaybell::BundleLookupServices lookup;
    // The lambda captures nothing, so the counter and the unit it hands out need static storage. A
    // node without a name counts as not found, like any name other than "Registered.app".
    lookup._QBBundleFindWithNode = [](QBContext*, const FSNodePropertyProviding* node, QBBundleID* outUnit,
                                      const QBBundleData** outData) -> OSStatus {
      ++lookups;
      kr::Ref<KRStringRef> name = node->nameWithError(nullptr);
      const bool found = name && kr::utf8(name.get()) == "Registered.app";
      *outUnit = found ? 4 : 0;
      *outData = found ? &gRegistered : nullptr;
      return found ? 0 : -10814;
    };
    lookup_ = std::make_unique<qbtest::ScopedHooks<Quaybell::BundleLookupServices>>(lookup);
    // The counter is static and outlives each fixture object, so it starts again from 0 for every
    // test.
    lookups = 0;
  }
  void TearDown() override {
    // The fake goes before the platform root is taken down, the reverse of the order in SetUp.
    lookup_.reset();
    PlatformRoot::TearDown();
  }

  static inline int lookups = 0;
  ContextDatabase database;

 private:
  // Held by pointer because it is built in SetUp and dropped in TearDown, not together with the
  // fixture object.
  std::unique_ptr<qbtest::ScopedHooks<Quaybell::BundleLookupServices>> lookup_;
};

TEST_F(NodeTypeCodesTest, CodesFromTheUnitOrTheFileSystem) {
  tree.file("Registered.app/Contents/PkgInfo", "APPLQUAY");
  tree.file("Unregistered.app/Contents/PkgInfo", "APPLQUAY");
  tree.dir("NoPkgInfo.app");
  tree.file("Folder/Contents/PkgInfo", "APPLQUAY");
  // The pair TEXT and QUAY matches neither the fake unit (BOAT, TEXT) nor PkgInfo (APPL, QUAY), so
  // it can only come from the data handed in.
  QBBundleData handedIn{};
  handedIn._hfsType = kTEXT;
  handedIn._hfsCreator = kQUAY;
  struct Case {
    const char* what;
    std::string path;
    bool withContext;
    // What the data pointer holds before the call; out is what it must hold afterwards. Data
    // handed in stays in place even though the item is registered, while a null pointer is
    // replaced when the lookup finds a unit.
    const QBBundleData* in;
    uint32_t type, creator;
    const QBBundleData* out;
  } cases[] = {
      {"registered application: the unit's codes", tree.path("Registered.app"), true, nullptr, kBOAT, kTEXT,
       &gRegistered},
      {"registered application without a context: PkgInfo", tree.path("Registered.app"), false, nullptr, kAPPL, kQUAY,
       nullptr},
      {"unregistered application: PkgInfo", tree.path("Unregistered.app"), true, nullptr, kAPPL, kQUAY, nullptr},
      {"no PkgInfo: both 0", tree.path("NoPkgInfo.app"), true, nullptr, 0, 0, nullptr},
      {"bundle data handed in", tree.path("Registered.app"), true, &handedIn, kTEXT, kQUAY, &handedIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QBBundleData* data = c.in;
    // Starting from 1 makes the case without PkgInfo prove that 0 is really written to both.
    uint32_t type = 1, creator = 1;
    _QBGetNodeTypeCreatorInfo(c.withContext ? database.get() : nullptr, node(c.path).get(), &data, &type, &creator);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(creator, c.creator);
    EXPECT_EQ(data, c.out);
  }
  // A folder that is no application is never looked up: its PkgInfo answers.
  lookups = 0;
  uint32_t type = 0;
  // The bundle data and the creator are both passed as null here: a caller may leave out the
  // outputs it does not want.
  _QBGetNodeTypeCreatorInfo(database.get(), node(tree.path("Folder")).get(), nullptr, &type, nullptr);
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(type, kAPPL);
}

TEST_F(NodeTypeCodesTest, KnownCodesAndMIMETypes) {
  QBClaimData record{};
  // The claim has to be added first, since its number forms the identifier that both bindings
  // below are attached to.
  record.flags = kQBClaimFlagDocumentType;
  VXStoreUnitID claim = 0;
  ASSERT_EQ(_QBClaimAdd(database.db, &record, &claim), 0);
  // "TEXT" is bound only in the type code map and "text/plain" only in the MIME map, so each text
  // is known to one question and not to the other.
  ASSERT_EQ(_QBBindableActivate(database.db, QBClaimData::bindableIdentifier(claim), kQBBindingMapOSType,
                                database.db.string("TEXT"), nullptr, 0),
            0);
  ASSERT_EQ(_QBBindableActivate(database.db, QBClaimData::bindableIdentifier(claim), kQBBindingMapMIME,
                                database.db.string("text/plain"), nullptr, 0),
            0);
  database.db.string("BOAT");  // a store string without bindings
  // Both maps are asked for the text unchanged: the MIME map holds its
  // strings lower-cased, so a MIME type in other case is not known.
  struct Case {
    const char* text;
    bool code, mime;
  } cases[] = {
      {"TEXT", true, false}, {"text", false, false}, {"BOAT", false, false},        {"text/plain", false, true},
      {"Text/Plain", false, false}, {"text/html", false, false}, {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ZKRBuf buffer;
    ZKRBufInitWithBytes(&buffer, c.text, uint32_t(std::strlen(c.text)), false);
    EXPECT_EQ(bool(_QBIsKnownFileTypeCode(database.get(), &buffer)), c.code);
    EXPECT_EQ(bool(_QBIsKnownMIMEType(database.get(), &buffer)), c.mime);
    // Without a context no code is known, not even "TEXT", which the database does hold.
    EXPECT_FALSE(_QBIsKnownFileTypeCode(nullptr, &buffer));
  }
  EXPECT_FALSE(_QBIsKnownMIMEType(database.get(), nullptr));
}

TEST_F(NodeTypeCodesTest, SniffedTypes) {
  // The literal is split after \x7f because a hex escape would otherwise take the E of "ELF" as
  // another digit. The length 16 is given since the zero bytes would end a plain C string after
  // seven bytes.
  const std::string elfBytes("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0", 16);
  // The name has no extension, so the "elf" expected below has to come from the contents.
  const std::string elf = tree.path("program");
  std::ofstream(elf, std::ios::binary) << elfBytes;
  const std::string text = tree.file("notes", "plain words");
  kr::Ref<KRDataRef> elfData =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(elfBytes.data()), KRIndex(elfBytes.size())));

  KRStringRef extension = nullptr, type = nullptr;
  ASSERT_TRUE(_QBCopySniffedExtensionAndTypeIdentifierForURL(fstest::fileURL(elf), 0, &extension, &type));
  EXPECT_EQ(kr::utf8(extension), "elf");
  EXPECT_EQ(kr::utf8(type), "public.elf-binary");
  // On success both strings belong to the caller, who must release them.
  KRRelease(extension);
  KRRelease(type);
  // Either output may be null when only the yes or no answer is wanted.
  EXPECT_TRUE(_QBCopySniffedExtensionAndTypeIdentifierForFileData(elfData.get(), 0, nullptr, nullptr));
  EXPECT_FALSE(_QBCopySniffedExtensionAndTypeIdentifierForURL(fstest::fileURL(text), 0, &extension, &type));
  EXPECT_FALSE(_QBCopySniffedExtensionAndTypeIdentifierForFileData(nullptr, 0, nullptr, nullptr));

  // Rejecting risky pairs: the level is asked for the type and the extension.
  struct Level {
    int32_t level;
    bool accepted;
  } levels[] = {{2, true}, {3, false}};
  for (const Level& l : levels) {
    // Static so that the lambda below can read it without a capture; it is set anew in each round.
    static int32_t current;
    current = l.level;
    Quaybell::SecurityServices security;
    // The level is given only for the exact pair. A question with the two swapped, or with another
    // value, gets 0 and the round for level 3 would not see its 3.
    security._QBGetFileTypeRiskLevel = [](KRStringRef type, KRStringRef extension) {
      return kr::utf8(type) == "public.elf-binary" && kr::utf8(extension) == "elf" ? current : 0;
    };
    qbtest::ScopedHooks<Quaybell::SecurityServices> hooks(security);
    // Both still hold addresses from the calls above. Clearing them lets the check below show that
    // a rejected pair leaves the extension null.
    extension = type = nullptr;
    // The 1 turns the risk check on, where the earlier calls pass 0. Level 2 is still accepted and
    // level 3 is refused.
    EXPECT_EQ(bool(_QBCopySniffedExtensionAndTypeIdentifierForFileData(elfData.get(), 1, &extension, &type)),
              l.accepted)
        << l.level;
    EXPECT_EQ(extension != nullptr, l.accepted);
    if (extension) KRRelease(extension);
    if (type) KRRelease(type);
  }
}

}  // namespace
