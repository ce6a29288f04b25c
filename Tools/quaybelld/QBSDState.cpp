// quaybelld's sessions and applications: records, serial numbers, the watch
// of each application's end, and the observers of changes.
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "QBSDaemon.h"
#include "Quaybell/session/QBSessionASN.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qbsd {

namespace {

// A launcher waiting for a check-in hears the result in a 28-byte message:
// a 24-byte header of zeros and the int16 status at offset 24.
void wakeWaiter(int port, int16_t status) {
  uint8_t message[28] = {};
  std::memcpy(message + 24, &status, sizeof status);
  // MSG_NOSIGNAL turns a launcher that has already gone into a failed send instead of a SIGPIPE
  // that would end the daemon, and MSG_DONTWAIT keeps a full socket from blocking the caller,
  // which holds the state's lock.
  ssize_t ignored = ::send(port, message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
  ::close(port);
}

}  // namespace

// Allocated on first use and not deleted, so static objects in other files can register observers
// in whatever order they are initialised, and handlers still running at exit find the state
// intact.
State& State::shared() {
  static State* state = new State;
  return *state;
}

// `owner` counts only when the session is made; an existing session keeps the owner it has. The
// reference stays good while other sessions are added, because std::map doesn't move its nodes.
Session& State::session(QBSessionID id, uid_t owner) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto [it, made] = sessions_.try_emplace(id);
  if (made) {
    it->second.id = id;
    it->second.owner = owner;
  }
  return it->second;
}

bool State::mayMakeSessionFor(uid_t owner) const {
  if (owner == 0) return true;
  size_t owned = 0;
  // With a cap of 32, an owner of 31 sessions ends the loop at 31 and may have another; the 32nd
  // match returns false at once.
  for (const auto& [id, session] : sessions_)
    if (session.owner == owner && ++owned >= kMaxSessionsPerUser) return false;
  return true;
}

Session* State::findSession(QBSessionID id) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

std::shared_ptr<Application> State::application(uint32_t low) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = byLow_.find(low);
  return it == byLow_.end() ? nullptr : it->second;
}

std::shared_ptr<Application> State::applicationForPid(pid_t pid) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = byPid_.find(pid);
  return it == byPid_.end() ? nullptr : it->second;
}

// The upper half selects the form: 0x100000539 splits into high 1, low 1337 and is looked up as
// process 1337, while 0x1000 has high 0 and is looked up as serial number 4096. Low values 0 to 2
// with high 0 name no application.
std::shared_ptr<Application> State::applicationForPacked(uint64_t packed) {
  const uint32_t high = uint32_t(packed >> 32), low = uint32_t(packed);
  if (high == 1) return applicationForPid(pid_t(low));
  if (high == 0 && low >= 3) return application(low);
  return nullptr;
}

uint32_t State::allocateSerialNumber() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (;;) {
    const uint32_t low = nextLow_++;
    if (nextLow_ == 0) nextLow_ = 0x1000;  // after 4 billion numbers, wrap past the special ones
    if (low >= 3 && !byLow_.count(low) && std::find(reserved_.begin(), reserved_.end(), low) == reserved_.end())
      return low;
  }
}

uint32_t State::reserveSerialNumber() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const uint32_t low = allocateSerialNumber();
  reserved_.push_back(low);
  // The 4097th outstanding reservation pushes out the oldest, and takeReservedSerialNumber then
  // refuses that number.
  if (reserved_.size() > 4096) reserved_.erase(reserved_.begin());  // launches that never came
  return low;
}

// A reservation can be taken once: success erases it, so a second attempt with the same number
// returns false.
bool State::takeReservedSerialNumber(uint32_t low) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = std::find(reserved_.begin(), reserved_.end(), low);
  if (it == reserved_.end() || byLow_.count(low)) return false;
  reserved_.erase(it);
  return true;
}

void State::noteSerialNumberInUse(uint32_t low) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Restoring 0x1005 while nextLow_ is 0x1000 moves it to 0x1006. A lower number changes nothing,
  // since allocateSerialNumber skips numbers found in byLow_ anyway.
  if (low >= nextLow_) nextLow_ = low + 1;
}

