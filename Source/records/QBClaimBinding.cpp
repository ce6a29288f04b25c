// Claim bindings: an evaluation of binding (through its contract) for a type
// identifier, a URL or a configuration, each binding packaged as its claim,
// type and bundle records; detaching, coding and copying.
#include "Quaybell/records/QBClaimBinding.h"

#include <optional>
#include <vector>

#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBPellmarkRecordProxy.h"
#include "Quaybell/tables/QBClaimData.h"
#include "base/QBSecureCoding.h"
#include "database/QBDatabaseContext.h"
#include "records/QBRecordClassSupport.h"
#include "tables/QBBindingServices.h"

RZ_REGISTER_CLASS(QBClaimBinding, RZObject);

using namespace Quaybell;

namespace {

using Binding = BindingServices::Binding;

// _initWithContext:binding:pellmarkBundleRecord:typeRecord:error: — one
// binding as its records; the built-in types bundle's record comes from (or
// goes into) pellmark, shared by one evaluation's bindings.
kr::Ref<const QBClaimBinding> packaged(QBContext* context, const Binding& binding,
                                       kr::Ref<QBBundleRecord>* pellmark, const QBRecord* type,
                                       kr::Ref<const RZError>* outError) {
  // The bundle's class, read from this data, decides which kind of record is made, so nothing can
  // be packaged without it.
  if (!binding.bundleData) {
    if (outError) *outError = QB_RECORD_ERROR(kQBDataErr, KRSTR("The claim record was bound to an unknown bundle record."));
    return nullptr;
  }
  kr::Ref<QBBundleRecord> bundle;
  const VXStoreTableID bundleTable = context->db->schema()->bundleTable;
  if (binding.bundleData->_clas == kQBBundleClassPellmark) {
    // Made at the first binding that needs it. If the first and third of three bindings belong to
    // this bundle class, the first creates the proxy and the third reuses it. The proxy takes
    // nothing from the binding, so sharing it loses nothing.
    if (!*pellmark) *pellmark = kr::Ref<QBBundleRecord>(_QBPellmarkRecordProxy::make().get());
    bundle = *pellmark;
  } else if (binding.bundleData->_clas == kQBBundleClassApplication) {
    bundle = kr::Ref<QBBundleRecord>(QBApplicationRecord::_initWithNode(nullptr, nullptr, context, bundleTable,
                                                                        binding.bundle, &binding.bundleData->base,
                                                                        outError)
                                         .get());
  } else {
    // Any other bundle class gets a plain bundle record, built from the same table, unit and data
    // as an application record would be.
    bundle = QBBundleRecord::_initWithNode(nullptr, nullptr, context, bundleTable, binding.bundle,
                                           &binding.bundleData->base, outError);
  }
  // The initializers above were given outError, so no further error is made here.
  if (!bundle) return nullptr;
  kr::Ref<QBClaimRecord> claim;
  // A binding without claim data is still valid: it is packaged with a null claim record. With
  // claim data, the unit must also be found in the database before a record is made for it.
  if (binding.claimData) {
    if (!_QBClaimGet(context->db.get(), binding.claim)) {
      if (outError)
        *outError = QB_RECORD_ERROR(kQBUnknownError, KRSTR("Unable to find this claim record in the Quaybell database."));
      return nullptr;
    }
    claim = QBClaimRecord::make(context, binding.claim);
    // The claim refers to its bundle weakly. The binding returned below holds strong references to
    // both, so the bundle lives at least as long as the binding does.
    claim->setWeakClaimingBundleRecord(bundle.get());
  }
  return QBClaimBinding::_initWithClaimRecord(claim.get(), type, bundle.get());
}

// The evaluation of the calling thread's current database: every binding,
// or the best one; null with the error when the context or the evaluation
// fails.
std::optional<std::vector<kr::Ref<const QBClaimBinding>>> evaluate(const BindingServices::ClaimEvaluation& evaluation,
                                                                   bool bestOnly, kr::Ref<const RZError>* outError) {
  // Has to outlive the whole evaluation, since the context comes from it and is used for every
  // binding packaged below.
  Database::Context opening(_QBDatabaseContextGetCurrentContext());
  // A context that is already current is used as it is; the conversion to QBContext* is tried only
  // when there is none.
  QBContext* context = opening.current() ? opening.current() : static_cast<QBContext*>(opening);
  if (!context || !context->db) {
    if (outError) *outError = kr::Ref<const RZError>(opening.error());
    return std::nullopt;
  }
  std::vector<Binding> bindings;
  // Owns the type object for the rest of the function. typeRecord below is a bare pointer into it,
  // and each binding made takes a reference of its own.
  kr::Ref<const kr::Object> type;
  if (!bindingServices().BindingEvaluator_evaluateClaimBindings(context, evaluation, bestOnly, &bindings, &type,
                                                                 outError))
    return std::nullopt;
  const QBRecord* typeRecord = rz::cast<QBRecord>(type.get());
  // Empty at the start of each evaluation, so the shared proxy is not carried from one evaluation
  // to the next.
  kr::Ref<QBBundleRecord> pellmark;
  std::vector<kr::Ref<const QBClaimBinding>> made;
  for (const Binding& binding : bindings) {
    // The list forms leave out what cannot be packaged, without an error;
    // the single form hands its error on.
    kr::Ref<const QBClaimBinding> one = packaged(context, binding, &pellmark, typeRecord, bestOnly ? outError : nullptr);
    // In list form, three bindings of which one cannot be packaged give a list of two. In single
    // form the same failure ends the evaluation with no value.
    if (one) made.push_back(std::move(one));
    else if (bestOnly) return std::nullopt;
  }
  // May be an empty vector, which means the evaluation worked but found nothing. That differs from
  // std::nullopt, which stands for failure.
  return made;
}

// Reduces the evaluation to its first binding. A failed evaluation and an empty one both come back
// as null.
kr::Ref<const QBClaimBinding> best(const BindingServices::ClaimEvaluation& evaluation, kr::Ref<const RZError>* outError) {
  std::optional<std::vector<kr::Ref<const QBClaimBinding>>> found = evaluate(evaluation, true, outError);
  return found && !found->empty() ? found->front() : nullptr;
}

// Keeps failure and emptiness apart: null when the evaluation failed, an empty array when it found
// no bindings.
kr::Ref<KRArrayRef> all(const BindingServices::ClaimEvaluation& evaluation, kr::Ref<const RZError>* outError) {
  std::optional<std::vector<kr::Ref<const QBClaimBinding>>> found = evaluate(evaluation, false, outError);
  if (!found) return nullptr;
  std::vector<const void*> values;
  // These are borrowed pointers. The references in found keep the bindings alive until the array
  // has been created with its own.
  for (const kr::Ref<const QBClaimBinding>& binding : *found) values.push_back(rz::object(binding.get()));
  return kr::adopt(KRArrayCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeArrayCallBacks));
}

