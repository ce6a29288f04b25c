// Coercion: a descriptor's value as another type.
//
// What converts:
// - any type to itself and to the wildcard "****" (as stored);
// - the four-character codes "type", "enum" and "keyw" to each other (4 bytes);
// - "bool" (1 byte, 0 or 1), "true", "fals", the codes "true"/"fals" of
//   "enum" or "type", and the integers 0 and 1 to "bool"; "bool" to "true" or
//   "fals" by its value and to the integers;
// - the integers "shor", "long" and "comp" to each other, when the value fits;
// - "utf8" and "TEXT" to each other (the same bytes); "utxt" (UTF-16) to and
//   from them; a file URL ("furl") to either, as the URL's string;
// - "bmrk" to "furl" by resolving the bookmark, and "furl" to "bmrk" by
//   making one of the item (which must exist);
// - anything that is not a list to "list": a list of that one descriptor.
// Everything else fails with kOVCoercionFailedErr, and so do values whose
// bytes do not have their type's size.
#include "OVFormat.h"

#include "Kelvane/KRBookmark.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"

namespace ov {

namespace {

bool isCode(DescType type) { return type == kOVTypeType || type == kOVTypeEnumerated || type == kOVTypeKeyword; }
bool isInteger(DescType type) { return type == kOVTypeSInt16 || type == kOVTypeSInt32 || type == kOVTypeSInt64; }
bool isByteText(DescType type) { return type == kOVTypeUTF8Text || type == kOVTypeText; }

bool readInteger(DescType type, const uint8_t* bytes, size_t length, int64_t& value) {
  switch (type) {
    case kOVTypeSInt16: {
      if (length != 2) return false;
      int16_t v;
      std::memcpy(&v, bytes, 2);
      value = v;
      return true;
    }
    case kOVTypeSInt32: {
      if (length != 4) return false;
      int32_t v;
      std::memcpy(&v, bytes, 4);
      value = v;
      return true;
    }
    case kOVTypeSInt64:
      if (length != 8) return false;
      std::memcpy(&value, bytes, 8);
      return true;
    default:
      return false;
  }
}

OSErr writeInteger(int64_t value, DescType desired, OVDesc* result) {
  switch (desired) {
    case kOVTypeSInt16: {
      if (value < INT16_MIN || value > INT16_MAX) return kOVCoercionFailedErr;
      const auto v = int16_t(value);
      return makeDesc(desired, &v, sizeof v, result);
    }
    case kOVTypeSInt32: {
      if (value < INT32_MIN || value > INT32_MAX) return kOVCoercionFailedErr;
      const auto v = int32_t(value);
      return makeDesc(desired, &v, sizeof v, result);
    }
    default:
      return makeDesc(desired, &value, sizeof value, result);
  }
}

// The truth of a value, or -1 when it has none.
int truthOf(DescType type, const uint8_t* bytes, size_t length) {
  if (type == kOVTypeTrue && length == 0) return 1;
  if (type == kOVTypeFalse && length == 0) return 0;
  if (type == kOVTypeBoolean && length == 1 && bytes[0] <= 1) return bytes[0];
  if ((type == kOVTypeEnumerated || type == kOVTypeType) && length == 4) {
    uint32_t code;
    std::memcpy(&code, bytes, 4);
    if (code == kOVTypeTrue) return 1;
    if (code == kOVTypeFalse) return 0;
  }
  int64_t value;
  if (readInteger(type, bytes, length, value) && (value == 0 || value == 1)) return int(value);
  return -1;
}

// The value as UTF-8 bytes, when it is text of some kind.
kr::Ref<KRStringRef> textOf(DescType type, const uint8_t* bytes, size_t length) {
  if (isByteText(type) || type == kOVTypeFileURL)
    return kr::adopt(KRStringCreateWithBytes(nullptr, bytes, KRIndex(length), kKRStringEncodingUTF8, false));
  if (type == kOVTypeUTF16Text && length % 2 == 0)
    return kr::adopt(KRStringCreateWithBytes(nullptr, bytes, KRIndex(length), kKRStringEncodingUTF16LE, false));
  return nullptr;
}

OSErr textTo(KRStringRef text, DescType desired, OVDesc* result) {
  if (isByteText(desired)) {
    const std::string_view utf8 = kr::utf8(text);
    return makeDesc(desired, utf8.data(), utf8.size(), result);
  }
  // UTF-16 in host (little-endian) order.
  const KRIndex count = KRStringGetLength(text);
  std::u16string units(size_t(count), u'\0');
  if (count) KRStringGetCharacters(text, KRRangeMake(0, count), reinterpret_cast<UniChar*>(units.data()));
  return makeDesc(desired, units.data(), units.size() * 2, result);
}

OSErr fileURLOfBookmark(const uint8_t* bytes, size_t length, OVDesc* result) {
  kr::Ref<KRDataRef> bookmark = kr::adopt(KRDataCreate(nullptr, bytes, KRIndex(length)));
  if (!bookmark) return kOVMemFullErr;
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateByResolvingBookmarkData(
      nullptr, bookmark.get(), kKRURLBookmarkResolutionWithoutUIMask | kKRURLBookmarkResolutionWithoutMountingMask,
      nullptr, nullptr, nullptr, nullptr));
  if (!url) return kOVCoercionFailedErr;
  kr::Ref<KRURLRef> absolute = kr::adopt(KRURLCopyAbsoluteURL(url.get()));
  const std::string_view text = kr::utf8(KRURLGetString(absolute ? absolute.get() : url.get()));
  return makeDesc(kOVTypeFileURL, text.data(), text.size(), result);
}

OSErr bookmarkOfFileURL(const uint8_t* bytes, size_t length, OVDesc* result) {
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithBytes(nullptr, bytes, KRIndex(length), kKRStringEncodingUTF8, nullptr));
  if (!url) return kOVCoercionFailedErr;
  kr::Ref<KRStringRef> scheme = kr::adopt(KRURLCopyScheme(url.get()));
  if (kr::utf8(scheme.get()) != "file") return kOVCoercionFailedErr;
  kr::Ref<KRDataRef> bookmark = kr::adopt(
      KRURLCreateBookmarkData(nullptr, url.get(), kKRURLBookmarkCreationMinimalBookmarkMask, nullptr, nullptr, nullptr));
  if (!bookmark) return kOVCoercionFailedErr;
  return makeDesc(kOVTypeBookmark, KRDataGetBytePtr(bookmark.get()), size_t(KRDataGetLength(bookmark.get())), result);
}

}  // namespace

