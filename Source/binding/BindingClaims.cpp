// BindingClaims.cpp — the claim steps of an evaluation.
#include "binding/BindingClaims.h"

#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStoreTable.h"
#include "binding/BindingSelection.h"
#include "binding/BindingWildcardClaimers.h"
#include "binding/QBBindingDebugLog.h"
#include "database/QBSchema.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "filesystem/FSNode.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace Quaybell::BindingEvaluation {

namespace {

constexpr int kParentDepth = 32;
constexpr uint32_t kUnknownCode = 0x3F3F3F3F;  // '????'

void logStep(const char* format, KRTypeRef value = nullptr) {
  if (_QBBindingLog()->enabled(Log::Level::Debug)) {
    kr::Ref<KRStringRef> text =
        kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, kr::constantString(format), value));
    QB_LOG_DEBUG(_QBBindingLog(), "%{public}@", text.get());
  }
  logToFile(format, value);
}

void logFound(State& state) {
  const unsigned long long count = state.candidates().size();
  QB_LOG_DEBUG(_QBBindingLog(), "%llu bindings found", count);
  logToFile("%llu bindings found", count);
}

kr::Ref<KRStringRef> storeText(_QBDatabase* db, VXStringID string) {
  return kr::adopt(_VXStringCopyKRString(db->store(), string));
}

// From the database's list of wildcard claims, made once per store
// generation, rather than a walk of every bundle unit per evaluation.
void addLegacyWildcardClaims(State& state) {
  _QBDatabase* db = state.database();
  kr::Ref<KRStringRef> reason = state.tracksReasons() ? kr::makeString("Wildcard document claim") : nullptr;
  const std::shared_ptr<const WildcardClaimers::List> claimers = WildcardClaimers::of(db);
  for (const WildcardClaimers::Claimer& claimer : *claimers) {
    const QBBundleData* data = _QBBundleGet(db, claimer.bundle);
    const QBClaimData* claim = _QBClaimGet(db, claimer.claim);
    if (!data || !claim) continue;
    ExtendedBinding binding(claimer.bundle, data, claimer.claim, claim);
    binding.reason = reason;
    pushBackBinding(state, state.candidates(), std::move(binding));
  }
}

struct ParentWalk {
  State* state;
  bool wildcardsWanted;
};

bool visitParent(const JWTypeSearchInfo* info) {
  const ParentWalk& walk = *static_cast<const ParentWalk*>(info->context);
  if ((info->data->flags & kJWTypeFlagWildcard) && !walk.wildcardsWanted) {
    logStep("Skipping parent JWX claim for %@ due to options (wildcard JWXs not requested)",
            storeText(info->db, info->data->identifier).get());
    return false;
  }
  addClaimsInBindingMap(*walk.state, kQBBindingMapJWX, info->data->identifier, true);
  return false;
}

// The tag map of a tag class string: maps 0 to 7 by their class, none for
// a class without map.
QBBindingMapID tagMapForClass(_QBDatabase* db, VXStringID tagClass) {
  for (QBBindingMapID map = 0; map <= kQBBindingMapURLScheme; ++map)
    if (db->schema()->bindingMaps[map].bindingClass == tagClass) return map;
  return kQBBindingMapNotFound;
}

// A tag of the type's in the map of its class, never through MIME types.
void addClaimsForTag(State& state, VXStringID tagClass, VXStringID tag) {
  const QBBindingMapID map = tagMapForClass(state.database(), tagClass);
  if (map == kQBBindingMapNotFound || map == kQBBindingMapMIME) return;
  addClaimsInBindingMap(state, map, tag, false);
}

