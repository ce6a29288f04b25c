// Sandbox checks of nodes and URLs against real processes (a sandboxed and an
// unsandboxed signed child), over a temporary disk-backed tree.
#include "filesystem/FSNodeSandbox.h"

#include <gtest/gtest.h>

#include "FSNodeTestSupport.h"
#include "Kelvane/KRDictionary.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Platform/System/SandboxedChildren.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBErrors.h"
#include "System/Sandbox.h"
#include "base/QBErrors.h"

namespace {

namespace fs = std::filesystem;
using kr::Ref;
using nodetest::node;
using nodetest::str;
using testsupport::ScopedEnv;

// Folders, links and missing items are all made with the same final argument as plain files, so no
// row's URL carries a hint about what lies at its path. The byte count is passed explicitly,
// without relying on a terminator.
Ref<KRURLRef> urlOf(const std::string& path) {
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                           static_cast<KRIndex>(path.size()), false));
}

// A platform root inside a disk-backed tree whose sandboxed child's container
// holds a document, a document outside every sandbox, and links across.
class FSNodeSandboxTest : public ::testing::Test {
 protected:
  // Runs after every member below is initialised, so the environment is already set and both
  // children already exist when these items are created. The folder under root/home/tester matches
  // HOME as seen beneath QB_ROOT; changing one without the other would move the documents out of
  // the sandboxed child's container.
  FSNodeSandboxTest() {
    container_ = tree_.dir("root/home/tester/Library/Containers/com.example.Boxed/Data/Documents");
    tree_.file("root/home/tester/Library/Containers/com.example.Boxed/Data/Documents/notes.txt", "notes\n");
    tree_.file("outside/doc.txt", "a document\n");
    tree_.link("root/home/tester/Library/Containers/com.example.Boxed/Data/Documents/escape", tree_.path("outside/doc.txt"));
    // Needs container_ to be assigned already. Together with the escape link it gives one link
    // across the sandbox border in each direction.
    tree_.link("outside/inward", container_ + "/notes.txt");
    // The target is never created, so the link itself exists while resolving it fails.
    tree_.link("outside/dangling", tree_.path("outside/nothing.txt"));
    tree_.link("outside/loop", tree_.path("outside/loop"));
  }

  // Declaration order matters: root_ reads the path of tree_, and children_ must come after both
  // environment variables so that the children are made under them. Destruction runs backwards, so
  // the children go first, then the variables, and the tree last.
  fstest::TempTree tree_;
  ScopedEnv root_{"QB_ROOT", tree_.path("root").c_str()};
  ScopedEnv home_{"HOME", "/home/tester"};
  std::string container_;
  systest::SandboxedAndFreeChildren children_;
  // These three are aliases into children_, so they must be declared after it. Ending the child
  // through free_ acts on the same object that children_ owns.
  std::unique_ptr<systest::Child>& free_ = children_.free;
  const audit_token_t& boxedToken_ = children_.boxedToken;
  const audit_token_t& freeToken_ = children_.freeToken;
};

