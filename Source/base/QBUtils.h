// QBUtils.h — the engine's side of the small utilities: the window server's
// functions, looked up once by name, and the row callback of integer queries.
#pragma once

#include "Quaybell/base/QBUtils.h"

namespace Quaybell {

// A process serial number (the high and low words of a session daemon's
// application serial number).
struct ProcessSerialNumber {
  uint32_t high;
  uint32_t low;
};

// The window server's functions. Each is looked up by name on first use and
// the answer (a function or none) is kept; without the function the first
// two answer -3296 and the last false.
QB_NODISCARD OSStatus _QHTSetFrontProcessWithOptions(const ProcessSerialNumber* psn, uint32_t value, uint32_t options);
QB_NODISCARD OSStatus QHTPostShowReq(const ProcessSerialNumber* psn);
bool PXSServerIsConnected();

// How the window server's functions are found: by name in the loaded
// libraries. Tests replace it; functions already looked up are looked up
// again the new way.
using GraphicsFunctionLookup = void* (*)(const char* name);
void setGraphicsFunctionLookup(GraphicsFunctionLookup lookup) noexcept;

// The row callback of a query that yields one integer: stores the first
// column's text, read as a decimal integer (clamped to 32 bits; 0 for no
// text), into the int32_t that context points to, and answers 0 to go on.
int _collectIntQueryResult(void* context, int columnCount, char** columnTexts, char** columnNames);

}  // namespace Quaybell
