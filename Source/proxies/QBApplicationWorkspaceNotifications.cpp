// The workspace's distributed notifications: decoding and checking their
// user information, refusing those of untrusted posters, and routing the
// rest (install controls and network usage, plug-ins, application state) to
// the remote observer on the callback queue.
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/proxies/QBApplicationProxy.h"
#include "Quaybell/proxies/QBApplicationWorkspace.h"
#include "Quaybell/proxies/QBApplicationWorkspaceRemoteObserver.h"
#include "Quaybell/proxies/QBHookwellProxy.h"
#include "Quaybell/records/QBApplicationExtensionRecord.h"
#include "Quaybell/records/QBApplicationRecord.h"

using Kind = QBWorkspaceNotice::Kind;

namespace {

// Pairs a notification name with the kind that later steps switch on, so the name text is compared
// in one place.
struct NameKind {
  std::string_view name;
  Kind kind;
};
constexpr NameKind kNames[] = {
    {"com.qbinstallprogress.appcontrols.cancel", Kind::installsCancelled},
    {"com.qbinstallprogress.appcontrols.pause", Kind::installsPaused},
    {"com.qbinstallprogress.appcontrols.prioritize", Kind::installsPrioritized},
    {"com.qbinstallprogress.appcontrols.resume", Kind::installsResumed},
    {"com.qbinstallprogress.networkusagechanged", Kind::networkUsageChanged},
    {"com.orvane.Quaybell.pluginsregistered", Kind::pluginsRegistered},
    {"com.orvane.Quaybell.pluginsunregistered", Kind::pluginsUnregistered},
    {"com.orvane.Quaybell.pluginswillberemoved", Kind::pluginsWillBeRemoved},
    {"com.orvane.Quaybell.applicationStateChanged", Kind::applicationStateChanged},
};

// Accepts null, which counts as not a string. The type is checked because the values come from
// another process's dictionary and can be of any kind.
bool isString(const void* value) {
  return value && static_cast<const kr::Object*>(value)->typeID() == KRStringGetTypeID();
}
KRStringRef asString(const void* value) { return isString(value) ? static_cast<KRStringRef>(value) : nullptr; }

// The string of a dictionary's key, or none when absent or not a string.
KRStringRef stringValue(KRDictionaryRef dictionary, const char* key) {
  // The result is borrowed from the dictionary; a caller that keeps it must take its own
  // reference.
  return asString(KRDictionaryGetValue(dictionary, kr::constantString(key)));
}

kr::Ref<KRUUIDRef> uuidOf(const void* key) {
  // A key that is not a string gives null, and callers treat that the same as a UUID that could
  // not be made.
  KRStringRef text = asString(key);
  return text ? kr::adopt(KRUUIDCreateFromString(nullptr, text)) : nullptr;
}

// Copies out the key and value pointers without retaining them, so they are valid only while the
// dictionary lives. A null dictionary gives an empty list, and the order of the pairs is not
// defined.
std::vector<std::pair<const void*, const void*>> entriesOf(KRDictionaryRef dictionary) {
  const KRIndex count = dictionary ? KRDictionaryGetCount(dictionary) : 0;
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  if (count > 0) KRDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  std::vector<std::pair<const void*, const void*>> entries;
  for (KRIndex i = 0; i < count; ++i) entries.emplace_back(keys[size_t(i)], values[size_t(i)]);
  return entries;
}

// Reads a dictionary that maps UUID strings to plug-in descriptions. The two lists in the notice
// can differ in length: uuids gets every key that parses, plugins only the entries with a complete
// description. An unregistered notice with one good entry and one whose value is a string ends
// with two uuids, one plugin and one skipped.
void decodePluginEntries(KRDictionaryRef userInfo, QBWorkspaceNotice& notice) {
  for (const auto& [key, value] : entriesOf(userInfo)) {
    kr::Ref<KRUUIDRef> uuid = uuidOf(key);
    if (!uuid) {
      ++notice.skipped;
      continue;
    }
    // Added before the value is checked, so the UUID stays listed even if the description is then
    // rejected.
    notice.uuids.push_back(uuid);
    if (notice.kind == Kind::pluginsRegistered) continue;  // the values are not read
    if (!value || static_cast<const kr::Object*>(value)->typeID() != KRDictionaryGetTypeID()) {
      ++notice.skipped;
      continue;
    }
    auto entry = static_cast<KRDictionaryRef>(value);
    QBWorkspaceNotice::PluginValues plugin;
    plugin.uuid = uuid;
    plugin.bundleIdentifier = kr::Ref<KRStringRef>(stringValue(entry, "KRBundleIdentifier"));
    plugin.pluginIdentifier = kr::Ref<KRStringRef>(stringValue(entry, "RZExtensionIdentifier"));
    plugin.effectiveIdentifier = kr::Ref<KRStringRef>(stringValue(entry, "QBEffectiveIdentifier"));
    plugin.version = kr::Ref<KRStringRef>(stringValue(entry, "KRBundleVersion"));
    KRStringRef path = stringValue(entry, "_QBBundlePath");
    // Only an absolute path names a bundle: a relative one would resolve
    // against whatever folder this process is in.
    const bool absolute = path && kr::utf8(path).starts_with('/');
    // The effective identifier is absent from this test: an entry without it is kept, with that
    // field null.
    if (!plugin.bundleIdentifier || !plugin.pluginIdentifier || !plugin.version || !absolute) {
      ++notice.skipped;
      continue;
    }
    plugin.bundleURL = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, path, kKRURLPOSIXPathStyle, true));
    if (!plugin.bundleURL) {
      ++notice.skipped;
      continue;
    }
    notice.plugins.push_back(std::move(plugin));
  }
}

}  // namespace

