// Registration's requests of the modify service and of the trusted-signature
// service: their table entries, the daemon's handlers and the client's calls.
#include "registration/QBRegistrationRequests.h"

#include <memory>
#include <string_view>
#include <vector>

#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/registration/QBExtensionPointRegistration.h"
#include "Quaybell/registration/QBUnregistration.h"
#include "Quaybell/tables/QBContainerData.h"
#include "base/QBErrors.h"
#include "base/QBImmortal.h"
#include "Quaybell/registration/QBContainerState.h"
#include "base/QBSecureCoding.h"
#include "Quaybell/database/QBSession.h"
#include "database/QBDServiceConnection.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"
#include "filesystem/FSNodeSupport.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/registration/QBRegistrationEntryPoints.h"
#include "registration/QBBundleReadingServices.h"
#include "registration/QBRegistrationAccess.h"
#include "registration/QBRegistrationDispatch.h"
#include "registration/QBRegistrationSecurityServices.h"
#include "database/QBMapDBDomain.h"
#include "tables/QBDModifyService.h"
#include "tables/QBDModifyServiceClient.h"
#include "tables/QBHooks.h"
#include "tables/QBInstallMachineryServices.h"
#include "DWQ/DWQTransaction.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "VXStore/VXString.h"
#include "registration/QBBodies.h"

namespace Quaybell::Registration {

namespace {

using ModifyDB::ModifyService;

const Log::Handle& log() { return *_QBRegistrationLog(); }

const RZClass* number() { return RZClass::number(); }
const RZClass* url() { return RZClass::url(); }
const RZClass* data() { return RZClass::data(); }
const RZClass* string() { return RZClass::string(); }
const RZClass* array() { return RZClass::array(); }
const RZClass* dictionary() { return RZClass::dictionary(); }
const RZClass* date() { return RZClass::date(); }
const RZClass* error() { return RZError::staticClass(); }
const RZClass* registrationInfo() { return QBRegistrationInfo::staticClass(); }

kr::Ref<const kr::Object> numberObject(int64_t value) {
  return kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)));
}

// The value of an integer argument, when it is one.
bool integerOf(const RZDWQArguments& arguments, size_t index, int64_t* value) {
  if (index >= arguments.size() || !arguments[index]) return false;
  const kr::Object* object = arguments[index].get();
  if (object->typeID() == KRBooleanGetTypeID()) {
    *value = KRBooleanGetValue(rz::handle<KRBooleanRef>(object)) ? 1 : 0;
    return true;
  }
  return object->typeID() == KRNumberGetTypeID() &&
         KRNumberGetValue(rz::handle<KRNumberRef>(object), kKRNumberSInt64Type, value);
}

// A unit identifier: a nonzero 32-bit word.
bool unitOf(const RZDWQArguments& arguments, size_t index, uint32_t* unit) {
  int64_t value = 0;
  if (!integerOf(arguments, index, &value) || value <= 0 || value > int64_t(UINT32_MAX)) return false;
  *unit = static_cast<uint32_t>(value);
  return true;
}

bool word32Of(const RZDWQArguments& arguments, size_t index, uint32_t* word) {
  int64_t value = 0;
  if (!integerOf(arguments, index, &value) || value < 0 || value > int64_t(UINT32_MAX)) return false;
  *word = static_cast<uint32_t>(value);
  return true;
}

bool isFileURL(const RZDWQArguments& arguments, size_t index) {
  if (index >= arguments.size() || !arguments[index] || arguments[index]->typeID() != KRURLGetTypeID()) return false;
  return fsnode::isFileURL(rz::handle<KRURLRef>(arguments[index].get()));
}

bool isNonEmptyString(const RZDWQArguments& arguments, size_t index) {
  return index < arguments.size() && arguments[index] && arguments[index]->typeID() == KRStringGetTypeID() &&
         KRStringGetLength(rz::handle<KRStringRef>(arguments[index].get())) > 0;
}

const kr::Object* object(const void* handle) { return static_cast<const kr::Object*>(handle); }

// Whether a dictionary argument's keys are all strings (values are left to
// the interface's class set).
bool hasStringKeys(const kr::Object* value) {
  return _QBIsDictionaryWithKeysAndValuesOfClass(value, RZClass::string(), nullptr);
}

kr::Ref<const RZError> statusError(OSStatus status, const char* request, std::string_view description = {}) {
  return makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, status, request, __LINE__, description);
}

// The reply of a request that was refused or cannot be served: the error in
// the last place, the others empty or NO.
RZDWQArguments failureReply(size_t count, kr::Ref<const RZError> error) {
  RZDWQArguments arguments(count);
  if (count) arguments.back() = kr::Ref<const kr::Object>(error.get());
  return arguments;
}

