// An open request's options dictionary from an untrusted property list (the
// caller's dictionary reaches the agent as it was given): the options made
// from it, the launch-flag table, the environment a launcher may pass when
// the dictionary is taken as its requested environment, and an archive round
// trip of the options. Nothing may crash; the environment holds only string
// pairs that no launcher may never pass; the options archive and decode to
// the same values.
#include "FuzzCheck.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Log/Log.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "PropertyListFuzzing.h"
#include "Quaybell/launch/QBLauncherOptions.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "open/QBOpenCompletionSupport.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOpenState.h"

namespace {

bool isString(const void* value) { return value && KRGetTypeID(static_cast<KRTypeRef>(value)) == KRStringGetTypeID(); }

void checkEnvironment(KRDictionaryRef requested, const _QBLauncherOptions* launcher, bool sandboxed) {
  kr::Ref<KRDictionaryRef> kept = kr::adopt(Quaybell::Open::copySanitizedEnvironment(requested, launcher));
  check(kept);
  check(KRDictionaryGetCount(kept.get()) <= KRDictionaryGetCount(requested));
  KRDictionaryApplyBlock(kept.get(), [&](const void* key, const void* value) {
    check(isString(key) && isString(value));
    check(!Quaybell::Open::isNeverPermittedEnvironmentVariable(static_cast<KRStringRef>(key), sandboxed));
    return true;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    Log::setThreshold(std::nullopt);
    return true;
  }();
  (void)ready;
  kr::Ref<KRPropertyListRef> plist = qbfuzz::rootDictionaryOf(data, size);
  if (!plist) return 0;
  const auto dictionary = rz::handle<KRDictionaryRef>(rz::object(plist.get()));

  kr::Ref<_QBOpen2Options> options = _QBOpen2Options::open2OptionsFromOptionsDictionary(dictionary);
  check(options);
  (void)Quaybell::Open::launchFlagsFromOptionsDictionary(dictionary);

  static const kr::Ref<_QBLauncherOptions> sandboxed = [] {
    kr::Ref<_QBLauncherOptions> o = _QBLauncherOptions::initWithSelf();
    o->setLauncherPlatform(1);
    o->setLauncherShouldBeTreatedAsIfInSandbox(true);
    return o;
  }();
  static const kr::Ref<_QBLauncherOptions> unsandboxed = [] {
    kr::Ref<_QBLauncherOptions> o = _QBLauncherOptions::initWithSelf();
    o->setLauncherPlatform(1);
    return o;
  }();
  checkEnvironment(dictionary, sandboxed.get(), true);
  checkEnvironment(dictionary, unsandboxed.get(), false);

  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(options.get(), true, nullptr);
  check(archive);
  kr::Ref<const kr::Object> back =
      RZKeyedUnarchiver::unarchivedObjectOfClass(_QBOpen2Options::staticClass(), archive.get(), nullptr);
  const _QBOpen2Options* b = rz::cast<_QBOpen2Options>(back.get());
  check(b);
  // What the agent decoded archives as it decodes: a second pass changes
  // nothing.
  kr::Ref<KRDataRef> again = RZKeyedArchiver::archivedDataWithRootObject(b, true, nullptr);
  check(again);
  kr::Ref<const kr::Object> third =
      RZKeyedUnarchiver::unarchivedObjectOfClass(_QBOpen2Options::staticClass(), again.get(), nullptr);
  check(third);
  kr::Ref<KRDataRef> last = RZKeyedArchiver::archivedDataWithRootObject(third.get(), true, nullptr);
  check(last && KREqual(last.get(), again.get()));
  return 0;
}
