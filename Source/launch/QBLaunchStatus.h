// QBLaunchStatus.h — the launch files' names of the statuses they answer or
// test, and of those of the session daemon that the engine reads; each is
// the status QBErrors.h names. The ordered table
// of refusals (QBLaunchRefusals.cpp) keeps each row's status beside its
// line.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBErrors.h"

enum : OSStatus {
  kQBLaunchParamErr = kQBParamErr,
  kQBLaunchPermErr = kQBPermissionErr,                      // a secure launch without a spawn constraint
  kQBLaunchAlreadyRunningStatus = kQBAlreadyRunningStatus,      // a result, not a failure: the instance is reused
  kQBLaunchSelfProhibitedErr = kQBSelfProhibitedErr,
  kQBLaunchNeedsTranslationErr = kQBNeedsTranslationErr,
  kQBLaunchNoOtherInstanceErr = kQBNoOtherInstanceErr,
  kQBLaunchBadExecutableErr = kQBBadExecutableErr,
  kQBLaunchRefusedByPolicyErr = kQBRefusedByPolicyErr,
  kQBLaunchTemplateProxyErr = kQBTemplateProxyErr,
  kQBLaunchBeingUpdatedErr = kQBBeingUpdatedErr,
  kQBLaunchFailedErr = kQBUnknownError,
  kQBLaunchNotPermittedErr = kQBNoLaunchPermissionErr,
  kQBLaunchNoExecutableErr = kQBNoExecutableErr,
  kQBLaunchInAnotherSessionErr = kQBMultipleSessionsNotSupportedErr,
  kQBLaunchNotPermittedToComeForwardErr = kQBSessionNotPermittedToComeFrontErr,  // the session daemon's
  kQBLaunchAlreadyRegisteredForPidErr = kQBSessionAlreadyCheckedInErr,    // the session daemon's, for command 600
};
