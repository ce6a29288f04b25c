// One code evaluation: its progress timing and its requests, all carried by
// the shared client manager.
#include "Quaybell/security/QBCodeEvaluation.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURLResources.h"
#include "Kelvane/KRURL.h"
#include "Log/Log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Drives one evaluation from registration to finish and decides when its progress is worth
// showing. Unit counts set by the caller go into the shared info record, and each change runs a
// timing check that may start, update or close the progress UI through the manager. Prompts and
// follow-up actions pass the same record to the manager. progressLock_ guards the timing and the
// counts, stateLock_ the manager pointer and the cancellation handler; where both are held,
// progressLock_ is taken first. After finish() the manager pointer is null and requests do
// nothing.
RZ_REGISTER_CLASS(QBCodeEvaluation, RZObject);

namespace {

const Log::Handle& ceLog() { return Log::Handle::get("com.orvane.quaybell", "code-evaluation"); }

// A progress UI appears after this long, and is updated at most this often.
constexpr double kProgressDelay = 2.0;
// Compared with a strict greater-than, so an update exactly 0.1 seconds after the last one is
// still held back.
constexpr double kProgressInterval = 0.1;

// Steady time doesn't move when the wall clock is set, so the delays below stay true.
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::atomic<QBCodeEvaluation::Clock> gClock{nullptr};

double now() {
  const QBCodeEvaluation::Clock clock = gClock.load(std::memory_order_acquire);
  return clock ? clock() : steadySeconds();
}

}  // namespace

// Replaces the time source for all evaluations; null brings the steady clock back. The release
// store pairs with the acquire load in now().
void QBCodeEvaluation::setClock(Clock clock) { gClock.store(clock, std::memory_order_release); }

// Reads a two-byte flag word at offset 8 of the info data and tests bit 0x400. The data must hold
// 8 + 2 = 10 bytes, so 9 bytes answer false. A flag word of 0x0500 answers true, 0x0100 false.
bool QBCodeEvaluation::URLHasCustomIcon(KRURLRef url) {
  if (!url) return false;
  KRTypeRef value = nullptr;
  if (!KRURLCopyResourcePropertyForKey(url, _kKRURLPathwickInfoKey, &value, nullptr) || !value) return false;
  // Adopts the copied property, so each return below releases it.
  kr::Ref<const kr::Object> held = kr::Ref<const kr::Object>::adopt(static_cast<const kr::Object*>(value));
  if (KRGetTypeID(value) != KRDataGetTypeID()) return false;
  KRDataRef data = static_cast<KRDataRef>(value);
  if (KRDataGetLength(data) < 10) return false;
  uint16_t flags = 0;
  // memcpy avoids reading a uint16_t through a pointer that may not be aligned for it.
  std::memcpy(&flags, KRDataGetBytePtr(data) + 8, sizeof flags);
  return (flags & 0x400) != 0;
}

// A fixed answer, so isRenamed() is false for every evaluation.
bool QBCodeEvaluation::URLIsRenamedApp(KRURLRef) { return false; }

bool QBCodeEvaluation::isRenamed() const { return URLIsRenamedApp(info_->url().get()); }
bool QBCodeEvaluation::hasCustomIcon() const { return URLHasCustomIcon(info_->url().get()); }

kr::Ref<KRDateRef> QBCodeEvaluation::notarizationDate() const {
  // The record stores only dates under this field.
  const kr::Ref<const kr::Object> value = info_->value(Field::notarizationDate);
  return kr::Ref<KRDateRef>(rz::handle<KRDateRef>(value.get()));
}

// Fills a fresh record and leaves the rest to initWithInfo. The user ID given here may be replaced
// there, when the manager registers the evaluation.
kr::Ref<QBCodeEvaluation> QBCodeEvaluation::initWithURL(KRURLRef url, uint32_t userID, KRURLRef displayBundleURL,
                                                        KRStringRef teamName) {
  kr::Ref<QBCodeEvaluationInfo> info = QBCodeEvaluationInfo::init();
  info->setURL(url);
  info->setUID(userID);
  (void)info->setValue(QBCodeEvaluationInfo::Field::displayBundleURL, rz::object(displayBundleURL));
  (void)info->setValue(QBCodeEvaluationInfo::Field::teamName, rz::object(teamName));
  return initWithInfo(info.get());
}

// Stands for the root directory and user 0. As 0 is below 500, registration swaps it for the
// console owner or for no user.
kr::Ref<QBCodeEvaluation> QBCodeEvaluation::init() {
  kr::Ref<KRURLRef> root = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/"), kKRURLPOSIXPathStyle, true));
  return initWithURL(root.get(), 0, nullptr, nullptr);
}

