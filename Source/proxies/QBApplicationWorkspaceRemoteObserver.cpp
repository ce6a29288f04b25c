// The remote observer: the weak table of the caller's observers, delivery of
// each event to those that answer it (filtered of launch-prohibited
// applications), the transaction-held hops to the callback queue, and the
// did-install validation.
#include "Quaybell/proxies/QBApplicationWorkspaceRemoteObserver.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>

#include "DWQ/DWQTransaction.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZWeak.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/proxies/QBApplicationProxy.h"
#include "Quaybell/proxies/QBApplicationWorkspace.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBApplicationState.h"
#include "base/QBSecureCoding.h"
#include "registration/QBInstallStepLog.h"

// Fans workspace events out to observers registered in this process, which it holds weakly. An
// incoming event is either moved to the callback queue under a transaction or handled on the
// caller's thread; where it invalidates the context, that happens before delivery. Delivery works
// on a snapshot of strong references taken under the table's lock, so callbacks run with the lock
// released. An instance made by decoding carries only a UUID: it has no table, so registering does
// nothing and events reach nobody.
RZ_REGISTER_CLASS(QBApplicationWorkspaceRemoteObserver, RZObject);

using Event = QBWorkspaceObserverEvent;

namespace {

// Callers append objects held by short-lived references, so the array needs the type callbacks to
// keep its own references to them.
kr::Ref<KRMutableArrayRef> mutableArray() { return kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks)); }
// Hands out a separate immutable copy, so receivers do not share the array that was being filled.
// The copy is owned by the returned reference.
kr::Ref<KRArrayRef> frozen(KRMutableArrayRef array) { return kr::adopt(KRArrayCreateCopy(nullptr, array)); }
kr::Ref<KRArrayRef> emptyArray() { return frozen(mutableArray().get()); }

template <class F>
void forEachItem(KRArrayRef array, F&& f) {
  // A null array is treated as empty. The count is read once, so the function passed in must not
  // shrink the array it is walking.
  const KRIndex count = array ? KRArrayGetCount(array) : 0;
  for (KRIndex i = 0; i < count; ++i) f(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(array, i)));
}

KRIndex countOf(KRArrayRef array) { return array ? KRArrayGetCount(array) : 0; }

// Sends an event with one array to an observer.
void send(const QBApplicationWorkspaceObserver& o, Event event, KRArrayRef a) {
  // There is deliberately a case for each event and no default, which lets compilers warn when a
  // new enumerator is not handled. The array is ignored for databaseWasRebuilt, and the last three
  // events send nothing from here.
  switch (event) {
    case Event::applicationInstallsDidStart: return o.applicationInstallsDidStart(a);
    case Event::applicationInstallsDidChange: return o.applicationInstallsDidChange(a);
    case Event::applicationInstallsDidUpdateIcon: return o.applicationInstallsDidUpdateIcon(a);
    case Event::applicationsDidInstall: return o.applicationsDidInstall(a);
    case Event::applicationsWillInstall: return o.applicationsWillInstall(a);
    case Event::applicationsWillUninstall: return o.applicationsWillUninstall(a);
    case Event::applicationsDidFailToInstall: return o.applicationsDidFailToInstall(a);
    case Event::applicationsDidFailToUninstall: return o.applicationsDidFailToUninstall(a);
    case Event::applicationsDidUninstall: return o.applicationsDidUninstall(a);
    case Event::applicationInstallsDidPause: return o.applicationInstallsDidPause(a);
    case Event::applicationInstallsDidResume: return o.applicationInstallsDidResume(a);
    case Event::applicationInstallsDidCancel: return o.applicationInstallsDidCancel(a);
    case Event::applicationInstallsDidPrioritize: return o.applicationInstallsDidPrioritize(a);
    case Event::applicationStateDidChange: return o.applicationStateDidChange(a);
    case Event::applicationIconDidChange: return o.applicationIconDidChange(a);
    // This callback takes a general object rather than an array, hence the conversion.
    case Event::fleetwardPolicyDidChange: return o.fleetwardPolicyDidChange(rz::object(a));
    case Event::applicationsDidChangePersonas: return o.applicationsDidChangePersonas(a);
    case Event::pluginsDidInstall: return o.pluginsDidInstall(a);
    case Event::pluginsWillUninstall: return o.pluginsWillUninstall(a);
    case Event::pluginsDidUninstall: return o.pluginsDidUninstall(a);
    case Event::helperPlaceholdersInstalled: return o.helperPlaceholdersInstalled(a);
    case Event::helperPlaceholdersUninstalled: return o.helperPlaceholdersUninstalled(a);
    case Event::databaseWasRebuilt: return o.databaseWasRebuilt();
    case Event::applicationInstallsArePrioritized:  // two arrays: sent by its own operation
    case Event::networkUsageChanged:                // a BOOL: sent by its own operation
    case Event::observeLaunchProhibitedApps:        // a value, not an event
      return;
  }
}

