// QBTemplateApplicationActions.cpp — the actions service the UI agent serves
// for template applications: the endpoint request, the shared listener, one
// manager per connection, the creation interface and its seven operations.
#include "Quaybell/TemplateApplications/QBTemplateApplicationActions.h"

#include "DWQ/DWQ.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZFileManager.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "System/ProtectedBundles.h"
#include "System/Sandbox.h"
#include "TemplateApplications/QBTemplateApplicationSupport.h"
#include "Quaybell/base/QBServiceArguments.h"
#include "base/QBServiceTable.h"
#include "launch/QBTemplateApplicationCall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include "TemplateApplications/QBBodies.h"

RZ_REGISTER_CLASS(_QBTemplateApplicationActionsManagerListener, RZObject);
RZ_REGISTER_CLASS(_QBTemplateApplicationActionsManager, RZObject);

// The endpoint request and the listener both ask for this entitlement, so a client is tested once
// when it asks where to connect and again when it connects.
const KRStringRef kQBClientAllowedToCreateOrUpdateTemplateApplicationsEntitlement =
    KRSTR("com.orvane.private.quaybell.templateapp.creation");

using namespace Quaybell::TemplateApps;

namespace {

const Log::Handle* log() { return _QBTemplateAppLog(); }

// The service's name in its refusals.
constexpr std::string_view kService = "templateapp";

// Gives a KR handle the object form that reply places take. Callers test the handle first and put
// null in the place themselves when there is nothing to send.
template <class T>
kr::Ref<const kr::Object> value(T handle) {
  return kr::Ref<const kr::Object>(rz::object(handle));
}

// Fills in a general template error when a step failed without giving a reason. Without it a
// failure reply could have null in its error place, and the client could not tell it from a
// success with no value.
kr::Ref<const RZError> orNoErrorStatus(kr::Ref<const RZError> error) {
  return error ? error : QB_TEMPLATE_ERROR(RZOSStatusErrorDomain, kQBTemplateDirectoryErr, nullptr, nullptr, nullptr, nullptr);
}

// The reply of a (UUID, error) operation.
void replyUUID(RZDWQReply& reply, KRUUIDRef uuid, const RZError* error) {
  reply({uuid ? value(uuid) : nullptr, error ? kr::Ref<const kr::Object>(error) : nullptr});
}

// Logs the outcome of create, finalize or update ("<operation>: success, …"
// or "<operation>: failed, …") and replies with the UUID or the error.
void replyOutcome(const char* operation, bool ok, const _QBTemplateApplication* app, KRURLRef url,
                  kr::Ref<const RZError> error, RZDWQReply& reply) {
  // `app` is read only under `ok`, which the operations set to true only with a template at hand;
  // on failure it may be null. An error left over from a step that still succeeded is dropped
  // here.
  if (ok) {
    QB_LOG_INFO(log(), "%{public}s: success, appUUID=%{public}@ url=%{private}@", operation,
                uuidString(app->applicationUUID()).get(), url);
    replyUUID(reply, app->applicationUUID(), nullptr);
    return;
  }
  error = orNoErrorStatus(std::move(error));
  QB_LOG_INFO(log(), "%{public}s: failed, error=%{public}@ url=%{private}@", operation, error.get(), url);
  replyUUID(reply, nullptr, error.get());
}

// Why a caller is refused (logged) and the error its reply carries; no
// reason when it is not refused.
struct Refusal {
  const char* reason = nullptr;
  kr::Ref<const RZError> error;
  // Only the reason decides. A default-made Refusal means "go on", which lets callers write `if
  // (Refusal refusal = ...)` and use the result in the same statement.
  explicit operator bool() const noexcept { return reason != nullptr; }
};

// The failure reply of an operation whose reply has `count` places: the
// error in the last, null elsewhere.
RZDWQArguments failureReply(size_t count, const RZError* error) {
  // The places start out null, so only the last needs setting. For a listing, count 4 gives {null,
  // null, null, error}; for a create, count 2 gives {null, error}. The count must match the reply
  // declared for the selector.
  RZDWQArguments arguments(count);
  if (count > 0 && error) arguments.back() = kr::Ref<const kr::Object>(error);
  return arguments;
}

// Refuses the caller of `request` on the one refusal path: the refusal line
// names the caller by its audit token, and the reply carries the refusal's
// error.
void refuseCaller(const audit_token_t& token, std::string_view request, const Refusal& refusal, size_t replyCount,
                  RZDWQReply& reply) {
  // Process and user are both taken from the audit token, so the line names the same caller that
  // the checks judged.
  Quaybell::refuse(*log(), kService, audit_token_to_pid(token), audit_token_to_euid(token), request, refusal.reason,
                   reply, failureReply(replyCount, refusal.error.get()));
}

// The caller's team by the override rule must be the bundle's recorded
// creator team.
Refusal teamRefusal(const _QBTemplateApplication& app, const audit_token_t& token, KRDictionaryRef options) {
  // The options take part because the override rule may name another team than the one the token
  // shows.
  auto requester = kr::adopt(teamIdentifierForAuditTokenWithOverride(&token, options));
  // `info` must stay in scope until the comparison below: the dictionaries and the recorded team
  // are borrowed from inside it and are not retained here.
  kr::Ref<KRPropertyListRef> info = app.infoPList(nullptr);
  KRDictionaryRef infoDictionary = asRZDictionary(info.get());
  KRDictionaryRef parameters =
      infoDictionary ? asRZDictionary(KRDictionaryGetValue(infoDictionary, _kQBApplicationTemplateApplicationParametersKey))
                     : nullptr;
  KRStringRef recorded = parameters ? asRZString(KRDictionaryGetValue(parameters, KRSTR("teamIdentifier"))) : nullptr;
  // Both teams must be present. If the caller has no team, or the Info.plist has no parameters or
  // no recorded team, the answer is a refusal; two missing teams do not count as equal.
  if (requester && recorded && KREqual(requester.get(), recorded)) return {};
  return {"its team is not the team that created the template application",
          QB_TEMPLATE_STATUS(kQBPermissionErr,
                             "The application updating a template application must have the same team identifier as "
                             "the application that created the application.")};
}

// The caller on whose behalf the agent acts may write where the operation
// writes: it runs as this process's user (or as root), and its sandbox
// allows "file-write-data" on the target. `inParent` checks the folder the
// target is made in. A bundle protected since its finalize is judged by its
// folder: that protection is the template's own, and an update lifts it.
Refusal writeRefusal(const audit_token_t& token, KRURLRef target, bool inParent) {
  const uid_t euid = audit_token_to_euid(token);
  std::string path = textOf(pathOf(target));
  // Root passes the user test but still has to pass the sandbox check below. An empty or relative
  // path is refused here, which also means that the search for a slash further down finds one.
  bool allowed = (euid == ::geteuid() || euid == 0) && !path.empty() && path[0] == '/';
  if (allowed) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Trailing slashes are gone by now. Otherwise "/a/T.app/" would be cut to "/a/T.app" below,
    // which is the bundle and not its folder. A lone "/" is kept as it is.
    const std::optional<std::string> resolved = sys::resolveSandboxPath(path);
    // The two are equal only when the target is itself the protected bundle. A target that merely
    // lies inside one is still judged by its own path.
    if (!inParent && resolved && sys::protectedBundleContaining(*resolved) == resolved) inParent = true;
    if (inParent) {
      // "/a/T.app" becomes "/a". For "/T.app" the slash is at 0, and cutting there would leave an
      // empty path, so the root is named outright.
      const size_t slash = path.rfind('/');
      path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
    // sandbox_check returns 0 when the operation is allowed, and a nonzero value both for a denial
    // and for a failed check, so a failed check refuses as well.
    allowed = sandbox_check_by_audit_token(token, "file-write-data", SANDBOX_FILTER_PATH, path.c_str()) == 0;
  }
  if (allowed) return {};
  return {"it may not write where the operation writes",
          QB_TEMPLATE_STATUS(kQBPermissionErr,
                             "The calling process may not write where this template application operation writes.")};
}

// A finalize or an update changes a template of the caller's team only, and
// only where the caller may write.
Refusal changeRefusal(const _QBTemplateApplication& app, const audit_token_t& token, KRDictionaryRef options) {
  // The team is judged first, so a caller from another team gets the team error even if it could
  // not write there either. The bundle already exists for these operations, hence `false`: the
  // check is on the bundle and not on its folder.
  if (Refusal refusal = teamRefusal(app, token, options)) return refusal;
  return writeRefusal(token, app.url(), false);
}

// Whether the caller of a finalize or an update (`request`) is refused the
// change of `app` (then refused on the one path); no template, no refusal.
bool refusedChange(const audit_token_t& token, const char* request, const _QBTemplateApplication* app,
                   KRDictionaryRef options, RZDWQReply& reply) {
  // With no template the caller goes on, and its own failure path then reports why the template
  // could not be made. When this returns true the reply has already been sent, so the operation
  // must return without replying again. The 2 is the (UUID, error) reply.
  const Refusal refusal = app ? changeRefusal(*app, token, options) : Refusal{};
  if (refusal) refuseCaller(token, request, refusal, 2, reply);
  return bool(refusal);
}

// The refusal of a caller without the override entitlement, which listing
// and deleting records need.
Refusal overrideRefusal() {
  return {"it lacks the override entitlement", orNoErrorStatus(nullptr)};
}

// A handler that hands its call, with its arguments read as the interface
// declares them, to the connection's manager; a call on a connection without
// one is refused and answered with empty values.
template <class Operation>
RZDWQHandler forManager(const char* selector, size_t replyCount, Operation operation) {
  // `selector` is kept as a bare pointer in a handler that lives as long as the interface, so it
  // must be a string that lasts as long. `replyCount` is used when there is no manager to ask and
  // must match the reply declared for the selector.
  return [selector, replyCount, operation](RZDWQConnection& connection, RZDWQArguments arguments, RZDWQReply reply) {
    // This reference keeps the manager alive while the operation runs, even if the connection is
    // invalidated and lets go of its exported object meanwhile.
    kr::Ref<const kr::Object> exported = connection.exportedObject();
    const auto* manager = rz::cast<_QBTemplateApplicationActionsManager>(exported.get());
    if (!manager)
      return Quaybell::refuse(*log(), kService, connection, selector, "the connection has no template manager", reply,
                              RZDWQArguments(replyCount));
    // The arguments are moved into a reader that the operation borrows for the call, so handles
    // taken from it must be retained if they are to be used after the operation returns.
    operation(*manager, Quaybell::ServiceArguments(std::move(arguments)), std::move(reply));
  };
}

class ListenerDelegate final : public RZDWQListenerDelegate {
 public:
  explicit ListenerDelegate(_QBTemplateApplicationActionsManagerListener* owner) : owner_(owner) {}
  bool shouldAcceptNewConnection(RZDWQListener& listener, RZDWQConnection& connection) override {
    return owner_->shouldAcceptNewConnection(&listener, &connection);
  }

