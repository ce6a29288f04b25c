// QBDPluginManager.h — the host of daemon plug-ins (Quaybell/daemon/
// QBDPlugin.h): it loads the plug-ins of a folder, starts them, and serves
// the plug-in service "com.orvane.qbd.plugin" (connection type 4), whose one
// request gives the endpoint of a plug-in by its bundle identifier. Nothing
// in the library makes a manager: a program that hosts plug-ins calls
// loadPluginsAtURL and then startPlugins.
//
// Wire form (remote objects, protocol "QBDPluginServiceProtocol"):
//   endpointForServiceIdentifier:reply: (bundle identifier) → reply
//       (endpoint, or nil for an identifier no plug-in has)
//
// Loading: the folder's own items (not inside packages, not hidden) whose
// extension is "qbdplugin". Code is loaded only from places that nobody but
// root and the daemon's user can change: the folder, each bundle, every
// folder on the way to its shared object and the shared object itself must
// be owned by root or the daemon's effective user and not writable by group
// or others, and no link may lead out of the bundle (nor the bundle out of
// the folder); anything else is logged ("Refusing plugin with URL: …") and
// skipped. A bundle without an identifier, or whose code does not load, is
// logged ("Failed to load plugin with URL: %@ bundle identifier %@ error:
// %@") and skipped; code without the factory is skipped silently. The table
// then holds exactly the plug-ins of this folder (a later bundle of the same
// identifier replaces an earlier one) and replaces the earlier table whole.
//
// Peers: the service takes every peer that reaches its listener. Its one
// request hands out no data and changes nothing: it answers where a loaded
// plug-in listens, and each plug-in's own listener decides which peers it
// serves (a plug-in sees every connection before any request of it), so a
// check here would guard nothing the plug-ins do not guard themselves.
//
// Threads: the table is replaced whole under a lock and read by the
// service's requests on their connections' queues; loading and starting are
// expected on one thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Kelvane/KRURL.h"
#include "OstrabaseIPC/RZDWQListener.h"
#include "Quaybell/daemon/QBDPlugin.h"
#include "base/QBServiceTable.h"

class QBDPluginManager final : public RZDWQListenerDelegate, public std::enable_shared_from_this<QBDPluginManager> {
 public:
  using Table = std::map<std::string, std::shared_ptr<QBDPluginProtocol>>;

  // The one manager, made on first use.
  static std::shared_ptr<QBDPluginManager> sharedInstance();

  void loadPluginsAtURL(KRURLRef directory);
  void startPlugins();

  std::shared_ptr<const Table> pluginsByBundleIdentifier() const;
  void setPluginsByBundleIdentifier(std::shared_ptr<const Table> table);
  kr::Ref<RZDWQListener> listener() const;

  bool shouldAcceptNewConnection(RZDWQListener& listener, RZDWQConnection& connection) override;
  // The service's request: the plug-in's endpoint, or null.
  kr::Ref<const RZDWQListenerEndpoint> endpointForServiceIdentifier(std::string_view identifier) const;

 private:
  mutable std::mutex lock_;  // guards table_, listener_ and served_
  std::shared_ptr<const Table> table_ = std::make_shared<Table>();
  kr::Ref<RZDWQListener> listener_;
  kr::Ref<RZDWQInterface> served_;  // the service's interface, made at the first connection
};

namespace Quaybell::Daemon {
inline constexpr const char* kEndpointForServiceIdentifier = "endpointForServiceIdentifier:reply:";
ServiceTable<QBDPluginManager>& pluginServiceTable();
kr::Ref<RZDWQInterface> makePluginServiceInterface();
}  // namespace Quaybell::Daemon