// The application proxy of an item, or none.
const QBApplicationProxy* applicationProxy(const kr::Object* item) { return rz::cast<QBApplicationProxy>(item); }

// A placeholder proxy for each identifier (strings only), in order.
kr::Ref<KRArrayRef> placeholderProxies(KRArrayRef identifiers) {
  // The result can be shorter than the input, so positions in the two arrays must not be matched
  // up. Given two strings and a number, where one string has no proxy, the result holds one entry.
  kr::Ref<KRMutableArrayRef> proxies = mutableArray();
  forEachItem(identifiers, [&](const kr::Object* item) {
    if (!item || item->typeID() != KRStringGetTypeID()) return;
    QBApplicationProxy::Ref proxy =
        QBApplicationProxy::applicationProxyForIdentifier(static_cast<KRStringRef>(static_cast<const void*>(item)), true);
    if (proxy) KRArrayAppendValue(proxies.get(), proxy.get());
  });
  return frozen(proxies.get());
}

// The text of a path on disk missing: the existence check failed because
// the path is not there.
bool pathIsMissing(const std::string& path) {
  struct stat info;
  // Other failures, such as a folder that may not be searched (EACCES), do not count as missing,
  // since they do not show that the path is gone. ENOTDIR means that a parent in the path is not a
  // directory. errno is read only after stat has failed.
  return ::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::string pathOf(KRURLRef url) {
  // An empty string stands for both a null URL and a URL without a file system path;
  // applicationsDidInstall relies on this to tell "no path" from "path missing".
  if (!url) return {};
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  return path ? std::string(kr::utf8(path.get())) : std::string();
}

}  // namespace

// Records one did-install step in the install log.
static void _QBLogStepAsync(const void*, Boolean success, KRStringRef bundleIdentifier, KRStringRef format, ...) {
  // The argument list is valid only until va_end, so the forwarding call has to come before it in
  // this same function. The first parameter is not used.
  va_list arguments;
  va_start(arguments, format);
  _QBLogStepWithPhaseV(8, 3, success, bundleIdentifier, format, arguments);
  va_end(arguments);
}

struct QBApplicationWorkspaceRemoteObserver::Table {
  std::recursive_mutex monitor;  // guards observers; only weak references are loaded under it
  std::vector<RZWeak<const RZObject>> observers;
};

// With decoded set, the UUID, table and progress queue all stay unset, and initWithCoder fills in
// the UUID. Code that touches the table must test table_ first; the queue may be used only where a
// table is known to exist.
QBApplicationWorkspaceRemoteObserver::QBApplicationWorkspaceRemoteObserver(bool decoded) {
  if (decoded) return;
  uuid_ = kr::adopt(KRUUIDCreate(nullptr));
  table_ = std::make_unique<Table>();
  progressSubscriptionsQueue_.emplace(
      dispatch::Queue::serial("QBApplicationWorkspaceRemoteObserver.progress.subscriptions", dispatch::QoS::Background));
}

QBApplicationWorkspaceRemoteObserver::~QBApplicationWorkspaceRemoteObserver() = default;

kr::Ref<QBApplicationWorkspaceRemoteObserver> QBApplicationWorkspaceRemoteObserver::make() {
  return kr::Ref<QBApplicationWorkspaceRemoteObserver>::adopt(new QBApplicationWorkspaceRemoteObserver(false));
}

// The lock belongs to this object, and the caller receives its own reference to the UUID.
kr::Ref<KRUUIDRef> QBApplicationWorkspaceRemoteObserver::uuid() const {
  std::lock_guard<std::mutex> guard(uuidLock_);
  return uuid_;
}

// An atomic flag, so it can be read and set from different threads without the UUID or table lock.
bool QBApplicationWorkspaceRemoteObserver::isObservingqbd() const { return observingqbd_.load(); }
void QBApplicationWorkspaceRemoteObserver::setObservingqbd(bool observing) const { observingqbd_.store(observing); }

