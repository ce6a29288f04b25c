// Handler search: each item of a local open gets the application that
// takes it, preferring a running copy of that application (newest version
// first) and a universal link for a lone web URL; items are grouped by
// handler for the per-handler open.
#include "open/QBHandlerSearch.h"

#include <algorithm>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/open/QBOpenConfiguration.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/filesystem/QBRunningProcessNodes.h"
#include "Quaybell/registration/QBFindOrRegister.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBRunningApplications.h"
#include "Quaybell/session/QBSessionASN.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBPlist.h"
#include "Quaybell/tables/QBPlistHint.h"
#include "VXStore/VXString.h"
#include "binding/BindingLookupFunctions.h"
#include "filesystem/FSNodeSandbox.h"
#include "open/QBOpenRoutingCalls.h"

namespace {

using namespace Quaybell::Open;

const Log::Handle& log() { return *_QBOpenLog(); }

constexpr QBBundleClass kApplicationClass = 2;
constexpr OVEventID kOpenApplicationID = OV_FOURCC('o', 'a', 'p', 'p');
constexpr OVEventID kOpenDocumentsID = OV_FOURCC('o', 'd', 'o', 'c');
constexpr OVEventID kPrintDocumentsID = OV_FOURCC('p', 'd', 'o', 'c');
constexpr OVEventID kGetURLID = OV_FOURCC('G', 'U', 'R', 'L');
constexpr uint32_t kUnknownCode = 0x3f3f3f3f;  // '????'
// The binding options of a request that names its application: the
// override-ignoring options less the 0x4 bit, the wildcard-claim options
// and 0x1810; otherwise 0x10.
constexpr uint32_t kNamedApplicationBindOptions = 0x383A;
constexpr uint32_t kBindOptions = 0x10;

const KRStringRef kBundleIdentifierLowerCaseKey = KRSTR("BundleIdentifierLowerCase");
const KRStringRef kFileCreatorKey = KRSTR("KRBundleSignature");
const KRStringRef kFileTypeKey = KRSTR("KRBundlePackageType");
const KRStringRef kApplicationVersionKey = KRSTR("KRBundleVersion");
const KRStringRef kBundleIdentifierKey = KRSTR("KRBundleIdentifier");
const KRStringRef kReceiveReferrerEntitlement = KRSTR("com.orvane.quaybell.receivereferrerrurl");

KRArrayRef sessionCopyMatching(uint32_t count, const void** keys, const void** values) {
  return _QBCopyMatchingApplicationsWithItems(kQBSessionCallerWithGraphicAccess, count, keys, values);
}
KRTypeRef sessionCopyInformationItem(QBASNRef asn, KRStringRef key) {
  return _QBCopyApplicationInformationItem(kQBSessionCallerWithGraphicAccess, asn, key);
}
constexpr RunningApplicationLookups kSessionLookups{&sessionCopyMatching, &sessionCopyInformationItem,
                                                    &_QBCopyNodeForProcessASNPreferringNonTranslocatedBundleNode};
RunningApplicationLookups gLookups = kSessionLookups;

FSNode* nodeAt(KRArrayRef nodes, KRIndex i) {
  if (!nodes || i < 0 || i >= KRArrayGetCount(nodes)) return nullptr;
  const void* v = KRArrayGetValueAtIndex(nodes, i);
  return v == kKRNull ? nullptr : const_cast<FSNode*>(rz::cast<FSNode>(static_cast<const kr::Object*>(v)));
}

KRURLRef urlAt(KRArrayRef urls, KRIndex i) {
  if (!urls || i < 0 || i >= KRArrayGetCount(urls)) return nullptr;
  const void* v = KRArrayGetValueAtIndex(urls, i);
  return v == kKRNull ? nullptr : static_cast<KRURLRef>(v);
}

kr::Ref<KRStringRef> fourCharacterString(uint32_t code) {
  const uint8_t bytes[4] = {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
  return kr::adopt(KRStringCreateWithBytes(nullptr, bytes, 4, kKRStringEncodingMacRoman, false));
}

QBLaunchFlags launchFlags(const QBOpenState& openState) { return openState.appParams.flags; }

// After a failed search, the item joins the error dictionary when its status
// is shown to the user and the request asked for errors to be shown.
void reportFailure(QBOpenState& openState, KRIndex i, OSStatus status, bool itemIsApplication, FSNode* node, KRURLRef url) {
  const RoutingCalls& calls = routingCalls();
  if (!calls.errorStatusIsDisplayedToUser(status, openState.error.get()) || !(launchFlags(openState) & kQBLaunchShowErrors))
    return;
  (void)i;
  if (!openState.errorDict) {
    OVEventID action = kOpenApplicationID;
    const FSNode* dictNode = node;
    if (!itemIsApplication) {
      action = (launchFlags(openState) & kQBLaunchPrintDocuments) ? kPrintDocumentsID : node ? kOpenDocumentsID : kGetURLID;
      dictNode = openState.appNode.get();
    }
    openState.errorDict = calls.createErrorDict(&openState.context, status, action, dictNode, 0);
  }
  if (!itemIsApplication && openState.errorDict) calls.errorDictAddItem(openState.errorDict.get(), node, node ? nullptr : url);
}

// What the search has found for one item: the binding, the status, whether
// the item is itself an application and whether a handler was found.
struct HandlerSearch {
  QBBinding binding;
  OSStatus status = 0;
  bool itemIsApplication = false;
  bool found = false;
};

// An application item of a request that names no application is its own
// handler once registered; one that fails to register has no executable
// (kQBNoExecutableErr).
void registerApplicationItem(QBOpenState& openState, FSNode* node, KRURLRef url, HandlerSearch& search) {
  if (!node || openState.appBundleID || _QBGetBundleClassForNode(&openState.context, node) != kApplicationClass)
    return;
  const OSStatus registered = _QBFindOrRegisterBundleNode(&openState.context, node, nullptr, 0xA000000, nullptr,
                                                          &search.binding.bundle, &search.binding.bundleData);
  search.itemIsApplication = true;
  if (registered == 0) {
    QB_LOG_DEFAULT(log(), "Found application %{private}@ to open application %{private}@", node, url);
    search.found = true;
  } else {
    QB_LOG_ERROR(log(), "LAUNCH: Returning kQBNoExecutableErr because app node failed to register with error %li",
                 long(registered));
    search.status = kQBNoExecutableErr;
  }
}

// A document or URL gets the binding for its node or scheme, from the named
// application when the request names one. An application given as a
// document is refused (kQBWindowsExecutableErr); a named application that claims neither
// opens the item anyway when the caller allows any handler, and otherwise
// cannot open it (kQBNoApplicationForItemErr).
void bindDocumentOrURL(QBOpenState& openState, FSNode* node, KRURLRef url, HandlerSearch& search) {
  const kr::Ref<KRStringRef> scheme = url ? kr::adopt(KRURLCopyScheme(url)) : kr::Ref<KRStringRef>();
  const uint32_t options = openState.appBundleID ? kNamedApplicationBindOptions : kBindOptions;
  search.status = _QBGetBindingForNodeOrSchemeOrJWX(&openState.context, node, scheme.get(), nullptr,
                                                    openState.appBundleID, openState.roleMask, nullptr, options,
                                                    &search.binding);
  const KRURLRef appURL = openState.appNode ? openState.appNode->URL() : nullptr;
  if (search.status == 0) {
    search.found = true;
  } else if (search.status == kQBInTrashErr) {
    search.status = kQBWindowsExecutableErr;
    search.itemIsApplication = true;
    QB_LOG_ERROR(log(), "Failed to open document URL %{private}@ because it is an unsupported application", url);
  } else if (openState.appBundleID && openState.allowOpenWithAnyHandler) {
    search.binding = QBBinding{};
    search.binding.bundle = openState.appBundleID;
    search.binding.bundleData = _QBBundleGet(openState.context.db.get(), openState.appBundleID);
    QB_LOG_DEFAULT(log(),
                   "Application %{private}@ does not claim to open document URL %{private}@, but attempting to open "
                   "anyway because the caller requested it.",
                   appURL, url);
    search.status = 0;
    search.found = true;
  } else if (openState.appBundleID) {
    search.status = kQBNoApplicationForItemErr;
    if (node)
      QB_LOG_ERROR(log(),
                   "Failed to open document %{private}@ with application %{private}@ because it cannot open documents "
                   "of that type.",
                   url, appURL);
    else
      QB_LOG_ERROR(log(),
                   "Failed to open URL %{private}@ with application %{private}@ because it cannot open URLs with that "
                   "scheme.",
                   url, appURL);
  }
}

// A sandboxed launcher opens a document only when its sandbox may read the
// document where it is (kQBPermissionErr otherwise).
void checkSandboxAccess(QBOpenState& openState, FSNode* node, KRURLRef url, HandlerSearch& search) {
  if (!node || !openState.launcherInSandbox) return;
  const std::optional<audit_token_t> token =
      openState.launcherOptions ? openState.launcherOptions->launcherAuditToken() : std::nullopt;
  if (token && FSNodeSandbox::canReadFromSandboxWithAuditToken(node, &*token)) return;
  QB_LOG_ERROR(log(),
               "Failed to open document %{private}@ because the calling process does not have sandbox access at "
               "its location.",
               url);
  search.status = kQBPermissionErr;
  search.found = false;
}

// A running copy of the handler (the newest version) takes the item when the
// request prefers a running instance, and for a document or URL when the
// request asks for no new instance and names no application.
void preferRunningCopy(QBOpenState& openState, FSNode* node, KRURLRef url, HandlerSearch& search) {
  const bool preferRunning = openState.options && openState.options->preferRunningInstance() == 1;
  if (!preferRunning &&
      (search.itemIsApplication || (launchFlags(openState) & kQBLaunchNewInstance) || openState.appBundleID))
    return;
  QBBundleID running = search.binding.bundle;
  if (_QBFindBundleForProcessWithSameCreatorOrBundleID(&openState.context, node, url, openState.roleMask,
                                                       search.binding.bundle, &running) == 0 &&
      running != search.binding.bundle) {
    search.binding.bundle = running;
    search.binding.bundleData = _QBBundleGet(openState.context.db.get(), running);
  }
}

}  // namespace

namespace Quaybell::Open {

const RunningApplicationLookups& runningApplicationLookups() { return gLookups; }

RunningApplicationLookups setRunningApplicationLookups(const RunningApplicationLookups* lookups) {
  const RunningApplicationLookups previous = gLookups;
  gLookups = lookups ? *lookups : kSessionLookups;
  return previous;
}

}  // namespace Quaybell::Open

OSStatus _QBAddHandlerToOpenState(QBOpenState* state, KRIndex i, bool itemIsApplication, FSNode* node,
                                  const QBBinding& binding) {
  QBOpenState& openState = *state;
  const void* key = reinterpret_cast<const void*>(uintptr_t(binding.bundle));
  auto entries = static_cast<KRMutableArrayRef>(const_cast<void*>(KRDictionaryGetValue(openState.handlers.get(), key)));
  if (!entries) {
    const kr::Ref<KRMutableArrayRef> made = kr::adopt(KRArrayCreateMutable(nullptr, 0, nullptr));
    if (!made) return kQBMemFullErr;
    KRDictionarySetValue(openState.handlers.get(), key, made.get());
    if (itemIsApplication && node) KRDictionarySetValue(openState.handlerAppNodes.get(), key, node);
    entries = made.get();
  }
  if (i != -1) {
    uintptr_t entry = uintptr_t(i);
    if (itemIsApplication) entry |= kQBOpenStateApplicationEntry;
    KRArrayAppendValue(entries, reinterpret_cast<const void*>(entry));
  }
  return 0;
}

OSStatus _QBFindHandler(QBOpenState* state, KRIndex i) {
  QBOpenState& openState = *state;
  // The item's node or URL; its launch serial number starts empty.
  FSNode* node = nodeAt(openState.nodes.get(), i);
  KRURLRef url = urlAt(openState.urls.get(), i);
  if (openState.outPSNs && openState.psnCount > i) openState.outPSNs[i] = QBLaunchPSN{0, 0};

  HandlerSearch search;
  registerApplicationItem(openState, node, url, search);
  if (!search.itemIsApplication) bindDocumentOrURL(openState, node, url, search);
  if (search.found) checkSandboxAccess(openState, node, url, search);
  if (search.found) {
    preferRunningCopy(openState, node, url, search);
    // The item keeps its binding, and the handler's entries get the item.
    if (node && search.binding.bundle) openState.itemBindings[node] = search.binding;
    search.status = _QBAddHandlerToOpenState(&openState, i, search.itemIsApplication, node, search.binding);
  }

  if (search.status != 0) reportFailure(openState, i, search.status, search.itemIsApplication, node, url);
  return search.status;
}

void _QBGetBundleForUniversalLink(QBOpenState* state, QBAppLink* link, QBBundleID applicationUnit) {
  QBOpenState& openState = *state;
  // A disabled link is ignored unless the request names its application.
  if (!applicationUnit && !link->isEnabled()) {
    QB_LOG_DEBUG(log(), "Universal link %{private}@ was disabled; ignoring.", link);
    return;
  }
  // The node of the link's target application.
  const kr::Ref<const QBApplicationRecord> record = link->targetApplicationRecord();
  const kr::Ref<KRURLRef> bundleURL = record ? record->URL() : kr::Ref<KRURLRef>();
  const kr::Ref<FSNode> target =
      bundleURL ? FSNode::alloc()->initWithURL(bundleURL.get(), 0, nullptr) : kr::Ref<FSNode>();
  // The links this platform finds are web-credentials links: their
  // binding is the target record's unit in this database.
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  if (record && openState.context.db) {
    data = _QBBundleGet(openState.context.db.get(), QBBundleID(record->unitID()));
    if (data) unit = QBBundleID(record->unitID());
  }
  // A link to another application than the one the request names is not
  // taken; a link taken says whether its target receives the referrer URL.
  if (unit != applicationUnit && applicationUnit) return;
  openState.appLink = kr::Ref<QBAppLink>(link);
  openState.appLinkNode = target;
  openState.appLinkBundleID = unit;
  openState.appLinkPreservesReferrerURL = 0;
  if (data && openState.options && openState.options->referrerURL()) {
    const kr::Ref<KRDataRef> entitlements = kr::adopt(_QBPlistGet(openState.context.db.get(), data->base.entitlements));
    const KRTypeRef value =
        entitlements ? _QBPlistDataGetValueForKey(entitlements.get(), kReceiveReferrerEntitlement, nullptr) : nullptr;
    if (value && KRGetTypeID(value) == KRBooleanGetTypeID())
      openState.appLinkPreservesReferrerURL = KRBooleanGetValue(static_cast<KRBooleanRef>(value)) ? 1 : 0;
    else if (value && KRGetTypeID(value) == KRNumberGetTypeID()) {
      int64_t n = 0;
      KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &n);
      openState.appLinkPreservesReferrerURL = n != 0;
    }
  }
}

