// The code-evaluation client manager: one UI-service connection per user,
// prompts waiting for their answers, progress messages and the forwarding
// of follow-up actions.
#include "Quaybell/security/QBCodeEvaluation.h"

#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRUUID.h"
#include "Log/Log.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBServiceArguments.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

// Carries the requests of all evaluations to the UI service of each evaluation's user and brings
// the answers back. A prompt becomes an operation under a fresh identifier; the service's answer,
// or the loss of the connection, takes it out of the map and calls its handler. Progress messages,
// cancellations and clean-ups run on one serial queue, while follow-up actions call the service
// synchronously on the caller's thread. propertiesLock_ guards the maps, the set of evaluations
// and the settings, and is not held while a prompt or cancellation handler runs.
RZ_REGISTER_CLASS(QBCodeEvaluationOperation, RZObject);
RZ_REGISTER_CLASS(QBCodeEvaluationClientManager, RZObject);

// The domain of the error that a prompt handler gets with response 0.
const KRStringRef QBCodeEvaluationPromptResponseDomain = KRSTR("QBCodeEvaluationPromptResponseDomain");

namespace {

const Log::Handle& ceLog() { return Log::Handle::get("com.orvane.quaybell", "code-evaluation"); }

// Used unless the environment variable QBCE_SERVICE_NAME names another service.
constexpr const char* kDefaultServiceName = "com.orvane.stratabase.code-evaluation";

// Turns the identifier's raw bytes into a map key, so that equal identifiers match whichever
// object carries them. The length is given explicitly because the bytes may include zeros.
std::string keyOf(KRUUIDRef identifier) {
  const KRUUIDBytes bytes = KRUUIDGetUUIDBytes(identifier);
  return std::string(reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

// Adopts the number just created, so the message arguments own it without an extra retain.
kr::Ref<const kr::Object> number(int64_t value) {
  return kr::Ref<const kr::Object>::adopt(
      rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)));
}

kr::Ref<const kr::Object> objectOf(const kr::Object* object) { return kr::Ref<const kr::Object>::retain(object); }

// The one-record messages to the service.
constexpr const char* kRecordSelectors[] = {
    "registerWithQuaybellForInfo:", "startProgressForInfo:",   "updateProgressForInfo:", "closeProgressForInfo:",
    "moveItemToTrashForInfo:",      "ejectVolumeForInfo:",     "showOriginForInfo:",     "showInPathwickForInfo:",
    "showInTrialwingForInfo:",      "restoreOriginalNameAndIconForInfo:",
};

// Whether uid belongs to the group named `group` (its primary group or a
// supplementary one); false with a logged reason when either is unknown.
bool isMemberOfGroup(uid_t uid, const std::string& group) {
  std::vector<char> buffer(16384);
  struct group groupEntry;
  struct group* foundGroup = nullptr;
  // getgrnam_r returns 0 and leaves the result null when the group doesn't exist, so the log puts
  // ENOENT in place of a zero code.
  int error = getgrnam_r(group.c_str(), &groupEntry, buffer.data(), buffer.size(), &foundGroup);
  if (!foundGroup) {
    QB_LOG_DEFAULT(ceLog(), "group lookup for %{public}s failed: %{public}s (%{public}d)", group.c_str(),
                   std::strerror(error ? error : ENOENT), error ? error : ENOENT);
    return false;
  }
  const gid_t adminGID = foundGroup->gr_gid;
  // The user entry's strings lie in this buffer, so it has to last until getgrouplist has read
  // pw_name.
  std::vector<char> userBuffer(16384);
  struct passwd userEntry;
  struct passwd* foundUser = nullptr;
  error = getpwuid_r(uid, &userEntry, userBuffer.data(), userBuffer.size(), &foundUser);
  if (!foundUser) {
    QB_LOG_DEFAULT(ceLog(), "user lookup for id %{public}d failed: %{public}s (%{public}d)", int(uid),
                   std::strerror(error ? error : ENOENT), error ? error : ENOENT);
    return false;
  }
  // The primary group is compared first, which spares the supplementary list when it already
  // matches.
  if (foundUser->pw_gid == adminGID) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // A negative result means that 64 entries were too few. The list is resized to the count left by
  // the failed call and tried once more; a second failure counts as no membership.
  if (getgrouplist(foundUser->pw_name, foundUser->pw_gid, groups.data(), &count) < 0) {
    groups.resize(size_t(count));
    if (getgrouplist(foundUser->pw_name, foundUser->pw_gid, groups.data(), &count) < 0) {
      QB_LOG_DEFAULT(ceLog(), "membership check for uid %{public}u failed: %{public}s (%{public}d)", unsigned(uid),
                     std::strerror(ERANGE), ERANGE);
      return false;
    }
  }
  for (int i = 0; i < count; ++i)
    if (groups[size_t(i)] == adminGID) return true;
  return false;
}

}  // namespace