// Only the UUID travels. The registered observers and the observing flag stay with this instance,
// and the key must match the one in initWithCoder.
void QBApplicationWorkspaceRemoteObserver::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(rz::object(uuid().get()), KRSTR("uuid"));
}

kr::Ref<const QBApplicationWorkspaceRemoteObserver> QBApplicationWorkspaceRemoteObserver::initWithCoder(RZCoder& coder) {
  kr::Ref<const kr::Object> uuid = qb_decodeObjectOfClass(coder, RZClass::uuid(), KRSTR("uuid"));
  // Checked before anything is allocated, so a failed decode returns null without building an
  // observer.
  if (coder.error()) return nullptr;
  auto observer = kr::Ref<QBApplicationWorkspaceRemoteObserver>::adopt(new QBApplicationWorkspaceRemoteObserver(true));
  observer->uuid_ = kr::Ref<KRUUIDRef>(static_cast<KRUUIDRef>(static_cast<const void*>(uuid.get())));
  return observer;
}

// ---- The table ------------------------------------------------------------------------------------------

void QBApplicationWorkspaceRemoteObserver::addLocalObserver(const RZObject* observer) const {
  // Quietly does nothing for a null observer or for a decoded instance, which has no table.
  if (!observer || !table_) return;
  std::lock_guard<std::recursive_mutex> guard(table_->monitor);
  // A hash table holds an object once; entries whose object is gone go.
  auto& list = table_->observers;
  // Clearing dead entries on each add keeps the table from growing when observers go away without
  // being removed.
  std::erase_if(list, [](const RZWeak<const RZObject>& w) { return !w.load(); });
  for (const auto& w : list)
    if (w.load().get() == observer) return;
  // Reached only if the observer is not listed yet. Adding the same object twice therefore leaves
  // one entry, it gets each event once, and a single remove is enough.
  list.emplace_back(observer);
}

void QBApplicationWorkspaceRemoteObserver::removeLocalObserver(const RZObject* observer) const {
  if (!observer || !table_) return;
  std::lock_guard<std::recursive_mutex> guard(table_->monitor);
  // Dead entries go in the same pass. The strong reference keeps the object alive during the
  // comparison, so its address cannot be reused meanwhile.
  std::erase_if(table_->observers, [observer](const RZWeak<const RZObject>& w) {
    kr::Ref<const RZObject> live = w.load();
    return !live || live.get() == observer;
  });
}

// Returns a snapshot of the live observers, in the order they were added. Callers deliver after
// the lock is released, so a callback may add or remove observers; the change shows from the next
// snapshot on. An observer removed during a delivery can still receive that event, and the strong
// references keep it alive until the snapshot goes.
std::vector<kr::Ref<const RZObject>> QBApplicationWorkspaceRemoteObserver::localObservers() const {
  std::vector<kr::Ref<const RZObject>> live;
  if (!table_) return live;
  std::lock_guard<std::recursive_mutex> guard(table_->monitor);
  for (const auto& w : table_->observers)
    if (kr::Ref<const RZObject> o = w.load()) live.push_back(std::move(o));
  return live;
}

// Counts only entries whose object still exists. The number may be out of date as soon as the lock
// is released.
size_t QBApplicationWorkspaceRemoteObserver::currentObserverCount() const {
  if (!table_) return 0;
  std::lock_guard<std::recursive_mutex> guard(table_->monitor);
  size_t count = 0;
  for (const auto& w : table_->observers) count += w.load() ? 1 : 0;
  return count;
}

// ---- Delivery ---------------------------------------------------------------------------------------------

kr::Ref<KRArrayRef> arrayByFilteringLaunchProhibitedAppsFrom(KRArrayRef items) {
  kr::Ref<KRMutableArrayRef> kept = mutableArray();
  forEachItem(items, [&](const kr::Object* item) {
    const QBApplicationProxy* proxy = applicationProxy(item);
    // Items that are not application proxies are kept: only an application known to be
    // launch-prohibited is removed.
    if (!proxy || !(*proxy)->isLaunchProhibited()) KRArrayAppendValue(kept.get(), item);
  });
  // Logs only if something was removed, for example when 3 items went in and 2 were kept.
  if (countOf(kept.get()) != countOf(items))
    QB_LOG_DEFAULT(_QBInstallLog(), "Quaybell observer: Filtering notification for launch-prohibited apps");
  return frozen(kept.get());
}

