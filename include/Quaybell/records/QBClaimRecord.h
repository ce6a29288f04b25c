// QBClaimRecord.h — the record of a claim unit: one document-type or URL-type
// declaration of a bundle (the types or schemes it names, its role and
// handler rank, its localized name and icon), read lazily from the unit and
// cached (Quaybell/records/QBRecord.h).
//
// What it guarantees:
// - Every property read from the unit is read once; a unit that is gone, or
//   is not a claim unit of the claim table's size, reads as the empty values.
// - A bundle record that hands out its claims (QBBundleRecord::claimRecords)
//   and a claim binding set themselves as the weak claiming bundle: the
//   record then answers that bundle without a lookup and without keeping it
//   alive; copies carry the reference, archives do not (a decoded bundle
//   record re-links the claims it carries).
// - Made from a unit or a persistent identifier of the claim table; an
//   archive decodes detached, holding what its sender read.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/records/QBLocalizedStringRecord.h"
#include "Quaybell/records/QBRecord.h"
#include "Quaybell/records/QBOwnerRecordReference.h"

class QBBundleRecord;

class QB_EXPORT QBClaimRecord : public QBRecord {
  RZ_DECLARE_CLASS(QBClaimRecord);

  // The record of the unit of the table (attached; null context: no database).
  static kr::Ref<QBClaimRecord> make(QBContext* context, VXStoreUnitID unit);
  static kr::Ref<const QBClaimRecord> initWithCoder(RZCoder& coder);

  // ---- Read from the unit (once) ----
  // Every type identifier the claim names (its tags as their types), in the
  // order the claim's binding list gives them.
  kr::Ref<KRArrayRef> typeIdentifiers() const;
  kr::Ref<KRArrayRef> URLSchemes() const;
  // "None", "Alternate", "Default", "Owner", or "# (%i)" with the signed rank.
  kr::Ref<KRStringRef> handlerRank() const;
  // The role bits (QBRolesMask).
  uint32_t role() const;
  uint32_t _rawFlags() const;
  kr::Ref<_QBLocalizedStringRecord> _localizedName() const;
  // The claiming bundle read from the unit (an application record for an
  // application); null while a weak claiming bundle is set.
  kr::Ref<QBBundleRecord> _claimingBundleRecord() const;
  // "KRBundleIconName" and "KRBundleIconFile", each when the claim has it.
  kr::Ref<KRDictionaryRef> iconDictionary() const;
  // The claiming bundle's URL, with the delegate path appended as a folder
  // when the claim has an icon and a delegate.
  kr::Ref<KRURLRef> iconResourceBundleURL() const;

  // ---- Computed ----
  // The weak claiming bundle while it lives, else _claimingBundleRecord.
  kr::Ref<QBBundleRecord> claimingBundleRecord() const;
  void setWeakClaimingBundleRecord(const QBBundleRecord* bundle) const;
  kr::Ref<KRStringRef> localizedName() const { return localizedNameWithPreferredLocalizations(nullptr); }
  kr::Ref<KRStringRef> localizedNameWithPreferredLocalizations(KRArrayRef preferredLocalizations) const;
  // The claim flag "supports-collaboration" (0x800).
  bool defaultShareModeCollaboration() const;

 protected:
  using QBRecord::QBRecord;
  const RZPropertyTable& _resolvingMethods() const override;
  void addPropertyClasses(std::vector<const RZClass*>& classes) const override;
  kr::Ref<QBRecord> makeCopy(QBContext* context) const override;
  void _detachFromContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                          const void* bytes) const override;

 private:
  mutable Quaybell::Record::OwnerRecordReference weakClaimingBundleRecord_;
};