// Describes the calls this process may send and the classes each one carries. A last argument of
// nullopt marks a call without a reply, while an empty list marks a reply that has no arguments,
// as for the quarantine flags. A selector sent elsewhere in this code has to match an entry here.
kr::Ref<RZDWQInterface> QBCodeEvaluationServerInterface() {
  kr::Ref<RZDWQInterface> interface = RZDWQInterface::interfaceWithProtocol("QBCodeEvaluationServerProtocol");
  const RZClass* info = QBCodeEvaluationInfo::staticClass();
  interface->addSelector("presentPromptOfType:options:info:identifier:",
                         {RZClass::number(), RZClass::number(), info, RZClass::uuid()}, std::nullopt);
  interface->addSelector("updateQuarantineFlagsForInfo:setFlags:clearFlags:reply:",
                         {info, RZClass::number(), RZClass::number()}, std::initializer_list<const RZClass*>{});
  // These selectors share one shape, a single info record and no reply, so one loop covers them.
  for (const char* selector : kRecordSelectors) interface->addSelector(selector, {info}, std::nullopt);
  interface->addSelector("moveItemToTrashForInfo:withReply:", {info},
                         std::initializer_list<const RZClass*>{RZError::staticClass(), RZClass::url()});
  interface->addSelector("showSecurityPreferencesAnchor:", {RZClass::string()}, std::nullopt);
  return interface;
}

// Describes the calls the service may make back. The handlers set in the manager's constructor
// read their arguments by position, so a change of order here has to be made there too.
kr::Ref<RZDWQInterface> QBCodeEvaluationClientInterface() {
  kr::Ref<RZDWQInterface> interface = RZDWQInterface::interfaceWithProtocol("QBCodeEvaluationClientProtocol");
  interface->addSelector("handlePromptResponse:info:identifier:",
                         {RZClass::number(), QBCodeEvaluationInfo::staticClass(), RZClass::uuid()}, std::nullopt);
  interface->addSelector("handleProgressCancelForIdentifier:", {RZClass::uuid()}, std::nullopt);
  return interface;
}

// The new identifier travels with the prompt and is what ties the answer to this operation. The
// info is retained and not copied, so results stored in it later reach the evaluation's own
// record.
kr::Ref<QBCodeEvaluationOperation> QBCodeEvaluationOperation::initWithInfo(QBCodeEvaluationInfo* info,
                                                                           QBCodeEvaluationPromptHandler handler) {
  kr::Ref<QBCodeEvaluationOperation> operation = kr::Ref<QBCodeEvaluationOperation>::adopt(new QBCodeEvaluationOperation());
  operation->identifier_ = kr::adopt(KRUUIDCreate(nullptr));
  operation->info_ = kr::Ref<QBCodeEvaluationInfo>::retain(info);
  operation->handler_ = std::move(handler);
  return operation;
}

