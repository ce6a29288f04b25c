// QBServiceRecord.h — the record of a service unit: the record of one service a bundle declares. This is the least form that the record base names; its properties come with the service records.
//
// What it guarantees: the record base's (Quaybell/records/QBRecord.h); it is
// the class that a persistent identifier of the table makes, and an archive
// of it decodes detached.
#pragma once

#include "Quaybell/records/QBRecord.h"

class QB_EXPORT QBServiceRecord : public QBRecord {
  RZ_DECLARE_CLASS(QBServiceRecord);

  // The record of the unit of the table (attached; null context: no database).
  static kr::Ref<QBServiceRecord> make(QBContext* context, VXStoreUnitID unit);
  static kr::Ref<const QBServiceRecord> initWithCoder(RZCoder& coder);

 protected:
  using QBRecord::QBRecord;
  kr::Ref<QBRecord> makeCopy(QBContext* context) const override;
};
