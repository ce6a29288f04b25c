// Seeding a new database in the daemon.
#include "registration/QBDatabaseBuilder.h"

#include <strings.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "DWQ/DWQTransaction.h"
#include "Dispatch/Group.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRSafePath.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURLResources.h"
#include "Ostrabase/RZDistributedNotificationCenter.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBUtils.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "Quaybell/database/QBSeedingWait.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/registration/QBBundleLibraries.h"
#include "Quaybell/settings/QBPreferences.h"
#include "Quaybell/registration/QBRegistrationEntryPoints.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/tables/QBContainerHelpers.h"
#include "Quaybell/tables/QBPackageExtensions.h"
#include "Quaybell/tables/QBSystemContentDatabase.h"
#include "System/InstallMachinery.h"
#include "System/UQEnumerator.h"
#include "base/NotifyToken.h"
#include "base/ZKRFileHelpers.h"
#include "database/QBDatabase.h"
#include "database/QBDatabaseStore.h"
#include "database/QBSeedingProgress.h"
#include "registration/QBBundleReadingServices.h"
#include "registration/QBInstallMachinerySync.h"
#include "registration/QBRegistrationEntryPoints.h"
#include "tables/QBInstallMachineryServices.h"

namespace Quaybell::Registration {

namespace {

const Log::Handle& installLog() { return *_QBInstallLog(); }
const Log::Handle& defaultLog() { return *_QBDefaultLog(); }

// Force, signature-trust check, no installation fetch.
constexpr uint32_t kScanRegistrationOptions = 0x29;
// ScanURL() adds these bits to kScanRegistrationOptions, so a placeholder scan registers with 0x41
// | 0x29 = 0x69.
constexpr uint32_t kPlaceholderScanOptions = 0x41;
// Each domain is a single bit, and the code here passes one at a time: searchPathsForDomain()
// compares with ==, so a combined mask would match none of its special cases.
constexpr uint64_t kUserDomain = 1, kLocalDomain = 2, kNetworkDomain = 4, kSystemDomain = 8;
// Masks the application scan also asks for; they have no folders here.
constexpr uint64_t kFurtherDomains[] = {0x40, 0x1000};

QBDBExecutionContext* execution() { return QBDBExecutionContext::sharedServerInstance(); }

// An empty string stands for a null URL and for a path that does not fit the buffer with its
// terminator. Callers test for empty and skip the item.
std::string pathOf(KRURLRef url) {
  uint8_t buffer[1024];
  if (!url || !KRURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer)) return {};
  return reinterpret_cast<const char*>(buffer);
}

// A property that cannot be read counts as false, so in ScanURL() an item whose flags are unknown
// is treated as neither hidden nor a package.
bool resourceIsTrue(KRURLRef url, KRStringRef key) {
  KRTypeRef value = nullptr;
  if (!KRURLCopyResourcePropertyForKey(url, key, &value, nullptr) || !value) return false;
  const bool yes = value == static_cast<KRTypeRef>(kKRBooleanTrue);
  KRRelease(value);
  return yes;
}

KRArrayRef basicResourceKeys() {
  // Built once on first use and kept for the life of the process, so callers must not release it.
  static KRArrayRef const keys = [] {
    const void* values[] = {kKRURLNameKey, kKRURLIsDirectoryKey, kKRURLIsAliasFileKey};
    return KRArrayCreate(nullptr, values, 3, &kKRTypeArrayCallBacks);
  }();
  return keys;
}

// The entries of a folder, "." and ".." aside; 0 when it cannot be read.
uint64_t directEntryCount(const std::string& path) {
  // Opened as a descriptor first, so that the descriptor's life is one that
  // every tool watching this process's descriptors sees begin and end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  // On success the stream owns the descriptor and closedir() closes it; on failure it is still
  // ours to close.
  DIR* folder = ::fdopendir(fd);
  if (!folder) {
    ::close(fd);
    return 0;
  }
  uint64_t count = 0;
  // readdir() returns null both at the end and on an error, so a folder that fails midway yields
  // the entries counted so far. The number only feeds the progress total.
  while (const dirent* entry = ::readdir(folder))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  ::closedir(folder);
  return count;
}

// One more item tried; every few hundred, the run's progress at the default
// level.
void noteSeedingItemTried() {
  const uint64_t seeded = Database::addSeedingItemSeeded();
  // The test uses the value returned by this very increment, so each multiple of the interval is
  // logged by the call that reached it.
  if (seeded % Database::kSeedingProgressLogInterval == 0)
    QB_LOG_DEFAULT(installLog(), "#QBDatabaseBuilder seeding: %llu of %llu items registered or tried",
                   static_cast<unsigned long long>(seeded),
                   static_cast<unsigned long long>(Database::seedingProgress().total));
}

void postDistributed(const char* name, uint32_t options) {
  (void)RZDistributedNotificationCenter::defaultCenter()->postNotificationName(kr::constantString(name), nullptr,
                                                                               nullptr, options);
}

}  // namespace