QBCodeEvaluationClientManager* QBCodeEvaluationClientManager::sharedManager() {
  // Made once; never released.
  static QBCodeEvaluationClientManager* const manager = [] {
    return kr::Ref<QBCodeEvaluationClientManager>::adopt(new QBCodeEvaluationClientManager()).leak();
  }();
  return manager;
}

QBCodeEvaluationClientManager::QBCodeEvaluationClientManager()
    : serialQueue_(dispatch::Queue::serial("QBCodeEvaluationClientManager Queue")),
      clientInterface_(QBCodeEvaluationClientInterface()),
      serverInterface_(QBCodeEvaluationServerInterface()) {
  clientInterface_->setHandler("handlePromptResponse:info:identifier:",
                               [this](RZDWQConnection&, Quaybell::ServiceArguments arguments, RZDWQReply) {
                                 KRUUIDRef identifier = arguments.get<KRUUIDRef>(2);
                                 if (!identifier) return;
                                 handlePromptResponse(arguments.get<int64_t>(0).value_or(0),
                                                      arguments.get<const QBCodeEvaluationInfo*>(1), identifier);
                               });
  clientInterface_->setHandler("handleProgressCancelForIdentifier:",
                               [this](RZDWQConnection&, Quaybell::ServiceArguments arguments, RZDWQReply) {
                                 if (KRUUIDRef identifier = arguments.get<KRUUIDRef>(0))
                                   handleProgressCancelForIdentifier(identifier);
                               });
}

QBCodeEvaluationClientManager::~QBCodeEvaluationClientManager() {
  // The manager serves the whole process.
  std::abort();
}

void QBCodeEvaluationClientManager::setAdministratorGroup(std::string name) {
  std::lock_guard<std::mutex> hold(propertiesLock_);
  administratorGroup_ = std::move(name);
}

// Takes the place of _QBGetConsoleOwnerUID; an empty function brings that call back.
void QBCodeEvaluationClientManager::setConsoleOwnerSource(std::function<bool(uid_t*)> source) {
  std::lock_guard<std::mutex> hold(propertiesLock_);
  consoleOwner_ = std::move(source);
}

// Finds the user who should see alerts raised for a system process: the console owner, if that is
// the same user or belongs to the administrator group. For user 0 with console owner 501, the
// answer is 501 when 501 is in the group, and false otherwise. The output is written only on
// success.
bool QBCodeEvaluationClientManager::getUIDForSystemProcessAlertsForUID(uint32_t* outUID, uint32_t uid) {
  std::function<bool(uid_t*)> source;
  std::string group;
  {
    // Both settings are copied, so the source and the group look-up run without the lock.
    std::lock_guard<std::mutex> hold(propertiesLock_);
    source = consoleOwner_;
    group = administratorGroup_;
  }
  uid_t console = 0;
  const bool known = source ? source(&console) : _QBGetConsoleOwnerUID(&console);
  if (!known) {
    QB_LOG_DEFAULT(ceLog(), "%s: _QBGetConsoleOwnerUID failed", __func__);
    return false;
  }
  if (console == uid || isMemberOfGroup(console, group)) {
    if (outUID) *outUID = console;
    return true;
  }
  return false;
}

// User IDs below 500, and the value for no user, are replaced before the evaluation joins the set.
// User 501 is kept; user 0 becomes the console owner or, when none qualifies, no user, and then
// connectionForUID gives no connection and prompts answer false.
void QBCodeEvaluationClientManager::registerEvaluation(QBCodeEvaluation* evaluation) {
  QBCodeEvaluationInfo* info = evaluation->info();
  const uint32_t old = info->uid();
  if (old < 500 || old == kQBCodeEvaluationNoUser) {
    uint32_t substitute = kQBCodeEvaluationNoUser;
    if (!getUIDForSystemProcessAlertsForUID(&substitute, old)) substitute = kQBCodeEvaluationNoUser;
    info->setUID(substitute);
    QB_LOG_INFO(ceLog(), "register evaluation %@: substitute UID %u for %u", evaluation->identifier(),
                unsigned(substitute), unsigned(old));
  }
  // Taken only now, because the substitution above locks the same mutex itself.
  std::lock_guard<std::mutex> hold(propertiesLock_);
  evaluations_.insert(evaluation);
}

