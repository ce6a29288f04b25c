// QBNotificationCode.cpp — the names of session notification codes.
#include "Quaybell/session/QBNotificationCode.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

// Turns a notification code into the spelling of its constant. The names sit in a constant table
// whose order and size are checked while compiling, because the lookup is a binary search that
// depends on the order. notificationCodeName searches the table and gives null for a code it does
// not hold; asString builds on it and puts a hexadecimal text in place of that null.
struct CodeName {
  QBNotificationCode code;
  const char* name;
};

// Writes the constant once and uses it both as the value and, through #, as the text, so the two
// cannot drift apart.
#define QB_CODE(name) {name, #name}
// Sorted by code (signed), for a binary search.
constexpr CodeName kNames[] = {
    QB_CODE(kQBNotifyAllNotifications),
    QB_CODE(kQBNotifyInvalidNotification),
    QB_CODE(kQBNotifyApplicationLaunch),
    QB_CODE(kQBNotifyApplicationBirth),
    QB_CODE(kQBNotifyApplicationDeath),
    QB_CODE(kQBNotifyApplicationAbnormalDeath),
    QB_CODE(kQBNotifyChildDeath),
    QB_CODE(kQBNotifyChildAbnormalDeath),
    QB_CODE(kQBNotifyApplicationLaunchFailure),
    QB_CODE(kQBNotifyChildApplicationLaunch),
    QB_CODE(kQBNotifyApplicationCreation),
    QB_CODE(kQBNotifyChildApplicationCreation),
    QB_CODE(kQBNotifyApplicationPreLaunch),
    QB_CODE(kQBNotifyApplicationPostLaunch),
    QB_CODE(kQBNotifyApplicationReady),
    QB_CODE(kQBNotifyChildApplicationReady),
    QB_CODE(kQBNotifyApplicationReadyToAcceptOrvaneEvents),
    QB_CODE(kQBNotifyApplicationRegisteredForPXEvents),
    QB_CODE(kQBNotifyLaunchTimedOut),
    QB_CODE(kQBNotifyLaunchFinished),
    QB_CODE(kQBNotifyAllTALAppsRegistered),
    QB_CODE(kQBNotifyLaunchRequest),
    QB_CODE(kQBNotifySessionLauncherRegistered),
    QB_CODE(kQBNotifySessionLauncherUnregistered),
    QB_CODE(kQBNotifyNextAppToBringForwardAtQuitRegistered),
    QB_CODE(kQBNotifyNextAppToBringForwardAtQuitUnregistered),
    QB_CODE(kQBNotifySystemProcessRegistered),
    QB_CODE(kQBNotifySystemProcessUnregistered),
    QB_CODE(kQBNotifyApplicationStartedFromStoppedState),
    QB_CODE(kQBNotifyFrontReservationCreated),
    QB_CODE(kQBNotifyFrontReservationDestroyed),
    QB_CODE(kQBNotifyPermittedFrontASNsChanged),
    QB_CODE(kQBNotifyExpectedFrontApplicationRegistered),
    QB_CODE(kQBNotifyExpectedFrontApplicationUnregistered),
    QB_CODE(kQBNotifyBecameFrontmost),
    QB_CODE(kQBNotifyLostFrontmost),
    QB_CODE(kQBNotifyOrderChanged),
    QB_CODE(kQBNotifyBringForwardRequest),
    QB_CODE(kQBNotifyMenuBarAcquired),
    QB_CODE(kQBNotifyMenuBarLost),
    QB_CODE(kQBNotifyApplicationHidden),
    QB_CODE(kQBNotifyApplicationShown),
    QB_CODE(kQBNotifyShowRequest),
    QB_CODE(kQBNotifyHideRequest),
    QB_CODE(kQBNotifyPullWindowsForwardRequest),
    QB_CODE(kQBNotifyApplicationInformationChanged),
    QB_CODE(kQBNotifyApplicationInformationKeyAdded),
    QB_CODE(kQBNotifyApplicationInformationKeyChanged),
    QB_CODE(kQBNotifyApplicationInformationKeyRemoved),
    QB_CODE(kQBNotifyApplicationTypeChanged),
    QB_CODE(kQBNotifyApplicationNameChanged),
    QB_CODE(kQBNotifyApplicationWantsAttentionChanged),
    QB_CODE(kQBNotifyApplicationPresentationModeChanged),
    QB_CODE(kQBNotifyApplicationPidChanged),
    QB_CODE(kQBNotificationApplicationProgresssChanged),
    QB_CODE(kQBNotificationApplicationUserVisibleOriginChanged),
    QB_CODE(kQBNotificationApplicationPluginBundleIdentifierChanged),
    QB_CODE(kQBNotificationApplicationAuditTokenChanged),
    QB_CODE(kQBNotificationWrappedPidAdded),
    QB_CODE(kQBNotifyApplicationBackgroundPriorityOverrideChanged),
    QB_CODE(kQBNotifyFrontApplicationPresentationModeChanged),
    QB_CODE(kQBNotifyPresentationModeChangedBecauseFrontApplicationChanged),
    QB_CODE(kQBNotifyRecordingOrvaneEventsChanged),
    QB_CODE(kQBNotifyPerstistenceSupressRelaunchAtLoginChanged),
    QB_CODE(kQBNotifyTerminatedByTALChanged),
    QB_CODE(kQBNotifyApplicationInThrottledStateAfterLaunchChanged),
    QB_CODE(kQBNotifyApplicationWouldBeTerminatedByTALChanged),
    QB_CODE(kQBNotifyApplicationVisualNotification),
    QB_CODE(kQBNotifyApplicationWakeup),
    QB_CODE(kQBNotifySessionCreated),
    QB_CODE(kQBNotifySessionDestroyed),
    QB_CODE(kQBNotifyHighestNotificationCode),
    QB_CODE(kQBNotifyNotificationResetSequenceNumber),
    QB_CODE(kQBNotifyNotificationsInterrupted),
    QB_CODE(kQBNotifyNotificationsTerminated),
};
#undef QB_CODE

