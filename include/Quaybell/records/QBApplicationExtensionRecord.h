// QBApplicationExtensionRecord.h — the record of a plug-in unit (an
// application extension): a bundle record (Quaybell/records/QBBundleRecord.h)
// of the plug-in table, whose units begin with the same head as bundle units,
// with the extension's own identity, extension point, containing application,
// icon and intents.
//
// What it guarantees:
// - The bundle record's; it is the class that a persistent identifier of the
//   plug-in table makes, and it reads nothing of a unit that a plug-in of
//   another UUID took over.
// - Each property of the unit is read once; a unit without the value answers
//   the documented fallback (the bundle identifier as the effective one; no
//   UUID for text that does not parse).
// - An application record that lists its extensions sets itself as their
//   weak containing bundle: answered without a lookup and without keeping it
//   alive; copies carry it, archives do not. A containing record read from
//   the unit travels in archives; a redacted extension carries it only when
//   that record is redacted too.
// - Personas, developer type and compatibility state are the containing
//   application's; an extension is containerized (class 4) and never
//   app-protected.
// - Lookups run on the caller's thread in the given or current database and
//   give nil with the plug-in search's error (-10814 when nothing matches).
#pragma once

#include <vector>

#include "Kelvane/KRUUID.h"
#include "Quaybell/records/QBBundleRecord.h"
#include "Quaybell/records/QBExtensionPointRecord.h"
#include "Quaybell/records/QBOwnerRecordReference.h"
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
  // The same with the extension point record given (cached, never read).
  static kr::Ref<QBApplicationExtensionRecord> _initWithContext(QBContext* context, QBPluginID unit,
                                                                const QBPluginData* data,
                                                                const QBExtensionPointRecord* extensionPoint,
                                                                kr::Ref<const RZError>* outError);
  static kr::Ref<const QBApplicationExtensionRecord> initWithCoder(RZCoder& coder);

  // ---- Lookups ----
  static kr::Ref<QBApplicationExtensionRecord> initWithUUID(KRUUIDRef uuid, bool requireValid,
                                                            kr::Ref<const RZError>* outError);
  static kr::Ref<QBApplicationExtensionRecord> initWithURL(KRURLRef url, bool requireValid,
                                                           kr::Ref<const RZError>* outError);
  static kr::Ref<QBApplicationExtensionRecord> initWithBundleIdentifier(KRStringRef identifier, bool requireValid,
                                                                        uint32_t platform,
                                                                        kr::Ref<const RZError>* outError);
  // The central lookup (context null: the calling thread's current one, else
  // the default service domain's); platform 0 admits every platform. The
  // UUID given is cached as uniqueIdentifier.
  static kr::Ref<QBApplicationExtensionRecord> _initWithUUID(KRUUIDRef uuid, FSNode* node, KRStringRef identifier,
                                                             uint32_t platform, QBContext* context, bool requireValid,
                                                             kr::Ref<const RZError>* outError);
  // The records of the units in order; a unit without a record is logged
  // and skipped. Never null.
  static kr::Ref<KRArrayRef> appexRecordsForUnitIDsWithContext(QBContext* context,
                                                               const std::vector<QBPluginID>& units);
  // The daemon's redacted record of the extension (its read service looks it
  // up, valid, for the caller); null with the daemon's or the connection's
  // error.
  static kr::Ref<QBApplicationExtensionRecord> redactedAppexRecordWithUUID(KRUUIDRef uuid, FSNode* node,
                                                                           KRStringRef identifier, uint32_t platform,
                                                                           kr::Ref<const RZError>* outError);
  // applicationExtensionRecordsForUUIDs:outContainingBundleRecords:error:
  // — in the default service domain, the extension of each UUID (an array
  // of KRUUIDRef) in order: the containing application's own extension
  // object where it lists one, else a record of the unit. Null when none is
  // found, with the last error of a search; otherwise the containing
  // applications (each once) when asked for.
  static kr::Ref<KRArrayRef> applicationExtensionRecordsForUUIDs(KRArrayRef uuids,
                                                                 kr::Ref<KRArrayRef>* outContainingBundleRecords,
                                                                 kr::Ref<const RZError>* outError);

  // ---- Read from the unit (once) ----
  kr::Ref<KRStringRef> effectiveBundleIdentifier() const;
  kr::Ref<KRUUIDRef> uniqueIdentifier() const;
  // The registered extension point of the plug-in's identifier (platform 2
  // searched as 6), or null; a legacy plug-in's is a synthesized record of
  // its identifier.
  kr::Ref<QBExtensionPointRecord> extensionPointRecord() const;
  // The parent bundle as an application record, when it is an application
  // and no weak containing bundle is set.
  kr::Ref<QBBundleRecord> _containingBundleRecord() const;
  uint32_t pluginFlags() const;
  // The Info dictionary's primary icon entries (and graphic configuration),
  // else its icon file and name.
  kr::Ref<KRDictionaryRef> iconDictionary() const;

  // ---- Computed ----
  kr::Ref<QBBundleRecord> containingBundleRecord() const;
  void setWeakContainingBundleRecord(const QBBundleRecord* bundle) const;
  int8_t developerType() const override;
  uint64_t compatibilityState() const override;
  kr::Ref<KRArrayRef> managedPersonas() const override;
  kr::Ref<KRArrayRef> associatedPersonas() const override;
  kr::Ref<KRArrayRef> _personasWithAttributes() const override;
  bool _usesSystemPersona() const override;
  bool _containerized() const override { return true; }
  uint64_t _containerClass() const override { return 4; }
  bool appProtectionHidden() const override { return false; }
  bool appProtectionLocked() const override { return false; }
  bool optsOutOfAppProtectionShield() const { return false; }
  // The Info dictionary's "RZExtension" → "RZExtensionAttributes" → key,
  // when an array of strings; else empty.
  kr::Ref<KRArrayRef> _intentsArrayForKey(KRStringRef key) const;
  kr::Ref<KRArrayRef> supportedIntents() const override { return _intentsArrayForKey(KRSTR("IntentsSupported")); }
  kr::Ref<KRArrayRef> intentsRestrictedWhileLocked() const override {
    return _intentsArrayForKey(KRSTR("IntentsRestrictedWhileLocked"));
  }
  kr::Ref<KRArrayRef> intentsRestrictedWhileProtectedDataUnavailable() const override {
    return _intentsArrayForKey(KRSTR("IntentsRestrictedWhileProtectedDataUnavailable"));
  }
  kr::Ref<KRArrayRef> supportedIntentMediaCategories() const override {
    return _intentsArrayForKey(KRSTR("SupportedMediaCategories"));
  }

 protected:
  using QBBundleRecord::QBBundleRecord;
  kr::Ref<QBRecord> makeCopy(QBContext* context) const override;
  const RZPropertyTable& _resolvingMethods() const override;
  void addPropertyClasses(std::vector<const RZClass*>& classes) const override;
  void _detachFromContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                          const void* bytes) const override;
  kr::Ref<const kr::Object> _replacementObjectForResolvedPropertyValue(const kr::Object* value, RZSelector getter,
                                                                       RZCoder& coder) const override;
  // A new legacy plug-in object of the record, not detached (none until the
  // older plug-in interface is in the process).
  kr::Ref<const kr::Object> _compatibilityObjectWithContext(QBContext* context, VXStoreTableID table,
                                                            VXStoreUnitID unit, const void* bytes) const override;

 private:
  mutable Quaybell::Record::OwnerRecordReference weakContainingBundleRecord_;
};
