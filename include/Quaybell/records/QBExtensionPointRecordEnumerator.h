// QBExtensionPointRecordEnumerator.h — the enumeration of the database's
// extension points as extension-point records: every one, those of one
// identifier, or those an application declares.
//
// What it guarantees: the enumerator bases' (Quaybell/records/
// QBEnumerator.h); the units (the highest-priority declaration of each
// identifier, platform and parent) are gathered once, on the first request;
// one removed since is skipped; an identifier the database does not know
// yields nothing.
#pragma once

#include <vector>

#include "Quaybell/records/QBEnumerator.h"
#include "Quaybell/records/QBRecord.h"
#include "VXStore/VXStoreBase.h"

class QB_EXPORT _QBExtensionPointRecordEnumerator final : public _QBRecordEnumerator {
  RZ_DECLARE_CLASS(_QBExtensionPointRecordEnumerator);

  // initWithExtensionPointIdentifier: (null: every identifier); the parent
  // application record, when given, keeps only the points it declares.
  static kr::Ref<_QBExtensionPointRecordEnumerator> make(KRStringRef identifier, const QBRecord* parentApplicationRecord,
                                                         QBContext* context = nullptr);

 protected:
  bool _prepareWithContext(QBContext* context, kr::Ref<const RZError>* error) override;
  bool _getObject(kr::Ref<const kr::Object>* object, uint64_t index, QBContext* context) override;
  kr::Ref<QBEnumerator> makeCopy() const override;

 private:
  using _QBRecordEnumerator::_QBRecordEnumerator;
  kr::Ref<KRStringRef> extensionPointID_;
  kr::Ref<const QBRecord> parentApplicationRecord_;
  std::vector<VXStoreUnitID> extensionIDs_;
};
