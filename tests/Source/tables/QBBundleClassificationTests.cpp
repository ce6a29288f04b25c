// Bundle classes and the package test, on real items under a temporary root
// and on mimics of them.
#include "NodeExtrasTestSupport.h"

#include "Quaybell/filesystem/QBMimicPreparation.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "filesystem/FSMimicPopulator.h"
#include "tables/QBTypeServices.h"

namespace {

using namespace nodetest;
using nodeextras::ContextDatabase;

// Checks which class a file system item gets as a bundle and whether it counts as a package. The
// fixture builds real files and folders under a temporary platform root, binds a few extension
// claims in a scratch database and replaces the type services with fakes. Tests then ask about
// each item with the database and with a null one, since claims and type declarations are
// available only through the database. The same questions are put to a mimic, which must first be
// prepared with the properties that the question needs.
constexpr uint32_t kAPPL = 0x4150504C, kUnknown = 0x3F3F3F3F;
constexpr uint16_t kPackageBit = 0x2000;

class BundleClassTest : public PlatformRoot {
 protected:
  // The base class sets up first and the fakes go in before the claims are bound. The extensions
  // foo, exe and docfolder are claimed without the package flag; only pkgc is claimed as a
  // package.
  void SetUp() override {
    PlatformRoot::SetUp();
    Quaybell::TypeServices fakes;
    fakes._QBIsKnownExtensionInlineBuffer = &nodeextras::knownExtension;
    // "pkgt" is declared by an active type conforming to the package type (unit 8).
    fakes._JWTypeGetTypePackage = [](_QBDatabase*) -> VXStoreUnitID { return 8; };
    // One question alone gets an answer: the filename extension pkgt, asked for types conforming
    // to unit 8, gives unit 12. Everything else gives 0, which means no type, so no other
    // extension can become a package through a type declaration.
    fakes._JWTypeGetActiveIdentifierForTag = [](_QBDatabase*, KRStringRef tagClass, KRStringRef tag,
                                                VXStoreUnitID conformsTo, uint32_t) -> VXStoreUnitID {
      return kr::utf8(tagClass) == "public.filename-extension" && kr::utf8(tag) == "pkgt" && conformsTo == 8 ? 12 : 0;
    };
    types_ = std::make_unique<qbtest::ScopedHooks<Quaybell::TypeServices>>(fakes);
    nodeextras::bindClaim(database.db, "foo", 0);
    nodeextras::bindClaim(database.db, "exe", 0);
    nodeextras::bindClaim(database.db, "pkgc", kQBClaimFlagPackage);
    nodeextras::bindClaim(database.db, "docfolder", 0);
  }
  // The fakes are removed before the base class tears down, the reverse of SetUp.
  void TearDown() override {
    types_.reset();
    PlatformRoot::TearDown();
  }

  // A zero type leaves the file without a Pathwick record, which is a different case from a record
  // holding the unknown code.
  std::string file(const std::string& name, uint32_t type) {
    const std::string path = tree.file(name);
    if (type) set(path, _kKRURLPathwickInfoKey, rz::object(pathwick(type).get()));
    return path;
  }
  // As with files, the record is written only when there are flags to carry, so a plain folder has
  // none.
  std::string folder(const std::string& name, uint16_t flags = 0) {
    const std::string path = tree.dir(name);
    if (flags) set(path, _kKRURLPathwickInfoKey, rz::object(pathwick(0, flags).get()));
    return path;
  }

  ContextDatabase database;

