// The progress object: counts, a user-info dictionary and the controls, each
// under the object's own lock.
#include "Ostrabase/RZProgress.h"

#include "Ostrabase/RZClass.h"

// Keeps the state of a task: two counts, three capability flags, the paused and cancelled flags
// and a dictionary. Each accessor takes lock_ for its own duration, so single calls are consistent
// but a pair of calls is not one step. pause, resume and cancel only set flags here; whoever does
// the work has to read them.
RZ_REGISTER_CLASS(RZProgress, RZObject);

const KRStringRef RZProgressCategoryKey = KRSTR("RZProgressCategoryKey");

// Copies userInfo, so later changes to the caller's dictionary do not show. Null gives an empty
// dictionary, so the other methods can use userInfo_ without a check.
kr::Ref<RZProgress> RZProgress::initWithParent(const RZProgress*, KRDictionaryRef userInfo) {
  kr::Ref<RZProgress> progress = kr::Ref<RZProgress>::adopt(new RZProgress());
  progress->userInfo_ =
      userInfo ? kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, userInfo))
               : kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                     &kKRTypeDictionaryValueCallBacks));
  return progress;
}

// Hands out a copy, which the caller can read without the lock while others go on changing the
// original.
kr::Ref<KRDictionaryRef> RZProgress::userInfo() const {
  std::lock_guard<std::mutex> guard(lock_);
  return kr::adopt(KRDictionaryCreateCopy(nullptr, userInfo_.get()));
}

// A null value removes the key; a null key is ignored.
void RZProgress::setUserInfoObject(const kr::Object* value, KRStringRef key) const {
  if (!key) return;
  std::lock_guard<std::mutex> guard(lock_);
  if (value)
    KRDictionarySetValue(userInfo_.get(), key, value);
  else
    KRDictionaryRemoveValue(userInfo_.get(), key);
}

int64_t RZProgress::totalUnitCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return total_;
}
// Takes any value, negative ones too; fractionCompleted copes with them.
void RZProgress::setTotalUnitCount(int64_t count) const {
  std::lock_guard<std::mutex> guard(lock_);
  total_ = count;
}
int64_t RZProgress::completedUnitCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return completed_;
}
void RZProgress::setCompletedUnitCount(int64_t count) const {
  std::lock_guard<std::mutex> guard(lock_);
  completed_ = count;
}
// Reads both counts under one lock, so they belong together. A total of zero or less gives 0
// instead of a division by zero, 3 of 4 gives 0.75, and 150 of 100 is cut to 1.
double RZProgress::fractionCompleted() const {
  std::lock_guard<std::mutex> guard(lock_);
  if (total_ <= 0 || completed_ <= 0) return 0.0;
  const double fraction = double(completed_) / double(total_);
  return fraction > 1.0 ? 1.0 : fraction;
}

bool RZProgress::isPausable() const {
  std::lock_guard<std::mutex> guard(lock_);
  return pausable_;
}
void RZProgress::setPausable(bool pausable) const {
  std::lock_guard<std::mutex> guard(lock_);
  pausable_ = pausable;
}
bool RZProgress::isCancellable() const {
  std::lock_guard<std::mutex> guard(lock_);
  return cancellable_;
}
void RZProgress::setCancellable(bool cancellable) const {
  std::lock_guard<std::mutex> guard(lock_);
  cancellable_ = cancellable;
}
bool RZProgress::isPrioritizable() const {
  std::lock_guard<std::mutex> guard(lock_);
  return prioritizable_;
}
void RZProgress::setPrioritizable(bool prioritizable) const {
  std::lock_guard<std::mutex> guard(lock_);
  prioritizable_ = prioritizable;
}
bool RZProgress::isPaused() const {
  std::lock_guard<std::mutex> guard(lock_);
  return paused_;
}
bool RZProgress::isCancelled() const {
  std::lock_guard<std::mutex> guard(lock_);
  return cancelled_;
}
void RZProgress::pause() const {
  std::lock_guard<std::mutex> guard(lock_);
  paused_ = true;
}
void RZProgress::resume() const {
  std::lock_guard<std::mutex> guard(lock_);
  paused_ = false;
}
// resume() clears only paused_, so a cancelled progress stays cancelled.
void RZProgress::cancel() const {
  std::lock_guard<std::mutex> guard(lock_);
  cancelled_ = true;
}
