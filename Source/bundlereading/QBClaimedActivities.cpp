// The activity types and domains that installed applications claim.
#include "Quaybell/bundlereading/QBClaimedActivities.h"

#include <vector>

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/bundlereading/QBAdvertisingHashes.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "database/QBDatabaseContext.h"
#include "tables/QBBindingServices.h"

namespace {

constexpr OSStatus kMayNotMapDatabase = kQBUnimplementedErr;
constexpr OSStatus kCannotMakeSets = kQBOutOfMemoryErr;

// The activity types every device may advertise, whatever is installed:
// added without a team, as their advertisement strings.
constexpr const char* kBuiltInActivityTypes[] = {"RZUserActivityTypeBrowsingWeb", "com.orvane.Tunetide",
                                                 "com.orvane.Ovessa", "com.orvane.Stickhold"};

// Adds the strings of an owned set (which it releases).
void addAll(KRMutableSetRef into, KRSetRef owned) {
  kr::Ref<KRSetRef> values = kr::adopt(owned);
  std::vector<const void*> members(size_t(values ? KRSetGetCount(values.get()) : 0));
  if (!members.empty()) KRSetGetValues(values.get(), members.data());
  for (const void* member : members)
    if (member && KRGetTypeID(member) == KRStringGetTypeID()) KRSetAddValue(into, member);
}

}  // namespace

OSStatus _QBCopyClaimedActivityIdentifiersAndDomains(KRSetRef* outActivityTypes, KRSetRef* outDomains) {
  if (!_QBCurrentProcessMayMapDatabase()) return kMayNotMapDatabase;
  kr::Ref<KRMutableSetRef> types = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  kr::Ref<KRMutableSetRef> domains = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  if (!types || !domains) return kCannotMakeSets;

  // The applications are those of the thread's context, else of the default
  // domain's database: a database that cannot be opened is the failure.
  Quaybell::Database::Context scoped(_QBDatabaseContextGetCurrentContext());
  QBContext* context = scoped.current() ? scoped.current() : static_cast<QBContext*>(scoped);
  if (!context) return scoped.status() ? scoped.status() : kQBDataErr;
  _QBDatabase* db = context->db.get();
  const Quaybell::BindingServices& binding = Quaybell::bindingServices();
  const OSStatus status = _QBEnumerateViableBundlesOfClass(
      context, kQBBundleClassApplication, [&](QBBundleID unit, const QBBundleData* data, bool*) {
        addAll(types.get(), binding._QBBundleCopyUserActivityTypes(db, unit, data));
        addAll(domains.get(), binding._QBBundleCopyUserActivityDomainNames(db, unit, data));
      });
  if (status != 0) return status;
  for (const char* type : kBuiltInActivityTypes) {
    kr::Ref<KRStringRef> advertised = kr::adopt(
        _QBCopyAdvertisementStringForTeamIdentifierAndActivityType(nullptr, nullptr, kr::makeString(type).get()));
    if (advertised) KRSetAddValue(types.get(), advertised.get());
  }
  if (outActivityTypes) *outActivityTypes = KRSetCreateCopy(nullptr, types.get());
  if (outDomains) *outDomains = KRSetCreateCopy(nullptr, domains.get());
  return 0;
}