// A row holds a directory, an optional subfolder appended to it, and whether the row is limited to
// the local and system domains. For the user domain that leaves three rows: applications,
// ScriptingAdditions and Input Methods.
const SeedingSearchPath kSeedingSearchPaths[6] = {
    {kKRCoreServiceDirectory, nullptr, true},      {kKRApplicationDirectory, nullptr, false},
    {kKRDeveloperApplicationDirectory, nullptr, true}, {kKRLibraryDirectory, "ScriptingAdditions", false},
    {kKRLibraryDirectory, "Services", true},       {kKRLibraryDirectory, "Input Methods", false},
};

// ---- Scanning ------------------------------------------------------------------------

// Whether the URL is the built-in types bundle. Every seeding run follows
// the cleaning of the database it seeds, and that cleaning registered this
// bundle moments before, forced, since the database was not seeded then.
bool isBuiltInTypesBundle(KRURLRef url) {
  std::string path = pathOf(url);
  // The trailing slash of a directory URL is dropped so that the lengths can be compared; the size
  // test keeps "/" itself intact.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string types = kr::places::rooted(Database::kBuiltInTypesBundlePath);
  return path.size() == types.size() && strncasecmp(path.c_str(), types.c_str(), path.size()) == 0;
}

// Tries to register one URL and returns 0 on success. descend, which may be null, is set only when
// registration failed and the item looks like an ordinary folder, so the inside of a registered
// bundle is not searched.
OSStatus ScanURL(KRURLRef url, bool* descend, uint32_t options) {
  // One bundle's registration resolves its few paths dozens of times: once
  // each is enough.
  const kr::paths::RealPathScope resolvedOnce;
  kr::Ref<KRDictionaryRef> installation = bundleReadingServices()._QBCopyInstallationDictForBundleURL(url, nullptr);
  // This value stays if the write block gets no context; the call then reports failure without
  // asking for a descent.
  OSStatus status = kQBUnknownError;
  bool worthDescending = false;
  // The built-in types bundle is registered again only when it needs it
  // (it changed since): forcing it would do the cleaning's work twice.
  uint32_t scanOptions = options | kScanRegistrationOptions;
  if (isBuiltInTypesBundle(url)) scanOptions &= ~uint32_t(kQBRegisterForce);
  // The block captures locals by reference, which is sound because syncWrite() finishes it before
  // returning. Each URL gets a write of its own, so other work can come between two bundles of a
  // long scan.
  execution()->syncWrite([&](QBDBExecutionContext* context, const RZError*) {
    if (!context) return;
    kr::Ref<const RZError> error;
    // One line per bundle only below the default level: a seeding of
    // thousands logs its progress instead (ApplyScanPath).
    if (_QBRegisterBundleURL(nullptr, url, scanOptions, installation.get(), &error)) {
      QB_LOG_INFO(installLog(), "#QBDatabaseBuilder registered %@", url);
      status = 0;
      return;
    }
    QB_LOG_INFO(installLog(), "#QBDatabaseBuilder error %@ registering %@", error.get(), url);
    // Failure to register is the normal case for a plain folder. Hidden items and packages are not
    // opened up even though they failed.
    worthDescending = !resourceIsTrue(url, kKRURLIsHiddenKey) && !resourceIsTrue(url, kKRURLIsPackageKey);
    status = error ? _QBGetOSStatusFromRZError(error.get()) : kQBUnknownError;
  });
  if (descend) *descend = status != 0 && worthDescending;
  return status;
}

