// QBApplicationExtensionRecordEnumerator.h — the enumeration of the
// database's application extensions as extension records: every plug-in, or
// those of one extension point, of one platform, passing the options and an
// optional filter of their property lists.
//
// What it guarantees: the enumerator bases' (Quaybell/records/
// QBEnumerator.h). Candidates are collected once, from the stored units alone
// (the filter reads the Info and SDK dictionaries lazily); the validity check
// of each plug-in runs when its record is made, and an invalid or removed
// plug-in is skipped. Each plug-in is yielded at most once, also when it is
// bound under its identifier and its effective identifier. Platform 2 and 6
// match each other. An extension point the database does not know yields
// nothing (logged).
#pragma once

#include <functional>
#include <vector>

#include "Quaybell/base/QBBase.h"
#include "Quaybell/records/QBEnumerator.h"
#include "Quaybell/records/QBExtensionPointRecord.h"
#include "Quaybell/tables/QBPluginData.h"
#include "Quaybell/tables/QBPropertyList.h"

// Options (those of the application enumeration, applied to plug-ins).
enum : uint64_t {
  kQBExtensionEnumerationMakerOnly = 0x1,        // only plug-ins with the "orvane-internal" base flag
  kQBExtensionEnumerationLocalVolumesOnly = 0x8,  // only plug-ins on a local container
  kQBExtensionEnumerationAllUnits = 0x10,         // every plug-in of an identifier, not only the first
};

class QB_EXPORT _QBApplicationExtensionRecordEnumerator : public _QBRecordEnumerator {
  RZ_DECLARE_CLASS(_QBApplicationExtensionRecordEnumerator);

  using PropertyListFilter = std::function<bool(const QBPropertyList* propertyList)>;

  // initWithExtensionPointIdentifier:options:platform:filter: (identifier
  // null: every extension point; platform 0: every platform).
  static kr::Ref<_QBApplicationExtensionRecordEnumerator> make(KRStringRef extensionPointIdentifier, uint64_t options,
                                                               uint32_t platform = 0, PropertyListFilter filter = {},
                                                               QBContext* context = nullptr);
  // initWithExtensionPoint:options: — its identifier and platform; the
  // records made are given the extension point record.
  static kr::Ref<_QBApplicationExtensionRecordEnumerator> makeWithExtensionPoint(
      const QBExtensionPointRecord* extensionPoint, KRStringRef identifier, uint32_t platform, uint64_t options,
      QBContext* context = nullptr);

  // The property list last handed to the filter (the shared empty list
  // before), or null without a filter.
  const QBPropertyList* propertyList() const noexcept { return propertyList_.get(); }

 protected:
  using _QBRecordEnumerator::_QBRecordEnumerator;
  QB_NODISCARD bool _prepareWithContext(QBContext* context, kr::Ref<const RZError>* error) override;
  bool _getObject(kr::Ref<const kr::Object>* object, uint64_t index, QBContext* context) override;
  kr::Ref<QBEnumerator> makeCopy() const override;
  // Stores the fields of a made enumerator (identifier copied).
  void setFields(KRStringRef extensionPointIdentifier, uint64_t options, uint32_t platform, PropertyListFilter filter);
  // Copies every field of this class (the gathered units too) into copy.
  void copyFieldsTo(_QBApplicationExtensionRecordEnumerator& copy) const;
  // Whether the stored plug-in passes the options, platform and filter.
  bool _evaluatePluginNoIO(QBPluginID unit, const QBPluginData* data, VXStringID extensionPoint,
                           QBContext* context);

 private:
  kr::Ref<KRStringRef> extensionPointID_;
  uint32_t platform_ = 0;
  kr::Ref<const QBExtensionPointRecord> extensionPointRecord_;
  uint64_t options_ = 0;
  PropertyListFilter filter_;
  kr::Ref<const QBPropertyList> propertyList_;
  std::vector<QBPluginID> plugins_;
};
