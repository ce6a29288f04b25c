// QBBindingListData.h — the engine's side of binding lists: the length check
// that every walk of a unit from a store starts with.
#pragma once

#include "Quaybell/tables/QBBindingListData.h"

namespace Quaybell {

// False without data or below 4 bytes; with no entries the length must be
// exactly 4; otherwise each entry must begin before length and the entries'
// summed size must be exactly length.
bool bindingListDataHasValidLength(const void* data, uint32_t length) noexcept;

}  // namespace Quaybell
