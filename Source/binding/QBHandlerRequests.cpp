// The handler-preference requests of the modify service: their table
// entries, the daemon's handlers and the client's calls.
#include "binding/QBHandlerRequests.h"

#include <memory>
#include <optional>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/binding/QBDefaultHandlerPermission.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "binding/QBDefaultAppCategory.h"
#include "binding/QBDefaultAppServerServices.h"
#include "binding/QBDefaultHandlerPermission.h"
#include "binding/QBServerHandlerPrefs.h"
#include "tables/QBDModifyService.h"
#include "tables/QBDModifyServiceClient.h"
#include "base/QBServiceReplies.h"
#include "binding/QBBodies.h"

namespace Quaybell::HandlerRequests {

namespace {

using ModifyDB::ModifyService;

const Log::Handle& log() { return *_QBDefaultLog(); }

using namespace Classes;

// Goes through const void* so that any opaque reference type, such as KRStringRef, can be wrapped
// as a remote object.
const kr::Object* object(const void* handle) { return static_cast<const kr::Object*>(handle); }

// The create call hands over a reference and adopt takes it without adding another, so the
// returned Ref is its sole owner here.
kr::Ref<const kr::Object> numberObject(int64_t value) {
  return kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)));
}

QBVersionNumber versionAt(const ServiceArguments& arguments, size_t index) {
  KRStringRef text = arguments.get<KRStringRef>(index);
  return text ? _QBGetVersionFromString(text) : _kQBVersionNumberNull;
}

// The sending side of versionAt. The string is a copy owned by the caller, hence adopt.
kr::Ref<const kr::Object> versionObject(QBVersionNumber version) {
  return kr::Ref<const kr::Object>::adopt(rz::object(_QBVersionNumberCopyStringRepresentation(version)));
}

// The info dictionary stays null unless a description is given. The request name is passed on to
// makeRZError so that the error tells which request failed.
kr::Ref<const RZError> statusError(OSStatus status, const char* request, const char* description = nullptr) {
  kr::Ref<KRDictionaryRef> info;
  if (description)
    info = kr::adopt(
        KRDictionaryCreateWithItems(RZDebugDescriptionErrorKey, kr::makeString(description).get(), nullptr, nullptr));
  return makeRZError(RZOSStatusErrorDomain, status, request, __LINE__, info.get());
}

// Turns a status into the wire pair: 0 becomes (1, no error), anything else (0, error). The status
// argument is computed before the call, so a change has already run, or been refused, even when
// there is no reply block to tell.
void answer(RZDWQReply& reply, const char* request, OSStatus status) {
  if (!reply) return;
  if (status == 0)
    reply({numberObject(1), kr::Ref<const kr::Object>()});
  else
    reply({numberObject(0), kr::Ref<const kr::Object>(statusError(status, request).get())});
}

// Same pair as answer, but for callers that already hold an error: it is sent as it is, keeping
// its domain and details, and null means success.
void answerError(RZDWQReply& reply, const RZError* failure) {
  if (!reply) return;
  if (!failure)
    reply({numberObject(1), kr::Ref<const kr::Object>()});
  else
    reply({numberObject(0), kr::Ref<const kr::Object>(failure)});
}

// Refuses a request with missing or unusable arguments: -50, logged.
void refuseBadInputs(ModifyService& service, RZDWQConnection& peer, RZDWQReply& reply, const char* request,
                     const char* description) {
  service.refuse(peer, request, description, reply, statusError(kQBParamErr, request, description));
}

// Runs change inside a write of the daemon's database; when it succeeds,
// "QBHandlers" is written before anything is answered, and a write that
// fails rolls the change back and is the answer. -10813 in a process
// without a daemon database.
QB_NODISCARD OSStatus changeInWrite(const std::function<OSStatus()>& change) {
  QBDBExecutionContext* execution = QBDBExecutionContext::sharedServerInstance();
  if (!execution) return kQBDataUnavailableErr;
  OSStatus status = kQBDataUnavailableErr;
  execution->syncWrite([&](QBDBExecutionContext* writing, const RZError* failure) {
    if (!writing) {
      if (failure) status = _QBGetOSStatusFromRZError(failure);
      return;
    }
    status = ServerHandlerPrefs::changeDurably(change);
  });
  return status;
}

