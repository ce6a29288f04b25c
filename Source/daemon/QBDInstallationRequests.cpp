// The modify service's install-machinery requests: their table entries, the
// daemon's handlers and the client's calls.
#include "daemon/QBDInstallationRequests.h"

#include <errno.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "DWQ/DWQTransaction.h"
#include "OstrabaseIPC/RZDWQExportedObject.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBSecureCoding.h"
#include "Quaybell/base/QBUtils.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/registration/QBPrecondition.h"
#include "base/QBImmortal.h"
#include "bundlereading/QBServerRecordUpdate.h"
#include "daemon/QBDModifyEntitlements.h"
#include "daemon/QBDModifyReplies.h"
#include "tables/QBInstallMachineryServices.h"
#include "registration/QBDModificationPendingSaveToken.h"
#include "tables/QBDModifyService.h"
#include "tables/QBDModifyServiceClient.h"
#include "tables/QBDModifyServiceInterface.h"
#include "daemon/QBBodies.h"

namespace Quaybell::Installation {

namespace {

using ModifyDB::ModifyService;
namespace Replies = ModifyDB::Replies;

using namespace Classes;
constexpr ClassGetter precondition = &QBPrecondition::staticClass;

// Metadata and options dictionaries hold property lists.
const std::vector<ClassGetter> kPropertyListClasses = {dictionary, array, data, string, number, date};

// A metadata argument: absent, or a dictionary whose keys are all strings
// (false otherwise).
bool metadataOf(const ServiceArguments& arguments, size_t index, KRDictionaryRef* out) {
  const kr::Object* value = arguments.object(index);
  *out = nullptr;
  if (!value) return true;
  if (!_QBIsDictionaryWithKeysAndValuesOfClass(value, RZClass::string(), nullptr)) return false;
  *out = rz::handle<KRDictionaryRef>(value);
  return true;
}

// The token's remote object: the declaration with a handler that hands the
// caller's wait to the token.
kr::Ref<const RZDWQExportedObject> servedToken(const kr::Ref<_QBDModificationPendingSaveToken>& token) {
  // Each token gets a fresh interface, since the handler set below captures that one token. The
  // interface of pendingSaveTokenInterface() is shared by its callers and must not be given a
  // handler.
  kr::Ref<RZDWQInterface> served = RZDWQInterface::interfaceWithProtocol("_QBPendingSaveToken");
  served->addSelector(kWaitForResult, {}, {{number(), error()}});
  served->setHandler(kWaitForResult, [token](RZDWQConnection&, RZDWQArguments, RZDWQReply reply) {
    auto sink = std::make_shared<RZDWQReply>(std::move(reply));
    token->waitForResult([sink](bool saved, const RZError* failure) {
      (*sink)({Replies::boolean(saved), kr::Ref<const kr::Object>(failure)});
    });
  });
  return RZDWQExportedObject::exportedObjectWithInterface(served.get(), token.get());
}

// The observer that tells the token the outcome of the save it waits for:
// a save that was not attempted counts as cancelled (POSIX 89).
QBSaveObserver tokenObserver(kr::Ref<_QBDModificationPendingSaveToken> token, kr::Ref<KRStringRef> bundle) {
  return [token = std::move(token), bundle = std::move(bundle)](bool attempted, _QBDatabase*, const RZError* failed) {
    kr::Ref<const RZError> outcome(failed);
    // An error passed in with an unattempted save is kept; only a missing one is replaced. So
    // (false, null) reaches the token as false with POSIX 89, (true, null) as true without an
    // error, and (true, error) as false with that error.
    if (!attempted && !outcome) outcome = makeRZError(RZPOSIXErrorDomain, 89, "saveDidHappen", __LINE__);
    QB_LOG_DEFAULT(*_QBInstallLog(), "Save after update app record for bundle %@ attempted: %d save error: %@",
                   bundle.get(), int(attempted), outcome.get());
    token->saveDidHappen(attempted && !outcome, outcome.get());
  };
}

void handleUpdateRecordForApp(ModifyService& service, RZDWQConnection& peer, ServiceArguments arguments,
                              RZDWQReply reply) {
  _QBAssertRunningInServer("-[_QBDModifyClient updateRecordForApp:MelodeckMetadata:placeholderMetadata:"
                           "sendNotification:operationUUID:returnSaveToken:completionHandler:]");
  if (!service.peerMayModify(peer)) {
    return service.refuse(peer, kUpdateRecordForApp, "the process may not change the database", reply,
                          kQBPermissionErr);
  }
  KRStringRef identifier = arguments.get<KRStringRef>(0);
  KRDictionaryRef store = nullptr, placeholder = nullptr;
  if (!identifier || !metadataOf(arguments, 1, &store) || !metadataOf(arguments, 2, &placeholder)) {
    return service.refuse(peer, kUpdateRecordForApp, "no bundle identifier, or metadata with a key that is not a string",
                          reply, kQBParamErr, "invalid metadata, cannot update bundle record");
  }
  // What the peer may change: everything with the embedded operations,
  // otherwise each kind by its call name.
  if (!ModifyDB::clientIsEntitledForEmbeddedRegistrationOperations(peer)) {
    std::string wanted;
    const auto admit = [&](KRDictionaryRef* metadata, const char* callName) {
      if (!*metadata) return;
      if (ModifyDB::clientHasYNEntitlement(peer, kr::constantString(callName))) return;
      wanted += (wanted.empty() ? "" : "/") + std::string(callName);
      *metadata = nullptr;
    };
    const bool sentAny = store || placeholder;
    admit(&store, ModifyDB::kUpdateStoreMetadataCallName);
    admit(&placeholder, ModifyDB::kUpdatePlaceholderMetadataCallName);
    if (!store && !placeholder) {
      if (!sentAny) wanted = std::string(ModifyDB::kUpdateStoreMetadataCallName) + "/" +
                             ModifyDB::kUpdatePlaceholderMetadataCallName;
      return service.refuse(peer, kUpdateRecordForApp, "no metadata the process may change", reply, kQBPermissionErr,
                            wanted);
    }
  }
  OSStatus status = kQBDataUnavailableErr;
  Replies::inWrite([&](QBContext* context, const RZError* openingError) {
    if (context) status = _QBServer_UpdateDatabaseWithInfo(identifier, store, placeholder, false);
    else if (openingError) status = _QBGetOSStatusFromRZError(openingError);
  });
  if (status) return reply(ModifyDB::modifyServiceTable().failureReply(kUpdateRecordForApp, Replies::error(status, kUpdateRecordForApp)));

  kr::Ref<_QBDModificationPendingSaveToken> token;
  if (arguments.get<bool>(5).value_or(false))
    token = _QBDModificationPendingSaveToken::initWithUUID(arguments.get<KRUUIDRef>(4));
  constexpr uint8_t kFlags = kQBSaveDatabaseChanged | kQBSavePackageExtensionsChanged;
  if (token)
    _QBArmSaveTimerWithObserver(kFlags, tokenObserver(token, kr::Ref<KRStringRef>(identifier)));
  else
    _QBArmSaveTimer(kFlags);
  kr::Ref<const kr::Object> sentToken(token ? servedToken(token).get() : nullptr);

  const InstallMachineryServices& machinery = installMachineryServices();
  if (!machinery._QBDisseminationServiceIsRunning()) return reply({Replies::boolean(true), sentToken, nullptr});
  dwq_transaction_begin();  // "com.orvane.qbd.dissemination.updateRecord"
  auto sink = std::make_shared<RZDWQReply>(std::move(reply));
  machinery._QBDDisseminationServiceNoteBundleUpdated(identifier, store, placeholder, [sink, sentToken](const RZError*) {
    (*sink)({Replies::boolean(true), sentToken, nullptr});
    dwq_transaction_end();
  });
}

// A token for what the peer changed so far: its changes were made before
// this request, so the save the token waits for holds them. A peer that may
// not change the database has nothing to wait for.
void handleSaveTokenForChanges(ModifyService& service, RZDWQConnection& peer, ServiceArguments, RZDWQReply reply) {
  if (!service.peerMayModify(peer)) {
    return service.refuse(peer, kSaveTokenForChanges, "the process may not change the database", reply,
                          kQBPermissionErr);
  }
  kr::Ref<KRUUIDRef> operation = kr::adopt(KRUUIDCreate(nullptr));
  kr::Ref<_QBDModificationPendingSaveToken> token = _QBDModificationPendingSaveToken::initWithUUID(operation.get());
  kr::Ref<KRStringRef> who = kr::makeString("the changes of pid " + std::to_string(peer.processIdentifier()));
  _QBArmSaveTimerWithObserver(kQBSaveDatabaseChanged, tokenObserver(token, who));
  reply({Replies::boolean(true), kr::Ref<const kr::Object>(servedToken(token).get()), nullptr});
}

void handleShimmed(ModifyService&, RZDWQConnection&, RZDWQReply reply, const char* request) {
  reply(ModifyDB::modifyServiceTable().failureReply(request, Replies::error(kQBUnimplementedErr, request)));
}

// The three post-installation operations: -4 for a peer with the embedded
// operations, -54 for any other; every other place nil.
void handlePostInstallation(ModifyService& service, RZDWQConnection& peer, RZDWQReply reply, const char* request,
                            size_t count) {
  if (!ModifyDB::clientIsEntitledForEmbeddedRegistrationOperations(peer)) {
    return service.refuse(peer, request, "the process lacks the embedded registration operations", reply,
                          kQBPermissionErr);
  }
  RZDWQArguments unsupported(count);
  unsupported.back() = kr::Ref<const kr::Object>(
      Replies::error(kQBUnimplementedErr, request, "not supported on this platform").get());
  reply(std::move(unsupported));
}

kr::Ref<RZDWQInterface> tokenInterface() { return pendingSaveTokenInterface(); }

void addRequests() {
  ServiceTable<ModifyService>& table = ModifyDB::modifyServiceTable();
  table.add({kUpdateRecordForApp,
             {string, dictionary, dictionary, number, uuid, number},
             {success, object, error},
             &handleUpdateRecordForApp,
             false,
             {{1, kPropertyListClasses}, {2, kPropertyListClasses}},
             {},
             {{1, &tokenInterface}}});
  table.add({kSaveTokenForChanges, {}, {success, object, error}, &handleSaveTokenForChanges, false, {}, {},
             {{1, &tokenInterface}}});
  table.add({kPerformShimmedInstall, {url, dictionary}, {success, error},
             [](ModifyService& s, RZDWQConnection& p, ServiceArguments, RZDWQReply r) {
               handleShimmed(s, p, std::move(r), kPerformShimmedInstall);
             },
             false, {{1, kPropertyListClasses}}});
  table.add({kPerformShimmedUninstall, {string, dictionary}, {success, error},
             [](ModifyService& s, RZDWQConnection& p, ServiceArguments, RZDWQReply r) {
               handleShimmed(s, p, std::move(r), kPerformShimmedUninstall);
             },
             false, {{1, kPropertyListClasses}}});
  table.add({kPerformPostInstallationRegistration, {array, array, uuid}, {null, object, error},
             [](ModifyService& s, RZDWQConnection& p, ServiceArguments, RZDWQReply r) {
               handlePostInstallation(s, p, std::move(r), kPerformPostInstallationRegistration, 3);
             },
             false, {{0, {array, dictionary, string, number, data}}, {1, {array, string}}}, {},
             {{1, &tokenInterface}}});
  table.add({kPerformPostUninstallationUnregistration, {string, uuid, number, precondition}, {object, error},
             [](ModifyService& s, RZDWQConnection& p, ServiceArguments, RZDWQReply r) {
               handlePostInstallation(s, p, std::move(r), kPerformPostUninstallationUnregistration, 2);
             },
             false, {}, {}, {{0, &tokenInterface}}});
  table.add({kPerformUpdateOfPersonas, {set, set, uuid}, {object, error},
             [](ModifyService& s, RZDWQConnection& p, ServiceArguments, RZDWQReply r) {
               handlePostInstallation(s, p, std::move(r), kPerformUpdateOfPersonas, 2);
             },
             false, {{0, {set, string}}, {1, {set, string}}}, {}, {{0, &tokenInterface}}});
}

}  // namespace

kr::Ref<RZDWQInterface> pendingSaveTokenInterface() {
  static const kr::Ref<RZDWQInterface> interface = [] {
    kr::Ref<RZDWQInterface> made = RZDWQInterface::interfaceWithProtocol("_QBPendingSaveToken");
    made->addSelector(kWaitForResult, {}, {{RZClass::number(), RZError::staticClass()}});
    return made;
  }();
  return interface;
}

OSStatus updateRecordForApp(KRStringRef bundleIdentifier, KRDictionaryRef storeMetadata,
                            KRDictionaryRef placeholderMetadata, KRUUIDRef operation,
                            kr::Ref<const RZDWQRemoteObjectProxy>* outToken) {
  // Turns a null handle into a null element, so that absent metadata or an absent UUID still takes
  // its place and later arguments keep their positions.
  const auto object = [](const void* handle) { return kr::Ref<const kr::Object>(static_cast<const kr::Object*>(handle)); };
  kr::Ref<const RZError> failure;
  const std::optional<RZDWQArguments> reply = Replies::call(
      kUpdateRecordForApp,
      {object(bundleIdentifier), object(storeMetadata), object(placeholderMetadata), Replies::boolean(false),
       object(operation), Replies::boolean(outToken != nullptr)},
      &failure);
  const OSStatus status = Replies::statusOf(reply, failure.get());
  // The status is tested before the reply is read, because a failed call may have left the
  // optional empty. A failure resets the caller's token to null.
  if (outToken)
    *outToken = status == 0 && reply->size() > 1
                    ? kr::Ref<const RZDWQRemoteObjectProxy>(rz::cast<RZDWQRemoteObjectProxy>((*reply)[1].get()))
                    : kr::Ref<const RZDWQRemoteObjectProxy>();
  return status;
}

OSStatus saveTokenForChanges(kr::Ref<const RZDWQRemoteObjectProxy>* outToken) {
  kr::Ref<const RZError> failure;
  const std::optional<RZDWQArguments> reply = Replies::call(kSaveTokenForChanges, {}, &failure);
  const OSStatus status = Replies::statusOf(reply, failure.get());
  *outToken = status == 0 && reply->size() > 1
                  ? kr::Ref<const RZDWQRemoteObjectProxy>(rz::cast<RZDWQRemoteObjectProxy>((*reply)[1].get()))
                  : kr::Ref<const RZDWQRemoteObjectProxy>();
  return status != 0 ? status : (*outToken ? 0 : kQBUnknownError);
}

bool waitForResult(const RZDWQRemoteObjectProxy& token, std::chrono::milliseconds limit,
                   kr::Ref<const RZError>* outError) {
  struct State {
    std::mutex lock;  // guards the fields below, with answered; nothing nests inside
    std::condition_variable answered;
    bool done = false, saved = false;
    kr::Ref<const RZError> error;
  };
  auto state = std::make_shared<State>();
  token.call(kWaitForResult, {}, [state](RZDWQArguments answer) {
    std::lock_guard<std::mutex> guard(state->lock);
    state->saved = Replies::succeeded(answer);
    state->error = kr::Ref<const RZError>(replyError(answer));
    state->done = true;
    state->answered.notify_all();
  });
  std::unique_lock<std::mutex> guard(state->lock);
  if (!state->answered.wait_for(guard, limit, [&] { return state->done; })) {
    if (outError) *outError = makeRZError(RZOSStatusErrorDomain, kQBServerCommunicationError, kWaitForResult, __LINE__);
    return false;
  }
  if (outError) *outError = state->error;
  return state->saved;
}

}  // namespace Quaybell::Installation

void Quaybell::Installation::installQBDInstallationRequests() {
  Quaybell::Installation::addRequests();
}