void _QBTryUniversalLinkForURL(QBOpenState* state, KRURLRef url) {
  QBOpenState& openState = *state;
  // Without URL overrides there are no universal links either.
  if (launchFlags(openState) & kQBLaunchNoURLOverrides) {
    QB_LOG_INFO(log(), "URL overrides disabled, skipping universal links too.");
    return;
  }
  // A link already found stays.
  if (openState.appLink) {
    QB_LOG_INFO(log(), "Already found a universal link to open. Not checking again.");
    return;
  }
  // Only a URL fit for universal links is looked up.
  if (!url || !QBAppLink::_URLIsValidForAppLinks(url, nullptr)) return;
  // The lookup's state: the URL, the launcher's audit token and the referrer.
  const kr::Ref<_QBAppLinkOpenState> linkState = _QBAppLinkOpenState::make();
  linkState->setURL(url);
  if (openState.launcherOptions) {
    const std::optional<audit_token_t> token = openState.launcherOptions->launcherAuditToken();
    if (token) linkState->setAuditToken(&*token);
  }
  const kr::Ref<_QBOpenConfiguration> configuration = _QBOpenConfiguration::init();
  if (openState.options) configuration->setReferrerURL(openState.options->referrerURL());
  linkState->setOpenConfiguration(configuration.get());
  // The links for the URL.
  const kr::Ref<KRArrayRef> links = QBAppLink::_appLinksWithState(linkState.get(), &openState.context, size_t(-1), nullptr);
  const KRIndex count = links ? KRArrayGetCount(links.get()) : 0;
  // The first link that fits is taken; a request that names no application
  // tries only the first link.
  for (KRIndex j = 0; j < count && !openState.appLink; ++j) {
    auto link = const_cast<QBAppLink*>(
        rz::cast<QBAppLink>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(links.get(), j))));
    if (link) _QBGetBundleForUniversalLink(&openState, link, openState.appBundleID);
    if (!openState.appBundleID) break;
  }
  // The link found keeps the lookup's state.
  if (openState.appLink) {
    QB_LOG_DEBUG(log(), "Found universal link %{private}@ for URL %{private}@", openState.appLink.get(), url);
    openState.appLinkState = linkState;
  }
}

