// Store metadata of installed applications and its promotion into
// registration dictionaries.
#include "bundlereading/QBStoreMetadata.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Log/Log.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBLogging.h"
#include "bundlereading/QBInfoDictionaryUtilities.h"
#include "filesystem/FSNode.h"

namespace {

// Reads store metadata from a container's file or a bundle's extended attribute, and copies
// selected keys into a registration dictionary. Both readers return a dictionary or null, and
// promotion accepts null, so a result can be passed on unchecked. Each value passes a type test
// before it is cast or copied, because the input can hold any property-list type under any key.
// The kPromoted table drives most of the copying; the purchaser and the rating sit in nested
// dictionaries and are handled separately.
bool isOfType(KRTypeRef value, KRTypeID type) { return value && KRGetTypeID(value) == type; }

// The most an attribute may hold to be parsed.
constexpr KRIndex kMaxMetadataBytes = 1 << 20;

enum class Kind { Number, String, Boolean, Array, Dictionary, Data };

// A null value has no kind, so an absent key and a key of the wrong type are treated alike. Data
// must also be non-empty: a zero-length value is not promoted.
bool hasKind(KRTypeRef value, Kind kind) {
  switch (kind) {
    case Kind::Number: return isOfType(value, KRNumberGetTypeID());
    case Kind::String: return isOfType(value, KRStringGetTypeID());
    case Kind::Boolean: return isOfType(value, KRBooleanGetTypeID());
    case Kind::Array: return isOfType(value, KRArrayGetTypeID());
    case Kind::Dictionary: return isOfType(value, KRDictionaryGetTypeID());
    case Kind::Data: return isOfType(value, KRDataGetTypeID()) && KRDataGetLength(static_cast<KRDataRef>(value)) > 0;
  }
  return false;
}

struct PromotedKey {
  const char* key;
  Kind kind;
};
// Top-level keys, copied under the same name. A key is promoted only if its value has exactly the
// kind given here, so a number stored as a string is dropped.
constexpr PromotedKey kPromoted[] = {
    {"initialODRSize", Kind::Number},
    {"itemId", Kind::Number},
    {"artistName", Kind::String},
    {"itemName", Kind::String},
    {"storeCohort", Kind::String},
    {"s", Kind::Number},
    {"softwareVersionExternalIdentifier", Kind::Number},
    {"betaExternalVersionIdentifier", Kind::Number},
    {"DeviceBasedBQL", Kind::Boolean},
    {"is-purchased-redownload", Kind::Boolean},
    {"scoreloftEnabled", Kind::Boolean},
    {"scoreloftEverEnabled", Kind::Boolean},
    {"sourceApp", Kind::String},
    {"variantID", Kind::String},
    {"managementDeclarationIdentifier", Kind::String},
    {"genre", Kind::String},
    {"genreId", Kind::Number},
    {"subgenres", Kind::Array},
    {"distributorInfo", Kind::Dictionary},
    {"categories", Kind::Array},
    {"protectedMetadata", Kind::Data},
};

// Accepts a null dictionary, which lets nested look-ups be chained without a check at each level.
KRTypeRef valueOf(KRDictionaryRef dictionary, const char* key) {
  return dictionary ? KRDictionaryGetValue(dictionary, kr::constantString(key)) : nullptr;
}
KRDictionaryRef dictionaryOf(KRDictionaryRef dictionary, const char* key) {
  KRTypeRef value = valueOf(dictionary, key);
  return isOfType(value, KRDictionaryGetTypeID()) ? static_cast<KRDictionaryRef>(value) : nullptr;
}

// Adds the value under the key unless the target has one or the value is not
// of the kind.
void addIfAbsent(KRMutableDictionaryRef target, const char* key, KRTypeRef value, Kind kind) {
  if (!hasKind(value, kind)) return;
  KRStringRef name = kr::constantString(key);
  // Whatever the target already holds wins, even if it is of another kind.
  if (KRDictionaryGetValue(target, name)) return;
  KRDictionarySetValue(target, name, value);
}

}  // namespace

