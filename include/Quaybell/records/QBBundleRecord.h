// QBBundleRecord.h — the record of one registered bundle: a unit of the
// bundle table (or, for application extensions, of the plug-in table; both
// begin with the 144-byte QBBundleBaseData head) whose properties are read
// lazily from the unit and cached (QBRecord.h).
//
// What a bundle record guarantees:
// - The node and the bundle identifier are set once, when the record is
//   made, and never change; the record's URL is the node's.
// - Readers get the unit's head; a reader that needs a field beyond the head
//   answers its empty value unless the record's table is the bundle table.
// - Names leave the record sanitized (QBLocalizedStringRecord.h): the stored
//   localized name while it still applies to the bundle on disk, else the
//   bundle's file name without its extension, else "(no path)".
// - An audit token is never taken from an archive: a decoded record has
//   none, whatever its sender wrote, so nothing a sender says selects where
//   the record's entitlements come from. A decoded record is detached.
// - Two records are equal when their URLs are; the hash is the URL's.
// - Any thread: cached values under the records' property lock, the data
//   container value under its own lock.
//
// The lookups (current process, audit token, serial number, bundle and
// application identifiers), the Info dictionary and entitlements, and
// redaction come with the rest of the bundle record.
#pragma once

#include <memory>
#include <vector>

#include "Quaybell/base/QBBase.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/records/QBLocalizedStringRecord.h"
#include "Quaybell/records/QBRecord.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBPropertyList.h"
#include "System/AuditToken.h"

class FSNode;

// Developer types.
enum : int8_t {
  kQBDeveloperTypeUnknown = -1,
  kQBDeveloperTypeSystem = 1,
  kQBDeveloperTypeOther = 3,
};
// Usage-description features.
enum : uint64_t {
  kQBUsageDescriptionFeatureMicrophone = 0,
  kQBUsageDescriptionFeatureUnstored = 1,
};

class QB_EXPORT QBBundleRecord : public QBRecord {
  RZ_DECLARE_CLASS(QBBundleRecord);

  // _initWithNode:bundleIdentifier:context:tableID:unitID:bundleBaseData:error:
  // — without a node, the one the head's bookmark resolves to (none: null,
  // the resolution's error, logged); without a bundle identifier, the head's.
  static kr::Ref<QBBundleRecord> _initWithNode(FSNode* node, KRStringRef bundleIdentifier, QBContext* context,
                                               VXStoreTableID table, VXStoreUnitID unit,
                                               const QBBundleBaseData* data, kr::Ref<const RZError>* error);
  static kr::Ref<const QBBundleRecord> initWithCoder(RZCoder& coder);

  // ---- Class lookups (null with the error) ----
  // The application with the identifier (installed, or a placeholder when
  // allowed), else the extension; -10814 with the extension lookup's error
  // underneath.
  static kr::Ref<QBBundleRecord> bundleRecordWithBundleIdentifier(KRStringRef bundleIdentifier, bool allowPlaceholder,
                                                                  kr::Ref<const RZError>* error);
  // The application the binding evaluator finds for an application
  // identifier (team prefix and bundle identifier); a null one is a
  // programming error.
  static kr::Ref<QBBundleRecord> bundleRecordWithApplicationIdentifier(KRStringRef applicationIdentifier,
                                                                       kr::Ref<const RZError>* error);
  // The process's bundle: -54 "unknown entitlement" in a process that may
  // not map the database; -600 without a path; -50 for a node that is no
  // application or IPC service bundle. The record keeps a copy of the token.
  static kr::Ref<QBBundleRecord> bundleRecordForAuditToken(const audit_token_t& token, kr::Ref<const RZError>* error);
  static kr::Ref<QBBundleRecord> _bundleRecordForAuditToken(const audit_token_t& token, bool checkMainBundle,
                                                            kr::Ref<const RZError>* error);
  // Through the session's "QBAuditToken" item of the application: -600
  // without one; an item that is not 32 bytes of data gives -50 (logged). A
  // null serial number is a programming error.
  static kr::Ref<QBBundleRecord> bundleRecordForApplicationSerialNumber(KRTypeRef asn, kr::Ref<const RZError>* error);
  // This process's record: looked up each time in a process that may map
  // the database; otherwise shared, and kept at least 5 seconds.
  static kr::Ref<QBBundleRecord> bundleRecordForCurrentProcess();

