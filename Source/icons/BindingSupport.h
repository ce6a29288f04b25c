// BindingSupport.h — small helpers shared by the binding classes.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "Kelvane/Kelvane.h"

struct QBContext;
class _QBDatabase;

namespace Quaybell::Icons {

// An owned string from a printf-style format with %@ for objects.
KRStringRef createFormat(const char* format, ...);
// Two optional values, both absent or equal by value.
bool optionalEqual(KRTypeRef a, KRTypeRef b);
uint64_t optionalHash(KRTypeRef a);
// A timestamp as an unsigned integer for hashing; 0 when it does not fit.
uint64_t timestampBits(double timestamp);
kr::Ref<KRDateRef> dateFromTimestamp(double timestamp);
// The content modification date of a URL's item, 0 with *ok false when it
// cannot be read.
double contentModificationTimestamp(KRURLRef url, bool* ok);
// A programming error of the caller: logs the condition and the operation
// as a fault and aborts.
void requireThat(bool condition, const char* text, const char* operation);
// The text of a store string (owned), or none for string 0.
kr::Ref<KRStringRef> storeString(_QBDatabase* db, uint32_t string);
bool openValidationContext(QBContext* context);
void closeValidationContext(QBContext* context);

}  // namespace Quaybell::Icons
