// Open options from untrusted archives (the agent decodes the options that a
// calling process sends with its open): decoding must refuse or succeed
// without a crash; a decoded object holds only values of each key's class
// (the fields that later stages read as dictionaries only dictionaries, the
// token only as 32 bytes); it describes itself, its creation dictionary
// makes options again, and it archives and decodes again to the same
// values.
#include "Quaybell/launch/QBOpen2Options.h"

#include "FuzzCheck.h"
#include "KeyedArchiveFuzzing.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Log/Log.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/base/QBSliceInfo.h"

namespace {

// Null passes because an option left out of the archive is legal; only a value that is present and
// of another class fails.
bool isNullOr(KRTypeRef value, const RZClass* cls) {
  return !value || rz::isKindOf(static_cast<const kr::Object*>(value), cls);
}

// Two nulls match through the pointer test, and a null against a value is a mismatch. KREqual
// therefore runs only when both sides are non-null.
bool same(KRTypeRef a, KRTypeRef b) { return a == b || (a && b && KREqual(a, b)); }

// Run on the first decode and again on the decode of the rewritten archive, so both are held to
// the same rules.
void checkClasses(const _QBOpen2Options& o) {
  check(isNullOr(o.launchReason(), RZClass::string()));
  check(isNullOr(o.overrideBackgroundPriorityName(), RZClass::string()));
  check(isNullOr(o.overrideApplicationType(), RZClass::string()));
  check(isNullOr(o.launchInfo(), RZClass::dictionary()));
  check(isNullOr(o.spawnConstraints(), RZClass::dictionary()));
  check(isNullOr(o.overriddenSpawnConstraints(), RZClass::dictionary()));
  check(isNullOr(o.creationDictionary(), RZClass::dictionary()));
  // The getters' static type proves nothing about what the archive held, so the object's real
  // class is tested.
  for (KRURLRef url : {o.referrerURL(), o.stdInPath(), o.stdOutPath(), o.stdErrPath(), o.templateApplicationBundleURL()})
    check(isNullOr(url, RZClass::url()));
  // No token passes, as does one of exactly 32 bytes; 31 or 33 bytes stop the run.
  check(!o.launcherAuditTokenData() || KRDataGetLength(o.launcherAuditTokenData()) == 32);
  check(!o.launcherAuditTokenData() || o.launcherAuditToken());
  // These three must come out unset from a decode, whatever the archive says. The round-trip
  // comparison at the end leaves them out, since both sides have already passed this check.
  check(!o.launchUID() && !o.launchSessionID() && !o.captureDiagnostics());
  // The class is checked before the array is counted or read, because the array calls are only
  // valid on a real array. An empty array passes.
  if (KRArrayRef slices = o.requestedArchitectures()) {
    check(rz::isKindOf(rz::object(slices), RZClass::array()));
    for (KRIndex i = 0; i < KRArrayGetCount(slices); ++i)
      check(rz::cast<QBSliceInfo>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(slices, i))) != nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kr::Ref<const kr::Object> decoded = fuzzing::unarchiveQuietly(_QBOpen2Options::staticClass(), data, size);
  const _QBOpen2Options* options = rz::cast<_QBOpen2Options>(decoded.get());
  // A refused archive is a good outcome, so the run ends here without failing.
  if (!options) return 0;
  checkClasses(*options);
  // The text itself is not examined; building it runs the description code over the decoded
  // values, and the returned reference is ours to release.
  KRRelease(options->copyDescription());
  // The agent reads the caller's dictionary too.
  kr::Ref<_QBOpen2Options> remade = _QBOpen2Options::open2OptionsFromOptionsDictionary(options->creationDictionary());
  KRRelease(remade->copyDescription());

  kr::Ref<KRDataRef> again = RZKeyedArchiver::archivedDataWithRootObject(options, true, nullptr);
  check(again);
  // Unlike the first decode, this one may not fail: the archive was just written from an accepted
  // object.
  kr::Ref<const kr::Object> back =
      RZKeyedUnarchiver::unarchivedObjectOfClass(_QBOpen2Options::staticClass(), again, nullptr);
  const _QBOpen2Options* b = rz::cast<_QBOpen2Options>(back.get());
  check(b);
  checkClasses(*b);
  check(b->preferRunningInstance() == options->preferRunningInstance() &&
        b->allowErrorUI() == options->allowErrorUI() && b->requiresUniversalLinks() == options->requiresUniversalLinks() &&
        b->skipWaitForCheckIn() == options->skipWaitForCheckIn() &&
        b->launchWhenThisProcessExits() == options->launchWhenThisProcessExits() &&
        b->notRelaunchedForTAL() == options->notRelaunchedForTAL() &&
        b->launchOutOfProcess() == options->launchOutOfProcess() &&
        b->inheritCurrentEnvironment() == options->inheritCurrentEnvironment());
  // The second decode builds its own objects, so these are compared by value. userInfo has no
  // class rule in checkClasses and is tested only here. A new option must be added to one of these
  // two comparisons, or its loss in the round trip goes unnoticed.
  check(same(b->launchReason(), options->launchReason()) && same(b->launchInfo(), options->launchInfo()) &&
        same(b->referrerURL(), options->referrerURL()) && same(b->userInfo(), options->userInfo()) &&
        same(b->overrideBackgroundPriorityName(), options->overrideBackgroundPriorityName()) &&
        same(b->overrideApplicationType(), options->overrideApplicationType()) &&
        same(b->stdInPath(), options->stdInPath()) && same(b->stdOutPath(), options->stdOutPath()) &&
        same(b->stdErrPath(), options->stdErrPath()) &&
        same(b->launcherAuditTokenData(), options->launcherAuditTokenData()) &&
        same(b->requestedArchitectures(), options->requestedArchitectures()) &&
        same(b->overriddenSpawnConstraints(), options->overriddenSpawnConstraints()) &&
        same(b->spawnConstraints(), options->spawnConstraints()) &&
        same(b->templateApplicationBundleURL(), options->templateApplicationBundleURL()) &&
        same(b->creationDictionary(), options->creationDictionary()));
  return 0;
}