 private:
  // Held by pointer because the fakes are installed in SetUp and must go in TearDown, before the
  // fixture itself is destroyed.
  std::unique_ptr<qbtest::ScopedHooks<Quaybell::TypeServices>> types_;
};

// The class with and without a context, on the node and on its mimic.
TEST_F(BundleClassTest, ClassesOfItems) {
  // These two folders carry the same PkgInfo. Typed has neither an extension nor the package bit
  // and gets class 0 either way; Frame.docfolder gets 2 until the database shows that its
  // extension is known.
  tree.file("Typed/Contents/PkgInfo", "APPLQUAY");
  tree.file("Frame.docfolder/Contents/PkgInfo", "APPLQUAY");
  // The two expected classes differ only for known extensions: x.foo with an application code is 2
  // without a database and 0 with one, since the claim outweighs the code. The extension exe is
  // claimed as well but still gives 2. Rows are built in order, so Tool.app exists before the link
  // to it is made; the link itself has no class.
  struct Case {
    const char* what;
    std::string path;
    QBBundleClass withContext, withoutContext;
  } cases[] = {
      {"application folder without PkgInfo", folder("Tool.app"), 2, 2},
      {"upper-case extension", folder("Loud.APP"), 2, 2},
      {"framework", folder("Kit.framework"), 3, 3},
      {"generic bundle", folder("Plugin.bundle"), 1, 1},
      {"extension app", folder("Share.appex"), 12, 12},
      {"system extension", folder("Driver.systemextension"), 15, 15},
      {"single-file application", file("tool", kAPPL), 2, 2},
      {"file without codes", file("tool2", kUnknown), 0, 0},
      {"file without a Pathwick record", tree.file("plain"), 0, 0},
      {"exe with an application code", file("setup.exe", kAPPL), 2, 2},
      {"known extension with an application code", file("x.foo", kAPPL), 0, 2},
      {"unknown extension with an application code", file("x.bar", kAPPL), 2, 2},
      {"folder of PkgInfo 'APPL'", tree.path("Typed"), 0, 0},
      {"packaged folder of PkgInfo 'APPL'", folder("Typed2", kPackageBit), 2, 2},
      {"folder of a known extension", tree.path("Frame.docfolder"), 0, 2},
      {"volume root", tree.path(""), 0, 0},
      {"link to an application", tree.link("Link.app", tree.path("Tool.app")), 0, 0},
  };
  // Typed2 is created while the table is built, so its PkgInfo has to be added here, before the
  // loop asks for its class.
  tree.file("Typed2/Contents/PkgInfo", "APPLQUAY");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kr::Ref<FSNode> n = node(c.path);
    EXPECT_EQ(_QBGetBundleClassForNode(database.get(), n.get()), c.withContext);
    EXPECT_EQ(_QBGetBundleClassForNode(nullptr, n.get()), c.withoutContext);
    // The populator copies what classification needs from the node. The mimic must then give the
    // node's answer with the database; it is not asked without one.
    kr::Ref<FSMimicPopulator> populator = FSMimicPopulator::initWithNode(n.get());
    ASSERT_TRUE(_QBPrepareMimicForBundleClass(populator.get(), nullptr));
    EXPECT_EQ(_QBGetBundleClassForNode(database.get(), populator->mimic()), c.withContext);
  }
}

TEST_F(BundleClassTest, TheTablesOfExtensionsAndCodes) {
  // Loud.APP is class 2 when asked through its node, so ignoring case is not the work of this
  // table lookup.
  EXPECT_EQ(_QBGetBundleClassForExtensionRZString(KRSTR("APP")), 0u);  // case-sensitive
  // The whole extension must match: apps and frameworks give 0 although they begin with known
  // entries, and so does the empty string.
  struct Case {
    const char* extension;
    QBBundleClass cls;
  } extensions[] = {{"app", 2},          {"dwq", 12},           {"wdgt", 6},      {"dext", 15},
                    {"appex", 12},       {"bundle", 1},         {"action", 5},    {"service", 2},
                    {"prefpane", 9},     {"framework", 3},      {"vpnplugin", 13}, {"qzimporter", 4},
                    {"zygenerator", 7},  {"placeholder", 2},    {"cannedsearch", 10},
                    {"systemextension", 15}, {"apps", 0},       {"", 0},          {"frameworks", 0}};
  for (const Case& c : extensions)
    EXPECT_EQ(_QBGetBundleClassForExtensionRZString(kr::makeString(c.extension).get()), c.cls) << c.extension;
  struct Code {
    uint32_t type;
    QBBundleClass cls;
  } codes[] = {{0x41505043, 2}, {0x41505044, 2}, {0x41505045, 2}, {kAPPL, 2},       {0x43444556, 2}, {0x61707065, 2},
               {0x63646576, 2}, {0x6466696C, 2}, {0x424E444C, 1}, {0x464D574B, 3}, {kUnknown, 0},   {0, 0}};
  // The lookup takes a signed code. All the codes here have a clear top bit, so the cast does not
  // change their values.
  for (const Code& c : codes) EXPECT_EQ(_QBGetBundleClassForHFSType(int32_t(c.type)), c.cls) << std::hex << c.type;
}

// The built-in types bundle is told by its path under the platform root,
// ignoring case; a mimic carries any path.
TEST_F(BundleClassTest, TheBuiltInTypesBundle) {
  const std::string pellmark = tree.dir("System/Library/Stratabase/Pellmark.bundle");
  EXPECT_EQ(_QBGetBundleClassForNode(nullptr, node(pellmark).get()), kQBBundleClassPellmark);
  // The mimic's answers are set by hand instead of being copied from a node, because its path
  // differs in case from the folder on disk. It must say that it is a directory, not a volume, and
  // has the extension bundle.
  kr::Ref<FSMimic> mimic = FSMimic::initWithURL(fstest::fileURL(pellmark, true));
  mimic->setObjectValue(rz::object(kKRBooleanTrue), FSNodeSelector::isDirectory);
  mimic->setObjectValue(rz::object(kKRBooleanFalse), FSNodeSelector::isVolume);
  mimic->setObjectValue(rz::object(KRSTR("bundle")), FSNodeSelector::extensionWithError);
  // Only the part below the root changes case; the root is kept as it is, since the match is made
  // relative to it.
  const std::string upper = tree.root() + "/SYSTEM/Library/Stratabase/Pellmark.bundle";
  mimic->setObjectValue(rz::object(kr::makeString(upper).get()), FSNodeSelector::pathWithError);
  EXPECT_EQ(_QBGetBundleClassForNode(nullptr, mimic.get()), kQBBundleClassPellmark);
  // The same name elsewhere under the root is just a generic bundle, so the name alone does not
  // decide.
  EXPECT_EQ(_QBGetBundleClassForNode(nullptr, node(folder("Other/Pellmark.bundle")).get()), kQBBundleClassGeneric);
}

