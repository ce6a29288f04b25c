// Install names, the install additions of the progress object, and the
// workspace observer base: its UUID through archives and the optional
// methods an observer declares.
#include <gtest/gtest.h>

#include <string>

#include "Kelvane/KRNumber.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/proxies/QBApplicationWorkspaceObserver.h"
#include "Quaybell/proxies/QBInstallProgress.h"

namespace {

// A null string reads as "<nil>", so a missing value fails its comparison with readable text
// instead of being dereferenced.
std::string text(const kr::Ref<KRStringRef>& s) { return s ? std::string(kr::utf8(s.get())) : "<nil>"; }

TEST(InstallNames, EveryValueHasItsNameAndLaterOnesTheirNumber) {
  // Each function is tried on both sides of its last name: phase 4 still has a name and 5 falls
  // back to the type and the number, as do states 5 and 6 and types 10 and 11. The ~0ULL row
  // requires the number to print unsigned; printed as signed it would read -1.
  const struct {
    kr::Ref<KRStringRef> (*name)(uint64_t);
    uint64_t value;
    const char* expected;
  } rows[] = {
      {QBDebuggingAdditions::RZStringFromQBInstallPhase, 0, "Loading"},
      {QBDebuggingAdditions::RZStringFromQBInstallPhase, 4, "EssentialAssets"},
      {QBDebuggingAdditions::RZStringFromQBInstallPhase, 5, "(QBInstallPhase)5"},
      {QBDebuggingAdditions::RZStringFromQBInstallState, 2, "Paused"},
      {QBDebuggingAdditions::RZStringFromQBInstallState, 5, "Finished"},
      {QBDebuggingAdditions::RZStringFromQBInstallState, 6, "(QBInstallState)6"},
      {QBDebuggingAdditions::RZStringFromQBInstallType, 10, "Upgrade"},
      {QBDebuggingAdditions::RZStringFromQBInstallType, 11, "(QBInstallType)11"},
      {QBDebuggingAdditions::RZStringFromQBInstallType, ~0ULL, "(QBInstallType)18446744073709551615"},
  };
  for (const auto& r : rows) EXPECT_EQ(text(r.name(r.value)), r.expected) << r.value;
}

TEST(InstallProgress, APhasesProgressDescribesItsInstall) {
  using P = QBInstallProgressAdditions;
  // The phase alone decides what the user may do with the install: phase 1 can be prioritized but
  // neither paused nor cancelled, phase 2 allows none of the three, and phases 0, 3 and 4 allow
  // them all.
  const struct {
    QBInstallPhase phase;
    bool pausable, cancellable, prioritizable;
  } rows[] = {{0, true, true, true}, {1, false, false, true}, {2, false, false, false}, {3, true, true, true},
              {4, true, true, true}};
  for (const auto& r : rows) {
    // The trace adds the phase to any failure in the loop, since the expectations below do not
    // name their row.
    SCOPED_TRACE(r.phase);
    kr::Ref<RZProgress> progress = P::childProgressForBundleID(KRSTR("com.example.Game"), r.phase);
    // The progress is keyed by identifier and phase name together, so phase 0 gives
    // "com.example.Game.Loading". Two phases of one app therefore have different keys.
    const std::string key = "com.example.Game." + text(QBDebuggingAdditions::RZStringFromQBInstallPhase(r.phase));
    kr::Ref<KRDictionaryRef> info = progress->userInfo();
    EXPECT_EQ(std::string(kr::utf8(static_cast<KRStringRef>(KRDictionaryGetValue(info.get(), KRSTR("bundleID"))))), key);
    // The category must be the same combined string as the "bundleID" entry, not the bare bundle
    // identifier.
    EXPECT_TRUE(KREqual(KRDictionaryGetValue(info.get(), RZProgressCategoryKey), KRDictionaryGetValue(info.get(), KRSTR("bundleID"))));
    EXPECT_EQ(P::installPhase(*progress), r.phase);
    // A new progress waits and expects to end in the installing phase whatever phase it was made
    // for.
    EXPECT_EQ(P::installState(*progress), QBInstallStateWaiting);
    EXPECT_EQ(P::qb_expectedFinalInstallPhase(*progress), QBInstallPhaseInstalling);
    EXPECT_EQ(progress->totalUnitCount(), 100);
    EXPECT_EQ(progress->completedUnitCount(), 0);
    EXPECT_EQ(progress->isPausable(), r.pausable);
    EXPECT_EQ(progress->isCancellable(), r.cancellable);
    EXPECT_EQ(progress->isPrioritizable(), r.prioritizable);
  }

  // Setters keep their values in the user info; an absent final phase is 1.
  kr::Ref<RZProgress> bare = RZProgress::initWithParent(nullptr, nullptr);
  // Phase 0 is also the value named "Loading", so this getter gives the same answer for an absent
  // phase and for a stored loading phase.
  EXPECT_EQ(P::installPhase(*bare), 0u);
  EXPECT_EQ(P::qb_expectedFinalInstallPhase(*bare), 1u);
  // The values set here differ from what the getters gave for an empty user info, so reading them
  // back shows that they were stored.
  P::setInstallPhase(*bare, QBInstallPhaseRestoringData);
  P::setInstallState(*bare, QBInstallStateActive);
  P::qb_setExpectedFinalInstallPhase(*bare, QBInstallPhaseEssentialAssets);
  EXPECT_EQ(text(P::installPhaseString(*bare)), "RestoringData");
  EXPECT_EQ(P::installState(*bare), QBInstallStateActive);
  // 25 of 100 units is what the description below prints as fractionCompleted=0.250000.
  bare->setCompletedUnitCount(25);
  bare->setTotalUnitCount(100);
  EXPECT_EQ(text(P::_QBDescription(*bare)),
            "<RZProgress: (null) phase=RestoringData; state=Active; finalPhase=EssentialAssets; fractionCompleted=0.250000>");
  // The set is held by a temporary that lives until the end of the statement, long enough for the
  // count to be taken from its raw pointer.
  EXPECT_EQ(KRSetGetCount(P::keyPathsForValuesAffectingInstallPhase().get()), 2);
  EXPECT_TRUE(KRSetContainsValue(P::keyPathsForValuesAffectingInstallState().get(), KRSTR("userInfo.installState")));
}

// Resuming a paused install resumes it.
TEST(InstallProgress, ResumeResumes) {
  // Phase 0 is used because its progress is pausable, as the table in the test above shows.
  kr::Ref<RZProgress> progress = QBInstallProgressAdditions::childProgressForBundleID(KRSTR("com.example.Game"), 0);
  progress->pause();
  // Without this assertion the last expectation would also pass for a progress that had never been
  // paused.
  ASSERT_TRUE(progress->isPaused());
  QBInstallProgressAdditions::_QBResume(*progress);
  EXPECT_FALSE(progress->isPaused());
}

// An observer whose optional methods are chosen per instance, so one class can stand for observers
// that implement different events.
class PluginObserver : public QBApplicationWorkspaceObserver {
 public:
  // Ref::adopt takes over the reference that new creates. The private constructor leaves this
  // function as the way to make one, so no instance goes without an owner.
  static kr::Ref<PluginObserver> make(QBWorkspaceObserverMethods methods) {
    return kr::Ref<PluginObserver>::adopt(new PluginObserver(methods));
  }
  // The base class reaches this override through its own methods; the differing respondsTo answers
  // below come from this value.
  QBWorkspaceObserverMethods implementedOptionalMethods() const override { return methods_; }

