// The interface table and the reply of an incoming call.
#include "OstrabaseIPC/RZDWQInterface.h"

#include "OstrabaseIPC/RZDWQListenerEndpoint.h"

#include <cstdio>
#include <cstdlib>

// Keeps, per selector, the classes allowed at each argument position, the optional reply and the
// handler, and gives an incoming call its one-shot reply. A selector must be declared with
// addSelector first; the setters then refine that entry and answer false when the selector or
// position does not exist. A reply is either streamed or carries remote objects, and the setters
// for the two refuse each other.
RZ_REGISTER_CLASS(RZDWQInterface, RZObject);

RZDWQReply& RZDWQReply::operator=(RZDWQReply&& other) noexcept {
  if (this != &other) {
    // Takes the old sink out first, so an unsent reply that is overwritten meets the destructor's
    // debug check at the end of this block.
    RZDWQReply dropped(std::move(*this));
    sink_ = std::move(other.sink_);
  }
  return *this;
}

RZDWQReply::~RZDWQReply() {
#ifndef NDEBUG
  if (sink_) {
    std::fputs("RZDWQReply: a reply was destroyed without being sent\n", stderr);
    std::abort();
  }
#endif
}

void RZDWQReply::operator()(RZDWQArguments arguments) {
  if (!sink_) {
    std::fputs("RZDWQReply: the reply was already sent\n", stderr);
    std::abort();
  }
  // Emptying sink_ before sending makes a second call, even one made from within send, stop at the
  // check above.
  std::unique_ptr<Sink> sink = std::move(sink_);
  sink->send(std::move(arguments));
}

// Leaves sink_ in place, so more parts can follow and the final operator() call is still due.
void RZDWQReply::part(RZDWQArguments arguments) {
  if (!sink_ || !sink_->sendPart(std::move(arguments))) {
    std::fputs(sink_ ? "RZDWQReply: a part of a reply that is not streamed\n" : "RZDWQReply: the reply was already sent\n",
               stderr);
    std::abort();
  }
}

kr::Ref<RZDWQInterface> RZDWQInterface::interfaceWithProtocol(std::string_view protocolName) {
  return kr::Ref<RZDWQInterface>::adopt(new RZDWQInterface(std::string(protocolName)));
}

// Gives each position its own one-class set: classes A, B become {A}, {B}, so B is not accepted at
// position 0.
static std::vector<kr::Ref<KRSetRef>> declaredSets(std::span<const RZClass* const> classes) {
  std::vector<kr::Ref<KRSetRef>> sets;
  sets.reserve(classes.size());
  for (const RZClass* cls : classes) sets.push_back(rz::classSet({cls}));
  return sets;
}

void RZDWQInterface::addSelector(std::string_view selector, std::initializer_list<const RZClass*> arguments,
                                 std::optional<std::initializer_list<const RZClass*>> reply) {
  // No value means a one-way selector; an empty list means a reply without arguments.
  std::optional<std::span<const RZClass* const>> replySpan;
  if (reply) replySpan = std::span<const RZClass* const>(reply->begin(), reply->size());
  addSelector(selector, std::span<const RZClass* const>(arguments.begin(), arguments.size()), replySpan);
}

void RZDWQInterface::addSelector(std::string_view selector, std::span<const RZClass* const> arguments,
                                 std::optional<std::span<const RZClass* const>> reply) {
  Method m;
  m.selector = std::string(selector);
  m.arguments = declaredSets(arguments);
  if (reply) m.reply = declaredSets(*reply);
  // Declaring a selector again replaces the whole entry, so its handler, streaming flag, reply
  // interfaces and adjusted class sets are lost.
  methods_.insert_or_assign(std::string(selector), std::move(m));
}

RZDWQInterface::Method* RZDWQInterface::find(std::string_view selector) noexcept {
  auto it = methods_.find(selector);
  return it == methods_.end() ? nullptr : &it->second;
}

const RZDWQInterface::Method* RZDWQInterface::method(std::string_view selector) const noexcept {
  return const_cast<RZDWQInterface*>(this)->find(selector);
}

bool RZDWQInterface::setClasses(KRSetRef classes, std::string_view selector, size_t argumentIndex, bool ofReply) {
  Method* m = find(selector);
  if (!m || !classes) return false;
  std::vector<kr::Ref<KRSetRef>>* sets = ofReply ? (m->reply ? &*m->reply : nullptr) : &m->arguments;
  // With two declared arguments, indexes 0 and 1 pass and 2 is refused; a one-way selector has no
  // reply sets at all.
  if (!sets || argumentIndex >= sets->size()) return false;
  (*sets)[argumentIndex] = kr::Ref<KRSetRef>::adopt(KRSetCreateCopy(nullptr, classes));
  return true;
}

// The set is borrowed from the entry and lasts until setClasses, setInterface or a new declaration
// replaces it.
KRSetRef RZDWQInterface::classesForSelector(std::string_view selector, size_t argumentIndex,
                                            bool ofReply) const noexcept {
  const Method* m = method(selector);
  if (!m) return nullptr;
  const std::vector<kr::Ref<KRSetRef>>* sets = ofReply ? (m->reply ? &*m->reply : nullptr) : &m->arguments;
  return sets && argumentIndex < sets->size() ? (*sets)[argumentIndex].get() : nullptr;
}

bool RZDWQInterface::setInterface(const RZDWQInterface* interface, std::string_view selector, size_t argumentIndex,
                                  bool ofReply) {
  Method* m = find(selector);
  if (!ofReply || !interface || !m || !m->reply || m->streamed || argumentIndex >= m->reply->size()) return false;
  // The token travels as the endpoint of the listener that serves it.
  (*m->reply)[argumentIndex] = rz::classSet({RZDWQListenerEndpoint::staticClass()});
  // Runs parallel to the reply sets; positions without a remote object stay null.
  m->replyInterfaces.resize(m->reply->size());
  m->replyInterfaces[argumentIndex] = kr::Ref<const RZDWQInterface>(interface);
  return true;
}

bool RZDWQInterface::setStreamedReply(std::string_view selector) {
  Method* m = find(selector);
  if (!m || !m->reply) return false;
  // The resized list can hold null entries, so its size alone does not show that a remote object
  // is declared.
  for (const auto& remote : m->replyInterfaces)
    if (remote) return false;
  m->streamed = true;
  return true;
}

bool RZDWQInterface::setHandler(std::string_view selector, RZDWQHandler handler) {
  Method* m = find(selector);
  if (!m) return false;
  m->handler = std::move(handler);
  return true;
}
