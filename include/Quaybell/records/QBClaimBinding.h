// QBClaimBinding.h — which bundle would open a type or URL, and through
// which claim: one binding of an evaluation packaged as the claim's record
// (none for a claimless binding), the record of the type the evaluation
// worked on (possibly none) and the bound bundle's record (an application
// record for applications, the built-in types bundle's proxy for that
// bundle).
//
// What it guarantees:
// - Immutable once made; its records are held strongly. detach() detaches
//   all three, so the binding outlives the database and crosses processes.
// - The single forms answer the best binding, the list forms every binding
//   in rank order (a binding that cannot be packaged is left out without an
//   error); no binding gives null with the evaluation's error.
// - A binding's claim record has the bundle record as its claiming bundle.
//   In one list, every binding of the built-in types bundle shares one
//   record of it.
// - Secure-codable under "claimRecord", "typeRecord" and "bundleRecord",
//   each decoded only as its class; copies are made of copies of the three.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/records/QBBundleRecord.h"
#include "Quaybell/records/QBClaimBindingConfiguration.h"
#include "Quaybell/records/QBClaimRecord.h"
#include "Quaybell/tables/QBClaimData.h"


class QB_EXPORT QBClaimBinding final : public RZObject {
  RZ_DECLARE_CLASS(QBClaimBinding);

  // The best binding of an evaluator for the type identifier (no item name),
  // the URL, or the configuration; null with the error otherwise.
  static kr::Ref<const QBClaimBinding> initWithTypeIdentifier(KRStringRef typeIdentifier,
                                                              kr::Ref<const RZError>* outError);
  static kr::Ref<const QBClaimBinding> initWithURL(KRURLRef url, kr::Ref<const RZError>* outError);
  static kr::Ref<const QBClaimBinding> initWithConfiguration(const QBClaimBindingConfiguration& configuration,
                                                             kr::Ref<const RZError>* outError);
  // Every binding of the same evaluators, in rank order (an immutable array
  // of QBClaimBinding); null with the error when none binds.
  static kr::Ref<KRArrayRef> claimBindingsWithTypeIdentifier(KRStringRef typeIdentifier,
                                                             kr::Ref<const RZError>* outError);
  static kr::Ref<KRArrayRef> claimBindingsWithURL(KRURLRef url, kr::Ref<const RZError>* outError);
  static kr::Ref<KRArrayRef> claimBindingsWithConfiguration(const QBClaimBindingConfiguration& configuration,
                                                            kr::Ref<const RZError>* outError);

  // _initWithClaimRecord:typeRecord:bundleRecord:
  static kr::Ref<const QBClaimBinding> _initWithClaimRecord(const QBClaimRecord* claim, const QBRecord* type,
                                                            const QBBundleRecord* bundle);
  static kr::Ref<const QBClaimBinding> initWithCoder(RZCoder& coder);
  // _initWithContext:binding:pellmarkBundleRecord:typeRecord:error: — one
  // evaluated binding (its bundle unit and data, its claim unit and data or
  // none) as its records in the context's database; the built-in types
  // bundle's record comes from, or goes into, *pellmark, which the bindings
  // of one evaluation share. Null with the error when a record cannot be
  // made.
  static kr::Ref<const QBClaimBinding> _initWithContext(QBContext* context, QBBundleID bundle,
                                                        const QBBundleData* bundleData, VXStoreUnitID claim,
                                                        const QBClaimData* claimData,
                                                        kr::Ref<QBBundleRecord>* pellmark, const QBRecord* type,
                                                        kr::Ref<const RZError>* outError);

  const QBClaimRecord* claimRecord() const noexcept { return claim_.get(); }
  // A type record (of the types subsystem), or null.
  const QBRecord* typeRecord() const noexcept { return type_.get(); }
  const QBBundleRecord* bundleRecord() const noexcept { return bundle_.get(); }

  void detach() const;
  void encodeWithCoder(RZCoder& coder) const override;
  kr::Ref<const RZObject> copy() const override;

 private:
  QBClaimBinding(kr::Ref<const QBClaimRecord> claim, kr::Ref<const QBRecord> type, kr::Ref<const QBBundleRecord> bundle)
      : claim_(std::move(claim)), type_(std::move(type)), bundle_(std::move(bundle)) {}
  kr::Ref<const QBClaimRecord> claim_;
  kr::Ref<const QBRecord> type_;
  kr::Ref<const QBBundleRecord> bundle_;
};
