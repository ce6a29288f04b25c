// QBLaunchStatus.h — the statuses the launch files answer or test by name,
// and those of the session daemon that the engine reads. The ordered table
// of refusals (QBLaunchRefusals.cpp) keeps each row's status beside its
// line.
#pragma once

#include "Quaybell/base/QBBase.h"

enum : OSStatus {
  kQBLaunchParamErr = -50,
  kQBLaunchPermErr = -54,                      // a secure launch without a spawn constraint
  kQBLaunchAlreadyRunningStatus = -10652,      // a result, not a failure: the instance is reused
  kQBLaunchSelfProhibitedErr = -10653,
  kQBLaunchNeedsToGoThruHelperErr = -10668,    // the UI agent must carry the launch out
  kQBLaunchNeedsTranslationErr = -10669,
  kQBLaunchNoOtherInstanceErr = -10670,
  kQBLaunchBadExecutableErr = -10671,
  kQBLaunchRefusedByPolicyErr = -10673,
  kQBLaunchTemplateProxyErr = -10674,
  kQBLaunchBeingUpdatedErr = -10699,
  kQBLaunchFailedErr = -10810,
  kQBLaunchNotPermittedErr = -10826,
  kQBLaunchNoExecutableErr = -10827,
  kQBLaunchInAnotherSessionErr = -10829,
  kQBLaunchNotPermittedToComeForwardErr = -13050,  // the session daemon's
  kQBLaunchAlreadyRegisteredForPidErr = -13052,    // the session daemon's, for command 600
};