// Each row is put to the URL checks and, if it resolves, to the node checks, in both the plain and
// the FromSandbox forms. For one item and one token all these routes must agree, so a row states
// its expected answers just once.
TEST_F(FSNodeSandboxTest, ReadWriteAndMetadataOfNodesAndURLs) {
  const struct {
    const char* what;
    std::string path;
    bool exists;
    bool read, write, metadata;  // for the sandboxed child
  } cases[] = {
      {"document in the container", container_ + "/notes.txt", true, true, true, true},
      {"the container folder", container_, true, true, true, true},
      {"document outside", tree_.path("outside/doc.txt"), true, false, false, false},
      // Judged by the link's target; its metadata through the readable folder it lies in.
      {"link out of the container", container_ + "/escape", true, false, false, true},
      {"link into the container", tree_.path("outside/inward"), true, true, true, true},
      {"missing item", container_ + "/missing.txt", false, false, false, false},
      // A link that leads nowhere, or to itself, has no real path either.
      {"dangling link", tree_.path("outside/dangling"), false, false, false, false},
      {"link to itself", tree_.path("outside/loop"), false, false, false, false},
      {"item below a missing folder", tree_.path("outside/gone/doc.txt"), false, false, false, false},
      {"item below a file", tree_.path("outside/doc.txt/inner"), false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<KRURLRef> url = urlOf(c.path);
    EXPECT_EQ(FSNodeSandbox::canReadURLWithAuditToken(url, &boxedToken_), c.read);
    EXPECT_EQ(FSNodeSandbox::canWriteURLWithAuditToken(url, &boxedToken_), c.write);
    EXPECT_EQ(FSNodeSandbox::canReadMetadataOfURLWithAuditToken(url, &boxedToken_), c.metadata);
    EXPECT_EQ(FSNodeSandbox::canReadURLFromSandboxWithAuditToken(url, &boxedToken_), c.read);
    EXPECT_EQ(FSNodeSandbox::canWriteURLFromSandboxWithAuditToken(url, &boxedToken_), c.write);
    EXPECT_EQ(FSNodeSandbox::canReadMetadataOfURLFromSandboxWithAuditToken(url, &boxedToken_), c.metadata);
    // Without a sandbox every existing item is allowed; a missing one has no real path.
    EXPECT_EQ(FSNodeSandbox::canReadURLWithAuditToken(url, &freeToken_), c.exists);
    EXPECT_EQ(FSNodeSandbox::canWriteURLWithAuditToken(url, &freeToken_), c.exists);
    // A null token is the calling process, which is not sandboxed.
    EXPECT_EQ(FSNodeSandbox::canReadURLWithAuditToken(url, nullptr), c.exists);
    EXPECT_EQ(FSNodeSandbox::canReadMetadataOfURLFromSandboxWithAuditToken(url, nullptr), c.exists);

    // For a dangling link or a loop the table's exists is false although the link is on disk: it
    // means that the path resolves. Such rows end here, after their URL checks.
    if (!c.exists) continue;
    Ref<FSNode> n = node(c.path);
    ASSERT_TRUE(n);
    EXPECT_EQ(FSNodeSandbox::canReadWithAuditToken(n.get(), &boxedToken_), c.read);
    EXPECT_EQ(FSNodeSandbox::canWriteWithAuditToken(n.get(), &boxedToken_), c.write);
    EXPECT_EQ(FSNodeSandbox::canReadMetadataWithAuditToken(n.get(), &boxedToken_), c.metadata);
    EXPECT_EQ(FSNodeSandbox::canReadFromSandboxWithAuditToken(n.get(), &boxedToken_), c.read);
    EXPECT_EQ(FSNodeSandbox::canWriteFromSandboxWithAuditToken(n.get(), &boxedToken_), c.write);
    EXPECT_EQ(FSNodeSandbox::canReadMetadataFromSandboxWithAuditToken(n.get(), &boxedToken_), c.metadata);
    // Holds even for the document outside, where the sandboxed child gets no: the answer depends
    // on the token and not on the item alone.
    EXPECT_TRUE(FSNodeSandbox::canWriteWithAuditToken(n.get(), nullptr));
  }
}

TEST_F(FSNodeSandboxTest, EveryFailureAnswersNo) {
  // This document exists and the unsandboxed child may read it, so each no below comes from the
  // one argument that is varied.
  Ref<KRURLRef> document = urlOf(container_ + "/notes.txt");
  EXPECT_FALSE(FSNodeSandbox::canReadURLWithAuditToken(nullptr, &freeToken_));
  EXPECT_FALSE(FSNodeSandbox::canReadMetadataOfURLFromSandboxWithAuditToken(nullptr, nullptr));
  EXPECT_FALSE(FSNodeSandbox::canReadWithAuditToken(nullptr, nullptr));
  EXPECT_FALSE(FSNodeSandbox::canAccessURLWithAuditToken(document, &freeToken_, nullptr));
  // An unknown operation is denied by a sandbox, allowed without one.
  EXPECT_FALSE(FSNodeSandbox::canAccessURLWithAuditToken(document, &boxedToken_, "network-outbound"));
  EXPECT_TRUE(FSNodeSandbox::canAccessURLWithAuditToken(document, &freeToken_, "network-outbound"));
  // A URL that is no file URL has no canonical path.
  Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/doc.txt"), nullptr));
  EXPECT_FALSE(FSNodeSandbox::canReadURLWithAuditToken(web, nullptr));
  // The token of a process that is gone answers no, even for metadata.
  const audit_token_t gone = freeToken_;
  // Must stay after the checks that need a living unsandboxed child. The token was copied
  // beforehand, and waiting for the exit keeps the next checks from racing with a process that is
  // still ending.
  ASSERT_TRUE(free_->killAndAwaitExit());
  EXPECT_FALSE(FSNodeSandbox::canReadURLWithAuditToken(document, &gone));
  EXPECT_FALSE(FSNodeSandbox::canReadMetadataOfURLWithAuditToken(document, &gone));
  const audit_token_t zero{};
  // A zeroed token is not the same as a null pointer: null stands for the calling process and
  // would be allowed here, while this is refused.
  EXPECT_FALSE(FSNodeSandbox::canReadURLWithAuditToken(document, &zero));
}

// Uses a tree of its own without the fixture, since resolving a path involves no token and no
// child process.
TEST(FSNodeSandboxRealPath, ResolvesLinksAndReportsFailures) {
  fstest::TempTree tree;
  const std::string file = tree.file("folder/file.txt");
  tree.link("shortcut", tree.path("folder"));

  // Starts with an error already set, so the check after the first call proves that success clears
  // the caller's error and does not merely leave it alone.
  Ref<const RZError> error = RZError::errorWithDomain(RZOSStatusErrorDomain, 1);
  Ref<KRStringRef> canonical = kr::makeString(file);
  Ref<KRStringRef> same = fileSystemRealPath(canonical, &error);
  EXPECT_EQ(same.get(), canonical.get());  // already real: the very string
  EXPECT_FALSE(error);

  const struct {
    const char* what;
    std::string path;
    std::string real;
  } resolving[] = {
      {"through a link", tree.path("shortcut/file.txt"), file},
      {"dot and dot-dot", tree.path("folder/./../folder/file.txt"), file},
      {"link itself", tree.path("shortcut"), tree.path("folder")},
  };
  for (const auto& c : resolving) {
    SCOPED_TRACE(c.what);
    // The last component is followed too: shortcut itself gives folder, not the link's own path.
    EXPECT_EQ(str(fileSystemRealPath(kr::makeString(c.path), &error)), c.real);
    EXPECT_FALSE(error);
  }

  // The length is given as 6 bytes, so the NUL stays inside the string. Read as a C string it
  // would end after "/tmp" and could resolve to that folder; the EINVAL row requires a refusal
  // instead.
  const uint8_t withNul[] = {'/', 't', 'm', 'p', 0, 'x'};
  Ref<KRStringRef> nulPath = kr::adopt(KRStringCreateWithBytes(nullptr, withNul, sizeof withNul, kKRStringEncodingUTF8, false));
  // These references keep the strings alive, because the table below holds only raw pointers to
  // them.
  Ref<KRStringRef> missing = kr::makeString(tree.path("folder/missing")), throughFile = kr::makeString(file + "/below");
  const struct {
    const char* what;
    KRStringRef path;
    KRStringRef domain;
    int64_t code;
    bool plainError;  // made without the function and line keys
  } failing[] = {
      {"nil", nullptr, RZOSStatusErrorDomain, -43, true},
      {"empty", KRSTR(""), RZOSStatusErrorDomain, -43, true},
      {"missing", missing.get(), RZPOSIXErrorDomain, kRZPOSIXErrorENOENT, false},
      {"through a file", throughFile.get(), RZPOSIXErrorDomain, kRZPOSIXErrorENOTDIR, false},
      {"holding a NUL", nulPath.get(), RZPOSIXErrorDomain, kRZPOSIXErrorEINVAL, false},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.what);
    // Without this an error left by the previous row could pass for one set by this call.
    error.reset();
    EXPECT_FALSE(fileSystemRealPath(c.path, &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(KREqual(error->domain(), c.domain));
    EXPECT_EQ(error->code(), c.code);
    KRDictionaryRef info = error->userInfo();
    // A missing dictionary and a dictionary without the function key both count as plain. For the
    // nil row either gives true, while the ENOENT row needs the key to be present.
    EXPECT_EQ(!info || !KRDictionaryGetValue(info, Quaybell::functionErrorKey()), c.plainError);
    EXPECT_FALSE(fileSystemRealPath(c.path, nullptr));  // no error wanted
  }
}

}  // namespace
