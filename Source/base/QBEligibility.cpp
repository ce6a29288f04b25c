// The eligibility cache, its evaluators, listeners and change notification,
// and the daemon's deputization rule.
#include "base/QBEligibility.h"

#include <vector>

#include "Kelvane/KRString.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBUtils.h"
#include "System/Eligibility.h"
#include "base/QBErrors.h"
#include "base/QBHookSlot.h"
#include "base/QBImmortal.h"

// The token of one listener: its release removes the listener.
class _QBEligibilityListenerNotificationToken final : public RZObject {
  RZ_DECLARE_CLASS(_QBEligibilityListenerNotificationToken);

  explicit _QBEligibilityListenerNotificationToken(Quaybell::EligibilityCache* cache) noexcept : _cache(cache) {}
  // The token's address is the key of its entry in listeners_, so the destructor needs no other
  // state. Removal takes the cache's lock, which is not recursive: the last reference must not be
  // dropped by a thread that holds that lock. A block that eligibilityChanged has already copied
  // can still run once after this.
  ~_QBEligibilityListenerNotificationToken() override { _cache->removeEligibilityChangedListener(this); }

 private:
  // Not owned and not checked, so the cache must still exist when the last reference goes.
  Quaybell::EligibilityCache* _cache;
};

RZ_REGISTER_CLASS(_QBEligibilityListenerNotificationToken, RZObject);

namespace Quaybell {

namespace {

const Log::Handle& log() { return *_QBDefaultLog(); }

// Both registrations in ensureNotificationListener use this one name, so the polled check and the
// queued delivery report the same changes.
constexpr const char* kChangeNotification = "com.orvane.os-eligibility-domain.change";

// The two serial queues every cache shares.
dispatch::Queue notificationsQueue() {
  static constinit Immortal<dispatch::Queue> queue{[] { return dispatch::Queue::serial("com.orvane.quaybell.eligibilitycache"); }};
  return *queue;
}

// Listeners get a queue apart from the notifications, so a slow block does not hold up the
// clearing of answers, and the cache's destructor, which drains the other queue, does not wait for
// listeners.
dispatch::Queue callbacksQueue() {
  static constinit Immortal<dispatch::Queue> queue{
      [] { return dispatch::Queue::serial("com.orvane.quaybell.eligibilitycache.callbacks"); }};
  return *queue;
}

constinit HookSlot<DomainEvaluators::ClientDomainEvaluatorMaker> gClientMaker;

// A client process whose read-service client was never loaded has no way to
// the daemon.
class UnreachableDomainEvaluator final : public DomainEvaluators::DomainEvaluator {
 public:
  std::optional<uint64_t> eligibilityForDomain(uint64_t, kr::Ref<const RZError>* outError) override {
    if (outError)
      *outError = makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, kQBServerCommunicationError,
                                                  "ClientDomainEvaluator::eligibilityForDomain", __LINE__,
                                                  "The daemon's read service is not available in this process.");
    return std::nullopt;
  }
};

}  // namespace

namespace DomainEvaluators {

DomainEvaluator::~DomainEvaluator() = default;

std::optional<uint64_t> ServerDomainEvaluator::eligibilityForDomain(uint64_t domain, kr::Ref<const RZError>* outError) {
  uint64_t answer = 0;
  if (int status = os_eligibility_get_domain_answer(domain, &answer, nullptr, nullptr)) {
    if (outError) *outError = makeRZError(RZPOSIXErrorDomain, status, "ServerDomainEvaluator::eligibilityForDomain", __LINE__);
    return std::nullopt;
  }
  return answer;
}

// EligibilityCache::shared() reads the maker once, while it builds the cache; a maker set later
// does not change that cache's evaluator.
void setClientDomainEvaluatorMaker(ClientDomainEvaluatorMaker maker) { gClientMaker.set(std::move(maker)); }
bool clientDomainEvaluatorMakerInstalled() { return bool(gClientMaker.get()); }

}  // namespace DomainEvaluators

EligibilityCache& EligibilityCache::shared() {
  static constinit Immortal<std::unique_ptr<EligibilityCache>> cache{[] {
    std::unique_ptr<DomainEvaluators::DomainEvaluator> evaluator;
    if (!__QBDefaultsGetSharedInstance()->hasServer()) {
      evaluator = std::make_unique<DomainEvaluators::ServerDomainEvaluator>();
    } else if (DomainEvaluators::ClientDomainEvaluatorMaker maker = gClientMaker.get()) {
      evaluator = maker();
    }
    // Covers both an empty slot and a maker that answers null. cachedAnswerForDomain calls
    // evaluator_ without a null check, so it must always be set here.
    if (!evaluator) evaluator = std::make_unique<UnreachableDomainEvaluator>();
    return std::make_unique<EligibilityCache>(std::move(evaluator));
  }};
  return **cache;
}

EligibilityCache::EligibilityCache(std::unique_ptr<DomainEvaluators::DomainEvaluator> evaluator)
    : evaluator_(std::move(evaluator)) {}

EligibilityCache::~EligibilityCache() {
  std::optional<NotifyState> state;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The state is taken out under the lock but cancelled and drained without it: a delivery still
    // running needs the lock in eligibilityChanged, and waiting for it with the lock held would
    // deadlock.
    state.swap(notifyState_);
  }
  if (!state) return;
  // No delivery may reach this cache once it is gone: the registration ends,
  // then a delivery already on its way runs out on the queue.
  state->token.cancel();
  state->check.cancel();
  // The queue is serial, so this empty block runs only after the deliveries queued before it. For
  // the same reason a cache must not be destroyed from a block on that queue.
  state->queue.sync([] {});
}

