// QBApplicationRecord.h — the record of an application's bundle unit.
//
// What it guarantees: the record base's (Quaybell/records/QBRecord.h), and a
// persistent identifier of 36 bytes (the 28 of QBPersistentIdentifier.h, then
// the bundle unit's sequence number) that names the record only while the
// unit carries that sequence number: an identifier of another table or
// length, or of a unit registered again since, makes no record.
//
// This is the least form that the record base names (made from a unit, from
// an identifier or an archive; never archived inside another record); its
// place under the bundle record and its properties come with the
// application records.
#pragma once

#include "Quaybell/records/QBRecord.h"
#include "Quaybell/tables/QBBundleData.h"

class QB_EXPORT QBApplicationRecord : public QBRecord {
  RZ_DECLARE_CLASS(QBApplicationRecord);

  // _initWithContext:bundleID:bundleData:error: — the record of a bundle unit
  // that the caller found (data null: fetched); none with -10814 "Unable to
  // find this application record in the Quaybell database." when the unit
  // has no data.
  static kr::Ref<QBApplicationRecord> _initWithContext(QBContext* context, QBBundleID unit, const QBBundleData* data,
                                                       kr::Ref<const RZError>* outError);
  static kr::Ref<const QBApplicationRecord> initWithCoder(RZCoder& coder);

 protected:
  using QBRecord::QBRecord;
  kr::Ref<QBRecord> makeCopy(QBContext* context) const override;
  kr::Ref<KRDataRef> _persistentIdentifierWithContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                                                      const void* bytes) const override;
};