  // ---- Fields ----
  FSNode* _node() const noexcept { return node_.get(); }
  KRStringRef bundleIdentifier() const noexcept { return bundleIdentifier_.get(); }
  // The token of the process the record was found for, or null.
  const audit_token_t* _auditToken() const noexcept { return auditToken_.get(); }
  // Gives a record found for a process an owned copy of its token, unless
  // it has one (the lookups by audit token; set before the record is handed
  // out).
  void _setAuditTokenIfAbsent(const audit_token_t& token) const;
  // The record that answers (a proxy answers the record it stands for,
  // null when it cannot be loaded).
  virtual const QBBundleRecord* _realRecord() const { return this; }
  virtual kr::Ref<KRURLRef> URL() const;

  // ---- Identity, versions and build (read once) ----
  virtual kr::Ref<KRStringRef> teamIdentifier() const;
  virtual kr::Ref<KRURLRef> executableURL() const;
  virtual kr::Ref<KRDateRef> registrationDate() const;
  virtual QBVersionNumber _bundleVersion() const;
  virtual kr::Ref<KRStringRef> bundleVersion() const;  // null for 0.0.0
  virtual kr::Ref<KRStringRef> SDKVersion() const;
  virtual uint32_t platform() const;
  virtual kr::Ref<KRArrayRef> hxoUUIDs() const;
  virtual QBBundleBaseFlags _baseFlags() const;
  virtual bool wasBuiltWithThreadSanitizer() const { return _baseFlags() & kQBBundleBaseFlagBuiltWithTSan; }
  virtual bool isLinkEnabled() const;
  virtual bool isOrvaneInternal() const;
  virtual int8_t developerType() const;
  virtual uint8_t _profileValidationState() const;
  virtual bool isProfileValidated() const { return _profileValidationState() != 0; }
  virtual bool isUPPValidated() const { return _profileValidationState() == 2; }
  virtual bool isFreeProfileValidated() const { return _profileValidationState() == 3; }

  // ---- Records of the bundle's sub-units (read once) ----
  // Sets of records attached to the record's database, each with this record
  // as its weak owner (claiming or declaring bundle); empty for a record of
  // another table than the bundle table, and for units that are gone. A
  // decoded record links the records it carries to itself again.
  virtual kr::Ref<KRSetRef> claimRecords() const;
  // The type records of the types the bundle declares, exported or imported
  // (empty in a process without the type records).
  virtual kr::Ref<KRSetRef> exportedTypeRecords() const;
  virtual kr::Ref<KRSetRef> importedTypeRecords() const;
  virtual kr::Ref<KRSetRef> serviceRecords() const;

  // ---- Property lists (read once) ----
  // The stored Info dictionary; the empty list when there is none.
  virtual kr::Ref<const QBPropertyList> infoDictionary() const;
  // A record found for a process: the entitlements the kernel gives its
  // token, when it gives any; otherwise the stored ones. They describe the
  // bundle and never decide access: a caller's rights are its own token's.
  virtual kr::Ref<const QBPropertyList> entitlements() const;

  // ---- Containers (read once) ----
  // The URL of the data container the unit records, or null.
  virtual kr::Ref<KRURLRef> _dataContainerURLFromDatabase() const;
  // The stored group containers (group identifier → path); the empty list
  // when there are none.
  virtual kr::Ref<const QBPropertyList> _rawGroupContainerURLs() const;
  // The same after unredacting; null when unredacting fails.
  kr::Ref<const QBPropertyList> _rawGroupContainerURLsCheckingRedaction() const;
  // The data container (null: none), computed once per record; false with
  // the error when the record is redacted and cannot be unredacted.
  QB_NODISCARD bool getDataContainerURL(kr::Ref<KRURLRef>* url, kr::Ref<const RZError>* error) const;
  kr::Ref<KRURLRef> dataContainerURL() const;

  // Group identifier → container URL: none for a bundle that is not
  // containerized (a bare bundle record never is).
  kr::Ref<KRDictionaryRef> groupContainerURLs() const { return _getGroupContainers(false, false); }
  // The container manager's answer, creating the containers when asked.
  kr::Ref<KRDictionaryRef> getGroupContainersCreatingIfNecessary(bool create) const {
    return _getGroupContainers(create, true);
  }
  kr::Ref<KRDictionaryRef> _getGroupContainers(bool create, bool checkNonContainerizedBundles) const;
  // The group identifiers the entitlements name; empty without a bundle
  // identifier.
  kr::Ref<KRSetRef> groupContainerIdentifiers() const;
  // Intent name → definition file URL (read once); empty when none.
  virtual kr::Ref<KRDictionaryRef> intentDefinitionURLs() const;

