// The binding manager: bindings interned by value, handles naming a slot and
// an odd generation, three counts per binding under one lock, deletion after
// the lock is released.
#include "Quaybell/icons/BindingManager.h"

#include <deque>
#include <unordered_set>
#include <vector>

#include "Dispatch/Locks.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "binding/BindingEvaluator.h"
#include "Quaybell/icons/Binding.h"
#include "icons/BindingServices.h"
#include "icons/BindingSupport.h"

namespace Quaybell::Icons {

using Quaybell::BindingEvaluator;

namespace {

// Hash and equality look at the binding's value, not its address. The value must therefore stay
// fixed while a binding is registered, or the set could no longer find it.
struct BindingHash {
  size_t operator()(const Binding* binding) const { return static_cast<size_t>(binding->hash()); }
};
// The address test comes first because it settles the case of the same object without comparing
// values.
struct BindingEqual {
  bool operator()(const Binding* a, const Binding* b) const { return a == b || a->equal(*b); }
};

// The first handle of slot 1 is (1 << 8) + 3 = 0x103.
constexpr uint32_t kFirstGeneration = 3;

// Steps through the odd values of one byte: 3 gives ((1 + 1) & 0x7F) * 2 + 1 = 5, and 255 wraps to
// 1. The result is never 0 and never spills into the slot bits, but a slot's handles repeat after
// 128 reuses.
uint32_t nextGeneration(uint32_t generation) { return ((((generation >> 1) + 1) & 0x7F) * 2) + 1; }

}  // namespace

// The shared state, made once on first use and never destroyed.
struct BindingManagerState {
  BindingManagerState() { registered.max_load_factor(1.0f); }

  // Holds plain pointers. An entry must be erased before its binding is deleted, which release()
  // and finishRelease() ensure by their order.
  std::unordered_set<Binding*, BindingHash, BindingEqual> registered;
  // Slot n of a handle is element n - 1 here. A null element marks a slot whose binding is gone;
  // the vector never shrinks.
  std::vector<Binding*> slots;
  // Last handles of vacated slots, taken from the front and added at the back. Reusing the oldest
  // first spreads reuse over the slots and puts off the return of an old generation.
  std::deque<uint32_t> freeHandles;
  dispatch::UnfairLock lock;  // guards the fields above; nothing nests inside (bindings are deleted after it is let go)
};

namespace {

BindingManagerState& state() {
  // Initialization of a local static is thread-safe, so concurrent first calls share one object.
  // As it is never destroyed, a release during process exit still finds its lock and tables.
  static BindingManagerState* shared = new BindingManagerState;
  return *shared;
}

}  // namespace

// Operations on the state that need the binding's private fields.
class BindingManagerImpl {
 public:
  // Gives a newly registered binding its slot and handle. The caller must hold the lock and call
  // this once per binding, since the handle is overwritten without a check.
  static void addBinding(BindingManagerState& s, Binding* binding) {
    uint64_t handle;
    if (!s.freeHandles.empty()) {
      const uint32_t old = s.freeHandles.front();
      s.freeHandles.pop_front();
      const uint32_t index = (old >> 8) - 1;
      s.slots[index] = binding;
      // Keeps the slot and moves the generation on: old handle 0x203 becomes 0x205 in the same
      // slot, so holders of 0x203 no longer match.
      handle = (old & 0xFFFFFF00u) | nextGeneration(old & 0xFF);
    } else {
      s.slots.push_back(binding);
      // The size is read after the push, so slots count from 1 and no handle is 0. Callers can use
      // 0 for "no handle".
      handle = (static_cast<uint64_t>(s.slots.size()) << 8) + kFirstGeneration;
    }
    binding->iconRef_ = handle;
  }

  // Turns a handle from outside into a binding, or null if it is malformed or outdated. The
  // pointer is good only while the lock is held, unless a count is taken first.
  static Binding* findBinding(BindingManagerState& s, uint64_t handle) {
    const uint32_t slot = static_cast<uint32_t>(handle >> 8);
    // Handles below 0x100 have slot 0 and would index element -1, so they are refused before the
    // vector is touched.
    if (slot == 0 || static_cast<int32_t>(slot) < 0 || slot > s.slots.size()) return nullptr;
    Binding* binding = s.slots[slot - 1];
    // Compares the whole handle, not just its generation byte. This refuses an outdated generation
    // and also a value whose high bits were lost in the cast to 32 bits.
    if (!binding || binding->iconRef_ != handle) return nullptr;
    return binding;
  }