// Scans one root: the path itself is tried as a bundle first, and only if that fails and it is an
// ordinary folder is its content enumerated. visited is shared between the seeding steps, so a
// root already handled by an earlier one is left out.
void ApplyScanPath(const std::string& path, VisitedSet& visited, uint32_t options) {
  // The limit matches the buffer in pathOf(), which holds at most 1023 bytes and the terminator.
  if (path.empty() || path.size() >= 1024) return;
  QB_LOG_DEFAULT(installLog(), "#QBDatabaseBuilder processing %s", path.c_str());
  // The path is recorded before it is known to exist, so a missing folder listed twice is looked
  // up only once. The set matches exact strings, which is why callers strip trailing slashes.
  if (!visited.insert(path).second) {
    QB_LOG_INFO(installLog(), "#QBDatabaseBuilder %s has alredy been visited", path.c_str());
    return;
  }
  // Most roots lack some of the folders a seeding looks in (the network's,
  // the sealed system's): nothing there to register, and no fault.
  if (::access(path.c_str(), F_OK) != 0) {
    QB_LOG_INFO(installLog(), "#QBDatabaseBuilder %s does not exist", path.c_str());
    return;
  }
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size()), false));
  if (!url) return;
  bool descend = false;
  // A path that is itself a bundle is one item of the run's progress.
  if (ScanURL(url.get(), &descend, options) == 0) {
    Database::addSeedingItemsFound(1);
    noteSeedingItemTried();
  }
  // Reached with descend false after a success, and also for a hidden item or a package that
  // failed; the latter adds nothing to the progress.
  if (!descend) return;
  // The folder's own entries are the items of the progress: counted before
  // the first is registered, each tried once with what lies below it.
  Database::addSeedingItemsFound(directEntryCount(path));
  // The enumeration is recursive by default, and the block prunes it by skipping whatever lies
  // below an item that ScanURL() does not want opened.
  ZKRURLEnumerate(url.get(), kKRURLEnumeratorDescendRecursively, basicResourceKeys(),
                  [&](KRURLEnumeratorRef enumerator, KRURLRef item, KRErrorRef, bool*) {
                    if (!item) return;
                    const std::string itemPath = pathOf(item);
                    if (itemPath.empty()) return;
                    // The result of the insertion is not looked at: an item met here is scanned
                    // even if it was seen before. Recording it keeps a later ApplyScanPath() on
                    // the same path from repeating the work.
                    visited.insert(itemPath);
                    QB_LOG_INFO(defaultLog(), "#QBDatabaseBuilder examining recursive path %s", itemPath.c_str());
                    const bool direct = KRURLEnumeratorGetDescendentLevel(enumerator) == 1;
                    bool into = false;
                    (void)ScanURL(item, &into, options);
                    // Only first-level items count, to match directEntryCount(). A folder with 3
                    // entries, one of them a subfolder of 5 bundles, adds 3 to the total and 3 to
                    // the tried items, although 8 are scanned.
                    if (direct) noteSeedingItemTried();
                    // Without this the enumerator would walk through the inside of every
                    // registered bundle.
                    if (!into) KRURLEnumeratorSkipDescendents(enumerator);
                  });
}

// ---- Search paths --------------------------------------------------------------------

