// LogCapture.h — what tests ask of the log lines a Log::CaptureSink took.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "Log/Sink.h"

namespace qbtest {

// Whether a captured line contains the text.
inline bool logged(const Log::CaptureSink& sink, const std::string& text) {
  const std::vector<std::string> texts = sink.texts();
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; });
}

}  // namespace qbtest
