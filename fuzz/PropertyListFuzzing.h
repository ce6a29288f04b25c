// The body shared by the property-list fuzz targets: whatever parses must
// survive every other operation, and what is written must read back equal;
// and the root dictionary of input bytes for targets that read one.
#pragma once

#include "Kelvane/KRPropertyList.h"
#include "Kelvane/Kelvane.h"

#include <cstdint>
#include <cstdlib>

namespace qbfuzz {

// The property list of the bytes when its root is a dictionary, else null.
inline kr::Ref<KRPropertyListRef> rootDictionaryOf(const uint8_t* bytes, size_t size) {
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes, KRIndex(size)));
  kr::Ref<KRPropertyListRef> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  if (!plist || KRGetTypeID(plist.get()) != KRDictionaryGetTypeID()) return nullptr;
  return plist;
}

inline void release(KRTypeRef v) {
  if (v) KRRelease(v);
}

// Writes the tree in the form and reads it back; the result must equal it.
inline void checkRoundTrip(KRPropertyListRef plist, KRPropertyListFormat format) {
  KRDataRef data = KRPropertyListCreateData(nullptr, plist, format, 0, nullptr);
  if (!data) return;  // the form cannot hold every value (control characters, sets, ...)
  KRStringRef error = nullptr;
  KRPropertyListFormat found = 0;
  KRPropertyListRef back = KRPropertyListCreateWithData(nullptr, data, kKRPropertyListImmutable, &found, &error);
  if (!back || found != format || !KREqual(plist, back)) std::abort();
  release(back);
  release(data);
}

inline int fuzzPropertyList(const uint8_t* bytes, size_t size) {
  KRDataRef data = KRDataCreate(nullptr, bytes, static_cast<KRIndex>(size));
  KRPropertyListRef whole = nullptr;
  for (KROptionFlags option : {kKRPropertyListImmutable, kKRPropertyListMutableContainers,
                               kKRPropertyListMutableContainersAndLeaves}) {
    KRStringRef error = nullptr;
    KRPropertyListFormat format = 0;
    KRPropertyListRef plist = KRPropertyListCreateWithData(nullptr, data, option, &format, &error);
    if (!plist != !!error) std::abort();  // an error exactly when there is no result
    release(error);
    // Mutable reads build other objects of the same values (or refuse data
    // that shares too much).
    if (plist && whole && !KREqual(plist, whole)) std::abort();
    if (plist && option == kKRPropertyListImmutable) {
      checkRoundTrip(plist, kKRPropertyListBinaryFormat_v1_0);
      checkRoundTrip(plist, kKRPropertyListXMLFormat_v1_0);
      KRPropertyListRef copy = KRPropertyListCreateDeepCopy(nullptr, plist, kKRPropertyListMutableContainers);
      if (!copy || !KREqual(copy, plist)) std::abort();
      release(copy);
      whole = static_cast<KRPropertyListRef>(KRRetain(plist));
    }
    release(plist);
  }
  // The lazy reads: whenever the whole list is a dictionary they must give its
  // keys and, asked for all of them, the same dictionary.
  bool isDictionary = whole && KRGetTypeID(whole) == KRDictionaryGetTypeID();
  KRStringRef error = nullptr;
  KRSetRef keys = _KRPropertyListCopyTopLevelKeys(nullptr, data, 0, nullptr, &error);
  release(error);
  if (isDictionary && (!keys || KRSetGetCount(keys) != KRDictionaryGetCount(static_cast<KRDictionaryRef>(
                                                             static_cast<KRTypeRef>(whole)))))
    std::abort();
  if (keys) {
    KRPropertyListRef filtered = nullptr;
    error = nullptr;
    Boolean ok = _KRPropertyListCreateFiltered(nullptr, data, 0, keys, &filtered, &error);
    if (isDictionary && (!ok || !KREqual(filtered, whole))) std::abort();
    release(filtered);
    release(error);
    release(keys);
  }
  release(whole);
  release(data);
  return 0;
}

}  // namespace qbfuzz
