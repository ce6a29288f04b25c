// QBLaunchApplication.cpp — the unsupported legacy launch entry.
#include "Quaybell/launch/QBLaunchApplication.h"

namespace {
constexpr int32_t kUnimplementedStatus = -4;
}

int32_t _QBLaunchApplication(const void*, ...) { return kUnimplementedStatus; }