 private:
  _QBTemplateApplicationActionsManagerListener* owner_;  // lives as long as the process
};

// The logging handlers of a served connection.
void installServedHandlers(RZDWQConnection* connection, std::function<void()> onInvalidation) {
  // The pid and the address are taken now as plain values, so that the invalidation handler can
  // log them without reaching into a connection that is being torn down.
  const pid_t pid = connection->processIdentifier();
  const void* identity = connection;
  kr::Ref<RZDWQConnection> held(connection);
  // An interrupted client connection is not kept for reuse. Invalidating it leads on to the
  // invalidation handler, where the state that belongs to the connection is dropped.
  connection->setInterruptionHandler([identity, pid, held]() {
    QB_LOG_DEBUG(log(), "Interruption on client connection %{public}p, pid=%{public}d, so invalidating connection.",
                 identity, int(pid));
    held->invalidate();
  });
  connection->setInvalidationHandler([identity, pid, onInvalidation = std::move(onInvalidation)]() {
    QB_LOG_DEBUG(log(), "Invalidation on client connection %{public}p, pid=%{public}d, so invalidating connection.",
                 identity, int(pid));
    if (onInvalidation) onInvalidation();
  });
}

}  // namespace

// ---- The interface ------------------------------------------------------------------------

const RZDWQInterface* _QBGetQBTemplateApplicationCreationInterface() {
  // Built once, on first use, and shared by the connections served here. This works because the
  // handlers hold no per-connection state: they find their manager through the connection that the
  // call came in on.
  static const kr::Ref<RZDWQInterface> made = [] {
    kr::Ref<RZDWQInterface> i = RZDWQInterface::interfaceWithProtocol("QBTemplateApplicationCreationInterface");
    const RZClass *url = RZClass::url(), *string = RZClass::string(), *dictionary = RZClass::dictionary(),
                  *array = RZClass::array(), *uuid = RZClass::uuid(), *number = RZClass::number(),
                  *error = RZError::staticClass();
    // The first list gives the argument classes in call order and the inner list gives the reply
    // places. The indices in setClasses, the a.get calls and the reply counts below all rest on
    // this order, so a change here must be carried through to them.
    i->addSelector(kQBTemplateCreateSelector, {url, string, string, string, dictionary, array, dictionary},
                   {{uuid, error}});
    i->addSelector(kQBTemplateUpdateSelector, {url, string, array, dictionary, dictionary}, {{uuid, error}});
    i->addSelector(kQBTemplateFinalizeSelector, {url, dictionary}, {{uuid, error}});
    i->addSelector(kQBTemplateValidateSelector, {url, dictionary}, {{uuid, number, error}});
    i->addSelector(kQBTemplateDeleteSelector, {uuid, dictionary}, {{url, error}});
    i->addSelector(kQBTemplateListSelector, {dictionary}, {{uuid, url, dictionary, error}});
    i->addSelector(kQBTemplateGetInformationSelector, {uuid, dictionary},
                   {{_QBTemplateApplication::staticClass(), dictionary, error}});
    // The property-list set P and the Info set I.
    const kr::Ref<KRSetRef> p = rz::classSet({RZClass::array(), RZClass::data(), RZClass::date(), RZClass::dictionary(),
                                              RZClass::null(), RZClass::number(), RZClass::set(), RZClass::string(),
                                              RZClass::uuid(), RZClass::url()});
    // Narrower than the property-list set: dates, nulls, sets, UUIDs and URLs are not in it. It is
    // used where values go into, or come from, a template's Info dictionary.
    const kr::Ref<KRSetRef> info =
        rz::classSet({RZClass::array(), RZClass::data(), RZClass::dictionary(), RZClass::number(), RZClass::string()});
    // Arguments are arrays of strings.
    const kr::Ref<KRSetRef> strings = rz::classSet({RZClass::array(), RZClass::string()});
    // Indices count from zero, and the last parameter tells a reply place (true) from an argument
    // (false). For create, 4 is the Info keys, 5 the arguments and 6 the options.
    i->setClasses(p, kQBTemplateCreateSelector, 6, false);
    i->setClasses(info, kQBTemplateCreateSelector, 4, false);
    i->setClasses(strings, kQBTemplateCreateSelector, 5, false);
    i->setClasses(p, kQBTemplateUpdateSelector, 4, false);
    i->setClasses(strings, kQBTemplateUpdateSelector, 2, false);
    // Update's additional items are Info-dictionary entries.
    i->setClasses(info, kQBTemplateUpdateSelector, 3, false);
    i->setClasses(p, kQBTemplateFinalizeSelector, 1, false);
    i->setClasses(p, kQBTemplateValidateSelector, 1, false);
    // Place 2 of the listing's reply is the vault record, after the UUID and the bundle URL.
    i->setClasses(p, kQBTemplateListSelector, 2, true);
    i->setClasses(p, kQBTemplateGetInformationSelector, 1, false);
    // The same index appears twice for this selector: argument 1 is the options, while reply place
    // 1 is the record sent back.
    i->setClasses(info, kQBTemplateGetInformationSelector, 1, true);
    // A listing sends one partial reply per record and then a closing one, so its reply has to be
    // declared as streamed for doListApplications to use reply.part.
    i->setStreamedReply(kQBTemplateListSelector);

    using M = _QBTemplateApplicationActionsManager;
    using A = Quaybell::ServiceArguments;
    // Each registration repeats the selector and the number of reply places, and the lambda reads
    // the arguments by position with the types declared above.
    i->setHandler(kQBTemplateCreateSelector,
                  forManager(kQBTemplateCreateSelector, 2, [](const M& m, const A& a, RZDWQReply r) {
                    m.doCreateTemplateApplication(a.get<KRURLRef>(0), a.get<KRStringRef>(1), a.get<KRStringRef>(2),
                                                  a.get<KRStringRef>(3), a.get<KRDictionaryRef>(4),
                                                  a.get<KRArrayRef>(5), a.get<KRDictionaryRef>(6), std::move(r));
                  }));
    i->setHandler(kQBTemplateUpdateSelector,
                  forManager(kQBTemplateUpdateSelector, 2, [](const M& m, const A& a, RZDWQReply r) {
                    m.doUpdateTempateApplication(a.get<KRURLRef>(0), a.get<KRStringRef>(1), a.get<KRArrayRef>(2),
                                                 a.get<KRDictionaryRef>(3), a.get<KRDictionaryRef>(4), std::move(r));
                  }));
    i->setHandler(kQBTemplateFinalizeSelector,
                  forManager(kQBTemplateFinalizeSelector, 2, [](const M& m, const A& a, RZDWQReply r) {
                    m.doFinalizeTemplateApplication(a.get<KRURLRef>(0), a.get<KRDictionaryRef>(1), std::move(r));
                  }));
    i->setHandler(kQBTemplateValidateSelector,
                  forManager(kQBTemplateValidateSelector, 3, [](const M& m, const A& a, RZDWQReply r) {
                    m.doValidateTemplateApplication(a.get<KRURLRef>(0), a.get<KRDictionaryRef>(1), std::move(r));
                  }));
    i->setHandler(kQBTemplateDeleteSelector,
                  forManager(kQBTemplateDeleteSelector, 2, [](const M& m, const A& a, RZDWQReply r) {
                    m.doDeleteApplicationInformation(a.get<KRUUIDRef>(0), a.get<KRDictionaryRef>(1), std::move(r));
                  }));
    i->setHandler(kQBTemplateListSelector,
                  forManager(kQBTemplateListSelector, 4, [](const M& m, const A& a, RZDWQReply r) {
                    m.doListApplications(a.get<KRDictionaryRef>(0), std::move(r));
                  }));
    // The three reply places are the template object, its record and the error.
    i->setHandler(kQBTemplateGetInformationSelector,
                  forManager(kQBTemplateGetInformationSelector, 3, [](const M& m, const A& a, RZDWQReply r) {
                    m.doGetApplicationInformation(a.get<KRUUIDRef>(0), a.get<KRDictionaryRef>(1), std::move(r));
                  }));
    return i;
  }();
  return made.get();
}

