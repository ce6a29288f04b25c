// Database strings and string arrays.
#include "Quaybell/database/QBDatabaseStrings.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "base/ZKRBuf.h"
#include "database/QBDatabase.h"

#include <algorithm>
#include <string_view>

namespace {

// The text's UTF-8 bytes (lower-cased when asked): the string's own bytes
// when they serve as they are, else a copy in buf; false for a missing or
// non-string text.
bool loadText(ZKRBuf& buf, KRStringRef text, Boolean lowerCase, std::string_view* out) {
  // The type is checked before kr::utf8 because array elements and callers' references may be null
  // or another kind of object.
  if (!text || KRGetTypeID(text) != KRStringGetTypeID()) return false;
  const std::string_view own = kr::utf8(text);
  // With lowerCase, "mp3" is lent as it is while "MP3" is converted into buf. The view may
  // therefore point into text or into buf, and both must outlive its use; the callers keep buf in
  // the same scope.
  if (!lowerCase || std::none_of(own.begin(), own.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    *out = own;
    return true;
  }
  if (!ZKRBufInitWithKRStringRange(&buf, text, 0, KRStringGetLength(text), lowerCase)) return false;
  *out = std::string_view(buf.data(), buf.length());
  return true;
}

}  // namespace

namespace Quaybell {

// Turns the elements into string IDs and stores them as one array. Unusable elements are skipped
// and flagged, so the result can be shorter than the input: "a", a number, "b" gives two values
// and sets outHadProblem.
VXArrayID createStringArray(_QBDatabase* db, std::span<const void* const> elements, Boolean lowerCase, bool allowNulls,
                            Boolean* outHadProblem) {
  if (outHadProblem) *outHadProblem = false;
  if (!db) return 0;
  std::vector<uint32_t> values;
  values.reserve(elements.size());
  for (const void* element : elements) {
    const bool isNull = !element || element == kKRNull;
    if (allowNulls && isNull) {
      // An accepted null is stored as 0, which keeps the later elements at their positions. The
      // readers below turn 0 back into a null text.
      values.push_back(0);
      QB_LOG_DEBUG(_QBDatabaseGetLog(),
                   "Null string in input array while constructing string array, but the caller is OK with that.");
    } else if (!isNull && KRGetTypeID(element) == KRStringGetTypeID()) {
      auto text = static_cast<KRStringRef>(element);
      if (VXStringID string = _QBDatabaseCreateStringForKRString(db, text, lowerCase)) {
        values.push_back(string);
      } else {
        if (outHadProblem) *outHadProblem = true;
        QB_LOG_ERROR(_QBDatabaseGetLog(), "Could not create a VXString for KRString %{private}@", text);
      }
    } else {
      // Nulls arrive here too when allowNulls is false. The type lookup below therefore avoids
      // calling KRGetTypeID on a null pointer.
      if (outHadProblem) *outHadProblem = true;
      kr::Ref<KRStringRef> typeName = kr::adopt(KRCopyTypeIDDescription(element ? KRGetTypeID(element) : 0));
      QB_LOG_DEBUG(_QBDatabaseGetLog(), "Expected %{private}@ to be a string, but instead it was a %{public}@",
                   element, typeName.get());
    }
  }
  OSStatus status = 0;
  VXArrayID array = _VXArrayCreate(db->store(), values.data(), static_cast<uint32_t>(values.size()), &status);
  // outHadProblem speaks only of elements; a failure to create the array itself shows in the 0
  // result and the log.
  if (!array) {
    kr::Ref<const RZError> error;
    _QBGetRZErrorFromOSStatus(status ? status : kQBUnknownError, &error);
    QB_LOG_ERROR(_QBDatabaseGetLog(), "Failed to create VXArray with %zu elements: %{public}@", values.size(),
                 error.get());
  }
  return array;
}

}  // namespace Quaybell

namespace {

// Unpacks the collection into a vector of borrowed pointers, which stay valid because the
// collection holds its elements throughout the call.
VXArrayID createStringArray(_QBDatabase* db, KRArrayRef collection, Boolean lowerCase, bool allowNulls,
                            Boolean* outHadProblem) {
  if (outHadProblem) *outHadProblem = false;
  if (!db || !collection) return 0;
  std::vector<const void*> elements(static_cast<size_t>(KRArrayGetCount(collection)));
  if (!elements.empty()) KRArrayGetValues(collection, KRRangeMake(0, KRIndex(elements.size())), elements.data());
  return Quaybell::createStringArray(db, elements, lowerCase, allowNulls, outHadProblem);
}

}  // namespace

VXStringID _QBDatabaseGetStringForKRString(const _QBDatabase* db, KRStringRef text, Boolean lowerCase) {
  ZKRBuf buf;
  std::string_view bytes;
  // 0 means no string: it answers a null database and a text that loadText refuses.
  if (!db || !loadText(buf, text, lowerCase, &bytes)) return 0;
  return _VXGetStringForCharacters(db->store(), bytes.data(), uint32_t(bytes.size()));
}

VXStringID _QBDatabaseCreateStringForKRString(_QBDatabase* db, KRStringRef text, Boolean lowerCase) {
  ZKRBuf buf;
  std::string_view bytes;
  if (!db || !loadText(buf, text, lowerCase, &bytes)) return 0;
  // Unlike the lookup above, this changes the store through a non-const database.
  // _QBDatabaseDisposeStringArray gives back such strings with _VXStringRelease.
  return _VXCopyStringForCharacters(db->store(), bytes.data(), uint32_t(bytes.size()));
}

VXStringID _QBDatabaseGetStringForOSType(const _QBDatabase* db, OSType code) {
  if (!db) return 0;
  ZKRBuf buf;
  // The code's bytes are built in buf and used like any other text, so codes and strings share one
  // string table.
  ZKRBufInitWithOSType(&buf, code);
  return _VXGetStringForCharacters(db->store(), buf.data(), buf.length());
}

VXStringID _QBDatabaseCreateStringForOSType(_QBDatabase* db, OSType code) {
  if (!db) return 0;
  ZKRBuf buf;
  ZKRBufInitWithOSType(&buf, code);
  return _VXCopyStringForCharacters(db->store(), buf.data(), buf.length());
}

VXArrayID _QBDatabaseCreateStringArray(_QBDatabase* db, KRArrayRef collection, Boolean lowerCase,
                                       Boolean* outHadProblem) {
  return createStringArray(db, collection, lowerCase, false, outHadProblem);
}

VXArrayID _QBDatabaseCreateStringArrayWithNullValues(_QBDatabase* db, KRArrayRef collection, Boolean lowerCase,
                                                     Boolean* outHadProblem) {
  return createStringArray(db, collection, lowerCase, true, outHadProblem);
}

// The caller owns the returned array and must release it, despite the Get in the name. Only a null
// database gives null here.
KRArrayRef _QBDatabaseGetStringArray(const _QBDatabase* db, VXArrayID array) {
  if (!db) return nullptr;
  VXStoreRef store = db->store();
  KRMutableArrayRef texts = KRArrayCreateMutable(nullptr, _VXArrayGetCount(store, array), &kKRTypeArrayCallBacks);
  _VXArrayEnumerateAllValues(store, array, [&](uint32_t, uint32_t value, bool*) {
    // Values without a text are left out, so an index in the result need not match one in the
    // stored array. The array retains what it is given, and the adopted reference is dropped after
    // the append.
    if (kr::Ref<KRStringRef> text = kr::adopt(_VXStringCopyKRString(store, value)))
      KRArrayAppendValue(texts, text.get());
  });
  return texts;
}

void _QBDatabaseGetStringArrayWithNullValues(const _QBDatabase* db, VXArrayID array,
                                             std::vector<kr::Ref<KRStringRef>>* outTexts, Boolean* outHadNull) {
  // Outputs are reset before the early returns, so a caller does not read results of an earlier
  // call.
  if (outHadNull) *outHadNull = false;
  if (!outTexts) return;
  outTexts->clear();
  if (!db) return;
  VXStoreRef store = db->store();
  outTexts->reserve(_VXArrayGetCount(store, array));
  _VXArrayEnumerateAllValues(store, array, [&](uint32_t, uint32_t value, bool*) {
    // Each value gets an entry, so positions survive: 5, 0, 9 gives a text, a null and a text. A
    // string that cannot be copied also becomes null and sets outHadNull.
    kr::Ref<KRStringRef> text = kr::adopt(value ? _VXStringCopyKRString(store, value) : nullptr);
    if (!text && outHadNull) *outHadNull = true;
    outTexts->push_back(std::move(text));
  });
}

KRStringRef _QBDatabaseGetRZStringFromArray(const _QBDatabase* db, VXArrayID array, uint32_t index) {
  if (!db) return nullptr;
  const uint32_t value = _VXArrayGetValueAtIndex(db->store(), array, index);
  // The copied string belongs to the caller. A 0 entry, as stored for a null element, gives null.
  return value ? _VXStringCopyKRString(db->store(), value) : nullptr;
}

void _QBDatabaseDisposeStringArray(_QBDatabase* db, VXArrayID array) {
  if (!db || !array) return;
  VXStoreRef store = db->store();
  // The strings are released before the array is disposed of, since their IDs are read from it.
  // Zero entries hold no string and are passed over.
  _VXArrayEnumerateAllValues(store, array, [&](uint32_t, uint32_t value, bool*) {
    if (value) _VXStringRelease(store, value);
  });
  _VXArrayDispose(store, array);
}
