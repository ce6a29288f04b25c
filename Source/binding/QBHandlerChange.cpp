// How any process changes default handlers: requests to the daemon's modify
// service, the UI agent's request for "http", weak bindings and the default
// web browser.
#include "Quaybell/binding/QBHandlerChange.h"

#include <string>
#include <vector>

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQValues.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/binding/QBDefaultHandlerPermission.h"
#include "Quaybell/binding/QBStrongBinding.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/registration/QBFindOrRegister.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBItemInfo.h"
#include "Quaybell/types/JWTypeConstants.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "VXStore/VXString.h"
#include "binding/QBAgentServices.h"
#include "binding/QBHandlerRequests.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeSupport.h"
#include "types/JWTypeEvaluator.h"

using kr::Ref;

namespace {

// Turns each way of naming a new default handler into requests for a scheme or a content type.
// Application URLs are first reduced to a bundle identifier and version. Extensions, OSTypes and
// files are first reduced to type identifiers. The results then go to HandlerRequests, except that
// setting "http" without the entitlement goes to the UI agent instead. A missing application URL
// means removal in all of these paths, and the first nonzero status ends a call.
constexpr uint32_t kAllRoles = 0xFFFFFFFF;
constexpr uint32_t kUnknownOSType = 0x3F3F3F3F;  // "????"
constexpr uint32_t kFindOrRegisterOptions = 0x2000000;
constexpr int64_t kAgentChangeSchemeHandler = 8;
constexpr const char* kAgentStatusKey = "com.orvane.stratabase.uiagent.status";

const Log::Handle& log() { return *_QBDefaultLog(); }

bool isNull(const QBVersionNumber& version) {
  return _QBVersionNumberCompare(version, _kQBVersionNumberNull) == kKRCompareEqualTo;
}

bool hasOSType(uint32_t osType) { return osType != 0 && osType != kUnknownOSType; }

// A context opened for one call and destroyed when it ends.
struct ScopedContext {
  QBContext context;
  OSStatus status;
  // The status must be checked before the context is used. The destructor destroys the context
  // only when this initialisation returned 0, and copying is deleted so that it can't be destroyed
  // twice.
  ScopedContext() : status(_QBContextInit(&context)) {}
  ~ScopedContext() {
    if (status == 0) _QBContextDestroy(&context);
  }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
};

// The UI agent's answer to a change of the scheme's handler.
QB_NODISCARD OSStatus askAgent(KRStringRef scheme, KRStringRef handler, bool waitUntilDone, QBVersionNumber version) {
  if (!scheme || !handler) return kQBParamErr;
  dwq_connection_t agent = Quaybell::agentServices()._QBAgentGetConnection();
  if (!agent) return kQBServerCommunicationError;
  dwq_object_t request = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_int64(request, "cmd", kAgentChangeSchemeHandler);
  // The std::string temporary gives the call a NUL-terminated copy of the text that lives until
  // the call returns.
  dwq_dictionary_set_string(request, "scheme", std::string(kr::utf8(scheme)).c_str());
  dwq_dictionary_set_string(request, "bundleidentifier", std::string(kr::utf8(handler)).c_str());
  // A null version is left out of the request altogether, so "bundleversion" is present only when
  // a particular version is meant.
  if (!isNull(version)) {
    Ref<KRStringRef> text = kr::adopt(_QBVersionNumberCopyStringRepresentation(version));
    dwq_dictionary_set_string(request, "bundleversion", std::string(kr::utf8(text.get())).c_str());
  }
  dwq_dictionary_set_bool(request, "remove", false);
  if (waitUntilDone) dwq_dictionary_set_bool(request, "waitUntilDone", true);
  // This blocks the calling thread until the agent replies, whatever waitUntilDone says; that flag
  // is only passed on to the agent.
  dwq_object_t reply = dwq_connection_send_message_with_reply_sync(agent, request);
  dwq_release(request);
  // This status stands when there is no reply or the reply is not a dictionary; only a
  // dictionary's status key replaces it. The reply is released after the status has been read from
  // it.
  OSStatus status = kQBServerCommunicationError;
  if (reply && dwq_get_type(reply) == DWQ_TYPE_DICTIONARY)
    status = static_cast<OSStatus>(dwq_dictionary_get_int64(reply, kAgentStatusKey));
  else
    QB_LOG_ERROR(log(), "The UI agent did not answer the change of the handler of %@", scheme);
  if (reply) dwq_release(reply);
  return status;
}

// The identifier and version of an application, or the status of the first
// failure; no identifier: -10813.
QB_NODISCARD OSStatus handlerOf(KRURLRef applicationURL, Ref<KRStringRef>* outIdentifier, QBVersionNumber* outVersion) {
  // A successful copy may still leave the identifier null, for an application with neither a
  // bundle identifier nor a usable creator code. The next line turns that into an error, so
  // callers that see 0 can rely on having an identifier.
  if (OSStatus status = _QBCopyBundleIdentifierAndVersion(applicationURL, outIdentifier, outVersion)) return status;
  return *outIdentifier ? 0 : kQBDataUnavailableErr;
}

// The preferred type identifier of the tag conforming to contentType, added
// to types when there is one.
void addPreferredType(std::vector<Ref<KRStringRef>>& types, KRStringRef tagClass, KRStringRef tag,
                      KRStringRef contentType) {
  if (Ref<KRStringRef> type = kr::adopt(JWTypeCreatePreferredIdentifierForTag(tagClass, tag, contentType)))
    types.push_back(std::move(type));
}

}  // namespace

