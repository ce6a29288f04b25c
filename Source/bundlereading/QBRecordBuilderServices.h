// QBRecordBuilderServices.h — what the bundle record builder asks of the
// records' persona values (_QBPersonaWithAttributes, records/QBPersona.h):
// bundle reading installs the bodies from its QBBodies.h
// (Quaybell::Hooks<RecordBuilderServices>::install). Until then each entry
// has its least form, so a builder works without them.
//
// Entries and their least forms:
//   getPersonaType (value, out type) → whether the value is a persona value;
//     its persona type (0 unknown, 1 personal, 2 enterprise, 3 system, 4
//     none) in *type. Least form: no value is a persona value.
//   copyPersonaUniqueString (value) → the unique string of a persona value,
//     or none for a value that is not one. Least form: none.
// Tests install fakes for a scope with qbtest::ScopedHooks.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "tables/QBHooks.h"

namespace Quaybell {

struct RecordBuilderServices {
  bool (*getPersonaType)(KRTypeRef value, uint32_t* type) = [](KRTypeRef, uint32_t*) { return false; };
  kr::Ref<KRStringRef> (*copyPersonaUniqueString)(KRTypeRef value) = [](KRTypeRef) -> kr::Ref<KRStringRef> {
    return nullptr;
  };
};

inline const RecordBuilderServices& recordBuilderServices() noexcept { return Hooks<RecordBuilderServices>::get(); }

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::RecordBuilderServices, getPersonaType, copyPersonaUniqueString);
