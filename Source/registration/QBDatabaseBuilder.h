// QBDatabaseBuilder.h — seeding a new database in the daemon: every installed
// application, library and extension registered before clients use it.
//
// createAndSeedLocalDatabase(seedingStarted) runs in the daemon's start-up,
// with write access held: it takes the database the start-up opened (or
// opens the store file with the daemon's options) and installs it. A
// database seeded for the running system is committed, seeding is not
// started (*seedingStarted false) and the install machinery's services are
// started. Otherwise it posts "com.orvane.Quaybell.DatabaseSeedingStart",
// marks the session as seeding and the database as not seeded, writes the
// system-content copy and queues the seeding run on the builder's queue,
// inside the seeding group:
//   register the system's extensions, the libraries, then the application
//   folders of every search domain (ApplyScanPath), set seeding complete
//   (the database marked seeded and saved, the session cleared,
//   "com.orvane.Quaybell.DatabaseSeedingComplete" posted: waiting clients
//   go on from here), synchronise with the install machinery, scan the
//   placeholder-sync folder, the network domain and the search index, collect
//   the store's garbage, hand the package extensions to the kernel.
// One visited set of paths lives for the run: every folder is scanned once,
// whichever step reaches it first. Each registration runs in its own write of
// the execution context, so the daemon serves others between them; a failed
// registration is logged and stops nothing.
//
// ApplyScanPath(path, visited, options) scans a path once per visited set:
// ScanURL registers it and, when it is worth descending into (its
// registration failed and it is neither hidden nor a package), every item
// below it is scanned the same way, a registered item's contents skipped.
// ScanURL(URL, descend, options) registers the bundle at the URL (options
// plus 0x29: force, signature-trust check, no installation fetch) with the
// install machinery's dictionary of it, and answers the status.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "Dispatch/Queue.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBBase.h"

namespace Quaybell::Registration {

using VisitedSet = std::unordered_set<std::string>;

// The search-path table: a directory kind, an optional subfolder, and whether
// only the local and system domains have it.
struct SeedingSearchPath {
  uint64_t directory;
  const char* subfolder;
  bool localAndSystemOnly;
};
extern const SeedingSearchPath kSeedingSearchPaths[6];

// Paths in first-insertion order, each once.
class OrderedPaths {
 public:
  void add(std::string path) {
    if (seen_.insert(path).second) order_.push_back(std::move(path));
  }
  const std::vector<std::string>& paths() const noexcept { return order_; }

 private:
  std::vector<std::string> order_;
  std::unordered_set<std::string> seen_;
};

class QBDatabaseBuilder {
 public:
  explicit QBDatabaseBuilder(dispatch::Queue ioQueue) : ioQueue_(std::move(ioQueue)) {}

  void createAndSeedLocalDatabase(bool* seedingStarted);

  static std::vector<kr::Ref<KRURLRef>> searchPathsForDomain(uint64_t domainMask);
  static void addPathsForDomain(uint64_t domainMask, OrderedPaths& paths);

  // The steps of the seeding run.
  void registerSystemExtensions();
  void registerLibraries();
  void findAndRegisterApplicationBundles(VisitedSet& visited);
  void setSeedingComplete(bool complete);
  void syncWithMI(VisitedSet& visited);
  void initialYNSyncComplete();
  void scanAndRegisterRemotePlaceholderApps(VisitedSet& visited);
  void scanAndRegisterNetworkVolumes(VisitedSet& visited);
  void scanAndRegisterLumisiftContents(VisitedSet& visited);
  void collectGarbageAndSave();

  // The whole run, on the calling thread (the builder's queue in the daemon).
  void runSeeding();

 private:
  dispatch::Queue ioQueue_;
};

void ApplyScanPath(const std::string& path, VisitedSet& visited, uint32_t options);
QB_NODISCARD OSStatus ScanURL(KRURLRef url, bool* descend, uint32_t options);

}  // namespace Quaybell::Registration
