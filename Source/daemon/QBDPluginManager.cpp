// The host of daemon plug-ins: loading with its checks of who may change the
// code, starting, and the plug-in service.
#include "QBDPluginManager.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "Kelvane/KRBundle.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "base/QBImmortal.h"

namespace {

namespace fs = std::filesystem;
using Quaybell::Daemon::kEndpointForServiceIdentifier;

// Scans a folder for plug-in bundles, loads the code of those that pass the ownership and link
// checks, and answers requests for their endpoints. Loading fills a table from bundle identifier
// to plug-in object; starting runs the plug-ins in it and opens a listener, whose connections
// share one interface that looks identifiers up in the table. A published table is not modified: a
// writer swaps in a new one under the lock, and a reader keeps the snapshot it took. Loading comes
// before starting, since loading alone starts nothing.
const Log::Handle& log() { return *_QBDefaultLog(); }

// Why the item at `path` may not hold code the daemon loads, or null: it
// must be owned by root or this process's effective user and not writable by
// group or others.
const char* unsafeOwnership(const fs::path& path) {
  // lstat examines the item itself and not a link's target, which the link test below depends on.
  // Callers pass resolved paths, so a link here means the path changed after it was resolved.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "cannot be examined";
  if (S_ISLNK(st.st_mode)) return "is a link";
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "is owned by another user";
  // Mode 0775 has the group write bit and is refused, while 0755 has neither bit and passes.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "is writable by group or others";
  return nullptr;
}

bool isInside(const fs::path& path, const fs::path& folder) {
  // Compares whole components, not characters: /a/b/c is inside /a/b, but /a/bc is not, because
  // `bc` differs from `b`. A path counts as inside itself. Both paths must already be resolved, as
  // `..` is compared like a plain name.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

// Why the bundle's code may not be loaded from `executable`, or null. Every
// folder from the plug-in folder down to the shared object is checked, on
// the paths with links resolved, and no link may lead out.
const char* unsafeCode(const fs::path& folder, const fs::path& bundle, const fs::path& executable) {
  std::error_code error;
  const fs::path realFolder = fs::canonical(folder, error);
  if (error) return "its folder cannot be resolved";
  const fs::path realBundle = fs::canonical(bundle, error);
  if (error || !isInside(realBundle, realFolder)) return "the bundle leads out of its folder";
  const fs::path realExecutable = fs::canonical(executable, error);
  if (error || !isInside(realExecutable, realBundle)) return "its code leads out of the bundle";
  if (!fs::is_regular_file(realExecutable, error)) return "its code is not a file";
  // The loop below stops on reaching the folder, so the folder is checked here on its own. For
  // code at /p/X.qbdplugin/bin/x the loop checks x, bin and X.qbdplugin, and this line checks /p.
  if (const char* why = unsafeOwnership(realFolder)) return why;
  for (fs::path at = realExecutable; at != realFolder && isInside(at, realFolder); at = at.parent_path())
    if (const char* why = unsafeOwnership(at)) return why;
  return nullptr;
}

kr::Ref<KRStringRef> text(const std::string& value) { return kr::makeString(value); }

}  // namespace

std::shared_ptr<QBDPluginManager> QBDPluginManager::sharedInstance() {
  // startPlugins calls shared_from_this, which needs the manager to be owned by a shared pointer.
  // That pointer is never deleted, so the manager is not destroyed at exit.
  static std::shared_ptr<QBDPluginManager>* manager = new std::shared_ptr<QBDPluginManager>(new QBDPluginManager);
  return *manager;
}

std::shared_ptr<const QBDPluginManager::Table> QBDPluginManager::pluginsByBundleIdentifier() const {
  std::lock_guard<std::mutex> guard(lock_);
  return table_;
}

void QBDPluginManager::setPluginsByBundleIdentifier(std::shared_ptr<const Table> table) {
  std::lock_guard<std::mutex> guard(lock_);
  table_ = table ? std::move(table) : std::make_shared<Table>();
}

kr::Ref<RZDWQListener> QBDPluginManager::listener() const {
  std::lock_guard<std::mutex> guard(lock_);
  return listener_;
}

void QBDPluginManager::loadPluginsAtURL(KRURLRef directory) {
  Table table;
  setPluginsByBundleIdentifier(std::make_shared<Table>());
  kr::Ref<KRStringRef> path = directory ? kr::adopt(KRURLCopyFileSystemPath(directory, kKRURLPOSIXPathStyle)) : nullptr;
  const fs::path folder(std::string(kr::utf8(path.get())));
  std::error_code error;
  fs::directory_iterator items(folder, error);
  if (error)
    QB_LOG_DEFAULT(log(), "Error enumerating URL: %@ error: %{public}s", directory, error.message().c_str());
  for (; !error && items != fs::directory_iterator(); items.increment(error)) {
    const fs::path item = items->path();
    const std::string name = item.filename().string();
    if (name.empty() || name[0] == '.' || item.extension() != ".qbdplugin") continue;
    kr::Ref<KRURLRef> url =
        kr::adopt(KRURLCreateWithFileSystemPath(nullptr, text(item.string()).get(), kKRURLPOSIXPathStyle, true));
    kr::Ref<KRBundleRef> bundle = kr::adopt(_KRBundleCreateUnique(nullptr, url.get()));
    if (!bundle) continue;
    KRStringRef identifier = KRBundleGetIdentifier(bundle.get());
    kr::Ref<KRURLRef> code = kr::adopt(KRBundleCopyExecutableURL(bundle.get()));
    const auto failed = [&](const std::string& why) {
      QB_LOG_DEFAULT(log(), "Failed to load plugin with URL: %@ bundle identifier %@ error: %{public}s", url.get(),
                     identifier, why.c_str());
    };
    if (!identifier || !code) {
      failed(identifier ? "the bundle has no executable" : "the bundle has no identifier");
      continue;
    }
    kr::Ref<KRStringRef> codePath = kr::adopt(KRURLCopyFileSystemPath(code.get(), kKRURLPOSIXPathStyle));
    const fs::path executable(std::string(kr::utf8(codePath.get())));
    if (const char* why = unsafeCode(folder, item, executable)) {
      QB_LOG_ERROR(log(), "Refusing plugin with URL: %@: %{public}s", url.get(), why);
      continue;
    }
    std::error_code resolved;
    const fs::path real = fs::canonical(executable, resolved);
    void* handle = resolved ? nullptr : ::dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      failed(why ? why : "its code cannot be loaded");
      continue;
    }
    // Code without the factory is not a plug-in; it stays loaded (never
    // unloaded while anything of it may run).
    auto factory = reinterpret_cast<QBDPluginFactory>(::dlsym(handle, QB_DPLUGIN_FACTORY));
    QBDPluginProtocol* made = factory ? factory() : nullptr;
    if (!made) continue;
    table[std::string(kr::utf8(identifier))] = std::shared_ptr<QBDPluginProtocol>(made);
    setPluginsByBundleIdentifier(std::make_shared<Table>(table));
  }
}