QBVersionNumber _QBGetVersionForASN(QBASNRef asn) {
  const kr::Ref<KRTypeRef> value = kr::adopt(gLookups.copyInformationItem(asn, kApplicationVersionKey));
  if (!value || KRGetTypeID(value.get()) != KRStringGetTypeID()) return _kQBVersionNumberNull;
  return _QBGetVersionFromString(static_cast<KRStringRef>(value.get()));
}

OSStatus _QBGetBestMatchASNWithKeysAndValues(QBContext* context, const FSNode* node, KRURLRef url,
                                             QBRolesMask roleMask, uint32_t count, const void** keys,
                                             const void** values, QBBundleID* outBundleUnit) {
  // The running applications that match the keys; none is -10814.
  const kr::Ref<KRArrayRef> asns = kr::adopt(gLookups.copyMatching(count, keys, values));
  const KRIndex n = asns ? KRArrayGetCount(asns.get()) : 0;
  if (n == 0) return kQBApplicationNotFoundErr;
  // Highest version first; the sort is stable so equal versions keep
  // the session's order.
  struct Running {
    QBASNRef asn;
    QBVersionNumber version;
  };
  std::vector<Running> running;
  running.reserve(size_t(n));
  for (KRIndex j = 0; j < n; ++j) {
    const auto asn = static_cast<QBASNRef>(KRArrayGetValueAtIndex(asns.get(), j));
    running.push_back({asn, n > 1 ? _QBGetVersionForASN(asn) : _kQBVersionNumberNull});
  }
  if (n > 1)
    std::stable_sort(running.begin(), running.end(), [](const Running& a, const Running& b) {
      return _QBVersionNumberCompare(a.version, b.version) == kKRCompareGreaterThan;
    });
  // The first whose bundle can open the node or the URL (any one when
  // neither is given) is the match.
  for (const Running& r : running) {
    kr::Ref<FSNode> processNode;
    if (gLookups.copyNode(r.asn, &processNode) != 0 || !processNode) continue;
    QBBundleID unit = 0;
    if (_QBBundleFindWithNode(context, processNode.get(), &unit, nullptr) != 0 || !unit) continue;
    bool accepted = false;
    if (!node && !url)
      accepted = true;
    else if (node)
      accepted = _QBCanBundleHandleNodeOrSchemeOrJWX(context, unit, node, nullptr, nullptr, roleMask);
    else
      accepted = _QBCanBundleHandleURL(context, unit, url, roleMask);
    if (accepted) {
      *outBundleUnit = unit;
      return 0;
    }
  }
  // None of them can.
  return kQBApplicationNotFoundErr;
}

