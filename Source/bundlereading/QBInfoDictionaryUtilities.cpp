// Info-dictionary utilities of registration.
#include "bundlereading/QBInfoDictionaryUtilities.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBFourCharCodes.h"
#include "Quaybell/registration/QBRegistrationWarning.h"
#include "Quaybell/tables/QBInit.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "base/QBAssertions.h"
#include "bundlereading/QBDictionaryCopies.h"
#include "filesystem/FSNode.h"
#include "settings/QBExceptions.h"
#include "registration/QBBundleReadingServices.h"
#include "bundlereading/QBBodies.h"

namespace {

// A null value counts as a mismatch, so callers can pass a dictionary lookup's result straight in
// and cast it after a true answer.
bool isOfType(KRTypeRef value, KRTypeID type) { return value && KRGetTypeID(value) == type; }

// A dictionary parsed with mutable containers, as the mutable dictionary it is.
KRMutableDictionaryRef asMutableDictionary(KRTypeRef dictionary) {
  // Parsed values are typed as pointers to const, so const has to be cast away here. That holds
  // only for dictionaries made mutable at creation, as readMutableDictionary asks of the parser;
  // the cast does not convert an immutable one.
  return static_cast<KRMutableDictionaryRef>(const_cast<void*>(dictionary));
}

// The characters are copied into a std::string because the path object is released on return.
std::string filePath(KRURLRef url) {
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  return std::string(kr::utf8(path));
}

// The path may name something other than a regular file. O_NONBLOCK keeps the open from waiting
// for a writer on a FIFO, and O_NOCTTY keeps a terminal from becoming the process's controlling
// one. An unreadable file, an empty one and a property list with another root type all give none,
// so callers cannot tell these cases apart.
kr::Ref<KRMutableDictionaryRef> readMutableDictionary(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  std::string bytes;
  // The result is kept and tested after the close, so the descriptor is closed on the failure path
  // too.
  const int rc = kr::readDescriptorBounded(fd, kKRBundleMaxInfoPlistSize, bytes);
  ::close(fd);
  if (rc != 0 || bytes.empty()) return nullptr;
  kr::Ref<KRDataRef> data = kr::adopt(
      KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<KRIndex>(bytes.size())));
  kr::Ref<KRPropertyListRef> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data, kKRPropertyListMutableContainers, nullptr, nullptr));
  if (!isOfType(plist.get(), KRDictionaryGetTypeID())) return nullptr;
  // The plain constructor takes a reference of its own, since plist still releases the one it
  // adopted when it goes out of scope.
  return kr::Ref<KRMutableDictionaryRef>(asMutableDictionary(plist.get()));
}

// "_QB" is matched as a prefix and the other names as whole, case-sensitive keys: "_QBAnything" is
// reserved, while "cdhashes2" is not.
bool isReservedKey(std::string_view key) {
  return key.starts_with("_QB") || key == "cdhashes" || key == "QBIsWrappedBundle" || key == "QBWrappedBundleInfo" ||
         key == "QBWrappedBundleRelativePathKey";
}

// The keys of the dictionary that satisfy the test.
template <class Test>
std::vector<KRStringRef> keysWhere(KRDictionaryRef dictionary, Test&& test) {
  // The pointers returned are borrowed from the dictionary. A caller that removes these keys from
  // the same dictionary must first take references, as QBStripReservedInfoKeys does. Keys that are
  // not strings are skipped before the test sees them.
  const KRIndex count = KRDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<size_t>(count));
  KRDictionaryGetKeysAndValues(dictionary, keys.data(), nullptr);
  std::vector<KRStringRef> matching;
  for (const void* key : keys)
    if (isOfType(key, KRStringGetTypeID()) && test(kr::utf8(static_cast<KRStringRef>(key))))
      matching.push_back(static_cast<KRStringRef>(key));
  return matching;
}

// The list with "_QB" keys taken out of its dictionaries; the list itself
// when none has one.
kr::Ref<KRArrayRef> withoutQBKeysInEntries(KRArrayRef list) {
  // Copies are made on demand: the list at the first entry with a reserved key, and then each such
  // entry. The input list and its dictionaries are never changed. Entries that are not
  // dictionaries stay at their index.
  kr::Ref<KRMutableArrayRef> cleaned;
  const KRIndex count = KRArrayGetCount(list);
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef entry = KRArrayGetValueAtIndex(list, i);
    if (!isOfType(entry, KRDictionaryGetTypeID())) continue;
    const std::vector<KRStringRef> reserved =
        keysWhere(static_cast<KRDictionaryRef>(entry), [](std::string_view key) { return key.starts_with("_QB"); });
    if (reserved.empty()) continue;
    if (!cleaned) cleaned = kr::adopt(KRArrayCreateMutableCopy(nullptr, 0, list));
    kr::Ref<KRMutableDictionaryRef> copy =
        kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, static_cast<KRDictionaryRef>(entry)));
    // These keys need no extra reference: they belong to the original entry, which the input list
    // still holds while the copy loses them.
    for (KRStringRef key : reserved) KRDictionaryRemoveValue(copy, key);
    KRArraySetValueAtIndex(cleaned, i, copy.get());
  }
  // Handing back the same pointer for an unchanged list is the signal the caller tests to decide
  // whether to store anything.
  return cleaned ? kr::Ref<KRArrayRef>(cleaned.get()) : kr::Ref<KRArrayRef>(list);
}

}  // namespace

