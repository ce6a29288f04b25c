// The base class of icon bindings: counts and handle (kept by the manager),
// the cached flattened form, the override, the badge, validation and the
// description.
#include "Quaybell/icons/Binding.h"

#include <cmath>
#include <cstdlib>

#include "Kelvane/KRURLResources.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/icons/BindingCoding.h"
#include "Quaybell/icons/BindingManager.h"
#include "icons/BindingSupport.h"
#include "icons/BindingServices.h"

namespace Quaybell::Icons {

// One shared instance, made on the first call. Its entries may be empty, so callers test each one
// before use and otherwise fall back to a default.
BindingServices& bindingServices() {
  static BindingServices services;
  return services;
}

// Reads the override and then the badge, the order in which encode writes them. The magic, version
// and class that encode puts first must already have been consumed. The decoded override is owned
// here and released by the destructor.
Binding::Binding(BindingDecoder* decoder) {
  override_ = decoder->decodeBinding();
  setBadge(decoder->decodeUInt64());
}

Binding::~Binding() {
  if (KRDataRef data = cachedData_.load(std::memory_order_acquire)) KRRelease(data);
  if (override_) BindingManager::Release(override_, false);
}

void Binding::setBadge(uint64_t badge) { badge_ = badge; }

void Binding::encode(BindingEncoder* encoder) const {
  // The order of these writes is the data format; a change here needs the same change on the
  // decoding side.
  encoder->encodeUInt32(kBindingDataMagic);
  encoder->encodeUInt32(kBindingDataVersion);
  encoder->encodeBindingClass(getBindingClass());
  Binding* over = copyOverride();
  encoder->encodeBinding(over);
  if (over) BindingManager::Release(over, false);
  encoder->encodeUInt64(getBadge());
}

// Without a storeGeneration service the token records 0. _getValidationState then also compares
// with 0, so such a token stays current.
void Binding::_generateValidationToken(QBContext* context, QBBindingValidationToken* token) {
  const auto& services = bindingServices();
  token->storeGeneration = services.storeGeneration ? services.storeGeneration(context) : 0;
}

QBBindingValidationState Binding::_getValidationState(QBContext* context, QBBindingValidationToken* token) {
  const auto& services = bindingServices();
  const uint32_t generation = services.storeGeneration ? services.storeGeneration(context) : 0;
  // Tests for equality, not order: a token made at generation 7 is invalid at 8 and would be at 6
  // too.
  return generation == token->storeGeneration ? kQBBindingValidationStateCurrent : kQBBindingValidationStateInvalid;
}

KRStringRef Binding::copyHandleDesc(const char* className) const {
  return createFormat("%s [0x%lx]", className, static_cast<unsigned long>(iconRef_));
}

KRStringRef Binding::copyFormattingDesc(KRDictionaryRef) const { return copyHandleDesc("Binding"); }
KRStringRef Binding::copyDebugDesc() const { return copyFormattingDesc(nullptr); }

// Uses the same two values as equal, so equal bindings hash alike. A class value of 5 with badge 1
// gives 4. The override takes part in neither.
uint64_t Binding::hash() const { return static_cast<uint32_t>(getBindingClass()) ^ getBadge(); }

bool Binding::equal(const Binding& other) const {
  return this == &other || (getBindingClass() == other.getBindingClass() && getBadge() == other.getBadge());
}

// Replaces the override, or clears it when other is null. Refused requests are logged and leave
// the current override in place.
void Binding::overrideWithBinding(Binding* other) {
  if (other == this) {
    kr::Ref<KRStringRef> desc = kr::Ref<KRStringRef>::adopt(copyFormattingDesc(nullptr));
    QB_LOG_ERROR(_QBBindingLog(), "Overiding binding with self: %@.", desc.get());
    return;
  }
  // An override whose own chain leads back here would make every walk of
  // the chain (caching profile, flattening, icon resources) endless.
  if (other && other->reaches(this)) {
    kr::Ref<KRStringRef> desc = kr::Ref<KRStringRef>::adopt(copyFormattingDesc(nullptr));
    kr::Ref<KRStringRef> otherDesc = kr::Ref<KRStringRef>::adopt(other->copyFormattingDesc(nullptr));
    QB_LOG_ERROR(_QBBindingLog(), "Refusing to override binding %@ with %@, which leads back to it.", desc.get(),
                 otherDesc.get());
    return;
  }
  // Retained before it is published, so the reference held by override_ exists by the time another
  // thread can read it.
  if (other) BindingManager::Retain(other, false);
  Binding* previous;
  {
    dispatch::UnfairLock::Guard guard(overrideLock_);
    previous = override_;
    override_ = other;
  }
  // Released after the lock is dropped, so that whatever the release sets off does not run under
  // overrideLock_.
  if (previous) BindingManager::Release(previous, false);
}

// The retain happens under the lock; otherwise another thread could swap the override out and
// release it between the read and the retain. The caller must release the result.
Binding* Binding::copyOverride() const {
  dispatch::UnfairLock::Guard guard(overrideLock_);
  return override_ ? BindingManager::Retain(override_, false) : nullptr;
}

// The last binding in the override chain decides: if A is overridden by B and B by C, the result
// is C's profile. Each step retains the following binding before releasing the current one.
uint32_t Binding::getCacheingProfile() const {
  uint32_t profile = _getCacheingProfile();
  Binding* next = copyOverride();
  while (next) {
    profile = next->_getCacheingProfile();
    Binding* after = next->copyOverride();
    BindingManager::Release(next, false);
    next = after;
  }
  return profile;
}

namespace {
// State of one depth-first search; depth is the number of bindings on the current path, not the
// number visited.
struct ReachSearch {
  const Binding* target;
  int depth;
  bool found;
};
// Bounds the recursion. A binding 65 steps from the start counts as a hit, so an override chain
// too deep to search is refused rather than accepted unchecked.
constexpr int kMaximumReachDepth = 64;

void reachStep(const Binding* binding, void* context);

// Searches the override first, then the other bindings held. The early return comes before depth
// is raised, which keeps the increments and decrements paired.
bool reachesFrom(const Binding* from, ReachSearch& search) {
  if (from == search.target || search.depth > kMaximumReachDepth) return true;
  ++search.depth;
  if (Binding* over = from->copyOverride()) {
    reachStep(over, &search);
    BindingManager::Release(over, false);
  }
  if (!search.found) from->forEachHeldBinding(reachStep, &search);
  --search.depth;
  return search.found;
}

// Has the callback form forEachHeldBinding takes. It cannot stop that iteration, so once found is
// set the remaining calls do nothing.
void reachStep(const Binding* binding, void* context) {
  auto& search = *static_cast<ReachSearch*>(context);
  if (!search.found && binding && reachesFrom(binding, search)) search.found = true;
}
}  // namespace

bool Binding::reaches(const Binding* target) const {
  ReachSearch search{target, 0, false};
  return reachesFrom(this, search);
}

// The base reports nothing, as its override is followed separately. A type that holds further
// bindings has to report them here, or reaches misses cycles that run through them.
void Binding::forEachHeldBinding(void (*)(const Binding*, void*), void*) const {}

// Flattens the binding on first use and keeps the result. The data belongs to the binding and is
// returned without a retain, so a caller that needs it longer than the binding must retain it.
KRDataRef Binding::getDataRepresentation(uint64_t options) const {
  if (KRDataRef data = cachedData_.load(std::memory_order_acquire)) return data;
  dispatch::UnfairLock::Guard guard(lock_);
  // Another thread may have stored the data while this one waited. The lock already orders that
  // store, so a relaxed load is enough.
  if (KRDataRef data = cachedData_.load(std::memory_order_relaxed)) return data;
  KRMutableDataRef data = KRDataCreateMutable(kKRAllocatorDefault, 0);
  BindingEncoder encoder(data, options);
  encode(&encoder);
  // Stored only after encoding is complete; the release order lets readers that skip the lock see
  // finished bytes.
  cachedData_.store(data, std::memory_order_release);
  return data;
}

QBBindingValidationToken Binding::getValidationToken() {
  QBBindingValidationToken token;
  QBContext context;
  if (!openValidationContext(&context)) {
    QB_LOG_ERROR(_QBBindingLog(), "_QBContextInit failed");
    // When no context opens, the caller gets a default-constructed token and only the log shows
    // the failure.
    return token;
  }
  _generateValidationToken(&context, &token);
  closeValidationContext(&context);
  return token;
}

QBBindingValidationState Binding::getValidationState(QBBindingValidationToken& token) {
  QBContext context;
  // A state that cannot be checked counts as invalid, not as current.
  if (!openValidationContext(&context)) return kQBBindingValidationStateInvalid;
  const QBBindingValidationState state = _getValidationState(&context, &token);
  closeValidationContext(&context);
  return state;
}

// Returns true on success on both routes; _QBContextInit reports success as 0. Each context opened
// here must go to closeValidationContext, and a service that replaces one of the pair should suit
// the other.
bool openValidationContext(QBContext* context) {
  const auto& services = bindingServices();
  if (services.openContext) return services.openContext(context);
  return _QBContextInit(context) == 0;
}

void closeValidationContext(QBContext* context) {
  const auto& services = bindingServices();
  if (services.closeContext)
    services.closeContext(context);
  else
    _QBContextDestroy(context);
}

// The caller owns the returned string. Arguments must match the format's specifiers, since the
// compiler has no way to check them here.
KRStringRef createFormat(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  kr::Ref<KRStringRef> fmt = kr::Ref<KRStringRef>::adopt(KRStringCreateWithCString(kKRAllocatorDefault, format,
                                                                                    kKRStringEncodingUTF8));
  KRStringRef result = KRStringCreateWithFormatAndArguments(kKRAllocatorDefault, nullptr, fmt.get(), arguments);
  va_end(arguments);
  return result;
}

// Logs the failed condition and then ends the process, so code after a call may rely on the
// condition.
void requireThat(bool condition, const char* text, const char* operation) {
  if (condition) return;
  QB_LOG_FAULT(_QBBindingLog(), "Assertion failed: %s in %s", text, operation);
  abort();
}

// Two nulls are equal and one null is not; KREqual is reached only with two values. optionalHash
// gives 0 for null to agree with this.
bool optionalEqual(KRTypeRef a, KRTypeRef b) { return a == b || (a && b && KREqual(a, b)); }
uint64_t optionalHash(KRTypeRef a) { return a ? static_cast<uint64_t>(KRHash(a)) : 0; }

uint64_t timestampBits(double timestamp) {
  // The integer value of a timestamp; values that do not fit (and NaN) hash
  // as 0 instead of converting out of range.
  if (!(timestamp >= 0.0) || timestamp >= 18446744073709551616.0) return 0;
  // Drops the fraction, so 12.0 and 12.9 both give 12.
  return static_cast<uint64_t>(timestamp);
}

kr::Ref<KRDateRef> dateFromTimestamp(double timestamp) {
  return kr::Ref<KRDateRef>::adopt(KRDateCreate(kKRAllocatorDefault, timestamp));
}

// Sets ok because 0 is also a valid timestamp: only ok tells it from a missing URL or an
// unreadable date.
double contentModificationTimestamp(KRURLRef url, bool* ok) {
  KRDateRef date = nullptr;
  *ok = false;
  if (url && KRURLCopyResourcePropertyForKey(url, kKRURLContentModificationDateKey, &date, nullptr) && date) {
    const double timestamp = KRDateGetAbsoluteTime(date);
    KRRelease(date);
    *ok = true;
    return timestamp;
  }
  return 0;
}

}  // namespace Quaybell::Icons