// Turns the raw dictionary into typed lists and flags without touching the database or any
// observer. Bad entries are counted in skipped and the good ones around them are kept, so one
// wrong element does not lose the whole notification.
QBWorkspaceNotice QBDecodeWorkspaceNotification(KRStringRef name, KRDictionaryRef userInfo) {
  QBWorkspaceNotice notice;
  if (!name) return notice;
  const std::string_view text = kr::utf8(name);
  // The names in the table are distinct, so at most one row matches. An unknown name leaves the
  // kind as constructed.
  for (const NameKind& row : kNames)
    if (row.name == text) notice.kind = row.kind;
  // User information of another type is treated as missing, so the cases below need only a null
  // check before reading it.
  if (userInfo && static_cast<const kr::Object*>(static_cast<const void*>(userInfo))->typeID() != KRDictionaryGetTypeID())
    userInfo = nullptr;
  switch (notice.kind) {
    case Kind::none:
      break;
    case Kind::installsCancelled:
    case Kind::installsPaused:
    case Kind::installsPrioritized:
    case Kind::installsResumed: {
      const void* list = userInfo ? KRDictionaryGetValue(userInfo, KRSTR("QBApplicationProxiesList")) : nullptr;
      if (!list) break;
      // A list of the wrong type counts as one skipped entry, while a missing list counts as none.
      if (static_cast<const kr::Object*>(list)->typeID() != KRArrayGetTypeID()) {
        ++notice.skipped;
        break;
      }
      auto array = static_cast<KRArrayRef>(list);
      for (KRIndex i = 0, n = KRArrayGetCount(array); i < n; ++i) {
        if (KRStringRef identifier = asString(KRArrayGetValueAtIndex(array, i)))
          notice.identifiers.emplace_back(identifier);
        else
          ++notice.skipped;
      }
      break;
    }
    case Kind::networkUsageChanged: {
      const void* value = userInfo ? KRDictionaryGetValue(userInfo, KRSTR("usingNetwork")) : nullptr;
      // The type is 0 for a missing value, and each branch tests value as well, so that 0 never
      // selects a branch.
      const KRTypeID type = value ? static_cast<const kr::Object*>(value)->typeID() : 0;
      if (value && type == KRBooleanGetTypeID()) {
        notice.usingNetwork = KRBooleanGetValue(static_cast<KRBooleanRef>(value));
      } else if (value && type == KRNumberGetTypeID()) {
        int64_t number = 0;
        // Any nonzero number means true, so 2 gives true and 0 gives false. If the conversion
        // reports failure the flag is false, whatever number holds.
        notice.usingNetwork = KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &number) && number;
      } else if (value) {
        ++notice.skipped;
      }
      break;
    }
    case Kind::pluginsRegistered:
    case Kind::pluginsUnregistered:
    case Kind::pluginsWillBeRemoved:
      decodePluginEntries(userInfo, notice);
      break;
    case Kind::applicationStateChanged:
      // The identifiers are the keys of the dictionary; the values are not read.
      for (const auto& entry : entriesOf(userInfo)) {
        if (KRStringRef identifier = asString(entry.first))
          notice.identifiers.emplace_back(identifier);
        else
          ++notice.skipped;
      }
      break;
  }
  return notice;
}

