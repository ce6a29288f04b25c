// QBStatePlist.h — one property-list file of daemon state: loaded on first
// need and checked by a caller-given validator, kept in memory, changed
// through a transform under a lock, and written back whole, at once on every
// change or when the owner asks.
//
// What it guarantees:
// - A missing, unreadable, unparsable or invalid file is never followed: the
//   cache stays empty, read() answers null with the error, and every later
//   call reads the file again until a change replaces it.
// - A write replaces the file atomically (mode 0744): the bytes are written
//   to a new file, fsynced, and renamed over the old one, so a reader or a
//   crash sees the old file or the new one, never a mix. A failed write
//   keeps the old file and the dirty flag, so the next save tries again.
// - A ".safesave" file left beside the state file by an older writer is
//   removed unread on the first load.
// - A transform whose result equals the current list marks nothing dirty.
// Every call may come from any thread; a transform must not call back into
// the same object.
#pragma once

#include <functional>
#include <mutex>

#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBDispatchUtils.h"

namespace Quaybell {

class QBStatePlist {
 public:
  enum class SaveBehavior : uint32_t { Immediate = 0, Deferred = 1 };
  using Validator = std::function<bool(KRPropertyListRef)>;
  // (current list or null, load error or null) → the new list (owned) or null.
  using Transform = std::function<kr::Ref<KRPropertyListRef>(KRPropertyListRef, const RZError*)>;

  QBStatePlist(KRURLRef fileURL, SaveBehavior behavior, Validator validator);
  QBStatePlist(const QBStatePlist&) = delete;
  QBStatePlist& operator=(const QBStatePlist&) = delete;

  // The list, or null with *outError (when given) set to the load error.
  kr::Ref<KRPropertyListRef> read(kr::Ref<const RZError>* outError);
  // Null, or the error of an immediate write.
  kr::Ref<const RZError> modify(const Transform& transform);
  // Writes the file when it is dirty; null, or the write's error.
  kr::Ref<const RZError> save();

  KRURLRef fileURL() const noexcept { return url_.get(); }

 private:
  using Guard = std::lock_guard<unfair_lock_mutex>;
  KRPropertyListRef loadIfNeeded(const Guard&, kr::Ref<const RZError>* outError);
  kr::Ref<const RZError> saveToDisk(const Guard&);

  kr::Ref<KRURLRef> url_;
  unfair_lock_mutex lock_;
  Validator validator_;
  kr::Ref<KRPropertyListRef> cached_;
  SaveBehavior behavior_;
  bool dirty_ = false;
  bool staleRemoved_ = false;
};

}  // namespace Quaybell
