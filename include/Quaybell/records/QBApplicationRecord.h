// QBApplicationRecord.h — the record of an application's bundle unit: a
// bundle record (Quaybell/records/QBBundleRecord.h) of the bundle table.
//
// What it guarantees: the bundle record's, a node that the database's node of
// the bundle gives (no node, no record), and a persistent identifier of 36
// bytes (the 28 of QBPersistentIdentifier.h, then the bundle unit's sequence
// number) that names the record only while the unit carries that sequence
// number: an identifier of another table or length, or of a unit registered
// again since, makes no record. An application record inside another
// record's archive travels as null.
//
// Its own properties, lookups and enumerations come with the application
// records.
#pragma once

#include "Quaybell/records/QBBundleRecord.h"
#include "Quaybell/tables/QBBundleData.h"

class QB_EXPORT QBApplicationRecord : public QBBundleRecord {
  RZ_DECLARE_CLASS(QBApplicationRecord);

  // _initWithContext:bundleID:bundleData:error: — the record of a bundle unit
  // that the caller found (data null: fetched); none with -10814 "Unable to
  // find this application record in the Quaybell database." when the unit
  // has no data, and none with the node's error when the bundle has no node.
  static kr::Ref<QBApplicationRecord> _initWithContext(QBContext* context, QBBundleID unit, const QBBundleData* data,
                                                       kr::Ref<const RZError>* outError);
  // The designated initialiser: without a node, the one the database keeps
  // for the bundle (_QBBundleCopyNode); none gives null with its error.
  static kr::Ref<QBApplicationRecord> _initWithNode(FSNode* node, KRStringRef bundleIdentifier, QBContext* context,
                                                    VXStoreTableID table, VXStoreUnitID unit,
                                                    const QBBundleBaseData* data, kr::Ref<const RZError>* outError);
  static kr::Ref<const QBApplicationRecord> initWithCoder(RZCoder& coder);
  // _initWithContext:persistentIdentifierData:length: over checked bytes:
  // exactly 36 of them, of the bundle table, whose unit still carries the
  // sequence number they name; otherwise null (another table is logged).
  static kr::Ref<QBRecord> _initWithPersistentIdentifier(QBContext* context, const uint8_t* bytes, size_t length);

 protected:
  using QBBundleRecord::QBBundleRecord;
  kr::Ref<QBRecord> makeCopy(QBContext* context) const override;
  kr::Ref<KRDataRef> _persistentIdentifierWithContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                                                      const void* bytes) const override;
};
