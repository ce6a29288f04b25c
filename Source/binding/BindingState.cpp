// BindingState.cpp — making an evaluation's state and working out the
// item's type.
#include "binding/BindingState.h"

#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "binding/MallocZoneResource.h"
#include "binding/QBBindingDebugLog.h"
#include "types/JWTypeEvaluator.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "binding/BindingClaims.h"
#include "types/JWDynamicTypeRecord.h"

#include <cctype>
#include <string>

namespace Quaybell::BindingEvaluation {

// Settles the facts about one item that the binding steps ask for. Construction first replaces a
// placeholder node's evaluator with one made from the promised type, then fixes the type as a
// declared unit with its data, a dynamic identifier, or neither. Later answers build on that: the
// type record and the tag claim decision branch on declared or dynamic, while the extension comes
// from the evaluator's node or, without a node, its item name. The tag claim decision and the rig
// check are stored in the state on first request, so repeated questions cost one flag test.
State::State(QBContext* context, const BindingEvaluator& evaluator)
    : context_(context), evaluator_(evaluator), candidates_(&MallocZoneResource::shared()) {
  // A step's candidates seldom outgrow this: the list grows once, not by doubling.
  candidates_.reserve(kUsualCandidates);
  // Has to run before workOutType, which prefers a type identifier carried by the evaluator and
  // otherwise examines the node. In the reverse order the type would be settled from the
  // placeholder instead of from what it promises.
  substituteSideFault();
  workOutType();
}

// A placeholder whose content is not local is bound as the type it promises.
void State::substituteSideFault() {
  const FSNodePropertyProviding* node = evaluator_.node().get();
  if (!node || !node->isSideFault()) return;
  QB_BINDING_TRACE("Node %@ was an Nimbrel Drive fault file. Substituting binding evaluator.", node);
  kr::Ref<const RZError> error;
  kr::Ref<KRDictionaryRef> values = node->sideFaultResourceValuesWithError(&error);
  // No record is attempted without resource values. Both calls report into the same error, so the
  // trace below shows the failure of whichever step stopped the lookup.
  kr::Ref<JWTypeRecord> record = values ? JWTypeRecord::_typeRecordWithContext(context_, values.get(), &error) : nullptr;
  kr::Ref<KRStringRef> identifier = record ? record->identifier() : nullptr;
  if (!identifier || !KRStringGetLength(identifier.get())) {
    QB_BINDING_TRACE("Node %@ was an Nimbrel Drive fault file, but we couldn't figure out its type: %@", node,
                     error.get());
    // The evaluator stays as the caller gave it, so workOutType goes on with the placeholder
    // itself. An empty identifier ends here just like a missing one.
    return;
  }
  QB_BINDING_TRACE("Nimbrel Drive fault file looks like it has JWX %@.", identifier.get());
  BindingEvaluator substitute = BindingEvaluator::CreateWithJWX(identifier.get(), evaluator_.itemName());
  // The remaining properties are read from evaluator_, so this must precede the assignment that
  // overwrites it.
  substitute.setAllPropertiesFromBindingEvaluator(evaluator_);
  evaluator_ = substitute;
}

_QBDatabase* State::database() const noexcept { return context_ ? context_->db.get() : nullptr; }

void State::workOutType() {
  _QBDatabase* db = database();
  // An identifier supplied by the caller wins over the node: the node is not examined for a type
  // even if the identifier turns out to have no active declaration.
  if (KRStringRef given = evaluator_.typeIdentifier()) {
    typeIdentifier_ = kr::Ref<KRStringRef>(given);
    if (db) typeData_ = _JWGetActiveTypeForKRStringIdentifier(db, given, &typeUnit_);
    // Clears whatever the lookup may have left in the unit, because getTypeRecord tests the unit
    // alone and would otherwise build a declared record for a type without data.
    if (!typeData_) typeUnit_ = 0;
  } else if (evaluator_.node()) {
    QB_LOG_DEBUG(_QBBindingLog(), "Calculating JWX because we don't have it yet");
    logToFile("Calculating JWX because we don't have it yet");
    TypeEvaluator typeEvaluator(*evaluator_.node());
    typeEvaluator.setSniffIfNeeded((evaluator_.getOptions() & kQBBindSniffContent) != 0);
    kr::Ref<const RZError> error;
    // Without a result the identifier stays null and the item counts as untyped. A result without
    // a unit still supplies its identifier, which the dynamic check at the end then examines.
    if (std::optional<TypeEvaluator::Result> result = typeEvaluator.evaluateType(context_, &error)) {
      if (result->unit) {
        typeUnit_ = result->unit;
        typeData_ = result->unitData;
      }
      typeIdentifier_ = result->getTypeIdentifier(context_);
    }
  }
  // Asked only when no declared data was found, so declared data and dynamic_ exclude each other.
  // An identifier that is neither declared nor dynamic leaves both unset: getTypeRecord then
  // answers null unless a unit is set, and decideTagClaims treats the item as untyped.
  if (!typeData_ && typeIdentifier_) dynamic_ = JWTypeIsDynamic(typeIdentifier_.get());
}

kr::Ref<JWTypeRecord> State::getTypeRecord() const {
  if (dynamic_) return kr::Ref<JWTypeRecord>(_JWDynamicTypeRecord::make(context_, typeIdentifier_.get()).get());
  if (typeUnit_) return JWTypeRecord::_declaredRecord(context_, typeUnit_);
  return nullptr;
}

// The returned string is borrowed from the state. When there is a node the item name is not
// consulted, even if the node has no extension.
KRStringRef State::getExtension() {
  if (extensionComputed_) return extension_.get();
  if (const FSNodePropertyProviding* node = evaluator_.node().get()) {
    kr::Ref<KRStringRef> extension = node->extensionWithError(nullptr);
    if (extension && KRStringGetLength(extension.get())) {
      extension_ = extension;
      extensionComputed_ = true;
      QB_LOG_DEBUG(_QBBindingLog(), "Got extension \".%{private}@\" from file URL.", extension_.get());
      logToFile("Got extension \".%@\" from file URL.", extension_.get());
    }
    return extension_.get();
  }
  // Set before the name is parsed, so an empty extension is remembered as well.
  extensionComputed_ = true;
  const std::string_view name = evaluator_.itemName() ? kr::utf8(evaluator_.itemName()) : std::string_view();
  const size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // Only the last path component is searched, so a dot in a directory name does not count:
  // "v1.2/readme" gives "". For "docs/Report.PDF" the component is "Report.PDF", the dot is at 6
  // and the result is "pdf". A leading dot is no separator, so ".profile" gives "", while
  // "a.tar.gz" gives "gz".
  const size_t dot = last.rfind('.');
  std::string extension(dot == std::string_view::npos || dot == 0 ? std::string_view() : last.substr(dot + 1));
  // The cast matters because std::tolower is undefined for negative values other than EOF, which a
  // signed char holds for non-ASCII bytes.
  for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
  extension_ = kr::makeString(extension);
  if (!extension.empty()) {
    QB_LOG_DEBUG(_QBBindingLog(),
                 "Got extension \".%{private}@\" from caller-supplied filename. This is less accurate than passing a "
                 "file URL.",
                 extension_.get());
    logToFile("Got extension \".%@\" from caller-supplied filename. This is less accurate than passing a file URL.",
              extension_.get());
  }
  return extension_.get();
}

bool State::shouldBindToTagClaims() {
  if (!tagClaims_.computed) tagClaims_.set(decideTagClaims());
  return tagClaims_.result;
}

bool State::decideTagClaims() {
  const FSNodePropertyProviding* node = evaluator_.node().get();
  const bool regularFile = node && node->isRegularFile();
  const bool resolvable = node && node->isResolvable();
  // The package lookup comes last in the chain, so it runs only for a directory that is not a
  // regular file.
  const bool package = node && !regularFile && node->isDirectory() && _QBNodeIsPackage(context_, node, nullptr);
  const bool avchd = node && node->isAVCHDCollection();
  const bool typed = typeData_ || dynamic_;
  bool tagged = false;
  if (typeData_) tagged = _QBBindingListGetEntryCount(database(), typeData_->tags) > 0;
  else if (dynamic_) tagged = kr::adopt(_JWDynamicGetTagSpecification(typeIdentifier_.get())) != nullptr;
  bool decision = false;
  // For a typed item the type decides, and the node's own facts serve only the log, apart from
  // whether a node exists at all. Untyped items fall to the node's facts, and an item with neither
  // type nor node is refused.
  if (typed) {
    // Each conformance is a type lookup: only those that can still change
    // the decision are asked.
    const bool data = BindingEvaluation::conformsTo(*this, KRSTR("public.data"));
    // Plain data that is not resolvable is accepted here after two lookups. Resolvable data goes
    // on to the directory test and can be accepted only as a package that is not an AVCHD
    // collection, since the tagged case requires a type that is not data.
    decision = data && !BindingEvaluation::conformsTo(*this, KRSTR("com.orvane.resolvable"));
    if (!decision) {
      const bool directory = BindingEvaluation::conformsTo(*this, KRSTR("public.directory"));
      decision = (directory && BindingEvaluation::conformsTo(*this, KRSTR("com.orvane.package")) &&
                  !BindingEvaluation::conformsTo(*this, KRSTR("public.avchd-collection"))) ||
                 (!data && !directory && !node && tagged);
    }
  } else if (node) {
    decision = (regularFile && !resolvable) || (package && !avchd);
  }
  QB_LOG_DEBUG(_QBBindingLog(),
               "Will%{public}s bind to tag claims (regular file? %i; resolvable? %i; package? %i; AVCHD? %i; tagged JWX? "
               "%i)",
               decision ? "" : " NOT", int(regularFile), int(resolvable), int(package), int(avchd), int(tagged));
  logToFile("Will%s bind to tag claims (regular file? %i; resolvable? %i; package? %i; AVCHD? %i; tagged JWX? %i)",
            decision ? "" : " NOT", int(regularFile), int(resolvable), int(package), int(avchd), int(tagged));
  return decision;
}

bool State::tracksReasons() const noexcept { return isReasonTrackingEnabled(evaluator_.getOptions()); }

ComparisonScope State::comparisonScope() const noexcept {
  return ComparisonScope{database(), evaluator_.getOptions(), tracksReasons()};
}

bool State::inVettrigRigInsecure() {
  if (!testRig_.computed) {
    // Missing defaults count as not being in the rig, and that answer is cached too.
    const _QBDefaults* defaults = _QBDefaults::sharedInstance();
    testRig_.set(defaults && defaults->isInVettrigRigInsecure());
  }
  return testRig_.result;
}

}  // namespace Quaybell::BindingEvaluation