// Works the other way round from the launch-prohibited filter: an item is kept only if it is an
// application proxy with a record that marks it as a web app placeholder, and anything else is
// dropped.
kr::Ref<KRArrayRef> filterProxiesForHelperPlaceholders(KRArrayRef items) {
  kr::Ref<KRMutableArrayRef> kept = mutableArray();
  forEachItem(items, [&](const kr::Object* item) {
    const QBApplicationProxy* proxy = applicationProxy(item);
    const QBApplicationRecord* record = proxy ? proxy->correspondingApplicationRecord() : nullptr;
    if (record && record->isWebAppPlaceholder()) KRArrayAppendValue(kept.get(), item);
  });
  return frozen(kept.get());
}

void dispatchAsyncToCallbackQueueWithTransaction(const char* label, dispatch::Block block) {
  // The transaction (named by the label in the platform's form) keeps the
  // process from being ended as idle while the block waits.
  (void)label;
  // Begun before the block is queued. If this moved inside the block, the process would be
  // unprotected for as long as the block waited its turn.
  dwq_transaction_begin();
  QBApplicationWorkspace::callbackQueue().async([block = std::move(block)]() mutable {
    block();
    // Balances the begin above, one end for each queued block, and only after the work has
    // finished.
    dwq_transaction_end();
  });
}

bool QBApplicationWorkspaceRemoteObserver::messageObserversWithSelector(Event event, KRArrayRef apps,
                                                                        bool filterLaunchProhibited) const {
  // Null becomes an empty array here, so observers are handed a real array from this point on. The
  // new reference takes hold before the temporary empty array is released.
  kr::Ref<KRArrayRef> given(apps ? apps : emptyArray().get());
  // Both lists are prepared once, before the loop, so the filter runs and logs once per event
  // however many observers there are.
  kr::Ref<KRArrayRef> filtered = filterLaunchProhibited ? arrayByFilteringLaunchProhibitedAppsFrom(given.get()) : given;
  bool responded = false;
  for (const kr::Ref<const RZObject>& local : localObservers()) {
    const auto* observer = rz::cast<QBApplicationWorkspaceObserver>(local.get());
    if (!observer || !observer->respondsTo(event)) continue;
    // Set before deciding whether anything is sent. The result says that some observer answers the
    // event, not that one was called.
    responded = true;
    // An observer that opts in gets the full list, even an empty one; the others get the filtered
    // list and are skipped if it is empty. With 3 applications of which 1 is prohibited, the first
    // kind receives 3 and the second 2; with all 3 prohibited, the second kind is not called.
    if (observer->respondsTo(Event::observeLaunchProhibitedApps) && observer->observeLaunchProhibitedApps())
      send(*observer, event, given.get());
    else if (countOf(filtered.get()) > 0)
      send(*observer, event, filtered.get());
  }
  return responded;
}

// For events without a list. There is nothing to filter and no test for emptiness, so every
// observer that answers the event is called. An event that takes an array would be sent null
// through here.
bool QBApplicationWorkspaceRemoteObserver::messageObserversWithSelector(Event event) const {
  bool responded = false;
  for (const kr::Ref<const RZObject>& local : localObservers()) {
    const auto* observer = rz::cast<QBApplicationWorkspaceObserver>(local.get());
    if (!observer || !observer->respondsTo(event)) continue;
    responded = true;
    send(*observer, event, nullptr);
  }
  return responded;
}

// ---- The events -------------------------------------------------------------------------------------------

namespace {

// Runs work on the callback queue under a transaction, keeping the remote
// observer and the argument alive until it has run.
template <class F>
void hop(const char* label, const QBApplicationWorkspaceRemoteObserver* self, KRArrayRef argument, F work) {
  // The caller's references may be gone by the time the block runs, so the block captures counted
  // references instead of raw pointers. The work receives the observer as a parameter and must not
  // capture this by itself.
  kr::Ref<const QBApplicationWorkspaceRemoteObserver> keep(self);
  kr::Ref<KRArrayRef> held(argument);
  dispatchAsyncToCallbackQueueWithTransaction(label, [keep, held, work] { work(*keep, held.get()); });
}

// Each other local observer that answers the event gets it with the array
// unchanged.
void toEach(const QBApplicationWorkspaceRemoteObserver& self, Event event, KRArrayRef argument) {
  // Unlike messageObserversWithSelector, this neither filters nor skips an empty array, so
  // observers may be called with an empty list.
  for (const kr::Ref<const RZObject>& local : self.localObservers()) {
    const auto* observer = rz::cast<QBApplicationWorkspaceObserver>(local.get());
    if (observer && observer->respondsTo(event)) send(*observer, event, argument);
  }
}

}  // namespace

