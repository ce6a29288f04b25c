// QBEligibility.h — Quaybell::EligibilityCache, the per-process cache of the
// platform's eligibility answers, and the evaluators it asks on a miss: the
// platform itself in the daemon and in a process without a daemon, the
// daemon's read service in every other process (the client evaluator, which
// the read service's client installs, database/QBDReadServiceClient.h).
//
// What the cache guarantees:
// - An answer is kept from its first request until the platform posts
//   "com.orvane.os-eligibility-domain.change"; the next question of any
//   domain then asks the evaluator afresh, and every listener runs once.
//   A failed question is never cached: the next one asks again.
// - Its lock guards the answers, the questions in flight, the listeners and
//   the notification registration, and is never held while the evaluator
//   runs: a question of a cached domain is answered at once (a lock, a map
//   look-up, no allocation) whatever is in flight; a miss of a domain that
//   is already being asked waits for that one request and shares its
//   outcome; a miss of another domain asks on its own. An answer asked for
//   before a change notification and received after it is handed to its
//   askers but not kept.
// - Listener blocks never run under the lock: they are copied under it and
//   called one after another on the serial queue
//   "com.orvane.quaybell.eligibilitycache.callbacks"; notifications arrive
//   on "com.orvane.quaybell.eligibilitycache".
// - A listener lives as long as the token addEligibilityChangedListener
//   answers: releasing the token removes it. A cache outlives its tokens
//   (the shared one lives for the process).
// - Every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "Dispatch/Queue.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBEligibility.h"
#include "base/NotifyToken.h"

namespace Quaybell {

namespace DomainEvaluators {

// Where a cache's answers come from.
class DomainEvaluator {
 public:
  virtual ~DomainEvaluator();
  // The domain's answer, or none with the error that says why.
  virtual std::optional<uint64_t> eligibilityForDomain(uint64_t domain, kr::Ref<const RZError>* outError) = 0;
};

// Asks the platform (os_eligibility_get_domain_answer): a nonzero status
// fails with an error of the POSIX domain whose code is that status.
class ServerDomainEvaluator final : public DomainEvaluator {
 public:
  std::optional<uint64_t> eligibilityForDomain(uint64_t domain, kr::Ref<const RZError>* outError) override;
};

// Makes the evaluator of a process that asks the daemon; the read service's
// client installs it when the library installs its bodies. Until then such a process has
// no answers (-10822: the daemon cannot be reached).
using ClientDomainEvaluatorMaker = std::function<std::unique_ptr<DomainEvaluator>()>;
void setClientDomainEvaluatorMaker(ClientDomainEvaluatorMaker maker);
bool clientDomainEvaluatorMakerInstalled();

}  // namespace DomainEvaluators

class EligibilityCache {
 public:
  using Listener = std::function<void()>;

  // The process-wide cache, made once and never destroyed: its evaluator is
  // the server evaluator in the daemon and in a process without a daemon
  // (_QBDefaults::hasServer() is NO), the client evaluator otherwise.
  static EligibilityCache& shared();
  // A cache of its own over an evaluator (tests).
  explicit EligibilityCache(std::unique_ptr<DomainEvaluators::DomainEvaluator> evaluator);
  EligibilityCache(const EligibilityCache&) = delete;
  EligibilityCache& operator=(const EligibilityCache&) = delete;
  ~EligibilityCache();

  // The domain's answer, asked of the evaluator when not cached; none with
  // the evaluator's error (logged "could not find answer for domain %llu: %@").
  std::optional<uint64_t> cachedAnswerForDomain(uint64_t domain, kr::Ref<const RZError>* outError);
  // True only for the answer 4; no answer, 2 and any other answer are false
  // (each but 2 logged).
  bool eligibleForDomainFailingClosed(uint64_t domain);

  // Calls block after every change of the answers, on the callbacks queue,
  // while the token lives.
  kr::Ref<const RZObject> addEligibilityChangedListener(Listener block);
  // Called by the token's release.
  void removeEligibilityChangedListener(const RZObject* token);

 private:
  // One question of a domain being asked of the evaluator.
  struct Flight {
    bool done = false;
    std::optional<uint64_t> answer;
    kr::Ref<const RZError> error;
  };
  struct NotifyState {
    dispatch::Queue queue;
    notifyd::NotifyToken token;
    // Polled before every cached answer: a change posted before a question
    // empties the cache even when its delivery has not run yet (another
    // process may have heard it first and asked at once).
    notifyd::NotifyToken check;
  };

  void ensureNotificationListener();  // with the lock held
  void eligibilityChanged();

  std::mutex lock_;  // guards every field below; nothing nests inside
  std::condition_variable flightEnded_;
  std::map<uint64_t, uint64_t> answers_;
  std::map<uint64_t, std::shared_ptr<Flight>> flights_;
  uint64_t generation_ = 0;  // the number of change notifications so far
  std::map<const void*, Listener> listeners_;
  std::unique_ptr<DomainEvaluators::DomainEvaluator> evaluator_;
  std::optional<NotifyState> notifyState_;
};

}  // namespace Quaybell
