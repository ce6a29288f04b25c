// The synchronisation of the daemon's database with the install machinery.
#include "registration/QBInstallMachinerySync.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "DWQ/DWQTransaction.h"
#include "Dispatch/Group.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRSafePath.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/registration/QBAppUnregistration.h"
#include "Quaybell/registration/QBFindOrRegister.h"
#include "Quaybell/registration/QBWorkspaceRegistration.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBPluginData.h"
#include "System/InstallMachinery.h"
#include "VXStore/VXStoreTable.h"
#include "VXStore/VXString.h"
#include "filesystem/FSNode.h"
#include "registration/QBInstallResultValues.h"
#include "registration/QBInstallStepLog.h"
#include "tables/QBInstallMachineryServices.h"

#include <sys/stat.h>

#include <cerrno>
#include "registration/QBBodies.h"

using namespace Quaybell;
using namespace Quaybell::Registration;

namespace {

// Walks the list of items Deployra reports and brings the database in step with it. An application
// or plug-in item is turned into a plan, compared with its unit inside a read, and, if needed,
// registered in a following write by a block the check handed back. The pairs of identifier and
// placeholder flag gathered on the way form the seen set, which decides afterwards which units are
// unregistered. A save ends the run, and one path resolver with its cache serves the whole of it.
const Log::Handle& log() { return *_QBInstallLog(); }

constexpr uint8_t kSyncRunning = 0x80;
// fetch_or sets the bit and answers the old value in one step, so two threads arriving together
// cannot both start a run.
std::atomic<uint8_t> gSyncFlag{0};

using UpdateBlock = std::function<void()>;

std::string text(KRStringRef s) { return std::string(kr::utf8(s)); }

QBDBExecutionContext* execution() { return QBDBExecutionContext::sharedServerInstance(); }

// Without a context the block is skipped, so an update the caller declared beforehand stays empty
// and nothing is registered for it. Blocks capture the caller's locals by reference and must have
// finished when this returns.
void inRead(const std::function<void()>& block) {
  execution()->syncRead([&](QBDBExecutionContext* context, const RZError*) {
    if (context) block();
  });
}
void inWrite(const std::function<void()>& block) {
  execution()->syncWrite([&](QBDBExecutionContext* context, const RZError*) {
    if (context) block();
  });
}

// The application check: a block that registers the item, or none when its
// unit is up to date or its node cannot be made.
UpdateBlock applicationCheck(QBContext* context, KRStringRef identifier, KRURLRef url, KRDictionaryRef item) {
  QB_LOG_DEFAULT(log(), "Checking if %@ needs to be registered at %@", identifier, url);
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node = url ? FSNode::alloc()->initWithURL(url, 0, &error) : nullptr;
  if (!node) {
    QB_LOG_ERROR(log(), "Couldn't determine if record for %@ needed to be updated, failed to create FSNode for %@",
                 identifier, url);
    return nullptr;
  }
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  // The unit number counts only together with a zero status. The short circuit in the next
  // condition keeps data from being used when no unit was found.
  const bool found = _QBBundleFindWithNode(context, node.get(), &unit, &data) == 0 && unit != 0;
  if (found && !_QBNodeHasChanged(node.get(), context, unit, data, nullptr)) {
    QB_LOG_DEFAULT(log(), "Skipping %@ because its record is up-to-date", identifier);
    return nullptr;
  }
  QB_LOG_DEFAULT(log(), "Registering %@ (%@) because its record is %@", identifier, url,
                 found ? KRSTR("stale") : KRSTR("missing"));
  // The block runs in a later write, after this read has ended, so it holds references of its own
  // instead of the raw parameters.
  kr::Ref<KRDictionaryRef> dictionary(item);
  kr::Ref<KRStringRef> name(identifier);
  kr::Ref<KRURLRef> where(url);
  return [dictionary, name, where] {
    if (const OSStatus status = registerApplicationWithDictionary(dictionary.get(), 0x40000000))
      QB_LOG_ERROR(log(), "registerApplicationWithDictionary returned error %d for %@ (%@)", int(status), name.get(),
                   where.get());
  };
}

// The plug-in check, in a context of its own.
UpdateBlock pluginCheck(KRStringRef identifier, KRURLRef url, KRDictionaryRef item) {
  QBContext context{};
  // Once initialised, the context must be destroyed on both ways out: the early return for an
  // up-to-date plug-in and the common path below.
  if (_QBContextInit(&context) != 0) return nullptr;
  QB_LOG_DEFAULT(log(), "Checking if %@ needs to be registered at %@", identifier, url);
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node = url ? FSNode::alloc()->initWithURL(url, 0, &error) : nullptr;
  const char* state = "missing";
  // Unlike the application check, a node that cannot be made does not end the check: state stays
  // "missing" and the plug-in is registered anyway.
  if (!node) {
    QB_LOG_ERROR(log(),
                 "Couldn't determine if record for %{private}@ needed to be updated, failed to create FSNode for "
                 "%{private}@: %{public}@",
                 identifier, url, error.get());
  } else if (const QBPluginData* plugin =
                 _QBPluginFindWithInfo(context.db.get(), nullptr, nullptr, 0, node.get(), nullptr, nullptr)) {
    // The fraction of the modification date is dropped before the comparison. With 1000 recorded,
    // a date of 1000.7 becomes 1000 and the plug-in is up to date, while 1001.2 becomes 1001 and
    // makes it stale. An unreadable date falls through to registration.
    double modified = 0;
    kr::Ref<const RZError> dateError;
    if (!node->getContentModificationDate(&modified, &dateError)) {
      QB_LOG_ERROR(log(), "Couldn't get mod date for bundle %{private}@, so forcing update: %{public}@", url,
                   dateError.get());
    } else if (double(plugin->base.registrationTime) >= std::trunc(modified)) {
      _QBContextDestroy(&context);
      return nullptr;
    } else {
      state = "stale";
    }
  }
  _QBContextDestroy(&context);
  QB_LOG_DEFAULT(log(), "Registering %@ (%@) because its record is %s", identifier, url, state);
  // The install data has a single entry, with the identifier as key and the item's own dictionary
  // as value.
  kr::Ref<KRDictionaryRef> installData = kr::adopt(KRDictionaryCreate(
      nullptr, reinterpret_cast<const void**>(&identifier), reinterpret_cast<const void**>(&item), 1,
      &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  kr::Ref<KRStringRef> name(identifier);
  kr::Ref<KRURLRef> where(url);
  return [installData, name, where] {
    _QBLogStepStart(kInstallStepRegistration, true, name.get(), KRSTR("registering app extension"));
    const OSStatus status = _QBRegisterPluginWithInfo(where.get(), installData.get());
    if (status != 0)
      QB_LOG_ERROR(log(), "_QBRegisterPluginWithInfo returned error %d for %@ (%@)", int(status), name.get(),
                   where.get());
    // Logged on failure too, with the outcome in the success argument, so a start is followed by
    // its finish whatever the status.
    _QBLogStepFinished(kInstallStepRegistration, status == 0, name.get(), KRSTR("registered app extension"));
  };
}

// Either argument may be empty: the installed service passes no visitor, and a path that is
// missing or outside the root gives no URL.
void visit(const SyncVisitor& visitor, KRURLRef url) {
  if (visitor && url) visitor(url);
}

// Whether the item registered anything (its update blocks ran).
bool handleItem(KRDictionaryRef item, SeenSet& seen, const SyncVisitor& visitor, InstalledPathResolver& paths) {
  const InstalledItemPlan plan = planInstalledItem(item, paths);
  // Recorded before any check, so an item without a usable URL, or whose registration fails, still
  // counts as listed and its unit is not removed later.
  seen.insert(plan.seen.begin(), plan.seen.end());
  visit(visitor, plan.url.get());
  visit(visitor, plan.parallelURL.get());
  if (plan.kind == InstalledItemPlan::application) {
    UpdateBlock first, second;
    // Both checks share one read and one context. They only produce blocks here, since registering
    // has to wait for the write below.
    inRead([&] {
      QBContext context{};
      if (_QBContextInit(&context) != 0) return;
      first = applicationCheck(&context, plan.identifier.get(), plan.url.get(), item);
      if (plan.parallelItem)
        second = applicationCheck(&context, plan.identifier.get(), plan.parallelURL.get(), plan.parallelItem.get());
      _QBContextDestroy(&context);
    });
    // The application and its parallel placeholder are registered in the same write, the
    // application first.
    if (first || second) inWrite([&] {
        if (first) first();
        if (second) second();
      });
    // True as soon as a check asked for registration, whatever status that returned; the run then
    // saves with kQBSaveDatabaseChanged.
    return first || second;
  }
  if (plan.kind == InstalledItemPlan::plugin) {
    UpdateBlock update;
    inRead([&] { update = pluginCheck(plan.identifier.get(), plan.url.get(), item); });
    if (update) inWrite(update);
    return bool(update);
  }
  // Ignored and keptUnregistered plans end here. The latter has already done its part by adding
  // its pair to the seen set.
  return false;
}

// Inside the write: every containerized application or VPN plug-in unit
// whose (identifier, placeholder) the machinery did not list goes.
// Whether any was found to remove.
bool removeMissingApplications(const SeenSet& seen) {
  QBContext context{};
  if (_QBContextInit(&context) != 0) return false;
  // The list is complete before the first unit is unregistered, so the bundle table is not changed
  // while it is being enumerated.
  const std::vector<QBEnumeratedBundleInfo> missing = unlistedContainerizedApplications(&context, seen);
  _QBContextDestroy(&context);
  for (const QBEnumeratedBundleInfo& app : missing) {
    kr::Ref<KRStringRef> identifier = kr::makeString(app.bundleID);
    KRStringRef suffix = app.isPlaceholder ? KRSTR(" (placeholder)") : KRSTR("");
    // The flag picks the option, so an application and a placeholder with the same identifier are
    // removed separately: if only the application is listed, only the placeholder goes.
    const OSStatus status = _QBUnregisterAppWithBundleID(
        nullptr, identifier.get(),
        app.isPlaceholder ? kQBUnregisterAppPlaceholderOnly : kQBUnregisterAppApplicationOnly, nullptr);
    if (status != 0)
      QB_LOG_ERROR(log(), "Failed to unregister %@%@", identifier.get(), suffix);
    else
      QB_LOG_DEFAULT(log(), "Unregistered %@%@", identifier.get(), suffix);
  }
  return !missing.empty();
}

void synchronise(const SyncVisitor& visitor) {
  SeenSet seen;
  bool ok = true;
  bool changed = false;
  InstalledPathResolver paths;
  QB_LOG_DEFAULT(log(), "Will begin Deployra item enumeration now");
  if (!DeployraIsAvailable()) {
    // The platform has no install machinery unless one is configured: said
    // once, and no fault.
    QB_LOG_DEFAULT(log(), "Deployra framework is not available! Enumeration will fail.");
    ok = false;
  } else {
    kr::Ref<const RZError> failed =
        DeployraEnumerateAllInstalledItemDictionaries(nullptr, [&](KRDictionaryRef item, const RZError* error) {
          if (error) ok = false;
          if (handleItem(item, seen, visitor, paths)) changed = true;
        });
    if (failed) {
      QB_LOG_ERROR(log(), "Deployra item enumeration failed: %@", failed.get());
      ok = false;
    }
  }
  if (ok) inWrite([&] {
      if (removeMissingApplications(seen)) changed = true;
    });
  // A run that changed nothing saves only what others left pending (an
  // unchanged database is not written again).
  inWrite([changed] { _QBSaveImmediately(changed ? kQBSaveDatabaseChanged : 0); });
  // The run's last line: whoever follows the log knows it has ended, also
  // when it changed and saved nothing.
  QB_LOG_DEFAULT(log(), "Finished Deployra item enumeration (%{public}s)", changed ? "changes saved" : "nothing changed");
}

}  // namespace

namespace Quaybell::Registration {

kr::Ref<KRURLRef> installedItemURL(KRStringRef path) {
  InstalledPathResolver paths;
  return paths.url(path);
}

// Resolves the folder through the cache and appends the last component. "/Apps/Foo.app//" loses
// its trailing slashes and splits into folder "/Apps" and leaf "Foo.app", so further items in
// "/Apps" reuse the cached folder.
std::string InstalledPathResolver::resolve(const std::string& given) {
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  const std::string leaf = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  // Without an ordinary last component there is nothing to append to a folder; "/" itself ends up
  // here with an empty leaf.
  if (slash == std::string::npos || leaf.empty() || leaf == "." || leaf == "..") return kr::paths::resolvePath(given);
  const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  auto known = folders_.find(folder);
  // An empty result is cached too; items in such a folder then go through full resolution one by
  // one.
  if (known == folders_.end()) known = folders_.emplace(folder, kr::paths::resolvePath(folder)).first;
  const std::string& resolvedFolder = known->second;
  if (resolvedFolder.empty()) return kr::paths::resolvePath(given);
  // The root is handled apart so that the result is "/Foo.app" and not "//Foo.app".
  std::string candidate = resolvedFolder == "/" ? "/" + leaf : resolvedFolder + "/" + leaf;
  struct stat status {};
  // lstat looks at the entry itself, so a symbolic link is noticed and resolved in full below.
  // Errors other than ENOENT take that way as well.
  if (::lstat(candidate.c_str(), &status) == 0) {
    if (!S_ISLNK(status.st_mode)) return candidate;
  } else if (errno == ENOENT) {
    return candidate;  // what does not exist is appended as it is
  }
  return kr::paths::resolvePath(candidate);
}

kr::Ref<KRURLRef> InstalledPathResolver::url(KRStringRef path) {
  if (!path) return nullptr;
  const std::string given = text(path);
  if (given.empty() || given[0] != '/') return nullptr;
  // The optional tells "not resolved yet" from "resolved to nothing". In the second case root_
  // stays empty and the test below refuses each path.
  if (!root_) root_ = kr::paths::resolvePath(kr::places::rootPrefix().empty() ? "/" : kr::places::rootPrefix());
  const std::string resolved = resolve(given);
  // Both sides are compared in resolved form, so a link or ".." that leads out of the root is
  // refused even if the given text starts with the root.
  if (resolved.empty() || root_->empty() || !kr::paths::isInsideResolved(*root_, resolved)) return nullptr;
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>(resolved.data()), KRIndex(resolved.size()), true));
}

InstalledItemPlan planInstalledItem(KRDictionaryRef item) {
  InstalledPathResolver paths;
  return planInstalledItem(item, paths);
}

// Only reads the item and resolves its paths; the database is not consulted. Anything but a
// dictionary gives the default plan, which is ignored and adds nothing to the seen set.
InstalledItemPlan planInstalledItem(KRDictionaryRef item, InstalledPathResolver& paths) {
  InstalledItemPlan plan;
  if (!item || KRGetTypeID(item) != KRDictionaryGetTypeID()) return plan;
  KRStringRef type = stringValue(item, "ApplicationType");
  plan.identifier = kr::Ref<KRStringRef>(stringValue(item, "KRBundleIdentifier"));
  // A missing identifier becomes the empty name. unlistedContainerizedApplications does the same
  // for a unit without one, so the two still match.
  const std::string name = plan.identifier ? text(plan.identifier.get()) : std::string();
  const std::string kind = type ? text(type) : std::string();
  if (kind == "User" || kind == "System" || kind == "VPNPlugin") {
    plan.kind = InstalledItemPlan::application;
    plan.seen.push_back({name, boolValue(item, "IsPlaceholder")});
    plan.url = paths.url(stringValue(item, "Path"));
    if (KRStringRef parallelPath = stringValue(item, "ParallelPlaceholderPath")) {
      // One item can account for two units: with IsPlaceholder false and a parallel path, it adds
      // (name, false) and (name, true).
      plan.seen.push_back({name, true});
      plan.parallelURL = paths.url(parallelPath);
      // The changes go into a copy because the original item is still needed to register the
      // application itself.
      kr::Ref<KRMutableDictionaryRef> copy = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, item));
      KRDictionarySetValue(copy.get(), KRSTR("IsPlaceholder"), kKRBooleanTrue);
      KRDictionarySetValue(copy.get(), KRSTR("Path"), parallelPath);
      KRDictionarySetValue(copy.get(), KRSTR("IsParallelPlaceholder"), kKRBooleanTrue);
      plan.parallelItem = kr::Ref<KRDictionaryRef>(copy.get());
    }
  } else if (kind == "Stratabase" || kind == "Internal") {
    plan.kind = InstalledItemPlan::keptUnregistered;
    // The flag is fixed to false, so this entry protects only a non-placeholder unit of that
    // identifier from removal.
    plan.seen.push_back({name, false});
    plan.url = paths.url(stringValue(item, "Path"));
  } else if (kind == "HookwellPlugin") {
    // Adds nothing to the seen set, because the removal pass considers only application and VPN
    // plug-in classes.
    plan.kind = InstalledItemPlan::plugin;
    plan.url = paths.url(stringValue(item, "Path"));
  }
  return plan;
}