OSStatus _QBFindBundleForProcessWithSameCreatorOrBundleID(QBContext* context, const FSNode* node, KRURLRef url,
                                                          QBRolesMask roleMask, QBBundleID unit,
                                                          QBBundleID* ioUnit) {
  // Without the unit's data there is no running copy to find.
  if (!context || !context->db) return kQBApplicationNotFoundErr;
  const QBBundleData* data = _QBBundleGet(context->db.get(), unit);
  if (!data) return kQBApplicationNotFoundErr;
  // A running copy is matched by lower-case bundle identifier when the unit
  // has one,
  const kr::Ref<KRStringRef> identifier =
      data->identifier ? kr::adopt(_VXStringCopyKRString(context->db->store(), data->identifier))
                       : kr::Ref<KRStringRef>();
  const void* keys[2];
  const void* values[2];
  uint32_t count = 0;
  kr::Ref<KRStringRef> creator, type;
  if (identifier && KRStringGetLength(identifier.get()) > 0) {
    keys[0] = kBundleIdentifierLowerCaseKey;
    values[0] = identifier.get();
    count = 1;
  } else {
    // and otherwise by creator code (and type code when known); a unit with
    // neither has no running copy.
    if (data->_hfsCreator == 0 || data->_hfsCreator == kUnknownCode) return kQBApplicationNotFoundErr;
    creator = fourCharacterString(data->_hfsCreator);
    keys[0] = kFileCreatorKey;
    values[0] = creator.get();
    count = 1;
    if (data->_hfsType != 0 && data->_hfsType != kUnknownCode) {
      type = fourCharacterString(data->_hfsType);
      keys[1] = kFileTypeKey;
      values[1] = type.get();
      count = 2;
    }
  }
  // The newest running match.
  return _QBGetBestMatchASNWithKeysAndValues(context, node, url, roleMask, count, keys, values, ioUnit);
}

bool _QBLauncherNeedsErrorHandler(OSStatus status) {
  if (status == kQBBeingUpdatedErr) return false;
  if (status != kQBApplicationNotFoundErr) return true;
  const kr::Ref<KRTypeRef> identifier =
      kr::adopt(gLookups.copyInformationItem(_QBGetCurrentApplicationASN(), kBundleIdentifierKey));
  if (!identifier || KRGetTypeID(identifier.get()) != KRStringGetTypeID()) return true;
  if (!KREqual(identifier.get(), KRSTR("com.orvane.pathwick"))) return true;
  return kr::environment::value("QB_ENABLE_APP_NOT_FOUND_ALERT_IN_PATHWICK") != nullptr;
}