// Compares with the effective user, not the real one. With an effective user of 501, posts from
// 501 and from root (0) are accepted and one from 502 is refused.
bool QBWorkspaceNotificationSenderIsTrusted(uid_t sender) { return sender == ::geteuid() || sender == 0; }

namespace {

// Collects into a mutable array and returns an immutable copy. The array type callbacks retain the
// items, so the result outlives the vector it was built from.
kr::Ref<KRArrayRef> arrayOf(const std::vector<kr::Ref<const kr::Object>>& items) {
  kr::Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const auto& item : items) KRArrayAppendValue(array.get(), item.get());
  return kr::adopt(KRArrayCreateCopy(nullptr, array.get()));
}

kr::Ref<KRArrayRef> uuidArray(const std::vector<kr::Ref<KRUUIDRef>>& uuids) {
  std::vector<kr::Ref<const kr::Object>> items;
  for (const auto& uuid : uuids) items.emplace_back(rz::object(uuid.get()));
  return arrayOf(items);
}

// Install controls and network usage, on the callback queue.
void handleInstallControl(const QBWorkspaceNotice& notice, const QBApplicationWorkspaceRemoteObserver& remote) {
  // Comes before the proxy lookups, so that they do not work from a context older than the change
  // being reported.
  _QBContextInvalidate();
  if (notice.kind == Kind::networkUsageChanged) return remote.networkUsageChanged(notice.usingNetwork);
  // Network usage was handled above because it carries a flag and no identifiers; for the install
  // controls an empty list means there is nothing to report.
  if (notice.identifiers.empty()) return;
  std::vector<kr::Ref<const kr::Object>> proxies;
  for (const auto& identifier : notice.identifiers)
    if (QBApplicationProxy::Ref proxy = QBApplicationProxy::applicationProxyForIdentifier(identifier.get(), true))
      proxies.emplace_back(proxy.get());
  // Identifiers without a proxy have been dropped. If none resolved, the observer is still called,
  // with an empty array.
  kr::Ref<KRArrayRef> array = arrayOf(proxies);
  switch (notice.kind) {
    case Kind::installsCancelled: return remote.applicationInstallsDidCancel(array.get());
    case Kind::installsPaused: return remote.applicationInstallsDidPause(array.get());
    case Kind::installsPrioritized: return remote.applicationInstallsDidPrioritize(array.get());
    case Kind::installsResumed: return remote.applicationInstallsDidResume(array.get());
    default: return;
  }
}

}  // namespace

// Entry point for each delivery, called on the delivery queue. It checks the sender before reading
// the contents, decodes there, and leaves proxy lookups and observer calls to blocks on the
// callback queue. Those blocks carry decoded notices, not the raw dictionary.
void QBApplicationWorkspaceNotificationCallback(const QBApplicationWorkspace* workspace, KRStringRef name,
                                                KRDictionaryRef userInfo, uid_t sender) {
  if (!QBWorkspaceNotificationSenderIsTrusted(sender)) {
    // Within one user the daemon cannot be told from the user's other
    // processes; another user's post is never acted on.
    QB_LOG_ERROR(_QBInstallLog(), "ignoring distributed notification %@ posted by user %u", name, unsigned(sender));
    return;
  }
  // The handlers below dereference the workspace without a check, so a null one has to be replaced
  // here.
  if (!workspace) workspace = QBApplicationWorkspace::defaultWorkspace();
  QBWorkspaceNotice notice = QBDecodeWorkspaceNotification(name, userInfo);
  if (notice.skipped)
    QB_LOG_ERROR(_QBInstallLog(), "distributed notification %@: skipped %zu entries of the wrong kind", name,
                 notice.skipped);
  switch (notice.kind) {
    case Kind::installsCancelled:
    case Kind::installsPaused:
    case Kind::installsPrioritized:
    case Kind::installsResumed:
    case Kind::networkUsageChanged: {
      // Taken before dispatching so that the block holds its own reference. It may be null, which
      // the block checks when it runs.
      kr::Ref<const QBApplicationWorkspaceRemoteObserver> remote(workspace->remoteObserver());
      // The notice is moved into the block, so nothing after this call may read it; the skipped
      // count was logged earlier for that reason.
      dispatchAsyncToCallbackQueueWithTransaction("com.orvane.quaybell.QBApplicationWorkspaceObserverCallback",
                                                  [notice = std::move(notice), remote] {
                                                    if (remote) handleInstallControl(notice, *remote);
                                                  });
      return;
    }
    case Kind::pluginsRegistered:
    case Kind::pluginsUnregistered:
    case Kind::pluginsWillBeRemoved:
      return QBApplicationWorkspacePluginsChangedCallback(workspace, notice);
    case Kind::applicationStateChanged:
      return QBApplicationStateChangedCallback(workspace, name, userInfo, notice);
    case Kind::none:
      return;
  }
}

