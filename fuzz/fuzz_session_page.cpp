// The readers of a session's shared memory page over arbitrary page bytes
// (slots, lists, meta-information keys, application-information items).
// The input's first 144 bytes are the header; the rest is repeated over the
// 810 slots, so that short inputs fill every slot. Properties: no reader
// crashes or reads outside the page; a page of another version or with a
// writer inside answers nothing from its slots; every list holds at most
// min(count, 810) serial numbers of high half 0 and a nonzero low half; a
// count answered is within the capacity. (Two slots of one low half are a
// writer's fault the readers do not look for: a list may then name it twice.)
#include "FuzzCheck.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "session/QBMetaInformation.h"
#include "session/QBSessionPageReads.h"

#include "Kelvane/KRNumber.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace Quaybell::SharedMemory;

namespace {

void checkList(KRArrayRef list, uint32_t count) {
  if (!list) return;
  check(static_cast<uint32_t>(KRArrayGetCount(list)) <= std::min(count, kCapacity));
  for (KRIndex i = 0; i < KRArrayGetCount(list); ++i) {
    uint32_t high = 9, low = 0;
    check(_QBASNExtractHighAndLowParts(KRArrayGetValueAtIndex(list, i), &high, &low));
    check(high == 0 && low != 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint64_t> memory(kUsedLength / 8, 0);
  auto* bytes = reinterpret_cast<uint8_t*>(memory.data());
  if (size > 0) std::memcpy(bytes, data, std::min(size, kHeaderLength));
  if (size > kHeaderLength) {
    const size_t rest = size - kHeaderLength;
    for (size_t at = kHeaderLength; at < kUsedLength; at += rest)
      std::memcpy(bytes + at, data + kHeaderLength, std::min(rest, kUsedLength - at));
  }
  auto* page = new (kKRAllocatorDefault) QBSharedMemoryPage(bytes, kUsedLength, false);
  const QBSharedMemoryRef ref = page->ref();
  uint32_t version = 0, count = 0, lockCount = 0;
  std::memcpy(&version, bytes + kVersionOffset, 4);
  std::memcpy(&lockCount, bytes + kLockCountOffset, 4);
  std::memcpy(&count, bytes + kApplicationCountOffset, 4);
  const bool readable = version == kVersion && lockCount == 0;

  for (uint32_t index : {0u, 1u, count - 1, count, 809u, 810u}) {
    uint32_t low = 0, seed = 0, flags = 0, position = 0;
    int32_t pid = 0, pidVersion = 0;
    const bool read =
        _QBSharedMemoryGetIndexedApplicationInformation(ref, index, &low, &seed, &flags, &position, &pid, &pidVersion);
    check(!read || (readable && index < std::min(count, kCapacity) && seed != 0 && !(flags & kFlagInvalid)));
    uint64_t hash = 0;
    if (_QBSharedMemoryGetIndexedApplicationAdditionalInformation(ref, index, &low, &seed, &flags, &hash, nullptr,
                                                                   nullptr, nullptr, nullptr, nullptr))
      check(readable && index < std::min(count, kCapacity));
    if (_QBSharedMemoryGetApplicationInformation(ref, low, &seed, &flags, &position, &pid))
      check(readable && seed != 0 && !(flags & kFlagInvalid));
    uint32_t foundLow = 0;
    if (_QBSharedMemoryGetApplicationInformationForPid(ref, pid, &foundLow, &seed, &flags, &pidVersion, &position))
      check(readable && !(flags & kFlagInvalid));
  }

  // Application information items, for a slot's low half and for a process.
  uint32_t someLow = 0;
  std::memcpy(&someLow, bytes + kSlotsOffset + kSlotASNLow, 4);
  for (uint32_t high : {0u, 1u}) {
    QBASNRef asn = _QBASNCreate(nullptr, high, high ? 400 : someLow);
    for (KRStringRef key : {_kQBASNKey, _kQBPIDKey, _kQBApplicationTypeKey, _kQBApplicationIsHiddenKey,
                            _kQBApplicationHasSignalledItIsReadyKey, _kQBPluginBundleIdentifierKey, _kQBDisplayNameKey}) {
      KRTypeRef value = nullptr;
      if (_QBCopyApplicationInformationItemFromSharedMemory(ref, asn, key, &value)) check(readable);
      if (value) KRRelease(value);
    }
    KRRelease(asn);
  }

  uint32_t seed = 0;
  for (bool includeNonRunning : {false, true}) {
    kr::Ref<KRArrayRef> list = kr::adopt(copyApplicationListFromPage(page, includeNonRunning, seed));
    check(!list || readable);
    checkList(list.get(), count);
  }
  for (bool includeHidden : {false, true}) {
    kr::Ref<KRArrayRef> list = kr::adopt(copyFrontToBackFromPage(page, includeHidden, seed));
    checkList(list.get(), count);
  }

  for (size_t k = 0; KRStringRef key = _QBMetaInformationPageKeyAtIndex(k); ++k) {
    bool valid = true;
    kr::Ref<KRTypeRef> value = kr::adopt(_QBCopyMetaApplicationInformationItemFromSharedMemory(page, key, valid));
    if (!value || !valid) continue;
    if (KRGetTypeID(value.get()) == KRArrayGetTypeID())
      checkList(static_cast<KRArrayRef>(value.get()), count);
    if (KRGetTypeID(value.get()) == KRNumberGetTypeID() &&
        (key == _kQBApplicationCountKey || key == _kQBVisibleApplicationCountKey ||
         key == _kQBHiddenApplicationCountKey || key == _kQBUnhiddenApplicationCountKey)) {
      int64_t n = -1;
      KRNumberGetValue(static_cast<KRNumberRef>(value.get()), kKRNumberSInt64Type, &n);
      check(n >= 0 && n <= kCapacity);
    }
  }
  KRRelease(ref);
  return 0;
}
