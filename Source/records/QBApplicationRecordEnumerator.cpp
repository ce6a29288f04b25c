// Application record enumerations: candidates gathered at preparation (bundle
// units, or bundle identifiers of the bundle-identifier map, optionally on
// one volume), the unit filter of the options, and the record each candidate
// gives; the remote-placeholder, proxy and specific-units forms.
#include "Quaybell/records/QBApplicationRecordEnumerator.h"

#include <algorithm>
#include <map>

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBContainerData.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStringBinding.h"
#include "VXStore/VXStoreTable.h"
#include "base/QBAssertions.h"
#include "filesystem/FSNode.h"
#include "records/QBRecordContext.h"
#include "tables/QBBindingServices.h"

// Enumerates application records in two stages: _prepareWithContext gathers candidates, and
// _getObject then turns one index at a time into an object. A candidate is a bundle unit or the
// string ID of a bundle identifier, as the all-units option decides, and both stages must read
// that option alike. A candidate that yields no record still returns true, so false means that the
// index is past the end. Subclasses change how an identifier leads to a unit, or what the record
// is exchanged for. The specific-units form gets its list at construction, and the static
// factories at the end set these enumerators up.
RZ_REGISTER_CLASS(_QBApplicationRecordEnumerator, _QBRecordEnumerator);
RZ_REGISTER_CLASS(_QBRemotePlaceholderEnumerator, _QBApplicationRecordEnumerator);
RZ_REGISTER_CLASS(_QBApplicationProxyEnumerator, _QBApplicationRecordEnumerator);
RZ_REGISTER_CLASS(_QBApplicationRecordSpecificUnitsEnumerator, _QBRecordEnumerator);

using namespace Quaybell;

namespace {

const Log::Handle& log() { return *_QBEnumeratorLog(); }

// Options of the binding evaluator's bundle search.
constexpr uint64_t kInstalledOnly = 0;
constexpr uint64_t kPlaceholdersOnly = 0x400;
// This is kPlaceholdersOnly with the bit 0x8000 added; the remote-placeholder form searches with
// it.
constexpr uint64_t kPlaceholdersWithoutChecks = 0x8400;

// Whether the unit passes the options' tests (evaluateBundleNoIOCommon);
// each refusal is logged.
bool passesUnitFilter(QBContext* context, QBBundleID unit, const QBBundleData* data,
                      QBApplicationEnumerationOptions options, QBContainerID container) {
  const auto u = static_cast<unsigned long long>(unit);
  // With this option set, a unit without data is refused here as well, since its flags cannot be
  // read.
  if ((options & QBApplicationEnumerationOptionMakerBundlesOnly) &&
      (!data || !(data->base.flags & kQBBundleBaseFlagOrvaneInternal))) {
    QB_LOG_DEBUG(log(), "Skipping bundle %llx during enumeration because it is third-party", u);
    return false;
  }
  // Missing data is refused here without a log line. The tests below rely on this check and read
  // the data directly.
  if (!data) return false;
  // The log calls the bundle untrusted, but the test is the launch-disabled flag alone.
  if ((options & QBApplicationEnumerationOptionSkipUntrusted) && (data->_bundleFlags & kQBBundleFlagLaunchDisabled)) {
    QB_LOG_DEBUG(log(), "Skipping bundle %llx during enumeration because it is untrusted", u);
    return false;
  }
  // Container 0 means that no volume was asked for and lets units of any volume through.
  if (container && data->base.container != container) {
    QB_LOG_DEBUG(log(), "Skipping bundle %llx during enumeration because it is on the wrong volume (want %llx, had %llx)",
                 u, static_cast<unsigned long long>(container), static_cast<unsigned long long>(data->base.container));
    return false;
  }
  if (options & QBApplicationEnumerationOptionLocalVolumesOnly) {
    // A unit whose container cannot be found counts as remote and is left out.
    const QBContainerData* volume = _QBContainerGet(context->db.get(), data->base.container);
    if (!volume || !(volume->flags & kQBContainerFlagLocal)) {
      QB_LOG_DEBUG(log(), "Skipping bundle %llx during enumeration because it is on a remote volume", u);
      return false;
    }
  }
  // This option works the other way round from those above: setting it lets more units through,
  // and without it wrapped bundles are dropped.
  if (!(options & QBApplicationEnumerationOptionIncludeWrapped) && (data->moreFlags & 0x8)) {
    QB_LOG_DEBUG(log(), "Skipping bundle %llx during enumeration because it is wrapped", u);
    return false;
  }
  return true;
}

// Unit 0 stands for nothing found and gives null. Null data is allowed, since _initWithContext
// then looks the unit up itself.
kr::Ref<QBApplicationRecord> recordOfUnit(QBContext* context, QBBundleID unit, const QBBundleData* data) {
  return unit ? QBApplicationRecord::_initWithContext(context, unit, data, nullptr) : nullptr;
}

}  // namespace

