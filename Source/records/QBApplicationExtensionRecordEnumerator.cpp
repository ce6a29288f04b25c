// The extension enumerator: candidates collected from the binding map of
// plug-in identifiers by their stored units, each checked for validity when
// its record is made.
#include "Quaybell/records/QBApplicationExtensionRecordEnumerator.h"

#include <algorithm>
#include <unordered_set>

#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/records/QBApplicationExtensionRecord.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/tables/QBLazyPropertyList.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXStringBinding.h"
#include "tables/QBLazyPropertyList.h"

// Yields extension records for the plug-ins in the database that match an extension point, option
// bits, a platform and an optional property-list filter. Preparation walks the identifier binding
// map and leaves the accepted unit numbers in plugins_; fetching by index then turns one number at
// a time into a record, so _prepareWithContext has to run before _getObject can find anything.
// Selection belongs to the first stage and the validity check to the second, so an index may give
// no record without being the end. A copy takes both the criteria and the units collected so far.
RZ_REGISTER_CLASS(_QBApplicationExtensionRecordEnumerator, _QBRecordEnumerator);

namespace {

const Log::Handle& log() { return *_QBEnumeratorLog(); }

// WenOS plug-ins count as WenOS applications on this desktop.
uint32_t comparablePlatform(uint32_t platform) { return platform == 2 ? 6 : platform; }

}  // namespace

kr::Ref<_QBApplicationExtensionRecordEnumerator> _QBApplicationExtensionRecordEnumerator::make(
    KRStringRef extensionPointIdentifier, uint64_t options, uint32_t platform, PropertyListFilter filter,
    QBContext* context) {
  kr::Ref<_QBApplicationExtensionRecordEnumerator> made =
      kr::Ref<_QBApplicationExtensionRecordEnumerator>::adopt(new _QBApplicationExtensionRecordEnumerator(context));
  made->setFields(extensionPointIdentifier, options, platform, std::move(filter));
  return made;
}

void _QBApplicationExtensionRecordEnumerator::setFields(KRStringRef extensionPointIdentifier, uint64_t options,
                                                        uint32_t platform, PropertyListFilter filter) {
  // Copied so that a caller's later change to a mutable string cannot alter the search. A null
  // identifier stays null and lets plug-ins of any extension point through.
  extensionPointID_ =
      extensionPointIdentifier ? kr::adopt(KRStringCreateCopy(nullptr, extensionPointIdentifier)) : nullptr;
  options_ = options;
  platform_ = platform;
  filter_ = std::move(filter);
  // With a filter set, the shared empty list stands here until _evaluatePluginNoIO puts a
  // candidate's own list in its place. Without a filter the field stays null, because no
  // candidate's list is built.
  propertyList_ =
      filter_ ? kr::Ref<const QBPropertyList>(_QBLazyPropertyListGetSharedEmptyPropertyList()) : nullptr;
}

// Passes an empty filter, so candidates are judged without reading their property lists. The
// extension point record plays no part in the selection, which goes by the identifier; it is kept
// to be handed to the records made in _getObject.
kr::Ref<_QBApplicationExtensionRecordEnumerator> _QBApplicationExtensionRecordEnumerator::makeWithExtensionPoint(
    const QBExtensionPointRecord* extensionPoint, KRStringRef identifier, uint32_t platform, uint64_t options,
    QBContext* context) {
  kr::Ref<_QBApplicationExtensionRecordEnumerator> made = make(identifier, options, platform, {}, context);
  made->extensionPointRecord_ = kr::Ref<const QBExtensionPointRecord>(extensionPoint);
  return made;
}

