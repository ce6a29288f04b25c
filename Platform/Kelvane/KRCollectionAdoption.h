// Building collections from owned references, for readers that make every
// element themselves: each reference the caller passes (+1) goes to the new
// collection as it is, with no retain on the way in and no release
// afterwards. Values are core objects held with the standard callbacks. The
// new collection is returned +1. Not exported.
#pragma once

#include "Kelvane/KRDictionary.h"

namespace kr {

Array* adoptArray(const void* const* values, KRIndex n, bool isMutable);

// A reference a collection under construction does not keep, handed back to
// the caller still owned.
using DisplacedFunction = void (*)(void* context, const void* owned);

// keysAndValues holds key 0, value 0, key 1, value 1, ... Keys are held with
// keyCallBacks; when these store something other than the key itself (copied
// string keys), the key passed in is displaced. A repeated key keeps the entry
// and its first key object and takes the later value, as KRDictionaryCreate
// and KRDictionarySetValue do; the earlier value and the repeated key are
// displaced.
Dictionary* adoptDictionary(const void* const* keysAndValues, KRIndex pairs, bool isMutable,
                            const KRDictionaryKeyCallBacks* keyCallBacks, DisplacedFunction displaced,
                            void* context);

}  // namespace kr
