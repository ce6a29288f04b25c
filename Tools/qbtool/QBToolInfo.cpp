/*
 * Locates the Info property list of a bundle and renders it as text. infoPlistPath turns a folder
 * into the path of its list, and printInfo reads that path whole, parses it and writes format and
 * description. printInfo does not look inside folders, so a bundle has to go through infoPlistPath
 * first.
 */
#include "QBToolInfo.h"
#include "QBToolText.h"

#include "Kelvane/Kelvane.h"

#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace qbtool {

// stat follows symbolic links, so a link to a folder counts as one; a path that cannot be examined
// does not.
static bool isDirectory(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static bool isFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string infoPlistPath(const std::string& bundleOrFile) {
  // A missing path also goes back unchanged, and printInfo then reports it as unreadable.
  if (!isDirectory(bundleOrFile)) return bundleOrFile;
  for (const char* rel : {"/Contents/Info.plist", "/Info.plist"}) {
    std::string candidate = bundleOrFile + rel;
    if (isFile(candidate)) return candidate;
  }
  // With neither file present, the error of printInfo names this path.
  return bundleOrFile + "/Contents/Info.plist";
}

static const char* formatName(KRPropertyListFormat f) {
  switch (f) {
    case kKRPropertyListOpenStepFormat: return "OpenStep text";
    case kKRPropertyListXMLFormat_v1_0: return "XML";
    case kKRPropertyListBinaryFormat_v1_0: return "binary";
  }
  // Reached for a value outside the three cases, such as the 0 that printInfo starts from.
  return "unknown";
}

int printInfo(const std::string& path, std::string& out, std::string& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = "cannot read " + shown(path);
    return 1;
  }
  // The parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  kr::Ref<KRDataRef> data = kr::adopt(
      KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<KRIndex>(bytes.size())));
  KRPropertyListFormat format = 0;
  kr::Ref<KRStringRef> error;
  kr::Ref<KRPropertyListRef> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data, kKRPropertyListImmutable, &format, error.outParam()));
  if (!plist) {
    err = shown(path) + ": " + (error ? shown(std::string_view(KRStringGetCStringPtr(error, kKRStringEncodingUTF8))) : "not a property list");
    return 1;
  }
  kr::Ref<KRStringRef> description = kr::adopt(KRCopyDescription(plist));
  out = shown(path) + " (" + formatName(format) + " property list)\n";
  out += shownLines(KRStringGetCStringPtr(description, kKRStringEncodingUTF8));
  out += "\n";
  return 0;
}

}  // namespace qbtool