// Refuses a request whose peer may not change the database or whose
// arguments are `invalid` (the reason logged; -50 with `description` as its
// debug description), answering it; whether it may be served.
bool mayServe(ModifyService& service, RZDWQConnection& peer, RZDWQReply& reply, const char* request,
              size_t replyCount, const char* invalid, std::string_view description = {}) {
  if (!service.peerMayModify(peer)) {
    service.refuse(peer, request, "the process may not change the database");
    if (reply) reply(failureReply(replyCount, statusError(kQBPermissionErr, request)));
    return false;
  }
  if (invalid) {
    service.refuse(peer, request, invalid);
    if (reply) reply(failureReply(replyCount, statusError(kQBParamErr, request, description)));
    return false;
  }
  return true;
}

// Refuses a request that has no check of its own from a peer the instance
// does not take such requests from (ModifyDB::peerMayMakeUncheckedRequest),
// answering it with -54; whether it may be served.
bool mayMakeUncheckedRequest(ModifyService& service, RZDWQConnection& peer, RZDWQReply& reply, const char* request,
                             size_t replyCount) {
  if (ModifyDB::peerMayMakeUncheckedRequest(peer)) return true;
  service.refuse(peer, request, "the system instance takes this request only from the system's users");
  if (reply) reply(failureReply(replyCount, statusError(kQBPermissionErr, request)));
  return false;
}

// Refuses a client's change of an extension point that the access rule
// does not allow (answering it with -54); whether it may be served.
bool mayChangeExtensionPoint(ModifyService& service, RZDWQConnection& peer, RZDWQReply& reply, const char* request,
                             KRStringRef identifier) {
  const char* reason = Registration::extensionPointRefusal(peer, identifier);
  if (!reason) return true;
  service.refuse(peer, request, reason);
  if (reply) reply(failureReply(2, statusError(kQBPermissionErr, request)));
  return false;
}

// Runs change in the daemon's database inside a write of its execution
// context: its status, or -10813 in a process that has no daemon database.
QB_NODISCARD OSStatus inDaemonsWrite(const std::function<OSStatus(QBContext* context)>& change) {
  QBDBExecutionContext* execution = QBDBExecutionContext::sharedServerInstance();
  if (!execution) return kQBDataUnavailableErr;
  OSStatus status = kQBDataUnavailableErr;
  execution->syncWrite([&](QBDBExecutionContext* writing, const RZError* error) {
    if (!writing) {
      if (error) status = _QBGetOSStatusFromRZError(error);
      return;
    }
    Database::Context context;
    if (QBContext* c = context) status = change(c);
  });
  return status;
}

// A change made in the daemon's database is saved: the status, with the
// save timer armed for the database when it is 0.
QB_NODISCARD OSStatus changedAndSaved(OSStatus status) {
  if (status == 0) _QBArmSaveTimer(kQBSaveDatabaseChanged);
  return status;
}

// Answers (YES, none) for 0, else (NO, the status as an error).
void answerWithStatus(RZDWQReply& reply, const char* request, OSStatus status) {
  if (!reply) return;
  if (status == 0)
    reply({numberObject(1), kr::Ref<const kr::Object>()});
  else
    reply(failureReply(2, statusError(status, request)));
}

// A client's registration, once admitted: the registration data made on the
// I/O queue (outside the database lock), then the daemon's entry inside a
// write; one reply.
struct ClientRegistration {
  kr::Ref<QBRegistrationInfo> request;
  uint32_t requestedUnit = 0;
  kr::Ref<KRDataRef> bookmark;
  kr::Ref<KRURLRef> url;
  kr::Ref<KRDictionaryRef> installationDictionary;
  bool carriedInstallationDictionary = false;
  bool redirected = false;  // registered as the wrapper around the bundle
  PeerFacts peer;
  kr::Ref<RZDWQConnection> connection;  // for a retry's facts
  pid_t pid = 0;
  RZDWQReply reply;
};

// A bundle inside a wrapper is registered as its wrapper: the wrapper's URL,
// its bookmark relative to its volume, its inode and content date, no unit
// replaced. Any failure on the way leaves the registration as it came.
void redirectToWrapper(ClientRegistration& r) {
  if (r.request->action != kQBRegistrationActionRegisterBundle) return;
  kr::Ref<KRURLRef> wrapper = bundleReadingServices()._QBCopyWrapperURLForWrappedBundleURL(r.url.get());
  if (!wrapper) return;
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node = FSNode::nodeWithURL(wrapper.get(), kFSNodeFlagIsDirectory, &error);
  kr::Ref<FSNode> volume = node ? node->volumeNodeWithFlags(0, &error) : nullptr;
  kr::Ref<KRDataRef> bookmark =
      volume ? FSNodeBookmarks::bookmarkDataRelativeToNode(*node, volume.get(), &error) : nullptr;
  uint64_t inode = 0;
  double modified = 0;
  if (!bookmark || !node->getInodeNumber(&inode, &error) || !node->getContentModificationDate(&modified, &error))
    return;
  kr::Ref<QBRegistrationInfo> copy =
      kr::Ref<QBRegistrationInfo>::adopt(static_cast<QBRegistrationInfo*>(r.request->mutableCopy().leak()));
  copy->bundleUnit = 0;
  copy->inoBundle = inode;
  copy->contentModDate = modified;
  r.request = std::move(copy);
  r.bookmark = std::move(bookmark);
  r.url = std::move(wrapper);
  r.redirected = true;
}