// ---- The listener -------------------------------------------------------------------------

_QBTemplateApplicationActionsManagerListener* _QBTemplateApplicationActionsManagerListener::sharedListener() {
  // The static makes one listener for the process, even if several threads ask at once. The object
  // is not reachable by other threads until the initializer returns, so its fields are set here
  // without the lock.
  static _QBTemplateApplicationActionsManagerListener* const shared = [] {
    auto* made = new _QBTemplateApplicationActionsManagerListener();  // lives as long as the process
    made->listener_ = RZDWQListener::anonymousListener();
    // The delegate is in place before the listener is activated, so that no client can connect
    // while there is nobody to accept or turn it away. The delegate keeps a plain pointer to
    // `made`, which is why that object must not be deleted.
    made->listener_->setDelegate(std::make_shared<ListenerDelegate>(made));
    made->listener_->activate();
    made->endpoint_ = made->listener_->endpoint();
    return made;
  }();
  return shared;
}

// The lock guards against invalidate() clearing the field at the same moment. The caller gets its
// own reference, which stays valid after the field is cleared. The result is null once the
// listener has been invalidated.
kr::Ref<const RZDWQListenerEndpoint> _QBTemplateApplicationActionsManagerListener::endpoint() const {
  std::lock_guard<std::mutex> guard(lock_);
  return endpoint_;
}

