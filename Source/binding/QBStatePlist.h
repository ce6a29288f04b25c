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

#include "Kelvane/KRDictionary.h"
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

  // The same for a state whose top level is a dictionary, changed where it
  // lies instead of replaced: the change (returning whether it changed
  // anything) edits the loaded dictionary, or a new empty one when nothing
  // could be loaded. Marks dirty (and, immediate, writes) only when it
  // changed something. Each change costs what it edits, not the size of the
  // whole state.
  using Change = std::function<bool(KRMutableDictionaryRef top, const RZError* loadError)>;
  kr::Ref<const RZError> modifyInPlace(const Change& change);
  // Calls the block under the lock with the list (null with the load error):
  // a reader of a state changed in place sees it whole. The block must not
  // keep the list.
  void inspect(const std::function<void(KRPropertyListRef list, const RZError* loadError)>& block);

  KRURLRef fileURL() const noexcept { return url_.get(); }

 private:
  using Guard = std::lock_guard<unfair_lock_mutex>;
  KRPropertyListRef loadIfNeeded(const Guard&, kr::Ref<const RZError>* outError);
  kr::Ref<const RZError> saveToDisk(const Guard&);

  kr::Ref<KRURLRef> url_;
  unfair_lock_mutex lock_;
  Validator validator_;
  kr::Ref<KRPropertyListRef> cached_;
  // Whether cached_ is a mutable dictionary of modifyInPlace (never handed
  // out as it is).
  bool cachedIsMutable_ = false;
  SaveBehavior behavior_;
  bool dirty_ = false;
  bool staleRemoved_ = false;
};

}  // namespace Quaybell
