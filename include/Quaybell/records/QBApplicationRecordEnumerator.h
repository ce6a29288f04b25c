// QBApplicationRecordEnumerator.h — the enumerations of application
// records: every application (or placeholder, system placeholder or remote
// placeholder) of the database, optionally only on one volume
// (_QBApplicationRecordEnumerator and its remote-placeholder and proxy
// forms), and exactly the bundle units a caller chose
// (_QBApplicationRecordSpecificUnitsEnumerator).
//
// What they guarantee:
// - The candidates are fixed when the enumeration is prepared (on the first
//   request): later registrations are not seen, units removed since yield
//   nothing at their turn. Order: the bundle table's (option AllUnits), the
//   bundle-identifier map's (one candidate per identifier), or the caller's;
//   nothing is sorted, and rejected candidates leave no gap.
// - Per identifier, the installed application or the placeholder as the
//   placeholder bits ask (0x40 alone: placeholders; 0x40 with 0x80: the
//   installed one, else the placeholder; otherwise installed only).
// - A volume that is neither in the database nor registrable fails the
//   preparation: one error to the handler, nothing yielded. An unreadable
//   identifier (-10817) and a unit whose record cannot be made are reported
//   and skipped.
// - One thread at a time, like every enumerator (QBEnumerator.h); a copy
//   shares nothing mutable with its source.
#pragma once

#include <cstdint>
#include <vector>

#include "Quaybell/base/QBBase.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/records/QBEnumerator.h"
#include "Quaybell/tables/QBBundleData.h"

// QBApplicationEnumerationOptions.
typedef uint64_t QBApplicationEnumerationOptions;
enum : QBApplicationEnumerationOptions {
  QBApplicationEnumerationOptionMakerBundlesOnly = 0x1,
  QBApplicationEnumerationOptionSkipUntrusted = 0x2,
  QBApplicationEnumerationOptionLocalVolumesOnly = 0x8,
  QBApplicationEnumerationOptionAllUnits = 0x10,
  QBApplicationEnumerationOptionIncludeWrapped = 0x20,
  QBApplicationEnumerationOptionPlaceholders = 0x40,
  QBApplicationEnumerationOptionInstalledWithPlaceholders = 0x80,
};

class QBApplicationRecord;

class QB_EXPORT _QBApplicationRecordEnumerator : public _QBRecordEnumerator {
  RZ_DECLARE_CLASS(_QBApplicationRecordEnumerator);

  // initWithContext:volumeURL:options: — context null: the thread's or the
  // default domain's; volume URL null: every volume.
  static kr::Ref<_QBApplicationRecordEnumerator> initWithContext(QBContext* context, KRURLRef volumeURL,
                                                                 QBApplicationEnumerationOptions options);

  QBBundleClass bundleClass() const noexcept { return bundleClass_; }
  void setBundleClass(QBBundleClass bundleClass) noexcept { bundleClass_ = bundleClass; }
  QBApplicationEnumerationOptions options() const noexcept { return options_; }

 protected:
  _QBApplicationRecordEnumerator(QBContext* context, KRURLRef volumeURL, QBApplicationEnumerationOptions options);

  QB_NODISCARD bool _prepareWithContext(QBContext* context, kr::Ref<const RZError>* error) override;
  bool _getObject(kr::Ref<const kr::Object>* object, uint64_t index, QBContext* context) override;
  // The record of one candidate (a unit or a bundle identifier), or null.
  kr::Ref<QBApplicationRecord> _applicationRecordWithContext(QBContext* context, uint32_t candidate);
  // The unit chosen for a bundle identifier (per-identifier mode), or 0.
  virtual QBBundleID unitForIdentifier(QBContext* context, KRStringRef identifier) const;
  // The best unit of the identifier among the bundles the search options
  // (of the binding evaluator) admit, that the unit filter accepts; 0 none.
  QBBundleID bestUnitForIdentifier(QBContext* context, KRStringRef identifier, uint64_t searchOptions,
                                   bool requireBundleClass) const;
  kr::Ref<QBEnumerator> makeCopy() const override;
  void copyStateTo(QBEnumerator& copy) const override;

  kr::Ref<KRURLRef> volumeURL_;
  QBApplicationEnumerationOptions options_ = 0;
  std::vector<uint32_t> bundleIdentifiersOrUnits_;
  QBContainerID container_ = 0;
  QBBundleClass bundleClass_ = kQBBundleClassApplication;
};

// Remote placeholders only: the per-identifier search asks for placeholders
// without the evaluator's own checks, and only of the enumerator's bundle
// class.
class QB_EXPORT _QBRemotePlaceholderEnumerator final : public _QBApplicationRecordEnumerator {
  RZ_DECLARE_CLASS(_QBRemotePlaceholderEnumerator);

  static kr::Ref<_QBRemotePlaceholderEnumerator> initWithContext(QBContext* context, KRURLRef volumeURL,
                                                                 QBApplicationEnumerationOptions options);

 protected:
  using _QBApplicationRecordEnumerator::_QBApplicationRecordEnumerator;
  QBBundleID unitForIdentifier(QBContext* context, KRStringRef identifier) const override;
  kr::Ref<QBEnumerator> makeCopy() const override;
};

// The records' compatibility objects (application proxies) instead of the
// records; a record without one yields nothing.
class QB_EXPORT _QBApplicationProxyEnumerator final : public _QBApplicationRecordEnumerator {
  RZ_DECLARE_CLASS(_QBApplicationProxyEnumerator);

  static kr::Ref<_QBApplicationProxyEnumerator> initWithContext(QBContext* context, KRURLRef volumeURL,
                                                                QBApplicationEnumerationOptions options);

 protected:
  using _QBApplicationRecordEnumerator::_QBApplicationRecordEnumerator;
  bool _getObject(kr::Ref<const kr::Object>* object, uint64_t index, QBContext* context) override;
  kr::Ref<QBEnumerator> makeCopy() const override;
};

class QB_EXPORT _QBApplicationRecordSpecificUnitsEnumerator final : public _QBRecordEnumerator {
  RZ_DECLARE_CLASS(_QBApplicationRecordSpecificUnitsEnumerator);

  // initWithContext:options:unitIDs:unitCount: — copies the units.
  static kr::Ref<_QBApplicationRecordSpecificUnitsEnumerator> initWithContext(QBContext* context,
                                                                              QBApplicationEnumerationOptions options,
                                                                              const uint32_t* unitIDs, size_t count);

 protected:
  _QBApplicationRecordSpecificUnitsEnumerator(QBContext* context, QBApplicationEnumerationOptions options,
                                              std::vector<uint32_t> unitIDs);
  QB_NODISCARD bool _prepareWithContext(QBContext* context, kr::Ref<const RZError>* error) override;
  bool _getObject(kr::Ref<const kr::Object>* object, uint64_t index, QBContext* context) override;
  kr::Ref<QBEnumerator> makeCopy() const override;

 private:
  std::vector<uint32_t> unitIDs_;
  QBApplicationEnumerationOptions options_ = 0;
};
