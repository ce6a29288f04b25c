// Paths, names and extensions, children, resolution, identifiers, legacy
// codes and bundle information of nodes, and their errors.
#include "Source/filesystem/FSNodeFixture.h"

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPropertyList.h"
#include "base/QBBundleObjects.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

using kr::Ref;
using nodetest::code;
using nodetest::node;
using nodetest::str;

namespace {

// Checks what a node reports about real items built in the fixture's temporary tree. The tests
// create files, folders, links or aliases, wrap a path in a node, and compare its answers with
// known strings, with the system's own record of the item, or with exact error codes. Some answers
// are kept by the node for a time, so those tests change the disk behind it and ask again. An
// error holder that serves several calls is reset before a check that depends on it, or an earlier
// failure could satisfy that check.
class FSNodeQueriesTest : public nodetest::PlatformRoot {};

// An extension is the part after the last dot, in lower case, so "a.b.Gz" gives "gz". A name with
// no dot, one whose only dot comes first or last, or one whose last part holds a space has none
// and yields an empty string, not a failure.
TEST_F(FSNodeQueriesTest, NamesAndExtensions) {
  struct Case {
    const char* name;
    const char* extension;
  } cases[] = {
      {"plain", ""},       {"archive.TAR", "tar"}, {"a.b.Gz", "gz"}, {".hidden", ""},
      {"trailing.", ""},   {"has space.x y", ""},  {"Tool.app", "app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = tree.file(std::string("names/") + c.name);
    // Both flag sets must give the same answers, so caching can't change what a caller sees.
    for (FSNodeFlags flags : {FSNodeFlags(0), FSNodeFlags(kFSNodeFlagUseFileCache)}) {
      Ref<FSNode> n = node(p, flags);
      EXPECT_EQ(str(n->nameWithError(nullptr)), c.name);
      EXPECT_EQ(str(n->extensionWithError(nullptr)), c.extension);
      EXPECT_EQ(str(n->extensionWithError(nullptr)), c.extension);  // again, from the file cache for 0x40
    }
  }
  // A missing item still has the URL's name and path.
  Ref<FSNode> missing = node(tree.path("gone.Txt"));
  EXPECT_EQ(str(missing->nameWithError(nullptr)), "gone.Txt");
  // The name keeps its case while the extension is folded: "gone.Txt" gives "txt".
  EXPECT_EQ(str(missing->extensionWithError(nullptr)), "txt");
  EXPECT_EQ(nodetest::pathOf(*missing), tree.path("gone.Txt"));
}

// The path of a node stays as it was given, links included, while the canonical path follows them:
// "via/f" is reported as "via/f" but is canonically "real/f".
TEST_F(FSNodeQueriesTest, PathsAndTheirLimits) {
  tree.dir("real");
  tree.link("via", "real");
  const std::string file = tree.file("real/f");
  Ref<FSNode> n = node(tree.path("via/f"));
  EXPECT_EQ(nodetest::pathOf(*n), tree.path("via/f"));
  // This equality also needs the tree's root to be free of links, since the whole path is
  // compared.
  EXPECT_EQ(str(n->canonicalPathWithError(nullptr)), file);

  FSNodeFileSystemRepresentation buffer;
  ASSERT_TRUE(n->getFileSystemRepresentation(buffer, nullptr));
  EXPECT_EQ(std::string(buffer), tree.path("via/f"));

  // A path of 1024 bytes or more does not fit the buffer.
  std::string longPath = tree.root();
  while (longPath.size() < kFSNodeFileSystemRepresentationSize) longPath += "/abcdefghijklmnopqrstuvwxyz0123456789";
  // Each round of the loop adds 37 characters, so the path ends at or just above the buffer size.
  // Nothing exists at that path, so the exact code below matters: it tells the length failure from
  // one about a missing item.
  Ref<const RZError> error;
  EXPECT_FALSE(node(longPath)->getFileSystemRepresentation(buffer, &error));
  EXPECT_EQ(code(error), -2110);

  // The canonical-path flag rebuilds the URL; without a canonical path (the
  // folder above is missing) the given URL stays.
  Ref<FSNode> canonical = node(tree.path("via/f"), kFSNodeFlagCanonicalPath);
  // The whole URL strings are compared, not only the paths, so the rebuilt URL must be the one a
  // direct file URL for "real/f" would have.
  EXPECT_EQ(str(KRURLGetString(canonical->URL())), str(KRURLGetString(fstest::fileURL(file))));
  Ref<FSNode> kept = node(tree.path("nowhere/f"), kFSNodeFlagCanonicalPath);
  EXPECT_EQ(nodetest::pathOf(*kept), tree.path("nowhere/f"));
}

TEST_F(FSNodeQueriesTest, Children) {
  const std::string folder = tree.dir("folder");
  // The folder "sub" is made on the way to "child"; the directory checks below rely on it.
  tree.file("folder/sub/child");
  Ref<FSNode> parent = node(folder);
  Ref<const RZError> error;

  Ref<FSNode> child = parent->childNodeWithRelativePath(KRSTR("sub/child"), 0, &error);
  ASSERT_TRUE(child);
  EXPECT_EQ(nodetest::pathOf(*child), folder + "/sub/child");
  EXPECT_FALSE(KRURLHasDirectoryPath(child->URL()));

  // A trailing "/" makes a directory URL without the flag; the flag does too.
  Ref<FSNode> sub = parent->childNodeWithRelativePath(KRSTR("sub/"), 0, &error);
  ASSERT_TRUE(sub);
  EXPECT_TRUE(KRURLHasDirectoryPath(sub->URL()));
  Ref<FSNode> flagged = parent->childNodeWithRelativePath(KRSTR("sub"), kFSNodeFlagIsDirectory, &error);
  EXPECT_TRUE(KRURLHasDirectoryPath(flagged->URL()));
  EXPECT_EQ(flagged->directoryFact(), FSNodeDirectoryFact::directory);

  // Null and empty relative paths are refused with different codes, -50 and -37, so a caller can
  // tell a missing argument from an empty one.
  struct Case {
    KRStringRef relative;
    int64_t expected;
  } failures[] = {{nullptr, -50}, {KRSTR(""), -37}};
  for (const Case& c : failures) {
    // Without the reset, the code of the previous row would still be there if a call failed
    // without setting one.
    error.reset();
    EXPECT_FALSE(parent->childNodeWithRelativePath(c.relative, 0, &error));
    EXPECT_EQ(code(error), c.expected);
  }
  // The flags pass on: a missing child is refused when reachability is asked.
  error.reset();
  EXPECT_FALSE(parent->childNodeWithRelativePath(KRSTR("nope"), kFSNodeFlagCheckReachable, &error));
  EXPECT_TRUE(error);

  EXPECT_TRUE(parent->childNodeWithRelativePathExists(KRSTR("sub/child")));
  EXPECT_FALSE(parent->childNodeWithRelativePathExists(KRSTR("sub/other")));
}

// Resolving a link or alias gives a new node for the target that remembers the node it came from.
// Resolving anything else, even a missing item, gives back the receiver.
TEST_F(FSNodeQueriesTest, ResolutionOfLinksAndAliases) {
  const std::string folder = tree.dir("folder");
  const std::string file = tree.file("file");
  tree.link("link", "folder");
  tree.link("dangling", "nothing-here");
  aliasFile(tree.path("alias"), folder);
  aliasFile(tree.path("fileAlias"), file);

  // The flags of a row go to the resolving call only; the node itself is made without them.
  struct Case {
    const char* what;
    std::string path;
    FSNodeFlags flags;
    std::string target;  // empty: the receiver itself
    FSNodeDirectoryFact fact;
  } cases[] = {
      {"symbolic link", tree.path("link"), 0, folder, FSNodeDirectoryFact::directory},
      {"alias to a folder", tree.path("alias"), 0, folder, FSNodeDirectoryFact::directory},
      {"alias to a folder, told directory", tree.path("alias"), kFSNodeFlagIsDirectory, folder,
       FSNodeDirectoryFact::directory},
      {"alias to a file", tree.path("fileAlias"), 0, file, FSNodeDirectoryFact::notDirectory},
      {"folder", folder, 0, "", FSNodeDirectoryFact::directory},
      {"plain file", file, 0, "", FSNodeDirectoryFact::notDirectory},
      {"missing item", tree.path("missing"), 0, "", FSNodeDirectoryFact::undetermined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<FSNode> n = node(c.path);
    Ref<const RZError> error;
    Ref<FSNode> resolved = n->resolvedNodeWithFlags(c.flags, &error);
    ASSERT_TRUE(resolved);
    if (c.target.empty()) {
      // Identity is checked, not equality: no second node may be made when there is nothing to
      // resolve, and the receiver must not name itself as its own alias.
      EXPECT_EQ(resolved.get(), n.get());
      EXPECT_FALSE(resolved->referringAliasNode());
      continue;
    }
    EXPECT_EQ(str(resolved->canonicalPathWithError(nullptr)), c.target);
    EXPECT_EQ(resolved->directoryFact(), c.fact);
    // The way back leads to the very node that was asked, not to a copy with the same path.
    EXPECT_EQ(resolved->referringAliasNode().get(), n.get());

    // The same through creation with the resolve flag.
    Ref<FSNode> made = node(c.path, kFSNodeFlagResolve, &error);
    ASSERT_TRUE(made);
    EXPECT_EQ(str(made->canonicalPathWithError(nullptr)), c.target);
    // Here the caller never held a node for the alias itself, so the referring node can only be
    // compared by its path.
    ASSERT_TRUE(made->referringAliasNode());
    EXPECT_EQ(nodetest::pathOf(*made->referringAliasNode()), c.path);
  }

  // A link to nothing cannot be resolved at creation.
  Ref<const RZError> error;
  // This differs from the missing item above, which resolves to itself: the link exists, but its
  // target does not.
  EXPECT_FALSE(node(tree.path("dangling"), kFSNodeFlagResolve, &error));
  EXPECT_TRUE(error);
  // A plain file made with the resolve flag is the node itself.
  Ref<FSNode> receiver = FSNode::alloc();
  Ref<FSNode> same = receiver->initWithFileSystemRepresentation(file.c_str(), kFSNodeFlagResolve, nullptr);
  EXPECT_EQ(same.get(), receiver.get());

  error.reset();
  // Both helpers must check for null themselves, as they are static and have no receiver to fall
  // back on.
  EXPECT_FALSE(FSNode::_resolvedURLFromAliasFile(nullptr, 0, &error));
  EXPECT_EQ(code(error), -50);
  error.reset();
  EXPECT_FALSE(FSNode::_resolvedNodeFromAliasFile(nullptr, 0, &error));
  EXPECT_EQ(code(error), -50);
}

TEST_F(FSNodeQueriesTest, IdentifiersAndTimesOfAnItemAndErrorsOfAMissingOne) {
  const std::string file = tree.file("file", "1234567");
  struct stat st {};
  // The expected values are read from the system once, before the node is asked, and the file is
  // not changed afterwards.
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  Ref<FSNode> n = node(file);

  uint64_t u64 = 0;
  uint32_t u32 = 0;
  int32_t s32 = 0;
  double seconds = 0;
  ASSERT_TRUE(n->getFileIdentifier(&u64, nullptr));
  EXPECT_EQ(u64, st.st_ino);
  ASSERT_TRUE(n->getInodeNumber(&u64, nullptr));
  EXPECT_EQ(u64, st.st_ino);
  ASSERT_TRUE(n->getLength(&u64, nullptr));
  // The content "1234567" has seven bytes.
  EXPECT_EQ(u64, 7u);
  ASSERT_TRUE(n->getOwnerUID(&u32, nullptr));
  EXPECT_EQ(u32, st.st_uid);
  ASSERT_TRUE(n->getDeviceRefNum(&u64, nullptr));
  EXPECT_EQ(u64, st.st_dev);
  EXPECT_TRUE(n->getDeviceNumber(&s32, nullptr));
  EXPECT_TRUE(n->getVolumeIdentifier(&u64, nullptr));
  ASSERT_TRUE(n->getContentModificationDate(&seconds, nullptr));
  // The node counts seconds from the start of 2001 and st_mtime from 1970; 978307200 is the
  // distance between them. A file changed at Unix time 978307210 would read 10.0. The tolerance
  // covers the fraction that st_mtime drops.
  EXPECT_NEAR(seconds + 978307200.0, static_cast<double>(st.st_mtime), 2.0);
  EXPECT_TRUE(n->getCreationDate(&seconds, nullptr));  // 0.0 where the file system records none
  EXPECT_TRUE(n->checkResourceIsReachableAndReturnError(nullptr));
  // The holder starts filled, so finding it empty afterwards proves that the call cleared it.
  // Having no writer is a success with a null result, not an error.
  Ref<KRStringRef> writer = kr::makeString("untouched");
  EXPECT_TRUE(n->getWriterBundleIdentifier(&writer, nullptr));
  EXPECT_FALSE(writer);

  // A folder has no length.
  Ref<const RZError> error;
  EXPECT_FALSE(node(tree.dir("folder"))->getLength(&u64, &error));
  EXPECT_EQ(code(error), -10813);

  // A missing item: every fetched fact fails with the platform's error and
  // leaves the out-values alone.
  Ref<FSNode> missing = node(tree.path("missing"));
  using Getter = bool (*)(const FSNode&, Ref<const RZError>*);
  // Each getter with an out-value returns true if the call succeeded or if the 7 was overwritten,
  // so one false covers both rules. A call that failed but stored 0 would give false || 0 != 7,
  // which is true, and be caught.
  const Getter getters[] = {
      [](const FSNode& m, Ref<const RZError>* e) { uint64_t v = 7; return m.getFileIdentifier(&v, e) || v != 7; },
      [](const FSNode& m, Ref<const RZError>* e) { uint64_t v = 7; return m.getInodeNumber(&v, e) || v != 7; },
      [](const FSNode& m, Ref<const RZError>* e) { uint64_t v = 7; return m.getLength(&v, e) || v != 7; },
      [](const FSNode& m, Ref<const RZError>* e) { uint64_t v = 7; return m.getDeviceRefNum(&v, e) || v != 7; },
      [](const FSNode& m, Ref<const RZError>* e) { uint32_t v = 7; return m.getOwnerUID(&v, e) || v != 7; },
      [](const FSNode& m, Ref<const RZError>* e) { double v = 7; return m.getContentModificationDate(&v, e) || v != 7; },
      [](const FSNode& m, Ref<const RZError>* e) { return m.checkResourceIsReachableAndReturnError(e); },
      [](const FSNode& m, Ref<const RZError>* e) { return bool(m.volumeNodeWithFlags(0, e)); },
  };
  for (size_t i = 0; i < std::size(getters); ++i) {
    SCOPED_TRACE(i);
    error.reset();
    EXPECT_FALSE(getters[i](*missing, &error));
    EXPECT_TRUE(error);
  }
}

TEST_F(FSNodeQueriesTest, LegacyCodesOfPackagesAndFiles) {
  // The node's cached facts age by this clock, so the test can pass their lifetime without
  // waiting.
  nodetest::ManualClock clock;
  const std::string package = tree.dir("Tool.app/Contents");
  // The first four bytes are the type, the next four the creator, first byte highest; "XYZ" is
  // ignored. The unnamed stream closes at the end of the statement, so the bytes are on disk
  // before a node reads them.
  std::ofstream(package + "/PkgInfo") << "APPLabcdXYZ";
  const std::string shortPackage = tree.dir("Short.app/Contents");
  // Five bytes are too few for two codes, so the file counts as having none, just like the package
  // without any PkgInfo.
  std::ofstream(shortPackage + "/PkgInfo") << "APPLa";
  const std::string bare = tree.dir("Bare.app");

  uint32_t type = 0, creator = 0;
  ASSERT_TRUE(node(tree.path("Tool.app"))->getHFSType(&type, &creator, nullptr));
  EXPECT_EQ(type, 0x4150504Cu);     // "APPL"
  EXPECT_EQ(creator, 0x61626364u);  // "abcd"

  for (const std::string& p : {tree.path("Short.app"), bare}) {
    SCOPED_TRACE(p);
    Ref<FSNode> n = node(p);
    Ref<const RZError> error;
    // Values of 7 show that a failed call leaves the caller's variables alone.
    type = creator = 7;
    EXPECT_FALSE(n->getHFSType(&type, &creator, &error));
    EXPECT_EQ(code(error), -10813);
    EXPECT_EQ(type, 7u);
    // The absence is remembered for the cache's life, then read again.
    std::filesystem::create_directories(p + "/Contents");
    std::ofstream(p + "/Contents/PkgInfo") << "FMWKwxyz";
    // The file is valid by now, yet the same node must still answer from its remembered absence.
    // Only the clock's step past the lifetime makes it read again.
    EXPECT_FALSE(n->getHFSType(&type, &creator, nullptr));
    clock.advance(_FSNodeInfoLifetimeAbsolute() + 1);
    ASSERT_TRUE(n->getHFSType(&type, &creator, nullptr));
    EXPECT_EQ(type, 0x464D574Bu);  // "FMWK"
  }

  // A file's codes come from its Pathwick record.
  const std::string file = tree.file("doc");
  set(file, _kKRURLPathwickInfoKey, rz::object(pathwick(0x54455854).get()));
  ASSERT_TRUE(node(file)->getHFSType(&type, &creator, nullptr));
  EXPECT_EQ(type, 0x54455854u);
  // The variable still held a non-zero value from the packages above, so the zero was written by
  // this call.
  EXPECT_EQ(creator, 0u);
}

// Bundle objects of a test: a "bundle" is any folder, its identifier the
// folder's name.
struct FakeBundles {
  // The hooks are shared by the whole process. The first returns a copied string that its caller
  // owns; the second returns that same string without a new reference.
  FakeBundles() {
    Quaybell::setBundleObjects({[](KRAllocatorRef, KRURLRef url) -> KRTypeRef {
                                  return KRURLCopyLastPathComponent(url);
                                },
                                [](KRTypeRef bundle) { return static_cast<KRStringRef>(bundle); }});
  }
  // Clearing the hooks brings back the state that the checks without bundle objects depend on.
  ~FakeBundles() { Quaybell::setBundleObjects({nullptr, nullptr}); }
};

TEST_F(FSNodeQueriesTest, BundleInformation) {
  const std::string bundle = tree.dir("Plug.bundle/Contents");
  Ref<KRMutableDictionaryRef> info = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(info, KRSTR("KRBundleIdentifier"), KRSTR("com.example.plug"));
  Ref<KRDataRef> xml = kr::adopt(KRPropertyListCreateData(nullptr, rz::object(info.get()), kKRPropertyListXMLFormat_v1_0, 0, nullptr));
  ASSERT_TRUE(xml);
  std::ofstream(bundle + "/Info.plist", std::ios::binary)
      .write(reinterpret_cast<const char*>(KRDataGetBytePtr(xml)), KRDataGetLength(xml));

  Ref<FSNode> n = node(tree.path("Plug.bundle"));
  Ref<KRDictionaryRef> read = n->bundleInfoDictionaryWithError(nullptr);
  ASSERT_TRUE(read);
  EXPECT_EQ(str(static_cast<KRStringRef>(KRDictionaryGetValue(read, KRSTR("KRBundleIdentifier")))),
            "com.example.plug");
  // Kept for the cache's life: a second question reads no file.
  std::filesystem::remove(bundle + "/Info.plist");
  EXPECT_TRUE(n->bundleInfoDictionaryWithError(nullptr));

  Ref<const RZError> error;
  EXPECT_FALSE(node(tree.dir("plain"))->bundleInfoDictionaryWithError(&error));
  EXPECT_EQ(code(error), -10813);

  // Without the platform's bundle objects no bundle can be made.
  error.reset();
  // This must run before FakeBundles is made. The node has a readable property list, so the
  // failure comes from the absent hooks alone.
  EXPECT_FALSE(n->copyKRBundleWithError(&error));
  EXPECT_EQ(code(error), -10813);
  error.reset();
  EXPECT_FALSE(n->bundleIdentifierWithError(&error));
  EXPECT_EQ(code(error), -10813);

  FakeBundles bundles;
  // A new node is used because the old one was already asked while no hooks were set.
  Ref<FSNode> fresh = node(tree.path("Plug.bundle"));
  Ref<KRStringRef> identifier = fresh->bundleIdentifierWithError(nullptr);
  // The folder's name, not "com.example.plug", shows that the identifier comes from the bundle
  // object and not from the property list.
  EXPECT_EQ(str(identifier), "Plug.bundle");
  Ref<const kr::Object> cached;
  // The identifier is also kept on the node as a temporary value, where other code can find it
  // under this key.
  ASSERT_TRUE(fresh->getTemporaryResourceValue(&cached, FSNodeBundleIdentifierKey()));
  EXPECT_TRUE(KREqual(cached.get(), identifier.get()));
}

// The call fails with its own code even for an ordinary file that exists.
TEST_F(FSNodeQueriesTest, PlaceholdersDoNotExistHere) {
  Ref<const RZError> error;
  EXPECT_FALSE(node(tree.file("f"))->sideFaultResourceValuesWithError(&error));
  EXPECT_EQ(code(error), -10817);
}

}  // namespace
