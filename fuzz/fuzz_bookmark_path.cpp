// The in-place readers of a bookmark's recorded path and identity: any bytes,
// as bookmark data from outside (alias units of a store). They must never
// crash or read outside the data, and wherever the platform's reader accepts
// the data the two must agree on the path, the name, the trusted file
// identifier and the creation date.
#include "Kelvane/KRBookmark.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURLResources.h"
#include "filesystem/FSNodeBookmark.h"
#include "filesystem/FSNodeBookmarkRecord.h"
#include "filesystem/QBAliasMatching.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the end is caught.
  uint8_t* copy = static_cast<uint8_t*>(std::calloc(size ? size : 1, 1));
  if (size) std::memcpy(copy, data, size);
  kr::Ref<KRDataRef> bookmark = kr::adopt(KRDataCreateWithBytesNoCopy(nullptr, copy, KRIndex(size), kKRAllocatorNull));
  std::string_view path;
  FSNodeBookmarkPathLookup lookup = FSNodeBookmarkFindRecordedPath(bookmark, &path);
  // The keys an index of bundle units files the bookmark under: a bookmark
  // whose identity is read in place is filed under its name's key.
  Quaybell::AliasIndexKeys keys;
  const bool filed = Quaybell::aliasBytesIndexKeys(copy, size, &keys);
  FSNodeBookmarkIdentity inPlace{};
  if (FSNodeBookmarkFindRecordedIdentity(copy, size, &inPlace) == FSNodeBookmarkPathLookup::found)
    check(filed && keys.nameKey == Quaybell::aliasNameKey(inPlace.name) && keys.fileIdentifier == inPlace.fileIdentifier);
  if (lookup == FSNodeBookmarkPathLookup::found) {
    check(!path.empty());
    check(path.data() >= reinterpret_cast<const char*>(copy) &&
          path.data() + path.size() <= reinterpret_cast<const char*>(copy) + size);
  }
  if (size > 0 && data[0] == '/') {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    bytes = bytes.substr(0, bytes.find('\0'));
    if (lookup == FSNodeBookmarkPathLookup::found) check(size < 1024 && path == bytes);
  } else if (kr::Ref<KRStringRef> description = kr::adopt(_KRURLBookmarkCopyDescription(bookmark))) {
    // The platform accepts the data: the paths agree.
    kr::Ref<KRTypeRef> recorded =
        kr::adopt(KRURLCreateResourcePropertyForKeyFromBookmarkData(nullptr, kKRURLPathKey, bookmark));
    bool isString = recorded && KRGetTypeID(recorded) == KRStringGetTypeID();
    std::string_view text = isString ? kr::utf8(static_cast<KRStringRef>(recorded.get())) : std::string_view();
    switch (lookup) {
      case FSNodeBookmarkPathLookup::found:
        check(isString && text == path);
        break;
      case FSNodeBookmarkPathLookup::none:
        check(!isString || text.empty());
        break;
      case FSNodeBookmarkPathLookup::usePlatform:
        break;
    }
    FSNodeBookmarkIdentity identity{};
    const FSNodeBookmarkPathLookup identityLookup = FSNodeBookmarkFindRecordedIdentity(bookmark, &identity);
    kr::Ref<KRStringRef> name;
    uint64_t identifier = 0;
    double creation = 0;
    const bool platform =
        FSNodeBookmarks::getNameFileIdentifierCreationDateForBookmarkData(&name, &identifier, &creation, bookmark, nullptr);
    if (identityLookup == FSNodeBookmarkPathLookup::none) check(!platform);
    if (identityLookup == FSNodeBookmarkPathLookup::found) {
      check(identity.name.data() >= reinterpret_cast<const char*>(copy) &&
            identity.name.data() + identity.name.size() <= reinterpret_cast<const char*>(copy) + size);
      check(platform && kr::utf8(name.get()) == identity.name && identifier == identity.fileIdentifier);
      // Equal dates, NaN included.
      check(std::memcmp(&creation, &identity.creationDate, sizeof creation) == 0 || creation == identity.creationDate);
    }
  }
  bookmark = nullptr;
  std::free(copy);
  return 0;
}