void QBStripReservedInfoKeys(KRMutableDictionaryRef info) {
  if (!info) return;
  // Removing an entry can release the dictionary's last reference to its key, and the same key
  // object is still in use during the removal. The references in this vector keep each key alive
  // until the loop is done.
  const std::vector<kr::Ref<KRStringRef>> held = [&] {
    std::vector<kr::Ref<KRStringRef>> keys;
    for (KRStringRef key : keysWhere(info, isReservedKey)) keys.emplace_back(key);
    return keys;
  }();
  for (const kr::Ref<KRStringRef>& key : held) KRDictionaryRemoveValue(info, key.get());
  // Inside these lists just the "_QB" prefix is reserved, and just one level down: the entries'
  // own keys are checked, not dictionaries nested within them. A value under one of these names
  // that is not an array is left as it is.
  for (const char* listKey : {"JWExportedTypeDeclarations", "JWImportedTypeDeclarations", "KRBundleDocumentTypes",
                              "KRBundleURLTypes", "RZServices"}) {
    kr::Ref<KRStringRef> key = kr::makeString(listKey);
    KRTypeRef list = KRDictionaryGetValue(info, key.get());
    if (!isOfType(list, KRArrayGetTypeID())) continue;
    kr::Ref<KRArrayRef> cleaned = withoutQBKeysInEntries(static_cast<KRArrayRef>(list));
    if (cleaned.get() != list) KRDictionarySetValue(info, key.get(), cleaned.get());
  }
}

// Reserved keys are still in the result. A caller that goes on to treat it as registration data
// must run QBStripReservedInfoKeys on it first.
kr::Ref<KRMutableDictionaryRef> _QBCopyDictionaryFromFileURL(KRURLRef url) {
  if (!url) return nullptr;
  return readMutableDictionary(filePath(url));
}

kr::Ref<KRMutableDictionaryRef> _QBCopyBundleInfoDictionary(KRBundleRef bundle) {
  if (!bundle) return nullptr;
  kr::Ref<KRMutableDictionaryRef> info;
  if (kr::Ref<KRURLRef> url = kr::adopt(_KRBundleCopyInfoPlistURL(bundle))) info = readMutableDictionary(filePath(url));
  // The fallback is for a plist that has no URL or cannot be read. A plist that parses to an empty
  // dictionary is not replaced by the bundle's own; it ends at the count test below as none.
  if (!info) {
    KRDictionaryRef own = KRBundleGetInfoDictionary(bundle);
    if (own && KRDictionaryGetCount(own) > 0) info = copyDeepMutableDictionary(own);
  }
  // Emptiness is tested before stripping, so a dictionary holding nothing but reserved keys comes
  // back empty rather than as none.
  if (!info || KRDictionaryGetCount(info) == 0) return nullptr;
  QBStripReservedInfoKeys(info);
  return info;
}

// With base "/a/b", "/a/b/c" gives "c", but "/a/bc" also gives "c" because component boundaries
// are not checked. "/a/b//c" gives "/c", as one slash is dropped, and "/a/b/" leaves nothing and
// gives none.
kr::Ref<KRStringRef> _QBCopyPathRelativeToBase(KRStringRef path, KRStringRef basePath) {
  if (!isOfType(path, KRStringGetTypeID()) || !isOfType(basePath, KRStringGetTypeID())) return nullptr;
  const std::string_view p = kr::utf8(path), base = kr::utf8(basePath);
  if (p.size() <= base.size() || !p.starts_with(base)) return nullptr;
  std::string_view rest = p.substr(base.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty()) return nullptr;
  return kr::makeString(rest);
}

// The start is an index into the caller's characters, or -1 for a name without an extension, which
// still returns 0. On an error return *extensionStart is not written, and it may be null when just
// the status matters.
OSStatus _QBGetExtensionInfo(KRIndex length, const UniChar* characters, KRIndex* extensionStart) {
  if (!characters) return kQBParamErr;
  kr::Ref<KRStringRef> name = kr::adopt(KRStringCreateWithCharacters(nullptr, characters, length));
  if (!name) return kQBOutOfMemoryErr;
  KRRange primary{kKRNotFound, 0};
  _KRGetPathExtensionRangesFromPathComponent(name, &primary, nullptr);
  if (extensionStart) *extensionStart = (primary.location == kKRNotFound || primary.length == 0) ? -1 : primary.location;
  return 0;
}

