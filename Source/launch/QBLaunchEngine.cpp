// QBLaunchEngine.cpp — the launch engine's frame and its admission.
#include "launch/QBLaunchEngine.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBEntitlementNames.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Quaybell/registration/QBFindOrRegister.h"
#include "Quaybell/security/QBTranslocation.h"
#include "Quaybell/session/QBSessionASN.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "VXStore/VXString.h"
#include "Kelvane/KRNumber.h"
#include "filesystem/FSNode.h"
#include "tables/QBPlistHint.h"
#include "launch/QBLaunchAdmission.h"
#include "launch/QBLaunchRefusals.h"
#include "launch/QBLaunchRequest.h"
#include "launch/QBLaunchSessionReads.h"
#include "launch/QBTemplateProxyRecords.h"
#include "launch/QBTemplateSignatureCheck.h"

#include <string>
#include <unistd.h>

namespace Quaybell::Launch {
namespace {

// Takes one launch from the caller's arguments to its final status over a single
// LaunchEngineState. _QBLaunchWithTaskmere fills the request and calls launchEngineAdmit, which
// runs the refusals, the translocation and the self-launch check, and then either substitutes a
// template's proxy or decides between a running instance and a spawn. The steps talk to each other
// through state.status, where a nonzero value stops what follows, and through the node, path and
// bundle data in the state. Their order matters: translocate sets state.bundlePath, which the
// self-launch check, the instance decision and the template substitution all read.
constexpr QBSessionID kSession = kQBSessionCallerWithGraphicAccess;
constexpr uint32_t kPlatformWenOS = 2;

const Log::Handle& log() { return *_QBOpenLog(); }

// A null value is of no type, so a true result also tells the caller that the value may be cast
// and used.
bool isType(KRTypeRef value, KRTypeID type) { return value && KRGetTypeID(value) == type; }

KRURLRef urlOf(const FSNode* node) { return node ? node->URL() : nullptr; }

// Builds text for the log only. A null or empty array gives the text in none, so missing arguments
// show as "-" and missing slices as nothing.
kr::Ref<KRStringRef> joined(KRArrayRef strings, const char* separator, const char* none) {
  if (!strings || KRArrayGetCount(strings) == 0) return kr::makeString(none);
  kr::Ref<KRMutableArrayRef> texts = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (KRIndex i = 0, n = KRArrayGetCount(strings); i < n; ++i) {
    KRTypeRef value = KRArrayGetValueAtIndex(strings, i);
    // The combining call works on strings, so an element of another type, such as a slice value,
    // is replaced by its description.
    kr::Ref<KRStringRef> text = isType(value, KRStringGetTypeID()) ? kr::Ref<KRStringRef>(static_cast<KRStringRef>(value))
                                                                   : kr::adopt(KRCopyDescription(value));
    KRArrayAppendValue(texts.get(), text.get());
  }
  return kr::adopt(KRStringCreateByCombiningStrings(nullptr, texts.get(), kr::makeString(separator).get()));
}

// The entry line. The arguments are joined as given, except the
// value after "--sandboxextension", a capability that is never logged.
void logEntry(const LaunchEngineState& state) {
  // Tested first so that no argument copy or options description is built when the line would not
  // be written.
  if (!log().enabled(Log::Level::Info)) return;
  const LaunchEngineRequest& r = state.request;
  const std::string event = r.initialEvent ? orvaneEventSuiteAndIDasString(r.initialEvent) : std::string();
  kr::Ref<KRArrayRef> shown;
  if (r.arguments) {
    kr::Ref<KRMutableArrayRef> copy = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    bool secret = false;
    for (KRIndex i = 0, n = KRArrayGetCount(r.arguments); i < n; ++i) {
      KRTypeRef value = KRArrayGetValueAtIndex(r.arguments, i);
      // secret was set by the previous argument, so the list "--sandboxextension", "X", "Y" is
      // logged as "--sandboxextension <private> Y".
      KRArrayAppendValue(copy.get(), secret ? KRSTR("<private>") : value);
      // Computed from the real value, not from the text shown, and only after the append. Setting
      // it earlier would hide the option's name and let its value through.
      secret = isType(value, KRStringGetTypeID()) && KREqual(value, KRSTR("--sandboxextension"));
    }
    shown = kr::Ref<KRArrayRef>(copy.get());
  }
  const QBLaunchFlags f = r.launchFlags;
  kr::Ref<KRStringRef> options = r.options ? kr::adopt(r.options->copyDescription()) : kr::Ref<KRStringRef>();
  // Each flag word brings its own trailing space, so words for unset flags leave no gap:
  // no-activation together with async prints "dontSwitch async ". The flags are the caller's own,
  // before admission adds to them.
  QB_LOG_INFO(log(), "_QBLaunchRB(%{public}@ %{private}@, event=%{public}s, args=%{public}@ 0x%x/%@%@%@%@%@ opts=%{public}@ %{public}@",
              state.bundleIdentifier, urlOf(r.appNode), event.empty() ? "-" : event.c_str(), joined(shown, " ", "-"), f,
              (f & kQBLaunchNoActivation) ? KRSTR("dontSwitch ") : KRSTR(""), (f & kQBLaunchAsync) ? KRSTR("async ") : KRSTR(""),
              (f & kQBLaunchNewInstance) ? KRSTR("newInstance ") : KRSTR(""), (f & kQBLaunchHide) ? KRSTR("hide ") : KRSTR(""),
              (f & kQBLaunchHideOthers) ? KRSTR("hideOthers ") : KRSTR(""), options, joined(r.slices, ",", ""));
}

// The node to launch and its path.
void translocate(LaunchEngineState& state) {
  LaunchEngineRequest& r = state.request;
  kr::Ref<FSNode> effective, secure, relativeRoot;
  Boolean translocated = false;
  kr::Ref<const RZError> error;
  // A unit number only has meaning in a context's database, so without a context the call is told
  // that there is no unit.
  const QBBundleID unit = r.context ? state.bundleUnitID : 0;
  if (!_QBGetTranslocatedAppNodeAndSecureDirectory(r.context, unit, r.appNode, &effective, &secure, &relativeRoot,
                                                   &translocated, &error)) {
    // A failure may come without an error object. The parameter error then stands in, because a
    // status left at 0 would let the launch go on.
    state.status = error ? _QBGetOSStatusFromRZError(error.get()) : kQBLaunchParamErr;
    QB_LOG_ERROR(log(), "LAUNCH: Failure %{public}@ %{private}@ could not be translocated.", state.bundleIdentifier,
                 urlOf(r.appNode));
    QB_LOG_ERROR(log(), "LAUNCH:translocate failed, %{public}@ %{private}@, error=%{public}@", state.bundleIdentifier,
                 urlOf(r.appNode), error);
    state.error = error;
    return;
  }
  // Kept for launches that stay in place too. For a translocated one it is the only record in the
  // state of where the application really lies, apart from the request itself.
  state.untranslocatedNode = kr::Ref<FSNode>(const_cast<FSNode*>(r.appNode));
  // When this does not hold, state.node is still the caller's node that launchEngineAdmit stored,
  // and the launch runs from there.
  if (translocated && effective) {
    state.translocated = true;
    state.node = effective;
    state.secureDirectory = secure;
    QB_LOG_INFO(log(), "LAUNCH: translocate to %{private}@ from %{private}@", urlOf(effective.get()), urlOf(r.appNode));
  }
  // The analytics and the handheld pre-registration concern a translocated
  // launch only.
  if (state.translocated) _QBTranslocateStatwellAppLaunch(state.untranslocatedNode.get());
  if (state.translocated && state.bundleData && state.bundleData->base.platform == kPlatformWenOS) {
    // The result stays in a local and is only logged, so a failed registration of the copy does
    // not turn into a refusal through state.status.
    const OSStatus registered =
        _QBFindOrRegisterBundleNode(r.context, state.node.get(), nullptr, 0, nullptr, nullptr, nullptr);
    if (registered != 0)
      QB_LOG_ERROR(log(), "LAUNCH:pre-registering translocated app node failed, optimistically continuing anyway: %ld",
                   long(registered));
  }
  kr::Ref<const RZError> pathError;
  // Taken from the node in use, so for a translocated launch this is the path of the copy and not
  // the one the caller named.
  state.bundlePath = state.node ? state.node->pathWithError(&pathError) : kr::Ref<KRStringRef>();
  if (!state.bundlePath) {
    state.status = pathError ? _QBGetOSStatusFromRZError(pathError.get()) : kQBLaunchParamErr;
    QB_LOG_ERROR(log(), "LAUNCH:Unable to determine path for bundle, node=%{private}@ error=%{public}@",
                 urlOf(state.node.get()), pathError);
    state.error = pathError;
  }
}

// Launching the launcher itself is refused.
void refuseSelfLaunch(LaunchEngineState& state) {
  const LaunchEngineRequest& r = state.request;
  // Without an audit token the launcher is not known, and there is nothing to compare the running
  // instances with.
  if (!QBLaunchFlagsRefuseSelf(state.effectiveFlags) || !r.launcherAuditToken) return;
  const pid_t launcher = audit_token_to_pid(*r.launcherAuditToken);
  // Finds the instances by the path that translocate stored, which is why this check has to come
  // after it.
  kr::Ref<KRArrayRef> running = kr::adopt(sessionReads().copyWithPath(kSession, state.bundlePath));
  // The current serial number identifies the launcher only when the launcher is this very process.
  // For a request made on behalf of another process it stays null, and the pids are compared
  // instead.
  QBASNRef current = launcher == ::getpid() ? _QBGetCurrentApplicationASN() : nullptr;
  for (KRIndex i = 0, n = running ? KRArrayGetCount(running) : 0; i < n; ++i) {
    QBASNRef asn = static_cast<QBASNRef>(KRArrayGetValueAtIndex(running, i));
    bool isLauncher = current && KREqual(asn, current);
    if (!isLauncher) {
      kr::Ref<KRTypeRef> pid = kr::adopt(sessionReads().copyItem(kSession, asn, KRSTR("pid")));
      int64_t value = 0;
      // An instance whose pid is missing or not a number counts as someone else, so unreadable
      // session data does not refuse the launch.
      isLauncher = isType(pid, KRNumberGetTypeID()) &&
                   KRNumberGetValue(static_cast<KRNumberRef>(pid.get()), kKRNumberSInt64Type, &value) &&
                   value == launcher;
    }
    if (isLauncher) {
      QB_LOG_INFO(log(), "LAUNCH:Launch request matches current application and has kQBLaunchProbitSelf, and not "
                         "kQBLaunchNewInstance, so failing with err=kQBSelfProhibitedErr, path=%{public}@ %{private}@",
                  state.bundlePath, urlOf(state.node.get()));
      state.status = kQBLaunchSelfProhibitedErr;
      return;
    }
  }
}

// The execution policy learns that the user meant to run the
// application (and the documents of an open-documents event).
void notifyVexpolicydAboutUnsignedApplicationLaunch(const LaunchEngineState& state) {
  const LaunchEngineRequest& r = state.request;
  const AdmissionServices& services = admissionServices();
  // For a translocated launch the policy is told of the original place, since that is the item the
  // user chose and the copy is only where it runs.
  KRURLRef url = urlOf(state.translocated ? state.untranslocatedNode.get() : state.node.get());
  if (r.initialEvent && orvaneEventSuiteAndIDasString(r.initialEvent) == "aevt/odoc") {
    std::vector<kr::Ref<KRTypeRef>> documents;
    // Stays in place when the eventDocuments entry is absent, so the log line below has a failure
    // to show in that case as well.
    OSStatus status = kQBWindowServerUnavailableErr;
    if (services.eventDocuments && services.eventDocuments(r.initialEvent, &documents, &status)) {
      // The results are dropped on purpose: one document that cannot be reported does not keep the
      // others, or the application itself, from being reported.
      for (const kr::Ref<KRTypeRef>& document : documents) (void)services.addUserIntent(document.get(), nullptr);
    } else {
      kr::Ref<const RZError> error;
      _QBGetRZErrorFromOSStatusImpl(status, &error, "notifyVexpolicydAboutUnsignedApplicationLaunch", 1376);
      QB_LOG_INFO(log(), "LAUNCH: Could not inspect contents of odoc OrvaneEvent: %{public}d %@", status, error);
    }
  }
  kr::Ref<const RZError> error;
  // Success and failure differ only in the log line. The state is const here, so this step cannot
  // refuse a launch.
  if (services.addUserIntent(url, &error))
    QB_LOG_DEBUG(log(), "LAUNCH:notified vexpolicyd about %{private}@", url);
  else
    QB_LOG_ERROR(log(), "LAUNCH: could not notify vexpolicyd about %{private}@: %@", url, error);
}

// A running instance, or a spawn.
void decideInstance(LaunchEngineState& state) {
  const LaunchEngineRequest& r = state.request;
  // Built on state.bundlePath, and told whether that is a translocated path, so it has to follow
  // translocate.
  state.executablePath =
      constructExecutablePathFromBundleData(r.context, state.bundleUnitID, state.bundleData, state.bundlePath, state.translocated);
  RunningInstanceQuestion q;
  q.flags = state.effectiveFlags;
  q.hasBundleData = state.bundleData != nullptr;
  // Without bundle data nothing declares the application single-instance, so the question is asked
  // with false.
  q.multipleInstancesProhibited = state.bundleData && (state.bundleData->_bundleFlags & kQBBundleFlagSingleInstance);
  q.platform = state.bundleData ? state.bundleData->base.platform : 0;
  q.bundleIdentifier = state.bundleIdentifier;
  q.bundlePath = state.bundlePath;
  // With no executable path the bundle path takes its place, so a bare executable is looked for
  // under its own path.
  q.executablePath = state.executablePath ? state.executablePath.get() : state.bundlePath.get();
  if (state.bundleData) q.executableSDKVersion = state.bundleData->base.execSDKVersion;
  // The multi-instance service is asked for platform 6 alone; for other values the answer is true
  // without a call.
  q.multiInstanceAllowed = q.platform == 6 ? admissionServices().haldenMultiInstanceAllowed() : true;
  QBASNRef found = nullptr;
  // Leaves 0 for a spawn or the already-running status for a reuse. Any other status skips both
  // stages and goes to the completion.
  state.status = decideRunningInstance(q, &found);
  // The decision hands over its reference to the instance, and adopting it makes the state the
  // owner. It is null when no instance was found.
  state.asn = kr::adopt(found);
  // The engine keeps its own copy, so the later stages do not depend on the caller's array.
  // Without arguments the field stays null.
  if (r.arguments) state.launchArguments = kr::adopt(KRArrayCreateCopy(nullptr, r.arguments));
}

// Reads from the info dictionary of the unit that is current at the time. A template's values must
// therefore be fetched before substituteTemplate switches the state to the proxy's bundle data.
kr::Ref<KRTypeRef> infoValue(const LaunchEngineState& state, KRStringRef key) {
  QBContext* context = state.request.context;
  if (!context || !context->db || !state.bundleData) return {};
  return _QBPlistGetValueForKey(context->db.get(), state.bundleData->base.infoDictionary, key);
}

// The proxy application's record.
std::optional<ProxyApplication> findProxy(LaunchEngineState& state, KRDictionaryRef parameters, KRURLRef templateURL) {
  const LaunchEngineRequest& r = state.request;
  const ProxyRecordLookups& lookups = proxyRecordLookups();
  // The proxy is looked for by the URL in the options, then by identifier, then by path. An empty
  // result with status 0 means that a lookup found nothing, while a nonzero status means that the
  // failure was already logged here.
  KRTypeRef proxyIdentifier = KRDictionaryGetValue(parameters, KRSTR("KRBundleIdentifier"));
  KRURLRef bundleURL = r.options ? r.options->templateApplicationBundleURL() : nullptr;
  // The URL comes from the request and not from the template, so it is used only when the launcher
  // holds the entitlement. Otherwise it is ignored and the template's own parameters decide.
  if (bundleURL && r.launcherAuditToken &&
      _QBCheckEntitlementForAuditToken(r.launcherAuditToken,
                                       kr::constantString(Quaybell::entitlement::kLaunchWithStratabaseUIAgent))) {
    std::optional<ProxyApplication> atURL = lookups.byURL(r.context, bundleURL);
    // A record at the URL counts only when its identifier is the one the template names. On a
    // mismatch the search falls through to the identifier, so the URL can choose between copies of
    // the proxy but not name a different application.
    if (atURL && proxyIdentifier && KREqual(atURL->bundleIdentifier.get(), proxyIdentifier)) return atURL;
  }
  // An identifier settles the search by itself: when it finds no record, BundlePath is not tried.
  if (isType(proxyIdentifier, KRStringGetTypeID()))
    return lookups.byBundleIdentifier(r.context, static_cast<KRStringRef>(proxyIdentifier));
  KRTypeRef bundlePath = KRDictionaryGetValue(parameters, KRSTR("BundlePath"));
  if (isType(bundlePath, KRStringGetTypeID())) {
    // Checked before the lookup, so a path that is not acceptable never reaches the records.
    if (!isAcceptableTemplateBundlePath(bundlePath)) {
      QB_LOG_ERROR(log(), "LAUNCH: Invalid BundlePath %{private}@ in template application %{private}@", bundlePath,
                   templateURL);
      state.status = kQBLaunchTemplateProxyErr;
      return std::nullopt;
    }
    return lookups.byPath(r.context, static_cast<KRStringRef>(bundlePath));
  }
  QB_LOG_ERROR(log(), "LAUNCH: Unable to determine proxyApp for template app launch of %{private}@", templateURL);
  state.status = kQBLaunchTemplateProxyErr;
  return std::nullopt;
}

// A template application runs its proxy application's
// executable with the template named on the command line.
void substituteTemplate(LaunchEngineState& state) {
  KRURLRef templateURL = urlOf(state.node.get());
  kr::Ref<KRTypeRef> isTemplate = infoValue(state, KRSTR("QBTemplateApplication"));
  // The reference is held to the end of the function, because templateParameters below only
  // borrows the dictionary and the bundle data it was read from is replaced further down.
  kr::Ref<KRTypeRef> parameters = infoValue(state, KRSTR("QBTemplateApplicationParameters"));
  // A missing marker counts as false, so a bundle has to say that it is a template and also carry
  // a parameter dictionary.
  if (!boolValue(isTemplate.get(), false) || !isType(parameters, KRDictionaryGetTypeID())) {
    QB_LOG_ERROR(log(), "LAUNCH: Unable to determine proxyApp parameters for template app launch of %{private}@",
                 templateURL);
    state.status = kQBLaunchParamErr;
    return;
  }
  KRDictionaryRef templateParameters = static_cast<KRDictionaryRef>(parameters.get());
  kr::Ref<const RZError> signatureError;
  // Comes before the parameters are used to find a proxy, so a template that fails the check does
  // not get to choose an executable.
  if (!checkTemplateSignatureBeforeLaunch(templateURL, templateParameters, &signatureError)) {
    QB_LOG_ERROR(log(), "LAUNCH: Launch failed because template application %{private}@ does not have permission to launch, error=%{public}@",
                 templateURL, signatureError);
    // Only codes of the OSStatus domain can be passed on as a status. A code from another domain,
    // or a missing error object, becomes the no-executable error.
    state.status = signatureError && KREqual(signatureError->domain(), RZOSStatusErrorDomain)
                       ? OSStatus(signatureError->code())
                       : kQBLaunchNoExecutableErr;
    // An error object may carry the code 0, which would read as success and spawn the refused
    // template.
    if (state.status == 0) state.status = kQBLaunchNoExecutableErr;
    return;
  }
  std::optional<ProxyApplication> proxy = findProxy(state, templateParameters, templateURL);
  // findProxy has set and logged its own failure, so the missing-record message below is left to
  // lookups that simply found nothing.
  if (state.status != 0) return;
  if (!proxy) {
    QB_LOG_ERROR(log(), "LAUNCH: Cannot find proxy-app record, path=%{private}@ in template application %{private}@",
                 KRDictionaryGetValue(templateParameters, KRSTR("BundlePath")), templateURL);
    state.status = kQBLaunchTemplateProxyErr;
    return;
  }
  // The template naming a proxy is not enough; the proxy's own record must also mark it as one.
  // Otherwise a template could run an arbitrary application's executable with its own arguments.
  if (!proxy->isTemplateProxy) {
    QB_LOG_ERROR(log(), "LAUNCH: Template-proxy application %{private}@ is not properly specified.", proxy->location);
    state.status = kQBLaunchTemplateProxyErr;
    return;
  }
  if (proxy->launchDisabled) {
    QB_LOG_ERROR(log(), "LAUNCH: Launch of template-proxy-app %{private}@ is disabled, so failing.", proxy->location);
    state.status = kQBLaunchTemplateProxyErr;
    return;
  }
  if (!proxy->executablePath) {
    QB_LOG_ERROR(log(), "LAUNCH: Launch of template-proxy-app %{private}@ can't determine proxyApp executable, so failing.",
                 proxy->location);
    state.status = kQBLaunchTemplateProxyErr;
    return;
  }
  state.executablePath = proxy->executablePath;
  QB_LOG_INFO(log(), "LAUNCH: Substituting executable for %{private}@, new executable bundleID is %{public}@ path=%{private}@",
              templateURL, proxy->bundleIdentifier, proxy->executablePath);
  // A record without a unit has no bundle data to switch to, so it is refused even though its
  // executable is known.
  if (!proxy->unit) {
    state.status = kQBLaunchTemplateProxyErr;
    return;
  }
  // From here the unit, the bundle data and the executable are the proxy's, while the node, the
  // bundle path and the bundle identifier remain the template's. Later steps must not assume that
  // they describe the same bundle.
  state.bundleUnitID = proxy->unit;
  state.rereadBundleData();
  QB_LOG_DEBUG(log(), "LAUNCH: Substituting bundleUnitID=%{public}lx bundleData=%{public}p for %{private}@",
               static_cast<unsigned long>(proxy->unit), static_cast<const void*>(state.bundleData), proxy->location);
  KRStringRef extension = nullptr;
  // Takes the template's path and identifier, which the substitution above left alone, together
  // with the caller's arguments. The array and the extension are both handed over, so both are
  // adopted.
  state.launchArguments = kr::adopt(copyTemplateLaunchArguments(proxy->parameters.get(), state.bundlePath,
                                                                state.bundleIdentifier, state.request.arguments, {},
                                                                &extension));
  state.templateSandboxExtension = kr::adopt(extension);
  // Set last, so it is true only for a substitution that went through completely.
  state.isTemplateApplication = true;
}

}  // namespace

// Does its own lookup instead of using state.bundleData, because admission needs the identifier
// before it has read the bundle data.
kr::Ref<KRStringRef> bundleIdentifierForBundleID(QBContext* context, QBBundleID bundleUnitID) {
  if (!context || !context->db || !bundleUnitID) return {};
  const QBBundleData* data = _QBBundleGet(context->db.get(), bundleUnitID);
  if (!data) return {};
  return kr::adopt(_VXStringCopyKRString(context->db->store(), data->base.exactIdentifier));
}

// bundleData is a plain pointer that the state does not own. It is fetched again after steps that
// may register bundles or change the unit, instead of being carried across them.
void LaunchEngineState::rereadBundleData() {
  QBContext* context = request.context;
  bundleData = context && context->db && bundleUnitID ? _QBBundleGet(context->db.get(), bundleUnitID) : nullptr;
}

// True means that the launch got as far as the instance decision or the template substitution, not
// that it succeeded: either may still have set a status, which the completion then reports.
bool launchEngineAdmit(LaunchEngineState& state) {
  LaunchEngineRequest& r = state.request;
  state.bundleUnitID = r.bundleUnitID;
  // Has to come before logEntry, which prints it.
  state.bundleIdentifier = bundleIdentifierForBundleID(r.context, r.bundleUnitID);
  logEntry(state);
  state.startDate = KRAbsoluteTimeGetCurrent();
  state.effectiveFlags = r.launchFlags;
  // Only the effective flags change, so a background launch gains no-activation here while the
  // request keeps what the caller passed.
  if (state.effectiveFlags & (kQBLaunchLaunchedByPersistence | kQBLaunchBackground))
    state.effectiveFlags |= kQBLaunchNoActivation;
  // The default for a launch that stays in place; translocate replaces it only when there is a
  // copy to run.
  state.node = kr::Ref<FSNode>(const_cast<FSNode*>(r.appNode));
  const bool hasUnit = r.context && r.context->db && r.bundleUnitID;
  if (hasUnit) state.rereadBundleData();

  // The checks that may refuse the launch, on the node and its executable.
  kr::Ref<KRStringRef> nodePath = r.appNode ? r.appNode->pathWithError(nullptr) : kr::Ref<KRStringRef>();
  // Built only when the flags ask for the executable to lie in the bundle. Nothing has been
  // translocated yet, so the path starts from the caller's node.
  kr::Ref<KRStringRef> executablePath =
      (state.effectiveFlags & kQBLaunchRequireExecutableInBundle)
          ? constructExecutablePathFromBundleData(r.context, r.bundleUnitID, state.bundleData, nodePath, false)
          : kr::Ref<KRStringRef>();
  AdmissionSubject subject;
  subject.flags = state.effectiveFlags;
  subject.node = r.appNode;
  subject.nodePath = nodePath;
  // An unregistered or bare executable is its own executable, which the
  // containment check lets pass.
  subject.executablePath = executablePath;
  // Does not ask for a database, unlike hasUnit above, so the refusals can meet a unit together
  // with a null db.
  subject.hasUnit = r.context && r.bundleUnitID;
  subject.db = r.context ? r.context->db.get() : nullptr;
  subject.unit = r.bundleUnitID;
  subject.bundleData = state.bundleData;
  subject.bundleIdentifier = state.bundleIdentifier;
  subject.requestedSlices = r.slices;
  state.status = applyAdmissionRefusals(subject, &state.error);

  // Translocation, and a launch of the launcher itself is refused.
  if (state.status == 0) translocate(state);
  if (state.status == 0) refuseSelfLaunch(state);
  // The execution policy hears of an unsigned application also for a launch
  // that goes through the agent.
  if ((state.effectiveFlags & kQBLaunchAllowUnsignedExecutable) &&
      (state.status == 0 || state.status == kQBLaunchNeedsToGoThruHelperErr))
    notifyVexpolicydAboutUnsignedApplicationLaunch(state);
  // A launch that must go through the agent has its policy notice sent above, but it still ends
  // here with its status.
  if (state.status != 0) return false;

  // A template application's proxy, or a running instance or a spawn, on
  // the bundle data as it is now.
  if (hasUnit) state.rereadBundleData();
  // The stored plist flag picks the route. The template route does not look for a running
  // instance, so when it succeeds the status stays 0 and a spawn follows.
  if (state.bundleData && (state.bundleData->_plistContentFlags & kQBPlistContentHasSubstitutedExecutable))
    substituteTemplate(state);
  else
    decideInstance(state);
  return true;
}

}  // namespace Quaybell::Launch