// Waits for a running clean-up to finish marking evaluations, since that loop holds the same lock.
// Removing an evaluation that isn't in the set does nothing.
void QBCodeEvaluationClientManager::unregisterEvaluation(QBCodeEvaluation* evaluation) {
  std::lock_guard<std::mutex> hold(propertiesLock_);
  evaluations_.erase(evaluation);
}

void QBCodeEvaluationClientManager::registerOperation(QBCodeEvaluationOperation* operation) {
  std::lock_guard<std::mutex> hold(propertiesLock_);
  opMap_[keyOf(operation->identifier())] = kr::Ref<QBCodeEvaluationOperation>::retain(operation);
}

void QBCodeEvaluationClientManager::unregisterOperation(QBCodeEvaluationOperation* operation) {
  std::lock_guard<std::mutex> hold(propertiesLock_);
  opMap_.erase(keyOf(operation->identifier()));
}

// Null when the identifier is unknown, for instance because the prompt was already answered.
kr::Ref<QBCodeEvaluationOperation> QBCodeEvaluationClientManager::fetchOperationWithIdentifier(KRUUIDRef identifier) {
  std::lock_guard<std::mutex> hold(propertiesLock_);
  auto found = opMap_.find(keyOf(identifier));
  return found == opMap_.end() ? nullptr : found->second;
}

// Lets the clean-up walk the operations without the lock. Answering one locks the mutex again and
// erases from the map, which would break a walk over the map itself.
std::vector<kr::Ref<QBCodeEvaluationOperation>> QBCodeEvaluationClientManager::opMapCopy() {
  std::lock_guard<std::mutex> hold(propertiesLock_);
  std::vector<kr::Ref<QBCodeEvaluationOperation>> copy;
  for (const auto& entry : opMap_) copy.push_back(entry.second);
  return copy;
}

// Gives the user's existing connection or makes one. The lock is held throughout, so two threads
// asking for the same user can't create two connections.
kr::Ref<RZDWQConnection> QBCodeEvaluationClientManager::connectionForUID(uint32_t uid) {
  if (uid == kQBCodeEvaluationNoUser) return nullptr;
  std::lock_guard<std::mutex> hold(propertiesLock_);
  auto found = connMap_.find(uid);
  if (found != connMap_.end()) return found->second;
  const char* name = kr::environment::value("QBCE_SERVICE_NAME");
  kr::Ref<RZDWQConnection> connection = RZDWQConnection::initWithMachServiceName(name ? name : kDefaultServiceName, 0);
  connection->setRemoteObjectInterface(serverInterface_.get());
  connection->setExportedInterface(clientInterface_.get());
  connection->setExportedObject(this);
  connection->setTargetUserIdentifier(uid);
  // The handlers use a raw pointer for the log because a counted reference would have the
  // connection own itself through its handlers and stay alive.
  RZDWQConnection* raw = connection.get();
  connection->setInterruptionHandler([this, uid, raw] {
    QB_LOG_DEFAULT(ceLog(), "%s: connection to uid %u interrupted: %@", "interruptionHandler", unsigned(uid), raw);
    _cleanUpConnectionForUID(uid);
  });
  connection->setInvalidationHandler([this, uid, raw] {
    QB_LOG_DEFAULT(ceLog(), "%s: connection to uid %u invalidated: %@", "invalidationHandler", unsigned(uid), raw);
    _cleanUpConnectionForUID(uid);
  });
  connMap_[uid] = connection;
  // Comes last, once the interfaces, the exported object, the target user and both handlers are
  // set.
  connection->resume();
  return connection;
}

