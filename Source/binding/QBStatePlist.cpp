// One property-list file of daemon state, validated on load and replaced
// atomically on save.
#include "binding/QBStatePlist.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Kelvane/KRData.h"
#include "Kelvane/KRFileAtomic.h"
#include "Kelvane/KRFileRead.h"
#include "Quaybell/base/QBLogging.h"
#include "base/QBErrors.h"

namespace Quaybell {

namespace {

using kr::Ref;

// State files are small; a larger one is not ours and is never read whole.
constexpr size_t kMaxStateFileSize = 64 << 20;

// Holds one property list in memory on behalf of its file. Each public operation takes the lock
// and passes the guard on to the private load and save steps, which rely on it. The list is loaded
// on first need; modify swaps in a new list, while modifyInPlace turns the cached one into a
// mutable dictionary once and edits that. Either marks the state dirty, then writes at once or
// leaves the write to save(), depending on the behavior chosen at construction.
const Log::Handle& log() { return *_QBDefaultLog(); }

// A null URL or one without a path gives an empty string, which the load and save steps report as
// EINVAL.
std::string pathOf(KRURLRef url) {
  if (!url) return {};
  Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  return path ? std::string(kr::utf8(path.get())) : std::string();
}

Ref<const RZError> posixError(int number, const char* function, int32_t line, std::string_view description) {
  return makeRZErrorWithDebugDescription(RZPOSIXErrorDomain, number, function, line, description);
}

}  // namespace

QBStatePlist::QBStatePlist(KRURLRef fileURL, SaveBehavior behavior, Validator validator)
    : url_(fileURL), validator_(std::move(validator)), behavior_(behavior) {}

// The unused guard parameter makes a caller show that it holds the lock. The returned pointer is
// borrowed from cached_ and is good only until the cache changes.
KRPropertyListRef QBStatePlist::loadIfNeeded(const Guard&, Ref<const RZError>* outError) {
  // A hit leaves *outError alone, so callers start with an empty error.
  if (cached_) return cached_.get();
  const std::string path = pathOf(url_.get());
  if (!staleRemoved_) {
    // The temporary file of an older writer's interrupted save: never read,
    // it may hold anything up to a torn half.
    staleRemoved_ = true;
    if (!path.empty()) (void)::unlink((path + ".safesave").c_str());
  }
  std::vector<uint8_t> bytes;
  // The limit is 64 << 20, or 67108864 bytes. A non-zero code enters the branch, and the cache
  // stays empty for the next call to try again.
  if (int error = path.empty() ? EINVAL : kr::readPathBounded(path, kMaxStateFileSize, bytes)) {
    if (outError) *outError = posixError(error, "loadIfNeeded", __LINE__, "read failed");
    return nullptr;
  }
  Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes.data(), KRIndex(bytes.size())));
  KRStringRef parseError = nullptr;
  Ref<KRPropertyListRef> list =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, &parseError));
  // Adopted before the result is tested, so the text is released on both paths.
  Ref<KRStringRef> parseText = kr::adopt(parseError);
  if (!list) {
    if (outError)
      *outError = makeRZErrorWithDebugDescription(RZMochrelErrorDomain, RZPropertyListReadCorruptError, "loadIfNeeded",
                                                  __LINE__, parseText ? kr::utf8(parseText.get()) : "parse failed");
    return nullptr;
  }
  // An empty validator counts as a refusal: an object built without one does not load its file.
  if (!validator_ || !validator_(list.get())) {
    if (outError)
      *outError = makeRZErrorWithDebugDescription(RZMochrelErrorDomain, 4864, "loadIfNeeded", 22,
                                                  "parsed plist failed validation");
    return nullptr;
  }
  // Stored only after parsing and validation have passed, so a list that came from the file has
  // been checked.
  cached_ = list;
  return cached_.get();
}

Ref<const RZError> QBStatePlist::saveToDisk(const Guard&) {
  KRStringRef writeError = nullptr;
  Ref<KRDataRef> data =
      kr::adopt(KRPropertyListCreateData(nullptr, cached_.get(), kKRPropertyListBinaryFormat_v1_0, 0, &writeError));
  Ref<KRStringRef> writeText = kr::adopt(writeError);
  if (!data)
    return makeRZErrorWithDebugDescription(RZMochrelErrorDomain, RZPropertyListWriteInvalidError, "saveToDisk",
                                           __LINE__, writeText ? kr::utf8(writeText.get()) : "serialisation failed");
  const std::string path = pathOf(url_.get());
  const std::string_view bytes(reinterpret_cast<const char*>(KRDataGetBytePtr(data.get())),
                               size_t(KRDataGetLength(data.get())));
  // Synced before and after the rename: a crash leaves the old file or the
  // new one, never an empty one.
  if (int error = path.empty() ? EINVAL : kr::writeFileAtomically(path, bytes, 0744))
    return posixError(error, "saveToDisk", 52, "atomic write failed");
  // Reached only after a successful write. The earlier returns leave the flag set, and save() can
  // try again.
  dirty_ = false;
  return nullptr;
}

