// QBServiceTable.h — a daemon service's interface as one table: for each
// request its selector, the class of each argument and of each reply
// argument, and the handler that serves it; and the log line of a refusal.
//
// - A service declares its own requests once, in the table it is built
//   with; a subsystem above the service adds its requests with add() when
//   the library installs its bodies (its QBBodies.h), before the service
//   starts. Adding after an interface was made from the table is a
//   programming error (assertion failure): connections already hold the
//   interfaces they were given. After that the table is only read, from any
//   thread.
// - A handler is a member function of the service or a function taking the
//   service; it runs on the caller's connection queue with the decoded
//   arguments, read as their declared classes through ServiceArguments
//   (Quaybell/base/QBServiceArguments.h; the remote-object layer has already refused
//   anything outside the declared classes), and must send its reply once (a
//   one-way request has none).
// - Classes are named by functions (RZClass::number, …) that the table asks
//   when it makes an interface, so a table may name classes registered by
//   any translation unit; Classes:: holds the getters of the common ones.
// - A request declared without a handler answers "not available": null
//   reply arguments and, where the last reply argument is an error, -4
//   (kQBUnimplementedErr) there; a one-way one is only logged. The wiring
//   check reports every such request (selectorsWithoutHandler).
// - A refusal is never silent: logRefusal names the service, the request,
//   the peer's process ID and effective user (the kernel's), and the reason.
//   refuse() is every handler's one refusal path: it logs the refusal and
//   answers the reply (when there is one) with the request's failure reply
//   carrying the refusal's error (of the OSStatus domain, made as by the
//   request, with the debug description when one is given).
// - failureReply() is the one failure reply of a request, in the shape its
//   table declares: NO (the number 0) in a first place declared a success
//   flag (Classes::success), the error in a last place declared an error,
//   null everywhere else (a value such as a unit or an answer is absent, not
//   0), so that no place carries a value of a class the request does not
//   declare there.
#pragma once

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Log/Log.h"
#include "OstrabaseIPC/RZDWQConnection.h"
#include "OstrabaseIPC/RZDWQInterface.h"
#include "QBAssertions.h"
#include "Quaybell/base/QBServiceArguments.h"
#include "Quaybell/base/QBServiceRefusals.h"
#include "Quaybell/base/QBErrors.h"
#include "QBErrors.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quaybell {

using ClassGetter = const RZClass* (*)();
using InterfaceGetter = kr::Ref<RZDWQInterface> (*)();

// The getters of the classes tables name most.
namespace Classes {
// A success flag (YES or NO) where a reply begins with one: a number on the
// wire, named apart so that the request's failure reply says NO there.
inline const RZClass* successFlag() noexcept { return RZClass::number(); }
inline constexpr ClassGetter success = &successFlag;
inline constexpr ClassGetter object = &RZClass::object;
inline constexpr ClassGetter string = &RZClass::string;
inline constexpr ClassGetter number = &RZClass::number;
inline constexpr ClassGetter data = &RZClass::data;
inline constexpr ClassGetter date = &RZClass::date;
inline constexpr ClassGetter url = &RZClass::url;
inline constexpr ClassGetter uuid = &RZClass::uuid;
inline constexpr ClassGetter array = &RZClass::array;
inline constexpr ClassGetter dictionary = &RZClass::dictionary;
inline constexpr ClassGetter set = &RZClass::set;
inline constexpr ClassGetter null = &RZClass::null;
inline constexpr ClassGetter error = &RZError::staticClass;
}  // namespace Classes

// Logs at error level "<service> refused <request> from pid <pid> (euid
// <uid>): <reason>".
void logRefusal(const Log::Handle& log, std::string_view service, std::string_view request, const RZDWQConnection& peer,
                std::string_view reason);
// The same for a peer known by its process ID and effective user is
// declared in Quaybell/base/QBServiceRefusals.h.
// The one refusal path: logs the refusal (logRefusal) and answers `reply`,
// when it has one, with `refusal`. A service's table makes the refusal reply
// of each of its requests (ServiceTable::refuse); a service without a table
// gives its own.
void refuse(const Log::Handle& log, std::string_view service, const RZDWQConnection& peer, std::string_view request,
            std::string_view reason, RZDWQReply& reply, RZDWQArguments refusal);
