// BundleReadingTestSupport.h — property lists for the bundle-reading tests,
// written with the fixture writer's XML values and parsed back, so that
// expected dictionaries read like the Info.plists they stand for.
#pragma once

#include <string>

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPropertyList.h"
#include "Support/BundleFixture.h"

namespace qbtest {

// The dictionary of the XML value (immutable; mutable containers on request).
inline kr::Ref<KRDictionaryRef> parsePlist(const PlistValue& value, bool mutableContainers = false) {
  const std::string xml = plistDocument(value);
  kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(xml.data()), static_cast<KRIndex>(xml.size())));
  kr::Ref<KRPropertyListRef> plist = kr::adopt(KRPropertyListCreateWithData(
      nullptr, data, mutableContainers ? kKRPropertyListMutableContainers : kKRPropertyListImmutable, nullptr, nullptr));
  if (!plist || KRGetTypeID(plist.get()) != KRDictionaryGetTypeID()) return nullptr;
  return kr::Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(plist.get())));
}

// The XML text of a property list, for failure messages.
inline std::string plistText(KRTypeRef plist) {
  if (!plist) return "(none)";
  kr::Ref<KRDataRef> data = kr::adopt(KRPropertyListCreateData(
      nullptr, static_cast<KRPropertyListRef>(plist), kKRPropertyListXMLFormat_v1_0, 0, nullptr));
  if (!data) return "(not a property list)";
  return std::string(reinterpret_cast<const char*>(KRDataGetBytePtr(data)), static_cast<size_t>(KRDataGetLength(data)));
}

}  // namespace qbtest
