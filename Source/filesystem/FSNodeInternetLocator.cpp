// FSNodeInternetLocator.cpp — internet-location files: the table, the readers
// of the three forms, the test, reading with its checks, and writing.
#include "filesystem/FSNodeInternetLocator.h"

#include "filesystem/FSNode.h"
#include "filesystem/FSNodeSupport.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRFileAtomic.h"
#include "Kelvane/KRFileDescriptor.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBErrors.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

using namespace Quaybell::fsnode;

namespace {

constexpr uint32_t code(const char (&c)[5]) {
  return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
         uint32_t(uint8_t(c[3]));
}

constexpr uint32_t kUnknownType = 0x3F3F3F3F;  // '????'

KRStringRef cachedURLKey() { return KRSTR("com.orvane.QBInternetLocatorURLKey"); }

bool equalIgnoringCase(KRStringRef a, KRStringRef b) {
  return a && b && KRStringCompare(a, b, kKRCompareCaseInsensitive) == kKRCompareEqualTo;
}

bool isExtension(KRStringRef extension, const char* text) { return equalIgnoringCase(extension, kr::constantString(text)); }

KRIndex lengthOf(KRStringRef s) { return s ? KRStringGetLength(s) : 0; }

}  // namespace

std::span<const _FSInternetLocatorTypeInfo> _FSInternetLocatorTypeInfoGetAll() {
  static const std::array<_FSInternetLocatorTypeInfo, 10> table = {{
      {KRSTR("http"), KRSTR("webloc"), code("ilht")},
      {KRSTR("https"), KRSTR("webloc"), code("ilht")},
      {KRSTR("ftp"), KRSTR("ftploc"), code("ilft")},
      {KRSTR("file"), KRSTR("fileloc"), code("ilfi")},
      {KRSTR("mailto"), KRSTR("mailloc"), code("ilma")},
      {KRSTR("news"), KRSTR("newsloc"), code("ilnw")},
      {KRSTR("afp"), KRSTR("afploc"), code("ilaf")},
      {KRSTR("at"), KRSTR("atloc"), code("ilat")},
      {KRSTR("vnc"), KRSTR("vncloc"), code("ilvn")},
      {nullptr, KRSTR("inetloc"), code("ilge")},
  }};
  return table;
}

namespace Quaybell::InternetLocator {

const _FSInternetLocatorTypeInfo* entryForExtension(KRStringRef extension, uint32_t typeCode) {
  const KRIndex length = lengthOf(extension);
  for (const _FSInternetLocatorTypeInfo& entry : _FSInternetLocatorTypeInfoGetAll()) {
    if (length >= 5) {
      if (equalIgnoringCase(entry.extension, extension)) return &entry;
    } else if (length == 0 && typeCode != 0 && typeCode != kUnknownType && entry.typeCode == typeCode) {
      return &entry;
    }
  }
  return nullptr;
}

const _FSInternetLocatorTypeInfo* entryForScheme(KRStringRef scheme) {
  for (const _FSInternetLocatorTypeInfo& entry : _FSInternetLocatorTypeInfoGetAll())
    if (entry.scheme && equalIgnoringCase(entry.scheme, scheme)) return &entry;
  return nullptr;
}

KRSetRef copyValidSchemesForExtension(KRStringRef extension) {
  if (!extension) return nullptr;
  const auto matches = [extension](const _FSInternetLocatorTypeInfo& entry) {
    return entry.scheme && lengthOf(entry.extension) == lengthOf(extension) && equalIgnoringCase(entry.extension, extension);
  };
  // Most extensions name no locator: they cost no set.
  const std::span<const _FSInternetLocatorTypeInfo> all = _FSInternetLocatorTypeInfoGetAll();
  if (std::none_of(all.begin(), all.end(), matches)) return nullptr;
  Ref<KRMutableSetRef> schemes = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  for (const _FSInternetLocatorTypeInfo& entry : all)
    if (matches(entry)) KRSetAddValue(schemes.get(), entry.scheme);
  return KRSetCreateCopy(nullptr, schemes.get());
}

KRURLRef copyURLFromShortcutBytes(const uint8_t* bytes, size_t length) {
  if (!bytes || length > kMaxShortcutLength) return nullptr;
  // Zero-filled one past the longest content, so the text ends at its first NUL.
  char text[kMaxShortcutLength + 1] = {};
  std::memcpy(text, bytes, length);
  const char* section = strcasestr(text, "[InternetShortcut]");
  if (!section) return nullptr;
  const char* key = strcasestr(section + std::strlen("[InternetShortcut]"), "\nURL=");
  if (!key) return nullptr;
  const char* url = key + std::strlen("\nURL=");
  size_t run = 0;
  while (url[run] >= 0x21 && url[run] <= 0x7E) ++run;
  if (run == 0) return nullptr;
  return KRURLCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(url), KRIndex(run), kKRStringEncodingASCII,
                              nullptr);
}