// Delivers the start event first and the helper placeholder event second, in one block, so an
// observer that answers both sees them in that order.
void QBApplicationWorkspaceRemoteObserver::applicationInstallsDidStart(KRArrayRef proxies) const {
  hop("com.orvane.quaybell.applicationInstallsDidStart", this, proxies,
      [](const QBApplicationWorkspaceRemoteObserver& self, KRArrayRef p) {
        QB_LOG_DEFAULT(_QBInstallLog(), "Quaybell observer: InstallsStarted %@", p);
        // Comes before delivery, so that lookups an observer makes from its callback happen after
        // the invalidation.
        _QBContextInvalidate();
        // The progress work below is skipped if no local observer answers the event.
        if (self.messageObserversWithSelector(Event::applicationInstallsDidStart, p)) {
          // Touch each proxy's install progress after delivery, off the
          // callback queue.
          kr::Ref<KRArrayRef> held(p);
          // The queue exists here because a true result needs a registered observer, which only an
          // instance with a table can have; such an instance also created the queue. The block
          // holds its own reference to the array, since the callback block may end first.
          self.progressSubscriptionsQueue_->async([held] {
            forEachItem(held.get(), [](const kr::Object* item) {
              // The returned progress is dropped on purpose: the call is made for its effect.
              if (const QBApplicationProxy* proxy = applicationProxy(item)) (void)proxy->installProgress();
            });
          });
        }
        kr::Ref<KRArrayRef> helpers = filterProxiesForHelperPlaceholders(p);
        // Filtering is switched off, so placeholders of launch-prohibited applications are
        // included. If there are no helpers, only observers that opted in to prohibited
        // applications are called, with an empty array.
        self.messageObserversWithSelector(Event::helperPlaceholdersInstalled, helpers.get(), false);
      });
}

// Takes bundle identifiers, not proxies as the neighbouring events do. They are turned into
// placeholder proxies on the callback queue, and observers receive those proxies.
void QBApplicationWorkspaceRemoteObserver::applicationInstallsDidChange(KRArrayRef bundleIdentifiers) const {
  hop("com.orvane.quaybell.applicationInstallsDidChange", this, bundleIdentifiers,
      [](const QBApplicationWorkspaceRemoteObserver& self, KRArrayRef identifiers) {
        QB_LOG_DEBUG(_QBInstallLog(), "Quaybell: observer: installProgress changed %@", identifiers);
        kr::Ref<KRMutableArrayRef> kept = mutableArray();
        // The temporary array from placeholderProxies lives until the whole forEachItem call has
        // ended, so the items stay valid throughout the loop.
        forEachItem(placeholderProxies(identifiers).get(), [&](const kr::Object* item) {
          const QBApplicationProxy* proxy = applicationProxy(item);
          kr::Ref<const _QBApplicationState> state = proxy ? proxy->appState() : nullptr;
          // Only proxies whose state is still a valid placeholder are reported. An identifier
          // whose state no longer says so is left out.
          if (state && state->isValid() && state->isPlaceholder()) KRArrayAppendValue(kept.get(), item);
        });
        // Runs even if nothing was kept, so the context is invalidated whether or not an observer
        // hears of the change.
        _QBContextInvalidate();
        // This test also covers observers that opted in to prohibited applications, which
        // messageObserversWithSelector would otherwise call with an empty list.
        if (countOf(kept.get()) > 0)
          self.messageObserversWithSelector(Event::applicationInstallsDidChange, frozen(kept.get()).get());
      });
}

// Defines an event method that runs on the callback queue. Method names both the member function
// and the enumerator, so the two must be spelled alike. Level is the name of a logging macro,
// which expands once it meets its arguments, and Text must contain one %@ for the array.
#define QB_FILTERED_ON_QUEUE(Method, Label, Level, Text, Invalidate)                                   \
  void QBApplicationWorkspaceRemoteObserver::Method(KRArrayRef proxies) const {                        \
    hop(Label, this, proxies, [](const QBApplicationWorkspaceRemoteObserver& self, KRArrayRef p) {     \
      Level(_QBInstallLog(), Text, p);                                                                 \
      if (Invalidate) _QBContextInvalidate();                                                          \
      self.messageObserversWithSelector(Event::Method, p);                                             \
    });                                                                                                \
  }