dwq_endpoint_t _QBTemplateApplicationActionsManagerListener::dwqendpoint() const {
  std::lock_guard<std::mutex> guard(lock_);
  return endpoint_ ? endpoint_->dwqEndpoint() : nullptr;  // kept as long as the listener serves
}

// The listener is stopped before the lock is taken, so whatever it calls back during that step can
// still ask for the endpoint without waiting on this thread.
void _QBTemplateApplicationActionsManagerListener::invalidate() {
  if (listener_) listener_->invalidate();
  std::lock_guard<std::mutex> guard(lock_);
  endpoint_.reset();
}

bool _QBTemplateApplicationActionsManagerListener::shouldAcceptNewConnection(RZDWQListener* listener,
                                                                            RZDWQConnection* connection) {
  if (!listener || !connection) return false;
  const audit_token_t token = connection->auditToken();
  // This process itself may connect without the entitlement; other callers need it. The pid
  // compared comes from the connection's audit token.
  if (_QBCheckEntitlementForRZDWQConnection(connection, kQBClientAllowedToCreateOrUpdateTemplateApplicationsEntitlement) ||
      audit_token_to_pid(token) == ::getpid()) {
    (void)_QBTemplateApplicationActionsManager::templateActionManagerForConnection(connection);
    // The manager, the interface and the handlers are set before activation, so the first message
    // already finds them. The reference returned above is dropped on purpose: the connection holds
    // the manager as its exported object.
    connection->activate();
    return true;
  }
  QB_LOG_ERROR(log(),
               "ERROR: Prohibiting application pid=%{public}ld from creating or updating template application; likely "
               "missing %@ entitlement.",
               long(connection->processIdentifier()), kQBClientAllowedToCreateOrUpdateTemplateApplicationsEntitlement);
  Quaybell::logRefusal(*log(), kService, "a connection", *connection, "it lacks the creation entitlement");
  return false;
}

// ---- The manager --------------------------------------------------------------------------