// A bundle registered with the trusted bit is trusted by signature as well;
// the request is not waited for, and its failure is only logged.
void followUpWithTrust(KRURLRef url) {
  QB_LOG_DEBUG(log(), "Registering %{private}@ trusted.", url);
  registrationSecurityServices()._QBTrustRegisteredBundleURL(url, [](KRURLRef failedURL, const RZError* error) {
    QB_LOG_ERROR(log(), "Failed to register %{private}@ trusted: %@/%li", failedURL, error ? error->domain() : nullptr,
                 long(error ? error->code() : 0));
  });
}

void runClientRegistration(const std::shared_ptr<ClientRegistration>& registration) {
  ClientRegistration& r = *registration;
  kr::Ref<KRArrayRef> libraryItems;
  OSStatus status = 0;
  uint32_t unit = 0, wrappedUnit = 0;
  Boolean childItemsTrusted = false;
  redirectToWrapper(r);
  // Without installation data of its own the request takes the install
  // machinery's, which the daemon asks itself.
  if (!r.carriedInstallationDictionary)
    r.installationDictionary = bundleReadingServices()._QBCopyInstallationDictForBundleURL(r.url.get(), nullptr);
  const bool installation = (r.request->options & kQBRegisterInstallation) != 0;  // as the client sent it
  kr::Ref<KRStringRef> identifier;
  for (bool retried = false;; retried = true) {
    libraryItems = nullptr;
    kr::Ref<KRDictionaryRef> data = bundleReadingServices()._QBCreateRegistrationData(
        nullptr, r.request.get(), r.url.get(), r.installationDictionary.get(), &libraryItems);
    status = kQBServerCommunicationError;
    if (QBDBExecutionContext* execution = QBDBExecutionContext::sharedServerInstance())
      execution->syncWrite([&](QBDBExecutionContext*, const RZError*) {
        identifier = nullptr;
        status = _QBServer_RegisterItemInfo(r.request.get(), r.bookmark.get(), data.get(),
                                            r.installationDictionary.get(), &unit, &wrappedUnit, &childItemsTrusted,
                                            &identifier);
      });
    // A refusal to replace a trusted bundle is tried once more as trusted,
    // when the daemon's own trust test grants it.
    if (status != kQBUntrustedReplacementErr || retried || (r.request->options & kQBRegisterTrusted)) break;
    // The retry asks the trusted bit: the facts it needs are read anew.
    r.peer = peerFacts(*r.connection, r.request->options | kQBRegisterTrusted, r.installationDictionary != nullptr);
    Admission trusted = admitRegistration(r.peer, r.url.get(), r.request->action, r.request->options | kQBRegisterTrusted,
                                          r.installationDictionary.get());
    if (trusted.status || !(trusted.options & kQBRegisterTrusted)) break;
    QB_LOG_DEFAULT(*_QBInstallLog(), "Retrying registration of %@ with trusted bit", r.url.get());
    r.request->options = trusted.options;
  }
  if (r.redirected) unit = wrappedUnit;
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(r.url.get(), kKRURLPOSIXPathStyle));
  QB_LOG_DEFAULT(log(), "registered %@ (status %ld, old id 0x%llx) as unit 0x%llx on behalf of pid %d", path.get(),
                 long(status), (unsigned long long)r.requestedUnit, (unsigned long long)unit, int(r.pid));
  if (status == 0 && r.url && r.request->action == kQBRegistrationActionRegisterBundle &&
      (r.request->options & kQBRegisterTrusted))
    followUpWithTrust(r.url.get());
  if (!r.reply) return;
  if (status != 0) return r.reply(failureReply(5, statusError(status, kRegisterItemInfo)));
  RZDWQArguments answer{numberObject(1), numberObject(unit), kr::Ref<const kr::Object>(object(libraryItems.get())),
                        numberObject(childItemsTrusted ? 1 : 0), nullptr};
  const InstallMachineryServices& machinery = installMachineryServices();
  if (!installation || !machinery._QBDisseminationServiceIsRunning()) return r.reply(std::move(answer));
  // An installation is replied once every dissemination client has heard of
  // it, a failed report only logged ("com.orvane.qbd.dissemination.register").
  dwq_transaction_begin();
  machinery._QBDDisseminationServiceNoteBundleInstalled(
      identifier.get(), [registration, answer = std::move(answer)](const RZError* error) mutable {
        if (error) QB_LOG_ERROR(*_QBDisseminationLog(), "error noting bundle installation: %@", error);
        registration->reply(std::move(answer));
        dwq_transaction_end();
      });
}

