// Deliver.h — hands a formatted record to the installed sink.
#pragma once

#include "Log/Sink.h"

namespace Log {

// Writes the record to the installed sink, or to standard error when none is.
void deliver(const Record& record) noexcept;

}  // namespace Log
