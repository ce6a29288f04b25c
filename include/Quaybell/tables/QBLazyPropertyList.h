// QBLazyPropertyList.h — the class cluster through which records hand out
// property lists (Info dictionaries, entitlements, SDK dictionaries), which
// decode as little as they can.
#pragma once

#include "Quaybell/base/QBBase.h"

class _QBLazyPropertyList;

QB_EXTERN_C_BEGIN

// The one empty list of the process (borrowed; it lives for the process).
QB_EXPORT const _QBLazyPropertyList* _QBLazyPropertyListGetSharedEmptyPropertyList(void);

QB_EXTERN_C_END