  static void removeBinding(BindingManagerState& s, Binding* binding) {
    const uint64_t handle = binding->iconRef_;
    const uint32_t slot = static_cast<uint32_t>(handle >> 8);
    // Proves that the slot still belongs to this binding. Without it a repeated removal could
    // empty a slot given to another binding, or queue one handle twice.
    if (slot == 0 || slot > s.slots.size() || s.slots[slot - 1] != binding) return;
    s.slots[slot - 1] = nullptr;
    // The old handle is queued unchanged, because addBinding needs its generation to work out the
    // next one.
    s.freeHandles.push_back(static_cast<uint32_t>(handle));
  }

  static void addCount(Binding* binding, bool legacy) {
    if (legacy)
      ++binding->iconRefCount_;
    else
      ++binding->bindingCount_;
  }

  // Carries the outcome out of the locked section, so that deletion and logging can wait until the
  // lock is free.
  enum class Released { Alive, Unregistered, OverReleased };

  // Lowers one count of the release's own kind: the binding count, or for a
  // legacy release the icon-reference count and then the icon-family count.
  static Released release(BindingManagerState& s, Binding* binding, bool legacy) {
    requireThat(binding != nullptr, "binding", "_release");
    // The kinds never borrow from each other. With an icon-reference count of 1 and an icon-family
    // count of 1, two legacy releases succeed and a third is an over-release, even if binding
    // counts remain.
    if (legacy && binding->iconRefCount_ > 0)
      --binding->iconRefCount_;
    else if (legacy && binding->iconFamilyCount_ > 0)
      --binding->iconFamilyCount_;
    else if (!legacy && binding->bindingCount_ > 0)
      --binding->bindingCount_;
    else
      return Released::OverReleased;
    // The three counts together keep the binding alive; it goes only when all are 0.
    if (binding->bindingCount_ || binding->iconRefCount_ || binding->iconFamilyCount_) return Released::Alive;
    auto found = s.registered.find(binding);
    // The lookup is by value and may return a different, equal object. Only the entry that is this
    // very object may be erased.
    if (found != s.registered.end() && *found == binding) s.registered.erase(found);
    removeBinding(s, binding);
    return Released::Unregistered;
  }

  // After the lock: deletes an unregistered binding, or logs an
  // over-release by the handle read under the lock (the binding itself may
  // be gone by now if another holder released it meanwhile).
  static void finishRelease(Binding* binding, Released released, bool legacy, uint64_t handle) {
    if (released == Released::Unregistered) {
      // Must run without the lock: a destructor that releases another binding comes back into the
      // manager and would wait for the same lock.
      delete binding;
    } else if (released == Released::OverReleased) {
      QB_LOG_ERROR(_QBBindingLog(), "Over-release of binding [0x%llx] (no %s reference left); nothing released.",
                   static_cast<unsigned long long>(handle), legacy ? "icon-reference" : "binding");
    }
  }

  static BindingManager::Counts counts(const Binding* binding) {
    return {binding->bindingCount_, binding->iconRefCount_, binding->iconFamilyCount_};
  }

