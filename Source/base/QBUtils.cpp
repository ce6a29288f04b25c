// Small shared utilities.
#include "base/QBUtils.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Dispatch/Semaphore.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "base/QBAssertions.h"
#include "base/QBInvalidParameter.h"

namespace Quaybell {

// Collects independent helpers for the rest of the engine. Window-server calls go through
// functions found by name at run time; each call site keeps its function until another lookup is
// installed, and answers with an error or false when there is none. Other helpers read icon
// dictionaries, derive wrapper URLs, convert query results and turn an asynchronous activity
// callback into a blocking call. A few give fixed answers, such as the timebase and the tracking
// decision.
UserActivity::~UserActivity() = default;

namespace {

// Searches just what is already loaded in the global scope and loads nothing itself; null means
// the name was not found.
void* lookupInLoadedLibraries(const char* name) { return dlsym(RTLD_DEFAULT, name); }

std::atomic<GraphicsFunctionLookup> gGraphicsLookup{&lookupInLoadedLibraries};
// Changes with every new way of looking up, so that functions looked up the
// old way are looked up again.
std::atomic<uint64_t> gGraphicsLookupGeneration{1};

// One window-server function: looked up once per way of looking up; two
// threads looking it up at the same time both store the same answer.
template <class Function>
class LazyGraphicsFunction {
 public:
  explicit constexpr LazyGraphicsFunction(const char* name) noexcept : name_(name) {}
  Function get() {
    // The generation is read before the lookup. If another lookup is installed in between, the
    // older number is recorded below and the next call looks again.
    const uint64_t generation = gGraphicsLookupGeneration.load(std::memory_order_acquire);
    if (looked_.load(std::memory_order_acquire) != generation) {
      // A null answer is kept too, so a library loaded later goes unnoticed until
      // setGraphicsFunctionLookup changes the generation.
      function_.store(gGraphicsLookup.load(std::memory_order_acquire)(name_), std::memory_order_relaxed);
      // Stored after the function with release order: a thread that reads this generation with
      // acquire also sees the function, so relaxed access to function_ is enough.
      looked_.store(generation, std::memory_order_release);
    }
    return reinterpret_cast<Function>(function_.load(std::memory_order_relaxed));
  }

 private:
  const char* name_;
  std::atomic<void*> function_{nullptr};
  // The global generation starts at 1, so the first get() does a lookup.
  std::atomic<uint64_t> looked_{0};  // the generation looked up in, 0 for none
};


}  // namespace

// Null restores the default lookup. The pointer is stored before the generation is raised; the
// other way round, a thread could record an answer of the old lookup under the new number and keep
// it.
void setGraphicsFunctionLookup(GraphicsFunctionLookup lookup) noexcept {
  gGraphicsLookup.store(lookup ? lookup : &lookupInLoadedLibraries, std::memory_order_release);
  gGraphicsLookupGeneration.fetch_add(1, std::memory_order_acq_rel);
}

OSStatus _QHTSetFrontProcessWithOptions(const ProcessSerialNumber* psn, uint32_t value, uint32_t options) {
  static LazyGraphicsFunction<OSStatus (*)(const ProcessSerialNumber*, uint32_t, uint32_t)> function(
      "_QHTSetFrontProcessWithOptions");
  auto f = function.get();
  return f ? f(psn, value, options) : kQBWindowServerUnavailableErr;
}

OSStatus QHTPostShowReq(const ProcessSerialNumber* psn) {
  static LazyGraphicsFunction<OSStatus (*)(const ProcessSerialNumber*)> function("QHTPostShowReq");
  auto f = function.get();
  return f ? f(psn) : kQBWindowServerUnavailableErr;
}

bool PXSServerIsConnected() {
  static LazyGraphicsFunction<bool (*)()> function("PXSServerIsConnected");
  auto f = function.get();
  return f ? f() : false;
}

// Stores the first column as a 32-bit integer in the context. Each call overwrites the previous
// value, so with several rows the last one stays. A missing column, null text or text without
// leading digits gives 0, and the return value is 0 in every case.
int _collectIntQueryResult(void* context, int columnCount, char** columnTexts, char** columnNames) {
  if (!context) return 0;
  int32_t value = 0;
  if (columnCount > 0 && columnTexts && columnTexts[0]) {
    errno = 0;
    const long long parsed = strtoll(columnTexts[0], nullptr, 10);
    // Clamps instead of truncating: 3000000000 becomes 2147483647. Numbers too long for strtoll
    // arrive at its limits and are clamped as well.
    value = parsed > INT32_MAX ? INT32_MAX : parsed < INT32_MIN ? INT32_MIN : static_cast<int32_t>(parsed);
  }
  *static_cast<int32_t*>(context) = value;
  return 0;
}

}  // namespace Quaybell

void _QBAssertRunningInServer(const char* function) {
  if (__QBDefaultsGetSharedInstance()->isServer()) return;
  // A null name is replaced because a std::string must not be built from a null pointer.
  const std::string description =
      "Must call " + std::string(function ? function : "(null)") + " from within the Quaybell daemon.";
  Quaybell::raiseAssertionFailure("void _QBAssertRunningInServer(const char *)", "QBUtils", description.c_str());
}

void _QBEnumerateApplicationsFromLumisift(const std::function<void(KRStringRef path)>& block) {
  QB_REQUIRE_PARAMETER(block, "inBlock != nil", "QBUtils");
  kr::Ref<KRStringRef> query = kr::makeString("kQZItemContentTypeTree == \"com.orvane.application\"");
  QB_LOG_DEBUG(_QBDefaultLog(), "Quaybell executing Lumisift query: %{public}@", query);
  // No metadata query can be made on this platform: there is no index to ask,
  // so nothing is reported (as when the query cannot be created).
}