std::vector<kr::Ref<KRURLRef>> QBDatabaseBuilder::searchPathsForDomain(uint64_t domain) {
  std::vector<kr::Ref<KRURLRef>> urls;
  for (const SeedingSearchPath& row : kSeedingSearchPaths) {
    // For the network domain, for example, the rows marked true are passed over, so core services,
    // developer applications and Services are not looked up there.
    if (row.localAndSystemOnly && domain != kLocalDomain && domain != kSystemDomain) continue;
    // The path is taken by value because the subfolder is appended to it in place.
    for (std::string path : kr::places::searchPaths(row.directory, domain, domain == kUserDomain)) {
      if (row.subfolder) path += std::string("/") + row.subfolder;
      kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
          nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size()), true));
      if (url) urls.push_back(std::move(url));
    }
  }
  return urls;
}

void QBDatabaseBuilder::addPathsForDomain(uint64_t domain, OrderedPaths& paths) {
  for (const kr::Ref<KRURLRef>& url : searchPathsForDomain(domain)) {
    std::string path = pathOf(url.get());
    // These URLs are made as directories and may come back with a trailing slash. Without
    // trimming, the same folder could enter visited under two spellings and be scanned twice.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) continue;
    // Folders that do not exist are dropped here, except those of the network domain, which are
    // passed on unchecked; ApplyScanPath() makes its own test when it gets to them.
    if (domain != kNetworkDomain && ::access(path.c_str(), F_OK) != 0) continue;
    paths.add(std::move(path));
  }
}

// ---- The steps -----------------------------------------------------------------------

void QBDatabaseBuilder::registerSystemExtensions() {
  for (const kr::Ref<KRURLRef>& url : UQEnumerator::extensionEnumerator(0)) {
    // Every extension is registered in its own write, whereas runSeeding() puts all the libraries
    // into a single one. A failure is logged and the loop goes on.
    execution()->syncWrite([&](QBDBExecutionContext* context, const RZError*) {
      if (!context) return;
      if (const OSStatus status = _QBRegisterPluginURL(url.get()))
        QB_LOG_ERROR(*_QBExtensionsLog(), "#QBDatabaseBuilder error %d registering plugin %@", int(status), url.get());
      else
        QB_LOG_DEFAULT(*_QBExtensionsLog(), "#QBDatabaseBuilder registered plugin %@", url.get());
    });
  }
}

void QBDatabaseBuilder::registerLibraries() {
  // A library that cannot be registered is only logged, at the default level, and does not stop
  // the others or the seeding.
  for (KRStringRef library : {kQBSystemLibraryBundleIdentifier, kQBLocalLibraryBundleIdentifier,
                              kQBNetworkLibraryBundleIdentifier, kQBUserLibraryBundleIdentifier,
                              kQBOrvaneInternalLibraryBundleIdentifier}) {
    if (const OSStatus status = _QBRegisterLibraryBundle(library, 1))
      QB_LOG_DEFAULT(installLog(), "#QBDatabaseBuilder error %d registering library %@", int(status), library);
    else
      QB_LOG_DEFAULT(installLog(), "#QBDatabaseBuilder registered library %@", library);
  }
}

// All roots are gathered before the first is scanned. The network domain is not among them:
// scanAndRegisterNetworkVolumes() handles it after seeding has been announced as complete, so slow
// volumes do not delay that.
void QBDatabaseBuilder::findAndRegisterApplicationBundles(VisitedSet& visited) {
  OrderedPaths paths;
  addPathsForDomain(kSystemDomain, paths);
  addPathsForDomain(kLocalDomain, paths);
  // These are added without a check that they exist; ApplyScanPath() passes over the ones that are
  // missing.
  for (const char* fixed : {"/System/Applications", "/System/Sealpacks/App/System/Applications",
                            "/System/Sealpacks/App/System/Library/Stratabase"})
    paths.add(kr::places::rooted(fixed));
  addPathsForDomain(kUserDomain, paths);
  for (uint64_t further : kFurtherDomains) addPathsForDomain(further, paths);
  for (const std::string& path : paths.paths()) ApplyScanPath(path, visited, 0);
  // noteSeedingItemTried() logs only at multiples of its interval, so the final count has to be
  // logged separately.
  const Database::SeedingProgress progress = Database::seedingProgress();
  QB_LOG_DEFAULT(installLog(), "#QBDatabaseBuilder seeding: %llu of %llu items registered or tried",
                 static_cast<unsigned long long>(progress.seeded), static_cast<unsigned long long>(progress.total));
}