void addTagClaims(State& state) {
  _QBDatabase* db = state.database();
  const BindingEvaluator& evaluator = state.evaluator();
  const FSNodePropertyProviding* node = evaluator.node().get();
  if (!node) {
    if (const _JWTypeData* type = state.typeData()) {
      _QBBindingListEnumerate(db, type->tags, [&](VXStringID tagClass, VXStringID tag, bool*) {
        addClaimsForTag(state, tagClass, tag);
      });
    } else if (state.isDynamic()) {
      _JWDynamicEnumerateTagsFoundInDatabase(db, state.typeIdentifier(), [&](VXStringID tagClass, VXStringID tag, bool*) {
        addClaimsForTag(state, tagClass, tag);
      });
    }
    return;
  }
  KRStringRef extension = state.getExtension();
  if (extension && KRStringGetLength(extension)) {
    addClaimsInBindingMap(state, kQBBindingMapExtension, _QBDatabaseGetStringForKRString(db, extension, true), false);
    return;
  }
  QB_BINDING_TRACE("File had no extension, so considering HFS type claims");
  uint32_t type = 0, creator = 0;
  if (node->getHFSType(&type, &creator, nullptr) && type && type != kUnknownCode) {
    addClaimsInBindingMap(state, kQBBindingMapOSType, _QBDatabaseGetStringForOSType(db, type), false);
  } else if (node->isDirectory()) {
    QB_BINDING_TRACE("item with JWX %@ has no type code, not adding HFS type claims", state.typeIdentifier());
  }
}

// The claims of each scheme of a set, in map 7.
void addSchemeClaims(State& state, KRStringRef scheme) {
  addClaimsInBindingMap(state, kQBBindingMapURLScheme, _QBDatabaseGetStringForKRString(state.database(), scheme, true),
                        false);
}

void addInternetLocatorClaims(State& state) {
  if (state.evaluator().getOptions() & kQBBindSkipInternetLocators) {
    QB_BINDING_TRACE("Skipping internet locator bindings due to options");
    return;
  }
  const FSNodePropertyProviding* node = state.evaluator().node().get();
  if (!node) return;
  KRStringRef extension = state.getExtension();
  kr::Ref<KRSetRef> schemes = extension && KRStringGetLength(extension)
                                  ? FSNode::validURLSchemesForInternetLocatorFileExtension(extension)
                                  : nullptr;
  if (schemes && KRSetGetCount(schemes.get())) {
    std::vector<KRStringRef> values(size_t(KRSetGetCount(schemes.get())));
    KRSetGetValues(schemes.get(), reinterpret_cast<const void**>(values.data()));
    std::sort(values.begin(), values.end(), [](KRStringRef a, KRStringRef b) {
      return KRStringCompare(a, b, 0) == kKRCompareLessThan;
    });
    if (_QBBindingLog()->enabled(Log::Level::Debug) || logFile()) {
      std::string joined;
      for (KRStringRef scheme : values) joined += (joined.empty() ? "" : ", ") + std::string(kr::utf8(scheme));
      kr::Ref<KRStringRef> text = kr::makeString(joined);
      QB_BINDING_TRACE("Internet locator type is bound to schemes: %@", text.get());
    }
    for (KRStringRef scheme : values) addSchemeClaims(state, scheme);
    return;
  }
  const FSNode* live = node->canIssueIO() ? dynamic_cast<const FSNode*>(node) : nullptr;
  if (!live || !live->isOnLocalVolume()) return;
  kr::Ref<KRURLRef> url = live->URLFromInternetLocatorFileWithError(nullptr);
  kr::Ref<KRStringRef> scheme = url ? copyOwnURLScheme(url.get()) : nullptr;
  if (!scheme) return;
  QB_BINDING_TRACE("Internet locator file is bound to scheme: %@", scheme.get());
  addSchemeClaims(state, scheme.get());
}

}  // namespace

bool conformsTo(State& state, KRStringRef typeIdentifier) {
  _QBDatabase* db = state.database();
  if (state.typeUnit()) {
    JWTypeID other = 0;
    if (!_JWGetActiveTypeForKRStringIdentifier(db, typeIdentifier, &other) || !other) return false;
    return _JWTypeConformsTo(db, state.typeUnit(), other);
  }
  if (state.isDynamic()) return JWTypeConformsTo(state.typeIdentifier(), typeIdentifier);
  return false;
}

