// QBExtensionPointRecordEnumerator.h — the enumeration of the database's
// extension points as extension-point records: every one, those of one
// identifier, or those an application declares.
//
// What it guarantees: the enumerator bases' (Quaybell/records/
// QBEnumerator.h); the units (the highest-priority declaration of each
// identifier, platform and parent) are gathered once, on the first request;
// one removed since is skipped; an identifier the database does not know
// yields nothing.
// _QBExtensionPointEnumerator yields, of each of the same records, its
// compatibility object (Quaybell/records/QBExtensionPoint.h) instead.
#pragma once

#include <vector>

#include "Quaybell/base/QBBase.h"
#include "Quaybell/records/QBEnumerator.h"
#include "Quaybell/records/QBRecord.h"
#include "VXStore/VXStoreBase.h"

class QBExtensionPointRecord;

class QB_EXPORT _QBExtensionPointRecordEnumerator : public _QBRecordEnumerator {
  RZ_DECLARE_CLASS(_QBExtensionPointRecordEnumerator);

  // initWithExtensionPointIdentifier: (null: every identifier); the parent
  // application record, when given, keeps only the points it declares.
  static kr::Ref<_QBExtensionPointRecordEnumerator> make(KRStringRef identifier, const QBRecord* parentApplicationRecord,
                                                         QBContext* context = nullptr);

 protected:
  using _QBRecordEnumerator::_QBRecordEnumerator;
  // Stores the identifier (copied) and the parent of a made enumerator.
  void setFields(KRStringRef identifier, const QBRecord* parentApplicationRecord);
  // The record at index, or null (the unit is gone or 0); false past the end.
  bool recordAtIndex(kr::Ref<QBExtensionPointRecord>* record, uint64_t index, QBContext* context) const;
  // Copies the identifier, the parent and the gathered units into copy.
  void copyFieldsTo(_QBExtensionPointRecordEnumerator& copy) const;
  QB_NODISCARD bool _prepareWithContext(QBContext* context, kr::Ref<const RZError>* error) override;
  bool _getObject(kr::Ref<const kr::Object>* object, uint64_t index, QBContext* context) override;
  kr::Ref<QBEnumerator> makeCopy() const override;

 private:
  kr::Ref<KRStringRef> extensionPointID_;
  kr::Ref<const QBRecord> parentApplicationRecord_;
  std::vector<VXStoreUnitID> extensionIDs_;
};

class QB_EXPORT _QBExtensionPointEnumerator final : public _QBExtensionPointRecordEnumerator {
  RZ_DECLARE_CLASS(_QBExtensionPointEnumerator);

  // As _QBExtensionPointRecordEnumerator::make.
  static kr::Ref<_QBExtensionPointEnumerator> make(KRStringRef identifier, const QBRecord* parentApplicationRecord,
                                                   QBContext* context = nullptr);

 protected:
  bool _getObject(kr::Ref<const kr::Object>* object, uint64_t index, QBContext* context) override;
  kr::Ref<QBEnumerator> makeCopy() const override;

 private:
  using _QBExtensionPointRecordEnumerator::_QBExtensionPointRecordEnumerator;
};