struct _QBTemplateApplicationActionsManager::State {
  std::mutex lock;  // guards connection; nothing nests inside
  // The connection holds the manager as its exported object, and through this field the manager
  // holds the connection. Clearing the field on invalidation breaks that ring, so both can be
  // freed.
  kr::Ref<RZDWQConnection> connection;
};

_QBTemplateApplicationActionsManager::~_QBTemplateApplicationActionsManager() = default;

// Ties a new manager to an accepted connection that has not been activated yet. With a null
// connection it returns a manager that has state but no connection and no audit token taken from a
// caller.
kr::Ref<_QBTemplateApplicationActionsManager> _QBTemplateApplicationActionsManager::templateActionManagerForConnection(
    RZDWQConnection* connection) {
  auto manager = kr::Ref<_QBTemplateApplicationActionsManager>::adopt(new _QBTemplateApplicationActionsManager());
  manager->state_ = std::make_shared<State>();
  if (!connection) return manager;
  connection->setExportedObject(manager.get());
  connection->setExportedInterface(_QBGetQBTemplateApplicationCreationInterface());
  // The handler belongs to the connection, so it holds the state weakly: it must not keep the
  // state alive by itself, and it does nothing if the manager has already gone.
  std::weak_ptr<State> state = manager->state_;
  installServedHandlers(connection, [state] {
    if (std::shared_ptr<State> s = state.lock()) {
      std::lock_guard<std::mutex> guard(s->lock);
      s->connection.reset();
    }
  });
  manager->state_->connection = kr::Ref<RZDWQConnection>(connection);
  // The token is copied once, when the connection is set up. Refusals, write checks and the making
  // of templates use this copy, so they keep naming the same caller after the connection has been
  // invalidated.
  manager->auditToken_ = connection->auditToken();
  return manager;
}

// Returns null when the given token lacks the entitlement or when no connection to the new
// listener's endpoint can be made. `endpoint` is written only on success, so a caller must look at
// the result before using it.
kr::Ref<RZDWQConnection> _QBTemplateApplicationActionsManager::createTemplateActionsManagerListeningConnection(
    const audit_token_t* token, kr::Ref<const RZDWQListenerEndpoint>* endpoint) {
  QB_LOG_DEBUG(log(), "createTemplateActionsManagerListeningConnection, tokenPid=%{public}d",
               token ? int(audit_token_to_pid(*token)) : 0);
  if (token && !_QBCheckEntitlementForAuditToken(token, kQBClientAllowedToCreateOrUpdateTemplateApplicationsEntitlement))
    return nullptr;
  kr::Ref<RZDWQListener> listener = RZDWQListener::anonymousListener();
  kr::Ref<RZDWQConnection> connection = RZDWQConnection::initWithListenerEndpoint(listener->endpoint().get());
  if (!connection) return nullptr;
  kr::Ref<_QBTemplateApplicationActionsManager> manager = templateActionManagerForConnection(nullptr);
  // The manager was made without a connection, so the exported object, interface and handlers that
  // templateActionManagerForConnection would have set are set here, before the connection is
  // resumed.
  connection->setExportedObject(manager.get());
  connection->setExportedInterface(_QBGetQBTemplateApplicationCreationInterface());
  installServedHandlers(connection.get(), [manager] { const_cast<_QBTemplateApplicationActionsManager&>(*manager).invalidate(); });
  connection->resume();
  if (endpoint) *endpoint = listener->endpoint();
  listener->activate();
  return connection;
}

// The reference is copied under the lock and returned after it is released, so callers can use the
// connection while another thread clears the field. It is null after an invalidation.
kr::Ref<RZDWQConnection> _QBTemplateApplicationActionsManager::connection() const {
  if (!state_) return nullptr;
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->connection;
}

bool _QBTemplateApplicationActionsManager::allowedToCreateTemplateApplication() const {
  return _QBCheckEntitlementForRZDWQConnection(connection().get(),
                                               kQBClientAllowedToCreateOrUpdateTemplateApplicationsEntitlement);
}
bool _QBTemplateApplicationActionsManager::allowedToUpdateTemplateApplication() const {
  return allowedToCreateTemplateApplication();
}
// Listing asks for a different entitlement than creating: holding the creation one, which was
// enough to connect, does not allow a client to see or delete the vault's records.
bool _QBTemplateApplicationActionsManager::allowedToListApplications() const {
  return _QBCheckEntitlementForRZDWQConnection(connection().get(),
                                               kQBClientAllowedToOverrideClientParametersInTemplateApplicationsEntitlement);
}
bool _QBTemplateApplicationActionsManager::allowedToModifyDataVaultItems() const { return allowedToListApplications(); }

void _QBTemplateApplicationActionsManager::invalidate() {
  // connection() has released the lock by the time invalidate runs. This matters because the
  // invalidation handler takes the same lock, which is not recursive; calling it with the lock
  // held could hang the thread.
  if (kr::Ref<RZDWQConnection> c = connection()) c->invalidate();
}

// ---- The operations -----------------------------------------------------------------------

void _QBTemplateApplicationActionsManager::doCreateTemplateApplication(
    KRURLRef url, KRStringRef displayName, KRStringRef bundleIDPrefix, KRStringRef proxyHostBundleIdentifier,
    KRDictionaryRef infoPListKeys, KRArrayRef arguments, KRDictionaryRef options, RZDWQReply reply) const {
  // Without a reply there is nobody to tell the outcome, so nothing is created either. The other
  // operations keep the same rule.
  if (!reply) return;
  kr::Ref<KRURLRef> normalized = fileURL(url);
  kr::Ref<const RZError> error;
  // Making the object comes before the write check because the check needs the template's own URL.
  // The bundle itself is written by create() further down.
  kr::Ref<_QBTemplateApplication> app =
      _QBTemplateApplication::newWithURL(normalized, displayName, bundleIDPrefix, proxyHostBundleIdentifier,
                                         infoPListKeys, arguments, options, &auditToken_, &error);
  if (app)
    if (Refusal refusal = writeRefusal(auditToken_, app->url(), true))
      return refuseCaller(auditToken_, kQBTemplateCreateSelector, refusal, 2, reply);
  // If no template could be made, create is skipped and the error that newWithURL left goes out as
  // the failure.
  const bool ok = app && app->create(options, &error);
  replyOutcome("doCreateTemplateApp", ok, app.get(), normalized, std::move(error), reply);
}

