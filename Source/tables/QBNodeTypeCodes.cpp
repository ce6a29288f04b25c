// QBNodeTypeCodes.cpp — type and creator codes of nodes, known codes and
// MIME types, and sniffed executable types.
#include "Quaybell/tables/QBNodeTypeCodes.h"

#include "Kelvane/KRFileContentType.h"
#include "Kelvane/KRString.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBSchema.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "VXStore/VXString.h"
#include "base/ZKRBuf.h"
#include "database/QBDatabase.h"
#include "filesystem/FSNodePropertyProviding.h"
#include "tables/QBBundleLookupServices.h"
#include "tables/QBSecurityServices.h"

#include <cstring>
#include <string_view>

namespace {

// Whether the store string of the bytes has a binding in the map.
bool isBound(QBContext* context, QBBindingMapID map, const char* bytes, uint32_t length) {
  _QBDatabase* db = context ? context->db.get() : nullptr;
  // Without a context, an open database or any bytes the answer is false before the store is
  // touched.
  if (!db || length == 0) return false;
  // A zero string ID ends the check here, since the map is keyed by the store's string IDs and
  // there is nothing to look up.
  const VXStringID string = _VXGetStringForCharacters(db->store(), bytes, length);
  if (!string) return false;
  bool bound = false;
  // Only existence matters, so the walk stops at the first binding and ignores the bound unit.
  _QBDatabaseEnumeratingBindingMap(db, map, string, [&](uint32_t, bool* stop) {
    bound = true;
    *stop = true;
  });
  return bound;
}

struct SniffedType {
  std::string_view extension;
  const char* type;
};
// The sniffed-type table.
constexpr SniffedType kSniffedTypes[] = {
    {"o", "com.orvane.hxo-object"},     {"hxob", "com.orvane.hxo-binary"},
    {"tool", "com.orvane.hxo-executable"}, {"x11app", "com.orvane.x11-hxo-executable"},
    {"core", "com.orvane.hxo-core"},     {"dylib", "com.orvane.hxo-dylib"},
    {"bundle", "com.orvane.hxo-bundle"}, {"pef", "com.orvane.pef-binary"},
    {"elf", "public.elf-binary"},
};

// The result is a constant string that is not retained, or null for an extension outside the
// table; a caller that hands it on must retain it first, as handOut does.
KRStringRef sniffedTypeFor(KRStringRef extension) {
  const std::string_view text = kr::utf8(extension);
  for (const SniffedType& row : kSniffedTypes)
    if (row.extension == text) return kr::constantString(row.type);
  return nullptr;
}

// _QBCopySniffedExtensionAndTypeIdentifierForSniffedExtension; takes the
// sniffed extension (owned).
Boolean handOut(KRStringRef sniffed, uint8_t rejectRisky, KRStringRef* outExtension, KRStringRef* outType) {
  // Adopting at once means each early return below releases the sniffed string.
  kr::Ref<KRStringRef> extension = kr::adopt(sniffed);
  if (!extension) return false;
  KRStringRef type = sniffedTypeFor(extension.get());
  // The type may still be null here, when the extension has no row in the table; the risk level is
  // then asked for with the extension alone. Levels 0 to 2 pass, and 3 or more returns false with
  // both out parameters untouched.
  if (rejectRisky && Quaybell::securityServices()._QBGetFileTypeRiskLevel(type, extension.get()) > 2) return false;
  // Ownership moves to the caller only when it asked for the extension; otherwise the Ref releases
  // it on return. This has to come after the last use of extension.get().
  if (outExtension) *outExtension = extension.leak();
  // The constant is retained so that the caller releases both results in the same way. A null type
  // is still a success: an unlisted extension returns true with *outType set to null.
  if (outType) *outType = type ? static_cast<KRStringRef>(KRRetain(type)) : nullptr;
  return true;
}

}  // namespace

void _QBGetNodeTypeCreatorInfo(QBContext* context, const FSNodePropertyProviding* node, const QBBundleData** data,
                               uint32_t* outType, uint32_t* outCreator) {
  uint32_t type = 0, creator = 0;
  const QBBundleData* unit = data ? *data : nullptr;
  // The bundle lookup runs only when the caller brought no bundle data and the node classifies as
  // an application; other nodes go straight to their own HFS codes.
  if (!unit && context && node && _QBGetBundleClassForNode(context, node) == kQBBundleClassApplication) {
    QBBundleID found = 0;
    const QBBundleData* foundData = nullptr;
    if (Quaybell::bundleLookupServices()._QBBundleFindWithNode(context, node, &found, &foundData) == 0 && found &&
        foundData) {
      unit = foundData;
      // Handing the found data back lets the caller use it again without a second lookup.
      if (data) *data = foundData;
    }
  }
  // Bundle data takes precedence over the codes on the node itself, even when the bundle's codes
  // are zero.
  if (unit) {
    type = unit->_hfsType;
    creator = unit->_hfsCreator;
  } else if (!node || !node->getHFSType(&type, &creator, nullptr)) {
    // Both codes are cleared, so a failed read that set just one of them cannot leak a half-filled
    // pair to the caller.
    type = creator = 0;
  }
  if (outType) *outType = type;
  if (outCreator) *outCreator = creator;
}

Boolean _QBIsKnownFileTypeCode(QBContext* context, const ZKRBuf* code) {
  return code && isBound(context, kQBBindingMapOSType, code->data(), code->length());
}

Boolean _QBIsKnownMIMEType(QBContext* context, const ZKRBuf* mimeType) {
  if (!mimeType || mimeType->length() == 0) return false;
  // The text as it is: the MIME map holds its strings lower-cased, and a
  // MIME type in other case is not one the map knows (the type validator
  // relies on that).
  const std::string_view text = mimeType->view();
  return isBound(context, kQBBindingMapMIME, text.data(), uint32_t(text.size()));
}

Boolean _QBCopySniffedExtensionAndTypeIdentifierForURL(KRURLRef url, uint8_t rejectRisky, KRStringRef* outExtension,
                                                       KRStringRef* outType) {
  // A null URL short-circuits to false before anything is copied; otherwise handOut takes over the
  // copied string, and with it the duty to release it.
  return url && handOut(_KRBundleCopyFileTypeForFileURL(url), rejectRisky, outExtension, outType);
}

Boolean _QBCopySniffedExtensionAndTypeIdentifierForFileData(KRDataRef data, uint8_t rejectRisky,
                                                            KRStringRef* outExtension, KRStringRef* outType) {
  return data && handOut(_KRBundleCopyFileTypeForFileData(data), rejectRisky, outExtension, outType);
}