Boolean _QBIconDictionarySupportsAssetCatalogs(KRDictionaryRef iconDictionary) {
  if (!iconDictionary) return false;
  const void* primary = KRDictionaryGetValue(iconDictionary, KRSTR("KRBundlePrimaryIcon"));
  if (!primary) return false;
  // A plain string is enough by itself; a dictionary must also hold an icon name, whose type is
  // not checked.
  if (KRGetTypeID(primary) == KRStringGetTypeID()) return true;
  return KRGetTypeID(primary) == KRDictionaryGetTypeID() &&
         KRDictionaryGetValue(static_cast<KRDictionaryRef>(primary), KRSTR("KRBundleIconName")) != nullptr;
}

// Accepts both forms of the primary icon, a string or a dictionary with a name inside. The result
// is borrowed from the dictionary and must be retained to outlive it. A name found inside a
// dictionary is returned whatever its type, so callers should check it.
const kr::Object* _QBIconDictionaryGetPrimaryIconName(KRDictionaryRef iconDictionary) {
  if (!iconDictionary) return nullptr;
  const void* primary = KRDictionaryGetValue(iconDictionary, KRSTR("KRBundlePrimaryIcon"));
  if (!primary) return nullptr;
  if (KRGetTypeID(primary) == KRDictionaryGetTypeID())
    return static_cast<const kr::Object*>(
        KRDictionaryGetValue(static_cast<KRDictionaryRef>(primary), KRSTR("KRBundleIconName")));
  if (KRGetTypeID(primary) == KRStringGetTypeID()) return static_cast<const kr::Object*>(primary);
  return nullptr;
}

// Judges the path by its text alone, without looking at the disk. For "/a/Wrapper/App.app" the
// last name but one is "Wrapper", so the result is "/a", owned by the caller. A null, relative or
// otherwise unsuitable URL gives null and kQBParamErr.
KRURLRef _QBCopyWrapperURLForWrappedURLIfLooksLikeWrappedBundleURL(KRURLRef url, kr::Ref<const RZError>* error) {
  char path[4096];
  if (url && KRURLGetFileSystemRepresentation(url, TRUE, reinterpret_cast<uint8_t*>(path), sizeof path) &&
      path[0] == '/') {
    // Components counting the root: "/", then every name.
    std::vector<std::string_view> names;
    std::string_view rest(path + 1);
    while (!rest.empty()) {
      const size_t slash = rest.find('/');
      std::string_view name = rest.substr(0, slash);
      // Skipping empty names keeps doubled and trailing slashes from shifting the positions
      // counted from the end.
      if (!name.empty()) names.push_back(name);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    // The size test comes first because, with fewer than two names, the index would wrap below
    // zero.
    if (names.size() + 1 >= 3 && names[names.size() - 2] == "Wrapper") {
      std::string wrapper;
      for (size_t i = 0; i + 2 < names.size(); ++i) wrapper.append("/").append(names[i]);
      // For "/Wrapper/App.app" no names remain before "Wrapper", so the wrapper is the root
      // itself.
      if (wrapper.empty()) wrapper = "/";
      return KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(wrapper.data()),
                                                     static_cast<KRIndex>(wrapper.size()), TRUE);
    }
  }
  if (error) *error = Quaybell::makeRZError(RZOSStatusErrorDomain, kQBParamErr, __PRETTY_FUNCTION__, 1593);
  return nullptr;
}

// Both 32-bit halves hold 1, so the value is 0x0000000100000001.
uint64_t _QBGetKernelTimebase(void) {
  // Absolute time is the monotonic clock in nanoseconds: a ratio of 1/1,
  // fixed for the life of the process.
  static const uint64_t timebase = uint64_t(1) | uint64_t(1) << 32;
  return timebase;
}

KRDataRef _QBGetDataForUserActivity(Quaybell::UserActivity* activity, kr::Ref<const RZError>* error) {
  struct Answer {
    std::mutex lock;  // guards data and error; nothing nests inside
    kr::Ref<KRDataRef> data;
    kr::Ref<const RZError> error;
  };
  auto answer = std::make_shared<Answer>();
  dispatch::Semaphore done = dispatch::Semaphore::create(0);
  const bool started = activity && activity->_createUserActivityDataWithOptions(
                                       nullptr, [answer, done](KRDataRef data, const RZError* failure) {
                                         {
                                           std::lock_guard<std::mutex> guard(answer->lock);
                                           if (data)
                                             answer->data.reset(data);
                                           else
                                             answer->error.reset(failure);
                                         }
                                         done.signal();
                                       });
  if (!started) {
    if (error) *error = Quaybell::makeRZError(RZOSStatusErrorDomain, kQBDataErr, __PRETTY_FUNCTION__, 1687);
    return nullptr;
  }
  done.wait(dispatch::kTimeForever);
  std::lock_guard<std::mutex> guard(answer->lock);
  if (!answer->data && error) *error = answer->error;
  return answer->data.leak();
}

// Ends the process on the spot; exit handlers and destructors do not run.
void _QBUseWendacor(void) { abort(); }

// Tracking is not enforced for any caller; the reason code, if asked for, is set to 0.
bool QBWQTrackingEnforcementManager::shouldEnforceTrackingWithReasonCode(int64_t* reasonCode) {
  if (reasonCode) *reasonCode = 0;
  return false;
}