void handleRegisterItemInfo(ModifyService& service, RZDWQConnection& peer, RZDWQArguments arguments,
                            RZDWQReply reply) {
  const QBRegistrationInfo* request = arguments.size() >= 5 ? rz::cast<QBRegistrationInfo>(arguments[0].get()) : nullptr;
  const char* invalid = nullptr;
  const char* description = "invalid QBRegistrationInfo";
  if (!request) invalid = "no registration info";
  else if (!arguments[1] || arguments[1]->typeID() != KRDataGetTypeID()) invalid = "no bookmark";
  else if (!isFileURL(arguments, 3)) invalid = description = "the bundle URL is not a file URL";
  if (!mayServe(service, peer, reply, kRegisterItemInfo, 5, invalid, description)) return;
  auto registration = std::make_shared<ClientRegistration>();
  registration->url = kr::Ref<KRURLRef>(rz::handle<KRURLRef>(arguments[3].get()));
  // An installation argument that is not a dictionary counts as none given,
  // yet still keeps the install machinery's data from being fetched.
  const bool carriedInstallation = arguments[4] != nullptr;
  KRDictionaryRef installation = carriedInstallation && arguments[4]->typeID() == KRDictionaryGetTypeID()
                                     ? rz::handle<KRDictionaryRef>(arguments[4].get())
                                     : nullptr;
  registration->peer = peerFacts(peer, request->options, installation != nullptr);
  Admission admission =
      admitRegistration(registration->peer, registration->url.get(), request->action, request->options, installation);
  if (admission.status) {
    service.refuse(peer, kRegisterItemInfo, admission.reason);
    if (reply) reply(failureReply(5, statusError(admission.status, kRegisterItemInfo)));
    return;
  }
  registration->request =
      kr::Ref<QBRegistrationInfo>::adopt(static_cast<QBRegistrationInfo*>(request->mutableCopy().leak()));
  registration->request->options = admission.options;
  registration->requestedUnit = request->bundleUnit;
  registration->bookmark = kr::Ref<KRDataRef>(rz::handle<KRDataRef>(arguments[1].get()));
  registration->carriedInstallationDictionary = carriedInstallation;
  registration->installationDictionary = std::move(admission.installationDictionary);
  registration->pid = peer.processIdentifier();
  registration->connection = kr::Ref<RZDWQConnection>(&peer);
  registration->reply = std::move(reply);
  _QBServer_GetIOQueue().async([registration] { runClientRegistration(registration); });
}

void handleUnregisterBundleUnit(ModifyService& service, RZDWQConnection& peer, RZDWQArguments arguments,
                                RZDWQReply reply) {
  uint32_t unit = 0, options = 0;
  const char* invalid = !unitOf(arguments, 0, &unit)        ? "the argument names no unit"
                        : !word32Of(arguments, 1, &options) ? "the options are not a 32-bit word"
                                                            : nullptr;
  if (!mayServe(service, peer, reply, kUnregisterBundleUnit, 2, invalid, "invalid bundleInit for unregistering"))
    return;
  // The rule registration shares, asked with no URL.
  if (const char* reason = accessRefusal(peerFacts(peer, options, false), nullptr, options)) {
    service.refuse(peer, kUnregisterBundleUnit, reason);
    if (reply) reply(failureReply(2, statusError(kQBPermissionErr, kUnregisterBundleUnit, "May not unregister bundle")));
    return;
  }
  QB_LOG_DEFAULT(log(), "client %lu will unregister unit %llx options %llx", (unsigned long)peer.processIdentifier(),
                 (unsigned long long)unit, (unsigned long long)options);
  // A bundle with an app container is reported to the dissemination clients
  // once it is gone.
  const InstallMachineryServices& machinery = installMachineryServices();
  kr::Ref<KRStringRef> uninstalled;
  const OSStatus status = inDaemonsWrite([&](QBContext* context) {
    if (machinery._QBDisseminationServiceIsRunning())
      if (const QBBundleData* data = _QBBundleGet(context->db.get(), unit); data && data->appContainerAlias)
        uninstalled = kr::adopt(_VXStringCopyKRString(context->db->store(), data->base.exactIdentifier));
    // The removal raises the sequence number and arms the save.
    return _QBUnregisterBundle(context, unit, options);
  });
  if (status != 0 || !uninstalled) return answerWithStatus(reply, kUnregisterBundleUnit, status);
  dwq_transaction_begin();  // "com.orvane.qbd.dissemination.unregister"
  auto sink = std::make_shared<RZDWQReply>(std::move(reply));
  machinery._QBDDisseminationServiceNoteBundleUninstalled(uninstalled.get(), [sink](const RZError* error) {
    if (error) QB_LOG_ERROR(*_QBDisseminationLog(), "error noting bundle uninstallation: %@", error);
    answerWithStatus(*sink, kUnregisterBundleUnit, 0);
    dwq_transaction_end();
  });
}

