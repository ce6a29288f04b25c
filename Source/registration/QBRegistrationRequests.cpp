// Registration's requests of the modify service and of the trusted-signature
// service: their table entries, the daemon's handlers and the client's calls.
#include "registration/QBRegistrationRequests.h"

#include <memory>
#include <string_view>
#include <vector>

#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSafePath.h"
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
#include "base/QBServiceReplies.h"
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

using namespace Classes;
constexpr ClassGetter registrationInfo = &QBRegistrationInfo::staticClass;

// The signed 64-bit form holds any 32-bit unit or options word unchanged, 4294967295 included,
// which unitOf and word32Of then read back on the other side.
kr::Ref<const kr::Object> numberObject(int64_t value) {
  return kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)));
}

// A unit identifier: a nonzero 32-bit word.
std::optional<uint32_t> unitOf(const ServiceArguments& arguments, size_t index) {
  const std::optional<uint32_t> unit = arguments.get<uint32_t>(index);
  return unit && *unit != 0 ? unit : std::nullopt;
}

// A file URL argument, or null.
KRURLRef fileURLOf(const ServiceArguments& arguments, size_t index) {
  KRURLRef url = arguments.get<KRURLRef>(index);
  return url && fsnode::isFileURL(url) ? url : nullptr;
}

bool isNonEmptyString(const ServiceArguments& arguments, size_t index) {
  KRStringRef string = arguments.get<KRStringRef>(index);
  return string && KRStringGetLength(string) > 0;
}

// A null handle stays null, so the client calls can pass an optional argument straight through as
// an empty place.
const kr::Object* object(const void* handle) { return static_cast<const kr::Object*>(handle); }

// Whether a dictionary argument's keys are all strings (values are left to
// the interface's class set).
bool hasStringKeys(const kr::Object* value) {
  return _QBIsDictionaryWithKeysAndValuesOfClass(value, RZClass::string(), nullptr);
}

kr::Ref<const RZError> statusError(OSStatus status, const char* request, std::string_view description = {}) {
  return makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, status, request, __LINE__, description);
}

// The failure reply of one of the modify service's requests.
RZDWQArguments failureReply(const char* request, kr::Ref<const RZError> error) {
  return ModifyDB::modifyServiceTable().failureReply(request, std::move(error));
}

// Refuses a request whose peer may not change the database or whose
// arguments are `invalid` (the reason logged; -50 with `description` as its
// debug description), answering it; whether it may be served.
bool mayServe(ModifyService& service, RZDWQConnection& peer, RZDWQReply& reply, const char* request,
              const char* invalid, std::string_view description = {}) {
  if (!service.peerMayModify(peer)) {
    service.refuse(peer, request, "the process may not change the database", reply, kQBPermissionErr);
    return false;
  }
  if (invalid) {
    service.refuse(peer, request, invalid, reply, kQBParamErr, description);
    return false;
  }
  return true;
}

// Refuses a request that has no check of its own from a peer the instance
// does not take such requests from (ModifyDB::peerMayMakeUncheckedRequest),
// answering it with -54; whether it may be served.
bool mayMakeUncheckedRequest(ModifyService& service, RZDWQConnection& peer, RZDWQReply& reply, const char* request) {
  if (ModifyDB::peerMayMakeUncheckedRequest(peer)) return true;
  service.refuse(peer, request, "the system instance takes this request only from the system's users", reply,
                 kQBPermissionErr);
  return false;
}

// Refuses a client's change of an extension point that the access rule
// does not allow (answering it with -54); whether it may be served.
bool mayChangeExtensionPoint(ModifyService& service, RZDWQConnection& peer, RZDWQReply& reply, const char* request,
                             KRStringRef identifier) {
  const char* reason = Registration::extensionPointRefusal(peer, identifier);
  if (!reason) return true;
  service.refuse(peer, request, reason, reply, kQBPermissionErr);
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
    reply(failureReply(request, statusError(status, request)));
}

