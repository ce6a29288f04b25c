// QBOpen2Options.h — the engine's side of the open options: the check of a
// requested architecture pair against given host facts, so that the rules
// of other machines can be exercised here.
#pragma once

#include <cstdint>

#include "Quaybell/launch/QBOpen2Options.h"

// What the architecture check needs to know of the machine.
struct QBOpenOptionsHost {
  int32_t cpuType;            // as _QBGetCPUType answers it
  bool translationAvailable;  // 64-bit x86 code runs through binary translation
  bool supportsHaswell;       // the processor has the Haswell feature set
};

// The machine this process runs on.
QBOpenOptionsHost currentOpenOptionsHost();

// _QBValidateCPUTypeSubtype on that host, fault logs included.
bool validateCPUTypeSubtypeOnHost(int32_t type, int32_t subtype, const QBOpenOptionsHost& host);