std::vector<QBEnumeratedBundleInfo> unlistedContainerizedApplications(QBContext* context, const SeenSet& seen) {
  std::vector<QBEnumeratedBundleInfo> missing;
  _QBDatabase* db = context ? context->db.get() : nullptr;
  // No database means an empty answer, which the caller takes as nothing to remove.
  if (!db) return missing;
  _VXStoreEnumerateUnits(db->store(), db->schema()->bundleTable, [&](VXStoreUnitID unit, const void*, uint32_t, bool*) {
    const QBBundleData* data = _QBBundleGet(db, unit);
    // A unit without a container alias is passed over, so it is not reported even when the list
    // lacks it.
    if (!data || !data->appContainerAlias) return;
    if (data->_clas != kQBBundleClassApplication && data->_clas != kQBBundleClassVPNPlugin) return;
    kr::Ref<KRStringRef> identifier =
        data->base.exactIdentifier ? kr::adopt(_VXStringCopyKRString(db->store(), data->base.exactIdentifier))
                                   : nullptr;
    QBEnumeratedBundleInfo app{identifier ? text(identifier.get()) : std::string(),
                               (data->_bundleFlags & kQBBundleFlagPlaceholder) != 0};
    if (!seen.contains(app)) missing.push_back(std::move(app));
  });
  return missing;
}

}  // namespace Quaybell::Registration

