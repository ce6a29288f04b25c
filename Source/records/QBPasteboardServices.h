// QBPasteboardServices.h — what the service records ask of the desktop UI's
// pasteboard, which this library does not link: the class registered under
// "RZPasteboard" and the three operations the services rely on. The layer
// that registers the pasteboard class installs these bodies
// (Quaybell::Hooks<PasteboardServices>::install). Until then the class is
// the one registered under the name (none: the enumeration of a pasteboard's
// services fails with POSIX 78) and every operation answers none.
//
// Entries:
//   pasteboardClass () → the pasteboard class, or none.
//   name (object) → the object's name when it answers one, else none.
//   pasteboardWithName (name) → the pasteboard of that name, or none.
//   availableTypeFromArray (pasteboard, types) → the first of the types the
//     pasteboard holds data of, or none.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZClass.h"
#include "tables/QBHooks.h"

namespace Quaybell {

struct PasteboardServices {
  const RZClass* (*pasteboardClass)() = []() { return RZClass::named("RZPasteboard"); };
  kr::Ref<KRStringRef> (*name)(const kr::Object* object) = [](const kr::Object*) -> kr::Ref<KRStringRef> {
    return nullptr;
  };
  kr::Ref<const kr::Object> (*pasteboardWithName)(KRStringRef name) = [](KRStringRef) -> kr::Ref<const kr::Object> {
    return nullptr;
  };
  kr::Ref<KRStringRef> (*availableTypeFromArray)(const kr::Object* pasteboard, KRArrayRef types) =
      [](const kr::Object*, KRArrayRef) -> kr::Ref<KRStringRef> { return nullptr; };
};

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::PasteboardServices, pasteboardClass, name, pasteboardWithName, availableTypeFromArray);