// Whether the peer may change the handler of the target; a refusal is
// logged and answered with the gate's error.
bool passesGate(ModifyService& service, RZDWQConnection& peer, RZDWQReply& reply, const char* request,
                KRStringRef scheme, KRStringRef type) {
  kr::Ref<const RZError> refusal;
  if (_QBCanModifyDefaultHandler(scheme, type, peer.dwqConnection(), &refusal)) return true;
  service.refuse(peer, request, "the process may not change this handler", reply, refusal);
  return false;
}

// The gate for the target, then the change inside a write, answered: the
// category's change when `category` names one (categories on), else the
// plain one.
void gatedChange(ModifyService& service, RZDWQConnection& peer, RZDWQReply& reply, const char* request,
                 KRStringRef scheme, KRStringRef type, const QBDefaultAppCategoryInfo* category,
                 const std::function<OSStatus(QBDefaultAppCategory category)>& categoryChange,
                 const std::function<OSStatus()>& plainChange) {
  if (!passesGate(service, peer, reply, request, scheme, type)) return;
  answer(reply, request,
         changeInWrite([&] { return category ? categoryChange(category->category) : plainChange(); }));
}

// The category that governs a content type's or a scheme's handler while
// categories are on; null otherwise.
const QBDefaultAppCategoryInfo* categoryOfType(KRStringRef type) {
  // With the feature off the table of categories is not consulted, and the null result makes
  // gatedChange take the plain change.
  return DefaultHandlerPermission::defaultAppsFeatureEnabled()
             ? QBDefaultAppCategoryGetInfoForTypeIdentifierOrSubordinateTypeIdentifier(type)
             : nullptr;
}
// Schemes are looked up as claims subordinate to a category, whereas a content type may name the
// category itself or one of its subordinates.
const QBDefaultAppCategoryInfo* categoryOfScheme(KRStringRef scheme) {
  return DefaultHandlerPermission::defaultAppsFeatureEnabled()
             ? QBDefaultAppCategoryGetInfoForSubordinateClaim(kQBDefaultAppSubordinateClaimURLScheme, scheme)
             : nullptr;
}

QB_NODISCARD OSStatus setDefaultApp(QBDefaultAppCategory category, KRStringRef handler, QBVersionNumber version) {
  return defaultAppServerServices()._QBServer_QBSetDefaultAppByTypeIdentifier(category, handler, version);
}

void handleSetContentTypeHandler(ModifyService& service, RZDWQConnection& peer, ServiceArguments arguments,
                                 RZDWQReply reply) {
  KRStringRef handler = arguments.get<KRStringRef>(0), type = arguments.get<KRStringRef>(3);
  const std::optional<uint32_t> roles = arguments.get<uint32_t>(2);
  if (!handler || !type || !roles)
    return refuseBadInputs(service, peer, reply, kSetContentTypeHandler, "bad inputs");
  const QBVersionNumber version = versionAt(arguments, 1);
  gatedChange(
      service, peer, reply, kSetContentTypeHandler, nullptr, type, categoryOfType(type),
      [&](QBDefaultAppCategory category) { return setDefaultApp(category, handler, version); },
      [&] { return _QBServer_SetContentTypeHandler(type, *roles, handler, version); });
}

void handleRemoveContentTypeHandler(ModifyService& service, RZDWQConnection& peer, ServiceArguments arguments,
                                    RZDWQReply reply) {
  KRStringRef type = arguments.get<KRStringRef>(0);
  const std::optional<uint32_t> roles = arguments.get<uint32_t>(1);
  if (!type || !roles)
    return refuseBadInputs(service, peer, reply, kRemoveContentTypeHandler, "contentType");
  gatedChange(
      service, peer, reply, kRemoveContentTypeHandler, nullptr, type, categoryOfType(type),
      [](QBDefaultAppCategory category) { return defaultAppServerServices()._QBServer_QBRemoveDefaultApp(category); },
      [&] { return _QBServer_RemoveContentTypeHandler(type, *roles); });
}

