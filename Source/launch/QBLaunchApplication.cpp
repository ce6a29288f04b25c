// QBLaunchApplication.cpp — the unsupported legacy launch entry.
#include "Quaybell/launch/QBLaunchApplication.h"

#include "Quaybell/base/QBErrors.h"

int32_t _QBLaunchApplication(const void*, ...) { return kQBUnimplementedErr; }