// ---- Every application ------------------------------------------------------------------

_QBApplicationRecordEnumerator::_QBApplicationRecordEnumerator(QBContext* context, KRURLRef volumeURL,
                                                               QBApplicationEnumerationOptions options)
    : _QBRecordEnumerator(context), volumeURL_(volumeURL), options_(options) {}

// Nothing is read from the database here, so the context may be null, as the static factories pass
// it. Preparation receives the context it works with.
kr::Ref<_QBApplicationRecordEnumerator> _QBApplicationRecordEnumerator::initWithContext(
    QBContext* context, KRURLRef volumeURL, QBApplicationEnumerationOptions options) {
  return kr::Ref<_QBApplicationRecordEnumerator>::adopt(new _QBApplicationRecordEnumerator(context, volumeURL, options));
}

bool _QBApplicationRecordEnumerator::_prepareWithContext(QBContext* context, kr::Ref<const RZError>* outError) {
  // From here on the volume limit lives in container_, which the unit filter compares with each
  // unit's own container.
  kr::Ref<KRURLRef> volumeURL = std::move(volumeURL_);  // cleared whatever happens
  if (volumeURL) {
    kr::Ref<const RZError> error;
    kr::Ref<FSNode> node = FSNode::nodeWithURL(volumeURL.get(), 0, &error);
    QBContainerID container = 0;
    // Without a node the container lookup is skipped, so the error is then the one from
    // nodeWithURL. The log line speaks of the container and is written only when a node was found.
    if (!node || !_QBContainerFindOrRegisterWithNode(context, node.get(), 0x2000000, &container, nullptr, nullptr, &error)) {
      if (node) QB_LOG_DEBUG(log(), "Container %{private}@ not found or registerable in database: %{public}@",
                             volumeURL.get(), error.get());
      // The caller gets an error even when neither step supplied one.
      if (outError) *outError = error ? error : _QBMakeRZError(RZOSStatusErrorDomain, kQBParamErr, nullptr);
      return false;
    }
    QB_LOG_DEBUG(log(), "Limiting app enumeration to container %llx (%{private}@)",
                 static_cast<unsigned long long>(container), volumeURL.get());
    container_ = container;
  }
  _QBDatabase* db = context->db.get();
  // Preparing a second time must not add the candidates twice.
  bundleIdentifiersOrUnits_.clear();
  if (options_ & QBApplicationEnumerationOptionAllUnits) {
    // Remote placeholder is the one class that narrows this walk. In the identifier walk the class
    // is handed to the search later, in bestUnitForIdentifier.
    const bool remoteOnly = bundleClass_ == kQBBundleClassRemotePlaceholder;
    _VXStoreEnumerateUnits(db->store(), db->schema()->bundleTable,
                           [&](VXStoreUnitID unit, const void* bytes, uint32_t, bool*) {
                             if (remoteOnly && static_cast<const QBBundleData*>(bytes)->_clas != bundleClass_) return;
                             bundleIdentifiersOrUnits_.push_back(unit);
                           });
  } else {
    // Candidates here are identifiers, not units: three units that share one identifier give a
    // single candidate and at most one record, while the all-units walk gives each of the three
    // its own.
    _VXStringBindingEnumerateAllBindings(db->store(), &db->schema()->bindingMaps[kQBBindingMapBundleID],
                                         [&](VXStringID identifier, VXArrayID, bool*) {
                                           // String ID 0 names no identifier and is passed over.
                                           if (identifier) bundleIdentifiersOrUnits_.push_back(identifier);
                                         });
  }
  QB_LOG_DEBUG(log(), "Will enumerate %llu candidate bundle identifiers/units",
               static_cast<unsigned long long>(bundleIdentifiersOrUnits_.size()));
  return true;
}

