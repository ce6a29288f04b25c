// QBSDaemon.h — quaybelld, the session daemon: its state (sessions and the
// applications running in them), its peers, and the table of commands.
//
// Commands. Each family of commands lives in a file of its own and registers
// its handlers once, from a static object:
//
//   void frontApplication(qbsd::Request& request) { ... }
//   const bool gRegistered = qbsd::registerCommands({{300, &frontApplication}, {310, ...}});
//
// (every .cpp of Tools/quaybelld/ but main.cpp is linked whole into the
// program and its tests, so no file needs naming anywhere). A handler reads
// the request's message with typed getters, and answers by setting keys on
// request.reply (null when the sender awaits no reply); the dispatcher sends
// the reply afterwards. request.succeed() and request.fail(error) set the
// conventional "success" and "error"; request.refuse(error, reason) is the
// one refusal path (it logs the refusal and fails the request); a lookup that
// finds nothing, or an answer "no", is a plain failure.
// request.crashString() adds a text for
// the client's crash annotation. Handlers run on the peer's serial queue, so
// one peer's requests are handled in order.
//
// State. qbsd::State::shared() holds every session and application; its lock
// (recursive) guards them all and is taken by each handler that touches
// them. Application records are made by check-in (500) or announcement (600)
// and end when their process dies (its death port hangs up or its pidfd
// reports the exit) or quits (590). Observers (addApplicationObserver) hear
// of every change with the lock held; the page and the notifications follow
// the applications through them.
//
// Trust. quaybelld believes the kernel, not messages: a check-in is the peer
// process's own unless the peer is root or runs as the user of the process it
// names; a peer sees only sessions of its own user (root sees all). In the
// instance other users reach (machine-wide, or run by root), a non-root
// peer's session is the one the kernel gives it (its audit token's); it may
// name another only when entitled, and then only a session of its own user
// that exists already.
#pragma once

#include "DWQ/DWQBase.h"
#include "Dispatch/Queue.h"
#include "Dispatch/Source.h"
#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/session/QBSessionASN.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qbsd {

// Status codes the daemon answers with.
enum : int64_t {
  kNotPermitted = kQBPermissionErr,
  kBadArgument = kQBParamErr,
  kNotCarriedOut = kQBUnimplementedErr,
  kNoSuchApplication = kQBProcessNotFoundErr,
  kAlreadyCheckedIn = kQBSessionAlreadyCheckedInErr,
};

// One client connection. Its identity is the kernel's.
struct Peer {
  dwq_connection_t connection = nullptr;  // borrowed; null in tests of the decoder
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // The session the peer greeted with (command 100); 0 before.
  QBSessionID greetedSession = 0;
  // The session the kernel puts the peer in (its audit token's session
  // word); 0 when unknown.
  QBSessionID kernelSession = 0;
  bool root() const { return uid == 0; }
  // Whether the peer's sessions are the kernel's rather than the numbers its
  // messages name: a non-root peer of an instance other users reach.
  bool sessionFromKernel() const;
  // The peer's own session: the kernel's, or the one it greeted with.
  QBSessionID ownSession() const { return sessionFromKernel() ? kernelSession : greetedSession; }
};

struct Application {
  uint32_t low = 0;  // the serial number is (0, low)
  QBSessionID session = 0;
  pid_t pid = 0;
  uid_t uid = 0;
  // The session's record of the application: what it checked in with, and
  // "QBASN", "pid", "ApplicationType".
  kr::Ref<KRMutableDictionaryRef> information;
  kr::Ref<KRTypeRef> launchModifiers;  // posted with 380, null when none
  bool checkedIn = false;
  bool ready = false;
  bool announced = false;  // told of by a launcher (600) before it checked in
  // Watches of the process's end.
  int deathPort = -1;
  dispatch::Source deathPortWatch;
  dispatch::Source exitWatch;
  // Ports of launchers waiting for the check-in (610).
  std::vector<int> checkInWaiters;

  uint64_t packedASN() const { return low; }
};

// A listener registered under a name (596), handed out as an endpoint (595).
struct NamedConnection {
  QBSessionID session = 0;
  std::string name;
  uid_t uid = 0;
  dwq_object_t endpoint = nullptr;  // retained
};

struct Session {
  QBSessionID id = 0;
  uid_t owner = 0;
  // In launch order.
  std::vector<std::shared_ptr<Application>> applications;
};

enum class ApplicationEvent { Launched, CheckedIn, Ready, InformationChanged, Quit, Died };
using ApplicationObserver = std::function<void(ApplicationEvent event, const Application& application)>;

class State {
 public:
  static State& shared();

  std::recursive_mutex& lock() { return lock_; }

  // The session `id`, made (owned by `owner`) when it does not exist yet.
  Session& session(QBSessionID id, uid_t owner);
  Session* findSession(QBSessionID id);
  // A login user has a handful of sessions; a peer that names one fresh
  // number after another would otherwise make a session, its page (a memfd)
  // and its settings for each, without end. A non-root user may own this
  // many; root is not capped.
  static constexpr size_t kMaxSessionsPerUser = 32;
  // Whether `owner` may be given one more session (lock held).
  bool mayMakeSessionFor(uid_t owner) const;
  const std::map<QBSessionID, Session>& sessions() const { return sessions_; }

  std::shared_ptr<Application> application(uint32_t low);
  std::shared_ptr<Application> applicationForPid(pid_t pid);
  // (1, pid) or (0, low), packed.
  std::shared_ptr<Application> applicationForPacked(uint64_t packed);

