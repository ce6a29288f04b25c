// QBExtensionPoint.h — the older interface's object for an extension point:
// a query result over one extension-point record
// (Quaybell/records/QBExtensionPointRecord.h).
//
// What it guarantees:
// - Immutable; a copy is the object itself. What it does not answer itself
//   is the record's to answer (record(), operator->).
// - identifier, name and version are the record's; platform is a number of
//   the record's platform, null for platform 0; sdkEntry is the SDK
//   dictionary's full dictionary, or the empty dictionary.
// - An object made by a lookup holds a record whose properties are resolved
//   and detached when the thread detaches the objects it makes.
// - Secure-codable: only the record, under "record", decoded as an
//   extension-point record (a missing or foreign record fails decoding).
// - Lookups answer null and log on failure; they report no error.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/records/QBExtensionPointRecord.h"
#include "Quaybell/records/QBQueryResult.h"

class QB_EXPORT QBExtensionPoint final : public _QBQueryResult {
  RZ_DECLARE_CLASS(QBExtensionPoint);

  // On the process's own platform.
  static kr::Ref<const QBExtensionPoint> extensionPointForIdentifier(KRStringRef identifier);
  // platform: a number (null counts as 0).
  static kr::Ref<const QBExtensionPoint> extensionPointForIdentifier(KRStringRef identifier, KRNumberRef platform);
  static kr::Ref<const QBExtensionPoint> _synthesizedExtensionPointWithIdentifier(KRStringRef identifier);
  static kr::Ref<KRStringRef> identifierForCurrentProcess();
  // _initWithRecord:resolveAndDetach: (record must not be null).
  static kr::Ref<const QBExtensionPoint> _initWithRecord(const QBExtensionPointRecord* record, bool resolveAndDetach);
  static kr::Ref<const QBExtensionPoint> initWithCoder(RZCoder& coder);

  kr::Ref<KRStringRef> identifier() const { return record_->identifier(); }
  kr::Ref<KRStringRef> name() const { return record_->name(); }
  kr::Ref<KRStringRef> version() const { return record_->version(); }
  kr::Ref<KRNumberRef> platform() const;
  kr::Ref<KRDictionaryRef> sdkEntry() const;

  // The record every other question goes to.
  const QBExtensionPointRecord* record() const noexcept { return record_.get(); }
  const QBExtensionPointRecord* operator->() const noexcept { return record_.get(); }

  void encodeWithCoder(RZCoder& coder) const override;
  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }
  // "%@ %@ %@ <%@>": the base description, identifier, platform, sdkEntry.
  KRStringRef copyDescription() const override;

 private:
  explicit QBExtensionPoint(kr::Ref<const QBExtensionPointRecord> record) : record_(std::move(record)) {}
  kr::Ref<const QBExtensionPointRecord> record_;
};
