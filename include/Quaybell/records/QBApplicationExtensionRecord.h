// QBApplicationExtensionRecord.h — the record of a plug-in unit (an
// application extension).
//
// What it guarantees: the record base's (Quaybell/records/QBRecord.h); it is
// the class that a persistent identifier of the plug-in table makes, and it
// reads nothing of a unit that a plug-in of another UUID took over.
//
// This is the least form that the record base names; its place under the
// bundle record and its properties come with the extension records.
#pragma once

#include "Quaybell/records/QBRecord.h"
#include "Quaybell/tables/QBPluginData.h"

class QB_EXPORT QBApplicationExtensionRecord : public QBRecord {
  RZ_DECLARE_CLASS(QBApplicationExtensionRecord);

  // _initWithContext:pluginID:pluginData:error: — the record of a plug-in
  // unit (data null: fetched); none with -10814 "Unable to find this
  // application extension record in the Quaybell database." when the unit
  // has no data.
  static kr::Ref<QBApplicationExtensionRecord> _initWithContext(QBContext* context, QBPluginID unit,
                                                                const QBPluginData* data,
                                                                kr::Ref<const RZError>* outError);
  static kr::Ref<QBApplicationExtensionRecord> make(QBContext* context, VXStoreUnitID unit);
  static kr::Ref<const QBApplicationExtensionRecord> initWithCoder(RZCoder& coder);

 protected:
  using QBRecord::QBRecord;
  kr::Ref<QBRecord> makeCopy(QBContext* context) const override;
};