// Same steps, but on the caller's thread and without a transaction: observers have been called by
// the time the method returns. Such an event can overtake one that arrived earlier and is still
// waiting on the callback queue, for example a pause ahead of a will-install.
#define QB_FILTERED_HERE(Method, Text, Invalidate)                    \
  void QBApplicationWorkspaceRemoteObserver::Method(KRArrayRef proxies) const { \
    QB_LOG_DEFAULT(_QBInstallLog(), Text, proxies);                   \
    if (Invalidate) _QBContextInvalidate();                           \
    messageObserversWithSelector(Event::Method, proxies);             \
  }

// The last argument in these lists decides whether the context is invalidated before delivery.
// Pause, resume, cancel and prioritize leave it alone, while state, icon and policy changes
// invalidate it. The two failure events are logged as errors.
QB_FILTERED_ON_QUEUE(applicationInstallsDidUpdateIcon, "com.orvane.quaybell.applicationInstallsDidUpdateIcon",
                     QB_LOG_DEFAULT, "Quaybell observer: IconsUpdated %@", true)
QB_FILTERED_ON_QUEUE(applicationsWillInstall, "com.orvane.quaybell.applicationsWillInstall", QB_LOG_DEFAULT,
                     "Quaybell observer: Will install %@", true)
QB_FILTERED_ON_QUEUE(applicationsDidFailToInstall, "com.orvane.quaybell.applicationsDidFailToInstall", QB_LOG_ERROR,
                     "Quaybell observer: Apps Failed be installed: %@", true)
QB_FILTERED_ON_QUEUE(applicationsWillUninstall, "com.orvane.quaybell.applicationsWillUninstall", QB_LOG_DEFAULT,
                     "Quaybell observer: Will uninstall %@", true)
QB_FILTERED_ON_QUEUE(applicationsDidFailToUninstall, "com.orvane.quaybell.applicationsDidFailToUninstall",
                     QB_LOG_ERROR, "Quaybell observer: Apps Failed be Uninstalled: %@", false)
QB_FILTERED_ON_QUEUE(applicationsDidChangePersonas, "com.orvane.quaybell.applicationsDidChangePersonas",
                     QB_LOG_DEFAULT, "Quaybell observer: applicationsDidChangePersonas %@", true)

QB_FILTERED_HERE(applicationInstallsDidPause, "Quaybell observer: PAUSE %@", false)
QB_FILTERED_HERE(applicationInstallsDidResume, "Quaybell observer: RESUME %@", false)
QB_FILTERED_HERE(applicationInstallsDidCancel, "Quaybell observer: CANCEL %@", false)
QB_FILTERED_HERE(applicationInstallsDidPrioritize, "Quaybell observer: PRIORITIZE %@", false)
QB_FILTERED_HERE(applicationStateDidChange, "Quaybell observer: StateChange %@", true)
QB_FILTERED_HERE(applicationIconDidChange, "Quaybell observer: IconChange %@", true)
QB_FILTERED_HERE(fleetwardPolicyDidChange, "Quaybell observer: fleetwardPolicyDidChange %@", true)

#undef QB_FILTERED_ON_QUEUE
#undef QB_FILTERED_HERE

void QBApplicationWorkspaceRemoteObserver::applicationsDidUninstall(KRArrayRef proxies) const {
  hop("com.orvane.quaybell.applicationsDidUninstall", this, proxies,
      [](const QBApplicationWorkspaceRemoteObserver& self, KRArrayRef p) {
        QB_LOG_DEFAULT(_QBInstallLog(), "Quaybell observer: Uninstalled %@", p);
        _QBContextInvalidate();
        self.messageObserversWithSelector(Event::applicationsDidUninstall, p);
        // Worked out after the uninstall event has been delivered. An item whose record can no
        // longer be found is left out of the helper list.
        kr::Ref<KRArrayRef> helpers = filterProxiesForHelperPlaceholders(p);
        self.messageObserversWithSelector(Event::helperPlaceholdersUninstalled, helpers.get(), false);
      });
}

// Runs on the caller's thread. Plugins go through toEach, so the launch-prohibited filter does not
// apply, and only observers that declared this optional method are called.
void QBApplicationWorkspaceRemoteObserver::pluginsDidInstall(KRArrayRef plugins) const {
  QB_LOG_DEFAULT(_QBInstallLog(), "Quaybell observer: Installed plugins %@", plugins);
  _QBContextInvalidate();
  toEach(*this, Event::pluginsDidInstall, plugins);
}

