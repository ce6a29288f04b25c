// BookmarkTestSupport.h — bookmark data made by hand for the tests of the
// bookmark readers and of alias matching: the platform's framing around a
// binary property list of exactly the recorded values a case needs, so that
// missing, untrusted and contradicting values can be set up without a volume
// that has them.
#pragma once

#include "Kelvane/KRData.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURLResources.h"

#include <cstdint>
#include <optional>
#include <string>

namespace bookmarktest {

// The recorded values of a hand-made bookmark; an empty member is not
// recorded.
struct Recorded {
  std::optional<std::string> path = "/Volumes/Data/Apps/Tool.app";
  std::optional<std::string> name = "Tool.app";
  std::optional<uint64_t> fileID = 4242;
  std::optional<bool> persistentIDs = true;
  std::optional<double> creation = 700000000.0;
  std::optional<std::string> volumeUUID = "6F1E3C2A-0000-4000-8000-00000000AB01";
  std::optional<bool> ejectable = false;
  std::optional<bool> local = true;
  std::optional<bool> automounted = false;
  std::optional<uint64_t> volumeID = 2049;
};

inline void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}

inline kr::Ref<KRDataRef> bytes(const std::string& b) {
  return kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(b.data()), KRIndex(b.size())));
}

// The platform's framing around a dictionary of recorded values.
inline kr::Ref<KRDataRef> frame(KRDictionaryRef values) {
  kr::Ref<KRDataRef> plist = kr::adopt(KRPropertyListCreateData(
      nullptr, static_cast<KRPropertyListRef>(static_cast<const void*>(values)), kKRPropertyListBinaryFormat_v1_0, 0,
      nullptr));
  std::string out = "book";
  put32(out, 1);
  put32(out, uint32_t(KRDataGetLength(plist)));
  out.append(reinterpret_cast<const char*>(KRDataGetBytePtr(plist)), size_t(KRDataGetLength(plist)));
  return bytes(out);
}

// A copy of real bookmark data with its recorded values changed.
template <typename Change>
kr::Ref<KRDataRef> remake(KRDataRef bookmark, Change change) {
  const uint8_t* p = KRDataGetBytePtr(bookmark);
  kr::Ref<KRDataRef> body = kr::adopt(KRDataCreate(nullptr, p + 12, KRDataGetLength(bookmark) - 12));
  kr::Ref<KRPropertyListRef> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, body, kKRPropertyListImmutable, nullptr, nullptr));
  kr::Ref<KRMutableDictionaryRef> values = kr::adopt(KRDictionaryCreateMutableCopy(
      nullptr, 0, static_cast<KRDictionaryRef>(static_cast<const void*>(plist.get()))));
  change(values.get());
  return frame(values);
}

inline kr::Ref<KRDataRef> make(const Recorded& r) {
  kr::Ref<KRMutableDictionaryRef> d =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  auto setString = [&](KRStringRef key, const std::optional<std::string>& v) {
    if (v) KRDictionarySetValue(d, key, kr::makeString(*v).get());
  };
  auto setBool = [&](KRStringRef key, const std::optional<bool>& v) {
    if (v) KRDictionarySetValue(d, key, *v ? kKRBooleanTrue : kKRBooleanFalse);
  };
  auto setNumber = [&](KRStringRef key, const std::optional<uint64_t>& v) {
    if (!v) return;
    KRDictionarySetValue(d, key, kr::adopt(_KRNumberCreateWithUInt64(nullptr, *v)).get());
  };
  setString(kKRURLPathKey, r.path);
  setString(kKRURLNameKey, r.name);
  setNumber(_kKRURLFileIDKey, r.fileID);
  setBool(kKRURLVolumeSupportsPersistentIDsKey, r.persistentIDs);
  if (r.creation) KRDictionarySetValue(d, kKRURLCreationDateKey, kr::adopt(KRDateCreate(nullptr, *r.creation)).get());
  setString(kKRURLVolumeUUIDStringKey, r.volumeUUID);
  setBool(kKRURLVolumeIsEjectableKey, r.ejectable);
  setBool(kKRURLVolumeIsLocalKey, r.local);
  setBool(kKRURLVolumeIsAutomountedKey, r.automounted);
  setNumber(_kKRURLVolumeIDKey, r.volumeID);
  return frame(d);
}

// Data that begins like a bookmark and is damaged after the header.
inline kr::Ref<KRDataRef> damaged() {
  std::string out = "book";
  put32(out, 1);
  put32(out, 8);
  out += "bplist00";
  return bytes(out);
}

}  // namespace bookmarktest