void addClaimsInBindingMap(State& state, QBBindingMapID map, VXStringID string, bool fromParent) {
  if (!string) return;
  _QBDatabase* db = state.database();
  const char* debugName = Schema::kQBBindingInfo[map].debugName;
  if (logFile()) logToFile("Adding claims for %s \"%@\"", debugName, storeText(db, string).get());
  kr::Ref<KRStringRef> reason;
  if (state.tracksReasons())
    reason = kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%s%s"),
                                                fromParent ? "Parent of claim in binding map " : "Claim in binding map ",
                                                debugName));
  const uint32_t roles = state.evaluator().getRoles();
  _QBDatabaseEnumeratingBindingMap(db, map, string, [&](uint32_t value, bool*) {
    if ((value & 3) != QBClaimData::kBindableKind) return;
    const VXStoreUnitID claimUnit = value & ~uint32_t(3);
    const QBClaimData* claim = _QBClaimGet(db, claimUnit);
    if (!claim || !claim->bundle || !(claim->roles & roles)) return;
    const QBBundleData* bundle = _QBBundleGet(db, claim->bundle);
    if (!bundle) return;
    ExtendedBinding binding(claim->bundle, bundle, claimUnit, claim);
    binding.inTypeIdentifierMap = map == kQBBindingMapJWX;
    binding.fromParent = fromParent;
    binding.reason = reason;
    pushBackBinding(state, state.candidates(), std::move(binding));
  });
}

void addClaims(State& state) {
  _QBDatabase* db = state.database();
  const BindingEvaluator& evaluator = state.evaluator();
  if (const _JWTypeData* type = state.typeData()) addClaimsInBindingMap(state, kQBBindingMapJWX, type->identifier, false);
  if (state.shouldBindToTagClaims())
    addTagClaims(state);
  else
    QB_BINDING_TRACE("Skipping tag claims because the item is not a regular file or package and any JWX has no tags");
  if (!evaluator.node() && evaluator.urlScheme())
    addClaimsInBindingMap(state, kQBBindingMapURLScheme, _QBDatabaseGetStringForKRString(db, evaluator.urlScheme(), true),
                          false);
  addInternetLocatorClaims(state);
  const uint32_t options = evaluator.getOptions();
  if (!(options & kQBBindAllowLegacyWildcardClaims)) {
    logStep("Skipping legacy wildcard document claims");
  } else if (!state.typeIdentifier()) {
    logStep("Skipping wildcard document claims because we are not binding to a JWX");
  } else {
    logStep("Adding wildcard document claims from all applications");
    addLegacyWildcardClaims(state);
  }
  logFound(state);
}

void addParentJWXClaims(State& state) {
  const uint32_t options = state.evaluator().getOptions();
  if (options & kQBBindSkipParentTypes) {
    logStep("Skipping parent JWX claims due to options");
    return;
  }
  _QBDatabase* db = state.database();
  if (state.typeUnit() && state.typeUnit() == _JWTypeGetTypeWindowsExecutable(db)) {
    logStep("Skipping parent JWX claims because the type is a Windows executable");
    return;
  }
  ParentWalk walk{&state, (options & kQBBindAllowWildcardParentTypes) != 0};
  if (state.typeData()) {
    logStep("Adding claims for parent JWXs of %@", state.typeIdentifier());
    (void)_JWTypeSearchConformsToTypesCommon(db, state.typeUnit(), kParentDepth, &visitParent, &walk, nullptr);
  } else if (state.isDynamic()) {
    logStep("Adding claims for parent JWXs of dynamic %@", state.typeIdentifier());
    (void)_JWDynamicEnumerateParentIdentifiers(state.typeIdentifier(), [&](KRStringRef parent, bool*) {
      JWTypeID unit = 0;
      if (!_JWGetActiveTypeForKRStringIdentifier(db, parent, &unit) || !unit) return;
      (void)_JWTypeSearchConformsToTypesCommon(db, unit, kParentDepth, &visitParent, &walk, nullptr);
    });
  }
  logFound(state);
}

}  // namespace Quaybell::BindingEvaluation
