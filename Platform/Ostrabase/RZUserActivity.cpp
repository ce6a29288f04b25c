// User activities and their per-process store (see Ostrabase/RZUserActivity.h).
#include "Ostrabase/RZUserActivity.h"

#include <mutex>
#include <string>
#include <unordered_map>

// Creates user activities, each with a new UUID and a copy of its type, and keeps those added in a
// process-wide store keyed by UUID text. The store holds a reference, so an added activity lives
// at least until it is removed or replaced. One lock covers adding, removing and finding, but is
// released before a completion handler runs.
RZ_REGISTER_CLASS(RZUserActivity, RZObject);

const KRStringRef RZUserActivityTypeBrowsingWeb = kr::constantString("RZUserActivityTypeBrowsingWeb");

namespace {

struct Store {
  std::mutex lock;  // guards activities; nothing nests inside
  std::unordered_map<std::string, kr::Ref<RZUserActivity>> activities;  // by UUID text
};

Store& store() {
  static Store* shared = new Store;  // lives for the process
  return *shared;
}

std::string keyOf(KRUUIDRef uuid) {
  // A null UUID, or one whose text cannot be made, gives the empty key.
  if (!uuid) return {};
  kr::Ref<KRStringRef> text = kr::adopt(KRUUIDCreateString(nullptr, uuid));
  return text ? std::string(kr::utf8(text.get())) : std::string();
}

}  // namespace

RZUserActivity::~RZUserActivity() = default;

kr::Ref<RZUserActivity> RZUserActivity::make(KRStringRef activityType) {
  if (!activityType) return nullptr;
  kr::Ref<RZUserActivity> activity = kr::Ref<RZUserActivity>::adopt(new RZUserActivity);
  activity->uuid_ = kr::adopt(KRUUIDCreate(nullptr));
  activity->type_ = kr::adopt(KRStringCreateCopy(nullptr, activityType));
  // An activity lacking its UUID or type is never handed out.
  if (!activity->uuid_ || !activity->type_) return nullptr;
  return activity;
}

// Null clears the data.
void RZUserActivity::setData(KRDataRef data) { data_ = data ? kr::adopt(KRDataCreateCopy(nullptr, data)) : nullptr; }

void RZUserActivity::addToStore(RZUserActivity* activity) {
  if (!activity) return;
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  // Adding another activity with the same UUID replaces the earlier one.
  s.activities[keyOf(activity->uniqueIdentifier())] = kr::Ref<RZUserActivity>(activity);
}

void RZUserActivity::removeFromStore(KRUUIDRef uuid) {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  s.activities.erase(keyOf(uuid));
}

void RZUserActivity::_fetchUserActivityWithUUID(
    KRUUIDRef uuid, const std::function<void(RZUserActivity* activity, const RZError* error)>& completionHandler) {
  // Holds its own reference, so the activity survives if another thread removes it once the lock
  // is released.
  kr::Ref<RZUserActivity> found;
  {
    Store& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.activities.find(keyOf(uuid));
    if (it != s.activities.end()) found = it->second;
  }
  // The handler runs on the calling thread before this returns. As the lock is free by now, it may
  // itself add or remove activities; std::mutex cannot be locked twice by one thread.
  if (!completionHandler) return;
  if (found) {
    completionHandler(found.get(), nullptr);
    return;
  }
  // This reference is dropped on return, so a handler that keeps the error must retain it.
  kr::Ref<const RZError> error = RZError::errorWithDomain(RZMochrelErrorDomain, RZFileNoSuchFileError);
  completionHandler(nullptr, error.get());
}
