// QBClaimRecord.h — the record of a claim unit: the record of one claim of a bundle (its document types or URL schemes). This is the least form that the record base names; its properties come with the claim records.
//
// What it guarantees: the record base's (Quaybell/records/QBRecord.h); it is
// the class that a persistent identifier of the table makes, and an archive
// of it decodes detached.
#pragma once

#include "Quaybell/records/QBRecord.h"

class QB_EXPORT QBClaimRecord : public QBRecord {
  RZ_DECLARE_CLASS(QBClaimRecord);

  // The record of the unit of the table (attached; null context: no database).
  static kr::Ref<QBClaimRecord> make(QBContext* context, VXStoreUnitID unit);
  static kr::Ref<const QBClaimRecord> initWithCoder(RZCoder& coder);

 protected:
  using QBRecord::QBRecord;
  kr::Ref<QBRecord> makeCopy(QBContext* context) const override;
};
