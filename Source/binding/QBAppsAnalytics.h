// QBAppsAnalytics.h — the user's daemon reports, at a long interval, which
// applications are the default web browser and mail client, as usage events
// of the platform's analytics library (System/Analytics.h), from a repeating
// background activity (System/BackgroundActivity.h).
//
// What it guarantees:
// - Nothing is registered or sent outside the user's daemon, in the
//   lightweight system instance, or while the analytics library is absent.
// - The interval is the preference "QBDefaultAppsReportingInterval" (the
//   settings' preferences) in seconds when it holds a number from 1 second
//   to 365 days; anything else (absent, not a number, 0, negative, larger)
//   gives 7 days, so the activity is never busy nor never due.
// - The report only reads the database; an error opening it sends nothing
//   and still ends the activity's run.
#pragma once

#include <cstdint>
#include <string>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Quaybell/binding/QBAppsAnalytics.h"

struct QBContext;

namespace Quaybell::AppsAnalytics {

inline constexpr const char* kActivityName = "com.orvane.quaybell.systemapps.analytics";
inline constexpr uint64_t kDefaultInterval = 604800;

// The interval the activity is registered with (see above).
uint64_t reportingInterval();
// The exact bundle identifier of the scheme's best handler, or none.
kr::Ref<KRStringRef> getBundleIdentifierToHandleURLScheme(QBContext* context, KRStringRef scheme);
// Sends the event through the library's sender (looked up once).
void initAnalyticsSendEvent(KRStringRef eventName, KRDictionaryRef payload);
// The report of one run, in the given context (what the activity's
// asynchronous read runs).
void captureDefaultAppsAnalytics(QBContext* context);

}  // namespace Quaybell::AppsAnalytics
