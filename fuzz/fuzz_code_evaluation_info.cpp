// Code-evaluation records from untrusted archives (a UI service sends them
// back with its answers): decoding must refuse or succeed without a crash;
// a decoded record holds only values of each key's class, its results only
// dictionaries, strings and numbers, and it archives and decodes again to an
// equal record with the same values.
#include "Quaybell/security/QBCodeEvaluationInfo.h"

#include "FuzzCheck.h"
#include "KeyedArchiveFuzzing.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Log/Log.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"

#include <vector>

namespace {

using Field = QBCodeEvaluationInfo::Field;

// Whether every key and value, at any depth, is a dictionary, string or number.
bool onlyResultClasses(const kr::Object* object) {
  if (rz::isKindOf(object, RZClass::string()) || rz::isKindOf(object, RZClass::number())) return true;
  if (!rz::isKindOf(object, RZClass::dictionary())) return false;
  KRDictionaryRef dictionary = rz::handle<KRDictionaryRef>(object);
  const KRIndex count = KRDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  KRDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  for (KRIndex i = 0; i < count; ++i)
    if (!onlyResultClasses(static_cast<const kr::Object*>(keys[size_t(i)])) ||
        !onlyResultClasses(static_cast<const kr::Object*>(values[size_t(i)])))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kr::Ref<const kr::Object> decoded = fuzzing::unarchiveQuietly(QBCodeEvaluationInfo::staticClass(), data, size);
  const QBCodeEvaluationInfo* info = rz::cast<QBCodeEvaluationInfo>(decoded.get());
  if (!info) return 0;
  check(info->identifier() != nullptr);
  for (size_t i = 0; i < size_t(Field::count_); ++i) {
    kr::Ref<const kr::Object> value = info->value(Field(i));
    check(!value || rz::isKindOf(value.get(), QBCodeEvaluationInfo::classOf(Field(i))));
  }
  kr::Ref<KRDictionaryRef> results = info->results();
  check(!results || onlyResultClasses(rz::object(results.get())));
  KRRelease(info->copyDescription());

  kr::Ref<KRDataRef> again = RZKeyedArchiver::archivedDataWithRootObject(info, true, nullptr);
  check(again);
  kr::Ref<const kr::Object> back =
      RZKeyedUnarchiver::unarchivedObjectOfClass(QBCodeEvaluationInfo::staticClass(), again, nullptr);
  const QBCodeEvaluationInfo* backInfo = rz::cast<QBCodeEvaluationInfo>(back.get());
  check(backInfo && KREqual(rz::object(backInfo), rz::object(info)));
  for (size_t i = 0; i < size_t(Field::count_); ++i)
    check(KREqual(backInfo->value(Field(i)).get(), info->value(Field(i)).get()));
  check(KREqual(backInfo->results().get(), results.get()));
  check(backInfo->uid() == info->uid() && backInfo->totalUnits() == info->totalUnits() &&
        backInfo->completedUnits() == info->completedUnits() && backInfo->isNotarized() == info->isNotarized() &&
        backInfo->isMovedToTrash() == info->isMovedToTrash());
  return 0;
}