// Runs after an interruption as well as an invalidation. The work goes to the serial queue, so the
// connection's handler returns without waiting for locks or prompt handlers.
void QBCodeEvaluationClientManager::_cleanUpConnectionForUID(uint32_t uid) {
  QB_LOG_INFO(ceLog(), "cleanup connection: uid=%d", int(uid));
  serialQueue_.async([this, uid] {
    // Ends each prompt still waiting for this user with response 0, so its handler is told instead
    // of waiting for an answer that won't come.
    for (const kr::Ref<QBCodeEvaluationOperation>& operation : opMapCopy())
      if (operation->info()->uid() == uid) handlePromptResponse(0, operation->info(), operation->identifier());
    {
      // Marked under the lock: an evaluation leaves the set before it is
      // destroyed, so none is touched after its end.
      std::lock_guard<std::mutex> hold(propertiesLock_);
      for (QBCodeEvaluation* evaluation : evaluations_)
        if (evaluation->uid() == uid) evaluation->setLostUIConnection();
    }
    // Drops the connection from the map, so the next request for this user makes a new one.
    _unregisterConnectionForUID(uid);
  });
}

void QBCodeEvaluationClientManager::_unregisterConnectionForUID(uint32_t uid) {
  // Declared outside the locked block, so the map's reference is released after the lock is gone.
  // If that release ended the connection and led back into the manager, a held mutex would
  // deadlock.
  kr::Ref<RZDWQConnection> gone;
  {
    std::lock_guard<std::mutex> hold(propertiesLock_);
    auto found = connMap_.find(uid);
    if (found == connMap_.end()) return;
    gone = std::move(found->second);
    connMap_.erase(found);
  }
}

// Compares by value against a fixed list. The caller tests for null first, so a prompt without a
// signing identifier is not checked here.
bool QBCodeEvaluationClientManager::_checkAllowed32BitHostProcess(KRStringRef signingID) {
  static const KRStringRef allowed[] = {
      KRSTR("com.orvane.quaybell.launcher"), KRSTR("com.orvane.stratabase.host"),
      KRSTR("com.orvane.stratabase.uiagent"), KRSTR("com.orvane.systemsettings"),
  };
  for (KRStringRef identifier : allowed)
    if (KREqual(identifier, signingID)) return true;
  return false;
}

bool QBCodeEvaluationClientManager::presentPrompt(QBCEPromptType type, QBCodeEvaluationPromptOptions options,
                                                  QBCodeEvaluationInfo* info, QBCodeEvaluationPromptHandler completion) {
  if (!isOneOrNoneQBCodeEvaluationPromptOptionsSet(options)) {
    std::fprintf(stderr, "assertion failed: isOneOrNoneQBCodeEvaluationPromptOptionsSet(options)\n");
    std::abort();
  }
  // For this prompt type, a signing identifier outside the list is answered with response 2 and no
  // error, without asking the service. The completion is queued, so it isn't run before the caller
  // has its return value, and true tells the caller that an answer is coming.
  if (type == 4) {
    kr::Ref<KRStringRef> host = info->stringValue(QBCodeEvaluationInfo::Field::processSigningID);
    if (host && !_checkAllowed32BitHostProcess(host.get())) {
      if (completion) serialQueue_.async([completion] { completion(2, nullptr); });
      return true;
    }
  }
  kr::Ref<RZDWQConnection> connection = connectionForUID(info->uid());
  kr::Ref<QBCodeEvaluationOperation> operation;
  // Without a connection the completion is neither stored nor called, and the false result is the
  // only sign.
  if (connection) {
    operation = QBCodeEvaluationOperation::initWithInfo(info, std::move(completion));
    // Registered before the message is sent, as an answer that finds no operation is dropped.
    registerOperation(operation.get());
    connection->remoteObjectProxyWithErrorHandler(nullptr)->call(
        "presentPromptOfType:options:info:identifier:",
        {number(type), number(int64_t(options)), objectOf(info), objectOf(rz::object(operation->identifier()))});
  }
  kr::Ref<KRStringRef> typeName = kr::adopt(StringFromQBCEPromptType(type));
  QB_LOG_INFO(ceLog(), "present prompt: uid=%u, conn=%s, type=%{public}@, op.ident=%{public}@, info.ident=%{public}@, info={%@}",
              unsigned(info->uid()), connection ? "yes" : "no", typeName.get(),
              operation ? operation->identifier() : nullptr, info->identifier(), info);
  return bool(connection);
}

