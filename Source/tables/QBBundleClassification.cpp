// QBBundleClassification.cpp — the bundle class of an item and the package
// test.
#include "Quaybell/tables/QBBundleClassification.h"

#include "filesystem/FSNodePropertyProviding.h"

#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRString.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBClaimData.h"
#include "database/QBDatabase.h"
#include "tables/QBTypeServices.h"

#include <cstring>
#include <string_view>

namespace {

constexpr uint32_t code(const char (&c)[5]) {
  return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
         uint32_t(uint8_t(c[3]));
}

constexpr uint32_t kUnknownType = 0x3F3F3F3F;  // '????'
constexpr char kPellmarkPath[] = "/System/Library/Stratabase/Pellmark.bundle";

// The whole range of the buffer equals the ASCII text, character for
// character (case-sensitive).
bool equals(KRStringInlineBuffer* buffer, const char* text, KRIndex length) {
  if (buffer->directCStringBuffer)
    return std::memcmp(buffer->directCStringBuffer + buffer->rangeToBuffer.location, text, size_t(length)) == 0;
  for (KRIndex i = 0; i < length; ++i)
    if (KRStringGetCharacterFromInlineBuffer(buffer, i) != UniChar(uint8_t(text[i]))) return false;
  return true;
}

// The extension table: a switch on the length and at most two candidates,
// each compared by `same` over the whole extension.
template <class Same>
QBBundleClass classOfExtension(KRIndex length, Same same) {
  auto pick = [&](const char* a, QBBundleClass ca, const char* b = nullptr, QBBundleClass cb = kQBBundleClassNull) {
    if (same(a)) return ca;
    if (b && same(b)) return cb;
    return QBBundleClass(kQBBundleClassNull);
  };
  switch (length) {
    case 3: return pick("app", kQBBundleClassApplication, "dwq", kQBBundleClassDWQService);
    case 4: return pick("wdgt", kQBBundleClassDashboardWidget, "dext", kQBBundleClassDriverOrSystemExtension);
    case 5: return pick("appex", kQBBundleClassDWQService);
    case 6: return pick("bundle", kQBBundleClassGeneric, "action", kQBBundleClassTaskloomAction);
    case 7: return pick("service", kQBBundleClassApplication);
    case 8: return pick("prefpane", kQBBundleClassPrefPane);
    case 9: return pick("framework", kQBBundleClassFramework, "vpnplugin", kQBBundleClassVPNPlugin);
    case 10: return pick("qzimporter", kQBBundleClassQZImporter);
    case 11: return pick("zygenerator", kQBBundleClassZYGenerator, "placeholder", kQBBundleClassApplication);
    case 12: return pick("cannedsearch", kQBBundleClassCannedSearch);
    case 15: return pick("systemextension", kQBBundleClassDriverOrSystemExtension);
    default: return QBBundleClass(kQBBundleClassNull);
  }
}

bool hasTypeCode(uint32_t type) { return type != 0 && type != kUnknownType; }

// The extension's whole string in an inline buffer.
void initBuffer(KRStringRef s, KRStringInlineBuffer* buffer) {
  KRStringInitInlineBuffer(s, buffer, KRRangeMake(0, KRStringGetLength(s)));
}

bool equalsIgnoringCase(KRStringRef s, KRStringRef text) {
  return KRStringCompare(s, text, kKRCompareCaseInsensitive) == kKRCompareEqualTo;
}

bool isKnownExtension(QBContext* context, KRStringRef extension) {
  if (!context) return false;
  KRStringInlineBuffer buffer;
  initBuffer(extension, &buffer);
  return Quaybell::typeServices()._QBIsKnownExtensionInlineBuffer(context, &buffer);
}

// Whether a claim bound to the extension declares its documents packages.
bool isClaimedPackageExtension(_QBDatabase* db, KRStringRef extension) {
  const VXStringID string = _QBDatabaseGetStringForKRString(db, extension, true);
  if (!string) return false;
  bool claimed = false;
  _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapExtension, string, [&](uint32_t value, bool* stop) {
    const uint32_t unit = value & ~uint32_t(3);
    if ((value & 3) != 2 || unit == 0) return;
    if (const QBClaimData* claim = _QBClaimGet(db, unit); claim && (claim->flags & kQBClaimFlagPackage)) {
      claimed = true;
      *stop = true;
    }
  });
  return claimed;
}

}  // namespace

QBBundleClass _QBGetBundleClassForExtensionInlineBuffer(KRStringInlineBuffer* buffer) {
  if (!buffer) return kQBBundleClassNull;
  const KRIndex length = buffer->rangeToBuffer.length;
  return classOfExtension(length, [&](const char* text) { return equals(buffer, text, length); });
}

// The string's UTF-8 bytes against the table's ASCII texts: equal bytes are
// equal characters, and a string with other characters equals none of them,
// as over an inline buffer, without setting one up.
QBBundleClass _QBGetBundleClassForExtensionRZString(KRStringRef extension) {
  if (!extension) return kQBBundleClassNull;
  const std::string_view bytes = kr::utf8(extension);
  return classOfExtension(KRIndex(bytes.size()),
                          [&](const char* text) { return std::memcmp(bytes.data(), text, bytes.size()) == 0; });
}

