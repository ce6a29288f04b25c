// ExtendedBinding.h — a candidate of binding evaluation: a QBBinding and the
// facts that only the evaluation needs (where it was found, the bundle's
// cached path, identifier and node, what the comparisons read of its bundle,
// container and claim, the last recorded comparison, the two admission
// caches). A value: copies retain the objects and copy the caches. Once an
// admission cache is computed it never changes for that binding; the cached
// identifier points into the store, as bundleData does, and is valid as long
// as it is. The comparison facts are read once, at the binding's first
// comparison, from the units it names then: a binding whose claim is replaced
// afterwards (claim substitution, after the last comparison) keeps them.
#pragma once

#include <string_view>

#include "Quaybell/binding/QBBinding.h"
#include "Quaybell/tables/QBContainerData.h"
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

// What the comparison chain reads of a binding's units, packed so that a
// comparison reads no store.
struct RankFacts {
  bool computed = false;
  bool hasContainer = false;  // a container unit that exists
  bool launchDisabled = false;
  bool makerInternal = false;
  bool makerDefault = false;  // a claim with the maker-default flag
  bool wildcard = false;      // a wildcard claim
  uint8_t roleScore = 0;
  uint8_t directoryPriority = 0;
  int16_t rank = 0;
  QBContainerID container = 0;
  QBContainerFlags containerFlags = 0;
  VXStringID identifier = 0;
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
  RankFacts rankFacts;

  ExtendedBinding() = default;
  ExtendedBinding(QBBundleID b, const QBBundleData* bd, VXStoreUnitID c = 0, const QBClaimData* cd = nullptr) {
    bundle = b;
    bundleData = bd;
    claim = c;
    claimData = cd;
  }
};

}  // namespace Quaybell::BindingEvaluation