void handleUpdateContainerUnit(ModifyService& service, RZDWQConnection& peer, RZDWQArguments arguments,
                               RZDWQReply reply) {
  uint32_t unit = 0;
  if (!mayServe(service, peer, reply, kUpdateContainerUnit, 2,
                unitOf(arguments, 0, &unit) ? nullptr : "the argument names no container unit", "invalid container Unit"))
    return;
  if (!ModifyDB::peerMayRegisterContainer(peer)) {
    service.refuse(peer, kUpdateContainerUnit, "the process has an app container");
    if (reply) reply(failureReply(2, statusError(kQBPermissionErr, kUpdateContainerUnit, "May not update container registation")));
    return;
  }
  QBDBExecutionContext* execution = QBDBExecutionContext::sharedServerInstance();
  if (!execution) {
    if (reply) reply(failureReply(2, statusError(kQBDataUnavailableErr, kUpdateContainerUnit)));
    return;
  }
  // The mount state is re-read and stored under shared access: the unit's
  // own words change, nothing that another reader follows.
  execution->syncRead([&](QBDBExecutionContext*, const RZError*) {
    Database::Context context;
    QBContext* opened = context;
    if (!opened || !opened->db) {
      if (reply) reply(failureReply(2, context.error() ? kr::Ref<const RZError>(context.error())
                                                       : statusError(kQBDataUnavailableErr, kUpdateContainerUnit)));
      return;
    }
    QBContainerData data{};
    if (OSStatus status = _QBUpdateContainerState(opened->db.get(), unit, &data)) {
      if (reply) reply(failureReply(2, statusError(status, kUpdateContainerUnit)));
      return;
    }
    if (reply)
      reply({kr::Ref<const kr::Object>::adopt(
                 rz::object(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(&data), sizeof data))),
             nullptr});
  });
}

// The peer's own bundle (or executable), registered with the trusted bit
// inside a write; find-or-register still makes its quarantine test.
void handleRegisterSelf(ModifyService& service, RZDWQConnection& peer, RZDWQArguments, RZDWQReply) {
  if (!service.peerMayModify(peer)) return service.refuse(peer, kRegisterSelf, "the process may not change the database");
  kr::Ref<KRURLRef> url = kr::adopt(_QBCopyBundleURLForDWQConnection(peer.dwqConnection(), false));
  QBDBExecutionContext* execution = QBDBExecutionContext::sharedServerInstance();
  if (!url || !execution) return;
  QB_LOG_DEFAULT(log(), "pid %d registering self", int(peer.processIdentifier()));
  // The trusted bit is the daemon's decision, as for any registration.
  const uint32_t options =
      keepsTrustedBit(peerFacts(peer, kQBRegisterTrusted, false), url.get()) ? uint32_t(kQBRegisterTrusted) : 0u;
  OSStatus status = 0;
  execution->syncWrite(
      [&](QBDBExecutionContext*, const RZError*) { status = _QBRegisterURLWithOptions(url.get(), options); });
  // A peer that lives in no bundle of a kept class (a command-line tool
  // checking in) has nothing to register: not a fault.
  if (status)
    QB_LOG_WITH_LEVEL(log(), status == kQBBundleClassNotRegisteredErr ? Log::Level::Info : Log::Level::Error,
                      "Failed to register %{private}@: %li", url.get(), long(status));
}

// Marks the database seeded or not; a request without a check of its own.
void handleSetDatabaseIsSeeded(ModifyService& service, RZDWQConnection& peer, RZDWQArguments arguments,
                               RZDWQReply reply) {
  int64_t seeded = 0;
  if (!mayServe(service, peer, reply, kSetDatabaseIsSeeded, 2,
                integerOf(arguments, 0, &seeded) ? nullptr : "the flag is not a Boolean"))
    return;
  if (!mayMakeUncheckedRequest(service, peer, reply, kSetDatabaseIsSeeded, 2)) return;
  QB_LOG_DEFAULT(log(), "setting database seeded: %d from pid %d", int(seeded != 0), int(peer.processIdentifier()));
  QBDBExecutionContext* execution = QBDBExecutionContext::sharedServerInstance();
  if (!execution) return answerWithStatus(reply, kSetDatabaseIsSeeded, kQBDataUnavailableErr);
  execution->syncWrite([&](QBDBExecutionContext*, const RZError*) { (void)_QBServer_SetDatabaseIsSeeded(seeded != 0); });
  answerWithStatus(reply, kSetDatabaseIsSeeded, 0);
}

