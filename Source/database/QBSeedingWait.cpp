// QBSeedingWait.cpp — the wait for the end of seeding.
#include "Quaybell/database/QBSeedingWait.h"

#include "Quaybell/base/QBDispatchUtils.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDReadServiceClient.h"
#include "Ostrabase/RZObject.h"
#include "base/NotifyToken.h"
#include "database/QBDReadServiceClient.h"
#include "database/QBDReadServiceInterface.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr uint32_t kStatusSeeded = 0x100;
constexpr double kDefaultLimit = 60;

const Log::Handle& log() { return *_QBDatabaseGetLog(); }

bool seeding(uint32_t status) { return (status & Quaybell::MapDB::kStatusSeeding) != 0; }

// Whether the daemon answered that it no longer seeds. A status request
// that got no answer (the daemon gone, stopped or busy past the reply
// limit) says nothing about seeding: _QBGetStatus would answer 0 for it,
// which reads as "not seeding".
bool answeredNotSeeding() {
  uint32_t status = 0;
  kr::Ref<const RZError> error;
  return Quaybell::MapDB::ReadClient::forDomain(nullptr).copyServerStatus(&status, &error) && !seeding(status);
}

}  // namespace

void blockWhileSeedingDatabase(double seconds) {
  double limit = std::isfinite(seconds) ? seconds : kDefaultLimit;
  if (_QBGetStatus() & kStatusSeeded) return;
  if (!seeding(_QBGetStatus())) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    limit -= 1;
  }
  if (!seeding(_QBGetStatus())) return;
  QB_LOG_DEFAULT(log(), "Waiting for Quaybell seeding, UID %d, max wait %.4f sec", int(geteuid()), limit);
  const auto start = std::chrono::steady_clock::now();
  // The token outlives the wait, which may end by the limit before the
  // handler runs; the handler completes the wait once.
  struct Wait {
    std::mutex lock;  // guards token: it is registered and cancelled under it
    Quaybell::notifyd::NotifyToken token;
    std::atomic<bool> done{false};
  };
  auto wait = std::make_shared<Wait>();
  const dispatch::Queue queue = dispatch::globalQueue(2L);
  if (limit > 0)
    Quaybell::dispatchWithTimeout(limit, queue, [wait, queue](_QBDispatchWithTimeoutCompletion completion) {
      auto finish = std::make_shared<_QBDispatchWithTimeoutCompletion>(std::move(completion));
      auto check = [wait, finish] {
        if (!answeredNotSeeding() || wait->done.exchange(true)) return;
        (*finish)(rz::object(kKRBooleanTrue), nullptr);
        std::lock_guard<std::mutex> guard(wait->lock);
        wait->token.cancel();
      };
      std::lock_guard<std::mutex> guard(wait->lock);
      wait->token = Quaybell::notifyd::NotifyToken::RegisterDispatch(
          kr::constantString(kQBNotificationDatabaseSeedingComplete), queue, check);
      // Seeding may have ended between the last question and the registration.
      queue.async(check);
    });
  {
    std::lock_guard<std::mutex> guard(wait->lock);
    wait->done = true;
    wait->token.cancel();
  }
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (seeding(_QBGetStatus()))
    QB_LOG_ERROR(log(), "Quaybell seeding did not complete after %.4f sec wait", waited);
  else
    QB_LOG_DEFAULT(log(), "Quaybell seeding complete after %.4f sec wait", waited);
}

void _QBWaitUntilSeedingComplete(double seconds) {
  char thread[32];
  snprintf(thread, sizeof thread, "%#lx", (unsigned long)pthread_self());
  QB_LOG_DEFAULT(log(), "Waiting on thread %{private}@ until Quaybell database seeding is complete.",
                 kr::makeString(thread).get());
  blockWhileSeedingDatabase(seconds);
}
