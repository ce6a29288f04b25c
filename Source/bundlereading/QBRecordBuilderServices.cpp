// The record builder's persona questions, answered by the records' persona
// values: a bundle's personas are _QBPersonaWithAttributes objects (from the
// install machinery's persona updates and from managed applications).
#include "bundlereading/QBRecordBuilderServices.h"

#include "Quaybell/records/QBPersona.h"
#include "bundlereading/QBBodies.h"

namespace {

const _QBPersonaWithAttributes* personaOf(KRTypeRef value) {
  return rz::cast<_QBPersonaWithAttributes>(static_cast<const kr::Object*>(value));
}

}  // namespace

void Quaybell::Installation::installRecordBuilderServices() {
  Quaybell::RecordBuilderServices services;
  services.getPersonaType = [](KRTypeRef value, uint32_t* type) {
    const _QBPersonaWithAttributes* persona = personaOf(value);
    if (!persona) return false;
    if (type) *type = static_cast<uint32_t>(persona->personaType());
    return true;
  };
  services.copyPersonaUniqueString = [](KRTypeRef value) -> kr::Ref<KRStringRef> {
    const _QBPersonaWithAttributes* persona = personaOf(value);
    return persona ? kr::Ref<KRStringRef>(persona->personaUniqueString()) : nullptr;
  };
  Quaybell::Hooks<Quaybell::RecordBuilderServices>::install(services);
}
