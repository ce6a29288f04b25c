// Opening one handler with its items: the application's node and quarantine,
// whether it may be launched, and opening it alone; its serial number, URL
// and quarantine record go back to the state.
//
// Opening documents and URLs with their events is not built here yet: a
// handler with item entries ends with -4 (not carried out) instead of
// reporting an open that did not happen.
#include "open/QBOpenItems.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOpenState.h"

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/security/QBQuarantine.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"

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

  for (KRIndex i = 0; i < count; ++i) {
    if (reinterpret_cast<uintptr_t>(KRArrayGetValueAtIndex(entries, i)) < kApplicationEntry) {
      // Documents and URLs are not opened yet.
      storeStatus(state, kNotCarriedOut);
      return;
    }
  }

  // The application alone: no items, or only applications recorded as such.
  uint8_t launched = 0;
  QBLaunchPSN psn;
  const uint32_t reached = _QBOpenApp(&state, launchFlags, appNode.get(), unit, &launched, &psn);
  const bool record = launched && (launchFlags & (kFlagConsent | kFlagRecordLaunch)) != 0;
  if (state.outPSNs && state.psnCount > 0) state.outPSNs[0] = psn;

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
        Quaybell::Open::routingCalls().createErrorDict(&state.context, state.status, kOpenApplicationID, appNode.get(), unit);
}