QBBundleClass _QBGetBundleClassForHFSType(int32_t signedType) {
  switch (uint32_t(signedType)) {
    case code("APPC"):
    case code("APPD"):
    case code("APPE"):
    case code("APPL"):
    case code("CDEV"):
    case code("appe"):
    case code("cdev"):
    case code("dfil"): return kQBBundleClassApplication;
    case code("BNDL"): return kQBBundleClassGeneric;
    case code("FMWK"): return kQBBundleClassFramework;
    default: return kQBBundleClassNull;
  }
}

QBBundleClass _QBGetBundleClassForNode(QBContext* context, const FSNodePropertyProviding* node) {
  if (!node || node->isVolume()) return kQBBundleClassNull;
  const bool directory = node->isDirectory();
  if (!directory && node->isResolvable()) return kQBBundleClassNull;
  kr::Ref<KRStringRef> extension = node->extensionWithError(nullptr);
  if (!extension) return kQBBundleClassNull;
  const KRIndex length = KRStringGetLength(extension.get());
  if (length > 0) {
    const QBBundleClass byExtension = _QBGetBundleClassForExtensionRZString(extension.get());
    if (byExtension == kQBBundleClassGeneric) {
      kr::Ref<KRStringRef> path = node->pathWithError(nullptr);
      // The built-in types bundle lies under the platform root, like every platform folder.
      const std::string pellmark = kr::places::rooted(kPellmarkPath);
      return path && KRStringCompare(path.get(), kr::makeString(pellmark).get(), kKRCompareCaseInsensitive) ==
                         kKRCompareEqualTo
                 ? kQBBundleClassPellmark
                 : kQBBundleClassGeneric;
    }
    if (byExtension != kQBBundleClassNull) return byExtension;
    if (directory) {
      if (isKnownExtension(context, extension.get())) return kQBBundleClassNull;
    } else {
      const bool isExe = length == 3 && equalsIgnoringCase(extension.get(), KRSTR("exe"));
      if (!isExe && isKnownExtension(context, extension.get())) return kQBBundleClassNull;
      uint32_t type = 0;
      if (!node->getHFSType(&type, nullptr, nullptr) || !hasTypeCode(type)) return kQBBundleClassNull;
    }
  }
  if (directory && length == 0 && !node->hasPackageBit()) return kQBBundleClassNull;
  uint32_t type = 0;
  if (!node->getHFSType(&type, nullptr, nullptr)) return kQBBundleClassNull;
  return _QBGetBundleClassForHFSType(int32_t(type));
}

bool Quaybell::isPackageExtension(QBContext* context, bool useTypeDeclarations, KRStringRef extension) {
  if (!extension) return false;
  const KRIndex length = KRStringGetLength(extension);
  if ((length == 3 && equalsIgnoringCase(extension, KRSTR("app"))) ||
      (length == 11 && equalsIgnoringCase(extension, KRSTR("placeholder"))) ||
      (length == 7 && equalsIgnoringCase(extension, KRSTR("service"))))
    return true;
  _QBDatabase* db = context ? context->db.get() : nullptr;
  if (!db) return false;
  if (isClaimedPackageExtension(db, extension)) return true;
  if (!useTypeDeclarations) return false;
  const TypeServices& types = typeServices();
  static const KRStringRef kFilenameExtensionTagClass = kr::constantString(TypeServices::kTagClassFilenameExtension);
  return types._JWTypeGetActiveIdentifierForTag(db, kFilenameExtensionTagClass,
                                                extension, types._JWTypeGetTypePackage(db), 0) != 0;
}

Boolean _QBNodeIsPackageCommon(QBContext* context, const FSNodePropertyProviding* node, int8_t useTypeDeclarations,
                               Boolean* isAVCHD) {
  if (isAVCHD) *isAVCHD = false;
  if (!node || !node->isDirectory() || node->isVolume()) return false;
  bool package = node->hasPackageBit();
  if (!package) {
    kr::Ref<KRStringRef> extension = node->extensionWithError(nullptr);
    if (!extension) return false;
    if (context && KRStringGetLength(extension.get()) > 0)
      package = Quaybell::isPackageExtension(context, useTypeDeclarations != 0, extension.get()) ||
                node->getHFSType(nullptr, nullptr, nullptr);
    if (!package && node->isAVCHDCollection()) {
      if (isAVCHD) *isAVCHD = true;
      package = true;
    }
  }
  return package && !node->isDataContainer();
}

Boolean _QBNodeIsPackage(QBContext* context, const FSNodePropertyProviding* node, Boolean* isAVCHD) {
  return _QBNodeIsPackageCommon(context, node, 1, isAVCHD);
}

Boolean _QBNodeIsPackageIgnoringTypeDeclarations(QBContext* context, const FSNodePropertyProviding* node,
                                                 Boolean* isAVCHD) {
  return _QBNodeIsPackageCommon(context, node, 0, isAVCHD);
}

Boolean _QBNodeIsAVCHDCollection(const FSNodePropertyProviding* node) { return node && node->isAVCHDCollection(); }
