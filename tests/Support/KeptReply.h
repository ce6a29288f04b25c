// KeptReply.h — a reply that keeps what a handler sends, for tests that call
// a served interface's handler directly:
//
//   RZDWQArguments sent;
//   method->handler(*peer, arguments, qbtest::keptReply(&sent));
#pragma once

#include "OstrabaseIPC/RZDWQInterface.h"

#include <memory>
#include <utility>

namespace qbtest {

struct KeptReply final : RZDWQReply::Sink {
  explicit KeptReply(RZDWQArguments* into) : into_(into) {}
  void send(RZDWQArguments arguments) override { *into_ = std::move(arguments); }
  RZDWQArguments* into_;
};

// A reply whose arguments land in `*into`.
inline RZDWQReply keptReply(RZDWQArguments* into) { return RZDWQReply(std::make_unique<KeptReply>(into)); }

}  // namespace qbtest
