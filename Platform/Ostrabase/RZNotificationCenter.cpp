// The process-local notification center (see RZNotificationCenter.h).
#include "Ostrabase/RZNotificationCenter.h"

#include "Kelvane/KRString.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// One observer: its name (null for every name), its block, and whether it
// was removed.
struct Entry {
  kr::Ref<KRStringRef> name;
  RZNotificationCenter::Block block;
  // Atomic because postNotification reads it after releasing gLock, possibly while another thread
  // is removing the observer.
  std::atomic<bool> removed{false};
};

// The token given to the caller. It shares the entry with the list, so dropping the token does not
// unregister the block; only removeObserver does.
class Observation final : public RZObject {
  RZ_DECLARE_CLASS(Observation);

  explicit Observation(std::shared_ptr<Entry> entry) noexcept : entry_(std::move(entry)) {}
  const std::shared_ptr<Entry>& entry() const noexcept { return entry_; }

 private:
  ~Observation() override = default;
  std::shared_ptr<Entry> entry_;
};

std::mutex gLock;  // guards gEntries; never held while a block runs
std::vector<std::shared_ptr<Entry>>& entries() {
  // Allocated once and never freed, so the list stays usable while other static objects are
  // destroyed at exit.
  static auto* list = new std::vector<std::shared_ptr<Entry>>();
  return *list;
}

}  // namespace

RZ_REGISTER_CLASS_NAMED(Observation, RZObject, "_RZNotificationObservation");
RZ_REGISTER_CLASS(RZNotificationCenter, RZObject);

RZNotificationCenter* RZNotificationCenter::defaultCenter() {
  static RZNotificationCenter* const center = new RZNotificationCenter;
  return center;
}

void RZNotificationCenter::postNotification(const RZNotification* notification) const {
  if (!notification) return;
  // Matching entries are copied under the lock and called after it is released. A block can
  // therefore add or remove observers or post again without deadlocking, and the shared pointers
  // keep an entry alive if it is removed meanwhile. Observers added during a post do not receive
  // that notification.
  std::vector<std::shared_ptr<Entry>> observers;
  {
    std::lock_guard<std::mutex> guard(gLock);
    for (const std::shared_ptr<Entry>& entry : entries())
      if (!entry->name || KREqual(entry->name.get(), notification->name())) observers.push_back(entry);
  }
  // If the first block removes the second observer, the second is skipped although it is in the
  // copy. A block that has already started runs to its end, as removal does not wait for it.
  for (const std::shared_ptr<Entry>& entry : observers)
    if (!entry->removed.load(std::memory_order_acquire)) entry->block(notification);
}

void RZNotificationCenter::postNotificationName(KRStringRef name, const kr::Object* object,
                                                KRDictionaryRef userInfo) const {
  kr::Ref<const RZNotification> notification = RZNotification::notificationWithName(name, object, userInfo);
  postNotification(notification.get());
}

kr::Ref<const RZObject> RZNotificationCenter::addObserverForName(KRStringRef name, Block block) const {
  if (!block) return nullptr;
  auto entry = std::make_shared<Entry>();
  // A null name is left unset and matches every notification.
  if (name) entry->name = kr::adopt(KRStringCreateCopy(nullptr, name));
  entry->block = std::move(block);
  {
    std::lock_guard<std::mutex> guard(gLock);
    entries().push_back(entry);
  }
  return kr::Ref<const RZObject>::adopt(new Observation(std::move(entry)));
}

void RZNotificationCenter::removeObserver(const RZObject* observer) const {
  const Observation* observation = rz::cast<Observation>(observer);
  if (!observation) return;
  std::lock_guard<std::mutex> guard(gLock);
  // The flag reaches posts that already copied the entry, and erasing it hides it from later ones.
  // Removing the same observer twice does no harm, since the search then finds nothing.
  observation->entry()->removed.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<Entry>>& list = entries();
  for (auto it = list.begin(); it != list.end(); ++it)
    if (*it == observation->entry()) {
      list.erase(it);
      break;
    }
}