void QBApplicationWorkspaceRemoteObserver::pluginsWillUninstall(KRArrayRef plugins) const {
  QB_LOG_DEFAULT(_QBInstallLog(), "Quaybell observer: Plugins will be removed: %@", plugins);
  toEach(*this, Event::pluginsWillUninstall, plugins);
}

void QBApplicationWorkspaceRemoteObserver::pluginsDidUninstall(KRArrayRef plugins) const {
  QB_LOG_DEFAULT(_QBInstallLog(), "Quaybell observer: Uninstalled plugins %@", plugins);
  toEach(*this, Event::pluginsDidUninstall, plugins);
}

// Has its own loop because send carries an array and this event carries a bool. Delivery is on the
// caller's thread.
void QBApplicationWorkspaceRemoteObserver::networkUsageChanged(bool usingNetwork) const {
  QB_LOG_DEFAULT(_QBInstallLog(), "Quaybell observer: NetworkUsageChanged using network: %s", usingNetwork ? "YES" : "NO");
  for (const kr::Ref<const RZObject>& local : localObservers()) {
    const auto* observer = rz::cast<QBApplicationWorkspaceObserver>(local.get());
    if (observer && observer->respondsTo(Event::networkUsageChanged)) observer->networkUsageChanged(usingNetwork);
  }
}

void QBApplicationWorkspaceRemoteObserver::databaseWasRebuilt() const {
  // Does by hand what hop does for events with an array: the counted reference keeps this object
  // alive until the block has run.
  kr::Ref<const QBApplicationWorkspaceRemoteObserver> keep(this);
  dispatchAsyncToCallbackQueueWithTransaction("com.orvane.quaybell.databaserebuilt", [keep] {
    QB_LOG_DEFAULT(_QBInstallLog(), "Quaybell observer: databaseWasRebuilt");
    _QBContextInvalidate();
    // Uses the overload without an array, so the event is not dropped for having an empty list.
    keep->messageObserversWithSelector(Event::databaseWasRebuilt);
  });
}

void QBApplicationWorkspaceRemoteObserver::applicationInstallsArePrioritized(KRArrayRef prioritized,
                                                                             KRArrayRef paused) const {
  QB_LOG_DEBUG(_QBInstallLog(), "Quaybell observer: Catchup Callback");
  QB_LOG_DEBUG(_QBInstallLog(), "Quaybell observer: Prioritized apps: %@", prioritized);
  QB_LOG_DEBUG(_QBInstallLog(), "Quaybell observer: Paused apps: %@", paused);
  // These are plain pointers, kept valid by the strong references in live. That vector has to stay
  // in scope until the last receiver has been called.
  std::vector<const QBApplicationWorkspaceObserver*> receivers;
  std::vector<kr::Ref<const RZObject>> live = localObservers();
  for (const kr::Ref<const RZObject>& local : live) {
    const auto* observer = rz::cast<QBApplicationWorkspaceObserver>(local.get());
    if (observer && observer->respondsTo(Event::applicationInstallsArePrioritized)) receivers.push_back(observer);
  }
  // Leaves before any proxy lookup when nobody would receive the result.
  if (receivers.empty()) return;
  // Turns identifiers into proxies in order. Entries that are not strings are skipped silently,
  // and an identifier without a valid proxy is logged and dropped, so the result may be shorter
  // than the input.
  auto validProxies = [](KRArrayRef identifiers) {
    kr::Ref<KRMutableArrayRef> proxies = mutableArray();
    forEachItem(identifiers, [&](const kr::Object* item) {
      if (!item || item->typeID() != KRStringGetTypeID()) return;
      auto identifier = static_cast<KRStringRef>(static_cast<const void*>(item));
      QBApplicationProxy::Ref proxy = QBApplicationProxy::applicationProxyForIdentifier(identifier);
      if (proxy && proxy->appState()->isValid())
        KRArrayAppendValue(proxies.get(), proxy.get());
      else
        QB_LOG_ERROR(_QBInstallLog(),
                     "Couldn't instantiate valid proxy for %@ when processing active installs, got %@", identifier,
                     proxy.get());
    });
    return frozen(proxies.get());
  };
  // Both lists are resolved once, so each receiver gets the same two arrays. They are delivered
  // even when empty, and no launch-prohibited filter is applied.
  kr::Ref<KRArrayRef> first = validProxies(prioritized);
  kr::Ref<KRArrayRef> second = validProxies(paused);
  for (const QBApplicationWorkspaceObserver* observer : receivers)
    observer->applicationInstallsArePrioritized(first.get(), second.get());
}

