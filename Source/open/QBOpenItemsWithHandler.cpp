// Opening one handler with its items: the application's node and quarantine,
// whether it may be launched, and opening it alone; its serial number, URL
// and quarantine record go back to the state.
//
// Documents that are not quarantined go to the application as one "odoc"
// (or "pdoc") of bookmarks, launching it with the event or sending it when it
// runs. URLs and quarantined documents are not delivered here yet: such an
// item ends the step with -4 (not carried out) instead of reporting an open
// that did not happen.
#include "open/QBOpenItems.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOpenState.h"
#include "open/QBOrvaneEventsLibrary.h"

#include "Kelvane/KRBookmark.h"
#include "Quaybell/base/QBErrors.h"
#include "filesystem/FSNodeSandbox.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/security/QBQuarantine.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr OSStatus kNoLaunchPermission = -10826;
constexpr OSStatus kNotCarriedOut = -4;
constexpr uintptr_t kApplicationEntry = uintptr_t(1) << 31;
constexpr uint32_t kFlagQuarantinedApplication = 0x22000000;
constexpr uint32_t kFlagConsent = 0x2000000;
constexpr uint32_t kFlagRecordLaunch = 0x1000;
constexpr uint32_t kFlagAllowUnsigned = 0x4000000;
constexpr uint32_t kFlagErrorUI = 0x40;
constexpr OVEventID kOpenApplicationID = OV_FOURCC('o', 'a', 'p', 'p');
constexpr OVEventID kOpenDocumentsID = OV_FOURCC('o', 'd', 'o', 'c');
constexpr OVEventID kPrintDocumentsID = OV_FOURCC('p', 'd', 'o', 'c');
constexpr uint32_t kFlagPrint = 0x2;
constexpr uint32_t kFlagNoRestore = 0x1000000;
constexpr uint32_t kFlagNoImplicitScope = 0x20000;
constexpr OSStatus kAlreadyRunning = -10652;
constexpr OSStatus kNothingMoreToDo = -10818;
constexpr KRURLBookmarkCreationOptions kMinimalBookmark = 0x200;
constexpr KRURLBookmarkCreationOptions kWithoutImplicitSecurityScope = 0x20000000;

using Quaybell::Open::OwnedDesc;

FSNode* nodeAt(KRArrayRef nodes, KRIndex index) {
  if (!nodes || index >= KRArrayGetCount(nodes)) return nullptr;
  KRTypeRef value = KRArrayGetValueAtIndex(nodes, index);
  return value && value != static_cast<KRTypeRef>(kKRNull) ? static_cast<FSNode*>(const_cast<void*>(value)) : nullptr;
}

// Appends the document's descriptor: a minimal bookmark of its real path, or
// its file URL when the real path cannot be found; a document without a
// canonical path is skipped.
OSStatus appendDocument(OVDescList* list, const FSNode& node, uint32_t launchFlags) {
  kr::Ref<const RZError> error;
  kr::Ref<KRStringRef> path = node.canonicalPathWithError(&error);
  if (!path) return 0;
  kr::Ref<KRStringRef> real = fileSystemRealPath(path.get(), &error);
  if (!real) {
    KRURLRef url = node.URL();
    KRStringRef text = url ? KRURLGetString(url) : nullptr;
    const std::string bytes = text ? std::string(kr::utf8(text)) : std::string();
    return OVPutPtr(list, 0, kOVTypeFileURL, bytes.data(), OVSize(bytes.size()));
  }
  KRURLBookmarkCreationOptions options = kMinimalBookmark;
  if ((launchFlags & kFlagNoImplicitScope) != 0) {
    options |= kWithoutImplicitSecurityScope;
    QB_LOG_DEBUG(_QBOpenLog(),
                 "LAUNCH: Not adding sandbox extensions when creating bookmark on client request for item %{private}@.",
                 static_cast<KRTypeRef>(real.get()));
  }
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, real.get(), kKRURLPOSIXPathStyle, false));
  KRErrorRef bookmarkError = nullptr;
  kr::Ref<KRDataRef> bookmark =
      url ? kr::adopt(KRURLCreateBookmarkData(nullptr, url.get(), options, nullptr, nullptr, &bookmarkError))
          : kr::Ref<KRDataRef>();
  if (!bookmark) {
    QB_LOG_ERROR(_QBOpenLog(), "LAUNCH: Failed to create bookmark data with options %ld for %{private}@", long(options),
                 static_cast<KRTypeRef>(real.get()));
    if (bookmarkError) KRRelease(bookmarkError);
    return -108;
  }
  const OSStatus status = OVPutPtr(list, 0, kOVTypeBookmark, KRDataGetBytePtr(bookmark.get()),
                                   OVSize(KRDataGetLength(bookmark.get())));
  return status == 0 ? 0 : -108;
}

// Whether the node carries a quarantine that is not ignored; a read failure
// is its status.
OSStatus isQuarantined(const FSNode* node, bool* out) {
  *out = false;
  if (!node || _QBIgnoreQuarantine(node)) return 0;
  Boolean quarantined = false;
  const OSStatus status = _QBCopyNodeQuarantineProperties(node, &quarantined, nullptr);
  *out = status == 0 && quarantined;
  return status;
}