using namespace Quaybell::Launch;

OSStatus _QBLaunchWithTaskmere(QBContext* context, const FSNode* appNode, QBLaunchFlags launchFlags, int64_t asyncRefCon,
                               KRArrayRef arguments, OrvaneEvent initialEvent, OrvaneEvent annotations,
                               KRArrayRef slices, KRDictionaryRef environment, QBBundleID bundleUnitID,
                               const audit_token_t* launcherAuditToken, const _QBOpen2Options* options,
                               QBLaunchPSN* outPSN, kr::Ref<const RZError>* outError) {
  // Both outputs are cleared before any step, so a refused launch leaves no serial number or error
  // from an earlier call.
  if (outError) outError->reset();
  if (outPSN) *outPSN = {};
  LaunchEngineState state;
  // Filled by position: the order must match the fields of LaunchEngineRequest, and a new field
  // there has to be added at the same place here.
  state.request = {context,     appNode, launchFlags,  asyncRefCon,        arguments, initialEvent,
                   annotations, slices,  environment, bundleUnitID, launcherAuditToken, options};
  // The completion is skipped for these launches, so the error is copied out here and the serial
  // number stays cleared.
  if (!launchEngineAdmit(state)) {
    if (outError) *outError = state.error;
    return state.status;
  }
  if (state.status == 0) launchEngineSpawn(state);
  // Tested after the spawn and not as its alternative, so a spawn that ends with the
  // already-running status is also handed to the reuse stage.
  if (state.status == kQBLaunchAlreadyRunningStatus) launchEngineReuse(state);
  return launchEngineComplete(state, outPSN, outError);
}
