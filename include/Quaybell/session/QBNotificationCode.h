// QBNotificationCode.h — the codes of session notifications (an application
// launched, died, came to the front, changed its information; a session was
// created; …) and their names.
//
// Codes come in ranges of related events: 256–289 launch and death of
// applications and their children, 384 launch request, 400–439 session-level
// registrations, 512–571 front-most, menu bar, hiding and changes of
// application information, 640–660 presentation modes and lifecycle flags,
// 769–1153 visual notification, wake-up, session creation and destruction,
// and four special codes: 0x7ffffffd resets a receiver's sequence (never
// reaches a callback), 0x7ffffffe notifications interrupted, 0x7fffffff
// notifications terminated (delivered locally when the process
// disconnects), and -1, which stands for all codes in a code list.
#pragma once

#include "Quaybell/base/QBBase.h"

#include <cstdint>
#include <string>

typedef int32_t QBNotificationCode;

enum : QBNotificationCode {
  kQBNotifyInvalidNotification = 0,
  kQBNotifyApplicationLaunch = 256,
  kQBNotifyApplicationBirth = 257,
  kQBNotifyApplicationDeath = 258,
  kQBNotifyApplicationAbnormalDeath = 259,
  kQBNotifyChildDeath = 260,
  kQBNotifyChildAbnormalDeath = 261,
  kQBNotifyApplicationLaunchFailure = 262,
  kQBNotifyChildApplicationLaunch = 263,
  kQBNotifyApplicationCreation = 265,
  kQBNotifyChildApplicationCreation = 266,
  kQBNotifyApplicationPreLaunch = 267,
  kQBNotifyApplicationPostLaunch = 268,
  kQBNotifyApplicationReady = 272,
  kQBNotifyChildApplicationReady = 273,
  kQBNotifyApplicationReadyToAcceptOrvaneEvents = 274,
  kQBNotifyApplicationRegisteredForPXEvents = 275,
  kQBNotifyLaunchTimedOut = 280,
  kQBNotifyLaunchFinished = 288,
  kQBNotifyAllTALAppsRegistered = 289,
  kQBNotifyLaunchRequest = 384,
  kQBNotifySessionLauncherRegistered = 400,
  kQBNotifySessionLauncherUnregistered = 401,
  kQBNotifyNextAppToBringForwardAtQuitRegistered = 402,
  kQBNotifyNextAppToBringForwardAtQuitUnregistered = 403,
  kQBNotifySystemProcessRegistered = 404,
  kQBNotifySystemProcessUnregistered = 405,
  kQBNotifyApplicationStartedFromStoppedState = 416,
  kQBNotifyFrontReservationCreated = 432,
  kQBNotifyFrontReservationDestroyed = 433,
  kQBNotifyPermittedFrontASNsChanged = 436,
  kQBNotifyExpectedFrontApplicationRegistered = 438,
  kQBNotifyExpectedFrontApplicationUnregistered = 439,
  kQBNotifyBecameFrontmost = 512,
  kQBNotifyLostFrontmost = 513,
  kQBNotifyOrderChanged = 514,
  kQBNotifyBringForwardRequest = 515,
  kQBNotifyMenuBarAcquired = 516,
  kQBNotifyMenuBarLost = 517,
  kQBNotifyApplicationHidden = 528,
  kQBNotifyApplicationShown = 529,
  kQBNotifyShowRequest = 536,
  kQBNotifyHideRequest = 537,
  kQBNotifyPullWindowsForwardRequest = 538,
  kQBNotifyApplicationInformationChanged = 544,
  kQBNotifyApplicationInformationKeyAdded = 545,
  kQBNotifyApplicationInformationKeyChanged = 546,
  kQBNotifyApplicationInformationKeyRemoved = 547,
  kQBNotifyApplicationTypeChanged = 561,
  kQBNotifyApplicationNameChanged = 562,
  kQBNotifyApplicationWantsAttentionChanged = 563,
  kQBNotifyApplicationPresentationModeChanged = 564,
  kQBNotifyApplicationPidChanged = 565,
  kQBNotificationApplicationProgresssChanged = 566,
  kQBNotificationApplicationUserVisibleOriginChanged = 567,
  kQBNotificationApplicationPluginBundleIdentifierChanged = 568,
  kQBNotificationApplicationAuditTokenChanged = 569,
  kQBNotificationWrappedPidAdded = 570,
  kQBNotifyApplicationBackgroundPriorityOverrideChanged = 571,
  kQBNotifyFrontApplicationPresentationModeChanged = 640,
  kQBNotifyPresentationModeChangedBecauseFrontApplicationChanged = 641,
  kQBNotifyRecordingOrvaneEventsChanged = 656,
  kQBNotifyPerstistenceSupressRelaunchAtLoginChanged = 657,
  kQBNotifyTerminatedByTALChanged = 658,
  kQBNotifyApplicationInThrottledStateAfterLaunchChanged = 659,
  kQBNotifyApplicationWouldBeTerminatedByTALChanged = 660,
  kQBNotifyApplicationVisualNotification = 769,
  kQBNotifyApplicationWakeup = 784,
  kQBNotifySessionCreated = 1025,
  kQBNotifySessionDestroyed = 1152,
  kQBNotifyHighestNotificationCode = 1153,
  kQBNotifyNotificationResetSequenceNumber = 0x7ffffffd,
  kQBNotifyNotificationsInterrupted = 0x7ffffffe,
  kQBNotifyNotificationsTerminated = 0x7fffffff,
  kQBNotifyAllNotifications = -1,
};

namespace Quaybell {

// The code's name ("kQBNotifyApplicationDeath"), a constant string, or null
// for a value that names none.
QB_EXPORT const char* notificationCodeName(QBNotificationCode code) noexcept;
// The name, or "(Unknown notification 0x<hex>) " for a value that names none.
QB_EXPORT std::string asString(QBNotificationCode code);

}  // namespace Quaybell