// Ends one operation, whether the service answered or the connection was lost. An unknown
// identifier is ignored.
void QBCodeEvaluationClientManager::handlePromptResponse(QBCEPromptResponse response, const QBCodeEvaluationInfo* info,
                                                         KRUUIDRef identifier) {
  kr::Ref<KRStringRef> responseName = kr::adopt(StringFromQBCEPromptResponse(response));
  QB_LOG_INFO(ceLog(), "handle prompt response=%{public}@, op.ident=%{public}@, info.ident=%{public}@, info={%@}",
              responseName.get(), identifier, info ? info->identifier() : nullptr, info);
  kr::Ref<QBCodeEvaluationOperation> operation = fetchOperationWithIdentifier(identifier);
  if (!operation) return;
  // Taken out first, so that a clean-up and a late answer end it once.
  {
    std::lock_guard<std::mutex> hold(propertiesLock_);
    // The erase decides who answers. If a clean-up and a late answer both fetched the operation,
    // the first erase returns 1 and goes on, the second returns 0 and stops.
    if (opMap_.erase(keyOf(identifier)) == 0) return;
  }
  if (operation->handler()) {
    kr::Ref<const RZError> error;
    if (response == 0) error = RZError::errorWithDomain(QBCodeEvaluationPromptResponseDomain, 0);
    // Stored before the handler runs, so the handler finds the user's results in the record it
    // passed in.
    if (info) operation->info()->setResults(info->results().get());
    operation->handler()(response, error.get());
  }
}

// The evaluation is searched for under the lock, but only its handler is carried out of it. The
// handler therefore has to cope with an evaluation that has finished in the meantime.
void QBCodeEvaluationClientManager::handleProgressCancelForIdentifier(KRUUIDRef identifier) {
  QB_LOG_DEFAULT(ceLog(), "handle progress cancel: ident=%{public}@", identifier);
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> hold(propertiesLock_);
    for (QBCodeEvaluation* evaluation : evaluations_)
      if (KREqual(evaluation->identifier(), identifier)) {
        handler = evaluation->cancellationHandler();
        break;
      }
  }
  if (handler) serialQueue_.async(std::move(handler));
}

// Called with the evaluation's progress lock held, so the connection look-up and the message are
// left to the queue. The serial order keeps start, update and close in the order they were
// requested.
void QBCodeEvaluationClientManager::startProgress(QBCodeEvaluationInfo* info) {
  kr::Ref<QBCodeEvaluationInfo> held = kr::Ref<QBCodeEvaluationInfo>::retain(info);
  serialQueue_.async([this, held] {
    if (kr::Ref<RZDWQConnection> c = connectionForUID(held->uid()))
      c->remoteObjectProxyWithErrorHandler(nullptr)->call("startProgressForInfo:", {objectOf(held.get())});
  });
}

void QBCodeEvaluationClientManager::updateProgress(QBCodeEvaluationInfo* info) {
  // Shared and not copied, so the message is built from the record as it stands when the block
  // runs.
  kr::Ref<QBCodeEvaluationInfo> held = kr::Ref<QBCodeEvaluationInfo>::retain(info);
  serialQueue_.async([this, held] {
    if (kr::Ref<RZDWQConnection> c = connectionForUID(held->uid()))
      c->remoteObjectProxyWithErrorHandler(nullptr)->call("updateProgressForInfo:", {objectOf(held.get())});
  });
}

