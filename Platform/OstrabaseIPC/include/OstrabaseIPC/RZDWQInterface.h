// RZDWQInterface.h — the table of a remote-object interface: for each
// selector, the classes each argument and each reply argument may have, and
// the handler that serves the selector.
//
// A service builds its interface once (addSelector for each selector, then
// setClasses where an argument admits more than its declared class) and
// keeps it for the life of the process; the table is then only read, from
// any thread. Changing an interface while connections use it is a
// programming error.
//
// Arguments are counted from 0 in the order of the selector's parts; reply
// arguments are the arguments of the reply block, also from 0. Every
// argument travels as an object (numbers and booleans as RZNumber) and may be
// null. A selector declared without a reply is one-way.
//
// Decoding is what keeps a peer's message honest: the receiver decodes each
// argument with that argument's set only (RZCoder.h), so an object of another
// class — also inside a collection — never reaches a handler.
#pragma once
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class RZDWQConnection;

// The decoded arguments of a call or a reply, in order.
using RZDWQArguments = std::vector<kr::Ref<const kr::Object>>;

// The reply of one incoming call. Move-only; calling it sends the reply and
// empties it, so it cannot be sent twice. In builds with assertions (no
// NDEBUG) destroying a reply that was never sent aborts, so that a handler
// that forgets its reply shows up at once. Calling an empty reply aborts.
// May be called from any thread, also after the connection has gone away
// (then nothing is sent).
//
// Streamed replies. The reply of a selector declared streamed
// (RZDWQInterface::setStreamedReply) is sent in parts: part() any number of
// times, each with one value per reply argument, then the call operator with
// the end. The caller's reply block runs once for each part, in order, and
// once more for the end; the parts travel with the end, so the caller sees
// all of them or, when one cannot be sent, only its error handler. part()
// on any other reply, or after the end, aborts.
class KR_EXPORT RZDWQReply {
 public:
  struct Sink {
    virtual void send(RZDWQArguments arguments) = 0;
    // False when the reply is not streamed.
    virtual bool sendPart(RZDWQArguments arguments) {
      (void)arguments;
      return false;
    }
    virtual ~Sink() = default;
  };
  RZDWQReply() noexcept = default;
  explicit RZDWQReply(std::unique_ptr<Sink> sink) noexcept : sink_(std::move(sink)) {}
  RZDWQReply(RZDWQReply&&) noexcept = default;
  RZDWQReply& operator=(RZDWQReply&& other) noexcept;
  RZDWQReply(const RZDWQReply&) = delete;
  RZDWQReply& operator=(const RZDWQReply&) = delete;
  ~RZDWQReply();
  explicit operator bool() const noexcept { return sink_ != nullptr; }
  void operator()(RZDWQArguments arguments);
  void part(RZDWQArguments arguments);

 private:
  std::unique_ptr<Sink> sink_;
};

// The handler of a selector: the connection the call came in on (borrowed
// for the call; retain it to keep it), the decoded arguments, and the reply
// (empty for a one-way selector). Runs on the connection's queue.
using RZDWQHandler = std::function<void(RZDWQConnection& connection, RZDWQArguments arguments, RZDWQReply reply)>;

class KR_EXPORT RZDWQInterface final : public RZObject {
  RZ_DECLARE_CLASS(RZDWQInterface);

  struct Method {
    std::string selector;
    std::vector<kr::Ref<KRSetRef>> arguments;             // allowed classes per argument
    std::optional<std::vector<kr::Ref<KRSetRef>>> reply;  // none: one-way
    RZDWQHandler handler;
    // Per reply argument: the interface of a remote object passed there
    // (null: the argument is copied). Empty when none is.
    std::vector<kr::Ref<const RZDWQInterface>> replyInterfaces;
    // The reply comes in parts, then the end (RZDWQReply::part).
    bool streamed = false;
  };

  // An empty interface named after its protocol.
  static kr::Ref<RZDWQInterface> interfaceWithProtocol(std::string_view protocolName);
  const std::string& protocolName() const noexcept { return name_; }

  // Declares a selector with the declared class of each argument (and of
  // each reply argument; std::nullopt for a one-way selector). Each
  // argument then admits exactly its declared class. Declaring a selector
  // again replaces it.
  void addSelector(std::string_view selector, std::initializer_list<const RZClass*> arguments,
                   std::optional<std::initializer_list<const RZClass*>> reply);
  // The same, for classes listed at run time (a table of requests).
  void addSelector(std::string_view selector, std::span<const RZClass* const> arguments,
                   std::optional<std::span<const RZClass* const>> reply);
  // Replaces the allowed classes of one argument of a declared selector.
  // False (and nothing changes) when the selector, the reply or the index
  // is not declared.
  bool setClasses(KRSetRef classes, std::string_view selector, size_t argumentIndex, bool ofReply);
  // Makes a reply argument a remote object of `interface`: the replying
  // handler passes an RZDWQExportedObject there (RZDWQExportedObject.h), the
  // caller's reply block receives an RZDWQRemoteObjectProxy to it. Anything
  // else there — a plain object, or an endpoint sent for it — fails the call
  // (RZCoderReadCorruptError), and an endpoint is refused where a copied
  // argument is expected unless its classes allow one. Only reply arguments
  // can be remote objects: false (and nothing changes) for `ofReply` false,
  // a null interface or an undeclared selector, reply or index.
  bool setInterface(const RZDWQInterface* interface, std::string_view selector, size_t argumentIndex, bool ofReply);
  // Makes the reply of a declared selector a streamed one (RZDWQReply::part):
  // its parts hold copied values only (no remote objects, endpoints or
  // descriptors). False (and nothing changes) for an undeclared selector, a
  // one-way one, or one with a remote-object reply argument.
  bool setStreamedReply(std::string_view selector);
  // The allowed classes of an argument (borrowed), or null.
  KRSetRef classesForSelector(std::string_view selector, size_t argumentIndex, bool ofReply) const noexcept;
  // The handler of a declared selector; false when it is not declared.
  bool setHandler(std::string_view selector, RZDWQHandler handler);

  // The method of a selector (borrowed; lives as long as the interface), or
  // null when the interface does not have it.
  const Method* method(std::string_view selector) const noexcept;

 private:
  explicit RZDWQInterface(std::string name) : name_(std::move(name)) {}
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };
  Method* find(std::string_view selector) noexcept;
  std::string name_;
  std::unordered_map<std::string, Method, Hash, std::equal_to<>> methods_;
};