 private:
  explicit PluginObserver(QBWorkspaceObserverMethods methods) : methods_(methods) {}
  QBWorkspaceObserverMethods methods_;
};

TEST(WorkspaceObserver, DeclaredMethodsDecideWhatItAnswers) {
  kr::Ref<QBApplicationWorkspaceObserver> base = QBApplicationWorkspaceObserver::make();
  kr::Ref<PluginObserver> plugins = PluginObserver::make(QBWorkspaceObserverPluginsDidInstall);
  // The policy event is the one that makes actuallyOverridesYBRObserverMethod true; the plug-in
  // observer declares an optional method too and still answers false.
  kr::Ref<PluginObserver> policy = PluginObserver::make(QBWorkspaceObserverOverridesFleetwardPolicyDidChange);
  EXPECT_TRUE(base->respondsTo(QBWorkspaceObserverEvent::applicationsDidInstall)) << "the base's own events";
  EXPECT_FALSE(base->respondsTo(QBWorkspaceObserverEvent::pluginsDidInstall));
  EXPECT_FALSE(base->respondsTo(QBWorkspaceObserverEvent::observeLaunchProhibitedApps));
  EXPECT_TRUE(plugins->respondsTo(QBWorkspaceObserverEvent::pluginsDidInstall));
  EXPECT_FALSE(plugins->respondsTo(QBWorkspaceObserverEvent::pluginsDidUninstall));
  EXPECT_FALSE(base->actuallyOverridesYBRObserverMethod());
  EXPECT_FALSE(plugins->actuallyOverridesYBRObserverMethod()) << "it overrides only other events";
  EXPECT_TRUE(policy->actuallyOverridesYBRObserverMethod());
}

TEST(WorkspaceObserver, TheUUIDSurvivesArchivingAndNothingElseDecodes) {
  kr::Ref<QBApplicationWorkspaceObserver> observer = QBApplicationWorkspaceObserver::make();
  ASSERT_TRUE(observer->uuid());
  // The second observer is a temporary that lives until the statement ends. Two observers made the
  // same way must have different UUIDs.
  EXPECT_FALSE(KREqual(observer->uuid().get(), QBApplicationWorkspaceObserver::make()->uuid().get()));
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(observer.get(), true, &error);
  ASSERT_TRUE(data);
  kr::Ref<const kr::Object> back =
      RZKeyedUnarchiver::unarchivedObjectOfClass(QBApplicationWorkspaceObserver::staticClass(), data.get(), &error);
  const auto* decoded = rz::cast<QBApplicationWorkspaceObserver>(back.get());
  ASSERT_TRUE(decoded);
  // Decoding makes a new UUID object, so the two are compared by value and not by pointer.
  EXPECT_TRUE(KREqual(decoded->uuid().get(), observer->uuid().get()));

  // Archives itself under the observer's class with a string where the UUID belongs. The
  // unarchiver then finds the class it was asked for, and the refusal has to come from the type of
  // the "uuid" value.
  class Forged final : public RZObject {
   public:
    void encodeWithCoder(RZCoder& coder) const override { coder.encodeObject(rz::object(KRSTR("not a UUID")), KRSTR("uuid")); }
    const RZClass* classForCoder() const noexcept override { return QBApplicationWorkspaceObserver::staticClass(); }
  };
  kr::Ref<Forged> forged = kr::Ref<Forged>::adopt(new Forged());
  // Writing the archive succeeds; the wrong value is refused when it is decoded.
  data = RZKeyedArchiver::archivedDataWithRootObject(forged.get(), true, &error);
  ASSERT_TRUE(data);
  EXPECT_FALSE(RZKeyedUnarchiver::unarchivedObjectOfClass(QBApplicationWorkspaceObserver::staticClass(), data.get(), &error));
  // The conditional keeps a missing error from being dereferenced; that case fails as 0 against
  // 4864.
  EXPECT_EQ(error ? error->code() : 0, 4864);
}

}  // namespace