// Only the type identifier is set; the other criteria keep the defaults of ClaimEvaluation.
// forConfiguration starts from this and adds to it.
BindingServices::ClaimEvaluation forType(KRStringRef typeIdentifier) {
  BindingServices::ClaimEvaluation evaluation;
  evaluation.typeIdentifier = typeIdentifier;
  return evaluation;
}

BindingServices::ClaimEvaluation forURL(KRURLRef url) {
  BindingServices::ClaimEvaluation evaluation;
  evaluation.url = url;
  return evaluation;
}

// The evaluator a configuration describes.
BindingServices::ClaimEvaluation forConfiguration(const QBClaimBindingConfiguration& configuration) {
  BindingServices::ClaimEvaluation evaluation = forType(configuration.typeIdentifier());
  evaluation.roles = configuration.rolesMask();
  std::vector<QBBundleClass> classes;
  // The mask has one bit per class, at the position given by the class number. A mask with both
  // tested bits set yields two entries, application first. Bits of other classes add nothing to
  // the list.
  if (configuration.bundleClassMask() & (uint64_t(1) << kQBBundleClassApplication))
    classes.push_back(kQBBundleClassApplication);
  if (configuration.bundleClassMask() & (uint64_t(1) << kQBBundleClassPellmark)) classes.push_back(kQBBundleClassPellmark);
  evaluation.allowedBundleClasses = std::move(classes);  // none: every class
  // The configuration's wish to have a claim record added when it is missing reaches the evaluator
  // only as this preference for claims.
  evaluation.preferClaims = configuration.addClaimRecordIfMissing();
  return evaluation;
}

}  // namespace

// The three single forms differ only in how the evaluation is described. Each returns the best
// binding, or null.
kr::Ref<const QBClaimBinding> QBClaimBinding::initWithTypeIdentifier(KRStringRef typeIdentifier,
                                                                     kr::Ref<const RZError>* outError) {
  return best(forType(typeIdentifier), outError);
}
kr::Ref<const QBClaimBinding> QBClaimBinding::initWithURL(KRURLRef url, kr::Ref<const RZError>* outError) {
  return best(forURL(url), outError);
}
kr::Ref<const QBClaimBinding> QBClaimBinding::initWithConfiguration(const QBClaimBindingConfiguration& configuration,
                                                                    kr::Ref<const RZError>* outError) {
  return best(forConfiguration(configuration), outError);
}
// The list forms take the same descriptions as the single forms but return every binding that
// could be packaged, in the evaluator's order.
kr::Ref<KRArrayRef> QBClaimBinding::claimBindingsWithTypeIdentifier(KRStringRef typeIdentifier,
                                                                    kr::Ref<const RZError>* outError) {
  return all(forType(typeIdentifier), outError);
}
kr::Ref<KRArrayRef> QBClaimBinding::claimBindingsWithURL(KRURLRef url, kr::Ref<const RZError>* outError) {
  return all(forURL(url), outError);
}
kr::Ref<KRArrayRef> QBClaimBinding::claimBindingsWithConfiguration(const QBClaimBindingConfiguration& configuration,
                                                                   kr::Ref<const RZError>* outError) {
  return all(forConfiguration(configuration), outError);
}