// The return value speaks for the index alone. A filtered or unreadable candidate stores a null
// object and returns true, so that one gap does not end the enumeration.
bool _QBApplicationRecordEnumerator::_getObject(kr::Ref<const kr::Object>* object, uint64_t index, QBContext* context) {
  if (index >= bundleIdentifiersOrUnits_.size()) return false;
  *object = kr::Ref<const kr::Object>(_applicationRecordWithContext(context, bundleIdentifiersOrUnits_[index]).get());
  return true;
}

// Searches by identifier and returns the unit found, or 0. The search weighs the candidates while
// the filter built here rules out units that the options or the volume exclude.
QBBundleID _QBApplicationRecordEnumerator::bestUnitForIdentifier(QBContext* context, KRStringRef identifier,
                                                                 uint64_t searchOptions, bool requireBundleClass) const {
  // Copied into locals so that the filter captures plain values and not the enumerator itself.
  const QBApplicationEnumerationOptions options = options_;
  const QBContainerID container = container_;
  const QBBundleClass bundleClass = bundleClass_;
  QBBundleFilter filter = [=](QBContext* c, QBBundleID unit, const QBBundleData* data) -> Boolean {
    // With requireBundleClass a unit of another class is refused outright; without it the class is
    // only an argument of the search.
    if (requireBundleClass && (!data || data->_clas != bundleClass)) return false;
    return passesUnitFilter(c, unit, data, options, container);
  };
  // The status of the search is dropped, so this 0 is what tells the caller that nothing was
  // found.
  QBBundleID found = 0;
  (void)_QBBundleFindWithInfoAndNo_IOFilter(context, 0, identifier, false, bundleClass_, searchOptions,
                                            QBVersionNumber{}, rzClass()->nameString(), filter, &found, nullptr,
                                            nullptr);
  return found;
}

// The candidate is a unit or a string ID. The number itself does not say which, so the all-units
// option must not change between preparation and this call.
kr::Ref<QBApplicationRecord> _QBApplicationRecordEnumerator::_applicationRecordWithContext(QBContext* context,
                                                                                          uint32_t candidate) {
  _QBDatabase* db = context->db.get();
  if (options_ & QBApplicationEnumerationOptionAllUnits) {
    const QBBundleData* data = _QBBundleGet(db, candidate);
    // Units were gathered without the filter, so it runs here, and a unit that has gone since
    // preparation gives null.
    if (!data || !passesUnitFilter(context, candidate, data, options_, container_)) return nullptr;
    return recordOfUnit(context, candidate, data);
  }
  kr::Ref<KRStringRef> identifier = kr::adopt(_VXStringCopyKRString(db->store(), candidate));
  if (!identifier) {
    // An identifier that cannot be read goes to the error handler, whereas an identifier without a
    // suitable unit below is an ordinary outcome and only gets a debug line.
    fireErrorHandler(_QBMakeRZError(RZOSStatusErrorDomain, kQBDataErr, nullptr).get());
    return nullptr;
  }
  const QBBundleID unit = unitForIdentifier(context, identifier.get());
  if (!unit) {
    QB_LOG_DEBUG(log(), "Found no viable bundles for bundle ID %{private}@", identifier.get());
    return nullptr;
  }
  // The search gave back only the unit, so the null data makes _initWithContext fetch it.
  return recordOfUnit(context, unit, nullptr);
}

// Chooses the searches from two option bits. With neither set, only installed applications are
// searched; with the placeholder bit alone, only placeholders; with both, installed ones first and
// then placeholders.
QBBundleID _QBApplicationRecordEnumerator::unitForIdentifier(QBContext* context, KRStringRef identifier) const {
  const QBApplicationEnumerationOptions placeholderBits =
      options_ & (QBApplicationEnumerationOptionPlaceholders | QBApplicationEnumerationOptionInstalledWithPlaceholders);
  QBBundleID unit = 0;
  if (placeholderBits != QBApplicationEnumerationOptionPlaceholders)
    unit = bestUnitForIdentifier(context, identifier, kInstalledOnly, false);
  // Runs only when the first search was skipped or came back empty, so an installed application
  // wins over a placeholder with the same identifier.
  if (!unit && (options_ & QBApplicationEnumerationOptionPlaceholders))
    unit = bestUnitForIdentifier(context, identifier, kPlaceholdersOnly, false);
  return unit;
}

// The new enumerator gets only the options here. The volume, candidates, container and bundle
// class reach it through copyStateTo.
kr::Ref<QBEnumerator> _QBApplicationRecordEnumerator::makeCopy() const {
  return kr::Ref<QBEnumerator>(initWithContext(nullptr, nullptr, options_).get());
}

