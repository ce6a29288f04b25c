// Reading the top-level objects of untrusted archives at once: whatever the
// direct reading of flat archives takes in must be exactly what the general
// unarchiver reads from the same bytes, object for object, and everything
// else must fail as it does.
#include "Ostrabase/Ostrabase.h"

#include <vector>

#include "FuzzCheck.h"

namespace {

// One reader's outcome in comparable form: error stays 0 on success, and objects holds one entry
// per key in key order, null entries included.
struct Reading {
  bool ok = false;
  int64_t error = 0;
  std::vector<kr::Ref<const kr::Object>> objects;
};

// Decodes key by key and stops at the first error. classes and keys run in parallel, so classes
// needs at least as many entries as keys.
Reading general(KRDataRef data, const std::vector<KRSetRef>& classes, const std::vector<KRStringRef>& keys) {
  Reading r;
  kr::Ref<const RZError> error;
  auto u = RZKeyedUnarchiver::initForReadingFromData(data, &error);
  for (size_t i = 0; u && i < keys.size() && !u->error(); ++i) r.objects.push_back(u->decodeObjectOfClasses(classes[i], keys[i]));
  // A decoding failure is kept by the unarchiver, not in the out-parameter of its creation, so it
  // is fetched here before ok is derived.
  if (u && u->error()) error = kr::Ref<const RZError>(u->error());
  r.ok = !error;
  r.error = error ? error->code() : 0;
  // If key "2" fails, three entries are already pushed; they are dropped because atOnce must
  // report a failure with no objects and the sizes are compared.
  if (!r.ok) r.objects.clear();
  return r;
}

Reading atOnce(KRDataRef data, const std::vector<KRSetRef>& classes, const std::vector<KRStringRef>& keys) {
  Reading r;
  kr::Ref<const RZError> error;
  r.ok = RZKeyedUnarchiver::unarchivedObjectsOfClasses(data, classes, keys, r.objects, &error);
  check(r.ok || (error && r.objects.empty()));
  r.error = error ? error->code() : 0;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kr::Ref<KRSetRef> strings = rz::classSet({RZClass::string()});
  static const kr::Ref<KRSetRef> numbers = rz::classSet({RZClass::number()});
  static const kr::Ref<KRSetRef> both = rz::classSet({RZClass::string(), RZClass::number()});
  static const std::vector<kr::Ref<KRStringRef>> ownKeys = {kr::makeString("0"), kr::makeString("1"),
                                                            kr::makeString("2"), kr::makeString("3")};
  // Borrowed pointers; the static ownKeys keeps the strings alive.
  std::vector<KRStringRef> keys;
  for (const auto& k : ownKeys) keys.push_back(k.get());
  kr::Ref<KRDataRef> input = kr::adopt(KRDataCreate(nullptr, data, static_cast<KRIndex>(size)));
  // Column i is the class set for key i. The first and last rows are opposites, so a string under
  // "0" suits one and mismatches the other.
  const std::vector<std::vector<KRSetRef>> declarations = {
      {strings, numbers, strings, numbers}, {both, both, both, both}, {numbers, strings, numbers, strings}};
  for (const auto& classes : declarations) {
    Reading a = atOnce(input, classes, keys), b = general(input, classes, keys);
    check(a.ok == b.ok && a.error == b.error && a.objects.size() == b.objects.size());
    for (size_t i = 0; i < a.objects.size(); ++i) {
      const kr::Object* x = a.objects[i].get();
      const kr::Object* y = b.objects[i].get();
      check(x == y || (x && y && KREqual(x, y) && rz::classOf(x) == rz::classOf(y)));
      // Equality may go by value, as with 1 and 1.0, so the stored number type is compared too.
      if (x && y && x->typeID() == KRNumberGetTypeID())
        check(KRNumberGetType(rz::handle<KRNumberRef>(x)) == KRNumberGetType(rz::handle<KRNumberRef>(y)));
    }
  }
  return 0;
}