void _QBTemplateApplicationActionsManager::doFinalizeTemplateApplication(KRURLRef url, KRDictionaryRef options,
                                                                         RZDWQReply reply) const {
  if (!reply) return;
  kr::Ref<KRURLRef> normalized = fileURL(url);
  kr::Ref<const RZError> error;
  kr::Ref<_QBTemplateApplication> app = _QBTemplateApplication::newWithURL(normalized, options, &auditToken_, &error);
  // Refused before finalize touches the bundle. A null template passes through here and is
  // reported as a failure below.
  if (refusedChange(auditToken_, kQBTemplateFinalizeSelector, app.get(), options, reply)) return;
  const bool ok = app && app->finalize(options, &error);
  replyOutcome("doFinalizeTemplateApp", ok, app.get(), normalized, std::move(error), reply);
}

void _QBTemplateApplicationActionsManager::doUpdateTempateApplication(KRURLRef url, KRStringRef displayName,
                                                                      KRArrayRef arguments,
                                                                      KRDictionaryRef additionalInfoPListItems,
                                                                      KRDictionaryRef options, RZDWQReply reply) const {
  if (!reply) return;
  kr::Ref<KRURLRef> normalized = fileURL(url);
  kr::Ref<const RZError> error;
  kr::Ref<_QBTemplateApplication> app = _QBTemplateApplication::newWithURL(normalized, options, &auditToken_, &error);
  // The check comes before the bundle is validated or changed, and it compares the team recorded
  // in the Info.plist as it stands before the update.
  if (refusedChange(auditToken_, kQBTemplateUpdateSelector, app.get(), options, reply)) return;
  // The bundle is validated before anything changes: an Info.plist written
  // through a Contents that is not the bundle's own folder (a link) would
  // land outside the bundle.
  auto run = [&]() -> bool {
    // The order matters: the checks stop at the first failure, so update() does not run on a
    // bundle that failed validation, and the Info.plist below is not touched unless update()
    // succeeded.
    if (!app || !app->validateTemplateApplicationBundle(options, &error) || !app->update(options, &error))
      return false;
    // An empty array counts as no new arguments, so the recorded ones stay. A client cannot clear
    // them by sending an empty list.
    const bool newArguments = arguments && KRArrayGetCount(arguments) > 0;
    if (!displayName && !newArguments && !additionalInfoPListItems) return true;
    kr::Ref<const RZError> readError;
    // Read after update(), so the edits below are laid over what update() left in the file and do
    // not undo it.
    kr::Ref<KRPropertyListRef> read = app->infoPList(&readError);
    KRDictionaryRef info = asRZDictionary(read.get());
    if (!info) {
      // The read error is wrapped as the underlying cause, so the client sees both what failed and
      // why.
      error = QB_TEMPLATE_ERROR(RZOSStatusErrorDomain, kQBFileNotFoundErr, readError.get(), nullptr, nullptr,
                                KRSTR("Unable to read Info.plist in template application."));
      return false;
    }
    // The edits go to a copy. `info` stays as read, because the parameters are taken from it and
    // the comparison at the end needs it.
    auto changed = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, info));
    if (displayName) KRDictionarySetValue(changed, KRSTR("KRBundleName"), displayName);
    if (newArguments) {
      // The old parameters are copied and just their "arguments" entry is replaced. The other
      // entries must survive, above all "teamIdentifier", which later finalize and update calls
      // are checked against.
      KRDictionaryRef old = asRZDictionary(KRDictionaryGetValue(info, _kQBApplicationTemplateApplicationParametersKey));
      auto parameters = old ? kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, old))
                            : kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                                  &kKRTypeDictionaryValueCallBacks));
      KRDictionarySetValue(parameters, KRSTR("arguments"), arguments);
      KRDictionarySetValue(changed, _kQBApplicationTemplateApplicationParametersKey, parameters.get());
    }
    // These items are applied last, so one named KRBundleName wins over `displayName`.
    if (additionalInfoPListItems) {
      KRDictionaryApplyBlock(additionalInfoPListItems, [&](const void* key, const void* item) {
        KRStringRef name = asRZString(key);
        // The parameters entry is skipped, because through it a client could replace the recorded
        // team or the arguments set above. Keys that are not strings are skipped too.
        if (name && !KREqual(name, _kQBApplicationTemplateApplicationParametersKey))
          KRDictionarySetValue(changed, name, item);
        return true;
      });
    }
    // Nothing is written if the edits leave the contents equal, for example when `displayName` is
    // the name already there. This also covers an empty dictionary of additional items.
    if (KREqual(changed.get(), info)) return true;
    return app->writeInfoPList(changed, &error);
  };
  const bool ok = run();
  replyOutcome("doUpdateTemplateApp", ok, app.get(), normalized, std::move(error), reply);
}

