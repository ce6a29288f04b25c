// RZProgress.h — the object library's progress object: a count of units done
// out of a total, a user-info dictionary that describes the work, and the
// controls a publisher offers (pause, cancel, prioritise).
//
// What it guarantees:
// - Every member may be called from any thread; one lock per object guards
//   its state. userInfo() answers an immutable snapshot.
// - fractionCompleted is completed / total, 0 while the total is not above 0,
//   and never above 1.
// - pause() and cancel() take effect whatever the pausable and cancellable
//   flags say (they tell an observer what to offer, not what the object
//   refuses); resume() clears a pause.
#pragma once

#include <cstdint>
#include <mutex>

#include "Kelvane/KRDictionary.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"

class KR_EXPORT RZProgress final : public RZObject {
  RZ_DECLARE_CLASS(RZProgress);

  // A progress with the entries of userInfo (null: none); parent is accepted
  // and not kept: this platform has no progress tree.
  static kr::Ref<RZProgress> initWithParent(const RZProgress* parent, KRDictionaryRef userInfo);

  // ---- Description of the work ----
  kr::Ref<KRDictionaryRef> userInfo() const;
  // Sets (value null: removes) the entry.
  void setUserInfoObject(const kr::Object* value, KRStringRef key) const;

  // ---- Counts ----
  int64_t totalUnitCount() const;
  void setTotalUnitCount(int64_t count) const;
  int64_t completedUnitCount() const;
  void setCompletedUnitCount(int64_t count) const;
  double fractionCompleted() const;

  // ---- Controls ----
  bool isPausable() const;
  void setPausable(bool pausable) const;
  bool isCancellable() const;
  void setCancellable(bool cancellable) const;
  bool isPrioritizable() const;
  void setPrioritizable(bool prioritizable) const;
  bool isPaused() const;
  bool isCancelled() const;
  void pause() const;
  void resume() const;
  void cancel() const;

 private:
  RZProgress() = default;
  mutable std::mutex lock_;  // guards the fields below; nothing nests inside
  mutable kr::Ref<KRMutableDictionaryRef> userInfo_;
  mutable int64_t total_ = 0;
  mutable int64_t completed_ = 0;
  mutable bool pausable_ = false, cancellable_ = false, prioritizable_ = false;
  mutable bool paused_ = false, cancelled_ = false;
};

KR_EXTERN_C_BEGIN
// The user-info key that names the kind of work a progress stands for.
KR_EXPORT extern const KRStringRef RZProgressCategoryKey;
KR_EXTERN_C_END