  static void addIconFamilyCount(Binding* binding) { ++binding->iconFamilyCount_; }
};

// Takes ownership of the candidate and returns the one registered binding of that value, with one
// count of the asked kind for the caller. Use the result afterwards, since the candidate may have
// been deleted.
Binding* BindingManager::FindOrRegister(Binding* candidate, bool legacy) {
  if (!candidate) return nullptr;
  auto& s = state();
  Binding* result;
  {
    dispatch::UnfairLock::Guard guard(s.lock);
    // Lookup and insertion are one step under the lock, so two threads with equal candidates end
    // up with the same binding.
    auto [it, inserted] = s.registered.insert(candidate);
    result = *it;
    if (inserted) BindingManagerImpl::addBinding(s, candidate);
    else requireThat(candidate->equal(*result), "binding->equal(**result.first)", "findOrRegister");
    // Counted before the lock is let go. Otherwise another holder's last release could delete the
    // found binding before the caller owns a share of it.
    BindingManagerImpl::addCount(result, legacy);
  }
  // A losing candidate was never registered and has no handle or counts, so plain deletion is
  // enough.
  if (result != candidate) delete candidate;
  return result;
}

// The caller must already hold a count, as the pointer is used without a lookup. Code that has
// only a handle goes through FindAndRetain.
Binding* BindingManager::Retain(Binding* binding, bool legacy) {
  if (!binding) return nullptr;
  auto& s = state();
  dispatch::UnfairLock::Guard guard(s.lock);
  BindingManagerImpl::addCount(binding, legacy);
  return binding;
}

// No separate release exists for this count: Release with legacy set draws on it once the
// icon-reference count is 0.
Binding* BindingManager::RetainForIconFamily(Binding* binding) {
  if (!binding) return nullptr;
  auto& s = state();
  dispatch::UnfairLock::Guard guard(s.lock);
  BindingManagerImpl::addIconFamilyCount(binding);
  return binding;
}

void BindingManager::Release(Binding* binding, bool legacy) {
  if (!binding) return;
  auto& s = state();
  BindingManagerImpl::Released released;
  uint64_t handle;
  {
    dispatch::UnfairLock::Guard guard(s.lock);
    // Read before the count is dropped, because the over-release message may be written when the
    // binding no longer exists.
    handle = binding->iconRef();
    released = BindingManagerImpl::release(s, binding, legacy);
  }
  BindingManagerImpl::finishRelease(binding, released, legacy, handle);
}

uint64_t BindingManager::GetIconRef(const Binding* binding) { return binding ? binding->iconRef() : 0; }

// Lookup and count share one hold of the lock, so the binding cannot go between them. The count is
// an icon-reference count, to be given back through FindAndRelease or a legacy Release.
Binding* BindingManager::FindAndRetain(uint64_t iconRef) {
  auto& s = state();
  dispatch::UnfairLock::Guard guard(s.lock);
  Binding* binding = BindingManagerImpl::findBinding(s, iconRef);
  if (binding) BindingManagerImpl::addCount(binding, true);
  return binding;
}

void BindingManager::FindAndRelease(uint64_t iconRef) {
  auto& s = state();
  Binding* binding;
  BindingManagerImpl::Released released;
  {
    dispatch::UnfairLock::Guard guard(s.lock);
    binding = BindingManagerImpl::findBinding(s, iconRef);
    // An unknown or outdated handle is ignored without a log entry, unlike an over-release of a
    // live binding.
    if (!binding) return;
    released = BindingManagerImpl::release(s, binding, true);
  }
  BindingManagerImpl::finishRelease(binding, released, true, iconRef);
}

// Reports icon-reference counts alone. A binding held just by binding counts gives 0, the same as
// an unknown handle.
uint64_t BindingManager::FindAndGetRetainCount(uint64_t iconRef) {
  auto& s = state();
  dispatch::UnfairLock::Guard guard(s.lock);
  Binding* binding = BindingManagerImpl::findBinding(s, iconRef);
  return binding ? BindingManagerImpl::counts(binding).iconRef : 0;
}

BindingManager::Counts BindingManager::GetCounts(const Binding* binding) {
  if (!binding) return {};
  auto& s = state();
  dispatch::UnfairLock::Guard guard(s.lock);
  return BindingManagerImpl::counts(binding);
}

size_t BindingManager::GetRegisteredCount() {
  auto& s = state();
  dispatch::UnfairLock::Guard guard(s.lock);
  return s.registered.size();
}

// ---- Create operations ---------------------------------------------------------------------

Binding* BindingManager::CreateWithJWX(KRStringRef identifier, bool legacy) {
  return FindOrRegister(new JWXBinding(identifier), legacy);
}

namespace {
// The first registered bundle with the creator code, or null (owned).
kr::Ref<KRURLRef> copyBundleURLForCreator(OSType creator) {
  BindingEvaluator evaluator = BindingEvaluator::CreateWithBundleInfo(nullptr, nullptr, creator, _kQBVersionNumberNull, 0);
  // One URL is enough, since only element 0 is read below.
  evaluator.setLimit(1);
  QBContext context;
  // A failed context counts as "no bundle", and CreateWithTypeInfo then falls back to a file-info
  // binding.
  if (_QBContextInit(&context) != 0) return nullptr;
  kr::Ref<KRArrayRef> urls = evaluator.getBoundBundleURLs(&context, nullptr);
  kr::Ref<KRURLRef> url;
  if (urls && KRArrayGetCount(urls) > 0) url = kr::Ref<KRURLRef>(static_cast<KRURLRef>(KRArrayGetValueAtIndex(urls, 0)));
  _QBContextDestroy(&context);
  return url;
}
}  // namespace

Binding* BindingManager::CreateWithTypeInfo(OSType creator, OSType fileType, KRStringRef extension, bool legacy) {
  // The creator matters only here. The file-info binding below does not receive it, so for other
  // file types two creators with the same type and extension share one binding.
  if (fileType == 0x4150504C && creator != 0 && creator != 0x686C6473) {  // 'APPL', not 'hlds'
    if (kr::Ref<KRURLRef> url = copyBundleURLForCreator(creator)) return FindOrRegister(new BundleBinding(url), legacy);
  }
  return FindOrRegister(new FileInfoBinding(extension, fileType, 0), legacy);
}

Binding* BindingManager::CreateWithURLAndBundleData(KRURLRef url, QBContext* context, const QBBundleData* bundleData,
                                                   bool legacy) {
  return FindOrRegister(new BundleBinding(url, context, bundleData), legacy);
}

Binding* BindingManager::CreateWithResourceURL(KRURLRef url, bool legacy) {
  return FindOrRegister(new CustomBinding(url, nullptr), legacy);
}

Binding* BindingManager::CreateWithResourceData(KRDataRef data, bool legacy) {
  return FindOrRegister(new CustomBinding(data, nullptr), legacy);
}

Binding* BindingManager::CreateWithCompositeComponents(Binding* foreground, Binding* background, bool legacy) {
  return FindOrRegister(new CompositeBinding(foreground, background), legacy);
}

Binding* BindingManager::CreateVariant(Binding* binding, uint64_t variantFlags, uint64_t badge, bool legacy) {
  Binding* base = binding;
  // Variants do not nest. The new flags and badge replace those of the given variant: asking for
  // flags 0x4 on a variant with 0x1 gives 0x4 over the base, so a caller who wants both passes
  // 0x5.
  if (binding && binding->getBindingClass() == kVariantBindingClass) base = static_cast<VariantBinding*>(binding)->base();
  // With nothing to vary, the base itself is retained and returned, and no new binding is made.
  if (variantFlags == 0 && badge == 0) return Retain(base, legacy);
  return FindOrRegister(new VariantBinding(base, variantFlags, badge), legacy);
}

// Works in place on one icon-reference count that the caller owns in *binding. That count moves to
// the variant, or is given up with a null pointer on error; with none of the tested bits set,
// nothing changes.
OSStatus BindingManager::AdaptBindingForUsageFlags(Binding** binding, uint64_t usage) {
  requireThat(binding != nullptr, "binding", "AdaptBindingForUsageFlags");
  if (!*binding) return 0;
  if (usage & (0x1 | 0x400000 | 0x800000)) {
    uint64_t flags = 0;
    if (usage & 0x1) flags |= kVariantFlagNoBadge;
    if (usage & 0x800000) flags |= kVariantFlagBadgeOnly;
    if (usage & 0x400000) flags |= kVariantFlagTemplate;
    // The old binding is released only after the variant exists, because its count may be all that
    // keeps the base alive.
    Binding* previous = *binding;
    *binding = CreateVariant(previous, flags, 0, true);
    Release(previous, true);
  }
  // Tested last, so it gives up whatever *binding holds by now, variant or original. The null
  // pointer tells the caller that there is nothing left to release.
  if (usage & (0x10000000 | 0x20000000)) {
    Release(*binding, true);
    *binding = nullptr;
    return kQBNoIconDataErr;
  }
  return 0;
}

}  // namespace Quaybell::Icons