// The tests run from cheap to costly: comparisons of stored fields first, a container lookup if
// asked for, and the filter last, since it needs two property lists. The first failed test logs
// its reason and ends the evaluation.
bool _QBApplicationExtensionRecordEnumerator::_evaluatePluginNoIO(QBPluginID unit, const QBPluginData* data,
                                                                  VXStringID extensionPoint, QBContext* context) {
  const auto u = static_cast<unsigned long long>(unit);
  // A zero extension point means no restriction.
  if (extensionPoint && extensionPoint != data->rawExtensionPointIdentifier) {
    QB_LOG_DEBUG(log(),
                 "Skipping plugin %llx during enumeration because it is on the wrong extension point (want %llx, had "
                 "%llx)",
                 u, static_cast<unsigned long long>(extensionPoint),
                 static_cast<unsigned long long>(data->rawExtensionPointIdentifier));
    return false;
  }
  if ((options_ & kQBExtensionEnumerationMakerOnly) && !(data->base.flags & kQBBundleBaseFlagOrvaneInternal)) {
    QB_LOG_DEBUG(log(), "Skipping plugin %llx during enumeration because it is third-party", u);
    return false;
  }
  if (options_ & kQBExtensionEnumerationLocalVolumesOnly) {
    // A plug-in whose container cannot be found is treated like one on a remote volume and left
    // out.
    const QBContainerData* container = _QBContainerGet(context->db.get(), data->base.container);
    if (!container || !(container->flags & kQBContainerFlagLocal)) {
      QB_LOG_DEBUG(log(), "Skipping plugin %llx during enumeration because it is on a remote volume", u);
      return false;
    }
  }
  // A zero platform_ accepts every platform. Both sides are mapped before the comparison, so a
  // search for 6 accepts a plug-in stored as 2 (2 becomes 6), and a search for 2 accepts one
  // stored as 6.
  if (platform_ && comparablePlatform(platform_) != comparablePlatform(data->base.platform)) {
    QB_LOG_DEBUG(log(), "Skipping plugin %llx during enumeration because it is the wrong platform (%x, want %x)", u,
                 data->base.platform, platform_);
    return false;
  }
  if (!filter_) return true;
  kr::Ref<const _QBLazyPropertyList> info =
      _QBLazyPropertyList::lazyPropertyListWithContext(context, data->base.infoDictionary);
  kr::Ref<const _QBLazyPropertyList> sdk = _QBLazyPropertyList::lazyPropertyListWithContext(
      context, _QBPluginGetSDKDictionaryDataUnit(context->db.get(), unit, data));
  // The combined list is held in the field, so the raw pointer given to the filter stays valid
  // during the call. The next candidate that gets this far replaces it.
  propertyList_ = kr::Ref<const QBPropertyList>(_QBPlugInPropertyList::initWithInfoPlistSDKPlist(info.get(), sdk.get()).get());
  if (filter_(propertyList_.get())) return true;
  QB_LOG_DEBUG(log(), "Skipping plugin %llx during enumeration because it was filtered out", u);
  return false;
}