namespace {

// The three texts are format strings whose arguments fixCode passes in a fixed order: mismatch
// takes a C string, the code and the plist value; missing takes the first two; length takes a
// long. A changed placeholder needs the matching change there, since the compiler does not check
// them.
struct CodeKey {
  KRStringRef key;
  const char* mismatch;  // with the key's value
  const char* missing;   // without the key
  const char* length;    // a value whose length is not 4
};

// Brings one key into line with the node's code. With node type 'APPL' and a plist value of
// "BNDL", the mismatch is reported if logging is on and the value becomes "APPL".
void fixCode(const FSNode* node, KRMutableDictionaryRef info, uint32_t nodeCode, const CodeKey& names) {
  KRTypeRef value = KRDictionaryGetValue(info, names.key);
  if (nodeCode == _QBGetRawOSTypeForPossibleString(value)) return;
  // Logging affects the warnings alone; the correction below happens either way. Relaxed order is
  // enough because the flag guards no other data.
  if (gLogRegistrationErrors.load(std::memory_order_relaxed)) {
    const char* where = node->isDirectory() ? "PkgInfo" : "file";
    kr::Ref<KRStringRef> code = kr::adopt(_QBCopyStringForOSType(nodeCode));
    const auto warn = [&](kr::Ref<KRStringRef> text) {
      _QBRegistrationWarning(node, text);
    };
    if (value) {
      warn(kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, kr::constantString(names.mismatch), where, code.get(), value)));
      // The length warning comes on top of the mismatch warning, and just for strings: a value of
      // another type has no length to report.
      if (isOfType(value, KRStringGetTypeID()) && KRStringGetLength(static_cast<KRStringRef>(value)) != 4)
        warn(kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, kr::constantString(names.length),
                                                static_cast<long>(KRStringGetLength(static_cast<KRStringRef>(value))))));
    } else {
      warn(kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, kr::constantString(names.missing), where, code.get())));
    }
  }
  // A zero code means the node has none to give, so the key goes away instead of being written as
  // four zero bytes.
  if (nodeCode == 0) {
    KRDictionaryRemoveValue(info, names.key);
    return;
  }
  kr::Ref<KRStringRef> code = kr::adopt(_QBCopyStringForOSType(nodeCode));
  KRDictionarySetValue(info, names.key, code.get());
}

}  // namespace

void _QBFixTypeCreator(const FSNode* node, KRMutableDictionaryRef info) {
  if (!node || !info) return;
  uint32_t type = 0, creator = 0;
  // Both keys stay untouched when the node has no answer; running on with the zeros set above
  // would delete them.
  if (!node->getHFSType(&type, &creator, nullptr)) return;
  fixCode(node, info, type,
          {KRSTR("KRBundlePackageType"), "Type mismatch: %s type = '%@', plist KRBundlePackageType = '%@'",
           "Type mismatch: %s type = '%@', plist KRBundlePackageType is missing",
           "Value for KRBundlePackageType key has incorrect length %ld (should be 4)"});
  fixCode(node, info, creator,
          {KRSTR("KRBundleSignature"), "Signature mismatch: %s signature = '%@', plist KRBundleSignature = '%@'",
           "Signature mismatch: %s signature = '%@', plist KRBundleSignature is missing",
           "Value for KRBundleSignature key has incorrect length %ld (should be 4)"});
}

// The dictionary is edited in place, so callers holding the same dictionary see the changes.
void _QBApplyInfoDictionaryExceptions(KRMutableDictionaryRef info) {
  if (!info) return;
  if (kr::Ref<_QBExceptions> exceptions = _QBExceptions::sharedInstance()) exceptions->applyToInfoDictionary(info);
}

namespace {

// The current table is fetched, one entry replaced and the whole put back. Starting from a blank
// table would drop the entries that other installers, such as the install dictionary's, have
// already set.
void installPluginReadingOfInfoDictionaries() {
  Quaybell::BundleReadingServices services = Quaybell::Hooks<Quaybell::BundleReadingServices>::get();
  services._QBCopyBundleInfoDictionary = &_QBCopyBundleInfoDictionary;
  Quaybell::Hooks<Quaybell::BundleReadingServices>::install(services);
}

}  // namespace

void Quaybell::Installation::installInfoDictionaryUtilities() {
  ::installPluginReadingOfInfoDictionaries();
}