// Must run inside a write of the execution context, as runSeeding() arranges. It marks the
// database, commits and saves it, and only then posts the notifications, so that a listener woken
// by them finds the finished state.
void QBDatabaseBuilder::setSeedingComplete(bool complete) {
  kr::Ref<const RZError> error;
  kr::Ref<_QBDatabase> db = kr::adopt(_QBServer_CopyLocalDatabase(&error));
  if (db) {
    // The session's flag is cleared and the seeded mark set before the commit, and the save comes
    // after it, so what is saved includes the mark.
    _QBDatabaseSessionSetSeedingInProgress(false);
    db->setSeeded(complete);
    _QBDatabaseCommit(db.get());
    _QBSaveImmediately(1);
  }
  QB_LOG_DEFAULT(defaultLog(), "[%d]: QBDatabaseBuilder: posting QBNotificationDatabaseSeedingComplete for UID %u",
                 int(::getpid()), unsigned(::geteuid()));
  notifyd::NotifyToken::Post(kr::constantString(kQBNotificationDatabaseSeedingComplete));
  // When the proxy user is root, the notification goes to all sessions; for another user the
  // options are 0.
  const bool rootProxy = _QBDefaults::proxyUIDForUID(::getuid()) == 0;
  postDistributed(kQBNotificationDatabaseSeedingComplete, rootProxy ? uint32_t(RZDistributedNotificationPostToAllSessions) : 0u);
  _QBSetKernelPackageExtensions();
  _QBArmSaveTimer(4);
}

// Records each reported path in visited, so that the scans that follow do not register those
// applications a second time.
void QBDatabaseBuilder::syncWithMI(VisitedSet& visited) {
  QB_LOG_DEFAULT(defaultLog(), "Syncing with MI");
  _QBServer_SyncWithDeployra([&](KRURLRef url) {
    std::string path = pathOf(url);
    // Trimmed to the spelling that addPathsForDomain() produces, since visited compares whole
    // strings.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!path.empty()) visited.insert(std::move(path));
  });
  QB_LOG_DEFAULT(defaultLog(), "enumerated and registered MI content");
  initialYNSyncComplete();
}

// Called from two places: after the synchronisation of a seeding run, and directly from
// createAndSeedLocalDatabase() when the database is already seeded and no run takes place.
void QBDatabaseBuilder::initialYNSyncComplete() {
  if (!DeployraIsAvailable()) return;
  installMachineryServices()._QBStartDisseminationServerIfNecessary();
  installMachineryServices()._QBStartDisseminationClientServiceIfNecessary();
}

void QBDatabaseBuilder::scanAndRegisterRemotePlaceholderApps(VisitedSet& visited) {
  kr::Ref<KRURLRef> folder = kr::adopt(_QBCopyPlaceholdersURLForAppPlaceholderSync());
  const std::string path = pathOf(folder.get());
  // An empty path covers the case of no placeholder folder at all, since pathOf() gives an empty
  // string for a null URL.
  if (!path.empty() && ::access(path.c_str(), F_OK) == 0) ApplyScanPath(path, visited, kPlaceholderScanOptions);
}

void QBDatabaseBuilder::scanAndRegisterNetworkVolumes(VisitedSet& visited) {
  OrderedPaths paths;
  addPathsForDomain(kNetworkDomain, paths);
  for (const std::string& path : paths.paths()) ApplyScanPath(path, visited, 0);
}