bool _QBApplicationExtensionRecordEnumerator::_prepareWithContext(QBContext* context, kr::Ref<const RZError>*) {
  _QBDatabase* db = context->db.get();
  VXStringID extensionPoint = 0;
  if (extensionPointID_) {
    // The identifier is turned into its string unit once, so that each plug-in can be compared by
    // number instead of by text.
    extensionPoint = _QBDatabaseGetStringForKRString(db, extensionPointID_.get(), false);
    if (!extensionPoint) {
      QB_LOG_DEFAULT(log(), "Could not find extension point %{private}@ in database; will yield nothing",
                     extensionPointID_.get());
      // An unknown extension point is an empty result and not a failure: plugins_ gains nothing
      // and preparation still succeeds.
      return true;
    }
  }
  // The binding lists first: evaluating with a filter reads the store.
  std::vector<std::vector<QBPluginID>> lists;
  _VXStringBindingEnumerateAllBindings(db->store(), &db->schema()->bindingMaps[kQBBindingMapPluginBundleID],
                                       [&](VXStringID, VXArrayID array, bool*) {
                                         // One list for each binding, in map order. The reference
                                         // is used up before the next binding adds to lists, which
                                         // could move the elements.
                                         std::vector<QBPluginID>& list = lists.emplace_back();
                                         _VXArrayEnumerateAllValues(db->store(), array,
                                                                    [&](uint32_t, uint32_t unit, bool*) {
                                                                      list.push_back(unit);
                                                                    });
                                       });
  // A plug-in bound under its identifier and its effective identifier is
  // met twice; it is collected once.
  std::unordered_set<QBPluginID> collected;
  // Unless all units are asked for, each list gives at most one plug-in, the first that passes.
  // With lists {10, 11} and {10}, unit 10 is taken from the first, and the second stops on meeting
  // it again, leaving {10}; with all units the result is {10, 11}.
  for (const std::vector<QBPluginID>& list : lists) {
    for (QBPluginID unit : list) {
      const QBPluginData* data = _QBGetPlugin(db, unit);
      if (!data) continue;
      if (collected.count(unit)) {
        // Taken under its other identifier: this one has it too.
        if (!(options_ & kQBExtensionEnumerationAllUnits)) break;
        continue;
      }
      // Repeats the first test of _evaluatePluginNoIO so that plug-ins of other extension points
      // are passed over without a log message for each.
      if (extensionPoint && data->rawExtensionPointIdentifier != extensionPoint) continue;
      // A rejected unit does not end its list, so a later unit under the same identifier still
      // gets its turn.
      if (!_evaluatePluginNoIO(unit, data, extensionPoint, context)) continue;
      collected.insert(unit);
      plugins_.push_back(unit);
      if (!(options_ & kQBExtensionEnumerationAllUnits)) break;
    }
  }
  QB_LOG_DEBUG(log(), "Will enumerate %llu candidate plugins", static_cast<unsigned long long>(plugins_.size()));
  return true;
}

// False means the index is past the end. True with the object left untouched means that this
// candidate gave no record and the caller can go on to the next index.
bool _QBApplicationExtensionRecordEnumerator::_getObject(kr::Ref<const kr::Object>* object, uint64_t index,
                                                         QBContext* context) {
  if (index >= plugins_.size()) return false;
  const QBPluginID unit = plugins_[size_t(index)];
  _QBDatabase* db = context->db.get();
  // Looked up again because only the unit number was kept from preparation; a unit with no data
  // any more is skipped.
  const QBPluginData* data = _QBGetPlugin(db, unit);
  if (!data) return true;
  kr::Ref<KRStringRef> reason;
  if (!_QBPluginIsValid(db, unit, data, {}, 0, &reason)) {
    QB_LOG_DEBUG(log(), "Skipping plugin %llx during enumeration because it is invalid: %{public}@",
                 static_cast<unsigned long long>(unit), reason.get());
    return true;
  }
  kr::Ref<QBApplicationExtensionRecord> record =
      extensionPointRecord_
          ? QBApplicationExtensionRecord::_initWithContext(context, unit, data, extensionPointRecord_.get(), nullptr)
          : QBApplicationExtensionRecord::_initWithContext(context, unit, data, nullptr);
  if (record) *object = kr::Ref<const kr::Object>(record.get());
  return true;
}

kr::Ref<QBEnumerator> _QBApplicationExtensionRecordEnumerator::makeCopy() const {
  kr::Ref<_QBApplicationExtensionRecordEnumerator> made = make(nullptr, 0);
  copyFieldsTo(*made);
  return kr::Ref<QBEnumerator>(made.get());
}

void _QBApplicationExtensionRecordEnumerator::copyFieldsTo(_QBApplicationExtensionRecordEnumerator& copy) const {
  // setFields resets propertyList_, so it has to come before the assignment of that field below.
  // It does not touch plugins_ or extensionPointRecord_, which are therefore copied separately.
  copy.setFields(extensionPointID_.get(), options_, platform_, filter_);
  copy.propertyList_ = propertyList_;
  copy.plugins_ = plugins_;
  copy.extensionPointRecord_ = extensionPointRecord_;
}