OSErr coerce(DescType type, const uint8_t* bytes, size_t length, DescType desired, OVDesc* result) noexcept {
  if (!result) return kOVParamErr;
  if (type == desired || desired == kOVTypeWildCard) return makeDesc(type, bytes, length, result);
  if (isCode(type) && isCode(desired)) {
    if (length != 4) return kOVCoercionFailedErr;
    return makeDesc(desired, bytes, length, result);
  }
  if (desired == kOVTypeBoolean || desired == kOVTypeTrue || desired == kOVTypeFalse) {
    const int truth = truthOf(type, bytes, length);
    if (truth < 0) return kOVCoercionFailedErr;
    if (desired == kOVTypeBoolean) {
      const uint8_t value = uint8_t(truth);
      return makeDesc(desired, &value, 1, result);
    }
    if ((desired == kOVTypeTrue) != (truth == 1)) return kOVCoercionFailedErr;
    return makeDesc(desired, nullptr, 0, result);
  }
  if (isInteger(desired)) {
    int64_t value;
    if (readInteger(type, bytes, length, value)) return writeInteger(value, desired, result);
    const int truth = type == kOVTypeBoolean ? truthOf(type, bytes, length) : -1;
    if (truth >= 0) return writeInteger(truth, desired, result);
    return kOVCoercionFailedErr;
  }
  if (isByteText(desired) || desired == kOVTypeUTF16Text) {
    kr::Ref<KRStringRef> text = textOf(type, bytes, length);
    if (!text) return kOVCoercionFailedErr;
    return textTo(text.get(), desired, result);
  }
  if (desired == kOVTypeFileURL && type == kOVTypeBookmark) return fileURLOfBookmark(bytes, length, result);
  if (desired == kOVTypeBookmark && type == kOVTypeFileURL) return bookmarkOfFileURL(bytes, length, result);
  if (desired == kOVTypeList && type != kOVTypeRecord && type != kOVTypeEvent) {
    // A list of the one descriptor.
    KRMutableDataRef out = KRDataCreateMutable(nullptr, KRIndex(length + 16));
    if (!out) return kOVMemFullErr;
    appendU32(out, 1);
    appendItem(out, 0, type, bytes, uint32_t(length));
    result->descriptorType = kOVTypeList;
    result->dataHandle = out;
    return kOVNoErr;
  }
  return kOVCoercionFailedErr;
}

}  // namespace ov

extern "C" OSErr OVCoerceDesc(const OVDesc* theDesc, DescType toType, OVDesc* result) {
  if (!theDesc || !result) return kOVParamErr;
  const std::string_view bytes = ov::bytesOf(theDesc);
  if (theDesc->descriptorType == kOVTypeNull && toType != kOVTypeNull && toType != kOVTypeWildCard)
    return kOVCoercionFailedErr;
  if (theDesc->descriptorType == toType || toType == kOVTypeWildCard) return OVDuplicateDesc(theDesc, result);
  return ov::coerce(theDesc->descriptorType, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), toType,
                    result);
}
