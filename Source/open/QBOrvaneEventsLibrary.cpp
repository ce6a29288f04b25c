// The event library's resolver and its wrappers (see QBOrvaneEventsLibrary.h).
#include "open/QBOrvaneEventsLibrary.h"
#include "open/QBOVRouting.h"

#include "Kelvane/KRPlaces.h"

#include <dlfcn.h>

#include <atomic>
#include <utility>

using Quaybell::Open::kOrvaneEventsMissing;
using Quaybell::Open::OVFunction;

namespace {

// All bits set: not looked up yet. The words are set before any code runs
// (constant initialisation), so a call from another file's start-up code sees
// them too.
constexpr uintptr_t kNotLookedUp = ~uintptr_t(0);

// Null until an opening succeeds. A failed opening is not recorded here, so the lookup of another
// function tries to open the library again.
constinit std::atomic<void*> gLibrary{nullptr};

// One word for each OVFunction value below Count, indexed by that value. A word has three states:
// all bits set means not looked up, 0 means looked up and not found, and anything else is the
// function's address.
struct CacheWords {
  std::atomic<uintptr_t> words[unsigned(OVFunction::Count)];
};
// Expands to one kNotLookedUp per index: for a Count of 3 the pack is 0, 1, 2 and the list holds
// the marker three times. The index is discarded and serves only to drive the expansion. Leaving
// the words zeroed would instead mark each function as already looked up and missing.
template <size_t... I>
constexpr CacheWords makeCacheWords(std::index_sequence<I...>) {
  return CacheWords{{((void)I, kNotLookedUp)...}};
}
// constinit makes the build fail if this ever needs code at start-up, which would let early
// callers see zeroed words.
constinit CacheWords gCache = makeCacheWords(std::make_index_sequence<unsigned(OVFunction::Count)>{});

}  // namespace

namespace Quaybell::Open {

std::string orvaneEventsLibraryPath() {
  return kr::places::rooted("/System/Library/Frameworks/Stratabase.framework/Versions/A/Frameworks/OV.framework/Versions/A/OV");
}

// Looks the symbol up on the first call and afterwards costs one atomic load. The name is ignored
// once the word is set, so a given function must always come with the same symbol name. Threads
// that race on the first call may each do the lookup and store their result; no lock is needed for
// that.
void* resolvedOVFunction(OVFunction function, const char* symbolName) noexcept {
  std::atomic<uintptr_t>& word = gCache.words[unsigned(function)];
  uintptr_t address = word.load(std::memory_order_acquire);
  if (address == kNotLookedUp) [[unlikely]] {
    address = reinterpret_cast<uintptr_t>(__KRLookupOrvaneEventsFunction(symbolName));
    // A null result is stored too, as 0, so a function that was not found is not searched for
    // again until the reset below.
    word.store(address, std::memory_order_release);
  }
  return reinterpret_cast<void*>(address);
}

// The handle is dropped without dlclose, so function pointers already fetched stay usable. It is
// cleared before the words: a thread that sees a cleared word also sees the cleared handle, and so
// does not resolve through the old one.
void resetOrvaneEventsLibraryForTesting() noexcept {
  gLibrary.store(nullptr, std::memory_order_release);
  for (auto& word : gCache.words) word.store(kNotLookedUp, std::memory_order_release);
}

}  // namespace Quaybell::Open

extern "C" void* __KRLookupOrvaneEventsFunction(const char* symbolName) {
  if (!symbolName) return nullptr;
  void* library = gLibrary.load(std::memory_order_acquire);
  if (!library) {
    library = dlopen(Quaybell::Open::orvaneEventsLibraryPath().c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!library) return nullptr;
    // Two first calls may both open it; the loader counts the second opening,
    // and whichever handle was stored first serves.
    void* expected = nullptr;
    if (!gLibrary.compare_exchange_strong(expected, library, std::memory_order_acq_rel)) {
      dlclose(library);
      library = expected;
    } else {
      Quaybell::Open::eventLibraryOpened(library);  // the session router for its transport
    }
  }
  return dlsym(library, symbolName);
}