// Logs on arrival, then checks each item again on the callback queue. Observers get freshly
// looked-up proxies of the items that pass, not the ones handed in.
void QBApplicationWorkspaceRemoteObserver::applicationsDidInstall(KRArrayRef proxies) const {
  QB_LOG_DEFAULT(_QBInstallLog(), "Received applicationsDidInstall:%@", proxies);
  hop("com.orvane.quaybell.applicationsDidInstall", this, proxies,
      [](const QBApplicationWorkspaceRemoteObserver& self, KRArrayRef given) {
        // Must come before the lookups below, which are meant to reflect the install that has just
        // finished.
        _QBContextInvalidate();
        kr::Ref<KRUUIDRef> knowledge;
        kr::Ref<KRNumberRef> sequence;
        QBApplicationWorkspace::defaultWorkspace()->getKnowledgeUUID(&knowledge, &sequence);
        kr::Ref<KRStringRef> message = kr::adopt(KRStringCreateWithFormat(
            nullptr, nullptr, KRSTR("Quaybell observer: Installed %@ {%@ %@}"), given, knowledge.get(), sequence.get()));
        // Set before validation and delivery, so the message is in place while observer callbacks
        // run. It names the given proxies together with the knowledge UUID and sequence number.
        _QBSetCrashMessage(message.get());

        kr::Ref<KRMutableArrayRef> kept = mutableArray();
        forEachItem(given, [&](const kr::Object* item) {
          const auto* bundle = rz::cast<QBBundleProxy>(item);
          KRStringRef identifier = bundle ? bundle->bundleIdentifier() : nullptr;
          // Without an identifier there is nothing to look up, so the item is dropped. This also
          // covers items that are not bundle proxies.
          if (!identifier) {
            QB_LOG_ERROR(_QBDefaultLog(), "QBApplicationProxy %@ is invalid (has nil identifier)", item);
            return;
          }
          QBApplicationProxy::Ref fresh = QBApplicationProxy::applicationProxyForIdentifier(identifier, false);
          // Three things are required: the lookup found a proxy, its state says installed, and its
          // URL gives a path. Whether the path exists on disk is tested separately below.
          const bool valid = fresh && fresh->appState()->isInstalled() && !pathOf(fresh->bundleURL()).empty();
          // The lookup itself refuses a bundle whose folder is gone; such a
          // bundle is a failed validation, not an invalid proxy.
          KRURLRef url = valid ? fresh->bundleURL() : bundle->bundleURL();
          const std::string path = pathOf(url);
          // A failed lookup is an invalid proxy if the given bundle has no path or its path is not
          // missing. If the path is missing, the item passes on to the next test and is recorded
          // as a failed validation instead.
          if (!valid && (path.empty() || !pathIsMissing(path))) {
            QB_LOG_ERROR(_QBDefaultLog(), "QBApplicationProxy %@ is invalid", item);
            return;
          }
          // Reached by valid proxies too. If fresh reports an installed application whose folder
          // has been deleted, the item ends here: the failure is recorded as an install step and
          // observers are not told about it.
          if (pathIsMissing(path)) {
            QB_LOG_ERROR(_QBDefaultLog(), "App validation Failed: bundle path does not exist %@", url);
            _QBLogStepAsync(nullptr, false, identifier,
                            KRSTR("App validation failed, ignoring didInstall notification for %@"), identifier);
            return;
          }
          // Success is recorded per application before observers are called, so the step shows
          // that validation passed, not that delivery happened.
          _QBLogStepAsync(nullptr, true, identifier, KRSTR("applicationsDidInstall %@"), identifier);
          // Appends the new proxy rather than the given item, so observers see the state found
          // after the invalidation.
          KRArrayAppendValue(kept.get(), fresh.get());
        });
        // Items that failed are simply absent. If none passed, the list is empty and only
        // observers that opted in to launch-prohibited applications are called.
        self.messageObserversWithSelector(Event::applicationsDidInstall, frozen(kept.get()).get());
        // Requested after delivery, and with a delay, so the message remains for a while after the
        // callbacks have returned.
        _QBClearCrashMessageAfterDelay(2.0);
      });
}
