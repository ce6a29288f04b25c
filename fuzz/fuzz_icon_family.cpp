// Icon-family bytes as callers hand them over: whatever the bytes, a
// reference is made only when the family's own length word (bytes 4 to 7,
// big-endian) equals the size; it is an icon-family reference (no owner),
// its binding object offers exactly those bytes as its resource, its
// flattened form reads back as the same binding, and releasing it leaves the
// registry as it was. Refused bytes leave the out-pointer untouched. The same
// bytes registered as a custom icon through a handle come and go cleanly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzCheck.h"
#include "Kelvane/Kelvane.h"
#include "Quaybell/icons/BindingManager.h"
#include "Quaybell/icons/IconRefs.h"
#include "Quaybell/icons/IconResource.h"
#include "Quaybell/icons/QBBindingRef.h"

using Quaybell::Icons::BindingManager;

namespace {

constexpr IconRef kUntouched = 0x5a5a;
constexpr OSType kCreator = 0x717a667a;   // 'qzfz'
constexpr OSType kFileType = 0x66616d79;  // 'famy'

struct Expected {
  const uint8_t* bytes;
  size_t size;
  int offered = 0;
  bool matched = false;
};

bool takeResource(void* context, KRDictionaryRef info, bool*) {
  auto* expected = static_cast<Expected*>(context);
  ++expected->offered;
  KRTypeRef resource = KRDictionaryGetValue(info, _kQBBindingResourceInfoResourceKey);
  if (resource && KRGetTypeID(resource) == KRDataGetTypeID()) {
    auto data = static_cast<KRDataRef>(resource);
    expected->matched = static_cast<size_t>(KRDataGetLength(data)) == expected->size &&
                        std::memcmp(KRDataGetBytePtr(data), expected->bytes, expected->size) == 0;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size > 1 << 16) return 0;
  // An exactly sized copy, so a read past the caller's bytes is caught.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), input, size);
  const size_t registered = BindingManager::GetRegisteredCount();

  IconRef iconRef = kUntouched;
  const OSStatus status = GetIconRefFromIconFamilyPtr(bytes.get(), size, &iconRef);
  const bool wellFormed =
      size >= 8 && ((uint32_t(bytes[4]) << 24) | (uint32_t(bytes[5]) << 16) | (uint32_t(bytes[6]) << 8) | bytes[7]) == size;
  check((status == 0) == wellFormed);
  if (status != 0) {
    check(status == -50);
    check(iconRef == kUntouched);
  } else {
    check(iconRef != 0 && iconRef != kUntouched);
    uint16_t owners = 99;
    check(GetIconRefOwners(iconRef, &owners) == 0 && owners == 0);

    QBBindingRef object = _QBBindingCreateWithIconRef(nullptr, iconRef);
    check(object);
    Expected expected{bytes.get(), size};
    _QBBindingEnumerateIconResourceInfo(object, nullptr, &takeResource, &expected);
    check(expected.offered == 1 && expected.matched);

    KRDataRef flattened = _FlattenIconRef(iconRef);
    check(flattened);
    const IconRef again = _UnlattenIconRef(flattened);
    check(again == iconRef);
    KRRelease(flattened);
    check(ReleaseIconRef(again) == 0);
    KRRelease(object);
    check(ReleaseIconRef(iconRef) == 0);
  }
  check(BindingManager::GetRegisteredCount() == registered);

  // The same bytes as a custom icon of a type, through a handle.
  Handle handle = _TCNewHandleWithBytes(bytes.get(), size);
  IconRef custom = 0;
  const OSStatus registeredStatus = RegisterIconRefFromIconFamily(kCreator, kFileType, handle, &custom);
  if (registeredStatus == 0) {
    check(custom != 0);
    check(ReleaseIconRef(custom) == 0);
    check(UnregisterIconRef(kCreator, kFileType) == 0);
  } else {
    check(custom == 0);
  }
  if (handle) DisposeHandle(handle);
  check(BindingManager::GetRegisteredCount() == registered);
  return 0;
}
