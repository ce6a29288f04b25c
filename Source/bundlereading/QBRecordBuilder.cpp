// The record builder base and the dictionary readers of bundle reading.
#include "bundlereading/QBRecordBuilder.h"

#include <cstdlib>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "bundlereading/QBBundleRecordBuilder.h"

namespace Quaybell {

// Every type other than 0 aborts, not just the reserved kinds, so a pointer that is returned is
// not null and callers need no test for it.
std::unique_ptr<QBRecordBuilder> QBRecordBuilder::recordBuilderForType(uint64_t type) {
  // Kinds 1 and 2 are reserved and have no builder; no caller asks for them.
  if (type != 0) std::abort();
  return std::make_unique<QBBundleRecordBuilder>();
}

// The error argument is left untouched, so the 0 comes without a reason.
uint32_t QBRecordBuilder::registerBundleRecord(kr::Ref<const RZError>*) { return 0; }
bool QBRecordBuilder::parseInfoPlist(KRTypeRef) { return false; }
void QBRecordBuilder::parseMelodeckMetadata(KRTypeRef) {}
bool QBRecordBuilder::parseInstallationInfo(KRTypeRef) { return false; }

}  // namespace Quaybell

namespace {

bool isWhite(UniChar c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Examples: " +007" skips the space, the sign and two zeros and answers true at "7"; "-0" runs out
// of characters and is false; "0.5" stops at "." and is false; "--1" is false because just one
// sign is skipped.
bool stringAnswer(KRStringRef string) {
  const KRIndex length = KRStringGetLength(string);
  KRIndex i = 0;
  while (i < length && isWhite(KRStringGetCharacterAtIndex(string, i))) ++i;
  if (i < length) {
    const UniChar sign = KRStringGetCharacterAtIndex(string, i);
    if (sign == '+' || sign == '-') ++i;
  }
  while (i < length && KRStringGetCharacterAtIndex(string, i) == '0') ++i;
  if (i >= length) return false;
  const UniChar c = KRStringGetCharacterAtIndex(string, i);
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

}  // namespace

bool _QBBooleanAnswer(KRTypeRef value) {
  if (!value) return false;
  const KRTypeID type = KRGetTypeID(value);
  if (type == KRBooleanGetTypeID()) return KRBooleanGetValue(static_cast<KRBooleanRef>(value));
  if (type == KRNumberGetTypeID()) {
    double number = 0;
    // Read as a double so that a fraction such as 0.5 counts as true; an integer read would cut it
    // to 0.
    KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberDoubleType, &number);
    return number != 0;
  }
  if (type == KRStringGetTypeID()) return stringAnswer(static_cast<KRStringRef>(value));
  return false;
}

bool _QB_BoolForKey(KRDictionaryRef dictionary, KRStringRef key) {
  if (!dictionary || !key) return false;
  // A missing key gives null here, which _QBBooleanAnswer turns into false.
  return _QBBooleanAnswer(KRDictionaryGetValue(dictionary, key));
}

int64_t _QB_integerForKey(KRDictionaryRef dictionary, KRStringRef key) {
  if (!dictionary || !key) return 0;
  KRTypeRef value = KRDictionaryGetValue(dictionary, key);
  if (!value) return 0;
  // Strings are not parsed here: "5" gives 0, although _QBBooleanAnswer makes true of the same
  // value.
  if (KRGetTypeID(value) == KRBooleanGetTypeID()) return KRBooleanGetValue(static_cast<KRBooleanRef>(value)) ? 1 : 0;
  if (KRGetTypeID(value) != KRNumberGetTypeID()) return 0;
  int64_t integer = 0;
  KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &integer);
  return integer;
}
