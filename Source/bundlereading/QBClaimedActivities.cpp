// The activity types and domains that installed applications claim.
#include "Quaybell/bundlereading/QBClaimedActivities.h"

#include <vector>

#include "Quaybell/bundlereading/QBAdvertisingHashes.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBEnumerator.h"
#include "database/QBDatabaseContext.h"

namespace {

// Gathers the strings that application records claim into two sets: activity types straight from
// each record, and domain names looked up by the record's bundle identifier. The two addAll
// overloads copy the string members of a set or an array into a mutable set, which drops
// duplicates; a null collection and members of other types add nothing. The exported function
// first makes sure it has a database context, then walks the enumerator once and hands out copies
// of both sets.
void addAll(KRMutableSetRef into, KRSetRef values) {
  std::vector<const void*> members(size_t(values ? KRSetGetCount(values) : 0));
  if (!members.empty()) KRSetGetValues(values, members.data());
  for (const void* member : members)
    if (member && KRGetTypeID(member) == KRStringGetTypeID()) KRSetAddValue(into, member);
}

void addAll(KRMutableSetRef into, KRArrayRef values) {
  for (KRIndex i = 0, n = values ? KRArrayGetCount(values) : 0; i < n; ++i) {
    const void* value = KRArrayGetValueAtIndex(values, i);
    if (value && KRGetTypeID(value) == KRStringGetTypeID()) KRSetAddValue(into, value);
  }
}

}  // namespace

OSStatus _QBCopyClaimedActivityIdentifiersAndDomains(KRSetRef* outActivityTypes, KRSetRef* outDomains) {
  // The applications are those of the thread's context, else of the default
  // domain's database: a database that cannot be opened is the failure.
  Quaybell::Database::Context context(_QBDatabaseContextGetCurrentContext());
  // A zero status is replaced by -10817, so this failure cannot read as success. The out
  // parameters are left untouched here.
  if (!context.current() && !static_cast<QBContext*>(context)) return context.status() ? context.status() : -10817;

  kr::Ref<KRMutableSetRef> types = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  kr::Ref<KRMutableSetRef> domains = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  if (kr::Ref<QBEnumerator> applications = QBApplicationRecord::enumeratorWithOptions(0)) {
    while (kr::Ref<const kr::Object> next = applications->nextObject()) {
      const auto* application = rz::cast<QBApplicationRecord>(next.get());
      if (!application) continue;
      addAll(types.get(), application->userActivityTypes().get());
      KRStringRef identifier = application->bundleIdentifier();
      // Activity types were added before this check, so an application without an identifier still
      // contributes them.
      if (!identifier) continue;
      addAll(domains.get(), kr::adopt(_QBCopyUserActivityDomainNamesForBundleID(identifier)).get());
    }
  }
  // The caller owns each copy. Without an enumerator both sets are empty and the result is still
  // 0.
  if (outActivityTypes) *outActivityTypes = KRSetCreateCopy(nullptr, types.get());
  if (outDomains) *outDomains = KRSetCreateCopy(nullptr, domains.get());
  return 0;
}