std::optional<uint64_t> EligibilityCache::cachedAnswerForDomain(uint64_t domain, kr::Ref<const RZError>* outError) {
  std::shared_ptr<Flight> flight;
  uint64_t generation = 0;
  {
    std::unique_lock<std::mutex> guard(lock_);
    // This comes before the look-up, so an answer older than a posted change is not returned. A
    // check that fails counts as no change. Raising the generation also disowns the questions in
    // flight.
    if (notifyState_ && notifyState_->check.checkValue().value_or(false)) {
      answers_.clear();
      ++generation_;
    }
    if (const auto found = answers_.find(domain); found != answers_.end()) return found->second;
    if (const auto asking = flights_.find(domain); asking != flights_.end()) {
      // One request per domain: wait for it and take its outcome.
      std::shared_ptr<Flight> shared = asking->second;
      // All domains share one condition variable, so a wake-up may belong to another domain and
      // the predicate tests this flight. The local shared_ptr keeps the flight alive after the
      // asker erases it from the map.
      flightEnded_.wait(guard, [&] { return shared->done; });
      if (!shared->answer && outError) *outError = shared->error;
      return shared->answer;
    }
    // Registration precedes the question, so a change that arrives while the evaluator works is
    // noticed.
    ensureNotificationListener();
    flight = std::make_shared<Flight>();
    flights_.emplace(domain, flight);
    // Remembered for the comparison after the call: with 3 here and a change raising generation_
    // to 4 meanwhile, the answer is returned but not stored.
    generation = generation_;
  }
  kr::Ref<const RZError> error;
  // Runs without the lock. An evaluator that asked this cache for the same domain on this thread
  // would wait for its own flight forever.
  const std::optional<uint64_t> answer = evaluator_->eligibilityForDomain(domain, &error);
  if (!answer) QB_LOG_ERROR(log(), "could not find answer for domain %llu: %@", static_cast<unsigned long long>(domain), error);
  {
    std::lock_guard<std::mutex> guard(lock_);
    // An answer asked for before a change is not kept past it.
    if (answer && generation == generation_) answers_[domain] = *answer;
    flight->answer = answer;
    flight->error = error;
    flight->done = true;
    // Erased in the same locked step that stores the answer, so a later question finds either the
    // cached answer or no flight at all, and after a failure starts a new one.
    flights_.erase(domain);
  }
  flightEnded_.notify_all();
  if (!answer && outError) *outError = std::move(error);
  return answer;
}

bool EligibilityCache::eligibleForDomainFailingClosed(uint64_t domain) {
  kr::Ref<const RZError> error;
  const std::optional<uint64_t> answer = cachedAnswerForDomain(domain, &error);
  if (!answer) {
    QB_LOG_ERROR(log(), "Couldn't get answer for domain %llu: %@", static_cast<unsigned long long>(domain), error);
    return false;
  }
  if (*answer == kQBEligibilityAnswerEligible) return true;
  // An answer of 0 is still an answer: it gets past the test for none, is logged here as 0 and is
  // refused.
  if (*answer != kQBEligibilityAnswerNotEligible)
    QB_LOG_DEFAULT(log(), "%s: currently not eligible for %llu (answer %d)", "eligibleForDomainFailingClosed",
                   static_cast<unsigned long long>(domain), static_cast<int>(*answer));
  return false;
}

kr::Ref<const RZObject> EligibilityCache::addEligibilityChangedListener(Listener block) {
  // Declared before the guard, so if a later step throws, the lock is released before the token's
  // destructor asks for it.
  kr::Ref<const RZObject> token = kr::Ref<const RZObject>::adopt(new _QBEligibilityListenerNotificationToken(this));
  std::lock_guard<std::mutex> guard(lock_);
  ensureNotificationListener();
  listeners_.emplace(token.get(), std::move(block));
  return token;
}

void EligibilityCache::removeEligibilityChangedListener(const RZObject* token) {
  std::lock_guard<std::mutex> guard(lock_);
  listeners_.erase(token);
}

void EligibilityCache::ensureNotificationListener() {
  if (notifyState_) return;
  NotifyState state{notificationsQueue(), {}};
  state.token = notifyd::NotifyToken::RegisterDispatch(kr::makeString(kChangeNotification).get(), state.queue,
                                                       [this] { eligibilityChanged(); });
  state.check = notifyd::NotifyToken::RegisterCheck(kr::makeString(kChangeNotification).get());
  (void)state.check.checkValue();  // the first check answers for nothing asked yet
  // Stored last, so a failure part-way leaves notifyState_ empty and the next caller registers
  // again. A delivery that arrives early waits for the lock the caller holds.
  notifyState_.emplace(std::move(state));
  QB_LOG_DEFAULT(log(), "registered eligibility notification listener");
}

void EligibilityCache::eligibilityChanged() {
  QB_LOG_DEFAULT(log(), "eligibility changed for cache");
  std::vector<Listener> blocks;
  {
    std::lock_guard<std::mutex> guard(lock_);
    answers_.clear();
    // One change may be counted here and again by the check in cachedAnswerForDomain. That is
    // harmless, as generations are only compared for equality; the cost is at most another
    // question. Listeners are called from this path alone.
    ++generation_;
    for (const auto& [token, block] : listeners_) blocks.push_back(block);
  }
  if (blocks.empty()) return;
  // The block owns its copies and does not capture the cache, so it can run after the cache is
  // gone.
  callbacksQueue().async([blocks = std::move(blocks)] {
    for (const Listener& block : blocks) block();
  });
}

}  // namespace Quaybell

Boolean _QBServer_AcquiesceToDeputizationForDomain(uint64_t domain) {
  _QBAssertRunningInServer("_QBServer_AcquiesceToDeputizationForDomain");
  return domain == kQBEligibilityDeputizedDomain;
}