// Enters the record in the session's list and both indexes and starts the exit watch, but tells no
// observer; the caller sets the flags first and then calls notify, as restoreApplication does.
std::shared_ptr<Application> State::addApplication(Session& session, pid_t pid, uid_t uid, uint32_t low) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto application = std::make_shared<Application>();
  application->low = low ? low : allocateSerialNumber();
  application->session = session.id;
  application->pid = pid;
  application->uid = uid;
  application->information = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  kr::Ref<QBASNRef> asn = kr::adopt(_QBASNCreate(nullptr, 0, application->low));
  KRDictionarySetValue(application->information.get(), KRSTR("QBASN"), asn.get());
  const int64_t pidValue = pid;
  kr::Ref<KRNumberRef> pidNumber = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &pidValue));
  KRDictionarySetValue(application->information.get(), KRSTR("pid"), pidNumber.get());
  session.applications.push_back(application);
  byLow_[application->low] = application;
  byPid_[pid] = application;

  if (!deaths_) deaths_ = dispatch::Queue::serial("quaybelld.deaths", dispatch::QoS::UserInteractive);
  // The record owns the watch and the watch owns its handler, so a strong pointer captured here
  // would keep the record alive in a cycle.
  std::weak_ptr<Application> weak = application;
  application->exitWatch = dispatch::Source::processExit(pid, deaths_);
  if (application->exitWatch) {
    application->exitWatch.setEventHandler([this, weak] {
      if (auto app = weak.lock()) removeApplication(app, ApplicationEvent::Died);
    });
    application->exitWatch.activate();
  }
  return application;
}

void State::watchDeathPort(const std::shared_ptr<Application>& application, int port) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (application->deathPortWatch) application->deathPortWatch.cancel();  // its cancel handler closes the old port
  application->deathPort = port;
  // A negative port just ends the previous watch and leaves the application without one.
  if (port < 0) return;
  if (!deaths_) deaths_ = dispatch::Queue::serial("quaybelld.deaths", dispatch::QoS::UserInteractive);
  dispatch::Source watch = dispatch::Source::read(port, deaths_);
  std::weak_ptr<Application> weak = application;
  watch.setEventHandler([this, weak, port] {
    char byte;
    const ssize_t n = ::recv(port, &byte, 1, MSG_DONTWAIT);
    // A result of 0 means the other end hung up; that, and errors other than these two, count as
    // the end of the process.
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return;  // the holder writes nothing; ignore it
    if (auto app = weak.lock()) removeApplication(app, ApplicationEvent::Died);
  });
  // The port is closed when the cancellation has completed, not when it is requested, so the
  // source can't go on watching a descriptor number that has been reused.
  watch.setCancelHandler([port] { ::close(port); });
  application->deathPortWatch = watch;
  watch.activate();
}

// The exit watch, the death port and a quit may each report the same end. The first to get the
// lock removes the record and its reason is the one observers hear; later calls return early.
void State::removeApplication(const std::shared_ptr<Application>& application, ApplicationEvent why) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = byLow_.find(application->low);
  if (it == byLow_.end() || it->second != application) return;  // already gone
  byLow_.erase(it);
  // The entry is erased only if it still points to this record, so a newer record under the same
  // process ID keeps its place.
  if (auto p = byPid_.find(application->pid); p != byPid_.end() && p->second == application) byPid_.erase(p);
  if (Session* session = findSession(application->session)) {
    auto& list = session->applications;
    list.erase(std::remove(list.begin(), list.end(), application), list.end());
  }
  for (int port : application->checkInWaiters) ::close(port);  // the waiter sees the port invalidated
  application->checkInWaiters.clear();
  if (application->deathPortWatch) application->deathPortWatch.cancel();
  if (application->exitWatch) application->exitWatch.cancel();
  // Observers are told last, when the lists no longer hold the application, so what they build
  // from the session, such as the message to its helpers, already leaves it out.
  notify(why, *application);
}

void State::addObserver(ApplicationObserver observer) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  observers_.push_back(std::move(observer));
}

void State::notify(ApplicationEvent event, const Application& application) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (event == ApplicationEvent::CheckedIn) {
    for (int port : const_cast<Application&>(application).checkInWaiters) wakeWaiter(port, 0);
    // wakeWaiter has closed these ports; leaving them listed would make removeApplication close
    // the same numbers again, by then perhaps in use for something else.
    const_cast<Application&>(application).checkInWaiters.clear();
  }
  // Observers run under the lock and inside this loop, so one must not call addObserver, which
  // could reallocate the vector being walked.
  for (const ApplicationObserver& observer : observers_) observer(event, application);
}

void State::resetForTesting() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // removeApplication erases from byLow_, so the records are copied out first rather than removed
  // while iterating over the map. Observers stay registered and hear a Quit for each.
  std::vector<std::shared_ptr<Application>> all;
  for (auto& [low, app] : byLow_) all.push_back(app);
  for (auto& app : all) removeApplication(app, ApplicationEvent::Quit);
  sessions_.clear();
  reserved_.clear();
  for (auto& [key, byUid] : named_)
    for (auto& [uid, named] : byUid) dwq_release(named.endpoint);
  named_.clear();
  nextLow_ = 0x1000;
}

// Reads the first number of the "Uid:" line, the real user: "Uid: 1000 0 0 0" gives 1000. For a
// process that is gone the file doesn't open, the loop doesn't run, and `uid` is left untouched.
bool processUser(pid_t pid, uid_t& uid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      long real = -1;
      fields >> real;
      if (real < 0) return false;
      uid = uid_t(real);
      return true;
    }
  }
  return false;
}

}  // namespace qbsd
