// TemplateFuzzing.h — the set-up the template-application targets share: the
// log is silenced once (every refusal is logged, and the run needs none of it).
#pragma once

#include "Log/Log.h"

#include <optional>

namespace qbfuzz {

inline void quietTemplateLog() {
  static const bool quiet = [] {
    Log::setThreshold(std::nullopt);
    return true;
  }();
  (void)quiet;
}

}  // namespace qbfuzz