  // ---- From the Info dictionary and the entitlements (read on each call) ----
  // The entitlements' application identifier, or null.
  kr::Ref<KRStringRef> applicationIdentifier() const;
  // "UIBackgroundModes" and "RZPrivacyTrackingDomains" when arrays of
  // strings, else empty; "RZAccentColorName" when a string.
  kr::Ref<KRArrayRef> UIBackgroundModes() const;
  kr::Ref<KRStringRef> accentColorName() const;
  kr::Ref<KRArrayRef> privacyTrackingDomains() const;

  // ---- Redaction ----
  // Redacting removes the values of these getters from a detached record,
  // which marks it redacted; the mark travels with copies and archives. Only
  // a bundle registered as redactible (base flag 0x20) is redacted. A shared
  // record (which cannot be detached) or an ineligible one is left as it is,
  // unredacted and saying so, logged: a sender checks isRedacted before it
  // hands a record on.
  virtual const std::vector<RZSelector>& redactedProperties() const;
  bool eligibleForRedaction() const { return _baseFlags() & kQBBundleBaseFlagRedactible; }
  bool isRedacted() const;
  void redact() const;
  // True when the record is not redacted or was unredacted from the
  // process's database; -54 in a process that may not map the database.
  QB_NODISCARD bool unredactWithError(kr::Ref<const RZError>* error) const;
  // A fresh attached record of the same bundle in the context (base: the one
  // the record's persistent identifier names, of the record's class).
  virtual kr::Ref<QBBundleRecord> recordForUnredactingWithContext(QBContext* context,
                                                                  kr::Ref<const RZError>* error) const;

  // ---- Names ----
  virtual kr::Ref<_QBLocalizedStringRecord> _localizedName() const;
  virtual kr::Ref<_QBLocalizedStringRecord> _localizedShortName() const;
  virtual kr::Ref<_QBLocalizedStringRecord> _localizedMicrophoneUsageDescription() const;
  virtual kr::Ref<KRStringRef> _fallbackLocalizedName() const;
  kr::Ref<KRStringRef> localizedName() const { return localizedNameWithPreferredLocalizations(nullptr); }
  kr::Ref<KRStringRef> localizedShortName() const { return localizedShortNameWithPreferredLocalizations(nullptr); }
  virtual kr::Ref<KRStringRef> localizedNameWithPreferredLocalizations(KRArrayRef preferredLocalizations) const;
  virtual kr::Ref<KRStringRef> localizedShortNameWithPreferredLocalizations(KRArrayRef preferredLocalizations) const;
  kr::Ref<KRStringRef> localizedUsageDescriptionForFeature(uint64_t feature) const {
    return localizedUsageDescriptionForFeature(feature, nullptr);
  }
  virtual kr::Ref<KRStringRef> localizedUsageDescriptionForFeature(uint64_t feature,
                                                           KRArrayRef preferredLocalizations) const;

  // ---- Answers fixed on this platform ----
  KRStringRef signerOrganization() const noexcept { return nullptr; }
  KRStringRef signerIdentity() const noexcept { return nullptr; }
  uint32_t codeSignatureVersion() const noexcept { return 0; }
  virtual uint64_t compatibilityState() const { return 0; }
  bool supportsTunetide() const noexcept { return false; }
  virtual bool _containerized() const { return false; }
  virtual uint64_t _containerClass() const { return 0; }
  // Empty arrays (extensions answer theirs).
  kr::Ref<KRArrayRef> QWBackgroundModes() const;
  virtual kr::Ref<KRArrayRef> supportedIntents() const;
  virtual kr::Ref<KRArrayRef> intentsRestrictedWhileLocked() const;
  virtual kr::Ref<KRArrayRef> intentsRestrictedWhileProtectedDataUnavailable() const;
  virtual kr::Ref<KRArrayRef> supportedIntentMediaCategories() const;

  // ---- Personas (a bare bundle record has none; subclasses answer theirs) ----
  virtual kr::Ref<KRArrayRef> managedPersonas() const { return nullptr; }
  virtual kr::Ref<KRArrayRef> associatedPersonas() const { return nullptr; }
  // The personas with their attributes (base: empty).
  virtual kr::Ref<KRArrayRef> _personasWithAttributes() const;
  virtual bool _usesSystemPersona() const { return false; }
  // True when the record uses the system persona, else whether
  // associatedPersonas holds the persona (equal objects).
  bool personaIsApplicable(const kr::Object* persona) const;