KRURLRef copyURLFromPropertyListData(KRDataRef data) {
  if (!data || KRDataGetLength(data) == 0) return nullptr;
  Ref<KRPropertyListRef> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data, kKRPropertyListImmutable, nullptr, nullptr));
  if (!plist || KRGetTypeID(plist.get()) != KRDictionaryGetTypeID()) return nullptr;
  KRTypeRef value = KRDictionaryGetValue(static_cast<KRDictionaryRef>(static_cast<const void*>(plist.get())), KRSTR("URL"));
  if (!value || KRGetTypeID(value) != KRStringGetTypeID()) return nullptr;
  return KRURLCreateWithString(nullptr, static_cast<KRStringRef>(value), nullptr);
}

bool urlSuitsEntry(KRURLRef url, const _FSInternetLocatorTypeInfo* entry) {
  Ref<KRStringRef> scheme = url ? kr::adopt(KRURLCopyScheme(url)) : nullptr;
  if (!scheme) return false;
  if (!entry || !entry->scheme) return true;
  const _FSInternetLocatorTypeInfo* ofScheme = entryForScheme(scheme.get());
  return ofScheme && (ofScheme == entry || ofScheme->typeCode == entry->typeCode);
}

}  // namespace Quaybell::InternetLocator

using namespace Quaybell::InternetLocator;

const _FSInternetLocatorTypeInfo* FSNode::internetLocatorTypeInfoForExtension(KRStringRef extension,
                                                                             uint32_t fileType) const {
  return entryForExtension(extension, fileType);
}

const _FSInternetLocatorTypeInfo* FSNode::internetLocatorTypeInfoForScheme(KRStringRef scheme) const {
  return entryForScheme(scheme);
}

Ref<KRSetRef> FSNode::validURLSchemesForInternetLocatorFileExtension(KRStringRef extension) {
  return kr::adopt(copyValidSchemesForExtension(extension));
}

bool FSNode::isInternetLocatorFile() const {
  Ref<KRStringRef> extension = extensionWithError(nullptr);
  if (!extension || isDirectory()) return false;
  if (isExtension(extension.get(), "url")) return true;
  if (lengthOf(extension.get()) > 0) return entryForExtension(extension.get(), 0) != nullptr;
  uint32_t type = 0;
  return getHFSType(&type, nullptr, nullptr) && entryForExtension(nullptr, type) != nullptr;
}

Ref<KRURLRef> FSNode::resolveInternetLocatorFileToNetworkVolumeURL() const {
  if (!isAliasFile()) return nullptr;
  Ref<KRURLRef> target = _resolvedURLFromAliasFile(this, 0, nullptr);
  if (!target || isFileURL(target.get())) return nullptr;
  Ref<KRStringRef> scheme = kr::adopt(KRURLCopyScheme(target.get()));
  for (const char* networkScheme : {"nwnode", "afp", "smb"})
    if (equalIgnoringCase(scheme.get(), kr::constantString(networkScheme))) return target;
  return nullptr;
}

namespace {

// The whole file, when it is a regular file of at most `limit` bytes. The
// file is read in one go: room for one byte more than its size shows a file
// that grew meanwhile, and any such surprise (or a short read) leaves the
// answer to the bounded reader and its full checks.
bool readLocationFile(const FSNode& node, size_t limit, std::vector<uint8_t>& bytes) {
  const std::string path = filePath(node.URL());
  kr::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // What cannot be opened as a file (a fork's path, for one) is the bounded
  // reader's to answer.
  if (fd.get() < 0) return kr::readPathBounded(path, limit, bytes) == 0;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  if (static_cast<uint64_t>(status.st_size) > limit) return false;
  const size_t size = static_cast<size_t>(status.st_size);
  bytes.resize(size + 1);
  if (::pread(fd.get(), bytes.data(), size + 1, 0) == static_cast<ssize_t>(size)) {
    bytes.resize(size);
    return true;
  }
  return kr::readDescriptorBounded(fd.get(), limit, bytes, nullptr) == 0;
}

}  // namespace

Ref<KRURLRef> FSNode::resolveWindowsURLFileToURL() const {
  uint64_t length = 0;
  if (!getLength(&length, nullptr) || length > kMaxShortcutLength) return nullptr;
  std::vector<uint8_t> bytes;
  if (!readLocationFile(*this, kMaxShortcutLength, bytes)) return nullptr;
  return kr::adopt(copyURLFromShortcutBytes(bytes.data(), bytes.size()));
}

Ref<KRURLRef> FSNode::resolveDataForkInternetLocatorFile() const {
  uint64_t length = 0;
  if (!getLength(&length, nullptr) || length == 0 || length > kMaxPropertyListLength) return nullptr;
  std::vector<uint8_t> bytes;
  if (!readLocationFile(*this, kMaxPropertyListLength, bytes)) return nullptr;
  Ref<KRDataRef> data = kr::adopt(KRDataCreateWithBytesNoCopy(nullptr, bytes.data(), KRIndex(bytes.size()), kKRAllocatorNull));
  return kr::adopt(copyURLFromPropertyListData(data.get()));
}