// ---- The wrappers. Each has the library function's name and arguments.
#define QB_OV_NAMED(function, symbol) \
  ::Quaybell::Open::resolvedOV<decltype(&::symbol)>(OVFunction::function, #symbol)

extern "C" {

QB_NODISCARD OSErr _OVInstallEventSecurityHandler(OVEventClass theEventClass, OVEventID theEventID, OVEventHandlerUPP handler,
                                     void* handlerRefcon, Boolean isSysHandler) {
  auto fn = QB_OV_NAMED(InstallEventSecurityHandler, _OVInstallEventSecurityHandler);
  return fn ? fn(theEventClass, theEventID, handler, handlerRefcon, isSysHandler) : kOrvaneEventsMissing;
}

QB_NODISCARD OSErr OVInstallEventHandler(OVEventClass theEventClass, OVEventID theEventID, OVEventHandlerUPP handler,
                            void* handlerRefcon, Boolean isSysHandler) {
  auto fn = QB_OV(InstallEventHandler);
  return fn ? fn(theEventClass, theEventID, handler, handlerRefcon, isSysHandler) : kOrvaneEventsMissing;
}

QB_NODISCARD OSErr OVCreateOrvaneEvent(OVEventClass theEventClass, OVEventID theEventID, const OVAddressDesc* target,
                          OVReturnID returnID, OVTransactionID transactionID, OrvaneEvent* result) {
  auto fn = QB_OV(CreateOrvaneEvent);
  return fn ? fn(theEventClass, theEventID, target, returnID, transactionID, result) : kOrvaneEventsMissing;
}

QB_NODISCARD OSErr OVPutParamDesc(OrvaneEvent* theEvent, OVKeyword theKeyword, const OVDesc* theDesc) {
  auto fn = QB_OV(PutParamDesc);
  return fn ? fn(theEvent, theKeyword, theDesc) : kOrvaneEventsMissing;
}

QB_NODISCARD OSErr OVPutParamPtr(OrvaneEvent* theEvent, OVKeyword theKeyword, DescType typeCode, const void* dataPtr,
                    OVSize dataSize) {
  auto fn = QB_OV(PutParamPtr);
  return fn ? fn(theEvent, theKeyword, typeCode, dataPtr, dataSize) : kOrvaneEventsMissing;
}

QB_NODISCARD OSErr OVGetParamDesc(const OrvaneEvent* theEvent, OVKeyword theKeyword, DescType desiredType, OVDesc* result) {
  auto fn = QB_OV(GetParamDesc);
  return fn ? fn(theEvent, theKeyword, desiredType, result) : kOrvaneEventsMissing;
}

QB_NODISCARD OSErr OVGetParamPtr(const OrvaneEvent* theEvent, OVKeyword theKeyword, DescType desiredType, DescType* actualType,
                    void* dataPtr, OVSize maximumSize, OVSize* actualSize) {
  auto fn = QB_OV(GetParamPtr);
  return fn ? fn(theEvent, theKeyword, desiredType, actualType, dataPtr, maximumSize, actualSize)
            : kOrvaneEventsMissing;
}

QB_NODISCARD OSErr OVSizeOfParam(const OrvaneEvent* theEvent, OVKeyword theKeyword, DescType* typeCode, OVSize* dataSize) {
  auto fn = QB_OV(SizeOfParam);
  return fn ? fn(theEvent, theKeyword, typeCode, dataSize) : kOrvaneEventsMissing;
}

QB_NODISCARD OSErr OVPutAttributeDesc(OrvaneEvent* theEvent, OVKeyword theKeyword, const OVDesc* theDesc) {
  auto fn = QB_OV(PutAttributeDesc);
  return fn ? fn(theEvent, theKeyword, theDesc) : kOrvaneEventsMissing;
}

QB_NODISCARD OSErr OVPutAttributePtr(OrvaneEvent* theEvent, OVKeyword theKeyword, DescType typeCode, const void* dataPtr,
                        OVSize dataSize) {
  auto fn = QB_OV(PutAttributePtr);
  return fn ? fn(theEvent, theKeyword, typeCode, dataPtr, dataSize) : kOrvaneEventsMissing;
}

QB_NODISCARD OSErr OVGetAttributeDesc(const OrvaneEvent* theEvent, OVKeyword theKeyword, DescType desiredType, OVDesc* result) {
  auto fn = QB_OV(GetAttributeDesc);
  return fn ? fn(theEvent, theKeyword, desiredType, result) : kOrvaneEventsMissing;
}

QB_NODISCARD OSErr OVGetAttributePtr(const OrvaneEvent* theEvent, OVKeyword theKeyword, DescType desiredType, DescType* typeCode,
                        void* dataPtr, OVSize maximumSize, OVSize* actualSize) {
  auto fn = QB_OV(GetAttributePtr);
  return fn ? fn(theEvent, theKeyword, desiredType, typeCode, dataPtr, maximumSize, actualSize)
            : kOrvaneEventsMissing;
}

QB_NODISCARD OSErr OVCreateDesc(DescType typeCode, const void* dataPtr, OVSize dataSize, OVDesc* result) {
  auto fn = QB_OV(CreateDesc);
  return fn ? fn(typeCode, dataPtr, dataSize, result) : kOrvaneEventsMissing;
}

QB_NODISCARD OSErr OVCreateDescFromExternalPtr(OSType descriptorType, const void* dataPtr, OVSize dataLength,
                                  OVDisposeExternalUPP disposeCallback, void* disposeRefcon, OVDesc* result) {
  auto fn = QB_OV(CreateDescFromExternalPtr);
  return fn ? fn(descriptorType, dataPtr, dataLength, disposeCallback, disposeRefcon, result) : kOrvaneEventsMissing;
}

QB_NODISCARD OSErr OVCoerceDesc(const OVDesc* theDesc, DescType toType, OVDesc* result) {
  auto fn = QB_OV(CoerceDesc);
  return fn ? fn(theDesc, toType, result) : kOrvaneEventsMissing;
}

QB_NODISCARD OSErr OVDuplicateDesc(const OVDesc* theDesc, OVDesc* result) {
  auto fn = QB_OV(DuplicateDesc);
  return fn ? fn(theDesc, result) : kOrvaneEventsMissing;
}

OSErr OVDisposeDesc(OVDesc* theDesc) {
  auto fn = QB_OV(DisposeDesc);
  return fn ? fn(theDesc) : kOrvaneEventsMissing;
}

// There is no status to return, so a missing function leaves desc as it was and the caller is not
// told.
void OVInitializeDesc(OVDesc* desc) {
  if (auto fn = QB_OV(InitializeDesc)) fn(desc);
}

QB_NODISCARD OSErr OVCreateList(const void* factoringPtr, OVSize factoredSize, Boolean isRecord, OVDescList* resultList) {
  auto fn = QB_OV(CreateList);
  return fn ? fn(factoringPtr, factoredSize, isRecord, resultList) : kOrvaneEventsMissing;
}

QB_NODISCARD OSErr OVPutPtr(OVDescList* theList, long index, DescType typeCode, const void* dataPtr, OVSize dataSize) {
  auto fn = QB_OV(PutPtr);
  return fn ? fn(theList, index, typeCode, dataPtr, dataSize) : kOrvaneEventsMissing;
}

QB_NODISCARD OSErr OVPutDesc(OVDescList* theList, long index, const OVDesc* theDesc) {
  auto fn = QB_OV(PutDesc);
  return fn ? fn(theList, index, theDesc) : kOrvaneEventsMissing;
}

// The size is the only result, so kOrvaneEventsMissing comes back in its place; compare against it
// before using the value as a length. The same holds for OVSizeOfFlattenedDesc.
OVSize OVGetDescDataSize(const OVDesc* theDesc) {
  auto fn = QB_OV(GetDescDataSize);
  return fn ? fn(theDesc) : kOrvaneEventsMissing;
}

QB_NODISCARD OSErr OVGetDescData(const OVDesc* theDesc, void* dataPtr, OVSize maximumSize) {
  auto fn = QB_OV(GetDescData);
  return fn ? fn(theDesc, dataPtr, maximumSize) : kOrvaneEventsMissing;
}

OVSize OVSizeOfFlattenedDesc(const OVDesc* theDesc) {
  auto fn = QB_OV(SizeOfFlattenedDesc);
  return fn ? fn(theDesc) : kOrvaneEventsMissing;
}

QB_NODISCARD OSStatus OVFlattenDesc(const OVDesc* theDesc, char* buffer, OVSize bufferSize, OVSize* actualSize) {
  auto fn = QB_OV(FlattenDesc);
  return fn ? fn(theDesc, buffer, bufferSize, actualSize) : kOrvaneEventsMissing;
}

QB_NODISCARD OSStatus _OVUnflattenDescFromBytes(const void* buffer, OVSize length, OVDesc* result) {
  auto fn = QB_OV_NAMED(UnflattenDescFromBytes, _OVUnflattenDescFromBytes);
  return fn ? fn(buffer, length, result) : kOrvaneEventsMissing;
}

QB_NODISCARD OSStatus OVSendMessage(const OrvaneEvent* event, OrvaneEvent* reply, OVSendMode sendMode, long timeOutInTicks) {
  auto fn = QB_OV(SendMessage);
  return fn ? fn(event, reply, sendMode, timeOutInTicks) : kOrvaneEventsMissing;
}

// Null is the answer when the function is missing, so check the string before using it.
KRStringRef OVDescribeDesc(KRAllocatorRef allocator, const OVDesc* theDesc, Boolean flags) {
  auto fn = QB_OV(DescribeDesc);
  return fn ? fn(allocator, theDesc, flags) : nullptr;
}

Boolean _OrvaneEventsHintApp(KRStringRef bundleIdentifier, KRStringRef displayName, KRTypeRef asn,
                             uint32_t creatorCode, pid_t pid, KRDictionaryRef options, int* portOut, void* reserved) {
  // A missing function reads as false, the same as a false from the library, and portOut is left
  // unwritten.
  auto fn = QB_OV_NAMED(HintApp, _OrvaneEventsHintApp);
  return fn ? fn(bundleIdentifier, displayName, asn, creatorCode, pid, options, portOut, reserved) : false;
}

Boolean _OrvaneEventsHintAppWithBlock(KRStringRef bundleIdentifier, KRStringRef displayName, KRTypeRef asn,
                                      uint32_t creatorCode, pid_t pid, KRDictionaryRef options,
                                      const dispatch::Queue* queue,
                                      const std::function<void(KRErrorRef error)>* completion) {
  // If the function is missing, completion is not called; a caller waiting for it must look at the
  // returned false.
  auto fn = QB_OV_NAMED(HintAppWithBlock, _OrvaneEventsHintAppWithBlock);
  return fn ? fn(bundleIdentifier, displayName, asn, creatorCode, pid, options, queue, completion) : false;
}

}  // extern "C"
