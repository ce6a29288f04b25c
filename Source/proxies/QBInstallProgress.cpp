// Install names and the install additions of the progress object.
#include "Quaybell/proxies/QBInstallProgress.h"

#include <array>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "proxies/QBProxySupport.h"

namespace {

// Names install phases, states and types, and keeps an install's state in the user info of a
// progress object. The accessors are static and hold nothing themselves: each reads or writes one
// key of the progress they are given, with a fallback for absent values. New progress objects
// start with these keys filled in, and their publishing key joins the bundle identifier to the
// phase name. Values beyond a name table are still printable: phase 9 becomes "(QBInstallPhase)9".
template <size_t N>
kr::Ref<KRStringRef> nameOf(const std::array<const char*, N>& names, uint64_t value, const char* kind) {
  if (value < N) return kr::makeString(names[value]);
  return kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("(%s)%llu"), kind,
                                            static_cast<unsigned long long>(value)));
}

// The position in each table is the numeric value, so entries must not be reordered. Phase names
// also go into publishing keys, where a renamed entry changes the key.
constexpr std::array<const char*, 5> kPhases = {"Loading", "Installing", "RestoringData", "InstallingPlaceholder",
                                                "EssentialAssets"};
constexpr std::array<const char*, 6> kStates = {"Waiting", "Active", "Paused", "Cancelled", "Failed", "Finished"};
constexpr std::array<const char*, 11> kTypes = {"None",      "StoreDownload",      "Restore",
                                                "AutomaticDownload", "Sync",  "AutomaticUpdate",
                                                "Migration", "AutomaticDowngrade", "IntentionalDowngrade",
                                                "TemporaryDowngrade", "Upgrade"};

// The user-info value as an unsigned integer, or fallback when absent or not
// a number.
uint64_t unsignedValue(const RZProgress& progress, KRStringRef key, uint64_t fallback) {
  kr::Ref<KRDictionaryRef> info = progress.userInfo();
  const void* value = info ? KRDictionaryGetValue(info.get(), key) : nullptr;
  // The conversion writes into out, so the fallback is put back if it fails.
  uint64_t out = fallback;
  if (value && KRGetTypeID(value) == KRNumberGetTypeID())
    if (!_KRNumberGetUInt64Value(static_cast<KRNumberRef>(value), &out)) out = fallback;
  return out;
}

// Stores the value as a number object, the only type that unsignedValue accepts when reading it
// back.
void setUnsigned(const RZProgress& progress, KRStringRef key, uint64_t value) {
  progress.setUserInfoObject(rz::object(Quaybell::Proxies::number(value).get()), key);
}

kr::Ref<KRSetRef> stringSet(std::initializer_list<KRStringRef> strings) {
  std::vector<const void*> values(strings.begin(), strings.end());
  return kr::adopt(KRSetCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeSetCallBacks));
}

}  // namespace

kr::Ref<KRStringRef> QBDebuggingAdditions::RZStringFromQBInstallPhase(QBInstallPhase phase) {
  return nameOf(kPhases, phase, "QBInstallPhase");
}
kr::Ref<KRStringRef> QBDebuggingAdditions::RZStringFromQBInstallState(QBInstallState state) {
  return nameOf(kStates, state, "QBInstallState");
}
kr::Ref<KRStringRef> QBDebuggingAdditions::RZStringFromQBInstallType(QBInstallType type) {
  return nameOf(kTypes, type, "QBInstallType");
}

// The parent is not used: the progress is created without one. It counts to 100 units, starts at
// 0, and begins in state 0, "Waiting", with 1, "Installing", as its expected final phase.
kr::Ref<RZProgress> QBInstallProgressAdditions::initWithParent(const RZProgress*, KRStringRef bundleID,
                                                               QBInstallPhase phase) {
  kr::Ref<KRNumberRef> phaseNumber = Quaybell::Proxies::number(phase), zero = Quaybell::Proxies::number(0),
                       one = Quaybell::Proxies::number(1);
  const void* keys[] = {RZProgressCategoryKey, KRSTR("installPhase"), KRSTR("installState"), KRSTR("bundleID"),
                        KRSTR("expectedFinalInstallPhase")};
  // Position by position the values for keys. The bundle identifier appears twice, as the category
  // and under its own key. The number references above must outlive this array, which holds bare
  // pointers.
  const void* values[] = {bundleID, phaseNumber.get(), zero.get(), bundleID, one.get()};
  kr::Ref<KRMutableDictionaryRef> info = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // A null bundle identifier leaves out its two keys instead of storing null; the count of 5 must
  // follow the arrays.
  for (KRIndex i = 0; i < 5; ++i)
    if (values[i]) KRDictionarySetValue(info.get(), keys[i], values[i]);
  kr::Ref<RZProgress> progress = RZProgress::initWithParent(nullptr, info.get());
  progress->setTotalUnitCount(100);
  progress->setCompletedUnitCount(0);
  // These phases can be paused and cancelled. Installing can only be prioritized, and the
  // remaining ones allow none of the three.
  const bool controllable = phase == QBInstallPhaseLoading || phase == QBInstallPhaseInstallingPlaceholder ||
                            phase == QBInstallPhaseEssentialAssets;
  progress->setPausable(controllable);
  progress->setCancellable(controllable);
  progress->setPrioritizable(controllable || phase == QBInstallPhaseInstalling);
  return progress;
}