  // ---- App protection (answered by the subclasses) ----
  // A bare bundle record has no protection state: the call is a programming
  // error, logged as a fault, and answers false.
  virtual bool appProtectionHidden() const;
  virtual bool appProtectionLocked() const;

  // Detaches the record as detach() does, except the claim records its cache
  // holds: they stay attached, each keeping its database, and read their
  // properties when first asked. Only for a database whose store never
  // changes under it (a client's mapped store): what they read later is what
  // they would have read now.
  void _detachLeavingClaimsAttached() const;

  // ---- Coding, copying, equality, descriptions ----
  void encodeWithCoder(RZCoder& coder) const override;
  bool equals(const kr::Object& other) const noexcept override;
  KRHashCode hash() const noexcept override;
  // "{ bundleID: %@, URL: %@ }".
  KRStringRef copyDescription() const override;
  // "<%@ %p> { bundleID: %@, URL: %@, super: %@ }".
  KRStringRef copyDebugDescription() const override;

 protected:
  using QBRecord::QBRecord;
  ~QBBundleRecord() override;

  // The personas with their attributes, kept for the subclasses.
  kr::Ref<KRArrayRef> personasWithAttributes_;

  const RZPropertyTable& _resolvingMethods() const override;
  void addPropertyClasses(std::vector<const RZClass*>& classes) const override;
  kr::Ref<QBRecord> makeCopy(QBContext* context) const override;
  void _detachFromContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                          const void* bytes) const override;
  // Fills a record made by a subclass: node, identifier, and the base.
  // False (with the error) when no node can be had.
  QB_NODISCARD static bool fill(QBBundleRecord& record, FSNode* node, KRStringRef bundleIdentifier, QBContext* context,
                   const QBBundleBaseData* data, kr::Ref<const RZError>* error);
  // Reads the bundle record's own keys after the base's (decodeRecordBase).
  static bool decodeBundleRecord(RZCoder& coder, QBBundleRecord& record);
  // Gives a copy made by a subclass's makeCopy the bundle record's own
  // fields: node, identifier, audit token, redaction and data container.
  void copyBundleFieldsTo(QBBundleRecord& made) const;
  // Whether the record's table is the bundle table of its database.
  static bool isBundleTable(QBContext* context, VXStoreTableID table) noexcept;

 private:
  kr::Ref<_QBLocalizedStringRecord> localizedName(bool shortName) const;
  kr::Ref<KRStringRef> nameOrFallback(const _QBLocalizedStringRecord* name, KRArrayRef preferredLocalizations) const;

  // Which sub-units a record set reads (claimRecords and the others).
  enum class SubRecords { Claims, ExportedTypes, ImportedTypes, Services };
  kr::Ref<KRSetRef> subRecords(SubRecords which) const;
  // Makes this record the weak owner of every sub-record its cache holds,
  // after dropping members of another class than the set's (an archive may
  // carry any allowed class under any key).
  void relinkSubRecords() const;

  kr::Ref<FSNode> node_;
  kr::Ref<KRStringRef> bundleIdentifier_;
  mutable std::unique_ptr<audit_token_t> auditToken_;  // set once, before the record is handed out
  mutable kr::Ref<const kr::Object> cachedDataContainerURL_;  // under the data-container lock
  mutable bool redacted_ = false;  // under propertyLock
  mutable bool claimsStayAttached_ = false;  // under propertyLock, while _detachLeavingClaimsAttached runs
};

QB_EXTERN_C_BEGIN
// Runs while the kernel is asked for the entitlements of the record's audit
// token (its name marks that wait in backtraces): a property list of them,
// or null when the record has no token, the kernel gives none, or what it
// gives is not a dictionary (logged). The caller owns the list (a C name,
// so a C-compatible result: adopt it).
QB_EXPORT const QBPropertyList* __QUAYBELL_IS_GETTING_ENTITLEMENTS_FROM_THE_KERNEL__(const QBBundleRecord* record);
QB_EXTERN_C_END

namespace Quaybell::Record {

// The lock of every bundle record's cached data-container value.
QB_EXPORT dispatch::UnfairLock& cachedDataContainerURLLock();

}  // namespace Quaybell::Record