// The name and dictionary serve the debug log alone; the work uses the identifiers already decoded
// into the notice.
void QBApplicationStateChangedCallback(const QBApplicationWorkspace* workspace, KRStringRef name,
                                       KRDictionaryRef userInfo, const QBWorkspaceNotice& notice) {
  QB_LOG_DEBUG(_QBDefaultLog(), "Received %@ with %@", name, userInfo);
  kr::Ref<const QBApplicationWorkspaceRemoteObserver> remote(workspace->remoteObserver());
  dispatchAsyncToCallbackQueueWithTransaction(
      "com.orvane.quaybell.QBApplicationStateChangedCallback", [identifiers = notice.identifiers, remote] {
        // Done even when there is no one to tell, since the process's view of the database is out
        // of date either way.
        _QBContextInvalidate();
        if (identifiers.empty() || !remote) return;
        std::vector<kr::Ref<const kr::Object>> proxies;
        for (const auto& identifier : identifiers)
          if (QBApplicationProxy::Ref proxy = QBApplicationProxy::applicationProxyForIdentifier(identifier.get()))
            proxies.emplace_back(proxy.get());
        // As with the install controls, identifiers that gave no proxy are missing, and the
        // observer is called even if the array is empty.
        kr::Ref<KRArrayRef> array = arrayOf(proxies);
        QB_LOG_DEFAULT(_QBDefaultLog(), "Preparing to call applicationStateDidChange: with %@", array.get());
        remote->applicationStateDidChange(array.get());
      });
}