void QBDatabaseBuilder::scanAndRegisterLumisiftContents(VisitedSet& visited) {
  // Does nothing when running as root or outside the server process.
  if (::geteuid() == 0 || !__QBDefaultsGetSharedInstance()->isServer()) return;
  // The block works on its own copy of visited, because the original is a local of runSeeding()
  // and may be gone before the block ends. It is mutable since ApplyScanPath() inserts into that
  // copy; the additions are not seen by other steps. runSeeding() does not wait for this scan.
  dispatch::globalQueue(-2L).async([copy = visited]() mutable {
    kr::Ref<KRURLRef> container = kr::adopt(_QBCopyDataContainerURLForAppPlaceholderSync());
    const std::string prefix = pathOf(container.get());
    std::vector<std::string> kept;
    _QBEnumerateApplicationsFromLumisift([&](KRStringRef path) {
      std::string text(kr::utf8(path));
      // Applications below the data container are left out. The test for an empty prefix is needed
      // because comparing zero characters matches every path, and without it an unknown container
      // would discard them all.
      if (prefix.empty() || text.compare(0, prefix.size(), prefix) != 0) kept.push_back(std::move(text));
    });
    // Scanning starts once the enumeration is over, so no registration runs inside its callback.
    for (const std::string& path : kept) ApplyScanPath(path, copy, 0);
  });
}

void QBDatabaseBuilder::collectGarbageAndSave() {
  execution()->syncWrite([](QBDBExecutionContext* context, const RZError*) {
    if (!context) return;
    QBContext database{};
    kr::Ref<const RZError> error;
    if (!_QBContextInitReturningError(&database, &error)) {
      QB_LOG_ERROR(defaultLog(), "could not fetch database to perform post-seed gc: %@", error.get());
      // A context that failed to initialise is not destroyed; only the successful path below
      // reaches _QBContextDestroy().
      return;
    }
    // A save is armed only if the collection reports a non-zero result; otherwise this step leaves
    // the save timer alone.
    if (_VXStoreGarbageCollect(database.db->store(), 0)) _QBArmSaveTimer(1);
    _QBContextDestroy(&database);
  });
}

void QBDatabaseBuilder::runSeeding() {
  // Every registration of an application that has no arm64 code stores a
  // preference: the preferences files are written once, when the run ends
  // (the daemon's stop waits for the run, and saves what is pending).
  _QBPreferencesDeferSaves();
  QB_LOG_DEFAULT(installLog(), "#QBDatabaseBuilder register system extensions");
  registerSystemExtensions();
  QB_LOG_DEFAULT(installLog(), "#QBDatabaseBuilder register libraries");
  // The libraries share one write because registerLibraries() opens none itself, unlike
  // registerSystemExtensions(), which must be called outside a write.
  execution()->syncWrite([this](QBDBExecutionContext* context, const RZError*) {
    if (context) registerLibraries();
  });
  // One set serves the whole run, so the order of the steps matters: a path registered by an early
  // step is skipped by the later ones.
  VisitedSet visited;
  QB_LOG_DEFAULT(installLog(), "#QBDatabaseBuilder register apps");
  findAndRegisterApplicationBundles(visited);
  QB_LOG_DEFAULT(installLog(), "#QBDatabaseBuilder set seeding complete");
  // Asynchronous, as the daemon does it; the synchronisation's first write
  // queues behind it on the context's serial order of writes.
  const dispatch::Group written = dispatch::Group::create();
  // Entered before the write is queued; otherwise wait() could find the group empty and return at
  // once.
  written.enter();
  // Capturing the group by reference is sound only because this function waits for leave() before
  // it goes on.
  execution()->performAsyncWrite([this, &written](QBDBExecutionContext* context, const RZError*) {
    if (context) setSeedingComplete(true);
    // Left even without a context, or the wait below would not end.
    written.leave();
  });
  written.wait();
  QB_LOG_DEFAULT(installLog(), "#QBDatabaseBuilder sync with MI");
  syncWithMI(visited);
  QB_LOG_DEFAULT(installLog(), "#QBDatabaseBuilder register remote placeholders");
  scanAndRegisterRemotePlaceholderApps(visited);
  QB_LOG_DEFAULT(installLog(), "#QBDatabaseBuilder register network volumes");
  scanAndRegisterNetworkVolumes(visited);
  QB_LOG_DEFAULT(installLog(), "#QBDatabaseBuilder register lumisift contents");
  scanAndRegisterLumisiftContents(visited);
  QB_LOG_DEFAULT(installLog(), "#QBDatabaseBuilder gc and save");
  collectGarbageAndSave();
  QB_LOG_DEFAULT(installLog(), "#QBDatabaseBuilder set package extensions");
  execution()->syncRead([](QBDBExecutionContext*, const RZError*) { _QBSetKernelPackageExtensions(); });
  // Ends the deferral begun at the start of the run. The two calls must stay paired, so a new
  // early return in between would have to resume the saves as well.
  _QBPreferencesResumeSaves();
}