// The info must not be null, because registration reads its user ID at once. The manager keeps
// only a raw pointer to the evaluation, which is why the destructor has to unregister it.
kr::Ref<QBCodeEvaluation> QBCodeEvaluation::initWithInfo(QBCodeEvaluationInfo* info) {
  kr::Ref<QBCodeEvaluation> evaluation =
      kr::Ref<QBCodeEvaluation>::adopt(new QBCodeEvaluation(kr::Ref<QBCodeEvaluationInfo>::retain(info)));
  evaluation->manager_ = QBCodeEvaluationClientManager::sharedManager();
  evaluation->manager_->registerEvaluation(evaluation.get());
  return evaluation;
}

QBCodeEvaluation::~QBCodeEvaluation() {
  finishProgress();
  if (QBCodeEvaluationClientManager* manager = currentManager()) manager->unregisterEvaluation(this);
}

// The pointer stays usable after the lock is dropped, because the shared manager is never
// released.
QBCodeEvaluationClientManager* QBCodeEvaluation::currentManager() const {
  std::lock_guard<std::mutex> hold(stateLock_);
  return manager_;
}

bool QBCodeEvaluation::haveProgress() const {
  std::lock_guard<std::mutex> hold(progressLock_);
  return haveProgress_;
}

bool QBCodeEvaluation::lostUIConnection() const { return lostUIConnection_.load(); }
// Called by the manager while it holds its own lock. The atomic flag lets it do so without taking
// either lock of the evaluation.
void QBCodeEvaluation::setLostUIConnection() { lostUIConnection_.store(true); }

std::function<void()> QBCodeEvaluation::cancellationHandler() const {
  std::lock_guard<std::mutex> hold(stateLock_);
  return cancellationHandler_;
}

// Sets the start time from which the delay before the first progress UI is measured.
void QBCodeEvaluation::startWithCancellationHandler(std::function<void()> handler) {
  QB_LOG_DEBUG(ceLog(), "%s: info={%@}", __func__, info_.get());
  {
    std::lock_guard<std::mutex> hold(stateLock_);
    cancellationHandler_ = std::move(handler);
  }
  std::lock_guard<std::mutex> hold(progressLock_);
  haveLastUpdate_ = true;
  lastUpdate_ = now();
}

void QBCodeEvaluation::finish() {
  QB_LOG_DEBUG(ceLog(), "%s: entered", __func__);
  // Must come before the manager pointer is cleared, since closing the progress UI goes through
  // that pointer.
  finishProgress();
  QBCodeEvaluationClientManager* manager = nullptr;
  {
    std::lock_guard<std::mutex> hold(stateLock_);
    // Taken out under the lock, so a second finish() or the destructor finds null. The
    // unregistering waits until stateLock_ is free: the manager asks for the cancellation handler
    // with its own lock held, and taking the two locks in the opposite order here could deadlock.
    manager = std::exchange(manager_, nullptr);
  }
  if (manager) manager->unregisterEvaluation(this);
}

// More than one option set aborts the process. False means that the evaluation is finished or its
// user has no connection; the completion is then not called, so a caller must not wait for it.
bool QBCodeEvaluation::presentPrompt(QBCEPromptType type, QBCodeEvaluationPromptOptions options,
                                     QBCodeEvaluationPromptHandler completion) {
  if (!isOneOrNoneQBCodeEvaluationPromptOptionsSet(options)) {
    std::fprintf(stderr, "assertion failed: isOneOrNoneQBCodeEvaluationPromptOptionsSet(options)\n");
    std::abort();
  }
  kr::Ref<KRStringRef> typeName = kr::adopt(StringFromQBCEPromptType(type));
  QB_LOG_DEFAULT(ceLog(), "%s: type=%{public}@ options=%li", __func__, typeName.get(), long(options));
  {
    std::lock_guard<std::mutex> hold(progressLock_);
    // Restarts the timing at the next count change, so the time the user spends on the prompt
    // doesn't count as progress delay.
    haveLastUpdate_ = false;
  }
  QBCodeEvaluationClientManager* manager = currentManager();
  return manager && manager->presentPrompt(type, options, info_.get(), std::move(completion));
}

// True only tells that the service replied; false covers a finished evaluation, a missing
// connection and a failed call.
bool QBCodeEvaluation::setQuarantineFlags(uint32_t setFlags, uint32_t clearFlags) {
  QB_LOG_DEFAULT(ceLog(), "%s: info={%@} flagsToSet=%i flagsToClear=%i", __func__, info_.get(), int(setFlags),
                 int(clearFlags));
  QBCodeEvaluationClientManager* manager = currentManager();
  return manager && manager->updateQuarantineFlags(info_.get(), setFlags, clearFlags);
}

