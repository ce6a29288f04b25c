// Whether a registered bundle unit must be registered again, and whether
// its node changed since.
#include "registration/QBBundleNeedsRegistration.h"

#include <cmath>

#include "Kelvane/KRDate.h"
#include "Log/Log.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "filesystem/FSNode.h"
#include "Quaybell/registration/QBFindOrRegister.h"
#include "registration/QBFindOrRegisterServices.h"
#include "tables/QBRegistrationServices.h"
#include "registration/QBBodies.h"

namespace {

// Decides whether a bundle unit already in the database has to be registered again.
// _QBBundleNeedsRegistration runs a fixed series of tests and stops at the first that settles the
// answer, so their order decides which reason is logged. The first test is _QBNodeHasChanged,
// which compares the node's modification date with the one recorded in the unit's data.
// installBundleNeedsRegistration also puts that test into the RegistrationServices table, so that
// the tables can call it through the hook.
const Log::Handle& needsRegistrationLog() {
  static const Log::Handle& handle = Log::Handle::get("com.orvane.quaybell", "needs-reg");
  return handle;
}

unsigned long long hex(QBBundleID unit) { return static_cast<unsigned long long>(unit); }

kr::Ref<KRDateRef> dateOf(double seconds) { return kr::adopt(KRDateCreate(nullptr, seconds)); }

// A unit re-registered while incomplete is tried again after this many
// seconds, at most this many times (unless the caller asks for it at once).
constexpr double kIncompleteRetryDelay = 5.0;
constexpr uint8_t kIncompleteRetryLimit = 59;
// A trusted registration this soon after the content changed is done again:
// the content may still have been changing when it was read.
constexpr int64_t kRecentChangeWindow = 299;

}  // namespace

// Answers true for a changed date and also for a node that is null or gives no date; *existsOut
// tells the two cases apart. Without data the recorded time counts as 0.
Boolean _QBNodeHasChanged(const FSNode* node, QBContext*, QBBundleID unit, const QBBundleData* data,
                          Boolean* existsOut) {
  double seconds = 0;
  const bool exists = node && node->getContentModificationDate(&seconds, nullptr);
  if (existsOut) *existsOut = exists;
  if (!exists) {
    QB_LOG_DEFAULT(needsRegistrationLog(), "bundle 0x%llx does not appear to exist anymore", hex(unit));
    return true;
  }
  // The recorded time is in whole seconds, so the fraction is dropped first: 1000.9 becomes 1000
  // and matches a recorded 1000. Any difference counts as a change, also a date that moved
  // backwards.
  const int64_t current = static_cast<int64_t>(std::trunc(seconds));
  const int64_t recorded = data ? _QBBundleDataGetModTime(data) : 0;
  if (current == recorded) return false;
  QB_LOG_DEFAULT(needsRegistrationLog(), "bundle 0x%llx mod date changed from %{public}@ to %{public}@", hex(unit),
                 dateOf(double(recorded)), dateOf(double(current)));
  return true;
}