// ---- Content types and schemes -----------------------------------------------------

OSStatus _QBSetContentTypeHandler(KRStringRef contentType, uint32_t roles, KRStringRef handler,
                                  QBVersionNumber version) {
  return Quaybell::HandlerRequests::setContentTypeHandler(contentType, roles, handler, version);
}

OSStatus _QBRemoveDefaultRoleHandlerForContentType(KRStringRef contentType, uint32_t roles) {
  return Quaybell::HandlerRequests::removeContentTypeHandler(contentType, roles);
}

OSStatus QBSetDefaultRoleHandlerForContentType(KRStringRef contentType, uint32_t roles, KRStringRef handler) {
  return _QBSetContentTypeHandler(contentType, roles, handler, _kQBVersionNumberNull);
}

Boolean _QBShouldPromptForSchemeHandlerChange(KRStringRef scheme) {
  // Only "http" matches, in any letter case; "https" and a null scheme do not.
  return scheme && KRStringCompare(scheme, KRSTR("http"), kKRCompareCaseInsensitive) == kKRCompareEqualTo;
}

OSStatus _QBSetSchemeHandler(KRStringRef scheme, KRStringRef handler, Boolean waitUntilDone, QBVersionNumber version) {
  // The agent is asked only when both conditions hold. For example, "HTTP" from a process without
  // the entitlement goes to askAgent, while "mailto" or "https" goes straight to HandlerRequests.
  // On that second path waitUntilDone is not used.
  if (_QBShouldPromptForSchemeHandlerChange(scheme) &&
      !_QBCheckEntitlementForChangingDefaultHandler(_QBGetAuditTokenForSelf(), scheme, nullptr))
    return askAgent(scheme, handler, waitUntilDone, version);
  return Quaybell::HandlerRequests::setSchemeHandler(scheme, handler, version);
}

OSStatus QBSetDefaultHandlerForURLScheme(KRStringRef scheme, KRStringRef handler) {
  return _QBSetSchemeHandler(scheme, handler, false, _kQBVersionNumberNull);
}

OSStatus _QBRemoveSchemeHandler(KRStringRef scheme) { return Quaybell::HandlerRequests::removeSchemeHandler(scheme); }

// ---- Handlers given as application URLs ---------------------------------------------

namespace {

// A null scheme is refused before the application is looked at, because a null application is a
// valid request to remove the scheme's handler. Removal does not pass through _QBSetSchemeHandler,
// so it never asks the agent.
QB_NODISCARD OSStatus setDefaultSchemeHandlerURLCommon(KRStringRef scheme, KRURLRef applicationURL, bool waitUntilDone) {
  if (!scheme) return kQBParamErr;
  if (!applicationURL) return _QBRemoveSchemeHandler(scheme);
  Ref<KRStringRef> identifier;
  QBVersionNumber version = _kQBVersionNumberNull;
  if (OSStatus status = handlerOf(applicationURL, &identifier, &version)) return status;
  return _QBSetSchemeHandler(scheme, identifier.get(), waitUntilDone, version);
}

}  // namespace

