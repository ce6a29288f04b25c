/*
 * Checks that a reply handler owns exactly one call: moving it or calling it leaves it empty, a
 * second call dies, and with assertions on so does dropping it uncalled.
 */
#include "DWQ/DWQReplyHandler.h"

#include "DWQ/DWQErrors.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(DWQReplyHandler, RunsOnceAndMovesLikeAUniqueOwner) {
  int calls = 0;
  dwq_object_t seen = nullptr;
  auto owned = std::make_unique<int>(7);  // a move-only capture is fine
  dwq::ReplyHandler handler([&calls, &seen, p = std::move(owned)](dwq_object_t reply) {
    ++calls;
    seen = reply;
  });
  dwq::ReplyHandler moved = std::move(handler);
  EXPECT_FALSE(handler);
  ASSERT_TRUE(moved);
  moved(DWQ_ERROR_CONNECTION_INVALID);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, DWQ_ERROR_CONNECTION_INVALID);
  EXPECT_FALSE(moved);  // consumed by the call
  // The second call runs in a child process, so its abort does not end this one.
  EXPECT_DEATH(moved(nullptr), "called twice");
}

#ifndef NDEBUG
TEST(DWQReplyHandler, DestroyingAnUncalledHandlerAbortsInDebugBuilds) {
  EXPECT_DEATH({ dwq::ReplyHandler lost([](dwq_object_t) {}); }, "destroyed without being called");
}
#endif

}  // namespace