void _QBTemplateApplicationActionsManager::doValidateTemplateApplication(KRURLRef url, KRDictionaryRef options,
                                                                         RZDWQReply reply) const {
  (void)url;
  (void)options;
  if (!reply) return;
  // Validation has no effect here; the caller is answered at once, so that
  // it never waits in vain.
  kr::Ref<const RZError> error = QB_TEMPLATE_ERROR(RZOSStatusErrorDomain, kQBUnimplementedErr, nullptr, nullptr,
                                                   nullptr, nullptr);
  // The places follow the declared reply: no UUID, false as the verdict, and the error. The
  // arguments have no influence on the answer.
  reply({nullptr, value(kKRBooleanFalse), error});
}

void _QBTemplateApplicationActionsManager::doGetApplicationInformation(KRUUIDRef uuid, KRDictionaryRef options,
                                                                       RZDWQReply reply) const {
  if (!reply) return;
  kr::Ref<const RZError> error;
  // The record is read first, and the template object is made only if there is one. Both are
  // needed for a success.
  kr::Ref<KRDictionaryRef> record = _QBTemplateApplication::readFromDataVault(uuid, &error);
  kr::Ref<_QBTemplateApplication> app;
  if (record) app = _QBTemplateApplication::newWithTemplateApplicationUUID(uuid, options, &error);
  if (!record || !app) {
    // Half a result is not sent: if the record was read but the object could not be made, the
    // record is dropped and the reply carries the error alone.
    record = nullptr;
    app = nullptr;
    error = orNoErrorStatus(error);
  } else {
    // Clears an error that a step may have left although it gave a result, so that a success
    // carries none.
    error = nullptr;
  }
  QB_LOG_INFO(log(), "GetInfo: %@, info=%@ / %@ / %@", uuid, app.get(), record.get(), error.get());
  reply({app ? kr::Ref<const kr::Object>(app.get()) : nullptr, record ? value(record.get()) : nullptr,
         error ? kr::Ref<const kr::Object>(error.get()) : nullptr});
}

void _QBTemplateApplicationActionsManager::doListApplications(KRDictionaryRef options, RZDWQReply reply) const {
  (void)options;
  if (!reply) return;
  // The connection was accepted on the creation entitlement alone, so the stronger one is tested
  // here at each call. The refusal fills the four places of this reply.
  if (!allowedToListApplications())
    return refuseCaller(auditToken_, kQBTemplateListSelector, overrideRefusal(), 4, reply);
  // If the vault folder cannot be found or read, there are no items and the client gets just the
  // closing reply, the same answer as for an empty vault.
  kr::Ref<KRURLRef> hashes = _QBTemplateApplication::hashesV1InDataVaultURL(false, nullptr);
  kr::Ref<KRArrayRef> items =
      hashes ? RZFileManager::defaultManager()->contentsOfDirectoryAtURL(hashes, nullptr, RZDirectoryEnumerationOptions(0),
                                                                         nullptr)
             : nullptr;
  for (KRIndex i = 0, n = items ? KRArrayGetCount(items) : 0; i < n; ++i) {
    const std::string name =
        textOf(kr::adopt(KRURLCopyLastPathComponent(static_cast<KRURLRef>(KRArrayGetValueAtIndex(items, i)))));
    constexpr std::string_view suffix = ".plist";
    // Records are named "<UUID>.plist". Other names are passed over, and so is a bare ".plist",
    // whose length of 6 equals that of the suffix and leaves no UUID.
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    auto uuid = kr::adopt(KRUUIDCreateFromString(nullptr, makeString(name.substr(0, name.size() - suffix.size())).get()));
    if (!uuid) continue;
    // A record under its own name is read where the listing found it, without
    // finding the vault again for each.
    auto item = static_cast<KRURLRef>(KRArrayGetValueAtIndex(items, i));
    // The name is compared with the one the UUID leads to. A file that parses to the same UUID but
    // is spelled differently, for instance in letter case, is looked up through the vault instead.
    kr::Ref<KRDictionaryRef> record = textOf(_QBTemplateApplication::itemPathInDataVault(uuid)) == name
                                          ? readVaultRecord(uuid, item, nullptr)
                                          : _QBTemplateApplication::readFromDataVault(uuid, nullptr);
    // One unreadable record does not end the listing; it is left out and the rest still go to the
    // client.
    if (!record) continue;
    KRStringRef location = asRZString(KRDictionaryGetValue(record, KRSTR("url")));
    auto bundleURL = location ? kr::adopt(KRURLCreateWithString(nullptr, location, nullptr)) : kr::Ref<KRURLRef>();
    // A record without a usable "url" is still listed, with null in the URL place, so the client
    // can see it and ask for its deletion by UUID.
    reply.part({value(uuid.get()), bundleURL ? value(bundleURL.get()) : nullptr, value(record.get()), nullptr});
  }
  // The closing reply, with four nulls, tells the client that no more parts follow. It is sent
  // even when there were none.
  reply({nullptr, nullptr, nullptr, nullptr});
}