void handleRegisterExtensionPoint(ModifyService& service, RZDWQConnection& peer, RZDWQArguments arguments,
                                  RZDWQReply reply) {
  uint32_t platform = 0;
  const char* invalid = !isNonEmptyString(arguments, 0)      ? "no extension-point identifier"
                        : !word32Of(arguments, 1, &platform) ? "the platform is not a 32-bit word"
                        : (arguments.size() < 4 || !arguments[3]) ? "no SDK dictionary"
                        : !hasStringKeys(arguments[3].get())      ? "the SDK dictionary has a key that is not a string"
                                                                  : nullptr;
  if (!mayServe(service, peer, reply, kRegisterExtensionPoint, 2, invalid, "invalid extensionPoint SDK dictionary"))
    return;
  if (!mayMakeUncheckedRequest(service, peer, reply, kRegisterExtensionPoint, 2)) return;
  KRStringRef identifier = rz::handle<KRStringRef>(arguments[0].get());
  if (!mayChangeExtensionPoint(service, peer, reply, kRegisterExtensionPoint, identifier)) return;
  KRURLRef declaringURL = isFileURL(arguments, 2) ? rz::handle<KRURLRef>(arguments[2].get()) : nullptr;
  KRDictionaryRef SDKDictionary = arguments[3]->typeID() == KRDictionaryGetTypeID()
                                      ? rz::handle<KRDictionaryRef>(arguments[3].get())
                                      : nullptr;
  answerWithStatus(reply, kRegisterExtensionPoint, inDaemonsWrite([&](QBContext* context) {
                     // A client's registration belongs to no bundle.
                     return changedAndSaved(_QBServerRegisterExtensionPoint(context->db.get(), 0, identifier,
                                                                            platform, SDKDictionary, declaringURL));
                   }));
}

void handleUnregisterExtensionPoint(ModifyService& service, RZDWQConnection& peer, RZDWQArguments arguments,
                                    RZDWQReply reply) {
  uint32_t platform = 0, parent = 0;
  const char* invalid = !isNonEmptyString(arguments, 0)      ? "no extension-point identifier"
                        : !word32Of(arguments, 1, &platform) ? "the platform is not a 32-bit word"
                        : !word32Of(arguments, 3, &parent)   ? "the parent is not a unit"
                                                             : nullptr;
  if (!mayServe(service, peer, reply, kUnregisterExtensionPoint, 2, invalid,
                isNonEmptyString(arguments, 0) ? std::string_view() : "invalid extensionPoint identifier"))
    return;
  if (!mayMakeUncheckedRequest(service, peer, reply, kUnregisterExtensionPoint, 2)) return;
  KRStringRef identifier = rz::handle<KRStringRef>(arguments[0].get());
  if (!mayChangeExtensionPoint(service, peer, reply, kUnregisterExtensionPoint, identifier)) return;
  KRStringRef version = arguments.size() > 2 && arguments[2] && arguments[2]->typeID() == KRStringGetTypeID()
                            ? rz::handle<KRStringRef>(arguments[2].get())
                            : nullptr;
  answerWithStatus(reply, kUnregisterExtensionPoint, inDaemonsWrite([&](QBContext* context) {
                     return changedAndSaved(
                         _QBServerUnregisterExtensionPoint(context->db.get(), identifier, platform, parent, version));
                   }));
}

// A dictionary argument holds a property list; the reply's URLs come in an array.
const std::vector<ClassGetter> kPropertyListClasses = {dictionary, array, data, string, number, date};
const std::vector<ClassGetter> kURLArrayClasses = {array, url};

void addRequests() {
  ServiceTable<ModifyService>& table = ModifyDB::modifyServiceTable();
  table.add({kRegisterItemInfo, {registrationInfo, data, data, url, dictionary}, {number, number, array, number, error},
             &handleRegisterItemInfo, false, {{4, kPropertyListClasses}}, {{2, kURLArrayClasses}}});
  table.add({kUnregisterBundleUnit, {number, number}, {number, error}, &handleUnregisterBundleUnit});
  table.add({kUpdateContainerUnit, {number}, {data, error}, &handleUpdateContainerUnit});
  table.add({kSetDatabaseIsSeeded, {number}, {number, error}, &handleSetDatabaseIsSeeded});
  table.add({kRegisterSelf, {}, {}, &handleRegisterSelf, true});
  table.add({kRegisterExtensionPoint, {string, number, url, dictionary}, {number, error}, &handleRegisterExtensionPoint,
             false, {{3, kPropertyListClasses}}});
  table.add({kUnregisterExtensionPoint, {string, number, string, number}, {number, error},
             &handleUnregisterExtensionPoint});
}