void handleSetSchemeHandler(ModifyService& service, RZDWQConnection& peer, ServiceArguments arguments,
                            RZDWQReply reply) {
  KRStringRef handler = arguments.get<KRStringRef>(0), scheme = arguments.get<KRStringRef>(2);
  if (!handler || !scheme) return refuseBadInputs(service, peer, reply, kSetSchemeHandler, "bad inputs");
  const QBVersionNumber version = versionAt(arguments, 1);
  gatedChange(
      service, peer, reply, kSetSchemeHandler, scheme, nullptr, categoryOfScheme(scheme),
      [&](QBDefaultAppCategory category) { return setDefaultApp(category, handler, version); },
      [&] { return _QBServer_SetSchemeHandler(scheme, handler, version); });
}

void handleRemoveSchemeHandler(ModifyService& service, RZDWQConnection& peer, ServiceArguments arguments,
                               RZDWQReply reply) {
  KRStringRef scheme = arguments.get<KRStringRef>(0);
  if (!scheme) return refuseBadInputs(service, peer, reply, kRemoveSchemeHandler, "scheme");
  gatedChange(service, peer, reply, kRemoveSchemeHandler, scheme, nullptr, nullptr, nullptr,
              [&] { return _QBServer_RemoveSchemeHandler(scheme); });
}

void handleRemoveAllHandlers(ModifyService& service, RZDWQConnection& peer, ServiceArguments, RZDWQReply reply) {
  gatedChange(service, peer, reply, kRemoveAllHandlers, KRSTR("*"), KRSTR("*"), nullptr, nullptr, [] {
    kr::Ref<const RZError> failure;
    return _QBServer_RemoveAllHandlers(&failure) ? OSStatus(0) : _QBGetOSStatusFromRZError(failure.get());
  });
}

void handleRemoveAllHandlerPrefsForBundleID(ModifyService& service, RZDWQConnection& peer, ServiceArguments arguments,
                                            RZDWQReply reply) {
  KRStringRef identifier = arguments.get<KRStringRef>(0);
  if (!identifier) return refuseBadInputs(service, peer, reply, kRemoveAllHandlerPrefsForBundleID, "bundleID");
  if (!passesGate(service, peer, reply, kRemoveAllHandlerPrefsForBundleID, KRSTR("*"), KRSTR("*"))) return;
  QB_LOG_DEFAULT(log(), "pid %ld removed handlers for %@", long(peer.processIdentifier()), identifier);
  // The reply is sent once, when the write that removes them completes.
  auto sink = std::make_shared<RZDWQReply>(std::move(reply));
  _QBHandlerPrefRemoveAllWithBundleID(identifier,
                                      [sink](bool, const RZError* failure) { answerError(*sink, failure); });
}

void addRequests() {
  ServiceTable<ModifyService>& table = ModifyDB::modifyServiceTable();
  table.add({kSetContentTypeHandler, {string, string, number, string}, {success, error}, &handleSetContentTypeHandler});
  table.add({kRemoveContentTypeHandler, {string, number}, {success, error}, &handleRemoveContentTypeHandler});
  table.add({kSetSchemeHandler, {string, string, string}, {success, error}, &handleSetSchemeHandler});
  table.add({kRemoveSchemeHandler, {string}, {success, error}, &handleRemoveSchemeHandler});
  table.add({kRemoveAllHandlers, {}, {success, error}, &handleRemoveAllHandlers});
  table.add({kRemoveAllHandlerPrefsForBundleID, {string}, {success, error}, &handleRemoveAllHandlerPrefsForBundleID});
}

