// Node creation, the resource-value cache and its life, identity, copying
// and coding.
#include "Source/filesystem/FSNodeTestSupport.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/base/QBDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using kr::Ref;
using nodetest::code;
using nodetest::node;

namespace {

// googletest constructs a new fixture for each test, so every test starts with a tree of its own
// and names such as "f" can be reused between tests.
class FSNodeTest : public ::testing::Test {
 protected:
  fstest::TempTree tree;
};

TEST_F(FSNodeTest, CreationChecksTheURLAndReachabilityOnlyWhenAsked) {
  const std::string file = tree.file("file.txt");
  const std::string missing = tree.path("missing");

  struct Case {
    const char* what;
    std::string path;
    FSNodeFlags flags;
    // The loop only asks whether this is 0. The -1 stands for any error, since the code comes from
    // the platform and is not compared.
    int64_t expectedCode;  // 0: made
  } cases[] = {
      {"existing file", file, 0, 0},
      {"existing file, reachable checked", file, kFSNodeFlagCheckReachable, 0},
      {"missing item", missing, 0, 0},
      {"missing item, reachable checked", missing, kFSNodeFlagCheckReachable, -1},  // the platform's error
      {"missing item, resolve implies reachable", missing, kFSNodeFlagResolve, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<const RZError> error;
    Ref<FSNode> n = node(c.path, c.flags, &error);
    if (c.expectedCode == 0) {
      ASSERT_TRUE(n);
      EXPECT_FALSE(error);
      EXPECT_EQ(nodetest::pathOf(*n), c.path);
    } else {
      EXPECT_FALSE(n);
      ASSERT_TRUE(error);
    }
  }

  // Null and non-file URLs.
  Ref<const RZError> error;
  // The error is reset before each of the following calls, so every -50 is known to come from the
  // call just made.
  EXPECT_FALSE(FSNode::nodeWithURL(nullptr, 0, &error));
  EXPECT_EQ(code(error), -50);
  Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/x"), nullptr));
  error.reset();
  EXPECT_FALSE(FSNode::nodeWithURL(web, 0, &error));
  EXPECT_EQ(code(error), -50);
  error.reset();
  EXPECT_FALSE(FSNode::nodeWithPath(nullptr, 0, &error));
  EXPECT_EQ(code(error), -50);

  // An address that is never dereferenced, only compared. It shows that a failing create leaves
  // the caller's pointer as it was, which also means a caller can't detect failure by looking for
  // null there.
  FSNode* out = reinterpret_cast<FSNode*>(0x1);
  EXPECT_EQ(FSNodeCreateWithURL(nullptr, 0, &out), -50);
  EXPECT_EQ(out, reinterpret_cast<FSNode*>(0x1));  // nothing written
  Ref<KRURLRef> fileURL = fstest::fileURL(file);
  // Must be an ASSERT: after a failure, out would still hold the marker address, and adopting it
  // would release an object that doesn't exist.
  ASSERT_EQ(FSNodeCreateWithURL(fileURL, 0, &out), 0);
  Ref<FSNode> adopted = Ref<FSNode>::adopt(out);
  EXPECT_EQ(nodetest::pathOf(*adopted), file);
}

TEST_F(FSNodeTest, TheDirectoryFactAnswersWithoutThePlatform) {
  const std::string file = tree.file("plain");
  // Told it is a directory, the node believes it although the item is a file.
  Ref<FSNode> told = node(file, kFSNodeFlagIsDirectory);
  // The node flagged as a directory and the unflagged one further down share the path of a plain
  // file yet answer differently. The fact belongs to the node, and a fact given by flag is not
  // corrected by a read.
  ASSERT_TRUE(told);
  EXPECT_TRUE(told->isDirectory());
  EXPECT_EQ(told->directoryFact(), FSNodeDirectoryFact::directory);
  Ref<const kr::Object> value;
  ASSERT_TRUE(told->getCachedResourceValueIfPresent(&value, RZURLIsDirectoryKey, nullptr));
  // Compares addresses, not values: the cached answer has to be the shared boolean object itself.
  EXPECT_EQ(value.get(), rz::object(kKRBooleanTrue));

  // Learnt from a read.
  Ref<FSNode> learnt = node(tree.dir("folder"));
  EXPECT_EQ(learnt->directoryFact(), FSNodeDirectoryFact::undetermined);
  EXPECT_TRUE(learnt->isDirectory());
  EXPECT_EQ(learnt->directoryFact(), FSNodeDirectoryFact::directory);
  Ref<FSNode> notDir = node(file);
  // Starts as true so that the EXPECT_FALSE after the second call proves the call wrote its
  // answer. The isDirectory() call between the two is what does the read and records the fact.
  bool isDirectory = true;
  EXPECT_FALSE(notDir->getIsDirectory_NoIO(&isDirectory));  // nothing at hand yet
  EXPECT_FALSE(notDir->isDirectory());
  EXPECT_EQ(notDir->directoryFact(), FSNodeDirectoryFact::notDirectory);
  ASSERT_TRUE(notDir->getIsDirectory_NoIO(&isDirectory));
  EXPECT_FALSE(isDirectory);
  ASSERT_TRUE(told->getIsDirectory_NoIO(&isDirectory));
  EXPECT_TRUE(isDirectory);
}

TEST_F(FSNodeTest, TemporaryValuesLiveInTheURLsCacheOnly) {
  Ref<FSNode> n = node(tree.file("f"));
  Ref<const kr::Object> value;
  n->setTemporaryResourceValue(rz::object(KRSTR("v")), nullptr);  // no key: nothing happens
  n->setTemporaryResourceValue(rz::object(KRSTR("v")), KRSTR("Test.Temporary"));
  ASSERT_TRUE(n->getTemporaryResourceValue(&value, KRSTR("Test.Temporary")));
  // Another node is made for the same path below and finds nothing, so a value set on one node
  // can't be used to pass data to another.
  EXPECT_TRUE(KREqual(value.get(), KRSTR("v")));
  // Another node of the same item has a cache of its own.
  EXPECT_FALSE(node(tree.path("f"))->getTemporaryResourceValue(&value, KRSTR("Test.Temporary")));
  n->removeCachedResourceValueForKey(KRSTR("Test.Temporary"));
  EXPECT_FALSE(n->getTemporaryResourceValue(&value, KRSTR("Test.Temporary")));
  // A null key is accepted and ignored. There is nothing to compare afterwards; the check is that
  // the call returns.
  n->removeCachedResourceValueForKey(nullptr);
}

TEST_F(FSNodeTest, ResourceValueOptions) {
  // Five bytes of content, so each size read below must be 5. The order of the calls matters: the
  // cache is asked first while empty, then filled by a read with I/O, then asked again.
  const std::string file = tree.file("file.txt", "12345");
  Ref<FSNode> n = node(file);
  Ref<const kr::Object> value;
  Ref<const RZError> error;

  // Nothing fetched yet: the cache alone has nothing.
  EXPECT_FALSE(n->getCachedResourceValueIfPresent(&value, RZURLFileSizeKey, &error));
  EXPECT_EQ(code(error), -10655);
  EXPECT_FALSE(value);

  error.reset();
  ASSERT_TRUE(n->getResourceValue(&value, RZURLFileSizeKey, kFSNodeResourceValueAllowIO, &error));
  EXPECT_EQ(fstest::intOf(value.get()), 5);
  // Now at hand without I/O.
  value.reset();
  EXPECT_TRUE(n->getCachedResourceValueIfPresent(&value, RZURLFileSizeKey, nullptr));
  EXPECT_EQ(fstest::intOf(value.get()), 5);

  // A key without a value for this item (a writer that was never recorded).
  error.reset();
  EXPECT_FALSE(n->getResourceValue(&value, _kKRURLWriterBundleIdentifierKey, kFSNodeResourceValueAllowIO, &error));
  EXPECT_EQ(code(error), -10813);
  // A value is put in beforehand to show that success with AllowNil overwrites it with null. The
  // same absent value without AllowNil is the error -10813 just above, so callers that pass the
  // option must test the value and not only the result.
  value = Ref<const kr::Object>(rz::object(KRSTR("untouched")));
  EXPECT_TRUE(n->getResourceValue(&value, _kKRURLWriterBundleIdentifierKey,
                                  kFSNodeResourceValueAllowIO | kFSNodeResourceValueAllowNil, nullptr));
  EXPECT_FALSE(value);

  error.reset();
  EXPECT_FALSE(n->getResourceValue(&value, nullptr, kFSNodeResourceValueAllowIO, &error));
  EXPECT_EQ(code(error), -50);

  // A failing fetch passes the platform's error through.
  Ref<FSNode> missing = node(tree.path("gone"));
  error.reset();
  EXPECT_FALSE(missing->getResourceValue(&value, RZURLFileSizeKey, kFSNodeResourceValueAllowIO, &error));
  ASSERT_TRUE(error);
  // The code differs from the one for an absent value, so a caller can tell "the item can't be
  // read" from "the item has no such value".
  EXPECT_NE(code(error), -10813);
}

TEST_F(FSNodeTest, SettingValuesNeedsIOAndAValueUnlessNilIsAllowed) {
  Ref<FSNode> n = node(tree.file("f"));
  Ref<const RZError> error;
  const kr::Object* writer = rz::object(KRSTR("com.example.writer"));
  // The first three rows each lack one requirement: the I/O option, the key, or a value without
  // AllowNil. The last two go through, the fifth setting null over the writer stored by the
  // fourth.
  struct Case {
    const kr::Object* value;
    KRStringRef key;
    FSNodeResourceValueOptions options;
    bool ok;
  } cases[] = {
      {writer, _kKRURLWriterBundleIdentifierKey, 0, false},
      {writer, nullptr, kFSNodeResourceValueAllowIO, false},
      {nullptr, _kKRURLWriterBundleIdentifierKey, kFSNodeResourceValueAllowIO, false},
      {writer, _kKRURLWriterBundleIdentifierKey, kFSNodeResourceValueAllowIO, true},
      {nullptr, _kKRURLWriterBundleIdentifierKey, kFSNodeResourceValueAllowIO | kFSNodeResourceValueAllowNil, true},
  };
  for (const Case& c : cases) {
    error.reset();
    EXPECT_EQ(n->setResourceValue(c.value, c.key, c.options, &error), c.ok);
    // code() gives 0 when there is no error, so this one comparison also proves that a success
    // leaves the error empty.
    EXPECT_EQ(code(error), c.ok ? 0 : -50);
  }
}

TEST_F(FSNodeTest, TheCacheLivesFiveSecondsFromCreationOrClearing) {
  // Has to exist before the node is made. The node's life would otherwise start at a time from the
  // real clock and be compared with the manual one.
  nodetest::ManualClock clock;
  const std::string file = tree.file("f", "abc");
  Ref<FSNode> n = node(file);
  const uint64_t life = _FSNodeInfoLifetimeAbsolute();
  ASSERT_GT(life, 0u);

  Ref<const kr::Object> value;
  ASSERT_TRUE(n->getResourceValue(&value, RZURLFileSizeKey, kFSNodeResourceValueAllowIO, nullptr));
  n->setTemporaryResourceValue(rz::object(KRSTR("kept")), KRSTR("Test.Temporary"));
  // The temporary stream is closed at the end of the statement, so all 7 bytes are in the file
  // before the next read. The node still has 3 cached, which makes an old answer and a new one
  // distinguishable.
  std::ofstream(file, std::ios::app) << "defg";  // the item changes behind the cache

  clock.advance(life);  // exactly at the end of the life: still fresh
  EXPECT_FALSE(n->cacheIsStale());
  ASSERT_TRUE(n->getResourceValue(&value, RZURLFileSizeKey, kFSNodeResourceValueAllowIO, nullptr));
  EXPECT_EQ(fstest::intOf(value.get()), 3);
  EXPECT_TRUE(n->getTemporaryResourceValue(&value, KRSTR("Test.Temporary")));

  clock.advance(1);  // past it: the first read clears everything, temporary values too
  EXPECT_TRUE(n->cacheIsStale());
  // The read itself does the clearing, as the cacheIsStale() call before it only reports. This
  // value is lost for good, while the file size is fetched again below and comes out as 7.
  EXPECT_FALSE(n->getTemporaryResourceValue(&value, KRSTR("Test.Temporary")));
  EXPECT_FALSE(n->cacheIsStale());  // a new life started with the clearing
  ASSERT_TRUE(n->getResourceValue(&value, RZURLFileSizeKey, kFSNodeResourceValueAllowIO, nullptr));
  EXPECT_EQ(fstest::intOf(value.get()), 7);

  // Nodes that never expire.
  for (FSNodeFlags flags : {FSNodeFlags(kFSNodeFlagNoCacheExpiry), FSNodeFlags(kFSNodeFlagUseFileCache)}) {
    Ref<FSNode> lasting = node(file, flags);
    lasting->setTemporaryResourceValue(rz::object(KRSTR("kept")), KRSTR("Test.Temporary"));
    // A hundred lives pass, far beyond the point where the node above went stale, yet either flag
    // alone keeps the temporary value.
    clock.advance(100 * life);
    EXPECT_FALSE(lasting->cacheIsStale());
    EXPECT_TRUE(lasting->getTemporaryResourceValue(&value, KRSTR("Test.Temporary")));
  }
}

TEST_F(FSNodeTest, ReadersOnSeveralThreadsWhileTheCacheExpires) {
  nodetest::ManualClock clock;
  Ref<FSNode> n = node(tree.file("f", "abcd"));
  // The threads only ever set this to true, so the order in which they do it is of no concern, and
  // the result is checked once on the main thread.
  std::atomic<bool> wrong{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      // The file keeps its 4 bytes throughout, so 4 is the right answer whether it comes from the
      // cache or from a new fetch. A failed read or another size would mean that a reader met a
      // cache half cleared by a different thread.
      for (int i = 0; i < 2000; ++i) {
        Ref<const kr::Object> value;
        if (!n->getResourceValue(&value, RZURLFileSizeKey, kFSNodeResourceValueAllowIO, nullptr) ||
            fstest::intOf(value.get()) != 4 || n->isDirectory())
          wrong = true;
      }
    });
  // Each step is half a life, and a cache is stale only when strictly past its life. After a
  // clearing, two steps leave it fresh and the third expires it, so the 200 steps cause expiry
  // again and again while the readers run.
  for (int i = 0; i < 200; ++i) clock.advance(_FSNodeInfoLifetimeAbsolute() / 2);
  // The threads use n, wrong and the clock by reference or indirectly, so they must be joined
  // before the flag is read and before these locals are destroyed.
  for (std::thread& t : readers) t.join();
  EXPECT_FALSE(wrong);
}

TEST_F(FSNodeTest, EqualityFollowsTheItemAndHashFollowsEquality) {
  const std::string file = tree.file("a/file");
  tree.link("b", "a");
  // A hard link has a path unrelated to the first one, with no link to resolve. Equality here can
  // therefore not come from comparing paths, not even resolved ones.
  ASSERT_EQ(::link(file.c_str(), tree.path("hardlink").c_str()), 0);
  const std::string other = tree.file("other");

  Ref<FSNode> n = node(file);
  struct Case {
    const char* what;
    std::string path;
    bool equal;
  } cases[] = {
      {"the same path", file, true},
      {"a path through a linked folder", tree.path("b/file"), true},
      {"a hard link", tree.path("hardlink"), true},
      {"another file", other, false},
      {"a missing item", tree.path("missing"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<FSNode> m = node(c.path);
    // Asked in both directions, since equality has to be symmetric whichever node is the receiver.
    EXPECT_EQ(KREqual(n.get(), m.get()), c.equal);
    EXPECT_EQ(KREqual(m.get(), n.get()), c.equal);
    // Hashes are compared for equal nodes only. Unequal nodes may share a hash, so a difference
    // there is not something to rely on.
    if (c.equal) {
      EXPECT_EQ(KRHash(n.get()), KRHash(m.get()));
    }
  }
  // A node whose item doesn't exist hashes to 0, so all such nodes would fall into one bucket of a
  // hashed collection.
  EXPECT_EQ(KRHash(node(tree.path("missing")).get()), 0u);
  EXPECT_FALSE(KREqual(n.get(), rz::object(KRSTR("not a node"))));
}

TEST_F(FSNodeTest, CopiesKeepTheFactsButNotTheCacheWithoutADaemon) {
  _QBDefaults* defaults = _QBDefaults::sharedInstance();
  // The defaults object is shared by the whole process, so its setting is put back at the end. The
  // checks in between are EXPECTs, which don't leave the function early; an ASSERT there could
  // skip the restoring.
  const bool hadServer = defaults->hasServer();
  const std::string file = tree.file("f");
  Ref<FSNode> alias = node(tree.file("alias"));
  // The item is a plain file flagged as a directory. The copy can only report "directory" if the
  // fact was carried over, because a fresh read would say otherwise.
  Ref<FSNode> n = node(file, kFSNodeFlagIsDirectory);
  n->setReferringAliasNode(alias);
  n->setTemporaryResourceValue(rz::object(KRSTR("v")), KRSTR("Test.Temporary"));

  for (bool server : {false, true}) {
    SCOPED_TRACE(server ? "with a daemon" : "without a daemon");
    defaults->setHasServer(server);
    Ref<FSNode> copy = n->copyNode();
    EXPECT_TRUE(KREqual(copy.get(), n.get()));
    EXPECT_EQ(copy->directoryFact(), FSNodeDirectoryFact::directory);
    // The same address: the copy refers to the original's alias node and does not copy it.
    EXPECT_EQ(copy->referringAliasNode().get(), alias.get());
    Ref<const kr::Object> value;
    // The temporary value reaches the copy only in the round with a daemon. Directory fact and
    // alias node are expected in both rounds.
    EXPECT_EQ(copy->getTemporaryResourceValue(&value, KRSTR("Test.Temporary")), server);
  }
  defaults->setHasServer(hadServer);
}

TEST_F(FSNodeTest, SecureCodingRoundTrip) {
  Ref<FSNode> alias = node(tree.file("alias"));
  // Flagged against the truth again, so the decoded fact must come from the archive and not from
  // looking at the file.
  Ref<FSNode> n = node(tree.file("f"), kFSNodeFlagIsDirectory);
  n->setReferringAliasNode(alias);

  Ref<const RZError> error;
  Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(n.get(), true, &error);
  ASSERT_TRUE(data) << (error ? "archiving failed" : "");
  Ref<const kr::Object> decoded = RZKeyedUnarchiver::unarchivedObjectOfClasses(_FSNodeGetClasses(), data, &error);
  ASSERT_TRUE(decoded);
  // A borrowed pointer into decoded, which must stay alive as long as back is used.
  const FSNode* back = rz::cast<FSNode>(decoded.get());
  ASSERT_TRUE(back);
  EXPECT_TRUE(KREqual(back->URL(), n->URL()));
  EXPECT_EQ(back->directoryFact(), FSNodeDirectoryFact::directory);
  ASSERT_TRUE(back->referringAliasNode());
  // The alias node is archived along with the node and comes back as a new object, so URLs are
  // compared here and not addresses.
  EXPECT_TRUE(KREqual(back->referringAliasNode()->URL(), alias->URL()));
}

// Writes an archive that names FSNode but holds the URL it is given.
class ForgedNode final : public RZObject {
 public:
  explicit ForgedNode(KRURLRef url) : url_(url) {}
  // The archive records this class in place of ForgedNode, so unarchiving runs FSNode's own
  // decoding on contents that FSNode would not have written.
  const RZClass* classForCoder() const noexcept override { return FSNode::staticClass(); }
  void encodeWithCoder(RZCoder& coder) const override {
    coder.encodeObject(url_ ? rz::object(url_.get()) : nullptr, KRSTR("URL"));
    // The number decodes to FSNodeDirectoryFact::directory, as the file URL case of the next test
    // checks. Changing how the fact is coded would break that check.
    coder.encodeInt64(2, KRSTR("isDirectory"));
  }

 private:
  Ref<KRURLRef> url_;
};

TEST_F(FSNodeTest, DecodingRefusesArchivesWithoutAFileURL) {
  nodetest::ManualClock clock;
  struct Case {
    const char* what;
    Ref<KRURLRef> url;
    int64_t expected;
  } cases[] = {
      {"no URL", nullptr, RZCoderReadCorruptError},
      {"a web URL", kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/f"), nullptr)),
       RZCoderReadCorruptError},
      {"a file URL", fstest::fileURL(tree.file("f")), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<ForgedNode> forged = Ref<ForgedNode>::adopt(new ForgedNode(c.url));
    Ref<const RZError> error;
    Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(forged.get(), true, &error);
    ASSERT_TRUE(data);
    Ref<const kr::Object> decoded = RZKeyedUnarchiver::unarchivedObjectOfClasses(_FSNodeGetClasses(), data, &error);
    if (c.expected) {
      EXPECT_FALSE(decoded);
      ASSERT_TRUE(error);
      // Both bad URLs are reported as corrupt data in the coder's domain, not as the -50 that
      // nodeWithURL gives for the same input.
      EXPECT_TRUE(error->hasDomain(RZMochrelErrorDomain));
      EXPECT_EQ(error->code(), c.expected);
      continue;
    }
    const FSNode* node = rz::cast<FSNode>(decoded.get());
    ASSERT_TRUE(node);
    EXPECT_EQ(node->directoryFact(), FSNodeDirectoryFact::directory);
    // A decoded node's cache life starts when it is decoded.
    EXPECT_FALSE(node->cacheIsStale());
    // One unit past the life is the first moment at which the cache is stale. Only the file URL
    // case gets here, so moving the clock doesn't affect the other rows.
    clock.advance(_FSNodeInfoLifetimeAbsolute() + 1);
    EXPECT_TRUE(node->cacheIsStale());
  }
}

TEST_F(FSNodeTest, ReuseAndItsMisuse) {
  const std::string a = tree.file("a");
  const std::string b = tree.dir("b");
  // alloc gives an object without a URL. It must be initialized before use, and prepareForReuse()
  // has to come between one initialization and the next; the death checks below break each of
  // these rules in turn.
  Ref<FSNode> n = FSNode::alloc();
  EXPECT_FALSE(n->isInitialized());
  // Compares addresses to show that the initializer returns the same object and does not
  // substitute another.
  ASSERT_EQ(n->initWithFileSystemRepresentation(a.c_str(), kFSNodeFlagUseFileCache, nullptr).get(), n.get());
  n->setReferringAliasNode(node(b));
  EXPECT_EQ(nodetest::pathOf(*n), a);
  n->prepareForReuse();
  EXPECT_FALSE(n->isInitialized());
  // The alias node set above must be gone, or the next item the object stands for would inherit
  // it.
  EXPECT_FALSE(n->referringAliasNode());
  ASSERT_EQ(n->initWithFileSystemRepresentation(b.c_str(), kFSNodeFlagUseFileCache, nullptr).get(), n.get());
  EXPECT_EQ(nodetest::pathOf(*n), b);
  EXPECT_TRUE(n->isDirectory());

  // In this style googletest starts the test program anew for each death check and runs this test
  // again up to that statement, so everything above has to work when repeated.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(n->initWithFileSystemRepresentation(a.c_str(), 0, nullptr),
               "Attempted to initialize FSNode 0x[0-9a-f]+ that was already initialized");
  Ref<FSNode> fresh = FSNode::alloc();
  // A newly allocated node already counts as prepared, so preparing it is as much an error as
  // preparing twice.
  EXPECT_DEATH(fresh->prepareForReuse(), "Attempted to prepare FSNode 0x[0-9a-f]+ for reuse, but it was already prepared.");
  EXPECT_DEATH((void)fresh->URL(), "Attempted to use uninitialized FSNode 0x[0-9a-f]+.");
  EXPECT_DEATH(_FSNodeGetSimpleBoolValue(nullptr, RZURLIsHiddenKey, 0, 0), "inNode != nil");
}

TEST_F(FSNodeTest, Descriptions) {
  const std::string file = tree.file("f");
  struct Case {
    FSNodeFlags flags;
    std::string path;
    char letter;
  } cases[] = {
      {0, file, '?'},
      {kFSNodeFlagIsDirectory, file, 'y'},
  };
  auto start = [](const Ref<FSNode>& n, char letter) {
    char address[32];
    // The address is printed with %p, as the expected text must match the description character
    // for character.
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(n.get()));
    return std::string("<FSNode ") + address + "> { isDir = " + letter + ", path = ";
  };
  for (const Case& c : cases) {
    Ref<FSNode> n = node(c.path, c.flags);
    Ref<KRStringRef> description = kr::adopt(n->copyDescription());
    EXPECT_EQ(nodetest::str(description), start(n, c.letter) + "'" + c.path + "' }");
    // The redacted form hides only the path. The address and the directory letter stay readable,
    // and the path loses its quotes too.
    EXPECT_EQ(nodetest::str(n->redactedDescription()), start(n, c.letter) + "<private> }");
  }
  Ref<FSNode> learnt = node(file);
  // This call is what turns the letter from '?' to 'n'; the description reports the recorded fact,
  // and the first table row shows the same kind of node before any read.
  EXPECT_FALSE(learnt->isDirectory());
  Ref<KRStringRef> description = kr::adopt(learnt->copyDescription());
  EXPECT_EQ(nodetest::str(description), start(learnt, 'n') + "'" + file + "' }");
}

TEST_F(FSNodeTest, StandardDirectoriesAndConfigurationStrings) {
  // Makes the local domain's Library resolve inside the temporary tree, so the folders made below
  // don't land in the real system's directories.
  fstest::ScopedEnv root("QB_ROOT", tree.root().c_str());
  Ref<const RZError> error;
  Ref<FSNode> made = FSNode::alloc()->initWithDirectory(kKRLibraryDirectory, kKRLocalDomainMask, KRSTR("Quaybell"),
                                                         true, kFSNodeFlagIsDirectory, &error);
  ASSERT_TRUE(made);
  EXPECT_EQ(nodetest::pathOf(*made), tree.path("Library/Quaybell"));
  EXPECT_TRUE(std::filesystem::is_directory(tree.path("Library/Quaybell")));

  // Without the directory flag the last component names a file: only its
  // folder is made.
  Ref<FSNode> file = FSNode::alloc()->initWithDirectory(kKRLibraryDirectory, kKRLocalDomainMask, KRSTR("Prefs/x.plist"),
                                                         true, 0, &error);
  ASSERT_TRUE(file);
  EXPECT_TRUE(std::filesystem::is_directory(tree.path("Library/Prefs")));
  EXPECT_FALSE(std::filesystem::exists(tree.path("Library/Prefs/x.plist")));

  error.reset();
  EXPECT_FALSE(FSNode::alloc()->initWithDirectory(kKRItemReplacementDirectory, kKRUserDomainMask, nullptr, false, 0,
                                                  &error));
  // A directory that can't be found has its own code, distinct from the -50 for a bad argument.
  EXPECT_EQ(code(error), -120);

  Ref<FSNode> path = FSNode::alloc()->initWithConfigurationString(_CS_PATH, 0, &error);
  ASSERT_TRUE(path);  // the value is a search path, not one item, but a path all the same
  error.reset();
  // A number that names no configuration string, so the lookup fails and the error must be in the
  // POSIX domain and not the status domain.
  EXPECT_FALSE(FSNode::alloc()->initWithConfigurationString(-12345, 0, &error));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->hasDomain(RZPOSIXErrorDomain));
}

}  // namespace
