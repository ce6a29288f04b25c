// Application personas and identities: the persona values of the bundle
// unit, the unique strings derived from them, and one identity per persona.
#include <vector>

#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/records/QBApplicationIdentity.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBPersona.h"
#include "VXStore/VXArray.h"
#include "records/QBApplicationRecordUnit.h"
#include "records/QBRecordValues.h"

using namespace Quaybell;
using Quaybell::Record::Value;
using Quaybell::Record::valueAs;

namespace {

// Pairs a bundle unit's stored persona strings with its stored persona types to make persona
// objects, and derives the unique strings and the identities from that one list. personasOf does
// the reading inside fromUnit, and the record's methods reach it through _personasWithAttributes,
// which turns a missing value into an empty array so that they can count it without a null check.
// Lists are built in a mutable array and handed out as immutable copies.
kr::Ref<KRMutableArrayRef> mutableArray() { return kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks)); }

kr::Ref<KRArrayRef> frozen(const kr::Ref<KRMutableArrayRef>& array) {
  return kr::adopt(KRArrayCreateCopy(nullptr, array.get()));
}

// The persona values of the unit, paired by index. The strings are read with
// their null entries in place (registration keeps a persona without a unique
// string as one), so that every string stays beside its own type; such a
// persona names nothing and is left out. Equal personas collapse into the
// first.
kr::Ref<KRArrayRef> personasOf(QBContext* context, const QBBundleData& data) {
  kr::Ref<KRMutableArrayRef> personas = mutableArray();
  // A string without its type cannot make a persona, so one missing array gives an empty list.
  if (!data.bundlePersonas || !data.bundlePersonaTypes) return frozen(personas);
  std::vector<kr::Ref<KRStringRef>> strings;
  _QBDatabaseGetStringArrayWithNullValues(context->db.get(), data.bundlePersonas, &strings, nullptr);
  std::vector<uint32_t> types;
  _VXArrayEnumerateAllValues(context->db->store(), data.bundlePersonaTypes,
                             [&](uint32_t, uint32_t type, bool*) { types.push_back(type); });
  std::vector<kr::Ref<const _QBPersonaWithAttributes>> made;
  // The shorter array sets the end: with three strings and two types the third string is dropped.
  for (size_t i = 0; i < strings.size() && i < types.size(); ++i) {
    // The skip passes over the type as well: strings A, null, B with types t0, t1, t2 give A with
    // t0 and B with t2.
    if (!strings[i]) continue;
    kr::Ref<const _QBPersonaWithAttributes> persona =
        _QBPersonaWithAttributes::initWithPersonaType(QBPersonaType(types[i]), strings[i].get());
    bool seen = false;
    for (const auto& earlier : made) seen = seen || earlier->equals(*persona);
    if (seen) continue;
    made.push_back(persona);
    KRArrayAppendValue(personas.get(), rz::object(persona.get()));
  }
  return frozen(personas);
}

const _QBPersonaWithAttributes* personaAt(KRArrayRef personas, KRIndex i) {
  return rz::cast<_QBPersonaWithAttributes>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(personas, i)));
}

// A persona without a unique string adds nothing, so the result can be shorter than the persona
// list and the indices of the two need not agree.
kr::Ref<KRArrayRef> uniqueStrings(KRArrayRef personas) {
  kr::Ref<KRMutableArrayRef> strings = mutableArray();
  for (KRIndex i = 0, n = KRArrayGetCount(personas); i < n; ++i)
    if (const _QBPersonaWithAttributes* persona = personaAt(personas, i))
      if (persona->personaUniqueString()) KRArrayAppendValue(strings.get(), persona->personaUniqueString());
  return frozen(strings);
}

}  // namespace

kr::Ref<KRArrayRef> QBApplicationRecord::_personasWithAttributes() const {
  kr::Ref<KRArrayRef> personas = valueAs<KRArrayRef>(
      fromUnit<Value>(RZSelector::named("_personasWithAttributes"),
                      [](QBContext* context, const QBBundleData& data) { return Record::valueOf(personasOf(context, data)); }),
      KRArrayGetTypeID());
  return personas ? personas : Record::emptyArray();
}

kr::Ref<KRArrayRef> QBApplicationRecord::managedPersonas() const {
  kr::Ref<KRArrayRef> personas = _personasWithAttributes();
  // A lone personal persona counts as no managed persona at all. Beside a second persona its
  // string is listed like the other, and associatedPersonas lists it in both cases.
  if (KRArrayGetCount(personas.get()) == 1) {
    const _QBPersonaWithAttributes* only = personaAt(personas.get(), 0);
    if (only && only->personaType() == QBPersonaTypePersonal) return Record::emptyArray();
  }
  return uniqueStrings(personas.get());
}

kr::Ref<KRArrayRef> QBApplicationRecord::associatedPersonas() const {
  return uniqueStrings(_personasWithAttributes().get());
}

kr::Ref<KRArrayRef> QBApplicationRecord::identities() const {
  kr::Ref<KRArrayRef> personas = _personasWithAttributes();
  kr::Ref<KRMutableArrayRef> identities = mutableArray();
  auto add = [&](const _QBPersonaWithAttributes* persona) {
    if (kr::Ref<const QBApplicationIdentity> identity = QBApplicationIdentity::initForRecord(this, persona))
      KRArrayAppendValue(identities.get(), rz::object(identity.get()));
  };
  const KRIndex count = KRArrayGetCount(personas.get());
  // A record without personas still gets an identity, made with a null persona. Identities that
  // initForRecord declines to make are left out, so the result may still be empty.
  if (count == 0) add(nullptr);
  for (KRIndex i = 0; i < count; ++i)
    if (const _QBPersonaWithAttributes* persona = personaAt(personas.get(), i)) add(persona);
  return frozen(identities);
}