OSStatus _QBSetDefaultSchemeHandlerURL(KRStringRef scheme, KRURLRef applicationURL) {
  return setDefaultSchemeHandlerURLCommon(scheme, applicationURL, false);
}

Boolean _QBSetDefaultSchemeHandlerURLWaitingUntilDone(KRStringRef scheme, KRURLRef applicationURL,
                                                      kr::Ref<const RZError>* outError) {
  return _QBGetRZErrorFromOSStatus(setDefaultSchemeHandlerURLCommon(scheme, applicationURL, true), outError);
}

OSStatus _QBCopyBundleIdentifierAndVersion(KRURLRef applicationURL, kr::Ref<KRStringRef>* outIdentifier,
                                           QBVersionNumber* outVersion) {
  // Both results are cleared before anything can fail, so a caller never sees stale values beside
  // an error status. Either pointer may be null when the caller doesn't need that result.
  if (outIdentifier) *outIdentifier = nullptr;
  if (outVersion) *outVersion = _kQBVersionNumberNull;
  if (!applicationURL) return kQBParamErr;
  Ref<const RZError> error;
  Ref<FSNode> node = FSNode::nodeWithURL(applicationURL, kFSNodeFlagResolve, &error);
  if (!node) return _QBGetOSStatusFromRZError(error.get());
  ScopedContext context;
  if (context.status) return context.status;
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  // An application the database doesn't know yet may be registered by this call, so asking for an
  // identifier can change the database.
  if (OSStatus status =
          _QBFindOrRegisterBundleNode(&context.context, node.get(), nullptr, kFindOrRegisterOptions, nullptr, &unit, &data))
    return status;
  if (!data) return kQBApplicationNotFoundErr;
  _QBDatabase* db = context.context.db.get();
  Ref<KRStringRef> identifier =
      data->base.exactIdentifier ? kr::adopt(_VXStringCopyKRString(db->store(), data->base.exactIdentifier)) : nullptr;
  // The creator code is tried only when the bundle has no identifier of its own. The identifier is
  // then the preferred type identifier for that OSType, and it stays null if there is none.
  if (!identifier && hasOSType(data->_hfsCreator)) {
    Ref<KRStringRef> code = kr::adopt(_QBCopyStringForOSType(data->_hfsCreator));
    if (code) identifier = kr::adopt(JWTypeCreatePreferredIdentifierForTag(kJWTagClassOSType, code.get(), nullptr));
  }
  QBVersionNumber version = data->base.version;
  // A version is reported only when a newer bundle with the same identifier is known. With 1.0 and
  // 2.0 registered, asking about 2.0 gives the null version and asking about 1.0 gives 1.0. The
  // handler is thus tied to a version only where the identifier alone would not lead to it.
  if (!isNull(version) && _QBBundleIsNewestAvailableWithBundleID(&context.context, unit, version))
    version = _kQBVersionNumberNull;
  if (outIdentifier) *outIdentifier = std::move(identifier);
  if (outVersion) *outVersion = version;
  return 0;
}

// The unit serves only to find the bundle identifier; the version compared is the one passed in.
// An unknown unit or a null context gives false, which makes the caller keep the version.
Boolean _QBBundleIsNewestAvailableWithBundleID(QBContext* context, QBBundleID unit, QBVersionNumber version) {
  _QBDatabase* db = context ? context->db.get() : nullptr;
  const QBBundleData* data = db ? _QBBundleGet(db, unit) : nullptr;
  if (!data) return false;
  bool newest = true;
  _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapBundleID, data->identifier, [&](uint32_t other, bool* stop) {
    const QBBundleData* candidate = _QBBundleGet(db, other);
    // Only a strictly greater version counts, so the unit itself and other copies of the same
    // version do not stop it from being the newest. One newer bundle settles the answer and ends
    // the enumeration.
    if (candidate && _QBVersionNumberCompare(candidate->base.version, version) == kKRCompareGreaterThan) {
      newest = false;
      *stop = true;
    }
  });
  return newest;
}

// ---- Weak bindings -----------------------------------------------------------------

OSStatus _QBSetWeakBindingURLForJWX(KRStringRef contentType, uint32_t roles, KRURLRef applicationURL) {
  return _QBSetWeakBindingForTypeCommon(kUnknownOSType, nullptr, contentType, roles, applicationURL);
}