// The publishing key, not the plain identifier, is passed on, so the progress's category and its
// bundleID entry both hold identifier and phase.
kr::Ref<RZProgress> QBInstallProgressAdditions::childProgressForBundleID(KRStringRef bundleID, QBInstallPhase phase) {
  kr::Ref<KRStringRef> key = publishingKeyForApp(bundleID, phase);
  return initWithParent(nullptr, key.get(), phase);
}

// Identifier "app" in phase 0 gives "app.Loading", which keeps the phases of one app apart.
kr::Ref<KRStringRef> QBInstallProgressAdditions::publishingKeyForApp(KRStringRef bundleID, QBInstallPhase phase) {
  kr::Ref<KRStringRef> name = QBDebuggingAdditions::RZStringFromQBInstallPhase(phase);
  return kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%@.%@"), bundleID, name.get()));
}

// An absent or unusable value reads as 0, the phase named "Loading".
QBInstallPhase QBInstallProgressAdditions::installPhase(const RZProgress& progress) {
  return unsignedValue(progress, KRSTR("installPhase"), 0);
}
void QBInstallProgressAdditions::setInstallPhase(const RZProgress& progress, QBInstallPhase phase) {
  setUnsigned(progress, KRSTR("installPhase"), phase);
}
QBInstallState QBInstallProgressAdditions::installState(const RZProgress& progress) {
  return unsignedValue(progress, KRSTR("installState"), 0);
}
void QBInstallProgressAdditions::setInstallState(const RZProgress& progress, QBInstallState state) {
  setUnsigned(progress, KRSTR("installState"), state);
}
// Falls back to installing, not to 0 as the phase and state do.
QBInstallPhase QBInstallProgressAdditions::qb_expectedFinalInstallPhase(const RZProgress& progress) {
  return unsignedValue(progress, KRSTR("expectedFinalInstallPhase"), QBInstallPhaseInstalling);
}
void QBInstallProgressAdditions::qb_setExpectedFinalInstallPhase(const RZProgress& progress, QBInstallPhase phase) {
  setUnsigned(progress, KRSTR("expectedFinalInstallPhase"), phase);
}
kr::Ref<KRStringRef> QBInstallProgressAdditions::installPhaseString(const RZProgress& progress) {
  return QBDebuggingAdditions::RZStringFromQBInstallPhase(installPhase(progress));
}
kr::Ref<KRSetRef> QBInstallProgressAdditions::keyPathsForValuesAffectingInstallState() {
  return stringSet({KRSTR("userInfo.installState")});
}
// A change of the expected final phase also counts as a change of the install phase, hence two
// paths where the state has one.
kr::Ref<KRSetRef> QBInstallProgressAdditions::keyPathsForValuesAffectingInstallPhase() {
  return stringSet({KRSTR("userInfo.installPhase"), KRSTR("userInfo.expectedFinalInstallPhase")});
}

void QBInstallProgressAdditions::_QBResume(const RZProgress& progress) { progress.resume(); }

// Reads through the accessors, so missing entries show their fallbacks, such as phase=Loading and
// state=Waiting. The info reference is held to the end because bundleID is a bare pointer into
// that dictionary.
kr::Ref<KRStringRef> QBInstallProgressAdditions::_QBDescription(const RZProgress& progress) {
  kr::Ref<KRDictionaryRef> info = progress.userInfo();
  const void* bundleID = info ? KRDictionaryGetValue(info.get(), KRSTR("bundleID")) : nullptr;
  kr::Ref<KRStringRef> phase = installPhaseString(progress);
  kr::Ref<KRStringRef> state = QBDebuggingAdditions::RZStringFromQBInstallState(installState(progress));
  kr::Ref<KRStringRef> finalPhase = QBDebuggingAdditions::RZStringFromQBInstallPhase(qb_expectedFinalInstallPhase(progress));
  return kr::adopt(KRStringCreateWithFormat(nullptr, nullptr,
                                            KRSTR("<RZProgress: %@ phase=%@; state=%@; finalPhase=%@; fractionCompleted=%f>"),
                                            bundleID, phase.get(), state.get(), finalPhase.get(),
                                            progress.fractionCompleted()));
}
