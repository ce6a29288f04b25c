// QBRecordBuilderServices.h — what the bundle record builder asks of binding
// evaluation and of records' persona values, whose subsystems sit above it
// and install these bodies when they load
// (Quaybell::Hooks<RecordBuilderServices>::install). Until then each entry
// has its least form, so a builder works without them.
//
// Entries and their least forms:
//   copyClaimListWithoutClaimsClaimingDefaultAppTypes (document types or
//     none) → the list without the declarations whose content types include
//     a default-application category type. Least form: the list itself.
//   getPersonaType (value, out type) → whether the value is a persona value;
//     its persona type (0 unknown, 1 personal, 2 enterprise, 3 system, 4
//     none) in *type. Least form: no value is a persona value.
//   getPersonaUniqueString (value) → the persona's unique string (not
//     owned), or none for a value that is not a persona value or has none.
//     Least form: none.
// Tests install fakes for a scope with qbtest::ScopedHooks.
#pragma once

#include "Kelvane/KRArray.h"
#include "tables/QBHooks.h"

namespace Quaybell {

struct RecordBuilderServices {
  kr::Ref<KRArrayRef> (*copyClaimListWithoutClaimsClaimingDefaultAppTypes)(KRArrayRef claims) =
      [](KRArrayRef claims) -> kr::Ref<KRArrayRef> { return kr::Ref<KRArrayRef>(claims); };
  bool (*getPersonaType)(KRTypeRef value, uint32_t* type) = [](KRTypeRef, uint32_t*) { return false; };
  KRStringRef (*getPersonaUniqueString)(KRTypeRef value) = [](KRTypeRef) -> KRStringRef { return nullptr; };
};

inline const RecordBuilderServices& recordBuilderServices() noexcept { return Hooks<RecordBuilderServices>::get(); }

}  // namespace Quaybell
