// Logging.h — the layer's log handle (internal).
#pragma once

#include "Log/Log.h"

namespace dwq {

// Subsystem "com.orvane.dwq", category "connection".
inline const Log::Handle& log() {
  static const Log::Handle& handle = Log::Handle::get("com.orvane.dwq", "connection");
  return handle;
}

}  // namespace dwq