// Builds plug-in proxies in one of three ways, tells the remote observer, then detaches the
// records the fast path used. Registered plug-ins come from extension records when the process may
// map the database, or from a lookup per UUID otherwise. The other two kinds are built from the
// values carried in the notice.
void QBApplicationWorkspacePluginsChangedCallback(const QBApplicationWorkspace* workspace,
                                                  const QBWorkspaceNotice& notice) {
  kr::Ref<const QBApplicationWorkspaceRemoteObserver> remote(workspace->remoteObserver());
  dispatchAsyncToCallbackQueueWithTransaction(
      "com.orvane.quaybell.QBApplicationWorkspacePluginsChangedCallback", [notice, remote] {
        _QBContextInvalidate();
        std::vector<kr::Ref<const kr::Object>> proxies;
        std::vector<kr::Ref<const kr::Object>> containing;
        if (notice.kind == Kind::pluginsRegistered) {
          // Cleared only when the record query returns an array, even an empty one. It stays true
          // both when the process may not map the database and when the query fails.
          bool fallback = true;
          kr::Ref<KRArrayRef> uuids = uuidArray(notice.uuids);
          if (_QBCurrentProcessMayMapDatabase()) {
            kr::Ref<KRArrayRef> bundles;
            kr::Ref<const RZError> error;
            kr::Ref<KRArrayRef> records =
                QBApplicationExtensionRecord::applicationExtensionRecordsForUUIDs(uuids.get(), &bundles, &error);
            if (records) {
              fallback = false;
              for (KRIndex i = 0, n = KRArrayGetCount(records.get()); i < n; ++i) {
                // The cast gives null for an element of another class, which then takes the same
                // path as a record without a proxy: it is logged and left out.
                const auto* record =
                    rz::cast<QBApplicationExtensionRecord>(rz::object(KRArrayGetValueAtIndex(records.get(), i)));
                kr::Ref<const kr::Object> proxy = record ? record->compatibilityObject() : nullptr;
                if (proxy)
                  proxies.push_back(std::move(proxy));
                else
                  QB_LOG_ERROR(_QBInstallLog(), "Could not get a proxy for appex record %@; did it go away?",
                               rz::object(KRArrayGetValueAtIndex(records.get(), i)));
              }
              // Each bundle is retained in containing because the bundles array is released at the
              // end of this block, while the cleanup at the end still needs its elements.
              for (KRIndex i = 0, n = bundles ? KRArrayGetCount(bundles.get()) : 0; i < n; ++i)
                containing.emplace_back(rz::object(KRArrayGetValueAtIndex(bundles.get(), i)));
            } else {
              QB_LOG_ERROR(_QBInstallLog(), "could not make proxies from uuids in optimized path! %@", error.get());
            }
          }
          if (fallback) {
            QB_LOG_ERROR(_QBInstallLog(),
                         "Using expensive fallback path for obtaining plugin proxies from install notifications. "
                         "This process should be entitled to use the QB database.");
            for (const auto& uuid : notice.uuids)
              if (kr::Ref<const QBHookwellProxy> proxy = QBHookwellProxy::hookwellProxyForUUID(uuid.get()))
                proxies.emplace_back(proxy.get());
          }
        } else {
          // Works from plugins, not uuids, so an entry with an incomplete description gets no
          // proxy. No lookup by UUID alone is tried for these kinds.
          for (const QBWorkspaceNotice::PluginValues& p : notice.plugins)
            if (kr::Ref<const QBHookwellProxy> proxy = QBHookwellProxy::hookwellProxyForUUID(
                    p.uuid.get(), p.bundleIdentifier.get(), p.pluginIdentifier.get(), p.effectiveIdentifier.get(),
                    p.version.get(), p.bundleURL.get()))
              proxies.emplace_back(proxy.get());
        }

        // Unlike the install controls and state changes, an empty result is not reported. The
        // cleanup below runs either way.
        if (!proxies.empty() && remote) {
          kr::Ref<KRArrayRef> array = arrayOf(proxies);
          switch (notice.kind) {
            case Kind::pluginsRegistered: remote->pluginsDidInstall(array.get()); break;
            case Kind::pluginsUnregistered: remote->pluginsDidUninstall(array.get()); break;
            case Kind::pluginsWillBeRemoved: remote->pluginsWillUninstall(array.get()); break;
            default: break;
          }
        }

        // Let go of what the record query mapped: each containing bundle,
        // last first, and those of its extensions that the notice named.
        while (!containing.empty()) {
          // Moves the reference out before the pop, so the bundle stays alive through this pass
          // and is let go at its end, including on the early continue.
          kr::Ref<const kr::Object> last = std::move(containing.back());
          containing.pop_back();
          const auto* bundle = rz::cast<QBRecord>(last.get());
          if (!bundle) continue;
          // Properties are resolved while the record is still attached; after detach it has to
          // answer from what was already read. The extensions below follow the same order.
          bundle->_resolveAllProperties();
          bundle->detach();
          const auto* application = rz::cast<QBApplicationRecord>(last.get());
          // Only application records have extensions to visit. For other kinds of bundle the set
          // is null, the count is 0 and the loop below does nothing.
          kr::Ref<KRSetRef> extensions = application ? application->applicationExtensionRecords() : nullptr;
          const KRIndex count = extensions ? KRSetGetCount(extensions.get()) : 0;
          std::vector<const void*> members(static_cast<size_t>(count));
          if (count > 0) KRSetGetValues(extensions.get(), members.data());
          for (const void* member : members) {
            const auto* extension = rz::cast<QBApplicationExtensionRecord>(rz::object(member));
            kr::Ref<KRUUIDRef> id = extension ? extension->uniqueIdentifier() : nullptr;
            if (!id) continue;
            // Compares by value, since the UUID objects in the notice were made from strings and
            // are not the ones the records hold. With two extensions in an application and one
            // named in the notice, only that one is detached.
            const bool named = std::any_of(notice.uuids.begin(), notice.uuids.end(),
                                           [&](const kr::Ref<KRUUIDRef>& u) { return KREqual(u.get(), id.get()); });
            if (!named) continue;
            extension->_resolveAllProperties();
            extension->detach();
          }
        }
      });
}
