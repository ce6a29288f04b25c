// Application names: display names in named contexts, and whether the name
// the bundle declared still applies to it on disk.
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBLocalizedStringRecord.h"
#include "Quaybell/tables/QBBundleNames.h"
#include "records/QBApplicationRecordUnit.h"
#include "records/QBRecordValues.h"
#include "tables/QBURLPropertyServices.h"

using namespace Quaybell;
using Quaybell::Record::valueAs;

namespace {
// Finds an application's name in a given display-name context and tells whether its declared
// display name has ceased to apply. While the record is attached, the contextual name is looked up
// through the URL property services; once detached, only values resolved earlier are consulted.
// The rename answer is cached under its selector.
const RZSelector kLocalizedNamesWithContext = RZSelector::named("_localizedNamesWithContext");
const RZSelector kWasRenamed = RZSelector::named("wasRenamed");
}  // namespace

kr::Ref<KRDictionaryRef> QBApplicationRecord::_localizedNamesWithContext() const {
  // One entry per display-name context; this platform names none, so the
  // answer is always null.
  return nullptr;
}

kr::Ref<KRStringRef> QBApplicationRecord::localizedNameWithContext(KRStringRef contextName,
                                                                   KRArrayRef preferredLocalizations) const {
  // Null and empty contexts are refused alike, before the database is touched.
  if (!contextName || KRStringGetLength(contextName) == 0) {
    QB_LOG_FAULT(*_QBRecordLog(),
                 "You must pass a valid context string when using -localizedNameWithContext:. Did you want "
                 "-localizedName?");
    return nullptr;
  }
  kr::Ref<KRStringRef> name;
  _ifAttached(
      [&](QBContext* context, VXStoreTableID table, VXStoreUnitID unit, const void* bytes) {
        // A unit that is not a bundle leaves name null, which is then the answer.
        if (!Record::bundleData(context, table, bytes)) return;
        __QBRECORD_IS_PERFORMING_IO_FOR_A_CALLER__([&] {
          name = kr::adopt(urlPropertyServices()._QBBundleGetLocalizedNameWithContext(
              context->db.get(), unit, contextName, _node(), preferredLocalizations));
        });
      },
      [&] {
        // Only what was resolved before detaching: never resolved now.
        kr::Ref<KRDictionaryRef> names =
            valueAs<KRDictionaryRef>(_resolvedPropertyValueForGetter(kLocalizedNamesWithContext), KRDictionaryGetTypeID());
        if (!names) return;
        const auto* found =
            rz::cast<_QBLocalizedStringRecord>(rz::object(KRDictionaryGetValue(names.get(), contextName)));
        // A context without an entry, or an entry of another class, also leaves name null.
        if (found) name = found->stringValueWithPreferredLocalizations(preferredLocalizations);
      });
  return name;
}

bool QBApplicationRecord::wasRenamed() const {
  // The flag is tested first: a bundle that declares no display name has none to lose, so neither
  // the cache nor the disk is consulted.
  if (!(_rawBundleFlags() & kQBBundleFlagDeclaresDisplayName)) return false;
  return cachedProperty<bool>(kWasRenamed, [this](QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                                                  const void* bytes) {
    const QBBundleData* data = Record::bundleData(context, table, bytes);
    if (!data) return false;
    bool active = true;
    __QBRECORD_IS_PERFORMING_IO_FOR_A_CALLER__(
        [&] { active = _QBBundleLocalizedNameIsActive(context->db.get(), unit, data, _node()); });
    // The lookup tells whether the name still applies, and the property is its opposite: active
    // gives false.
    return !active;
  });
}