// Compares each row with the one before it, starting from the second. The test is strictly less,
// so two names for the same code fail as well as rows out of order.
constexpr bool sortedByCode() {
  for (size_t i = 1; i < std::size(kNames); ++i)
    if (!(kNames[i - 1].code < kNames[i].code)) return false;
  return true;
}
// With rows out of order the search could pass over a code that is in the table, so the build
// stops instead.
static_assert(sortedByCode(), "the table is searched by halving");
// Adding or removing a row means changing this number too. Only the number of rows is compared.
static_assert(std::size(kNames) == 75, "every named code is in the table");

}  // namespace

namespace Quaybell {

// The name points to a string literal, so it stays valid for the whole run and must not be freed.
const char* notificationCodeName(QBNotificationCode code) noexcept {
  const CodeName* end = std::end(kNames);
  // Finds the first row whose code is not less than the one asked for, in about seven comparisons
  // for 75 rows. That row may hold a larger code, or there may be none.
  const CodeName* found =
      std::lower_bound(std::begin(kNames), end, code, [](const CodeName& a, QBNotificationCode c) { return a.code < c; });
  // The end test comes first because the end position must not be read. The equality test then
  // rejects a code that falls in a gap between two rows.
  return found != end && found->code == code ? found->name : nullptr;
}

std::string asString(QBNotificationCode code) {
  // The literal is copied into the returned string; only a null name goes on to the text below.
  if (const char* name = notificationCodeName(code)) return name;
  // The fixed text takes 26 characters, and a 32-bit code adds at most 8 digits and the closing
  // zero byte 1, so 35 of the 48 bytes are used at most.
  char text[48];
  // The cast matches what %x expects, so a negative code prints as its bit pattern: -3 would show
  // as 0xfffffffd. The space after the bracket is part of the result.
  std::snprintf(text, sizeof text, "(Unknown notification 0x%x) ", static_cast<unsigned>(code));
  return text;
}

}  // namespace Quaybell