void storeStatus(QBOpenState& state, OSStatus status) {
  state.status = status;
  if (status != 0 && !state.error) _QBGetRZErrorFromOSStatus(status, &state.error);
}

}  // namespace

void _QBOpenItemsWithHandler_KRDictionaryApplier(const void* key, const void* value, void* context) {
  if (!context) return;
  QBOpenState& state = *static_cast<QBOpenState*>(context);
  QBBundleID unit = QBBundleID(reinterpret_cast<uintptr_t>(key));
  KRArrayRef entries = value && KRGetTypeID(value) == KRArrayGetTypeID() ? static_cast<KRArrayRef>(value) : nullptr;
  const KRIndex count = entries ? KRArrayGetCount(entries) : 0;
  _QBDatabase* db = state.context.db.get();
  const QBBundleData* data = db && unit ? _QBBundleGet(db, unit) : nullptr;

  // The application.
  kr::Ref<FSNode> appNode;
  if (state.appLink) {
    appNode = state.appLinkNode;
    unit = state.appLinkBundleID;
  } else if (state.appNode) {
    appNode = state.appNode;
  } else if (KRTypeRef recorded = state.handlerAppNodes ? KRDictionaryGetValue(state.handlerAppNodes.get(), key) : nullptr) {
    appNode = kr::Ref<FSNode>(static_cast<FSNode*>(const_cast<void*>(recorded)));
  } else if (const OSStatus status = db ? _QBBundleCopyNode(db, unit, 0, false, &appNode) : -10817; status != 0) {
    storeStatus(state, status);
    return;
  }

  bool quarantined = false;
  if (const OSStatus status = isQuarantined(appNode.get(), &quarantined); status != 0) {
    storeStatus(state, status);
    return;
  }
  uint32_t launchFlags = state.appParams.flags | (quarantined ? kFlagQuarantinedApplication : 0);

  if (!data && state.launcherInSandbox) {
    QB_LOG_ERROR(_QBOpenLog(),
                 "LAUNCH: Launching app is sandboxed, and bundle %u could not be found, err=kQBNoLaunchPermissionErr/%{public}d %{private}@",
                 unsigned(unit), int(kNoLaunchPermission), static_cast<KRTypeRef>(appNode ? appNode->URL() : nullptr));
    storeStatus(state, kNoLaunchPermission);
    return;
  }
  if (data && (data->_bundleFlags & kQBBundleFlagLaunchProhibited) != 0) {
    QB_LOG_ERROR(_QBOpenLog(),
                 "LAUNCH: Launching kQBBundleFlagLaunchProhibited app fails, err=kQBNoLaunchPermissionErr/%{public}d %{private}@",
                 int(kNoLaunchPermission), static_cast<KRTypeRef>(appNode ? appNode->URL() : nullptr));
    storeStatus(state, kNoLaunchPermission);
    return;
  }

  // The documents, when every item is one that is not quarantined.
  std::vector<FSNode*> documents;
  std::vector<KRIndex> itemIndexes;
  for (KRIndex i = 0; i < count; ++i) {
    const uintptr_t entry = reinterpret_cast<uintptr_t>(KRArrayGetValueAtIndex(entries, i));
    if (entry >= kApplicationEntry) continue;
    const KRIndex index = KRIndex(entry & (kApplicationEntry - 1));
    FSNode* node = nodeAt(state.nodes.get(), index);
    const bool hasURL = state.urls && index < KRArrayGetCount(state.urls.get()) &&
                        KRArrayGetValueAtIndex(state.urls.get(), index) != static_cast<KRTypeRef>(kKRNull);
    bool documentQuarantined = false;
    const OSStatus status = node ? isQuarantined(node, &documentQuarantined) : 0;
    if (status != 0) {
      storeStatus(state, status);
      return;
    }
    const bool asURL = !node || (hasURL && data && (data->_bundleFlags & kQBBundleFlagHandlesFileURLs) != 0);
    if (asURL || documentQuarantined) {
      // URLs and quarantined documents are not delivered yet.
      storeStatus(state, kNotCarriedOut);
      return;
    }
    QB_LOG_DEFAULT(_QBOpenLog(), "Opening document %{private}@ with application %{private}@",
                   static_cast<KRTypeRef>(node->URL()), static_cast<KRTypeRef>(appNode ? appNode->URL() : nullptr));
    documents.push_back(node);
    itemIndexes.push_back(index);
  }

  uint8_t launched = 0;
  QBLaunchPSN psn;
  uint32_t reached = 0;
  bool record = false;
  OVEventID eventID = kOpenApplicationID;
  if (documents.empty()) {
    // The application alone: no items, or only applications recorded as such.
    reached = _QBOpenApp(&state, launchFlags, appNode.get(), unit, &launched, &psn);
    record = launched && (launchFlags & (kFlagConsent | kFlagRecordLaunch)) != 0;
    if (state.outPSNs && state.psnCount > 0) state.outPSNs[0] = psn;
  } else {
    if (state.appParams.initialEvent) {
      reached = _QBOpenApp(&state, launchFlags, appNode.get(), unit, &launched, &psn);
      if (state.status != 0) return;
    }
    eventID = (launchFlags & kFlagPrint) != 0 ? kPrintDocumentsID : kOpenDocumentsID;
    OwnedDesc list, event;
    OSStatus status = OVCreateList(nullptr, 0, false, &list.d);
    for (size_t i = 0; status == 0 && i < documents.size(); ++i) status = appendDocument(&list.d, *documents[i], launchFlags);
    if (status == 0)
      status = OVCreateOrvaneEvent(kOVTypeEvent, eventID, nullptr, kOVAutoGenerateReturnID, kOVAnyTransactionID, &event.d);
    if (status == 0) status = _QBAddOptionalParamToOV(&event.d, state.aeParam);
    if (status == 0 && (launchFlags & kFlagNoRestore) != 0) status = Quaybell::Open::addStateRestoreNoParam(&event.d);
    if (status == 0) status = OVPutParamDesc(&event.d, kOVKeyDirectObject, &list.d);
    std::optional<audit_token_t> token;
    const Quaybell::Open::OpenAppRequest request = Quaybell::Open::requestOf(state, token);
    bool running = reached != 0;
    if (status == 0 && !running) {
      kr::Ref<const RZError> error;
      status = Quaybell::Open::routingCalls().launch(&state.context, unit, appNode.get(), launchFlags, request.options,
                                                     request.asyncRefCon, request.arguments, &event.d,
                                                     request.annotations, request.slices, request.environment,
                                                     request.launcherAuditToken, &psn, &error);
      if (status == 0 || status == kNothingMoreToDo) {
        if (status == 0) {
          launched = 1;
          reached = 1;
          if (state.outAppWasLaunched) *state.outAppWasLaunched = 1;
          if ((launchFlags & kFlagConsent) != 0 && quarantined) state.consentLaunchPending = 1;
          record = (launchFlags & (kFlagConsent | kFlagRecordLaunch)) != 0;
        }
        status = 0;
        eventID = 0;
      } else if (status == kAlreadyRunning) {
        running = true;
        status = 0;
      } else {
        state.error = std::move(error);
      }
    }
    if (status == 0 && running) {
      const uint32_t words[2] = {psn.high, psn.low};
      status = OVPutAttributePtr(&event.d, kOVAttrAddress, kOVTypeProcessSerialNumber, words, sizeof words);
      if (status == 0) {
        Quaybell::Open::routingCalls().restoreApplicationType(psn);
        Quaybell::Open::OpenOutcome outcome = Quaybell::Open::outcomeOf(state);
        Quaybell::Open::annotateAndSend(request, outcome, &event.d);
        Quaybell::Open::storeOutcome(state, outcome);
        status = state.status;
        reached = 1;
      }
    }
    storeStatus(state, status);
    for (KRIndex index : itemIndexes)
      if (state.outPSNs && index < state.psnCount) state.outPSNs[index] = psn;
  }

  kr::Ref<KRMutableDictionaryRef> item;
  if (quarantined && record && appNode) {
    item = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    KRDictionarySetValue(item.get(), KRSTR("QBQRiskCategory"), KRSTR("QBRiskCategoryUnsafeExecutable"));
    KRDictionarySetValue(item.get(), KRSTR("QBQAllowUnsigned"),
                         (launchFlags & kFlagAllowUnsigned) != 0 ? kKRBooleanTrue : kKRBooleanFalse);
    kr::Ref<const RZError> error;
    if (kr::Ref<KRStringRef> path = appNode->canonicalPathWithError(&error)) {
      QB_LOG_INFO(_QBOpenLog(), "QUARANTINE: Adding appPath %{private}@", static_cast<KRTypeRef>(path.get()));
      KRDictionarySetValue(item.get(), KRSTR("QBQAppPath"), path.get());
    } else {
      state.error = std::move(error);
    }
  }
  if (reached) {
    state.lastPSN = psn;
    if (item) {
      const int64_t word = int64_t(uint64_t(psn.high) << 32 | psn.low);
      kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &word));
      KRDictionarySetValue(item.get(), KRSTR("QBQAppPSN"), number.get());
    }
  }
  if (state.outAppURL && appNode && !state.appURLReturned) {
    if (KRURLRef url = appNode->URL()) {
      *state.outAppURL = static_cast<KRURLRef>(KRRetain(url));
      state.appURLReturned = 1;
    }
  }
  if (item && (state.status == 0 || record)) {
    if (!state.quarantineItems)
      state.quarantineItems = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    KRArrayAppendValue(state.quarantineItems.get(), item.get());
  }
  if ((launchFlags & kFlagErrorUI) != 0 && state.status != 0 && !state.errorDict)
    state.errorDict =
        Quaybell::Open::routingCalls().createErrorDict(&state.context, state.status, eventID, appNode.get(), unit);
}
