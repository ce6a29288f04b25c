// The archived reply arguments of a template application's information (the
// object, its record, the error), as a peer's reply reaches a client, and the
// archived Info-dictionary keys and options of a create, as a caller's request
// reaches the agent: each argument is decoded with the creation interface's
// own classes for it. No crash; every object made is of an admitted class,
// also inside collections (the Info set I for the record and the keys, the
// property-list set P for the options); an object is made only with its URL.
#include "FuzzCheck.h"
#include "TemplateFuzzing.h"
#include "Kelvane/KRData.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/TemplateApplications/QBTemplateApplicationActions.h"

#include <cstdint>
#include <vector>

namespace {

// Whether the value and everything inside it is a kind of the set's classes.
bool admitted(const kr::Object* obj, KRSetRef classes, int depth = 0) {
  if (!obj) return true;
  if (depth > 512 || !rz::isKindOfClasses(obj, classes)) return false;
  bool ok = true;
  if (rz::isKindOf(obj, RZClass::array())) {
    KRArrayRef a = rz::handle<KRArrayRef>(obj);
    for (KRIndex i = 0, n = KRArrayGetCount(a); ok && i < n; ++i)
      ok = admitted(rz::object(KRArrayGetValueAtIndex(a, i)), classes, depth + 1);
  } else if (rz::isKindOf(obj, RZClass::dictionary())) {
    KRDictionaryApplyBlock(rz::handle<KRDictionaryRef>(obj), [&](const void* key, const void* value) {
      ok = admitted(rz::object(key), classes, depth + 1) && admitted(rz::object(value), classes, depth + 1);
      return ok;
    });
  }
  return ok;
}

void decode(KRDataRef bytes, const char* selector, bool ofReply, std::initializer_list<size_t> indexes) {
  const RZDWQInterface* interface = _QBGetQBTemplateApplicationCreationInterface();
  static const KRStringRef keys[] = {KRSTR("0"), KRSTR("1"), KRSTR("2"), KRSTR("3"), KRSTR("4"), KRSTR("5"), KRSTR("6")};
  std::vector<KRSetRef> sets;
  for (size_t i : indexes) sets.push_back(interface->classesForSelector(selector, i, ofReply));
  std::vector<kr::Ref<const kr::Object>> objects;
  std::vector<KRStringRef> names;
  for (size_t i : indexes) names.push_back(keys[i]);
  if (!RZKeyedUnarchiver::unarchivedObjectsOfClasses(bytes, sets, names, objects, nullptr)) return;
  check(objects.size() == sets.size());
  for (size_t k = 0; k < objects.size(); ++k) {
    const kr::Object* obj = objects[k].get();
    if (rz::isKindOf(obj, _QBTemplateApplication::staticClass())) {
      check(rz::isKindOfClasses(obj, sets[k]));
      check(static_cast<const _QBTemplateApplication*>(obj)->url());
    } else {
      check(admitted(obj, sets[k]));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qbfuzz::quietTemplateLog();
  kr::Ref<KRDataRef> bytes = kr::adopt(KRDataCreate(nullptr, data, KRIndex(size)));
  // Get information's reply: the object, the record (I), the error.
  decode(bytes, kQBTemplateGetInformationSelector, true, {0, 1, 2});
  // A list reply's part: the UUID, the URL, the record (P), the error.
  decode(bytes, kQBTemplateListSelector, true, {0, 1, 2, 3});
  // A create's Info-dictionary keys (I), arguments and options (P).
  decode(bytes, kQBTemplateCreateSelector, false, {4, 5, 6});
  return 0;
}
