// The analytics of a translocated launch: where the application lay, on what
// volume, which bundle, whether it was quarantined. The platform's analytics
// library is absent here, so events are dropped unless a sender is installed
// (tests).
#include <unistd.h>

#include <mutex>

#include "Kelvane/KRBundle.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRURLResources.h"
#include "Quaybell/security/QBQuarantine.h"
#include "Quaybell/security/QBTranslocation.h"
#include "filesystem/FSNode.h"
#include "security/QBSecuritySupport.h"

namespace Quaybell::security {

namespace {

// Reports a launch as up to four separate events: path bucket, volume flags, bundle identity and
// quarantine state. _QBTranslocateStatwellAppLaunch builds each as a dictionary and passes it to
// send, which hands it to the sender last stored by setAnalyticsSender. The parts do not depend on
// each other, so one that cannot be read is left out and the others still go.
std::mutex gSenderMutex;  // guards gSender; nothing nests inside (it is called after it is let go)
AnalyticsSender gSender;  // guarded by gSenderMutex

void send(KRDictionaryRef event) {
  AnalyticsSender sender;
  {
    // The lock covers just the copy. A sender may therefore call setAnalyticsSender itself without
    // a deadlock, and the copy stays callable when another thread replaces gSender meanwhile.
    std::lock_guard lock(gSenderMutex);
    sender = gSender;
  }
  if (sender) sender("com.orvane.Quaybell.applaunch", event);
}

kr::Ref<KRMutableDictionaryRef> event() {
  return kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

// A missing value is sent as the text "none", so the key is present in the event either way.
void setText(KRMutableDictionaryRef d, const char* key, KRStringRef value) {
  KRDictionarySetValue(d, kr::makeString(key).get(), value ? value : KRSTR("none"));
}

}  // namespace

void setAnalyticsSender(AnalyticsSender sender) {
  std::lock_guard lock(gSenderMutex);
  gSender = std::move(sender);
}

}  // namespace Quaybell::security

using namespace Quaybell::security;

void _QBTranslocateStatwellAppLaunch(const FSNode* node) {
  if (!node) return;
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(node->URL(), kKRURLPOSIXPathStyle));
  // Without a known home directory the string is empty, and the bucket can then only be 0 or 6.
  const std::string home = kr::places::homeDirectory(::geteuid()).value_or(std::string());
  const int bucket = translocationPathBucket(std::string(kr::utf8(path.get())), home);
  kr::Ref<KRMutableDictionaryRef> pathEvent = event();
  setText(pathEvent.get(), "path_bucket", kr::makeString(std::to_string(bucket)).get());
  send(pathEvent.get());

  const std::pair<const char*, KRStringRef> volumeKeys[] = {{"volume_is_network", kKRURLVolumeIsLocalKey},
                                                            {"volume_is_removable", kKRURLVolumeIsRemovableKey},
                                                            {"volume_is_ejectable", kKRURLVolumeIsEjectableKey},
                                                            {"volume_is_root", kKRURLVolumeIsRootFileSystemKey}};
  kr::Ref<KRMutableDictionaryRef> volume = event();
  bool readable = true;
  for (const auto& [name, key] : volumeKeys) {
    kr::Ref<const kr::Object> value;
    kr::Ref<const RZError> ignored;
    // One unreadable flag drops the whole volume event, so a receiver does not get one with some
    // of the flags missing.
    if (!node->getResourceValue(&value, key, kFSNodeResourceValueAllowIO, &ignored) || !value) {
      readable = false;
      break;
    }
    bool flag = KRBooleanGetValue(rz::handle<KRBooleanRef>(value.get()));
    // Comparing pointers is enough, since key comes from the table above, which holds this very
    // constant. A local volume reads true and is sent as volume_is_network false.
    if (key == kKRURLVolumeIsLocalKey) flag = !flag;  // network: not local
    KRDictionarySetValue(volume.get(), kr::makeString(name).get(), flag ? kKRBooleanTrue : kKRBooleanFalse);
  }
  if (readable) {
    KRDictionarySetValue(volume.get(), KRSTR("volume_is_disk_image"),
                         node->isOnDiskImage() ? kKRBooleanTrue : kKRBooleanFalse);
    send(volume.get());
  }

  kr::Ref<const RZError> ignored;
  kr::Ref<KRTypeRef> bundle = node->copyKRBundleWithError(&ignored);
  // The node returns a general object, so its type is checked before the cast to a bundle.
  if (bundle && KRGetTypeID(bundle.get()) == KRBundleGetTypeID()) {
    KRBundleRef b = static_cast<KRBundleRef>(bundle.get());
    kr::Ref<KRMutableDictionaryRef> bundleEvent = event();
    setText(bundleEvent.get(), "bundle_identifier", asString(KRBundleGetIdentifier(b)));
    setText(bundleEvent.get(), "bundle_version", asString(KRBundleGetValueForInfoDictionaryKey(b, KRSTR("KRBundleVersion"))));
    setText(bundleEvent.get(), "bundle_short_version",
            asString(KRBundleGetValueForInfoDictionaryKey(b, KRSTR("KRBundleShortVersionString"))));
    send(bundleEvent.get());
  }

  Boolean quarantined = false;
  if (_QBCopyNodeQuarantineProperties(node, &quarantined, nullptr) == 0) {
    kr::Ref<KRMutableDictionaryRef> q = event();
    // Sent as the number 1 or 0, unlike the volume flags, which are booleans, and the bucket,
    // which is text.
    int32_t value = quarantined ? 1 : 0;
    kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &value));
    KRDictionarySetValue(q.get(), KRSTR("quarantined"), number.get());
    send(q.get());
  }
}