// The cast is unchecked, so the target has to be an enumerator of this family, such as makeCopy
// returns. A field added to the class has to be added here too, or copies lose it.
void _QBApplicationRecordEnumerator::copyStateTo(QBEnumerator& copy) const {
  _QBRecordEnumerator::copyStateTo(copy);
  auto& target = static_cast<_QBApplicationRecordEnumerator&>(copy);
  target.volumeURL_ = volumeURL_;  // immutable: shared
  target.options_ = options_;
  target.bundleIdentifiersOrUnits_ = bundleIdentifiersOrUnits_;
  target.container_ = container_;
  target.bundleClass_ = bundleClass_;
}

// ---- Remote placeholders ----------------------------------------------------------------

kr::Ref<_QBRemotePlaceholderEnumerator> _QBRemotePlaceholderEnumerator::initWithContext(
    QBContext* context, KRURLRef volumeURL, QBApplicationEnumerationOptions options) {
  return kr::Ref<_QBRemotePlaceholderEnumerator>::adopt(new _QBRemotePlaceholderEnumerator(context, volumeURL, options));
}

// Makes a single search with no fallback to installed applications, and the final true turns the
// bundle class into a condition. The placeholder bits of the options are not consulted on this
// path.
QBBundleID _QBRemotePlaceholderEnumerator::unitForIdentifier(QBContext* context, KRStringRef identifier) const {
  return bestUnitForIdentifier(context, identifier, kPlaceholdersWithoutChecks, true);
}

// Each subclass makes its own kind here; the inherited version would give a copy that resolves
// identifiers by the base rules.
kr::Ref<QBEnumerator> _QBRemotePlaceholderEnumerator::makeCopy() const {
  return kr::Ref<QBEnumerator>(initWithContext(nullptr, nullptr, options_).get());
}

// ---- Proxies ----------------------------------------------------------------------------

kr::Ref<_QBApplicationProxyEnumerator> _QBApplicationProxyEnumerator::initWithContext(
    QBContext* context, KRURLRef volumeURL, QBApplicationEnumerationOptions options) {
  return kr::Ref<_QBApplicationProxyEnumerator>::adopt(new _QBApplicationProxyEnumerator(context, volumeURL, options));
}

// Lets the base class make the record and then hands out that record's compatibility object in its
// place. The result still follows the index, so an entry without a proxy does not stop the
// enumeration.
bool _QBApplicationProxyEnumerator::_getObject(kr::Ref<const kr::Object>* object, uint64_t index, QBContext* context) {
  kr::Ref<const kr::Object> record;
  if (!_QBApplicationRecordEnumerator::_getObject(&record, index, context)) return false;
  if (const auto* application = rz::cast<QBApplicationRecord>(record.get()))
    *object = application->compatibilityObject();
  return true;
}

kr::Ref<QBEnumerator> _QBApplicationProxyEnumerator::makeCopy() const {
  return kr::Ref<QBEnumerator>(initWithContext(nullptr, nullptr, options_).get());
}

// ---- Specific units ---------------------------------------------------------------------

_QBApplicationRecordSpecificUnitsEnumerator::_QBApplicationRecordSpecificUnitsEnumerator(
    QBContext* context, QBApplicationEnumerationOptions options, std::vector<uint32_t> unitIDs)
    : _QBRecordEnumerator(context), unitIDs_(std::move(unitIDs)), options_(options) {}

kr::Ref<_QBApplicationRecordSpecificUnitsEnumerator> _QBApplicationRecordSpecificUnitsEnumerator::initWithContext(
    QBContext* context, QBApplicationEnumerationOptions options, const uint32_t* unitIDs, size_t count) {
  // A null pointer gives an empty list whatever the count says. The IDs are copied, so the
  // caller's array need not outlive the call.
  std::vector<uint32_t> units(unitIDs, unitIDs + (unitIDs ? count : 0));
  return kr::Ref<_QBApplicationRecordSpecificUnitsEnumerator>::adopt(
      new _QBApplicationRecordSpecificUnitsEnumerator(context, options, std::move(units)));
}

// There is nothing to gather, because the list was fixed at construction. Whether a unit still
// exists is found out in _getObject, one unit at a time.
bool _QBApplicationRecordSpecificUnitsEnumerator::_prepareWithContext(QBContext*, kr::Ref<const RZError>*) {
  return true;
}

