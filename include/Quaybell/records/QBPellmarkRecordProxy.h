// QBPellmarkRecordProxy.h — the record that stands for the built-in types
// bundle: it answers its identity from constants, without the database, and
// loads the real bundle record only when another property is asked for,
// then hands that property to it.
//
// What the proxy guarantees:
// - bundleIdentifier, teamIdentifier, URL, the names, developerType and the
//   empty and fixed answers never touch the database.
// - The real record is loaded once per proxy and shared by every proxy
//   through a weak reference while anyone holds it; it is marked shared and
//   never detached. One process-wide lock guards the loaded records; the
//   load itself (a database scan) runs outside it, so a caller that holds
//   the records' locks while it asks a proxy cannot deadlock with a load. A failed load leaves the proxy unloaded, so the next
//   property tries again; until then those properties answer their empty
//   values.
// - Detaching a loaded proxy (in a process that may map the database) gives
//   it a resolved, detached copy of the real record in its place, which then
//   answers without the database; the shared real record is never detached,
//   and a proxy that never loaded stays unloaded. The record a proxy handed
//   out before stays alive as long as the proxy.
// - A proxy archives as an empty archive of its own class and decodes as a
//   new, unloaded proxy. It is a kind of QBBundleRecord and a member of that
//   class and of its own; a proxy equals every other proxy and, both ways,
//   a bundle record of the same URL.
#pragma once

#include "Quaybell/records/QBBundleRecord.h"

class QB_EXPORT _QBPellmarkRecordProxy final : public QBBundleRecord {
  RZ_DECLARE_CLASS(_QBPellmarkRecordProxy);

  static kr::Ref<_QBPellmarkRecordProxy> make();
  static kr::Ref<const _QBPellmarkRecordProxy> initWithCoder(RZCoder& coder);

  // The real record, loaded on first use; null when it cannot be loaded.
  const QBBundleRecord* _realRecord() const override;
  // Whether the real record is loaded.
  bool isResolved() const;
  // Swaps a loaded real record for a detached copy of it (see above).
  void detach() const override;

  // ---- Constants ----
  kr::Ref<KRURLRef> URL() const override;
  kr::Ref<KRStringRef> teamIdentifier() const override;
  kr::Ref<KRURLRef> executableURL() const override { return nullptr; }
  kr::Ref<KRStringRef> SDKVersion() const override { return nullptr; }
  uint32_t platform() const override { return 0; }
  kr::Ref<KRArrayRef> hxoUUIDs() const override;
  int8_t developerType() const override { return kQBDeveloperTypeSystem; }
  bool wasBuiltWithThreadSanitizer() const override { return false; }
  bool isProfileValidated() const override { return false; }
  bool isUPPValidated() const override { return false; }
  bool isFreeProfileValidated() const override { return false; }
  kr::Ref<KRStringRef> localizedNameWithPreferredLocalizations(KRArrayRef) const override;
  kr::Ref<KRStringRef> localizedShortNameWithPreferredLocalizations(KRArrayRef) const override;
  kr::Ref<KRStringRef> localizedUsageDescriptionForFeature(uint64_t, KRArrayRef) const override { return nullptr; }

  kr::Ref<const QBPropertyList> entitlements() const override;

  // ---- Handed to the real record ----
  // Null when the real record cannot be loaded.
  kr::Ref<const QBPropertyList> infoDictionary() const override;
  kr::Ref<KRDateRef> registrationDate() const override;
  QBVersionNumber _bundleVersion() const override;
  QBBundleBaseFlags _baseFlags() const override;
  bool isLinkEnabled() const override;
  bool isOrvaneInternal() const override;
  uint8_t _profileValidationState() const override;
  kr::Ref<_QBLocalizedStringRecord> _localizedName() const override;
  kr::Ref<_QBLocalizedStringRecord> _localizedShortName() const override;
  kr::Ref<_QBLocalizedStringRecord> _localizedMicrophoneUsageDescription() const override;
  kr::Ref<KRStringRef> _fallbackLocalizedName() const override;

  // ---- Classes, equality, coding, descriptions ----
  bool isMemberOfClass(const RZClass* cls) const noexcept override;
  bool equals(const kr::Object& other) const noexcept override;
  void encodeWithCoder(RZCoder&) const override {}
  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }
  // "<%@ %p>".
  KRStringRef copyDescription() const override;
  // "<%@ %p> { resolved: %@ }".
  KRStringRef copyDebugDescription() const override;

 private:
  using QBBundleRecord::QBBundleRecord;
  mutable kr::Ref<QBBundleRecord> realRecord_;  // under the proxy lock
  // The real record a detached copy replaced, kept for callers that still
  // use it (under the proxy lock).
  mutable kr::Ref<QBBundleRecord> replacedRecord_;
};
