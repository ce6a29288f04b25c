// The service records' pasteboard questions, answered by the desktop UI
// library's named pasteboards once a desktop application loaded it
// (Deskcraft/Deskcraft.h): the class it registers under "RZPasteboard", and
// its pasteboards by name. Without the library every answer is none.
#include <dlfcn.h>

#include "Deskcraft/Deskcraft.h"
#include "binding/QBBodies.h"
#include "records/QBPasteboardServices.h"

namespace {

const DCClass* pasteboardClassObject() {
  void* symbol = ::dlsym(RTLD_DEFAULT, "RZPasteboard");
  return symbol ? *static_cast<const DCClass* const*>(symbol) : nullptr;
}

// The object as the library's pasteboard, or none when it is something else.
const RZPasteboard* asPasteboard(const kr::Object* object) {
  const RZClass* cls = RZClass::named("RZPasteboard");
  if (!object || !cls || !rz::isKindOf(object, cls)) return nullptr;
  return static_cast<const RZPasteboard*>(static_cast<const RZObject*>(object));
}

}  // namespace

void Quaybell::Installation::installDeskcraftPasteboards() {
  Quaybell::PasteboardServices services = Quaybell::Hooks<Quaybell::PasteboardServices>::get();
  services.pasteboardClass = [] { return RZClass::named("RZPasteboard"); };
  services.name = [](const kr::Object* object) -> kr::Ref<KRStringRef> {
    const RZPasteboard* pasteboard = asPasteboard(object);
    return pasteboard ? kr::Ref<KRStringRef>(pasteboard->name()) : nullptr;
  };
  services.pasteboardWithName = [](KRStringRef name) -> kr::Ref<const kr::Object> {
    const DCClass* cls = pasteboardClassObject();
    if (!cls || !name) return nullptr;
    kr::Ref<RZPasteboard> pasteboard = cls->pasteboardWithName(name);
    return kr::Ref<const kr::Object>(static_cast<const kr::Object*>(static_cast<const RZObject*>(pasteboard.get())));
  };
  services.availableTypeFromArray = [](const kr::Object* object, KRArrayRef types) -> kr::Ref<KRStringRef> {
    const RZPasteboard* pasteboard = asPasteboard(object);
    return pasteboard ? kr::Ref<KRStringRef>(pasteboard->availableTypeFromArray(types)) : nullptr;
  };
  Quaybell::Hooks<Quaybell::PasteboardServices>::install(services);
}
