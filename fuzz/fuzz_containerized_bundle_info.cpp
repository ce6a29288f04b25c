// Snapshots of containerized bundles from another daemon instance (the
// check-in reply): decoding with the reply's classes must refuse or succeed
// without a crash; every decoded record has a valid bundle identifier; a
// snapshot compared with itself has nothing out of date, and compared with
// an empty one has every record's identifier out of date; a decoded
// snapshot archives and decodes again to the same records under its
// identifier keys.
#include "daemon/QBDContainerizedBundleInfo.h"
#include "daemon/QBDDisseminationInterface.h"

#include "Kelvane/KRData.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "FuzzCheck.h"

namespace {

bool sameText(KRStringRef a, KRStringRef b) { return (!a && !b) || (a && b && KREqual(a, b)); }

size_t recordCount(KRDictionaryRef snapshot) {
  size_t records = 0;
  KRDictionaryApplyBlock(snapshot, [&](const void* key, const void* value) {
    auto* info = rz::cast<_QBDContainerizedBundleInfo>(static_cast<const kr::Object*>(value));
    if (!info) return true;
    check(Quaybell::Dissemination::isValidBundleIdentifier(info->bundleID()));
    if (Quaybell::Dissemination::isValidBundleIdentifier(static_cast<KRStringRef>(key))) ++records;
    return true;
  });
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KRSetRef classes =
      _QBDDisseminationServerInterface()->classesForSelector(kQBDisseminationCheckInSelector, 0, true);
  kr::Ref<KRDataRef> bytes = kr::adopt(KRDataCreate(nullptr, data, static_cast<KRIndex>(size)));
  kr::Ref<const RZError> error;
  kr::Ref<const kr::Object> decoded = RZKeyedUnarchiver::unarchivedObjectOfClasses(classes, bytes, &error);
  if (!decoded || decoded->typeID() != KRDictionaryGetTypeID()) return 0;
  auto snapshot = rz::handle<KRDictionaryRef>(decoded.get());
  const size_t records = recordCount(snapshot);
  check(Quaybell::Dissemination::outOfDateBundleIDs(snapshot, snapshot).empty());
  kr::Ref<KRDictionaryRef> empty = kr::adopt(KRDictionaryCreate(nullptr, nullptr, nullptr, 0,
                                                                &kKRTypeDictionaryKeyCallBacks,
                                                                &kKRTypeDictionaryValueCallBacks));
  check(Quaybell::Dissemination::outOfDateBundleIDs(empty.get(), snapshot).size() == records);

  kr::Ref<KRDataRef> again = RZKeyedArchiver::archivedDataWithRootObject(decoded.get(), true, &error);
  check(again);
  kr::Ref<const kr::Object> back = RZKeyedUnarchiver::unarchivedObjectOfClasses(classes, again, &error);
  check(back && back->typeID() == KRDictionaryGetTypeID());
  auto backSnapshot = rz::handle<KRDictionaryRef>(back.get());
  check(KRDictionaryGetCount(backSnapshot) == KRDictionaryGetCount(snapshot));
  KRDictionaryApplyBlock(snapshot, [&](const void* key, const void* value) {
    auto* info = rz::cast<_QBDContainerizedBundleInfo>(static_cast<const kr::Object*>(value));
    // Only string keys are looked up again by value (the comparison ignores
    // the others).
    if (!info || !Quaybell::Dissemination::isValidBundleIdentifier(static_cast<KRStringRef>(key))) return true;
    auto* other = rz::cast<_QBDContainerizedBundleInfo>(
        static_cast<const kr::Object*>(KRDictionaryGetValue(backSnapshot, key)));
    check(other && sameText(other->bundleID(), info->bundleID()) && sameText(other->path(), info->path()) &&
          sameText(other->placeholder_path(), info->placeholder_path()) &&
          other->record_modtime() == info->record_modtime() &&
          other->placeholder_record_modtime() == info->placeholder_record_modtime());
    return true;
  });
  return 0;
}