// The second parameter is unnamed and has no effect on the binding.
OSStatus _QBSetWeakBindingURLForType(uint32_t osType, uint32_t, KRStringRef extension, uint32_t roles,
                                     KRURLRef applicationURL) {
  return _QBSetWeakBindingForTypeCommon(osType, extension, nullptr, roles, applicationURL);
}

// An extension, an OSType and a content type may be given together. The extension and the OSType
// each add the type they resolve to, with contentType as the type it must conform to. For example,
// extension "txt" with an OSType can give two entries, and both are then bound to the application.
OSStatus _QBSetWeakBindingForTypeCommon(uint32_t osType, KRStringRef extension, KRStringRef contentType,
                                        uint32_t roles, KRURLRef applicationURL) {
  if (roles == 0) return kQBParamErr;
  if (!contentType && !extension && !hasOSType(osType)) return kQBParamErr;
  Ref<KRStringRef> identifier;
  QBVersionNumber version = _kQBVersionNumberNull;
  // Without an application the identifier stays null, and the loop below reads that as a request
  // to remove the handler. handlerOf never returns 0 with a null identifier, so an application
  // that can't be identified ends here and is not mistaken for a removal.
  if (applicationURL)
    if (OSStatus status = handlerOf(applicationURL, &identifier, &version)) return status;
  std::vector<Ref<KRStringRef>> types;
  if (extension) addPreferredType(types, kJWTagClassFilenameExtension, extension, contentType);
  if (hasOSType(osType)) {
    Ref<KRStringRef> code = kr::adopt(_QBCopyStringForOSType(osType));
    if (code) addPreferredType(types, kJWTagClassOSType, code.get(), contentType);
  }
  // The content type is bound itself only when no tag gave a type; otherwise it has served only to
  // narrow the tags.
  if (types.empty() && contentType) types.emplace_back(contentType);
  if (types.empty()) return kQBParamErr;
  for (const Ref<KRStringRef>& type : types) {
    const OSStatus status = identifier ? _QBSetContentTypeHandler(type.get(), roles, identifier.get(), version)
                                       : _QBRemoveDefaultRoleHandlerForContentType(type.get(), roles);
    // The first failure ends the loop, and types handled before it keep their new setting.
    if (status) return status;
  }
  return 0;
}

OSStatus _QBSetWeakBindingForFileURL(KRURLRef fileURL, uint32_t roles, KRURLRef applicationURL) {
  // Roles are checked here as well as in the common function, so a call without roles ends before
  // the file is opened or examined.
  if (!fileURL || !Quaybell::fsnode::isFileURL(fileURL) || roles == 0) return kQBParamErr;
  Ref<const RZError> error;
  Ref<FSNode> node = FSNode::nodeWithURL(fileURL, 0, &error);
  if (!node) return _QBGetOSStatusFromRZError(error.get());
  QBItemInfoRecord info{};
  if (OSStatus status = _QBCopyInfoForNode(nullptr, node.get(),
                                           kQBItemInfoRequestExtension | kQBItemInfoRequestTypeAndCreator |
                                               kQBItemInfoRequestBasicFlags,
                                           &info))
    return status;
  // The record's extension is owned by this function, and adopting it at once releases it on every
  // return below.
  Ref<KRStringRef> extension = kr::adopt(info.extension);
  // The order matters where several flags are set: a package that is also a container gets the
  // package type. With none of the three flags the base is null and the tag lookup has no type to
  // conform to.
  KRStringRef base = (info.flags & kQBItemInfoIsFile)        ? KRSTR("public.data")
                     : (info.flags & kQBItemInfoIsPackage)   ? KRSTR("com.orvane.package")
                     : (info.flags & kQBItemInfoIsContainer) ? KRSTR("public.directory")
                                                             : nullptr;
  OSStatus status = 0;
  // The file's type is named by the first of these that it has: its extension, its OSType, or the
  // type the evaluator finds. Passing only one to the common function keeps the others from adding
  // a second type. A file "a.txt" that also has an OSType is bound by "txt" alone.
  if (extension && KRStringGetLength(extension.get()) > 0) {
    status = _QBSetWeakBindingForTypeCommon(0, extension.get(), base, roles, applicationURL);
  } else if (hasOSType(info.fileType)) {
    status = _QBSetWeakBindingForTypeCommon(info.fileType, nullptr, base, roles, applicationURL);
  } else {
    ScopedContext context;
    if (context.status) return context.status;
    Quaybell::TypeEvaluator evaluator(*node);
    std::optional<Quaybell::TypeEvaluator::Result> type = evaluator.evaluateType(&context.context, &error);
    if (!type) return _QBGetOSStatusFromRZError(error.get());
    // A wildcard type is refused here, so a file that evaluates to one gets no binding.
    if (type->unitData && (type->unitData->flags & kJWTypeFlagWildcard)) return kQBUnknownTypeErr;
    Ref<KRStringRef> identifier = type->getTypeIdentifier(&context.context);
    if (!identifier) return kQBUnknownTypeErr;
    status = _QBSetWeakBindingForTypeCommon(0, nullptr, identifier.get(), roles, applicationURL);
  }
  // The file's own binding is removed only after the type's binding succeeded, so a failed change
  // leaves it in place. The outcome of the removal does not alter the returned status.
  if (status == 0) {
    // The user's new choice for the type replaces the file's own binding.
    Ref<const RZError> ignored;
    (void)Quaybell::SetStrongBindingForNode(nullptr, node.get(), 0, nullptr, &ignored);
  }
  return status;
}