// ---- The trusted-signature service's interface --------------------------------

constinit Immortal<ServiceTable<Daemon::TrustedSignatureService>> gTrustedSignatureTable{[] {
  return ServiceTable<Daemon::TrustedSignatureService>(
      "trustedsignatures", "_QBDTrustedSignatureService",
      {
          {kTrust, {number, url}, {number, error}, nullptr},
          {kGetIsTrustedForURL, {url}, {number, error}, nullptr},
          {kUpdateTrustExpirationDateForURL, {url}, {}, nullptr, true},
      });
}};

// ---- The client's calls --------------------------------------------------------

const RZError* errorIn(const RZDWQArguments& arguments) {
  return arguments.empty() ? nullptr : rz::cast<RZError>(arguments.back().get());
}

bool isInvalidConnection(const RZError* error) {
  return error && KREqual(error->domain(), RZMochrelErrorDomain) && error->code() == RZDWQConnectionInvalid;
}

// Sends one synchronous request over `connection` of `holder`, again while
// the connection is interrupted (ten sends at most); `onReply` reads a reply
// and answers its error, or none.
using ReplyReader = std::function<kr::Ref<const RZError>(const RZDWQArguments& arguments)>;

template <class Holder>
QB_NODISCARD OSStatus sendWithRetries(Holder& holder, const char* request, const RZDWQArguments& arguments, const ReplyReader& onReply) {
  kr::Ref<const RZError> last = retryForConnectionInterrupted([&]() -> kr::Ref<const RZError> {
    kr::Ref<RZDWQConnection> connection = holder.connection();
    if (!connection) return makeRZError(RZMochrelErrorDomain, RZDWQConnectionInvalid, request, __LINE__);
    kr::Ref<const RZError> failure;
    RZDWQConnection* used = connection.get();
    kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
        [&](const RZError* error) {
          failure = kr::Ref<const RZError>(error);
          if (isInvalidConnection(error)) holder.drop(used);
        },
        ModifyDB::kReplyLimit);
    proxy->call(request, arguments, [&](RZDWQArguments reply) { failure = onReply(reply); });
    return failure;
  });
  if (last) QB_LOG_ERROR(log(), "%{public}s failed: %@", request, last.get());
  return last ? _QBGetOSStatusFromRZError(last.get()) : 0;
}

ModifyDB::ModifyClient& modifyClient() { return ModifyDB::ModifyClient::forDomain(nullptr); }

// The trusted-signature service's connection in the default domain (the
// domain of the process's first question, kept for its life).
struct TrustedSignatureClient {
  explicit TrustedSignatureClient(const _QBDServiceDomain* domain)
      : service(kQBConnectionTypeTrustedSignatures, domain->resolvedSessionKey(), domain->targetsOtherUser(),
                &makeTrustedSignatureServiceInterface) {}
  Database::ServiceConnection service;
  kr::Ref<RZDWQConnection> connection() { return service.get(); }
  void drop(const RZDWQConnection* used) { service.drop(used); }
};
constinit Immortal<TrustedSignatureClient> gTrustedSignatureClient{
    [] { return TrustedSignatureClient(_QBDServiceDomain::defaultServiceDomain()); }};

kr::Ref<const RZError> replyError(const RZDWQArguments& arguments, const char* request) {
  if (const RZError* error = errorIn(arguments)) return kr::Ref<const RZError>(error);
  int64_t success = 0;
  if (integerOf(arguments, 0, &success) && success) return nullptr;
  return makeRZError(RZOSStatusErrorDomain, kQBUnknownError, request, __LINE__);
}

}  // namespace

ServiceTable<Daemon::TrustedSignatureService>& trustedSignatureTable() { return *gTrustedSignatureTable; }

kr::Ref<RZDWQInterface> makeTrustedSignatureServiceInterface() { return gTrustedSignatureTable->makeInterface(); }

OSStatus registerItemInfo(const QBRegistrationInfo* request, KRDataRef bookmark, KRDataRef diskImageBookmark,
                          KRURLRef bundleURL, KRDictionaryRef installationDictionary, RegisteredItem* outItem) {
  RZDWQArguments arguments{kr::Ref<const kr::Object>(request), kr::Ref<const kr::Object>(object(bookmark)),
                           kr::Ref<const kr::Object>(object(diskImageBookmark)),
                           kr::Ref<const kr::Object>(object(bundleURL)),
                           kr::Ref<const kr::Object>(object(installationDictionary))};
  return sendWithRetries(modifyClient(), kRegisterItemInfo, arguments, [&](const RZDWQArguments& reply) {
    kr::Ref<const RZError> error = replyError(reply, kRegisterItemInfo);
    if (error || !outItem) return error;
    uint32_t unit = 0;
    int64_t trusted = 0;
    outItem->unit = unitOf(reply, 1, &unit) ? unit : 0;
    outItem->childItems = reply.size() > 2 && reply[2] && reply[2]->typeID() == KRArrayGetTypeID()
                              ? kr::adopt(KRArrayCreateMutableCopy(nullptr, 0, rz::handle<KRArrayRef>(reply[2].get())))
                              : kr::Ref<KRArrayRef>();
    outItem->childItemsTrusted = integerOf(reply, 3, &trusted) && trusted;
    return error;
  });
}