// ---- The client's calls ----------------------------------------------------------


// Sends the request synchronously (again while the connection is
// interrupted): no error, or the reply's or the connection's.
kr::Ref<const RZError> send(const char* request, const RZDWQArguments& arguments, bool* outConnectionFailed = nullptr) {
  Database::ServiceConnection& connection = ModifyDB::ModifyClient::forDomain(nullptr).serviceConnection();
  bool connectionFailed = false;
  kr::Ref<const RZError> last = connection.callWithRetries(
      request, arguments, ModifyDB::kReplyLimit,
      [request](const RZDWQArguments& reply) { return replyOutcome(reply, request); }, &connectionFailed);
  if (outConnectionFailed) *outConnectionFailed = connectionFailed && last;
  return last;
}

// The status of a change sent to the daemon; a successful one releases the
// client's mapped database.
QB_NODISCARD OSStatus change(const char* request, const RZDWQArguments& arguments) {
  kr::Ref<const RZError> failure = send(request, arguments);
  if (failure) {
    QB_LOG_ERROR(log(), "%{public}s failed: %@", request, failure.get());
    return _QBGetOSStatusFromRZError(failure.get());
  }
  (void)_QBContextUpdate(nullptr, true, nullptr);
  return 0;
}

}  // namespace

OSStatus setContentTypeHandler(KRStringRef contentType, uint32_t roles, KRStringRef handler, QBVersionNumber version) {
  // The strings are borrowed from the caller and therefore wrapped without adopt, unlike the newly
  // created version and number. The roles widen from unsigned 32 bits, so 0xFFFFFFFF travels as
  // 4294967295, not -1, and passes rolesAt.
  return change(kSetContentTypeHandler, {kr::Ref<const kr::Object>(object(handler)), versionObject(version),
                                         numberObject(roles), kr::Ref<const kr::Object>(object(contentType))});
}

OSStatus removeContentTypeHandler(KRStringRef contentType, uint32_t roles) {
  // Here the content type comes first and the roles second, the reverse of their order in the
  // setter.
  return change(kRemoveContentTypeHandler, {kr::Ref<const kr::Object>(object(contentType)), numberObject(roles)});
}

OSStatus setSchemeHandler(KRStringRef scheme, KRStringRef handler, QBVersionNumber version) {
  return change(kSetSchemeHandler, {kr::Ref<const kr::Object>(object(handler)), versionObject(version),
                                    kr::Ref<const kr::Object>(object(scheme))});
}

OSStatus removeSchemeHandler(KRStringRef scheme) {
  return change(kRemoveSchemeHandler, {kr::Ref<const kr::Object>(object(scheme))});
}

OSStatus removeAllHandlers() { return change(kRemoveAllHandlers, {}); }

// Calls send directly instead of change, because it needs the connection flag for its log message
// and the error object itself for the completion.
void removeAllHandlerPrefsForBundleID(KRStringRef bundleIdentifier, const QBHandlerPrefRemovalCompletion& completion) {
  bool connectionFailed = false;
  kr::Ref<const RZError> failure =
      send(kRemoveAllHandlerPrefsForBundleID, {kr::Ref<const kr::Object>(object(bundleIdentifier))}, &connectionFailed);
  if (failure && connectionFailed)
    QB_LOG_ERROR(log(), "DWQ error removing handler prefs for %@: %@", bundleIdentifier, failure.get());
  else if (failure)
    QB_LOG_ERROR(log(), "Error removing handler prefs for %@: %@", bundleIdentifier, failure.get());
  else
    (void)_QBContextUpdate(nullptr, true, nullptr);
  // Runs last, after the context update on success, so a query made from the completion can
  // already see the changed store. The error belongs to the local Ref; a completion that wants it
  // later must retain it.
  if (completion) completion(!failure, failure.get());
}

}  // namespace Quaybell::HandlerRequests

void Quaybell::Installation::installHandlerRequests() {
  Quaybell::HandlerRequests::addRequests();
}
