// Notifications and the distributed center: posts from another process and
// from this one reach the observers of the name as notifications.
#include "Ostrabase/RZDistributedNotificationCenter.h"
#include "Ostrabase/RZNotification.h"

#include "OstrabaseTestSupport.h"
#include "Support/RunSelf.h"

#include "Kelvane/KRURL.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unistd.h>
#include <vector>
#include "Support/ScratchFolder.h"

namespace {

using oztest::dict;
using oztest::num;
using oztest::str;

// The process's notify folder, made before the first post and removed at the
// end; a child of the test program posts into the same one.
struct NotifyFolder {
  // Stays empty in a child run, which the destructor takes to mean that there is no folder of its
  // own to remove.
  std::string root;
  // Runs while gNotifyFolder is constructed, ahead of the tests. A child started with QB_TEST_ROLE
  // returns at once: making a folder of its own would point its posts away from the one the
  // parent's observers watch.
  NotifyFolder() {
    if (std::getenv("QB_TEST_ROLE")) return;
    std::string pathText = qbtest::scratchPattern("qb-rz-notify-XXXXXX");
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of pathText and
    // not a constant string.
    char* path = pathText.data();
    if (!mkdtemp(path)) std::abort();
    root = path;
    // Only root exists at this point; the notify folder inside it is named here but not created.
    setenv("QB_NOTIFY_DIR", (root + "/notify").c_str(), 1);
    unsetenv("QB_NOTIFY_SYSTEM_DIR");
  }
  ~NotifyFolder() {
    // With an error code, remove_all reports a failed removal there instead of throwing out of a
    // destructor.
    std::error_code ignored;
    if (!root.empty()) std::filesystem::remove_all(root, ignored);
  }
} gNotifyFolder;

// Built afresh by the posting child and by the checking parent, so the two sides share no object
// and are compared by value. The content mixes a nested array with both booleans.
kr::Ref<KRDictionaryRef> removalInfo() {
  return dict({{"bundleIDs", rz::object(oztest::array({rz::object(str("com.example.Viewer").get())}).get())},
               {"isPlaceholder", rz::object(kKRBooleanFalse)},
               {"isForcedUpdate", rz::object(kKRBooleanTrue)}});
}

// A process that posts a bundle's removal as the bundle table does.
QB_TEST_ROLE_MAIN(postRemoval) {
  // The sender object is null because a post that carries one is refused with
  // NOTIFY_STATUS_INVALID_REQUEST, as the test of local posts shows.
  uint32_t status = RZDistributedNotificationCenter::defaultCenter()->postNotificationName(
      KRSTR("com.orvane.Quaybell.applicationUnregistered"), nullptr, removalInfo(),
      RZDistributedNotificationDeliverImmediately);
  // The status becomes the exit status of the child, which the parent expects to be 0.
  return static_cast<int>(status);
}

// Keeps the notifications a block gets.
class Seen {
 public:
  // The block keeps a bare pointer to this Seen, so the Seen has to outlive the block's last call.
  // Calls arrive on the observer's queue while the test thread reads, hence the lock.
  RZDistributedNotificationCenter::Block block() {
    return [this](const RZNotification* n) {
      std::lock_guard guard(lock_);
      // Takes a reference, so the notification can still be examined after the callback has
      // returned.
      notifications_.emplace_back(n);
      changed_.notify_all();
    };
  }
  // Returns false if fewer than count notifications have come after ten seconds. More than count
  // also passes, so a test that needs an exact number compares the size itself.
  bool waitFor(size_t count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return notifications_.size() >= count; });
  }
  // Hands out a copy made under the lock; a reference to the vector could be read while the block
  // appends to it.
  std::vector<kr::Ref<const RZNotification>> notifications() {
    std::lock_guard guard(lock_);
    return notifications_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<kr::Ref<const RZNotification>> notifications_;
};