Ref<KRPropertyListRef> QBStatePlist::read(Ref<const RZError>* outError) {
  Guard guard(lock_);
  Ref<const RZError> error;
  KRPropertyListRef list = loadIfNeeded(guard, &error);
  // Also clears an old error in the caller's variable when the load succeeds.
  if (outError) *outError = error;
  // A list changed in place goes out as a copy that later changes leave alone.
  if (list && cachedIsMutable_)
    return kr::adopt(KRPropertyListCreateDeepCopy(nullptr, list, kKRPropertyListImmutable));
  // An immutable list is shared by reference, with no copy.
  return Ref<KRPropertyListRef>(list);
}

void QBStatePlist::inspect(const std::function<void(KRPropertyListRef, const RZError*)>& block) {
  Guard guard(lock_);
  Ref<const RZError> error;
  KRPropertyListRef list = loadIfNeeded(guard, &error);
  block(list, error.get());
}

Ref<const RZError> QBStatePlist::modifyInPlace(const Change& change) {
  Guard guard(lock_);
  Ref<const RZError> loadError;
  KRPropertyListRef loaded = loadIfNeeded(guard, &loadError);
  if (!cachedIsMutable_) {
    // Once: the loaded dictionary (or a new one) becomes the one edited.
    const bool isDictionary = loaded && KRGetTypeID(loaded) == KRDictionaryGetTypeID();
    Ref<KRMutableDictionaryRef> top = kr::adopt(
        isDictionary ? KRDictionaryCreateMutableCopy(nullptr, 0, static_cast<KRDictionaryRef>(static_cast<const void*>(loaded)))
                     : KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    // A list of another kind stays cached as it is and the change is not called.
    if (loaded && !isDictionary) return nullptr;  // not a state of dictionaries: nothing to edit
    cached_ = Ref<KRPropertyListRef>(static_cast<KRPropertyListRef>(static_cast<const void*>(top.get())));
    // From here on read() makes a deep copy on each call, until modify() puts its own list in the
    // cache.
    cachedIsMutable_ = true;
  }
  KRMutableDictionaryRef top = const_cast<KRMutableDictionaryRef>(
      static_cast<KRDictionaryRef>(static_cast<const void*>(cached_.get())));
  // The change also runs after a failed load, with an empty dictionary and the error, and must
  // decide whether starting afresh is right.
  if (!change(top, loadError.get())) return nullptr;
  // Set before the write, so a failed immediate write remains pending for save().
  dirty_ = true;
  if (behavior_ == SaveBehavior::Deferred) return nullptr;
  Ref<const RZError> error = saveToDisk(guard);
  if (error) QB_LOG_ERROR(log(), "couldn't write plist: %@", error.get());
  return error;
}

Ref<const RZError> QBStatePlist::modify(const Transform& transform) {
  Guard guard(lock_);
  Ref<const RZError> loadError;
  // Keeps the old list alive for the comparison below, after cached_ has been replaced.
  Ref<KRPropertyListRef> before(loadIfNeeded(guard, &loadError));
  Ref<KRPropertyListRef> after = transform(before.get(), loadError.get());
  if (!after) {
    if (before) {
      QB_LOG_FAULT(log(), "transform lost the plist object!");
      // Both are reset together. The next load caches an immutable list, and a flag left true
      // would make modifyInPlace edit it as a mutable dictionary.
      cached_ = nullptr;
      cachedIsMutable_ = false;
    }
    return nullptr;
  }
  cached_ = after;
  cachedIsMutable_ = false;
  // With nothing loaded before, the result counts as a change even if it is an empty list.
  if (before && KREqual(before.get(), after.get())) return nullptr;
  dirty_ = true;
  if (behavior_ == SaveBehavior::Deferred) return nullptr;
  Ref<const RZError> error = saveToDisk(guard);
  if (error) QB_LOG_ERROR(log(), "couldn't write plist: %@", error.get());
  return error;
}

Ref<const RZError> QBStatePlist::save() {
  Guard guard(lock_);
  // Without a cached list there is nothing to serialise, whatever the flag says.
  if (!dirty_ || !cached_) return nullptr;
  Ref<const RZError> error = saveToDisk(guard);
  if (error) QB_LOG_ERROR(log(), "Couldn't write state plist to %@: %@", url_.get(), error.get());
  return error;
}

}  // namespace Quaybell