TEST_F(BundleClassTest, PackagesWithAndWithoutContext) {
  tree.file("media/AVCHD/BDMV/index.bdmv");
  // Both codes in this PkgInfo are unknown, yet its presence makes the folder a package when a
  // database is given.
  tree.file("Docs.bar/Contents/PkgInfo", "????????");
  // Without a database only the package bit and the AVCHD layout make a package. Ignoring type
  // declarations changes one row, Doc.pkgt, because its extension is declared by a type and not by
  // a claim. The data container shows that its location overrides the package bit, which is enough
  // for the folder Plain.
  struct Case {
    const char* what;
    std::string path;
    bool withContext, withoutContext, ignoringTypes;
  } cases[] = {
      {"application folder", folder("Tool.app"), true, false, true},
      {"service folder", folder("Run.service"), true, false, true},
      {"package bit", folder("Plain", kPackageBit), true, true, true},
      {"claimed package extension", folder("Doc.pkgc"), true, false, true},
      {"extension a package type declares", folder("Doc.pkgt"), true, false, false},
      {"readable PkgInfo", tree.path("Docs.bar"), true, false, true},
      {"plain folder", folder("Folder.baz"), false, false, false},
      {"AVCHD collection", tree.path("media/AVCHD"), true, true, true},
      {"data container with the package bit", folder("Users/u/Library/Containers/com.example.app", kPackageBit), false,
       false, false},
      {"file", tree.file("doc.app"), false, false, false},
      {"volume root", tree.path(""), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kr::Ref<FSNode> n = node(c.path);
    EXPECT_EQ(_QBNodeIsPackage(database.get(), n.get(), nullptr), c.withContext);
    EXPECT_EQ(_QBNodeIsPackage(nullptr, n.get(), nullptr), c.withoutContext);
    EXPECT_EQ(_QBNodeIsPackageIgnoringTypeDeclarations(database.get(), n.get(), nullptr), c.ignoringTypes);
    kr::Ref<FSMimicPopulator> populator = FSMimicPopulator::initWithNode(n.get());
    ASSERT_TRUE(_QBPrepareMimicForIsPackage(populator.get(), nullptr));
    FSMimic* mimic = populator->mimic();
    // The mimic gets the node's own answer about being a data container, so the container row is
    // decided on the same facts for both.
    mimic->setObjectValue(rz::object(n->isDataContainer() ? kKRBooleanTrue : kKRBooleanFalse),
                          FSNodeSelector::isDataContainer);
    EXPECT_EQ(_QBNodeIsPackage(database.get(), mimic, nullptr), c.withContext);
  }
  Boolean avchd = false;
  EXPECT_TRUE(_QBNodeIsPackage(nullptr, node(tree.path("media/AVCHD")).get(), &avchd));
  EXPECT_TRUE(avchd);
  EXPECT_TRUE(_QBNodeIsAVCHDCollection(node(tree.path("media/AVCHD")).get()));
  // Set to true beforehand so that the check proves the call writes false for an ordinary package
  // instead of leaving the variable alone.
  avchd = true;
  EXPECT_TRUE(_QBNodeIsPackage(database.get(), node(tree.path("Tool.app")).get(), &avchd));
  EXPECT_FALSE(avchd);
}

TEST_F(BundleClassTest, PackageExtensionsNeedNoStoreString) {
  // The claim was bound as pkgc, so this match ignores case. Placeholder, in the next check, has
  // no claim in this fixture and is accepted as a built-in bundle extension.
  EXPECT_TRUE(Quaybell::isPackageExtension(database.get(), true, KRSTR("PKGC")));
  EXPECT_TRUE(Quaybell::isPackageExtension(database.get(), true, KRSTR("Placeholder")));
  EXPECT_FALSE(Quaybell::isPackageExtension(database.get(), true, KRSTR("neverseen")));
  // Asking about an extension must not add it to the store: 0 means that the string still has no
  // identifier there.
  EXPECT_EQ(_VXGetStringForCharacters(database.db.store(), "neverseen", 9), 0u);
  // Without a database the claim on pkgc cannot be seen, while the built-in app is still
  // recognised.
  EXPECT_FALSE(Quaybell::isPackageExtension(nullptr, true, KRSTR("pkgc")));
  EXPECT_TRUE(Quaybell::isPackageExtension(nullptr, true, KRSTR("app")));
}

}  // namespace