// The same for a peer known by its process ID and effective user (as its
// audit token names them).
void refuse(const Log::Handle& log, std::string_view service, pid_t pid, uid_t euid, std::string_view request,
            std::string_view reason, RZDWQReply& reply, RZDWQArguments refusal);

template <class Service>
struct ServiceRequest {
  using Handler =
      std::function<void(Service& service, RZDWQConnection& peer, ServiceArguments arguments, RZDWQReply reply)>;
  std::string selector;
  std::vector<ClassGetter> arguments;
  std::vector<ClassGetter> reply;
  Handler handler;
  // A one-way request has no reply: its handler gets an empty RZDWQReply.
  bool oneWay = false;
  // Arguments and reply arguments that admit more than their one class
  // above: the index and the classes (a collection's elements and keys
  // included) that replace it.
  using ClassSet = std::pair<size_t, std::vector<ClassGetter>>;
  std::vector<ClassSet> argumentClasses;
  std::vector<ClassSet> replyClasses;
  // Reply arguments sent as remote objects of an interface (the handler
  // passes an RZDWQExportedObject there): the index and the interface.
  std::vector<std::pair<size_t, InterfaceGetter>> replyInterfaces;
};

template <class Service>
class ServiceTable {
 public:
  using Request = ServiceRequest<Service>;

  // `service` names the service in refusals ("mapdb"); `protocol` is the
  // remote-object protocol name peers rely on.
  ServiceTable(std::string service, std::string protocol, std::vector<Request> requests)
      : service_(std::move(service)), protocol_(std::move(protocol)), requests_(std::move(requests)) {}
  ServiceTable(const ServiceTable&) = delete;
  ServiceTable& operator=(const ServiceTable&) = delete;

  // A higher subsystem's request; a selector added again replaces the
  // earlier request.
  void add(Request request) {
    if (used_.load(std::memory_order_acquire))
      raiseAssertionFailure("ServiceTable::add", "QBServiceTable.h",
                            "a request was added after an interface was made from the table");
    std::erase_if(requests_, [&](const Request& r) { return r.selector == request.selector; });
    requests_.push_back(std::move(request));
  }

  const std::string& serviceName() const noexcept { return service_; }
  // The selectors of the table's requests, in the order they were declared.
  std::vector<std::string> selectors() const {
    std::vector<std::string> all;
    for (const Request& request : requests_) all.push_back(request.selector);
    return all;
  }
  // The selectors of the requests declared without a handler, which answer
  // "not available" (the wiring check reports them).
  std::vector<std::string> selectorsWithoutHandler() const {
    std::vector<std::string> absent;
    for (const Request& request : requests_)
      if (!request.handler) absent.push_back(request.selector);
    return absent;
  }
  // Whether the table holds a request of `selector`.
  bool contains(std::string_view selector) const {
    for (const Request& request : requests_)
      if (request.selector == selector) return true;
    return false;
  }