Boolean _QBBundleNeedsRegistration(QBContext* context, const FSNode* node, uint32_t options, QBBundleID unit,
                                   const QBBundleData* data) {
  if (!data) return true;
  const Log::Handle& log = needsRegistrationLog();
  const Quaybell::FindOrRegisterServices& services = Quaybell::findOrRegisterServices();
  // A null node must skip this test: _QBNodeHasChanged would call it changed, and the branch below
  // for a trusted request without a node would never be reached.
  if (node && _QBNodeHasChanged(node, context, unit, data, nullptr)) {
    QB_LOG_DEFAULT(log, "bundle 0x%llx node has changed", hex(unit));
    return true;
  }
  if (options & kQBRegisterForce) {
    QB_LOG_DEFAULT(log, "bundle 0x%llx being forced to re-register", hex(unit));
    return true;
  }
  const QBBundlePlistContentFlags contentFlags = data->_plistContentFlags;
  if (contentFlags & kQBPlistContentIsRegionChangeAware) {
    const bool china = services.isRegionChina();
    // The unit is stale when the variant it was registered for differs from the current region.
    // With the localized flag set and a region other than China, true != false holds and the
    // change is logged as "from".
    if (((contentFlags & kQBPlistContentIsLocalizedForChina) != 0) != china) {
      QB_LOG_DEFAULT(log, "bundle 0x%llx needs re-registration due to region change %{public}s China", hex(unit),
                     china ? "to" : "from");
      return true;
    }
  }
  const QBBundleFlags flags = data->_bundleFlags;
  const uint8_t retries = data->retries;
  _QBDatabase* db = context ? context->db.get() : nullptr;
  // The public-interface bit skips both the count and the delay. Otherwise a count of 59 still
  // passes and 60 does not, and a unit registered at 1000 is due only after 1005, not at 1005
  // exactly.
  if (!(flags & kQBBundleFlagPlaceholder) && _QBBundleDataIsIncomplete(db, data) &&
      ((options & kQBRegisterPublicInterface) ||
       (retries <= kIncompleteRetryLimit &&
        services.currentTime() - double(_QBBundleDataGetRegTime(data)) > kIncompleteRetryDelay))) {
    QB_LOG_DEFAULT(log, "bundle 0x%llx incomplete, flags = 0x%llx, retries = %u", hex(unit),
                   static_cast<unsigned long long>(flags), unsigned(retries));
    return true;
  }
  const QBBundleMoreFlags moreFlags = data->moreFlags;
  if ((options & kQBRegisterTrusted) && (flags & kQBBundleFlagLaunchDisabled) &&
      !(moreFlags & kQBBundleMoreFlagIsWrapped)) {
    QB_LOG_DEFAULT(log, "bundle 0x%llx is launch-disabled and needs to be set trusted", hex(unit));
    return true;
  }
  const uint8_t revision = data->revision;
  // Only an older revision counts; a unit with a higher one passes this test.
  if (revision < kQBBundleDataRevision) {
    QB_LOG_DEFAULT(log, "bundle 0x%llx revision is %u, should be %u", hex(unit), unsigned(revision),
                   unsigned(kQBBundleDataRevision));
    return true;
  }
  const int64_t registered = _QBBundleDataGetRegTime(data);
  const int64_t modified = _QBBundleDataGetModTime(data);
  // With a content date of 1000, a registration at 1299 is repeated and one at 1300 is not. A
  // registration time before the content date does not match here.
  if ((options & kQBRegisterTrusted) && registered >= modified && registered - modified <= kRecentChangeWindow) {
    QB_LOG_DEFAULT(log, "bundle 0x%llx reg time %{public}@, mod time %{public}@", hex(unit),
                   dateOf(double(registered)), dateOf(double(modified)));
    return true;
  }
  uint64_t inode = 0;
  const uint64_t recordedInode = data->_inoBundle;
  // The inode is read only once the flags and the node qualify, and a failed read counts as no
  // change. This finds a placeholder replaced by another item with the same modification date,
  // which the first test cannot see.
  if ((moreFlags & kQBBundleMoreFlagIsWrapper) && (flags & kQBBundleFlagPlaceholder) && node &&
      node->getInodeNumber(&inode, nullptr) && inode != recordedInode) {
    QB_LOG_DEFAULT(log, "placeholder bundle 0x%llx inode number changed from %llu to %llu", hex(unit),
                   static_cast<unsigned long long>(recordedInode), static_cast<unsigned long long>(inode));
    return true;
  }
  if (options & kQBRegisterTrusted) {
    if (!node) {
      QB_LOG_DEFAULT(log, "kQBRegisterTrusted passed without a node. Expecting caller to check again with the node.");
      return false;
    }
    kr::Ref<FSNode> registeredNode;
    // If the registered node cannot be had, there is nothing to compare with, so the unit is
    // registered again.
    if (const OSStatus status = _QBBundleCopyNode(db, unit, 0, false, &registeredNode); status || !registeredNode) {
      QB_LOG_DEFAULT(log, "_QBBundleCopyNode returned an error: %li", static_cast<long>(status));
      return true;
    }
    if (node->equals(*registeredNode)) return false;
    QB_LOG_DEFAULT(log, "%@ != %@", node, registeredNode);
    return true;
  }
  return false;
}

namespace {

void installNodeHasChanged() {
  // The installed table is copied, one entry is replaced and the whole is installed again, so the
  // entries set by others are kept.
  Quaybell::RegistrationServices bodies = Quaybell::Hooks<Quaybell::RegistrationServices>::get();
  // The tables pass their database; the test reads none.
  bodies._QBNodeHasChanged = [](const FSNode* node, _QBDatabase*, QBBundleID unit, const QBBundleData* data,
                                Boolean* outExists) { return _QBNodeHasChanged(node, nullptr, unit, data, outExists); };
  Quaybell::Hooks<Quaybell::RegistrationServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installBundleNeedsRegistration() {
  ::installNodeHasChanged();
}