bool _QBApplicationRecordSpecificUnitsEnumerator::_getObject(kr::Ref<const kr::Object>* object, uint64_t index,
                                                            QBContext* context) {
  if (index >= unitIDs_.size()) return false;
  const QBBundleID unit = unitIDs_[index];
  const QBBundleData* data = _QBBundleGet(context->db.get(), unit);
  // A unit that is gone or filtered out returns true and leaves the object unset, so the units
  // after it are still reached. The 0 means no volume limit.
  if (!data || !passesUnitFilter(context, unit, data, options_, 0)) return true;
  kr::Ref<const RZError> error;
  kr::Ref<QBApplicationRecord> record = QBApplicationRecord::_initWithContext(context, unit, data, &error);
  // The unit exists and passed the filter, so failing to make its record is treated as an error:
  // it is logged and sent to the error handler, and the enumeration goes on.
  if (!record) {
    QB_LOG_ERROR(*_QBDefaultLog(), "could not create child record for unit %llx: %@",
                 static_cast<unsigned long long>(unit), error.get());
    fireErrorHandler(error.get());
    return true;
  }
  *object = kr::Ref<const kr::Object>(record.get());
  return true;
}

// The unit list and options go in through the constructor, so this class needs no copyStateTo of
// its own for them.
kr::Ref<QBEnumerator> _QBApplicationRecordSpecificUnitsEnumerator::makeCopy() const {
  return kr::Ref<QBEnumerator>(initWithContext(nullptr, options_, unitIDs_.data(), unitIDs_.size()).get());
}

// ---- The factories ----------------------------------------------------------------------

kr::Ref<QBEnumerator> QBApplicationRecord::enumeratorWithOptions(QBApplicationEnumerationOptions options) {
  // A null volume leaves the container at 0, so applications of every volume are candidates.
  return kr::Ref<QBEnumerator>(_QBApplicationRecordEnumerator::initWithContext(nullptr, nullptr, options).get());
}

// The URL must be non-null and a file URL; anything else raises an assertion before an enumerator
// is made.
kr::Ref<QBEnumerator> QBApplicationRecord::enumeratorOnVolumeAtURL(KRURLRef volumeURL,
                                                                   QBApplicationEnumerationOptions options) {
  if (!volumeURL) raiseAssertionFailure("+[QBApplicationRecord(Enumeration) enumeratorOnVolumeAtURL:options:]",
                                        "QBRecord+Enumeration", "volumeURL != nil");
  kr::Ref<KRStringRef> scheme = kr::adopt(KRURLCopyScheme(volumeURL));
  // The comparison ignores case, so FILE passes like file, and a URL without a scheme fails.
  if (!scheme || KRStringCompare(scheme.get(), KRSTR("file"), kKRCompareCaseInsensitive) != kKRCompareEqualTo)
    raiseAssertionFailure("+[QBApplicationRecord(Enumeration) enumeratorOnVolumeAtURL:options:]",
                          "QBRecord+Enumeration", "volumeURL.fileURL");
  return kr::Ref<QBEnumerator>(_QBApplicationRecordEnumerator::initWithContext(nullptr, volumeURL, options).get());
}

kr::Ref<QBEnumerator> QBApplicationRecord::systemPlaceholderEnumerator() {
  // With options 0 the candidates are identifiers, so the class set on the next line takes effect
  // as an argument of the search and not as a filter condition.
  kr::Ref<_QBApplicationRecordEnumerator> made = _QBApplicationRecordEnumerator::initWithContext(nullptr, nullptr, 0);
  made->setBundleClass(kQBBundleClassSystemPlaceholder);
  return kr::Ref<QBEnumerator>(made.get());
}

kr::Ref<QBEnumerator> QBApplicationRecord::remotePlaceholderEnumerator() {
  kr::Ref<_QBRemotePlaceholderEnumerator> made =
      _QBRemotePlaceholderEnumerator::initWithContext(nullptr, nullptr, QBApplicationEnumerationOptionPlaceholders);
  // The filter of this form compares each unit with this class, so it has to be set before the
  // enumeration starts.
  made->setBundleClass(kQBBundleClassRemotePlaceholder);
  return kr::Ref<QBEnumerator>(made.get());
}

kr::Ref<QBEnumerator> QBApplicationRecord::linkedChildApplicationRecordEnumeratorWithOptions(
    QBApplicationEnumerationOptions) const {
  // The options make no difference: the result is an empty enumerator and not null, so callers can
  // walk it as usual.
  return kr::Ref<QBEnumerator>(_QBEmptyEnumerator::make().get());
}

