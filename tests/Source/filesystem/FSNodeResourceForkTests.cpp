// Resource forks of nodes, made from the fork scripts of tests/fixtures/forks,
// and the probes that announce every use of a fork or a legacy reference.
#include "Source/filesystem/FSNodeFixture.h"

#include "Platform/System/ResourceForkBuilder.h"

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRXattr.h"
#include "Log/Sink.h"
#include "Quaybell/base/QBErrors.h"
#include "filesystem/FSNodeProbes.h"

#include <algorithm>

namespace {

using namespace nodetest;

// Gives files resource forks, whole or damaged, and checks what nodes read from them and which
// status a bad fork yields. Forks are written as an extended attribute, then opened through a
// node, which enters them in a map shared by the process until they are closed. The tests count
// that map's entries to prove that no path leaves a file open. The last test watches the log for
// the lines that announce such uses.
class FSNodeResourceForkTest : public PlatformRoot {
 protected:
  // A file whose fork is the script's (or the bytes given).
  std::string withFork(const std::string& name, const std::string& bytes) {
    const std::string path = tree.file(name);
    // A fatal assertion can't be used here, because it returns without a value and this method
    // returns a string.
    EXPECT_EQ(kr::xattr::write(path, "com.orvane.ResourceFork", bytes, 0), 0);
    return path;
  }
  std::string withScript(const std::string& script) {
    return withFork(script, forktest::build(forktest::readScript(forktest::script(script))));
  }
};

// The map is shared, so even its size is read under its lock.
size_t openFiles() {
  std::lock_guard<dispatch::UnfairLock> guard(FSNode::openResourceFilesLock());
  return FSNode::openResourceFilesMap().size();
}

// A null dictionary counts as lacking the key, so callers need not check first.
bool hasKey(KRDictionaryRef d, const char* key) {
  return d && KRDictionaryGetValue(d, kr::makeString(key).get()) != nullptr;
}

TEST_F(FSNodeResourceForkTest, ReadsTheResourcesOfLegacyExecutables) {
  struct Case {
    const char* script;
    bool tessaly, codeFragments;
    const char* plistKey;  // a key of the property list, or null for none
  } cases[] = {
      {"legacy-application", true, false, "QBPrefersClassic"},
      {"code-fragments", false, true, nullptr},
      {"plist-array", false, false, nullptr},
      {"plist-id1", false, false, "QBRequiresTessaly"},
      {"no-resources", false, false, nullptr},
  };
  for (const Case& c : cases) {
    kr::Ref<FSNode> file = node(withScript(c.script));
    // Both start as the opposite of what is expected, so a call that leaves them unset fails the
    // test.
    bool tessaly = !c.tessaly, fragments = !c.codeFragments;
    kr::Ref<KRDictionaryRef> plist;
    kr::Ref<const RZError> error;
    // With no open file passed in, the call opens the fork itself and must close it again, which
    // the count after the loop confirms. A fork without any of these resources is still a success.
    ASSERT_TRUE(file->getHasTessaly(&tessaly, &fragments, &plist, nullptr, 0, &error)) << c.script;
    EXPECT_EQ(tessaly, c.tessaly) << c.script;
    EXPECT_EQ(fragments, c.codeFragments) << c.script;
    if (c.plistKey) {
      EXPECT_TRUE(hasKey(plist.get(), c.plistKey)) << c.script;
    } else {
      EXPECT_FALSE(plist) << c.script;
    }
  }
  EXPECT_EQ(openFiles(), 0u);
}

TEST_F(FSNodeResourceForkTest, AnOpenFileKeepsItsBytesUntilItIsClosed) {
  kr::Ref<FSNode> file = node(withScript("legacy-application"));
  const size_t before = openFiles();
  kr::Ref<const RZError> error;
  // The caller must hand this reference back to closeResourceFile; the entry in the map stays
  // until then.
  RMMappedFileRef opened = file->openResourceFileForReadingWithReason(0, &error);
  ASSERT_TRUE(opened);
  EXPECT_EQ(openFiles(), before + 1);
  // Reading a file that is given leaves it open.
  bool tessaly = false;
  ASSERT_TRUE(file->getHasTessaly(&tessaly, nullptr, nullptr, opened, 0, &error));
  EXPECT_TRUE(tessaly);
  // Counting a resource now shows that the file is still usable after the node has read from it.
  EXPECT_EQ(RMGetResourceCount(opened, 0x6F767465), 1);  // 'ovte'
  EXPECT_EQ(openFiles(), before + 1);
  FSNode::closeResourceFile(opened, 0);
  EXPECT_EQ(openFiles(), before);
  // Closing null must be accepted, so callers can close without a check.
  FSNode::closeResourceFile(nullptr, 0);
}

TEST_F(FSNodeResourceForkTest, ForksThatCannotBeOpened) {
  const std::string good = forktest::build({{"tsly", 0, "x", ""}});
  std::string damaged = good;
  // The four bytes at offset 4 now hold a position far beyond this small fork. It is long enough
  // to get past the end-of-file cases and fails only when its map is read.
  forktest::set32(damaged, 4, 0xFFFFFF00);  // the map lies past the end
  struct Case {
    std::string path;
    OSStatus status;
  } cases[] = {
      {tree.file("no-fork"), kQBEndOfFileErr},  // an empty fork fails before it is read
      {withFork("empty-attribute", ""), kQBEndOfFileErr},
      {withFork("short", "abc"), kQBEndOfFileErr},
      {withFork("damaged", damaged), kRMMapReadErr},
  };
  for (const Case& c : cases) {
    kr::Ref<const RZError> error;
    EXPECT_FALSE(node(c.path)->openResourceFileForReadingWithReason(0, &error)) << c.path;
    EXPECT_EQ(code(error), c.status) << c.path;
    bool tessaly = true;
    // The call opens the fork itself here, so it must pass the failure on rather than report an
    // absence.
    EXPECT_FALSE(node(c.path)->getHasTessaly(&tessaly, nullptr, nullptr, nullptr, 0, &error)) << c.path;
  }
  // Failed opens must leave no entry behind.
  EXPECT_EQ(openFiles(), 0u);
}

TEST(FSNodeProbes, FireOnlyWhileTheSwitchIsOn) {
  fstest::TempTree tree;
  const std::string path = tree.file("doc.txt");
  // The switch is global, so the destructor puts it back even when an assertion ends the test
  // early.
  struct Restore {
    bool was = Quaybell::FSNodeProbes::enabled();
    ~Restore() { Quaybell::FSNodeProbes::setEnabled(was); }
  } restore;
  Log::CaptureSink sink;
  auto fired = [&](const std::string& line) {
    std::vector<std::string> texts = sink.texts();
    return std::count(texts.begin(), texts.end(), line);
  };
  Quaybell::FSNodeProbes::setEnabled(false);
  FSRef ref;
  ASSERT_TRUE(FSNode::getFSRef(&ref, fstest::fileURL(path), 1, nullptr));
  (void)node(path)->openResourceFileForReadingWithReason(0, nullptr);
  // The sink is not emptied between the two halves, so a line logged while the switch was off
  // would also spoil the counts of one below.
  EXPECT_EQ(fired("QBFSNode:UseFSRef(1)") + fired("QBFSNode:UseResourceFork(0)"), 0);

  Quaybell::FSNodeProbes::setEnabled(true);
  ASSERT_TRUE(FSNode::getFSRef(&ref, fstest::fileURL(path), 1, nullptr));
  (void)node(path)->openResourceFileForReadingWithReason(0, nullptr);
  EXPECT_EQ(fired("QBFSNode:UseFSRef(1)"), 1);
  // The number in brackets is the reason passed by the caller. The file has no fork, so the open
  // fails, yet its use is still announced.
  EXPECT_EQ(fired("QBFSNode:UseResourceFork(0)"), 1);
}

}  // namespace