// A client's registration, once admitted: the registration data made on the
// I/O queue (outside the database lock), then the daemon's entry inside a
// write; one reply.
struct ClientRegistration {
  // The work runs after the handler has returned, so the objects it needs are held here by
  // reference count. A shared pointer keeps the whole record alive through the I/O queue and the
  // later dissemination callback.
  kr::Ref<QBRegistrationInfo> request;
  // The unit as the client sent it, kept for the log because redirectToWrapper sets the request's
  // own unit to 0.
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
  // Without a wrapper the URL is null and the request goes on unchanged, which is the ordinary
  // case.
  kr::Ref<KRURLRef> wrapper = bundleReadingServices()._QBCopyWrapperURLForWrappedBundleURL(r.url.get());
  if (!wrapper) return;
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node = FSNode::nodeWithURL(wrapper.get(), kFSNodeFlagIsDirectory, &error);
  kr::Ref<FSNode> volume = node ? node->volumeNodeWithFlags(0, &error) : nullptr;
  // Each step yields null when the one before it failed, so testing the bookmark below also proves
  // that the node exists before it is used.
  kr::Ref<KRDataRef> bookmark =
      volume ? FSNodeBookmarks::bookmarkDataRelativeToNode(*node, volume.get(), &error) : nullptr;
  uint64_t inode = 0;
  double modified = 0;
  if (!bookmark || !node->getInodeNumber(&inode, &error) || !node->getContentModificationDate(&modified, &error))
    return;
  // The registration is changed only from here on, once every value has been read, so a failure
  // cannot leave the wrapper's URL paired with the inner bundle's inode. The leak hands the copy's
  // single reference to the typed pointer.
  kr::Ref<QBRegistrationInfo> copy =
      kr::Ref<QBRegistrationInfo>::adopt(static_cast<QBRegistrationInfo*>(r.request->mutableCopy().leak()));
  // A unit the client named belongs to the inner bundle, not to the wrapper, so it must not be
  // replaced by the wrapper's registration.
  copy->bundleUnit = 0;
  copy->inoBundle = inode;
  copy->contentModDate = modified;
  r.request = std::move(copy);
  r.bookmark = std::move(bookmark);
  r.url = std::move(wrapper);
  // runClientRegistration reads this to choose which of the two resulting units it answers with.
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
    // Reading the bundle resolves its few paths dozens of times: once each
    // is enough.
    const kr::paths::RealPathScope resolvedOnce;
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
  if (status != 0) return r.reply(failureReply(kRegisterItemInfo, statusError(status, kRegisterItemInfo)));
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

void handleRegisterItemInfo(ModifyService& service, RZDWQConnection& peer, ServiceArguments arguments,
                            RZDWQReply reply) {
  const QBRegistrationInfo* request = arguments.size() >= 5 ? arguments.get<const QBRegistrationInfo*>(0) : nullptr;
  KRDataRef bookmark = arguments.get<KRDataRef>(1);
  KRURLRef bundleURL = fileURLOf(arguments, 3);
  const char* invalid = nullptr;
  const char* description = "invalid QBRegistrationInfo";
  if (!request) invalid = "no registration info";
  else if (!bookmark) invalid = "no bookmark";
  else if (!bundleURL) invalid = description = "the bundle URL is not a file URL";
  if (!mayServe(service, peer, reply, kRegisterItemInfo, invalid, description)) return;
  auto registration = std::make_shared<ClientRegistration>();
  registration->url = kr::Ref<KRURLRef>(bundleURL);
  // An installation argument that is not a dictionary counts as none given,
  // yet still keeps the install machinery's data from being fetched.
  const bool carriedInstallation = arguments.object(4) != nullptr;
  KRDictionaryRef installation = arguments.get<KRDictionaryRef>(4);
  registration->peer = peerFacts(peer, request->options, installation != nullptr);
  Admission admission =
      admitRegistration(registration->peer, registration->url.get(), request->action, request->options, installation);
  if (admission.status) {
    service.refuse(peer, kRegisterItemInfo, admission.reason, reply, admission.status);
    return;
  }
  registration->request =
      kr::Ref<QBRegistrationInfo>::adopt(static_cast<QBRegistrationInfo*>(request->mutableCopy().leak()));
  registration->request->options = admission.options;
  registration->requestedUnit = request->bundleUnit;
  registration->bookmark = kr::Ref<KRDataRef>(bookmark);
  registration->carriedInstallationDictionary = carriedInstallation;
  registration->installationDictionary = std::move(admission.installationDictionary);
  registration->pid = peer.processIdentifier();
  registration->connection = kr::Ref<RZDWQConnection>(&peer);
  registration->reply = std::move(reply);
  _QBServer_GetIOQueue().async([registration] { runClientRegistration(registration); });
}

void handleUnregisterBundleUnit(ModifyService& service, RZDWQConnection& peer, ServiceArguments arguments,
                                RZDWQReply reply) {
  const uint32_t unit = unitOf(arguments, 0).value_or(0), options = arguments.get<uint32_t>(1).value_or(0);
  const char* invalid = !unitOf(arguments, 0)                   ? "the argument names no unit"
                        : !arguments.get<uint32_t>(1).has_value() ? "the options are not a 32-bit word"
                                                                : nullptr;
  if (!mayServe(service, peer, reply, kUnregisterBundleUnit, invalid, "invalid bundleInit for unregistering"))
    return;
  // The rule registration shares, asked with no URL.
  if (const char* reason = accessRefusal(peerFacts(peer, options, false), nullptr, options)) {
    service.refuse(peer, kUnregisterBundleUnit, reason, reply, kQBPermissionErr, "May not unregister bundle");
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

void handleUpdateContainerUnit(ModifyService& service, RZDWQConnection& peer, ServiceArguments arguments,
                               RZDWQReply reply) {
  const uint32_t unit = unitOf(arguments, 0).value_or(0);
  if (!mayServe(service, peer, reply, kUpdateContainerUnit,
                unit ? nullptr : "the argument names no container unit", "invalid container Unit"))
    return;
  if (!ModifyDB::peerMayRegisterContainer(peer)) {
    service.refuse(peer, kUpdateContainerUnit, "the process has an app container", reply, kQBPermissionErr,
                   "May not update container registation");
    return;
  }
  QBDBExecutionContext* execution = QBDBExecutionContext::sharedServerInstance();
  if (!execution) {
    if (reply) reply(failureReply(kUpdateContainerUnit, statusError(kQBDataUnavailableErr, kUpdateContainerUnit)));
    return;
  }
  // The mount state is re-read and stored under shared access: the unit's
  // own words change, nothing that another reader follows.
  execution->syncRead([&](QBDBExecutionContext*, const RZError*) {
    Database::Context context;
    QBContext* opened = context;
    if (!opened || !opened->db) {
      if (reply) reply(failureReply(kUpdateContainerUnit, context.error() ? kr::Ref<const RZError>(context.error())
                                                       : statusError(kQBDataUnavailableErr, kUpdateContainerUnit)));
      return;
    }
    QBContainerData data{};
    if (OSStatus status = _QBUpdateContainerState(opened->db.get(), unit, &data)) {
      if (reply) reply(failureReply(kUpdateContainerUnit, statusError(status, kUpdateContainerUnit)));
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
void handleRegisterSelf(ModifyService& service, RZDWQConnection& peer, ServiceArguments, RZDWQReply) {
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
void handleSetDatabaseIsSeeded(ModifyService& service, RZDWQConnection& peer, ServiceArguments arguments,
                               RZDWQReply reply) {
  const std::optional<bool> flag = arguments.get<bool>(0);
  if (!mayServe(service, peer, reply, kSetDatabaseIsSeeded, flag ? nullptr : "the flag is not a Boolean")) return;
  const bool seeded = *flag;
  if (!mayMakeUncheckedRequest(service, peer, reply, kSetDatabaseIsSeeded)) return;
  QB_LOG_DEFAULT(log(), "setting database seeded: %d from pid %d", int(seeded), int(peer.processIdentifier()));
  QBDBExecutionContext* execution = QBDBExecutionContext::sharedServerInstance();
  if (!execution) return answerWithStatus(reply, kSetDatabaseIsSeeded, kQBDataUnavailableErr);
  execution->syncWrite([&](QBDBExecutionContext*, const RZError*) { (void)_QBServer_SetDatabaseIsSeeded(seeded); });
  answerWithStatus(reply, kSetDatabaseIsSeeded, 0);
}

void handleRegisterExtensionPoint(ModifyService& service, RZDWQConnection& peer, ServiceArguments arguments,
                                  RZDWQReply reply) {
  const uint32_t platform = arguments.get<uint32_t>(1).value_or(0);
  const char* invalid = !isNonEmptyString(arguments, 0)             ? "no extension-point identifier"
                        : !arguments.get<uint32_t>(1).has_value()   ? "the platform is not a 32-bit word"
                        : !arguments.object(3)                      ? "no SDK dictionary"
                        : !hasStringKeys(arguments.object(3))       ? "the SDK dictionary has a key that is not a string"
                                                                    : nullptr;
  if (!mayServe(service, peer, reply, kRegisterExtensionPoint, invalid, "invalid extensionPoint SDK dictionary"))
    return;
  if (!mayMakeUncheckedRequest(service, peer, reply, kRegisterExtensionPoint)) return;
  KRStringRef identifier = arguments.get<KRStringRef>(0);
  if (!mayChangeExtensionPoint(service, peer, reply, kRegisterExtensionPoint, identifier)) return;
  KRURLRef declaringURL = fileURLOf(arguments, 2);
  KRDictionaryRef SDKDictionary = arguments.get<KRDictionaryRef>(3);
  answerWithStatus(reply, kRegisterExtensionPoint, inDaemonsWrite([&](QBContext* context) {
                     // A client's registration belongs to no bundle.
                     return changedAndSaved(_QBServerRegisterExtensionPoint(context->db.get(), 0, identifier,
                                                                            platform, SDKDictionary, declaringURL));
                   }));
}

void handleUnregisterExtensionPoint(ModifyService& service, RZDWQConnection& peer, ServiceArguments arguments,
                                    RZDWQReply reply) {
  const uint32_t platform = arguments.get<uint32_t>(1).value_or(0), parent = arguments.get<uint32_t>(3).value_or(0);
  const char* invalid = !isNonEmptyString(arguments, 0)           ? "no extension-point identifier"
                        : !arguments.get<uint32_t>(1).has_value() ? "the platform is not a 32-bit word"
                        : !arguments.get<uint32_t>(3).has_value() ? "the parent is not a unit"
                                                                  : nullptr;
  if (!mayServe(service, peer, reply, kUnregisterExtensionPoint, invalid,
                isNonEmptyString(arguments, 0) ? std::string_view() : "invalid extensionPoint identifier"))
    return;
  if (!mayMakeUncheckedRequest(service, peer, reply, kUnregisterExtensionPoint)) return;
  KRStringRef identifier = arguments.get<KRStringRef>(0);
  if (!mayChangeExtensionPoint(service, peer, reply, kUnregisterExtensionPoint, identifier)) return;
  KRStringRef version = arguments.get<KRStringRef>(2);
  answerWithStatus(reply, kUnregisterExtensionPoint, inDaemonsWrite([&](QBContext* context) {
                     return changedAndSaved(
                         _QBServerUnregisterExtensionPoint(context->db.get(), identifier, platform, parent, version));
                   }));
}

// A dictionary argument holds a property list; the reply's URLs come in an array.
const std::vector<ClassGetter> kPropertyListClasses = {dictionary, array, data, string, number, date};
// The array class is listed beside the URL class because the set has to admit the container as
// well as what it contains.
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
          {kTrust, {number, url}, {success, error}, nullptr},
          {kGetIsTrustedForURL, {url}, {number, error}, nullptr},
          {kUpdateTrustExpirationDateForURL, {url}, {}, nullptr, true},
      });
}};

// ---- The client's calls --------------------------------------------------------

// Sends one synchronous request over `connection`, again while the
// connection is interrupted (Database::ServiceConnection::callWithRetries);
// `onReply` reads a reply and answers its error, or none.
QB_NODISCARD OSStatus sendWithRetries(Database::ServiceConnection& connection, const char* request, const RZDWQArguments& arguments,
                         const Database::ServiceConnection::ReplyReader& onReply) {
  kr::Ref<const RZError> last = connection.callWithRetries(request, arguments, ModifyDB::kReplyLimit, onReply);
  if (last) QB_LOG_ERROR(log(), "%{public}s failed: %@", request, last.get());
  return last ? _QBGetOSStatusFromRZError(last.get()) : 0;
}

ModifyDB::ModifyClient& modifyClient() { return ModifyDB::ModifyClient::forDomain(nullptr); }
Database::ServiceConnection& modifyService() { return modifyClient().serviceConnection(); }

// The trusted-signature service's connection in the default domain (the
// domain of the process's first question, kept for its life).
struct TrustedSignatureClient {
  explicit TrustedSignatureClient(const _QBDServiceDomain* domain)
      : service(kQBConnectionTypeTrustedSignatures, domain->resolvedSessionKey(), domain->targetsOtherUser(),
                &makeTrustedSignatureServiceInterface) {}
  Database::ServiceConnection service;
  kr::Ref<RZDWQConnection> connection() { return service.get(); }
};
constinit Immortal<TrustedSignatureClient> gTrustedSignatureClient{
    [] { return TrustedSignatureClient(_QBDServiceDomain::defaultServiceDomain()); }};

}  // namespace

ServiceTable<Daemon::TrustedSignatureService>& trustedSignatureTable() { return *gTrustedSignatureTable; }

kr::Ref<RZDWQInterface> makeTrustedSignatureServiceInterface() { return gTrustedSignatureTable->makeInterface(); }

OSStatus registerItemInfo(const QBRegistrationInfo* request, KRDataRef bookmark, KRDataRef diskImageBookmark,
                          KRURLRef bundleURL, KRDictionaryRef installationDictionary, RegisteredItem* outItem) {
  RZDWQArguments arguments{kr::Ref<const kr::Object>(request), kr::Ref<const kr::Object>(object(bookmark)),
                           kr::Ref<const kr::Object>(object(diskImageBookmark)),
                           kr::Ref<const kr::Object>(object(bundleURL)),
                           kr::Ref<const kr::Object>(object(installationDictionary))};
  return sendWithRetries(modifyService(), kRegisterItemInfo, arguments, [&](const RZDWQArguments& reply) {
    kr::Ref<const RZError> error = replyOutcome(reply, kRegisterItemInfo);
    if (error || !outItem) return error;
    outItem->unit = argumentAt<uint32_t>(reply, 1).value_or(0);
    KRArrayRef childItems = argumentAt<KRArrayRef>(reply, 2);
    outItem->childItems =
        childItems ? kr::adopt(KRArrayCreateMutableCopy(nullptr, 0, childItems)) : kr::Ref<KRArrayRef>();
    outItem->childItemsTrusted = argumentAt<bool>(reply, 3).value_or(false);
    return error;
  });
}

OSStatus setDatabaseIsSeeded(bool seeded) {
  return sendWithRetries(modifyService(), kSetDatabaseIsSeeded, {numberObject(seeded ? 1 : 0)},
                         [](const RZDWQArguments& reply) { return replyOutcome(reply, kSetDatabaseIsSeeded); });
}

OSStatus unregisterBundleUnit(uint32_t unit, uint32_t options) {
  return sendWithRetries(modifyService(), kUnregisterBundleUnit, {numberObject(unit), numberObject(options)},
                         [](const RZDWQArguments& reply) { return replyOutcome(reply, kUnregisterBundleUnit); });
}

OSStatus updateContainerUnit(uint32_t container, kr::Ref<KRDataRef>* outData) {
  return sendWithRetries(modifyService(), kUpdateContainerUnit, {numberObject(container)},
                         [&](const RZDWQArguments& reply) -> kr::Ref<const RZError> {
                           KRDataRef bytes = argumentAt<KRDataRef>(reply, 0);
                           if (outData) *outData = kr::Ref<KRDataRef>(bytes);
                           if (bytes) return nullptr;
                           if (const RZError* error = replyError(reply)) return kr::Ref<const RZError>(error);
                           return makeRZError(RZOSStatusErrorDomain, kQBUnknownError, kUpdateContainerUnit, __LINE__);
                         });
}

// Sent without waiting and without retries, since the request has no reply. Only a transport error
// is logged here, and with no connection nothing happens.
void registerSelf() {
  kr::Ref<RZDWQConnection> connection = modifyClient().connection();
  if (!connection) return;
  kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->remoteObjectProxyWithErrorHandler(
      [](const RZError* error) { QB_LOG_ERROR(log(), "Failed to register self: %{public}@", error); });
  proxy->call(kRegisterSelf, {});
}

OSStatus registerExtensionPoint(KRStringRef identifier, uint32_t platform, KRURLRef declaringURL,
                                KRDictionaryRef SDKDictionary) {
  return sendWithRetries(modifyService(), kRegisterExtensionPoint,
                         {kr::Ref<const kr::Object>(object(identifier)), numberObject(platform),
                          kr::Ref<const kr::Object>(object(declaringURL)),
                          kr::Ref<const kr::Object>(object(SDKDictionary))},
                         [](const RZDWQArguments& reply) { return replyOutcome(reply, kRegisterExtensionPoint); });
}

OSStatus unregisterExtensionPoint(KRStringRef identifier, uint32_t platform, KRStringRef version,
                                  uint32_t parentBundleUnit) {
  return sendWithRetries(modifyService(), kUnregisterExtensionPoint,
                         {kr::Ref<const kr::Object>(object(identifier)), numberObject(platform),
                          kr::Ref<const kr::Object>(object(version)), numberObject(parentBundleUnit)},
                         [](const RZDWQArguments& reply) { return replyOutcome(reply, kUnregisterExtensionPoint); });
}

void updateTrustExpirationDateForURL(KRURLRef url) {
  if (!url) return;
  kr::Ref<RZDWQConnection> connection = gTrustedSignatureClient->connection();
  if (!connection) return;
  kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->remoteObjectProxyWithErrorHandler(nullptr);
  proxy->call(kUpdateTrustExpirationDateForURL, {kr::Ref<const kr::Object>(object(url))});
}

OSStatus getIsTrustedForURL(KRURLRef url, kr::Ref<const kr::Object>* outTrusted) {
  return sendWithRetries(gTrustedSignatureClient->service, kGetIsTrustedForURL, {kr::Ref<const kr::Object>(object(url))},
                         [&](const RZDWQArguments& reply) -> kr::Ref<const RZError> {
                           const std::optional<bool> answered = argumentAt<bool>(reply, 0);
                           if (outTrusted)
                             *outTrusted = answered ? kr::Ref<const kr::Object>(rz::object(*answered ? kKRBooleanTrue
                                                                                                     : kKRBooleanFalse))
                                                    : kr::Ref<const kr::Object>();
                           if (const RZError* error = replyError(reply); error && !answered)
                             return kr::Ref<const RZError>(error);
                           return nullptr;
                         });
}

}  // namespace Quaybell::Registration

void Quaybell::Installation::installRegistrationRequests() {
  Quaybell::Registration::addRequests();
}