OSStatus setDatabaseIsSeeded(bool seeded) {
  return sendWithRetries(modifyClient(), kSetDatabaseIsSeeded, {numberObject(seeded ? 1 : 0)},
                         [](const RZDWQArguments& reply) { return replyError(reply, kSetDatabaseIsSeeded); });
}

OSStatus unregisterBundleUnit(uint32_t unit, uint32_t options) {
  return sendWithRetries(modifyClient(), kUnregisterBundleUnit, {numberObject(unit), numberObject(options)},
                         [](const RZDWQArguments& reply) { return replyError(reply, kUnregisterBundleUnit); });
}

OSStatus updateContainerUnit(uint32_t container, kr::Ref<KRDataRef>* outData) {
  return sendWithRetries(modifyClient(), kUpdateContainerUnit, {numberObject(container)},
                         [&](const RZDWQArguments& reply) -> kr::Ref<const RZError> {
                           const bool bytes = !reply.empty() && reply[0] && reply[0]->typeID() == KRDataGetTypeID();
                           if (outData) *outData = bytes ? kr::Ref<KRDataRef>(rz::handle<KRDataRef>(reply[0].get()))
                                                         : kr::Ref<KRDataRef>();
                           if (bytes) return nullptr;
                           if (const RZError* error = errorIn(reply)) return kr::Ref<const RZError>(error);
                           return makeRZError(RZOSStatusErrorDomain, kQBUnknownError, kUpdateContainerUnit, __LINE__);
                         });
}

void registerSelf() {
  kr::Ref<RZDWQConnection> connection = modifyClient().connection();
  if (!connection) return;
  kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->remoteObjectProxyWithErrorHandler(
      [](const RZError* error) { QB_LOG_ERROR(log(), "Failed to register self: %{public}@", error); });
  proxy->call(kRegisterSelf, {});
}

OSStatus registerExtensionPoint(KRStringRef identifier, uint32_t platform, KRURLRef declaringURL,
                                KRDictionaryRef SDKDictionary) {
  return sendWithRetries(modifyClient(), kRegisterExtensionPoint,
                         {kr::Ref<const kr::Object>(object(identifier)), numberObject(platform),
                          kr::Ref<const kr::Object>(object(declaringURL)),
                          kr::Ref<const kr::Object>(object(SDKDictionary))},
                         [](const RZDWQArguments& reply) { return replyError(reply, kRegisterExtensionPoint); });
}

OSStatus unregisterExtensionPoint(KRStringRef identifier, uint32_t platform, KRStringRef version,
                                  uint32_t parentBundleUnit) {
  return sendWithRetries(modifyClient(), kUnregisterExtensionPoint,
                         {kr::Ref<const kr::Object>(object(identifier)), numberObject(platform),
                          kr::Ref<const kr::Object>(object(version)), numberObject(parentBundleUnit)},
                         [](const RZDWQArguments& reply) { return replyError(reply, kUnregisterExtensionPoint); });
}

void updateTrustExpirationDateForURL(KRURLRef url) {
  if (!url) return;
  kr::Ref<RZDWQConnection> connection = gTrustedSignatureClient->connection();
  if (!connection) return;
  kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->remoteObjectProxyWithErrorHandler(nullptr);
  proxy->call(kUpdateTrustExpirationDateForURL, {kr::Ref<const kr::Object>(object(url))});
}

OSStatus getIsTrustedForURL(KRURLRef url, kr::Ref<const kr::Object>* outTrusted) {
  return sendWithRetries(*gTrustedSignatureClient, kGetIsTrustedForURL, {kr::Ref<const kr::Object>(object(url))},
                         [&](const RZDWQArguments& reply) -> kr::Ref<const RZError> {
                           int64_t value = 0;
                           const bool answered = integerOf(reply, 0, &value);
                           if (outTrusted)
                             *outTrusted = answered ? kr::Ref<const kr::Object>(rz::object(value ? kKRBooleanTrue
                                                                                                 : kKRBooleanFalse))
                                                    : kr::Ref<const kr::Object>();
                           if (const RZError* error = errorIn(reply); error && !answered)
                             return kr::Ref<const RZError>(error);
                           return nullptr;
                         });
}

}  // namespace Quaybell::Registration

void Quaybell::Installation::installRegistrationRequests() {
  Quaybell::Registration::addRequests();
}
