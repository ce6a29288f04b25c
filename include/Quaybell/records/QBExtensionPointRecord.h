// QBExtensionPointRecord.h — the record of an extension-point unit: the record of one extension point. This is the least form that the record base names; its properties come with the extension-point records.
//
// What it guarantees: the record base's (Quaybell/records/QBRecord.h); it is
// the class that a persistent identifier of the table makes, and an archive
// of it decodes detached.
#pragma once

#include "Quaybell/records/QBRecord.h"

class QB_EXPORT QBExtensionPointRecord : public QBRecord {
  RZ_DECLARE_CLASS(QBExtensionPointRecord);

  // The record of the unit of the table (attached; null context: no database).
  static kr::Ref<QBExtensionPointRecord> make(QBContext* context, VXStoreUnitID unit);
  static kr::Ref<const QBExtensionPointRecord> initWithCoder(RZCoder& coder);

 protected:
  using QBRecord::QBRecord;
  kr::Ref<QBRecord> makeCopy(QBContext* context) const override;
};