// Makes a method that logs and passes the info record on, and does nothing once the evaluation is
// finished.
#define QB_CE_FORWARD(name, managerCall)                             \
  void QBCodeEvaluation::name() {                                    \
    QB_LOG_DEFAULT(ceLog(), "%s: info={%@}", __func__, info_.get()); \
    if (QBCodeEvaluationClientManager* manager = currentManager())   \
      manager->managerCall(info_.get());                             \
  }
QB_CE_FORWARD(registerWithQuaybell, registerWithQuaybellForInfo)
QB_CE_FORWARD(moveItemToTrash, moveItemToTrashForInfo)
QB_CE_FORWARD(ejectVolume, ejectVolumeForInfo)
QB_CE_FORWARD(showOrigin, showOriginForInfo)
QB_CE_FORWARD(showInPathwick, showInPathwickForInfo)
QB_CE_FORWARD(showInTrialwing, showInTrialwingForInfo)
QB_CE_FORWARD(restoreOriginalNameAndIcon, restoreOriginalNameAndIconForInfo)
#undef QB_CE_FORWARD

void QBCodeEvaluation::moveItemToTrashWithReply(std::function<void(const RZError*, KRURLRef)> reply) {
  QB_LOG_DEFAULT(ceLog(), "%s: info={%@}", __func__, info_.get());
  // The reply is dropped uncalled when the evaluation is already finished.
  if (QBCodeEvaluationClientManager* manager = currentManager()) manager->moveItemToTrashForInfo(info_.get(), std::move(reply));
}

void QBCodeEvaluation::showSecurityPreferencesAnchor(KRStringRef anchor) {
  QB_LOG_DEFAULT(ceLog(), "%s: info={%@}", __func__, info_.get());
  if (QBCodeEvaluationClientManager* manager = currentManager()) manager->showSecurityPreferencesForInfo(info_.get(), anchor);
}

// The locking entry for outside callers. Code that already holds progressLock_ must call
// _finishProgress, because a std::mutex can't be locked twice by one thread.
void QBCodeEvaluation::finishProgress() {
  std::lock_guard<std::mutex> hold(progressLock_);
  _finishProgress();
}

int64_t QBCodeEvaluation::totalUnits() const {
  std::lock_guard<std::mutex> hold(progressLock_);
  return info_->totalUnits();
}

int64_t QBCodeEvaluation::completedUnits() const {
  std::lock_guard<std::mutex> hold(progressLock_);
  return info_->completedUnits();
}

void QBCodeEvaluation::setTotalUnits(int64_t value) {
  QB_LOG_DEBUG(ceLog(), "%s: value: %li", __func__, long(value));
  std::lock_guard<std::mutex> hold(progressLock_);
  info_->setTotalUnits(value);
  _refreshProgress();
}

void QBCodeEvaluation::setCompletedUnits(int64_t value) {
  QB_LOG_DEBUG(ceLog(), "%s: value: %li", __func__, long(value));
  std::lock_guard<std::mutex> hold(progressLock_);
  info_->setCompletedUnits(value);
  _refreshProgress();
}

// Runs under the progress lock.
void QBCodeEvaluation::_refreshProgress() {
  if (lostUIConnection_.load()) return;
  const double at = now();
  // The first change after a prompt or a closed UI only sets the time, so the full delay applies
  // again.
  if (!haveLastUpdate_) {
    haveLastUpdate_ = true;
    lastUpdate_ = at;
    return;
  }
  QBCodeEvaluationClientManager* manager = currentManager();
  if (!manager) return;
  const int64_t total = info_->totalUnits();
  const int64_t completed = info_->completedUnits();
  if (haveProgress_) {
    // The test for a positive total keeps a record with 0 of 0 units from counting as complete.
    if (total > 0 && completed >= total) {
      _finishProgress();
      return;
    }
    if (at - lastUpdate_ > kProgressInterval) {
      manager->updateProgress(info_.get());
      lastUpdate_ = at;
    }
    return;
  }
  // Too early a change leaves lastUpdate_ alone, so the delay runs from the start and not from the
  // latest change. Work that is already complete opens no UI.
  if (at - lastUpdate_ > kProgressDelay && completed < total) {
    manager->startProgress(info_.get());
    haveProgress_ = true;
    lastUpdate_ = at;
  }
}

// Runs under the progress lock.
void QBCodeEvaluation::_finishProgress() {
  if (!haveProgress_) return;
  if (QBCodeEvaluationClientManager* manager = currentManager()) manager->finishProgress(info_.get());
  // Both flags are cleared, so further counts begin a new cycle with its own delay.
  haveProgress_ = false;
  haveLastUpdate_ = false;
}