// ---- The default web browser --------------------------------------------------------

OSStatus _QBSetDefaultWebBrowserWithBundleIdentifierAndVersion(KRStringRef bundleIdentifier,
                                                               KRStringRef versionString) {
  // The entitlement is checked for "http" and the answer covers both schemes and the HTML type.
  // Without it nothing is changed, whether a browser is being set or reset.
  const bool entitled = _QBCheckEntitlementForChangingDefaultHandler(_QBGetAuditTokenForSelf(), KRSTR("http"), nullptr);
  // No identifier means a reset: both scheme handlers are removed, while HTML is bound to a fixed
  // identifier.
  if (!bundleIdentifier) {
    if (!entitled) return kQBPermissionErr;
    for (KRStringRef scheme : {KRSTR("http"), KRSTR("https")})
      if (OSStatus status = _QBRemoveSchemeHandler(scheme)) return status;
    return _QBSetContentTypeHandler(KRSTR("public.html"), kAllRoles, KRSTR("com.orvane.Voyara"), _kQBVersionNumberNull);
  }
  const QBVersionNumber version = versionString ? _QBGetVersionFromString(versionString) : _kQBVersionNumberNull;
  if (!entitled) return kQBPermissionErr;
  // The order is http, https, then HTML, and a failure leaves the later ones untouched. Since the
  // entitlement is already known to be held, _QBSetSchemeHandler's own check for "http" leads to
  // HandlerRequests and not to the agent.
  for (KRStringRef scheme : {KRSTR("http"), KRSTR("https")})
    if (OSStatus status = _QBSetSchemeHandler(scheme, bundleIdentifier, true, version)) return status;
  return _QBSetContentTypeHandler(KRSTR("public.html"), kAllRoles, bundleIdentifier, version);
}

OSStatus _QBSetDefaultWebBrowserWithApplicationURL(KRURLRef applicationURL) {
  if (!applicationURL) return _QBSetDefaultWebBrowserWithBundleIdentifierAndVersion(nullptr, nullptr);
  Ref<KRStringRef> identifier;
  QBVersionNumber version = _kQBVersionNumberNull;
  if (OSStatus status = handlerOf(applicationURL, &identifier, &version)) return status;
  // The version travels as text because the function below takes a string. A null version becomes
  // a null string, which that function turns back into the null version.
  Ref<KRStringRef> text = isNull(version) ? nullptr : kr::adopt(_QBVersionNumberCopyStringRepresentation(version));
  return _QBSetDefaultWebBrowserWithBundleIdentifierAndVersion(identifier.get(), text.get());
}

// ---- Legacy ------------------------------------------------------------------------

uint32_t QBGetHandlerOptionsForContentType(KRStringRef) { return 0; }

// Setting is always refused, which agrees with the getter above reporting no options for every
// type.
OSStatus QBSetHandlerOptionsForContentType(KRStringRef, uint32_t) { return kQBUnimplementedErr; }