void QBDPluginManager::startPlugins() {
  std::shared_ptr<const Table> table = pluginsByBundleIdentifier();
  for (const auto& [identifier, plugin] : *table) plugin->start();
  kr::Ref<KRStringRef> name = __QBDefaultsGetSharedInstance()->serviceNameForConnectionType(kQBConnectionTypePlugin);
  kr::Ref<RZDWQListener> listener =
      RZDWQListener::initWithMachServiceName(KRStringGetCStringPtr(name.get(), kKRStringEncodingUTF8));
  if (!listener) return;
  listener->setDelegate(shared_from_this());
  {
    std::lock_guard<std::mutex> guard(lock_);
    listener_ = listener;
  }
  listener->resume();
}

bool QBDPluginManager::shouldAcceptNewConnection(RZDWQListener&, RZDWQConnection& connection) {
  kr::Ref<RZDWQInterface> served;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The interface gets only a weak reference to the manager: the manager owns the interface
    // through served_, and a strong one would form a cycle.
    if (!served_) served_ = Quaybell::Daemon::pluginServiceTable().makeServedInterface(weak_from_this(), log());
    served = served_;
  }
  connection.setExportedInterface(served.get());
  connection.resume();
  return true;
}

kr::Ref<const RZDWQListenerEndpoint> QBDPluginManager::endpointForServiceIdentifier(std::string_view identifier) const {
  std::shared_ptr<const Table> table = pluginsByBundleIdentifier();
  auto found = table->find(std::string(identifier));
  return found == table->end() ? nullptr : found->second->DWQListenerEndpoint();
}

namespace Quaybell::Daemon {

namespace {

void endpointRequest(QBDPluginManager& manager, RZDWQConnection&, ServiceArguments arguments, RZDWQReply reply) {
  KRStringRef identifier = arguments.get<KRStringRef>(0);
  kr::Ref<const RZDWQListenerEndpoint> found =
      identifier ? manager.endpointForServiceIdentifier(kr::utf8(identifier)) : nullptr;
  reply({found ? kr::Ref<const kr::Object>(found.get()) : nullptr});
}

constinit Immortal<ServiceTable<QBDPluginManager>> gTable{[] {
  return ServiceTable<QBDPluginManager>("plugin", "QBDPluginServiceProtocol",
                                        {{kEndpointForServiceIdentifier,
                                          {Classes::string},
                                          {&RZDWQListenerEndpoint::staticClass},
                                          &endpointRequest}});
}};

}  // namespace

ServiceTable<QBDPluginManager>& pluginServiceTable() { return *gTable; }

kr::Ref<RZDWQInterface> makePluginServiceInterface() { return pluginServiceTable().makeInterface(); }

}  // namespace Quaybell::Daemon
