// The pending-save token: one result, every waiter once, outcomes read from
// the error alone, waiters outside the lock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kelvane/KRUUID.h"
#include "Log/Sink.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBErrors.h"
#include "registration/QBDModificationPendingSaveToken.h"

namespace {

// Holds copies of what a waiter was told, so it can be compared after the callback has returned. A
// missing error is recorded as an empty domain and code 0.
struct Outcome {
  std::string waiter;
  bool saved;
  std::string domain;
  int64_t code;
  bool operator==(const Outcome&) const = default;
};

class PendingSaveToken : public ::testing::Test {
 protected:
  // The completion captures the fixture by pointer and the waiter's name by value, so it may be
  // called later, but not after the fixture is gone.
  _QBPendingSaveToken::Completion record(std::string waiter) {
    return [this, waiter](bool saved, const RZError* error) {
      outcomes.push_back({waiter, saved, error ? std::string(kr::utf8(error->domain())) : "", error ? error->code() : 0});
    };
  }
  bool logged(std::string_view start) const {
    for (const std::string& text : log.texts())
      if (text.rfind(start, 0) == 0) return true;
    return false;
  }

  Log::CaptureSink log;
  kr::Ref<KRUUIDRef> uuid = kr::adopt(KRUUIDCreate(nullptr));
  kr::Ref<_QBDModificationPendingSaveToken> token = _QBDModificationPendingSaveToken::initWithUUID(uuid.get());
  std::vector<Outcome> outcomes;
};

TEST_F(PendingSaveToken, WaitersLearnTheOutcomeFromTheErrorAlone) {
  kr::Ref<const RZError> diskFull = _QBMakeRZError(RZPOSIXErrorDomain, 28, nullptr);
  // The flag counts only when there is no error: true with error 28 is reported as not saved with
  // 28, and false without an error becomes the cancelled error, so a failed save always has a
  // reason.
  struct Case {
    const char* name;
    bool saved;
    const RZError* error;
    Outcome expected;
  } cases[] = {
      {"saved", true, nullptr, {"w", true, "", 0}},
      {"not saved, no reason", false, nullptr, {"w", false, "RZPOSIXErrorDomain", kRZPOSIXErrorECANCELED}},
      {"not saved, an error", false, diskFull.get(), {"w", false, "RZPOSIXErrorDomain", 28}},
      {"saved with an error", true, diskFull.get(), {"w", false, "RZPOSIXErrorDomain", 28}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outcomes.clear();
    // A token keeps its first result, so each case needs a new one.
    token = _QBDModificationPendingSaveToken::initWithUUID(uuid.get());
    token->waitForResult(record("w"));
    token->saveDidHappen(c.saved, c.error);
    // This waiter comes after the result and must be answered from the stored outcome, equal to
    // the one the first waiter got.
    token->waitForResult(record("w"));
    EXPECT_EQ(outcomes, (std::vector<Outcome>{c.expected, c.expected})) << "before and after the result";
  }
}

TEST_F(PendingSaveToken, WaitersAreCalledOnceInOrderAndASecondCallbackChangesNothing) {
  token->waitForResult(record("first"));
  token->waitForResult(record("second"));
  EXPECT_TRUE(outcomes.empty());
  EXPECT_TRUE(logged("waiting for save for operation "));
  token->saveDidHappen(true, nullptr);
  EXPECT_TRUE(logged("Save happened (1 (null)) for operation "));
  // The count in the message covers the two waiters queued so far. The first check also ensures
  // that texts() is not empty before back() is used.
  EXPECT_TRUE(logged("Save happened") && log.texts().back().ends_with(", save token calling 2 handler(s)"));
  token->saveDidHappen(false, nullptr);
  EXPECT_TRUE(logged("Got multiple save callbacks for pending save token (op "));
  // The late waiter gets the first result, true, although a callback with false came in between.
  token->waitForResult(record("late"));
  EXPECT_TRUE(logged("save for operation "));
  EXPECT_EQ(outcomes, (std::vector<Outcome>{{"first", true, "", 0}, {"second", true, "", 0}, {"late", true, "", 0}}));
}

TEST_F(PendingSaveToken, AWaiterMayUseTheTokenAgain) {
  // The waiters run outside the token's lock: each of these would deadlock
  // under it.
  token->waitForResult([&](bool, const RZError*) {
    // The result is already set while waiters run, so this nested waiter is answered at once with
    // true. The outer one records nothing, which leaves a single outcome.
    token->waitForResult(record("from a waiter"));
    token->saveDidHappen(false, nullptr);
  });
  token->saveDidHappen(true, nullptr);
  EXPECT_EQ(outcomes, (std::vector<Outcome>{{"from a waiter", true, "", 0}}));
  EXPECT_TRUE(logged("Got multiple save callbacks"));
}

}  // namespace