void _QBTemplateApplicationActionsManager::doDeleteApplicationInformation(KRUUIDRef uuid, KRDictionaryRef options,
                                                                          RZDWQReply reply) const {
  if (!reply) return;
  // Shapes the (URL, error) reply that both the failures and the success below use.
  auto answer = [&](KRURLRef url, const RZError* error) {
    reply({url ? value(url) : nullptr, error ? kr::Ref<const kr::Object>(error) : nullptr});
  };
  if (!allowedToModifyDataVaultItems())
    return refuseCaller(auditToken_, kQBTemplateDeleteSelector, overrideRefusal(), 2, reply);
  kr::Ref<const RZError> error;
  kr::Ref<KRURLRef> item = _QBTemplateApplication::templateApplicationFileURLInDataVault(uuid, &error);
  const std::string path = textOf(pathOf(item));
  struct stat st {};
  // lstat looks at the entry itself and does not follow a link, in keeping with unlink below,
  // which also removes the entry and not what it points to.
  if (!item || path.empty() || ::lstat(path.c_str(), &st) != 0) {
    if (item && !error)
      error = QB_TEMPLATE_ERROR(RZPOSIXErrorDomain, RZPOSIXErrorFromLinuxErrno(errno), nullptr, nullptr, nullptr, nullptr);
    return answer(nullptr, orNoErrorStatus(error).get());
  }
  QB_LOG_INFO(log(), "doDeleteApplicationInformation, uuid=%{public}@", uuid);
  // The template is made while its record still exists, since the URL in the answer comes from it.
  // If it cannot be made, the record is left in place.
  kr::Ref<_QBTemplateApplication> app = _QBTemplateApplication::newWithTemplateApplicationUUID(uuid, options, &error);
  if (!app) return answer(nullptr, orNoErrorStatus(error).get());
  // Only the vault record is removed here; this method does not delete the bundle it describes.
  if (::unlink(path.c_str()) != 0) {
    error = QB_TEMPLATE_ERROR(RZPOSIXErrorDomain, RZPOSIXErrorFromLinuxErrno(errno), nullptr, nullptr, nullptr, nullptr);
    // Unlike the earlier failures, this one sends the URL along with the error, because the
    // template is already known.
    return answer(app->url(), error.get());
  }
  QB_LOG_DEBUG(log(), "Successfully deleted, uuid=%{public}@ url=%{private}@", uuid, item.get());
  answer(app->url(), nullptr);
}

// ---- The endpoint request -----------------------------------------------------------------

void _QBTemplateApplicationCallInvokeWithDWQ(dwq_connection_t connection, dwq_object_t message) {
  const pid_t caller = connection ? dwq_connection_get_pid(connection) : 0;
  QB_LOG_DEBUG(log(), "_QBTemplateApplicationCallInvokeWithDWQ( conn=%{public}s, message=%{public}s caller=%{public}d)",
               dwqDescription(connection).c_str(), dwqDescription(message).c_str(), int(caller));
  // The call is logged before this test, so a request without a connection or a message still
  // leaves a trace though it cannot be answered.
  if (!connection || !message) return;
  // The reply can be null when the message does not expect one, so each use below tests it. It is
  // owned here and released after sending.
  dwq_object_t reply = dwq_dictionary_create_reply(message);
  if (_QBCheckEntitlementForDWQConnection(connection, kQBClientAllowedToCreateOrUpdateTemplateApplicationsEntitlement)) {
    kr::Ref<const RZDWQListenerEndpoint> endpoint =
        _QBTemplateApplicationActionsManagerListener::sharedListener()->endpoint();
    // "success" is set together with the endpoint, so a client that reads true also finds
    // "connectionendpoint". The endpoint is null once the shared listener has been invalidated.
    if (reply && endpoint) {
      dwq_dictionary_set_bool(reply, "success", true);
      dwq_dictionary_set_value(reply, "connectionendpoint", endpoint->dwqEndpoint());
    }
    QB_LOG_DEBUG(log(), "Returning connection info to %{public}s, %{public}s", dwqDescription(connection).c_str(),
                 dwqDescription(reply).c_str());
  } else {
    QB_LOG_ERROR(log(),
                 "### ERROR, process %{public}d attempted to use "
                 "kQBClientAllowedToCreateOrUpdateTemplateApplicationsEntitlement but wasn't properly entitled.",
                 int(caller));
    // The refusal line carries the caller's effective user as well as its pid, in the form shared
    // with the other refusals.
    Quaybell::logRefusal(*log(), kService, "the endpoint request", caller, dwq_connection_get_euid(connection),
                         "it lacks the creation entitlement");
    // Answered, so that the peer fails at once instead of waiting.
    if (reply) dwq_dictionary_set_bool(reply, "success", false);
  }
  if (!reply) return;
  dwq_connection_send_message(connection, reply);
  dwq_release(reply);
}

namespace Quaybell::TemplateApps {
// Returns null for a null URL, a scheme other than "file" or a URL without a path. Otherwise the
// URL is built anew from its path alone, so differently written URLs of one file come closer to a
// common form.
kr::Ref<KRURLRef> fileURL(KRURLRef url) {
  auto scheme = url ? kr::adopt(KRURLCopyScheme(url)) : kr::Ref<KRStringRef>();
  if (!scheme || !KREqual(scheme.get(), KRSTR("file"))) return nullptr;
  kr::Ref<KRStringRef> path = pathOf(url);
  if (!path) return nullptr;
  struct stat st {};
  // The file system decides whether the URL is marked as a directory, not how the client wrote it.
  // stat follows links, so a link to a folder counts as one; a path that does not exist yet, as
  // before a create, does not.
  const bool directory = ::stat(textOf(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, path, kKRURLPOSIXPathStyle, directory));
}
}  // namespace Quaybell::TemplateApps

// Gives "-" for a null object or when there is no text, so log lines can use the result directly.
// The copied text is a C allocation owned here, so it is freed once the string has its own copy.
std::string dwqDescription(dwq_object_t object) {
  char* text = object ? dwq_copy_description(object) : nullptr;
  if (!text) return "-";
  std::string description(text);
  std::free(text);
  return description;
}

namespace {
// The agent's command dispatcher hands the endpoint request here.
void installCall() { Quaybell::Launch::installTemplateApplicationCall(&_QBTemplateApplicationCallInvokeWithDWQ); }
}  // namespace

// This just hands over the function pointer. The call sets up no listener; the endpoint request
// makes the shared one when the first entitled client asks.
void Quaybell::Installation::installTemplateApplicationActions() {
  ::installCall();
}