kr::Ref<KRDictionaryRef> _QBCopyMelodeckMetadataDictionaryForAppContainerURL(KRURLRef containerURL) {
  if (!containerURL) return nullptr;
  kr::Ref<KRURLRef> file = kr::adopt(
      KRURLCreateCopyAppendingPathComponent(nullptr, containerURL, KRSTR("MelodeckMetadata.plist"), false));
  return kr::Ref<KRDictionaryRef>(_QBCopyDictionaryFromFileURL(file).get());
}

kr::Ref<KRDictionaryRef> _QBCopyMelodeckMetadataDictionaryFromBundleNodeXattr(const FSNode* node) {
  if (!node) return nullptr;
  const Log::Handle* log = _QBRegistrationLog();
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> bytes = node->extendedAttributeWithName(KRSTR("com.orvane.wickmart.metadata"), 0, &error);
  if (!bytes) {
    // Most bundles need not carry the attribute, so ENOATTR is an ordinary answer and is not
    // logged. Other failures are.
    const bool missing = error && KREqual(error->domain(), RZPOSIXErrorDomain) && error->code() == kRZPOSIXErrorENOATTR;
    if (!missing) QB_LOG_ERROR(log, "unexpected error reading store metadata xattr: %@", error.get());
    return nullptr;
  }
  // The limit itself is allowed: 1048576 bytes are parsed, 1048577 are refused.
  if (KRDataGetLength(bytes) > kMaxMetadataBytes) {
    QB_LOG_ERROR(log, "error decoding MelodeckMetadata xattr: %@", KRSTR("the attribute is larger than 1 MiB"));
    return nullptr;
  }
  KRStringRef parseError = nullptr;
  kr::Ref<KRPropertyListRef> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, bytes, kKRPropertyListImmutable, nullptr, &parseError));
  // Adopted before the result is looked at, so the error string is released on every path.
  kr::Ref<KRStringRef> heldError = kr::adopt(parseError);
  if (!plist) {
    QB_LOG_ERROR(log, "error decoding MelodeckMetadata xattr: %@", heldError.get());
    return nullptr;
  }
  // A property list may have an array or a string at its top, so the type is checked before the
  // cast below.
  if (!isOfType(plist.get(), KRDictionaryGetTypeID())) {
    kr::Ref<KRStringRef> className = kr::adopt(KRCopyTypeIDDescription(KRGetTypeID(plist.get())));
    QB_LOG_ERROR(log, "com.orvane.wickmart.metadata xattr encoded invalid type: %@", className.get());
    return nullptr;
  }
  KRDictionaryRef metadata = dictionaryOf(static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(plist.get())),
                                          "MelodeckMetadata");
  // The inner dictionary belongs to `plist`, which is released on return; the new reference keeps
  // it alive for the caller.
  return metadata ? kr::Ref<KRDictionaryRef>(metadata) : nullptr;
}

void _QBPromoteMelodeckMetadataKeys(KRDictionaryRef metadata, KRMutableDictionaryRef target) {
  if (!metadata || !target) return;
  for (const PromotedKey& promoted : kPromoted)
    addIfAbsent(target, promoted.key, valueOf(metadata, promoted.key), promoted.kind);
  KRDictionaryRef account = dictionaryOf(dictionaryOf(metadata, "com.orvane.MelodeckStore.downloadInfo"), "accountInfo");
  KRTypeRef purchaser = valueOf(account, "PurchaserID");
  // A missing PurchaserID and one that is not a number both fall back to ZQPersonID. Either way
  // the value is stored as PurchaserID.
  if (!hasKind(purchaser, Kind::Number)) purchaser = valueOf(account, "ZQPersonID");
  addIfAbsent(target, "PurchaserID", purchaser, Kind::Number);
  KRDictionaryRef rating = dictionaryOf(metadata, "rating");
  // The rating keys come last, so returning here skips nothing else. A promotion added below this
  // line would be lost for metadata without a rating.
  if (!rating) return;
  addIfAbsent(target, "rank", valueOf(rating, "rank"), Kind::Number);
  addIfAbsent(target, "label", valueOf(rating, "label"), Kind::String);
}
