// JWCollections.h — walks over core sets and dictionaries with a callable,
// for the type core's set and dictionary building. A walk calls body once per
// member (or pair) in the collection's order; body must not change the
// collection it walks.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"

namespace Quaybell::Types {

template <class Body>
void forEachMember(KRSetRef set, Body&& body) {
  if (!set) return;
  KRSetApplyFunction(
      set, [](const void* value, void* context) { (*static_cast<std::remove_reference_t<Body>*>(context))(value); },
      &body);
}

template <class Body>
void forEachEntry(KRDictionaryRef dictionary, Body&& body) {
  if (!dictionary) return;
  KRDictionaryApplyFunction(
      dictionary,
      [](const void* key, const void* value, void* context) {
        (*static_cast<std::remove_reference_t<Body>*>(context))(key, value);
      },
      &body);
}

}  // namespace Quaybell::Types
