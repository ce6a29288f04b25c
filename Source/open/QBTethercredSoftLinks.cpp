// The soft links to the shared web credentials framework.
#include "open/QBTethercredSoftLinks.h"

#include <atomic>
#include <mutex>

#include "base/QBTrustedLibrary.h"

namespace {

std::mutex gLoadLock;  // orders the one load of the framework (gHandle); dlopen runs under it
std::atomic<void*> gHandle{nullptr};

void* frameworkHandle() {
  if (void* handle = gHandle.load(std::memory_order_acquire)) return handle;
  std::lock_guard<std::mutex> guard(gLoadLock);
  // Checked again under the lock, because a thread that waited here may find that another has just
  // opened the framework.
  if (void* handle = gHandle.load(std::memory_order_acquire)) return handle;
  void* handle = Quaybell::openTrustedLibraryLogged(Quaybell::Tethercred::kFrameworkPath, RTLD_NOW | RTLD_LOCAL);
  // A failed open stores null, the initial value, so the next call comes back to the lock and
  // tries again.
  gHandle.store(handle, std::memory_order_release);
  return handle;
}

// One exported value, looked up once the framework is held and kept from
// then on (null included); before that every call tries to load it again.
template <class Pointer>
class SoftLink {
 public:
  // Being constexpr, this lets the globals below be initialized before any dynamic initializer
  // runs, so a getter may be called from one.
  explicit constexpr SoftLink(const char* name) noexcept : name_(name) {}
  Pointer get() {
    void* handle = frameworkHandle();
    // Must come before call_once: a call without the framework would otherwise use up once_ and
    // fix the pointer at null.
    if (!handle) return nullptr;
    std::call_once(once_, [&] { pointer_ = reinterpret_cast<Pointer>(::dlsym(handle, name_)); });
    return pointer_;
  }

 private:
  const char* name_;
  std::once_flag once_;
  Pointer pointer_ = nullptr;
};

KRStringRef constant(SoftLink<const KRStringRef*>& symbol) {
  const KRStringRef* variable = symbol.get();
  // The symbol is the address of a variable that holds the string, hence the extra dereference.
  return variable ? *variable : nullptr;
}

SoftLink<const KRStringRef*> gAppLinks("_TKJServiceTypeAppLinks");
SoftLink<const KRStringRef*> gActivity("_TKJServiceTypeActivityContinuation");
SoftLink<const KRStringRef*> gErrorDomain("_TKJErrorDomain");
SoftLink<const TKJServiceDetailsClass*> gDetails("_TKJServiceDetailsTable");
SoftLink<const TKJServiceSettingsClass*> gSettings("_TKJServiceSettingsTable");
SoftLink<const TKJServiceSpecifierClass*> gSpecifier("_TKJServiceSpecifier");

}  // namespace

bool _QBIsTKJAvailable() { return frameworkHandle() != nullptr; }
KRStringRef _QBTKJServiceTypeAppLinks() { return constant(gAppLinks); }
KRStringRef _QBTKJServiceTypeActivityContinuation() { return constant(gActivity); }
KRStringRef _QBTKJErrorDomain() { return constant(gErrorDomain); }
const TKJServiceDetailsClass* _QBTKJServiceDetailsClass() { return gDetails.get(); }
const TKJServiceSettingsClass* _QBTKJServiceSettingsClass() { return gSettings.get(); }
const TKJServiceSpecifierClass* _QBTKJServiceSpecifierClass() { return gSpecifier.get(); }