Ref<KRURLRef> FSNode::URLFromInternetLocatorFileWithError(ErrorOut error) const {
  if (isDirectory()) {
    FSNODE_FAIL(error, kQBNoLocationURLErr, nullptr);
    return nullptr;
  }
  Ref<const kr::Object> cached;
  if (getTemporaryResourceValue(&cached, cachedURLKey()) && cached) {
    if (cached->typeID() == KRURLGetTypeID()) return Ref<KRURLRef>(rz::handle<KRURLRef>(cached.get()));
    FSNODE_FAIL(error, kQBNoLocationURLErr, nullptr);
    return nullptr;
  }
  Ref<KRStringRef> extension = extensionWithError(error);
  if (!extension) return nullptr;
  Ref<KRURLRef> url = resolveInternetLocatorFileToNetworkVolumeURL();
  if (!url && isExtension(extension.get(), "url")) url = resolveWindowsURLFileToURL();
  const _FSInternetLocatorTypeInfo* entry = nullptr;
  if (!url) {
    if (lengthOf(extension.get()) > 0) {
      entry = entryForExtension(extension.get(), 0);
    } else {
      uint32_t type = 0;
      if (!getHFSType(&type, nullptr, error)) return nullptr;
      entry = entryForExtension(nullptr, type);
    }
    if (entry) url = resolveDataForkInternetLocatorFile();
  }
  if (!urlSuitsEntry(url.get(), entry)) {
    FSNODE_FAIL(error, kQBNoLocationURLErr, nullptr);
    return nullptr;
  }
  setTemporaryResourceValue(rz::object(url.get()), cachedURLKey());
  return url;
}

bool FSNode::writeInternetLocatorFileWithURL(KRURLRef url, uint64_t, ErrorOut error) const {
  Ref<KRStringRef> extension = extensionWithError(error);
  if (!extension) return false;
  Ref<KRURLRef> absolute = url ? kr::adopt(KRURLCopyAbsoluteURL(url)) : nullptr;
  if (!absolute) {
    FSNODE_FAIL(error, kQBParamErr, "invalid input parameters");
    return false;
  }
  KRStringRef text = KRURLGetString(absolute.get());
  enum class Form { propertyList, shortcut } form;
  if (Ref<KRSetRef> schemes = validURLSchemesForInternetLocatorFileExtension(extension.get())) {
    Ref<KRStringRef> scheme = kr::adopt(KRURLCopyScheme(absolute.get()));
    Ref<KRMutableStringRef> lower = scheme ? kr::adopt(KRStringCreateMutableCopy(nullptr, 0, scheme.get())) : nullptr;
    if (lower) KRStringLowercase(lower.get(), nullptr);
    if (!lower || !KRSetContainsValue(schemes.get(), lower.get())) {
      FSNODE_FAIL(error, kQBParamErr, "invalid input parameters");
      return false;
    }
    form = Form::propertyList;
  } else if (isExtension(extension.get(), "inetloc")) {
    form = Form::propertyList;
  } else if (isExtension(extension.get(), "url")) {
    form = Form::shortcut;
  } else {
    FSNODE_FAIL(error, kQBParamErr, "invalid input parameters");
    return false;
  }
  Ref<KRDataRef> data;
  if (form == Form::propertyList) {
    const void* keys[] = {KRSTR("URL")};
    const void* values[] = {text};
    Ref<KRDictionaryRef> plist = kr::adopt(
        KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    KRStringRef why = nullptr;
    data = kr::adopt(KRPropertyListCreateData(nullptr, rz::object(plist.get()), kKRPropertyListBinaryFormat_v1_0, 0, &why));
    if (!data) {
      if (why) KRRelease(why);
      FSNODE_FAIL(error, kQBUnknownError, nullptr);
      return false;
    }
  } else {
    const std::string_view url8 = kr::utf8(text);
    for (unsigned char c : url8)
      if (c > 0x7F) {
        FSNODE_FAIL(error, kQBUnknownError, nullptr);
        return false;
      }
    const std::string shortcut = "[InternetShortcut]\r\nURL=" + std::string(url8) + "\r\n";
    data = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(shortcut.data()), KRIndex(shortcut.size())));
  }
  KRErrorRef writeError = nullptr;
  if (!_KRDataWriteToURLAtomically(data.get(), URL(), 0644, &writeError)) {
    passError(error, writeError);
    if (error && !*error) FSNODE_FAIL(error, kQBUnknownError, nullptr);
    return false;
  }
  removeCachedResourceValueForKey(cachedURLKey());
  return true;
}
