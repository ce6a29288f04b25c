// The default-applications analytics of the user's daemon.
#include "binding/QBAppsAnalytics.h"

#include <cmath>
#include <memory>

#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBUtils.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/settings/QBPreferences.h"
#include "System/Analytics.h"
#include "System/BackgroundActivity.h"
#include "VXStore/VXString.h"
#include "binding/BindingEvaluator.h"
#include "binding/BindingLookupFunctions.h"
#include "binding/BindingRun.h"
#include "binding/QBDefaultAppCategory.h"
#include "database/QBDatabaseContext.h"

namespace Quaybell::AppsAnalytics {

namespace {

using kr::Ref;

// Reports which applications handle web and mail links, and how each default-application category
// is bound, as analytics events. Starting registers a repeating activity whose period comes from a
// preference. When the activity runs, its handler moves it to the continued state, queues an
// asynchronous database read and marks the activity done inside that read. The read opens a
// database context and hands it to the capture step, which sends one combined event and then one
// event for each enumerated category.
const Log::Handle& log() { return *_QBDefaultLog(); }

constexpr uint64_t kLongestInterval = 365 * 86400;

Ref<KRMutableDictionaryRef> newDictionary() {
  return kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

// The identifier that handles the scheme, else the platform's own
// application with the suffix saying why it is not the handler.
Ref<KRStringRef> handlerOrFallback(QBContext* context, KRStringRef scheme, const char* fallback) {
  if (Ref<KRStringRef> handler = getBundleIdentifierToHandleURLScheme(context, scheme)) return handler;
  Ref<KRStringRef> identifier = kr::makeString(fallback);
  Ref<const RZError> error;
  // The record only tells whether the platform's application can be found: for "com.orvane.mail",
  // a record gives "com.orvane.mail - restricted" and no record gives "com.orvane.mail - deleted".
  Ref<QBApplicationRecord> record = QBApplicationRecord::initWithBundleIdentifier(identifier.get(), false, &error);
  return kr::makeString(std::string(fallback) + (record ? " - restricted" : " - deleted"));
}

// Turns one category's best binding into the number sent: 1 for a bundle with the internal flag, 3
// for another bundle, 5 when the error is application-not-found, 4 for the rest. The numbers leave
// the process in events, so changing one changes what receivers read.
int32_t categorization(QBContext* context, const QBDefaultAppCategoryInfo& row) {
  Ref<const RZError> error;
  std::optional<QBBinding> binding =
      BindingEvaluation::getBestBinding(context, BindingEvaluator::CreateWithJWX(row.typeIdentifier, nullptr), &error);
  if (binding && binding->bundleData)
    return (binding->bundleData->base.flags & kQBBundleBaseFlagOrvaneInternal) ? 1 : 3;
  // An error code has meaning only within its domain, so both are compared before the failure
  // counts as 5. A binding without bundle data and without an error skips this test and ends as 4.
  if (error && error->code() == kQBApplicationNotFoundErr &&
      KRStringCompare(error->domain(), RZOSStatusErrorDomain, 0) == kKRCompareEqualTo)
    return 5;
  QB_LOG_ERROR(log(), "couldn't bind %@: %@", row.typeIdentifier, error.get());
  return 4;
}

void handleActivity(const std::shared_ptr<sys::activity::Activity>& activity) {
  const sys::activity::State state = activity->state();
  QB_LOG_INFO(log(), "Default apps analytics activity state: %lli", static_cast<long long>(state));
  if (state != sys::activity::State::Run) return;
  // The work outlives this handler, so the activity has to be in the continued state before the
  // read is queued; if that is refused, nothing is read or sent.
  if (!activity->setState(sys::activity::State::Continue)) {
    QB_LOG_INFO(log(), "Failed to continue analytics activity.");
    return;
  }
  QBDBExecutionContext* execution = QBDBExecutionContext::sharedServerInstance();
  if (!execution) {
    (void)activity->setState(sys::activity::State::Done);
    return;
  }
  // The shared pointer is captured by value, which keeps the activity alive until the block marks
  // it done; a failed and a successful open both reach that call.
  execution->performAsyncRead([activity](QBDBExecutionContext*, const RZError*) {
    QB_LOG_DEFAULT(log(), "Capturing default apps analytics.");
    QB_LOG_DEFAULT(log(), "Fetching current apps analytics state");
    Database::Context opening;
    QBContext* context = opening;
    if (!context) {
      QB_LOG_ERROR(log(), "Error getting QB database during analytics: %@", opening.error());
    } else {
      captureDefaultAppsAnalytics(context);
    }
    (void)activity->setState(sys::activity::State::Done);
  });
}

}  // namespace

uint64_t reportingInterval() {
  uint64_t interval = kDefaultInterval;
  _QBWithInsecurePreferences([&](KRDictionaryRef preferences) {
    KRTypeRef value = preferences ? KRDictionaryGetValue(preferences, KRSTR("QBDefaultAppsReportingInterval")) : nullptr;
    if (!value || KRGetTypeID(value) != KRNumberGetTypeID()) return;
    // Read as a double so that the range can be tested before the cast to an integer: 90.5 becomes
    // 90, while 0.5 fails the lower bound and leaves the default 604800.
    double seconds = 0;
    KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberFloat64Type, &seconds);
    // 0 would make the activity busy, a negative or huge value (taken
    // unsigned) would never come due.
    if (std::isfinite(seconds) && seconds >= 1 && seconds <= double(kLongestInterval)) interval = uint64_t(seconds);
  });
  return interval;
}

Ref<KRStringRef> getBundleIdentifierToHandleURLScheme(QBContext* context, KRStringRef scheme) {
  QBBinding binding;
  Ref<KRStringRef> identifier;
  // An identifier needs status 0, bundle data and a nonzero exact identifier; the tests run in
  // this order so that the binding is read only after a successful lookup.
  if (_QBGetBindingForNodeOrSchemeOrJWX(context, nullptr, scheme, nullptr, 0, kQBOpenRoleMask, nullptr, 0, &binding) ==
          0 &&
      binding.bundleData && binding.bundleData->base.exactIdentifier)
    identifier = kr::adopt(_VXStringCopyKRString(context->db->store(), binding.bundleData->base.exactIdentifier));
  if (!identifier) QB_LOG_INFO(log(), "No default app found for scheme %@, not including in analytics.", scheme);
  return identifier;
}

void initAnalyticsSendEvent(KRStringRef eventName, KRDictionaryRef payload) {
  // The library's sender: the installed sink, or nothing.
  if (sys::analytics::isAvailable()) sys::analytics::sendEvent(eventName, payload);
}

void captureDefaultAppsAnalytics(QBContext* context) {
  Ref<KRMutableDictionaryRef> defaults = newDictionary();
  KRDictionarySetValue(defaults.get(), KRSTR("webbrowser"),
                       handlerOrFallback(context, KRSTR("https"), "com.orvane.Voyara").get());
  KRDictionarySetValue(defaults.get(), KRSTR("mailclient"),
                       handlerOrFallback(context, KRSTR("mailto"), "com.orvane.mail").get());
  initAnalyticsSendEvent(KRSTR("com.orvane.Quaybell.DefaultApps.HaldenOS"), defaults.get());
  // The stop flag is left untouched, so a category whose binding failed does not end the
  // enumeration; it still sends an event, with 4 or 5.
  QBEnumerateDefaultAppCategories([&](const QBDefaultAppCategoryInfo* row, bool*) {
    const int32_t value = categorization(context, *row);
    Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &value));
    Ref<KRMutableDictionaryRef> event = newDictionary();
    KRDictionarySetValue(event.get(), KRSTR("DefaultAppCategorization"), number.get());
    initAnalyticsSendEvent(row->name, event.get());
  });
}

}  // namespace Quaybell::AppsAnalytics

void _QBAppsAnalyticsStartListening() {
  _QBAssertRunningInServer("_QBAppsAnalyticsStartListening");
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  if (!defaults->isUserServer() || defaults->isLightweightSystemServer() || !sys::analytics::isAvailable()) {
    QB_LOG_DEFAULT(*_QBDefaultLog(), "Statwell library is not available.");
    return;
  }
  // The interval is read here, at registration, so a later change of the preference takes effect
  // only when this function runs again.
  sys::activity::registerActivity(Quaybell::AppsAnalytics::kActivityName,
                                  double(Quaybell::AppsAnalytics::reportingInterval()),
                                  sys::activity::Priority::Utility, &Quaybell::AppsAnalytics::handleActivity);
}
