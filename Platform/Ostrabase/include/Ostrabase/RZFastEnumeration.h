// RZFastEnumeration.h — the state of a fast enumeration: a collection hands
// out its objects in batches through a buffer of the caller's.
//
// A loop starts with a zeroed state and calls the collection's
// countByEnumeratingWithState(state, buffer, length) until it answers 0; each
// answer n > 0 means state->itemsPtr[0 … n-1] are the next objects, valid
// until the next call. The collection sets state->state non-zero on its
// first call and points state->mutationsPtr at a word that changes when the
// collection is changed; the loop compares it with its value at the first
// batch and stops the process when it moved (a programming error).
#pragma once

#include <cstddef>

#include "Kelvane/KRBase.h"

struct RZFastEnumerationState {
  unsigned long state = 0;
  const kr::Object** itemsPtr = nullptr;
  const unsigned long* mutationsPtr = nullptr;
  unsigned long extra[5] = {};
};
