// QBApplicationExtensionRecord.h — the record of a plug-in unit (an
// application extension): a bundle record (Quaybell/records/QBBundleRecord.h)
// of the plug-in table, whose units begin with the same head as bundle units.
//
// What it guarantees: the bundle record's; it is the class that a persistent
// identifier of the plug-in table makes, and it reads nothing of a unit that
// a plug-in of another UUID took over.
//
// Its own properties and lookups come with the extension records.
#pragma once

#include "Quaybell/records/QBBundleRecord.h"
#include "Quaybell/tables/QBPluginData.h"

class QB_EXPORT QBApplicationExtensionRecord : public QBBundleRecord {
  RZ_DECLARE_CLASS(QBApplicationExtensionRecord);

  // _initWithContext:pluginID:pluginData:error: — the record of a plug-in
  // unit (data null: fetched), made by the bundle record's designated
  // initialiser without a node or identifier; none with -10814 "Unable to
  // find this application extension record in the Quaybell database." when
  // the unit has no data, and none with the resolution's error when its
  // bookmark names no node.
  static kr::Ref<QBApplicationExtensionRecord> _initWithContext(QBContext* context, QBPluginID unit,
                                                                const QBPluginData* data,
                                                                kr::Ref<const RZError>* outError);
  static kr::Ref<const QBApplicationExtensionRecord> initWithCoder(RZCoder& coder);

 protected:
  using QBBundleRecord::QBBundleRecord;
  kr::Ref<QBRecord> makeCopy(QBContext* context) const override;
};