// Opens or creates the database and, if it is not yet seeded, queues the run on ioQueue_ and
// returns without waiting. seedingStarted may be null; it becomes true only when a run is about to
// be queued.
void QBDatabaseBuilder::createAndSeedLocalDatabase(bool* seedingStarted) {
  if (seedingStarted) *seedingStarted = false;
  // Each way out below must end this transaction exactly once. It covers the start-up only: the
  // queued run outlives it and is tracked by the seeding group.
  dwq_transaction_begin();
  QBDatabaseOpenStatus openStatus = 0;
  kr::Ref<const RZError> error;
  kr::Ref<_QBDatabase> db =
      kr::adopt(_QBDatabaseCreateFromPersistentStore(kQBOpenOptionsDaemon, &openStatus, &error));
  if (!db) {
    QB_LOG_ERROR(installLog(),
                 "#QBDatabaseBuilder Failed to read database from disk and couldn't create new one: %{public}@",
                 error.get());
    dwq_transaction_end();
    return;
  }
  // Set before the seeded test, so the execution context has its database whether or not a run
  // follows, and before the queued run makes its first write.
  execution()->setServerDatabase(db.get());
  if (db->isSeeded()) {
    _QBDatabaseCommit(db.get());
    initialYNSyncComplete();
    dwq_transaction_end();
    return;
  }
  QB_LOG_DEFAULT(installLog(), "#QBDatabaseBuilder Seeding database with UID: %d, EUID %d", int(::getuid()),
                 int(::geteuid()));
  postDistributed(kQBNotificationDatabaseSeedingStart, 0);
  // The run belongs to the seeding group, so that the daemon's end waits for
  // it; the group is entered before the status says seeding, since the read
  // service takes a seeding status without its group for one that does not
  // run. The system's extensions are registered at its start, in writes of
  // their own, since the start-up's write access has no thread database.
  const dispatch::Group* seeding = _QBDatabaseGetSeedingGroup();
  if (seeding) seeding->enter();
  // The counters are cleared before the status changes, so whoever sees seeding in progress does
  // not read the numbers of an earlier run.
  Database::resetSeedingProgress();
  _QBDatabaseSessionSetSeedingInProgress(true);
  // The mark stays false until setSeedingComplete(true).
  db->setSeeded(false);
  if (seedingStarted) *seedingStarted = true;
  kr::Ref<const RZError> saveError;
  // Saved before the queued run starts, so the run's scans cannot have added applications to it. A
  // failure is logged and seeding goes on.
  if (_QBDatabaseSaveSystemContentDatabase(db.get(), &saveError)) {
    kr::Ref<KRURLRef> where = __QBDefaultsGetSharedInstance()->systemContentDatabaseStoreFileURL();
    QB_LOG_DEFAULT(installLog(), "#QBDatabaseBuilder Saved system content database to %@", where.get());
  } else {
    QB_LOG_FAULT(installLog(), "#QBDatabaseBuilder could not write out system content database! %@", saveError.get());
  }
  // A plain pointer that keeps nothing alive: the builder must outlive the block queued on
  // ioQueue_.
  QBDatabaseBuilder* builder = this;
  ioQueue_.async([builder, seeding] {
    builder->runSeeding();
    // Balances the enter() above and comes after the whole run, since those waiting on the group
    // take this as its end.
    if (seeding) seeding->leave();
  });
  dwq_transaction_end();
}

}  // namespace Quaybell::Registration
