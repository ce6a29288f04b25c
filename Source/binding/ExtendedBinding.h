// ExtendedBinding.h — a candidate of binding evaluation: a QBBinding and the
// facts that only the evaluation needs (where it was found, the bundle's
// cached path, identifier and node, the last recorded comparison, the two
// admission caches). A value: copies retain the objects and copy the caches.
// Once an admission cache is computed it never changes for that binding; the
// cached identifier points into the store, as bundleData does, and is valid
// as long as it is.
#pragma once

#include <string_view>

#include "Quaybell/binding/QBBinding.h"
#include "filesystem/FSNode.h"

namespace Quaybell::BindingEvaluation {

struct AdmissionCache {
  bool result = false;
  bool computed = false;
  void set(bool value) noexcept {
    result = value;
    computed = true;
  }
};

struct ExtendedBinding : QBBinding {
  bool inTypeIdentifierMap = false;  // found in binding map 0, not a tag map
  bool fromParent = false;           // found through a parent type of the item
  kr::Ref<KRStringRef> cachedPath;
  kr::Ref<FSNode> cachedNode;
  std::string_view cachedIdentifier;  // the bundle identifier's bytes; no data: none
  bool identifierCached = false;
  QBRelativePriority lastComparisonResult = 0;
  const char* lastComparisonCriterion = nullptr;  // a static criterion name, or none
  AdmissionCache admissionWithIO;
  AdmissionCache admissionWithoutIO;

  ExtendedBinding() = default;
  ExtendedBinding(QBBundleID b, const QBBundleData* bd, VXStoreUnitID c = 0, const QBClaimData* cd = nullptr) {
    bundle = b;
    bundleData = bd;
    claim = c;
    claimData = cd;
  }
};

}  // namespace Quaybell::BindingEvaluation