TEST(RZNotification, HoldsItsNameObjectAndCopiesOfItsUserInfo) {
  kr::Ref<KRMutableDictionaryRef> info = kr::adopt(KRDictionaryCreateMutable(
      nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(info, KRSTR("n"), num(1));
  kr::Ref<KRStringRef> object = str("sender");
  kr::Ref<const RZNotification> n = RZNotification::notificationWithName(
      KRSTR("com.orvane.Quaybell.applicationRegistered"), rz::object(object.get()), info);
  ASSERT_TRUE(n);
  EXPECT_TRUE(rz::isKindOf(n.get(), RZNotification::staticClass()));
  EXPECT_EQ(oztest::text(n->name()), "com.orvane.Quaybell.applicationRegistered");
  // The object is compared by address: the notification holds the very sender it was given, unlike
  // the user info, which it copies.
  EXPECT_EQ(n->object(), rz::object(object.get()));
  KRDictionarySetValue(info, KRSTR("n"), num(2));
  EXPECT_TRUE(KREqual(n->userInfo(), dict({{"n", rz::object(num(1).get())}}).get())) << "changing the original changes nothing";
  // Copying gives back the same object and not a second one.
  EXPECT_EQ(n->copy().get(), n.get());

  kr::Ref<const RZNotification> bare = RZNotification::notificationWithName(KRSTR("x"));
  EXPECT_EQ(bare->object(), nullptr);
  EXPECT_EQ(bare->userInfo(), nullptr);
  EXPECT_FALSE(RZNotification::notificationWithName(nullptr));
  // Equality goes by identity, so two notifications with the same name and nothing else still
  // differ.
  EXPECT_FALSE(KREqual(bare.get(), RZNotification::notificationWithName(KRSTR("x")).get())) << "two notifications";
}

TEST(RZDistributedNotificationCenter, PostsOfAnotherProcessReachObserversAsNotifications) {
  RZDistributedNotificationCenter* center = RZDistributedNotificationCenter::defaultCenter();
  EXPECT_EQ(center, RZDistributedNotificationCenter::defaultCenter());
  // Both observers share one serial queue, so their blocks run one at a time.
  dispatch::Queue queue = dispatch::Queue::serial("rz.test.distributed");
  Seen removed, registered;
  kr::Ref<const RZObject> removal =
      center->addObserverForName(KRSTR("com.orvane.Quaybell.applicationUnregistered"), queue, removed.block());
  kr::Ref<const RZObject> registration =
      center->addObserverForName(KRSTR("com.orvane.Quaybell.applicationRegistered"), queue, registered.block());
  ASSERT_TRUE(removal && registration);

  // Both observers are registered before the child starts, so its post cannot come too early for
  // them. runSelf gives the child's exit status, so the post is already made when the wait below
  // begins.
  EXPECT_EQ(qbtest::runSelf({"QB_TEST_ROLE=postRemoval"}).exitStatus, 0);
  ASSERT_TRUE(removed.waitFor(1));
  // The vector returned here is a temporary, but n stays valid because removed keeps its own
  // reference to the notification.
  const RZNotification* n = removed.notifications()[0].get();
  EXPECT_EQ(oztest::text(n->name()), "com.orvane.Quaybell.applicationUnregistered");
  EXPECT_EQ(n->object(), nullptr);
  EXPECT_TRUE(KREqual(n->userInfo(), removalInfo().get()));
  EXPECT_TRUE(registered.notifications().empty()) << "another name";

  // The blocks point into removed and registered, so the observers are taken away before those two
  // go out of scope.
  center->removeObserver(removal.get());
  center->removeObserver(registration.get());
}

TEST(RZDistributedNotificationCenter, PostsInThisProcessAndRemovedObservers) {
  RZDistributedNotificationCenter* center = RZDistributedNotificationCenter::defaultCenter();
  dispatch::Queue queue = dispatch::Queue::serial("rz.test.local");
  Seen seen;
  kr::Ref<const RZObject> observer =
      center->addObserverForName(KRSTR("com.orvane.Quaybell.pluginsunregistered"), queue, seen.block());
  ASSERT_TRUE(observer);

  kr::Ref<KRDictionaryRef> share = dict({{"KRBundleIdentifier", rz::object(str("com.example.Share").get())}});
  kr::Ref<KRDictionaryRef> plugins = dict({{"6F1C3A52-92B4-4E1D-8D0A-2C5B7E9F1A03", rz::object(share.get())}});
  kr::Ref<const RZNotification> posted =
      RZNotification::notificationWithName(KRSTR("com.orvane.Quaybell.pluginsunregistered"), nullptr, plugins);
  EXPECT_EQ(center->postNotification(posted.get(), RZDistributedNotificationPostToAllSessions), NOTIFY_STATUS_OK);
  // An empty block on the serial queue returns after the blocks queued before it. Had the post not
  // queued its delivery before returning, the count below would be 0.
  queue.sync([] {});
  ASSERT_EQ(seen.notifications().size(), 1u) << "delivered before the post returned";
  EXPECT_NE(seen.notifications()[0].get(), posted.get()) << "observers get a notification of their own";
  EXPECT_TRUE(KREqual(seen.notifications()[0]->userInfo(), plugins.get()));
  // A post without user info is valid and arrives with a null userInfo, not with an empty
  // dictionary.
  EXPECT_EQ(center->postNotificationName(KRSTR("com.orvane.Quaybell.pluginsunregistered"), nullptr, nullptr),
            NOTIFY_STATUS_OK);
  ASSERT_TRUE(seen.waitFor(2));
  EXPECT_EQ(seen.notifications()[1]->userInfo(), nullptr);

  // What cannot travel is refused and reaches nobody.
  EXPECT_EQ(center->postNotificationName(KRSTR("com.orvane.Quaybell.pluginsunregistered"),
                                         rz::object(str("sender").get()), nullptr),
            NOTIFY_STATUS_INVALID_REQUEST);
  EXPECT_EQ(center->postNotificationName(nullptr, nullptr, nullptr), NOTIFY_STATUS_INVALID_NAME);
  EXPECT_EQ(center->postNotificationName(KRSTR("a/b"), nullptr, nullptr), NOTIFY_STATUS_INVALID_NAME);
  // A URL is an ordinary object but not one a payload can carry, so the post fails on its content
  // although name and sender are fine.
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("file:///"), nullptr));
  EXPECT_EQ(center->postNotificationName(KRSTR("com.orvane.Quaybell.pluginsunregistered"), nullptr,
                                         dict({{"url", rz::object(url.get())}})),
            NOTIFY_STATUS_INVALID_PAYLOAD);
  EXPECT_EQ(center->postNotification(nullptr), NOTIFY_STATUS_INVALID_REQUEST);
  // A missing name, an empty queue and a null block each give an empty token, so the token tells
  // whether the observer was added.
  EXPECT_FALSE(center->addObserverForName(nullptr, queue, seen.block()));
  EXPECT_FALSE(center->addObserverForName(KRSTR("x"), dispatch::Queue(), seen.block()));
  EXPECT_FALSE(center->addObserverForName(KRSTR("x"), queue, nullptr));

  center->removeObserver(observer.get());
  center->removeObserver(observer.get());  // once is enough; again changes nothing
  center->removeObserver(posted.get());    // not a token
  // Posting with no observer left is still a success; the status speaks of the post and not of its
  // delivery.
  EXPECT_EQ(center->postNotificationName(KRSTR("com.orvane.Quaybell.pluginsunregistered"), nullptr, plugins),
            NOTIFY_STATUS_OK);
  // Lets a delivery that was wrongly queued run before the count is taken. The count of 2 also
  // covers the refused posts above, since one of them getting through would have raised it.
  queue.sync([] {});
  EXPECT_EQ(seen.notifications().size(), 2u) << "a removed observer hears nothing";
}

}  // namespace