  // A new application record in `session` (a new serial number unless
  // `low` is a reserved one), watched for the death of its process.
  std::shared_ptr<Application> addApplication(Session& session, pid_t pid, uid_t uid, uint32_t low = 0);
  // Ends the record: waiters released, watches cancelled, observers told.
  void removeApplication(const std::shared_ptr<Application>& application, ApplicationEvent why);
  // Watches the death port (one end of the client's socket pair, taken over).
  void watchDeathPort(const std::shared_ptr<Application>& application, int port);

  uint32_t allocateSerialNumber();
  // A number for an application about to be launched (120), kept free until
  // its announcement or check-in takes it.
  uint32_t reserveSerialNumber();
  // A number handed out by 120 that no application uses yet.
  bool takeReservedSerialNumber(uint32_t low);
  // Keeps later numbers above `low` (restored records).
  void noteSerialNumberInUse(uint32_t low);

  std::map<std::pair<QBSessionID, std::string>, std::map<uid_t, NamedConnection>>& namedConnections() {
    return named_;
  }

  void addObserver(ApplicationObserver observer);
  void notify(ApplicationEvent event, const Application& application);

  // Tests: forget everything.
  void resetForTesting();

 private:
  State() = default;
  // Guards every field below; each handler that touches the state holds it, and observers hear of a
  // change with it held.
  std::recursive_mutex lock_;
  std::map<QBSessionID, Session> sessions_;
  std::map<uint32_t, std::shared_ptr<Application>> byLow_;
  std::map<pid_t, std::shared_ptr<Application>> byPid_;
  std::vector<uint32_t> reserved_;
  uint32_t nextLow_ = 0x1000;
  std::map<std::pair<QBSessionID, std::string>, std::map<uid_t, NamedConnection>> named_;
  std::vector<ApplicationObserver> observers_;
  dispatch::Queue deaths_;
};

inline void addApplicationObserver(ApplicationObserver observer) { State::shared().addObserver(std::move(observer)); }

// One request being handled.
struct Request {
  dwq_object_t message = nullptr;  // borrowed
  Peer& peer;
  int64_t command = 0;
  // The message's "session" as sent (never trusted by itself).
  int64_t requestedSession = 0;
  dwq_object_t reply = nullptr;  // borrowed; null when no reply is awaited
  // Set by a handler that keeps the reply (retained, with the peer's
  // connection) to send it later itself; the dispatcher then sends nothing.
  bool replyDeferred = false;

  // The session the request is about: the message's "session", or for the
  // caller's own (negative) forms the one the peer greeted with; made when
  // new. Null, with the refusal set on the reply, when the peer may not see
  // it or none can be told. Lock the state around it and its use.
  Session* callerSession();
  // The same for a session the message names elsewhere (0: the caller's).
  // A peer whose sessions are the kernel's gets -54 for a number other than
  // its own, unless it holds the entitlement to act in other sessions and
  // the number names an existing session of its user.
  Session* visibleSession(int64_t id);
  // Whether the peer may see the session (its user's, or any for root), and
  // an application of it.
  bool maySee(const Session& session) const { return peer.root() || session.owner == peer.uid; }
  bool maySee(const Application& application) const;
  // Whether the peer may act for the process `pid`: its own, or root, or a
  // process of the peer's user.
  bool mayActFor(pid_t pid) const;

  void succeed();
  void fail(int64_t error);
  // The one refusal path: logs "quaybelld refused command <n> from pid <pid>
  // (euid <uid>): <reason>" and fails the request with `error`.
  void refuse(int64_t error, std::string_view reason);
  void crashString(const std::string& text);
};

// A whole number of a message dictionary: an int64, or a uint64 that fits one
// (a small unsigned number may come back signed through a client's property
// list, and the other way round); empty for anything else or nothing.
std::optional<int64_t> wholeNumber(dwq_object_t dictionary, const char* key);

using CommandHandler = void (*)(Request& request);
// Adds handlers to the table; a number registered twice stops the program
// at once (a merge that lost a family's edit must not pass silently).
bool registerCommands(std::initializer_list<std::pair<int64_t, CommandHandler>> handlers);
CommandHandler handlerFor(int64_t command);

// Handles one message of a peer: decodes the command, finds its handler and
// lets it answer into `reply` (may be null). An unknown command, or a message
// that is not a dictionary with an int64 "command", is answered with
// "success" false and error -4 (-50 for the malformed one). False when the
// handler deferred its reply.
bool dispatchMessage(Peer& peer, dwq_object_t message, dwq_object_t reply);

// Parts of the greeting (100) that other families add: they set their keys
// on the reply.
using GreetingContributor = std::function<void(Request& request)>;
void addGreetingContributor(GreetingContributor contributor);
void contributeToGreeting(Request& request);

// The service: listens on `name` (privileged: the system's instance) and
// serves every peer. False when the name cannot be listened on, with the
// reason in `why` (another process listens on it, its folder is not usable).
bool startService(const char* name, bool privileged, std::string* why);

// Whether this instance is one that other users reach: the machine-wide one,
// or one run by root (whose services live in the system's folder). Set by
// startService; tests of the decoder set it themselves.
bool servesOtherUsers();
void setServesOtherUsers(bool serves);

// The real user of a process from the kernel; false when it is gone.
bool processUser(pid_t pid, uid_t& uid);

}  // namespace qbsd
