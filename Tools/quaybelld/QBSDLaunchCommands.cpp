// quaybelld's commands of launch synchronisation and named connections:
// 600 (a launcher announces an application, with its audit token and
// stopped state: QBSDLaunchedProcesses.h), 610 (it waits for the
// check-in), 596 (a listener registers under a name) and 595 (a process
// asks for it).
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQDescriptors.h"
#include "DWQ/DWQValues.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "QBSDLaunchedProcesses.h"
#include "QBSDaemon.h"
#include "Quaybell/session/QBSessionProtocol.h"

#include <unistd.h>

#include <climits>

namespace qbsd {
namespace {

// Puts the converted record under "result"; false, with the reply untouched, when the conversion
// gives nothing. The caller holds the lock and has checked that there is a reply.
bool putRecord(Request& request, const Application& application) {
  dwq_object_t record = _MyKRDWQCreateDWQObjectFromKRObject(application.information.get(), DWQ_TYPE_DICTIONARY);
  if (!record) return false;
  dwq_dictionary_set_value(request.reply, "result", record);
  dwq_release(record);
  return true;
}

// Checks the process before the lock is taken, then finds or creates its record under it. The
// right to act for the process is tested first, so a refused caller changes no state.
void announceLaunchedApplication(Request& request) {
  const uint64_t pid = dwq_dictionary_get_uint64(request.message, "pid");
  // The range is tested on the 64-bit value, before any cast to pid_t: 4294967297 would otherwise
  // shrink to process 1.
  if (pid == 0 || pid > uint64_t(INT32_MAX)) {
    request.refuse(kBadArgument, "it names no process");
    return;
  }
  if (!request.mayActFor(pid_t(pid))) {
    request.refuse(kNotPermitted, "the process is another user's");
    request.crashString("quaybelld refused the announcement of a process of another user");
    return;
  }
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  Session* session = request.callerSession();
  if (!session) return;
  std::shared_ptr<Application> application = state.applicationForPid(pid_t(pid));
  if (application && application->session != session->id) {
    request.refuse(kNotPermitted, "the process runs in another session");
    return;
  }
  int64_t status = 0;
  // A check-in that came first wins: nothing of the announcement is merged, and the reply carries
  // the record with kAlreadyCheckedIn under "error" while "success" is still true.
  if (application && application->checkedIn) {
    status = kAlreadyCheckedIn;
  } else {
    if (!application) {
      uid_t uid = request.peer.uid;
      if (!processUser(pid_t(pid), uid)) {
        request.fail(kBadArgument);
        return;
      }
      const uint64_t reserved = dwq_dictionary_get_uint64(request.message, "asn");
      // A number counts only if its high half is zero and it was reserved. With 7 reserved, "asn"
      // 7 gives low 7, whereas 0x100000007 fails the first test, never reaches
      // takeReservedSerialNumber and gives 0.
      const uint32_t low = (reserved >> 32) == 0 && state.takeReservedSerialNumber(uint32_t(reserved)) ? uint32_t(reserved) : 0;
      application = state.addApplication(*session, pid_t(pid), uid, low);
    }
    dwq_object_t info = dwq_dictionary_get_value(request.message, "info");
    kr::Ref<KRTypeRef> converted = kr::adopt(_MyKRDWQCreateKRObjectFromDWQObject(info, KRDictionaryGetTypeID()));
    const auto announced = static_cast<KRDictionaryRef>(converted.get());
    // The token first, so that a stopped state the announcement clears lets
    // the very process run.
    if (announced) keepLaunchAuditToken(*application, KRDictionaryGetValue(announced, KRSTR("QBAuditToken")));
    mergeClientInformation(*application, announced);
    // Set after the merge, so that a client's own value for this key does not survive.
    KRDictionarySetValue(application->information.get(), KRSTR("QBLaunchedByQuaybell"), kKRBooleanTrue);
    kr::Ref<KRTypeRef> modifiers =
        kr::adopt(_MyKRDWQCreateKRObjectFromDWQObject(dwq_dictionary_get_value(request.message, "modifiers"), 0));
    if (modifiers) application->launchModifiers = modifiers;
    // A process may be announced again before it checks in: the record is updated each time, but
    // observers hear Launched once.
    const bool first = !application->announced;
    application->announced = true;
    if (first) state.notify(ApplicationEvent::Launched, *application);
  }
  if (!request.reply) return;
  dwq_dictionary_set_int64(request.reply, "error", status);
  if (putRecord(request, *application)) dwq_dictionary_set_bool(request.reply, "success", true);
  else request.fail(kBadArgument);
}

void waitForCheckIn(Request& request) {
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  std::shared_ptr<Application> application = state.applicationForPacked(dwq_dictionary_get_uint64(request.message, "asn"));
  if (!application) {
    request.fail(kNoSuchApplication);
    return;
  }
  if (!request.mayActFor(application->pid)) {
    request.refuse(kNotPermitted, "the application is another user's");
    return;
  }
  // Tested under the same lock as the queueing below, so a check-in made under that lock cannot
  // slip in between and leave the waiter behind.
  if (application->checkedIn) {
    request.fail(kAlreadyCheckedIn);
    return;
  }
  // Duplicated only after the refusals, because those paths would otherwise have to close the
  // descriptor. From the next line on, checkInWaiters holds it.
  const int port = dwq_dictionary_dup_port(request.message, "port");
  if (port >= 0) application->checkInWaiters.push_back(port);
  if (request.reply) dwq_dictionary_set_int64(request.reply, "error", 0);
  request.succeed();
}

// The (session, name) a named-connection request is about, and the user
// under whom the connection is kept: the one the root caller names, else the
// caller's own.
struct NamedKey {
  // Used only under the state's lock, which both callers take before namedKey and hold while they
  // use the key.
  Session* session = nullptr;
  std::string name;
  uid_t uid = 0;
};

bool namedKey(Request& request, NamedKey& key) {
  const char* name = dwq_dictionary_get_string(request.message, "connectionname");
  if (!name || !*name) {
    request.refuse(kBadArgument, "it names no connection");
    return false;
  }
  key.name = name;
  key.session = request.visibleSession(dwq_dictionary_get_int64(request.message, "connectionsessionID"));
  if (!key.session) return false;
  key.uid = request.peer.uid;
  // The type is tested so that a request without this entry keeps the peer's user instead of a
  // number read from nothing.
  if (dwq_get_type(dwq_dictionary_get_value(request.message, "connectionuid")) == DWQ_TYPE_INT64) {
    const int64_t uid = dwq_dictionary_get_int64(request.message, "connectionuid");
    // Accepts 0 to 4294967294; 4294967295 is left out because it is uid_t(-1), which names no
    // user. Naming one's own user needs no root.
    if (uid < 0 || uid > int64_t(UINT32_MAX - 1) || (uid_t(uid) != request.peer.uid && !request.peer.root())) {
      request.refuse(kNotPermitted, "it names another user");
      return false;
    }
    key.uid = uid_t(uid);
  }
  return true;
}

void registerNamedConnection(Request& request) {
  dwq_object_t endpoint = dwq_dictionary_get_value(request.message, "connectionendpoint");
  if (dwq_get_type(endpoint) != DWQ_TYPE_ENDPOINT) {
    request.refuse(kBadArgument, "it carries no connection endpoint");
    return;
  }
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  NamedKey key;
  if (!namedKey(request, key)) return;
  // Creates the entry on first use. Connections are kept by session and name, then by user, so two
  // users registering one name in a session do not replace each other.
  NamedConnection& named = state.namedConnections()[{key.session->id, key.name}][key.uid];
  // Retained before the old one is released, since registering the same endpoint again could
  // otherwise drop its last reference.
  dwq_retain(endpoint);
  dwq_release(named.endpoint);
  named = NamedConnection{key.session->id, key.name, key.uid, endpoint};
  request.succeed();
}

void copyNamedConnection(Request& request) {
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  NamedKey key;
  if (!namedKey(request, key)) return;
  auto byName = state.namedConnections().find({key.session->id, key.name});
  // count comes before the [] below, which would add an empty entry for a user who registered
  // nothing.
  if (byName == state.namedConnections().end() || !byName->second.count(key.uid)) {
    request.fail(kNoSuchApplication);
    return;
  }
  if (!request.reply) return;
  dwq_dictionary_set_value(request.reply, "connectionendpoint", byName->second[key.uid].endpoint);
  request.succeed();
}

const bool gRegistered = registerCommands({
    {595, &copyNamedConnection},
    {596, &registerNamedConnection},
    {600, &announceLaunchedApplication},
    {610, &waitForCheckIn},
});

}  // namespace
}  // namespace qbsd