  // Logs the refusal of `request` from `peer` and answers `reply` (see above).
  void refuse(const Log::Handle& log, const RZDWQConnection& peer, std::string_view request, std::string_view reason,
              RZDWQReply& reply, OSStatus status, std::string_view description = {}) const {
    refuse(log, peer, request, reason, reply,
           makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, status, std::string(request).c_str(), __LINE__,
                                           description));
  }
  // The same with the refusal's own error.
  void refuse(const Log::Handle& log, const RZDWQConnection& peer, std::string_view request, std::string_view reason,
              RZDWQReply& reply, kr::Ref<const RZError> error) const {
    Quaybell::refuse(log, service_, peer, request, reason, reply, failureReply(request, std::move(error)));
  }

  // The failure reply of `request` carrying `error` (see above); for a
  // selector the table does not hold, the error alone.
  RZDWQArguments failureReply(std::string_view request, kr::Ref<const RZError> error) const {
    const Request* found = nullptr;
    for (const Request& r : requests_)
      if (r.selector == request) found = &r;
    if (!found) return {kr::Ref<const kr::Object>(error.get())};
    RZDWQArguments reply(found->reply.size());
    if (!reply.empty() && found->reply.front() == Classes::success) {
      const int64_t no = 0;
      reply.front() = kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &no)));
    }
    if (!reply.empty() && found->reply.back()() == RZError::staticClass())
      reply.back() = kr::Ref<const kr::Object>(error.get());
    return reply;
  }

  // The interface without handlers: what a client calls through.
  kr::Ref<RZDWQInterface> makeInterface() const {
    used_.store(true, std::memory_order_release);
    kr::Ref<RZDWQInterface> interface = RZDWQInterface::interfaceWithProtocol(protocol_);
    for (const Request& request : requests_) {
      std::vector<const RZClass*> arguments = classes(request.arguments), reply = classes(request.reply);
      if (request.oneWay)
        interface->addSelector(request.selector, arguments, std::nullopt);
      else
        interface->addSelector(request.selector, arguments, std::span<const RZClass* const>(reply));
      for (const auto& [index, getters] : request.argumentClasses)
        interface->setClasses(classSet(getters).get(), request.selector, index, false);
      for (const auto& [index, getters] : request.replyClasses)
        interface->setClasses(classSet(getters).get(), request.selector, index, true);
      for (const auto& [index, getter] : request.replyInterfaces)
        interface->setInterface(getter().get(), request.selector, index, true);
    }
    return interface;
  }

  // The interface whose handlers call `service`. A call that arrives after
  // the service has gone is refused (logged) and answered with empty reply
  // arguments. `willHandle`, when given, runs on the connection's queue
  // before every handler (it may block there: later calls of that
  // connection queue up behind it).
  kr::Ref<RZDWQInterface> makeServedInterface(std::weak_ptr<Service> service, const Log::Handle& log,
                                              std::function<void()> willHandle = {}) const {
    kr::Ref<RZDWQInterface> interface = makeInterface();
    for (const Request& request : requests_) {
      interface->setHandler(request.selector, [service, &log, this, &request, willHandle](RZDWQConnection& peer,
                                                                                         RZDWQArguments arguments,
                                                                                         RZDWQReply reply) {
        if (willHandle) willHandle();
        std::shared_ptr<Service> live = service.lock();
        if (!live)
          return Quaybell::refuse(log, service_, peer, request.selector, "the service has ended", reply,
                                  RZDWQArguments(request.reply.size()));
        if (!request.handler)
          return Quaybell::refuse(log, service_, peer, request.selector, "the request is not available", reply,
                                  notAvailable(request));
        request.handler(*live, peer, ServiceArguments(std::move(arguments)), std::move(reply));
      });
    }
    return interface;
  }

 private:
  static RZDWQArguments notAvailable(const Request& request) {
    RZDWQArguments arguments(request.reply.size());
    if (!request.reply.empty() && request.reply.back()() == RZError::staticClass())
      arguments.back() = makeRZError(RZOSStatusErrorDomain, kQBUnimplementedErr, request.selector.c_str(), __LINE__);
    return arguments;
  }
  static std::vector<const RZClass*> classes(const std::vector<ClassGetter>& getters) {
    std::vector<const RZClass*> list;
    list.reserve(getters.size());
    for (ClassGetter getter : getters) list.push_back(getter());
    return list;
  }
  static kr::Ref<KRSetRef> classSet(const std::vector<ClassGetter>& getters) {
    std::vector<const void*> list;
    for (ClassGetter getter : getters) list.push_back(getter());
    return kr::adopt(KRSetCreate(nullptr, list.data(), KRIndex(list.size()), &kKRTypeSetCallBacks));
  }

  std::string service_;
  std::string protocol_;
  std::vector<Request> requests_;  // written only before the first interface is made
  mutable std::atomic<bool> used_{false};
};

}  // namespace Quaybell
