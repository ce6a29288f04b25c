// QBInstallProgress.h — the vocabulary of application installs: the names of
// install phases, states and types, and the install additions of the
// progress object (Ostrabase/RZProgress.h), which keep an install's phase,
// state and expected final phase in the progress's user info so that one
// progress describes one application's install.
//
// What it guarantees:
// - The names are fixed texts; values past the last name give
//   "(QBInstallPhase)<n>", "(QBInstallState)<n>", "(QBInstallType)<n>".
// - A progress made here has the user info {category key: identifier,
//   "installPhase", "installState": 0, "bundleID": identifier,
//   "expectedFinalInstallPhase": 1}, 100 units, none completed; it is
//   pausable, cancellable and prioritizable for phases 0, 3 and 4, and
//   otherwise only prioritizable, for phase 1.
// - An absent phase or state reads 0; an absent expected final phase reads 1.
// - _QBResume resumes a paused progress.
// - Any thread (the progress object's own lock).
#pragma once

#include <cstdint>

#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZProgress.h"
#include "Quaybell/base/QBBase.h"

typedef uint64_t QBInstallPhase;
enum : uint64_t {
  QBInstallPhaseLoading = 0,
  QBInstallPhaseInstalling = 1,
  QBInstallPhaseRestoringData = 2,
  QBInstallPhaseInstallingPlaceholder = 3,
  QBInstallPhaseEssentialAssets = 4,
};
typedef uint64_t QBInstallState;
enum : uint64_t {
  QBInstallStateWaiting = 0,
  QBInstallStateActive = 1,
  QBInstallStatePaused = 2,
  QBInstallStateCancelled = 3,
  QBInstallStateFailed = 4,
  QBInstallStateFinished = 5,
};
typedef uint64_t QBInstallType;

// The names (class methods of RZString's debugging additions).
struct QB_EXPORT QBDebuggingAdditions {
  static kr::Ref<KRStringRef> RZStringFromQBInstallPhase(QBInstallPhase phase);
  static kr::Ref<KRStringRef> RZStringFromQBInstallState(QBInstallState state);
  static kr::Ref<KRStringRef> RZStringFromQBInstallType(QBInstallType type);
};

// The install additions of the progress object.
struct QB_EXPORT QBInstallProgressAdditions {
  // parent is ignored: the progress has none.
  static kr::Ref<RZProgress> initWithParent(const RZProgress* parent, KRStringRef bundleID, QBInstallPhase phase);
  static kr::Ref<RZProgress> childProgressForBundleID(KRStringRef bundleID, QBInstallPhase phase);
  // "<identifier>.<phase name>".
  static kr::Ref<KRStringRef> publishingKeyForApp(KRStringRef bundleID, QBInstallPhase phase);

  static QBInstallPhase installPhase(const RZProgress& progress);
  static void setInstallPhase(const RZProgress& progress, QBInstallPhase phase);
  static QBInstallState installState(const RZProgress& progress);
  static void setInstallState(const RZProgress& progress, QBInstallState state);
  static QBInstallPhase qb_expectedFinalInstallPhase(const RZProgress& progress);
  static void qb_setExpectedFinalInstallPhase(const RZProgress& progress, QBInstallPhase phase);
  static kr::Ref<KRStringRef> installPhaseString(const RZProgress& progress);
  static kr::Ref<KRSetRef> keyPathsForValuesAffectingInstallState();
  static kr::Ref<KRSetRef> keyPathsForValuesAffectingInstallPhase();
  static void _QBResume(const RZProgress& progress);
  // "<RZProgress: %@ phase=%@; state=%@; finalPhase=%@; fractionCompleted=%f>".
  static kr::Ref<KRStringRef> _QBDescription(const RZProgress& progress);
};