void _QBServer_SyncWithDeployra(const SyncVisitor& visitor) {
  const dispatch::Group* group = _QBDatabaseGetDeployraSyncupGroup();
  QBDBExecutionContext* context = execution();
  // Leaves before the group is entered, so no leave is owed on this path.
  if (!group || !context) {
    QB_LOG_ERROR(log(), "%{public}s is not available in this process", "_QBServer_SyncWithDeployra");
    return;
  }
  group->enter();
  // The run opens reads and writes of its own, so a thread already inside one must not get here.
  context->assertNotActiveForThisThread();
  // The old value decides: 0 starts a run, while 0x80 means one is going and leads straight to the
  // leave below.
  if ((gSyncFlag.fetch_or(kSyncRunning) & kSyncRunning) == 0) {
    QB_LOG_DEFAULT(log(), "Syncing with Deployra once in-flight installation activity is quiesced");
    dwq_transaction_begin();
    {
      // The guard's scope closes before the flag is cleared, so a new run cannot begin until this
      // one has released the lock.
      std::lock_guard<dispatch::UnfairLock> guard(*_QBDatabaseGetRegisterInstallResultsLock());
      _QBDatabaseGetInstallingGroup()->wait();
      synchronise(visitor);
    }
    dwq_transaction_end();
    gSyncFlag.fetch_and(uint8_t(~kSyncRunning));
  }
  group->leave();
}

namespace {

void installSync() {
  InstallMachineryServices bodies = Hooks<InstallMachineryServices>::get();
  bodies._QBServer_SyncWithDeployra = [] { _QBServer_SyncWithDeployra(nullptr); };
  Hooks<InstallMachineryServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installInstallMachinerySync() {
  ::installSync();
}
