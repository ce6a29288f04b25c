// BundleFixtureValues.h — reading what bundle code answers, for the tests of
// bundle fixtures (BundleFixture.h): file URLs of fixture paths, the path of
// a URL, and the text of a string value.
#pragma once

#include <filesystem>
#include <string>

#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"

namespace qbtest {

inline kr::Ref<KRURLRef> fixtureURL(const std::filesystem::path& path, bool directory) {
  const std::string text = path.string();
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                                           static_cast<KRIndex>(text.size()), directory));
}

// The file-system path of a URL, "" for none.
inline std::string pathOf(KRURLRef url) {
  if (!url) return "";
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  return std::string(kr::utf8(path));
}

// A string value's text, "<none>" for anything else.
inline std::string textOf(KRTypeRef value) {
  return value && KRGetTypeID(value) == KRStringGetTypeID() ? std::string(kr::utf8(static_cast<KRStringRef>(value)))
                                                            : "<none>";
}

}  // namespace qbtest