void QBCodeEvaluationClientManager::finishProgress(QBCodeEvaluationInfo* info) {
  // The retained record lets the closing message go out even when the evaluation's destructor
  // asked for it and the evaluation is gone.
  kr::Ref<QBCodeEvaluationInfo> held = kr::Ref<QBCodeEvaluationInfo>::retain(info);
  serialQueue_.async([this, held] {
    if (kr::Ref<RZDWQConnection> c = connectionForUID(held->uid()))
      c->remoteObjectProxyWithErrorHandler(nullptr)->call("closeProgressForInfo:", {objectOf(held.get())});
  });
}

// Sends one message and waits for it, so the caller's thread is blocked meanwhile. With no
// connection for the user it returns silently and the reply isn't called; a proxy error is only
// logged under the given method name.
void QBCodeEvaluationClientManager::forward(const char* method, QBCodeEvaluationInfo* info, const char* selector,
                                            RZDWQArguments arguments, RZDWQReplyBlock reply) {
  kr::Ref<RZDWQConnection> connection = connectionForUID(info->uid());
  if (!connection) return;
  connection
      ->synchronousRemoteObjectProxyWithErrorHandler([method](const RZError* error) {
        QB_LOG_DEFAULT(ceLog(), "%s proxy error: %@", method, error);
      })
      ->call(selector, std::move(arguments), std::move(reply));
}

// The macro's name serves both as the method and as the label in the log.
#define QB_CE_FORWARD_RECORD(name, selector) \
  void QBCodeEvaluationClientManager::name(QBCodeEvaluationInfo* info) { forward(#name, info, selector, {objectOf(info)}); }
QB_CE_FORWARD_RECORD(registerWithQuaybellForInfo, "registerWithQuaybellForInfo:")
QB_CE_FORWARD_RECORD(moveItemToTrashForInfo, "moveItemToTrashForInfo:")
QB_CE_FORWARD_RECORD(ejectVolumeForInfo, "ejectVolumeForInfo:")
QB_CE_FORWARD_RECORD(showOriginForInfo, "showOriginForInfo:")
QB_CE_FORWARD_RECORD(showInPathwickForInfo, "showInPathwickForInfo:")
QB_CE_FORWARD_RECORD(showInTrialwingForInfo, "showInTrialwingForInfo:")
QB_CE_FORWARD_RECORD(restoreOriginalNameAndIconForInfo, "restoreOriginalNameAndIconForInfo:")
#undef QB_CE_FORWARD_RECORD

void QBCodeEvaluationClientManager::moveItemToTrashForInfo(QBCodeEvaluationInfo* info,
                                                           std::function<void(const RZError*, KRURLRef)> reply) {
  forward("moveItemToTrashForInfo:withReply:", info, "moveItemToTrashForInfo:withReply:", {objectOf(info)},
          [reply](RZDWQArguments arguments) {
            if (!reply) return;
            reply(Quaybell::argumentAt<const RZError*>(arguments, 0), Quaybell::argumentAt<KRURLRef>(arguments, 1));
          });
}

// Only the anchor is sent; the info serves to pick the user's connection.
void QBCodeEvaluationClientManager::showSecurityPreferencesForInfo(QBCodeEvaluationInfo* info, KRStringRef anchor) {
  forward("showSecurityPreferencesForInfo:anchor:", info, "showSecurityPreferencesAnchor:", {objectOf(rz::object(anchor))});
}

// The lambda writes to a local variable by reference, which works only because forward() waits for
// the reply. Making that call asynchronous would leave the reference dangling. The reply has no
// arguments, so true means that it arrived and tells nothing about the flags.
bool QBCodeEvaluationClientManager::updateQuarantineFlags(QBCodeEvaluationInfo* info, uint32_t setFlags,
                                                          uint32_t clearFlags) {
  bool replied = false;
  forward("updateQuarantineFlagsForInfo:setFlags:clearFlags:", info,
          "updateQuarantineFlagsForInfo:setFlags:clearFlags:reply:",
          {objectOf(info), number(setFlags), number(clearFlags)}, [&replied](RZDWQArguments) { replied = true; });
  return replied;
}
