// Registration requests and their secure coding.
#include "Quaybell/registration/QBRegistrationInfo.h"

#include "Kelvane/KRString.h"
#include "Ostrabase/RZClass.h"

// Holds the plain data of one registration request and carries it through a keyed coder. Two
// constant tables, one of integers and one of dates, pair each coding key with a pointer to its
// member. Copying, encoding, decoding and comparing all loop over these tables, so a field added
// to the class but to neither table would be lost by all four. The hash picks its fields by hand.
RZ_REGISTER_CLASS(QBRegistrationInfo, RZObject);

namespace {

// The integer fields in coding order, each with its key.
struct IntegerField {
  // The key is what the coded form carries, so the encoding and decoding sides must agree on it.
  // Each row sets exactly one of the two member pointers, and the loops test field32 to choose.
  const char* key;
  uint32_t QBRegistrationInfo::* field32;
  uint64_t QBRegistrationInfo::* field64;
};
constexpr IntegerField kIntegerFields[] = {
    {"version", &QBRegistrationInfo::version, nullptr},
    {"action", &QBRegistrationInfo::action, nullptr},
    {"options", &QBRegistrationInfo::options, nullptr},
    {"itemFlags", &QBRegistrationInfo::itemFlags, nullptr},
    {"containerUnit", &QBRegistrationInfo::containerUnit, nullptr},
    {"bundleUnit", &QBRegistrationInfo::bundleUnit, nullptr},
    {"bundleClass", &QBRegistrationInfo::bundleClass, nullptr},
    {"inoBundle", nullptr, &QBRegistrationInfo::inoBundle},
    {"inoExec", nullptr, &QBRegistrationInfo::inoExec},
};
struct DateField {
  const char* key;
  double QBRegistrationInfo::* field;
};
constexpr DateField kDateFields[] = {
    {"contentModDate", &QBRegistrationInfo::contentModDate},
    {"execContentModDate", &QBRegistrationInfo::executableModDate},
};

KRStringRef keyOf(const char* text) { return KRStringCreateWithCString(nullptr, text, kKRStringEncodingUTF8); }

}  // namespace

kr::Ref<QBRegistrationInfo> QBRegistrationInfo::init() {
  return kr::Ref<QBRegistrationInfo>::adopt(new QBRegistrationInfo());
}

kr::Ref<QBRegistrationInfo> QBRegistrationInfo::initRequest(uint32_t action, uint32_t bundleClass,
                                                            uint32_t containerUnit, uint32_t bundleUnit) {
  kr::Ref<QBRegistrationInfo> request = init();
  request->version = kQBRegistrationInfoVersion;
  request->action = action;
  request->bundleClass = bundleClass;
  request->containerUnit = containerUnit;
  request->bundleUnit = bundleUnit;
  return request;
}

kr::Ref<RZObject> QBRegistrationInfo::mutableCopy() const {
  kr::Ref<QBRegistrationInfo> copy = init();
  for (const IntegerField& f : kIntegerFields) {
    if (f.field32) copy.get()->*f.field32 = this->*f.field32;
    else copy.get()->*f.field64 = this->*f.field64;
  }
  for (const DateField& f : kDateFields) copy.get()->*f.field = this->*f.field;
  return copy;
}

kr::Ref<const RZObject> QBRegistrationInfo::copy() const { return mutableCopy(); }

void QBRegistrationInfo::encodeWithCoder(RZCoder& coder) const {
  for (const IntegerField& f : kIntegerFields) {
    kr::Ref<KRStringRef> key = kr::adopt(keyOf(f.key));
    // An unsigned 64-bit value above the signed range is coded as a negative number; the cast back
    // in initWithCoder restores the same bits.
    coder.encodeInt64(f.field32 ? int64_t(this->*f.field32) : int64_t(this->*f.field64), key.get());
  }
  for (const DateField& f : kDateFields) {
    kr::Ref<KRStringRef> key = kr::adopt(keyOf(f.key));
    coder.encodeDouble(this->*f.field, key.get());
  }
}

kr::Ref<const QBRegistrationInfo> QBRegistrationInfo::initWithCoder(RZCoder& coder) {
  kr::Ref<QBRegistrationInfo> request = init();
  for (const IntegerField& f : kIntegerFields) {
    kr::Ref<KRStringRef> key = kr::adopt(keyOf(f.key));
    const int64_t value = coder.decodeInt64ForKey(key.get());
    // Only the low 32 bits are kept: a coded -1 becomes 4294967295.
    if (f.field32) request.get()->*f.field32 = static_cast<uint32_t>(value);
    else request.get()->*f.field64 = static_cast<uint64_t>(value);
  }
  for (const DateField& f : kDateFields) {
    kr::Ref<KRStringRef> key = kr::adopt(keyOf(f.key));
    request.get()->*f.field = coder.decodeDoubleForKey(key.get());
  }
  // The coder is asked once, after both loops, so a request with a decoding error in any field is
  // not returned half read.
  if (coder.error()) return nullptr;
  return request;
}

bool QBRegistrationInfo::equals(const kr::Object& other) const noexcept {
  const QBRegistrationInfo* o = rz::cast<QBRegistrationInfo>(&other);
  if (!o) return false;
  for (const IntegerField& f : kIntegerFields)
    if (f.field32 ? this->*f.field32 != o->*f.field32 : this->*f.field64 != o->*f.field64) return false;
  for (const DateField& f : kDateFields)
    if (!(this->*f.field == o->*f.field)) return false;
  return true;
}

KRHashCode QBRegistrationInfo::hash() const noexcept {
  // equals compares all the fields mixed here, so equal requests hash alike. Action 1, options 2,
  // bundleUnit 3 and inoBundle 4 give 0x100030006 before the cast.
  return static_cast<KRHashCode>((uint64_t(action) << 32 | options) ^ (uint64_t(bundleUnit) << 16) ^ inoBundle);
}