// The new object is adopted, so its first reference belongs to the result. The three records are
// wrapped without adopt, so the binding takes its own references and the caller keeps its own. Any
// of the three may be null.
kr::Ref<const QBClaimBinding> QBClaimBinding::_initWithClaimRecord(const QBClaimRecord* claim, const QBRecord* type,
                                                                   const QBBundleRecord* bundle) {
  return kr::Ref<const QBClaimBinding>::adopt(new QBClaimBinding(kr::Ref<const QBClaimRecord>(claim),
                                                                 kr::Ref<const QBRecord>(type),
                                                                 kr::Ref<const QBBundleRecord>(bundle)));
}

// Entry point for callers that already have an evaluated binding. A caller packaging several
// should pass the same pellmark reference each time, so that they share one proxy.
kr::Ref<const QBClaimBinding> QBClaimBinding::_initWithContext(QBContext* context, QBBundleID bundle,
                                                               const QBBundleData* bundleData, VXStoreUnitID claim,
                                                               const QBClaimData* claimData,
                                                               kr::Ref<QBBundleRecord>* pellmark, const QBRecord* type,
                                                               kr::Ref<const RZError>* outError) {
  // The pointer itself must be given, because packaged() reads and writes through it; the
  // reference it points to may be empty. These early exits return null without setting outError.
  if (!context || !context->db || !pellmark) return nullptr;
  // The values are matched to Binding's fields by position, so this order has to follow the order
  // in which the struct declares them.
  return packaged(context, Binding{bundle, bundleData, claim, claimData}, pellmark, type, outError);
}

// Detaches the claim, then the type, then the bundle, passing over null ones. Bindings from one
// evaluation share their type record, and possibly the proxy bundle, so detaching one binding
// detaches those records for the others too.
void QBClaimBinding::detach() const {
  for (const QBRecord* record : {static_cast<const QBRecord*>(claim_.get()), type_.get(),
                                 static_cast<const QBRecord*>(bundle_.get())})
    if (record) record->detach();
}

// initWithCoder reads the records back under these same three keys, so a key changed here must be
// changed there.
void QBClaimBinding::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(claim_.get(), KRSTR("claimRecord"));
  coder.encodeObject(type_.get(), KRSTR("typeRecord"));
  coder.encodeObject(bundle_.get(), KRSTR("bundleRecord"));
}

kr::Ref<const QBClaimBinding> QBClaimBinding::initWithCoder(RZCoder& coder) {
  // The type record's class is looked up by name at run time. If it is not registered, the type is
  // not decoded and the binding is made with a null type.
  const RZClass* typeClass = RZClass::named("JWTypeRecord");
  kr::Ref<const kr::Object> claim = qb_decodeObjectOfClass(coder, QBClaimRecord::staticClass(), KRSTR("claimRecord"));
  kr::Ref<const kr::Object> type =
      typeClass ? qb_decodeObjectOfClass(coder, typeClass, KRSTR("typeRecord")) : kr::Ref<const kr::Object>();
  kr::Ref<const kr::Object> bundle = qb_decodeObjectOfClass(coder, QBBundleRecord::staticClass(), KRSTR("bundleRecord"));
  // One check after the three decodes covers them together: an error in any of them discards the
  // whole binding. A record that is absent without an error simply becomes null.
  if (coder.error()) return nullptr;
  return _initWithClaimRecord(rz::cast<QBClaimRecord>(claim.get()), rz::cast<QBRecord>(type.get()),
                              rz::cast<QBBundleRecord>(bundle.get()));
}

// Copies each record instead of sharing it, so the new binding has its own claim, type and bundle
// objects. Null records stay null.
kr::Ref<const RZObject> QBClaimBinding::copy() const {
  auto copied = [](const QBRecord* record) -> kr::Ref<const RZObject> {
    return record ? record->copy() : kr::Ref<const RZObject>();
  };
  // These locals own the copies until _initWithClaimRecord has taken its references; the casts
  // below only borrow from them.
  kr::Ref<const RZObject> claim = copied(claim_.get()), type = copied(type_.get()), bundle = copied(bundle_.get());
  return kr::Ref<const RZObject>(_initWithClaimRecord(rz::cast<QBClaimRecord>(claim.get()), rz::cast<QBRecord>(type.get()),
                                                      rz::cast<QBBundleRecord>(bundle.get()))
                                     .get());
}