kr::Ref<QBEnumerator> QBApplicationRecord::enumeratorForApplicationProxiesWithOptions(
    QBApplicationEnumerationOptions options) {
  return kr::Ref<QBEnumerator>(_QBApplicationProxyEnumerator::initWithContext(nullptr, nullptr, options).get());
}

namespace {

// The category's viable units over the thread's context (or the default
// domain's), optionally put in display order, as a specific-units
// enumerator.
kr::Ref<QBEnumerator> viableDefaultApps(uint64_t category, QBApplicationEnumerationOptions options, bool displayOrder,
                                        const char* function) {
  Database::Context scoped(_QBDatabaseContextGetCurrentContext());
  kr::Ref<const RZError> error;
  // Without a context the failure is logged and the unit list stays empty, so the caller gets an
  // enumerator with no entries instead of null.
  QBContext* context = Record::openContext(scoped, &error);
  std::vector<uint32_t> units;
  if (context)
    units = bindingServices().bundleUnitsClaimingDefaultAppCategory(context, category);
  else
    QB_LOG_ERROR(*_QBDefaultLog(), "couldn't get to database in %s: %@", function, error.get());
  // Sorting starts at the second unit, so the check also keeps begin() + 1 from passing the end of
  // an empty list.
  if (context && displayOrder && units.size() >= 2) {
    // Names are looked up once per unit for this call; none sorts as "".
    std::map<uint32_t, kr::Ref<KRStringRef>> names;
    // Returns a borrowed string that the map keeps alive. Adding to a std::map does not move its
    // other entries, so the first name of a comparison stays valid while the second is looked up.
    auto nameOf = [&](uint32_t unit) -> KRStringRef {
      auto [slot, added] = names.try_emplace(unit);
      // The slot is added before the lookup, so a failure is remembered too and is logged once per
      // unit, however often the sort asks for it.
      if (added) {
        kr::Ref<const RZError> failure;
        if (kr::Ref<QBApplicationRecord> record = QBApplicationRecord::_initWithContext(context, unit, nullptr, &failure))
          slot->second = record->localizedName();
        else
          QB_LOG_ERROR(*_QBDefaultLog(), "Couldn't lookup unit %llx to find its localized name: %@",
                       static_cast<unsigned long long>(unit), failure.get());
      }
      return slot->second ? slot->second.get() : KRSTR("");
    };
    // The first unit keeps its place and only the rest are ordered. Units 7, 3, 9 named Alpha, App
    // 10, App 2 come out as 7, 9, 3, because 2 counts as less than 10.
    std::sort(units.begin() + 1, units.end(), [&](uint32_t a, uint32_t b) {
      // Zero units go to the end without a name lookup. Two zeros compare as equal, which
      // std::sort needs for a consistent order.
      if (a == 0 || b == 0) return a != 0 && b == 0;
      // Case-insensitive with digit runs by value. Not kKRCompareLocalized:
      // where no collator can be had it falls back to a literal comparison
      // that keeps case and compares digits one by one.
      return KRStringCompare(nameOf(a), nameOf(b), kKRCompareCaseInsensitive | kKRCompareNumerically) ==
             kKRCompareLessThan;
    });
  }
  // The enumerator copies the units, so the local vector may go away on return.
  return kr::Ref<QBEnumerator>(
      _QBApplicationRecordSpecificUnitsEnumerator::initWithContext(context, options, units.data(), units.size()).get());
}

}  // namespace

// Leaves the units in the order in which the binding services return them.
kr::Ref<QBEnumerator> QBApplicationRecord::enumeratorForViableDefaultAppsForCategory(
    uint64_t category, QBApplicationEnumerationOptions options) {
  return viableDefaultApps(category, options, false,
                           "+[QBApplicationRecord(Enumeration) enumeratorForViableDefaultAppsForCategory:options:]");
}

// The first unit returned by the binding services stays in front whatever its name; display order
// applies from the second on.
kr::Ref<QBEnumerator> QBApplicationRecord::displayOrderEnumeratorForViableDefaultAppsForCategory(
    uint64_t category, QBApplicationEnumerationOptions options) {
  return viableDefaultApps(
      category, options, true,
      "+[QBApplicationRecord(Enumeration) displayOrderEnumeratorForViableDefaultAppsForCategory:options:]");
}
