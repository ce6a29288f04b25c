// BindingManager.h — the process-wide registry that interns bindings by value
// and hands out icon-reference handles.
//
// A handle is (slot index + 1) << 8 | generation, the generation odd: 3 for a
// new slot, +2 on each reuse (255 wraps to 1). Freed slots are reused first
// in, first out, so a stale handle finds nothing instead of a successor.
//
// Every binding keeps three counts under the manager's one lock: the binding
// count (legacy false: other bindings and binding objects), the
// icon-reference count (legacy true: the exported icon-reference functions)
// and the icon-family count (references made from icon-family data, released
// like icon references but never counted among a handle's owners). A release
// lowers only a count of its own kind; one that finds its kind at 0 is
// logged and changes nothing, so an over-release never takes a reference
// that someone else holds. A binding whose counts are all 0 leaves the set
// and its slot and is deleted after the lock is released.
#pragma once

#include <cstdint>

#include "Kelvane/Kelvane.h"
#include "Quaybell/base/QBBase.h"

struct QBContext;
struct QBBundleData;

namespace Quaybell::Icons {

class Binding;
class BindingBlueprint;

class QB_EXPORT BindingManager {
 public:
  // The candidate is owned by the call: either it is registered, or the equal
  // registered binding is answered and the candidate deleted. One count of
  // the given kind for the caller.
  static Binding* FindOrRegister(Binding* candidate, bool legacy);
  static Binding* Retain(Binding* binding, bool legacy);
  static void Release(Binding* binding, bool legacy);
  static uint64_t GetIconRef(const Binding* binding);
  static Binding* FindAndRetain(uint64_t iconRef);
  static void FindAndRelease(uint64_t iconRef);
  static uint64_t FindAndGetRetainCount(uint64_t iconRef);

  // The icon-family count: taken for references made from icon-family data;
  // a legacy release lowers it once no icon-reference count is left.
  static Binding* RetainForIconFamily(Binding* binding);

  // Create operations: each builds a candidate and answers FindOrRegister.
  static Binding* CreateWithData(KRDataRef data, bool legacy);
  static Binding* CreateWithJWX(KRStringRef identifier, bool legacy);
  static Binding* CreateWithTypeInfo(OSType creator, OSType fileType, KRStringRef extension, bool legacy);
  static Binding* CreateWithURLAndBundleData(KRURLRef url, QBContext* context, const QBBundleData* bundleData,
                                             bool legacy);
  static Binding* CreateWithResourceURL(KRURLRef url, bool legacy);
  static Binding* CreateWithResourceData(KRDataRef data, bool legacy);
  static Binding* CreateWithCompositeComponents(Binding* foreground, Binding* background, bool legacy);
  static Binding* CreateVariant(Binding* binding, uint64_t variantFlags, uint64_t badge, bool legacy);
  // Through the blueprint of a URL or of bookmark data (a maker installed
  // in BindingServices, for tests, takes their place).
  static Binding* CreateWithURL(KRURLRef url, bool legacy);
  static Binding* CreateWithBookmarkData(KRDataRef data, bool legacy);
  // The binding a blueprint stands for (BindingBlueprint.h).
  static Binding* CreateWithBlueprint(const BindingBlueprint& blueprint, bool legacy);
  // The volume binding of a disk's device name.
  static Binding* CreateWithDeviceID(const char* deviceName, bool legacy);

  // Replaces a binding held with one icon-reference count by what the usage
  // flags ask for: 0, or -2582 when no icon is wanted (binding released, set
  // to none).
  QB_NODISCARD static OSStatus AdaptBindingForUsageFlags(Binding** binding, uint64_t usageFlags);

  // Counts of a binding, for tests and descriptions (read under the lock).
  struct Counts {
    uint64_t binding = 0;
    uint64_t iconRef = 0;
    uint64_t iconFamily = 0;
  };
  static Counts GetCounts(const Binding* binding);
  // The number of registered bindings.
  static size_t GetRegisteredCount();
};

}  // namespace Quaybell::Icons
