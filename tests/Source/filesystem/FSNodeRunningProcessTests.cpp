// Nodes of running applications, with the session's information given by a
// table of this test's own.
#include "filesystem/FSNodeRunningProcess.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "FSNodeTestSupport.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Quaybell/filesystem/QBRunningProcessNodes.h"

namespace {

using kr::Ref;
using nodetest::pathOf;

// The information items of the one application this test knows (serial
// number 1/2), and the session each lookup asked for.
struct Session {
  std::map<std::string, Ref<KRTypeRef>> items;
  std::vector<int32_t> sessions;
  std::vector<std::string> keys;
};
Session* gSession = nullptr;

KRTypeRef readItem(int32_t session, KRTypeRef asn, KRStringRef key) {
  uint32_t high = 0, low = 0;
  gSession->sessions.push_back(session);
  gSession->keys.emplace_back(kr::utf8(key));
  if (!_QBASNExtractHighAndLowParts(asn, &high, &low) || high != 1 || low != 2) return nullptr;
  auto it = gSession->items.find(std::string(kr::utf8(key)));
  return it == gSession->items.end() ? nullptr : KRRetain(it->second.get());
}

class FSNodeRunningProcess : public ::testing::Test {
 protected:
  FSNodeRunningProcess() {
    gSession = &session_;
    Quaybell::setApplicationInformationItemReader(readItem);
  }
  ~FSNodeRunningProcess() override {
    Quaybell::setApplicationInformationItemReader(nullptr);
    gSession = nullptr;
  }
  void set(KRStringRef key, KRTypeRef value) { session_.items[std::string(kr::utf8(key))] = Ref<KRTypeRef>(value); }
  Ref<KRTypeRef> path(const std::string& rel) { return kr::makeString(tree_.path(rel)); }

  fstest::TempTree tree_;
  Session session_;
  Ref<KRTypeRef> asn_ = kr::adopt(static_cast<KRTypeRef>(_QBASNCreate(nullptr, 1, 2)));
  Ref<KRTypeRef> otherASN_ = kr::adopt(static_cast<KRTypeRef>(_QBASNCreate(nullptr, 1, 3)));
};

TEST_F(FSNodeRunningProcess, FirstKeyWithAValueDecides) {
  tree_.dir("Moved.app");
  tree_.dir("Original.app");
  tree_.file("Original.app/Contents/HaldenOS/Original");
  const int32_t seven = 7;
  Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &seven));
  const struct {
    const char* what;
    Ref<KRTypeRef> bundle, executable, beforeTranslocation;
    OSStatus status, preferringStatus;
    const char *node, *preferringNode;  // relative paths; null: none stored
  } cases[] = {
      {"bundle", path("Moved.app"), path("Original.app/Contents/HaldenOS/Original"), nullptr, 0, 0, "Moved.app",
       "Moved.app"},
      {"translocated bundle", path("Moved.app"), nullptr, path("Original.app"), 0, 0, "Moved.app", "Original.app"},
      {"executable without bundle", nullptr, path("Original.app/Contents/HaldenOS/Original"), nullptr, 0, 0,
       "Original.app/Contents/HaldenOS/Original", "Original.app/Contents/HaldenOS/Original"},
      // A number where a path belongs ends the search, though a later key has a path.
      {"number as the bundle path", number, path("Original.app"), nullptr, -43, -43, nullptr, nullptr},
      {"nothing known", nullptr, nullptr, nullptr, -43, -43, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session_.items.clear();
    if (c.bundle) set(_kQBBundlePathKey, c.bundle);
    if (c.executable) set(_kQBExecutablePathKey, c.executable);
    if (c.beforeTranslocation) set(_kQBLaunchBeforeTranslocationLaunchBundlePathKey, c.beforeTranslocation);

    Ref<FSNode> node;
    EXPECT_EQ(_QBCopyNodeForProcessASN(static_cast<QBASNRef>(asn_.get()), &node), c.status);
    EXPECT_EQ(node ? pathOf(*node) : "(none)", c.node ? tree_.path(c.node) : "(none)");
    node.reset();
    EXPECT_EQ(_QBCopyNodeForProcessASNPreferringNonTranslocatedBundleNode(static_cast<QBASNRef>(asn_.get()), &node),
              c.preferringStatus);
    EXPECT_EQ(node ? pathOf(*node) : "(none)", c.preferringNode ? tree_.path(c.preferringNode) : "(none)");
  }
  // Every lookup is of the caller's session.
  for (int32_t session : session_.sessions) EXPECT_EQ(session, -2);
}

TEST_F(FSNodeRunningProcess, KeysAreAskedInOrderAndUnknownApplicationsHaveNone) {
  set(_kQBExecutablePathKey, path(""));
  Ref<FSNode> node;
  EXPECT_EQ(_QBCopyNodeForProcessASNPreferringNonTranslocatedBundleNode(static_cast<QBASNRef>(asn_.get()), &node), 0);
  EXPECT_EQ(session_.keys, (std::vector<std::string>{"QBLaunchBeforeTranslocationLaunchBundlePathKey", "QBBundlePath",
                                                     "KRBundleExecutablePath"}));
  node.reset();
  EXPECT_EQ(_QBCopyNodeForProcessASN(static_cast<QBASNRef>(otherASN_.get()), &node), -43);
  EXPECT_FALSE(node);
  // Without a reader (no session subsystem) nothing is known.
  Quaybell::setApplicationInformationItemReader(nullptr);
  EXPECT_EQ(_QBCopyNodeForProcessASN(static_cast<QBASNRef>(asn_.get()), &node), -43);
}

TEST_F(FSNodeRunningProcess, NodeErrorsGiveTheirStatus) {
  // A path the node cannot be made of: the node's own error decides. An
  // empty path is no file URL.
  set(_kQBBundlePathKey, KRSTR(""));
  Ref<FSNode> node;
  const OSStatus status = _QBCopyNodeForProcessASN(static_cast<QBASNRef>(asn_.get()), &node);
  EXPECT_NE(status, 0);
  EXPECT_FALSE(node);
}

TEST(FSNodeRunningProcessDeathTest, MissingArgumentsAreAssertionFailures) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Ref<FSNode> node;
  // The calls never return: their status cannot be looked at.
  EXPECT_DEATH((void)_QBCopyNodeForProcessASN(nullptr, &node), "Invalid parameter not satisfying: asnRef != NULL");
  Ref<KRTypeRef> asn = kr::adopt(static_cast<KRTypeRef>(_QBASNCreate(nullptr, 1, 2)));
  EXPECT_DEATH((void)_QBCopyNodeForProcessASN(static_cast<QBASNRef>(asn.get()), nullptr),
               "Invalid parameter not satisfying: outNode != NULL");
}

}  // namespace
