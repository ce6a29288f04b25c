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

QBLaunchFlags launchFlags(const QBOpenState& s) { return s.appParams.flags; }

// Step 7 of the search: the failed item joins the error dictionary when its
// status is shown to the user and the request asked for errors to be shown.
void reportFailure(QBOpenState& s, KRIndex i, OSStatus status, bool itemIsApplication, FSNode* node, KRURLRef url) {
  const RoutingCalls& calls = routingCalls();
  if (!calls.errorStatusIsDisplayedToUser(status, s.error.get()) || !(launchFlags(s) & kQBLaunchShowErrors)) return;
  (void)i;
  if (!s.errorDict) {
    OVEventID action = kOpenApplicationID;
    const FSNode* dictNode = node;
    if (!itemIsApplication) {
      action = (launchFlags(s) & kQBLaunchPrintDocuments) ? kPrintDocumentsID : node ? kOpenDocumentsID : kGetURLID;
      dictNode = s.appNode.get();
    }
    s.errorDict = calls.createErrorDict(&s.context, status, action, dictNode, 0);
  }
  if (!itemIsApplication && s.errorDict) calls.errorDictAddItem(s.errorDict.get(), node, node ? nullptr : url);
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
  QBOpenState& s = *state;
  const void* key = reinterpret_cast<const void*>(uintptr_t(binding.bundle));
  auto entries = static_cast<KRMutableArrayRef>(const_cast<void*>(KRDictionaryGetValue(s.handlers.get(), key)));
  if (!entries) {
    const kr::Ref<KRMutableArrayRef> made = kr::adopt(KRArrayCreateMutable(nullptr, 0, nullptr));
    if (!made) return kQBMemFullErr;
    KRDictionarySetValue(s.handlers.get(), key, made.get());
    if (itemIsApplication && node) KRDictionarySetValue(s.handlerAppNodes.get(), key, node);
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
  QBOpenState& s = *state;
  // 1.
  FSNode* node = nodeAt(s.nodes.get(), i);
  KRURLRef url = urlAt(s.urls.get(), i);
  if (s.outPSNs && s.psnCount > i) s.outPSNs[i] = QBLaunchPSN{0, 0};

  // 2.
  bool itemIsApplication = false;
  QBBinding binding;
  OSStatus status = 0;
  bool searched = false;
  if (node && !s.appBundleID && _QBGetBundleClassForNode(&s.context, node) == kApplicationClass) {
    const OSStatus registered =
        _QBFindOrRegisterBundleNode(&s.context, node, nullptr, 0xA000000, nullptr, &binding.bundle, &binding.bundleData);
    itemIsApplication = true;
    if (registered == 0) {
      QB_LOG_DEFAULT(log(), "Found application %{private}@ to open application %{private}@", node, url);
      searched = true;
    } else {
      QB_LOG_ERROR(log(), "LAUNCH: Returning kQBNoExecutableErr because app node failed to register with error %li",
                   long(registered));
      status = kQBNoExecutableErr;
    }
  }

  // 3.
  if (!itemIsApplication) {
    const kr::Ref<KRStringRef> scheme = url ? kr::adopt(KRURLCopyScheme(url)) : kr::Ref<KRStringRef>();
    const uint32_t options = s.appBundleID ? kNamedApplicationBindOptions : kBindOptions;
    status = _QBGetBindingForNodeOrSchemeOrJWX(&s.context, node, scheme.get(), nullptr, s.appBundleID, s.roleMask,
                                               nullptr, options, &binding);
    const KRURLRef appURL = s.appNode ? s.appNode->URL() : nullptr;
    if (status == 0) {
      searched = true;
    } else if (status == kQBInTrashErr) {
      status = kQBWindowsExecutableErr;
      itemIsApplication = true;
      QB_LOG_ERROR(log(), "Failed to open document URL %{private}@ because it is an unsupported application", url);
    } else if (s.appBundleID && s.allowOpenWithAnyHandler) {
      binding = QBBinding{};
      binding.bundle = s.appBundleID;
      binding.bundleData = _QBBundleGet(s.context.db.get(), s.appBundleID);
      QB_LOG_DEFAULT(log(),
                     "Application %{private}@ does not claim to open document URL %{private}@, but attempting to open "
                     "anyway because the caller requested it.",
                     appURL, url);
      status = 0;
      searched = true;
    } else if (s.appBundleID) {
      status = kQBNoApplicationForItemErr;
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

  if (searched) {
    // 4.
    if (node && s.launcherInSandbox) {
      const std::optional<audit_token_t> token =
          s.launcherOptions ? s.launcherOptions->launcherAuditToken() : std::nullopt;
      if (!token || !FSNodeSandbox::canReadFromSandboxWithAuditToken(node, &*token)) {
        QB_LOG_ERROR(log(),
                     "Failed to open document %{private}@ because the calling process does not have sandbox access at "
                     "its location.",
                     url);
        status = kQBPermissionErr;
        searched = false;
      }
    }
  }
  if (searched) {
    // 5.
    const bool preferRunning = s.options && s.options->preferRunningInstance() == 1;
    if (preferRunning || (!itemIsApplication && !(launchFlags(s) & kQBLaunchNewInstance) && !s.appBundleID))
    {
      QBBundleID running = binding.bundle;
      if (_QBFindBundleForProcessWithSameCreatorOrBundleID(&s.context, node, url, s.roleMask, binding.bundle,
                                                           &running) == 0 &&
          running != binding.bundle) {
        binding.bundle = running;
        binding.bundleData = _QBBundleGet(s.context.db.get(), running);
      }
    }
    // 6.
    if (node && binding.bundle) s.itemBindings[node] = binding;
    status = _QBAddHandlerToOpenState(&s, i, itemIsApplication, node, binding);
  }

  // 7.
  if (status != 0) reportFailure(s, i, status, itemIsApplication, node, url);
  return status;
}

void _QBGetBundleForUniversalLink(QBOpenState* state, QBAppLink* link, QBBundleID applicationUnit) {
  QBOpenState& s = *state;
  // 1.
  if (!applicationUnit && !link->isEnabled()) {
    QB_LOG_DEBUG(log(), "Universal link %{private}@ was disabled; ignoring.", link);
    return;
  }
  // 2.
  const kr::Ref<const QBApplicationRecord> record = link->targetApplicationRecord();
  const kr::Ref<KRURLRef> bundleURL = record ? record->URL() : kr::Ref<KRURLRef>();
  const kr::Ref<FSNode> target =
      bundleURL ? FSNode::alloc()->initWithURL(bundleURL.get(), 0, nullptr) : kr::Ref<FSNode>();
  // 3. The links this platform finds are web-credentials links: their
  // binding is the target record's unit in this database.
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  if (record && s.context.db) {
    data = _QBBundleGet(s.context.db.get(), QBBundleID(record->unitID()));
    if (data) unit = QBBundleID(record->unitID());
  }
  // 4.
  if (unit != applicationUnit && applicationUnit) return;
  s.appLink = kr::Ref<QBAppLink>(link);
  s.appLinkNode = target;
  s.appLinkBundleID = unit;
  s.appLinkPreservesReferrerURL = 0;
  if (data && s.options && s.options->referrerURL()) {
    const kr::Ref<KRDataRef> entitlements = kr::adopt(_QBPlistGet(s.context.db.get(), data->base.entitlements));
    const KRTypeRef value =
        entitlements ? _QBPlistDataGetValueForKey(entitlements.get(), kReceiveReferrerEntitlement, nullptr) : nullptr;
    if (value && KRGetTypeID(value) == KRBooleanGetTypeID())
      s.appLinkPreservesReferrerURL = KRBooleanGetValue(static_cast<KRBooleanRef>(value)) ? 1 : 0;
    else if (value && KRGetTypeID(value) == KRNumberGetTypeID()) {
      int64_t n = 0;
      KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &n);
      s.appLinkPreservesReferrerURL = n != 0;
    }
  }
}

void _QBTryUniversalLinkForURL(QBOpenState* state, KRURLRef url) {
  QBOpenState& s = *state;
  // 1.
  if (launchFlags(s) & kQBLaunchNoURLOverrides) {
    QB_LOG_INFO(log(), "URL overrides disabled, skipping universal links too.");
    return;
  }
  // 2.
  if (s.appLink) {
    QB_LOG_INFO(log(), "Already found a universal link to open. Not checking again.");
    return;
  }
  // 3.
  if (!url || !QBAppLink::_URLIsValidForAppLinks(url, nullptr)) return;
  // 4.
  const kr::Ref<_QBAppLinkOpenState> linkState = _QBAppLinkOpenState::make();
  linkState->setURL(url);
  if (s.launcherOptions) {
    const std::optional<audit_token_t> token = s.launcherOptions->launcherAuditToken();
    if (token) linkState->setAuditToken(&*token);
  }
  const kr::Ref<_QBOpenConfiguration> configuration = _QBOpenConfiguration::init();
  if (s.options) configuration->setReferrerURL(s.options->referrerURL());
  linkState->setOpenConfiguration(configuration.get());
  // 5.
  const kr::Ref<KRArrayRef> links = QBAppLink::_appLinksWithState(linkState.get(), &s.context, size_t(-1), nullptr);
  const KRIndex count = links ? KRArrayGetCount(links.get()) : 0;
  // 6.
  for (KRIndex j = 0; j < count && !s.appLink; ++j) {
    auto link = const_cast<QBAppLink*>(
        rz::cast<QBAppLink>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(links.get(), j))));
    if (link) _QBGetBundleForUniversalLink(&s, link, s.appBundleID);
    if (!s.appBundleID) break;
  }
  // 7.
  if (s.appLink) {
    QB_LOG_DEBUG(log(), "Found universal link %{private}@ for URL %{private}@", s.appLink.get(), url);
    s.appLinkState = linkState;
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
  // 1.
  const kr::Ref<KRArrayRef> asns = kr::adopt(gLookups.copyMatching(count, keys, values));
  const KRIndex n = asns ? KRArrayGetCount(asns.get()) : 0;
  if (n == 0) return kQBApplicationNotFoundErr;
  // 2. Highest version first; the sort is stable so equal versions keep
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
  // 3.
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
  // 4.
  return kQBApplicationNotFoundErr;
}

OSStatus _QBFindBundleForProcessWithSameCreatorOrBundleID(QBContext* context, const FSNode* node, KRURLRef url,
                                                          QBRolesMask roleMask, QBBundleID unit,
                                                          QBBundleID* ioUnit) {
  // 1.
  if (!context || !context->db) return kQBApplicationNotFoundErr;
  const QBBundleData* data = _QBBundleGet(context->db.get(), unit);
  if (!data) return kQBApplicationNotFoundErr;
  // 2.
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
    // 3.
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
  // 4.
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
