// quaybelld's activation tokens: 1000 (a process reads its current token),
// 1010 (it donates the token, so that another process of its session may use
// it to come forward), 1020 (is the token valid for a target process?) and
// 1030 (the token is invalidated by its identifier).
//
// A token stands for one activation of the process that read it: the daemon
// keeps the issuing process (its pid and the kernel's start time of that
// process, so that a later process given the same pid is not taken for it),
// its user and session. The dictionary handed out names the token by its
// identifier; what a peer sends back is looked up by that identifier and must
// agree with what the daemon keeps, so a forged or edited token is refused.
// A token is valid for its issuer itself; for another process only once
// donated, and only when that process is an application of the token's
// session. It ends when it is invalidated or its issuer exits. A peer sees
// only its own user's tokens (root sees all).
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQValues.h"
#include "QBSDaemon.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace qbsd {
namespace {

struct ActivationToken {
  uint32_t identifier = 0;
  QBSessionID session = 0;
  uid_t uid = 0;
  pid_t issuer = 0;
  uint64_t issuerStart = 0;  // the kernel's start time of the issuing process
  uint32_t low = 0;          // the issuer's serial number in the session, 0 when it has none
  bool donated = false;
};

// Guarded by the state's lock.
struct Tokens {
  std::map<uint32_t, ActivationToken> byIdentifier;
  uint32_t next = 1;
};

Tokens& tokens() {
  static auto* all = new Tokens;
  return *all;
}

// The start time of the process (field 22 of its stat line), 0 when it is gone.
uint64_t processStartTime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return 0;
  // The command name (field 2) is in parentheses and may hold blanks.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  uint64_t start = 0;
  for (int index = 3; index <= 22 && fields >> field; ++index)
    if (index == 22) start = std::strtoull(field.c_str(), nullptr, 10);
  return start;
}

bool issuerAlive(const ActivationToken& token) {
  return token.issuerStart != 0 && processStartTime(token.issuer) == token.issuerStart;
}

dwq_object_t tokenDictionary(const ActivationToken& token) {
  dwq_object_t dictionary = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_uint64(dictionary, "tokenIdentifier", token.identifier);
  dwq_dictionary_set_int64(dictionary, "session", token.session);
  dwq_dictionary_set_int64(dictionary, "pid", token.issuer);
  dwq_dictionary_set_uint64(dictionary, "asn", token.low);
  return dictionary;
}

bool visibleTo(const Request& request, const ActivationToken& token) {
  return token.uid == request.peer.uid || request.peer.root();
}

// The live token `identifier` names, when the peer may see it; else null,
// the request refused. An issuer that exited takes its token with it.
ActivationToken* findToken(Request& request, int64_t identifier) {
  auto it = identifier > 0 && identifier <= int64_t(UINT32_MAX) ? tokens().byIdentifier.find(uint32_t(identifier))
                                                                 : tokens().byIdentifier.end();
  if (it != tokens().byIdentifier.end() && !issuerAlive(it->second)) {
    tokens().byIdentifier.erase(it);
    it = tokens().byIdentifier.end();
  }
  if (it == tokens().byIdentifier.end() || !visibleTo(request, it->second)) {
    request.refuse(kBadArgument, "no live token of its user has that identifier");
    return nullptr;
  }
  return &it->second;
}

// The token a request carries under "token": known, live, visible and
// exactly as the daemon handed it out.
ActivationToken* carriedToken(Request& request) {
  dwq_object_t sent = dwq_dictionary_get_value(request.message, "token");
  const bool dictionary = dwq_get_type(sent) == DWQ_TYPE_DICTIONARY;
  const std::optional<int64_t> identifier = dictionary ? wholeNumber(sent, "tokenIdentifier") : std::nullopt,
                               session = dictionary ? wholeNumber(sent, "session") : std::nullopt,
                               pid = dictionary ? wholeNumber(sent, "pid") : std::nullopt,
                               low = dictionary ? wholeNumber(sent, "asn") : std::nullopt;
  if (!identifier || !session || !pid || !low) {
    request.refuse(kBadArgument, "it carries no token dictionary");
    return nullptr;
  }
  ActivationToken* token = findToken(request, *identifier);
  if (!token) return nullptr;
  if (token->session != *session || token->issuer != *pid || token->low != *low) {
    request.refuse(kBadArgument, "the token is not the one the daemon handed out");
    return nullptr;
  }
  return token;
}

void readActivationToken(Request& request) {
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  Session* session = request.callerSession();
  if (!session || !request.reply) return;
  const uint64_t start = processStartTime(request.peer.pid);
  if (start == 0) {
    request.refuse(kBadArgument, "its process's start time cannot be read");
    return;
  }
  std::shared_ptr<Application> application = state.applicationForPid(request.peer.pid);
  const uint32_t low = application && application->session == session->id ? application->low : 0;
  // A process has one current token: the one it read before, while it lasts
  // and stands for the same activation (a read in another session, or after
  // a new check-in, replaces it). So the tokens kept are bounded by the
  // processes running.
  ActivationToken* current = nullptr;
  for (auto it = tokens().byIdentifier.begin(); it != tokens().byIdentifier.end();) {
    const ActivationToken& token = it->second;
    const bool mine = token.issuer == request.peer.pid && token.issuerStart == start;
    if (!issuerAlive(token) || (mine && (token.session != session->id || token.low != low))) {
      it = tokens().byIdentifier.erase(it);
      continue;
    }
    if (mine) current = &it->second;
    ++it;
  }
  if (!current) {
    if (tokens().next == 0) tokens().next = 1;  // identifiers are never 0
    ActivationToken token{tokens().next++, session->id, request.peer.uid, request.peer.pid, start, low, false};
    current = &(tokens().byIdentifier[token.identifier] = token);
  }
  dwq_object_t dictionary = tokenDictionary(*current);
  dwq_dictionary_set_value(request.reply, "token", dictionary);
  dwq_release(dictionary);
  dwq_dictionary_set_uint64(request.reply, "tokenIdentifier", current->identifier);
  request.succeed();
}

void donateActivationToken(Request& request) {
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  ActivationToken* token = carriedToken(request);
  if (!token) return;
  token->donated = true;
  request.succeed();
}

void activationTokenValidForTarget(Request& request) {
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  ActivationToken* token = carriedToken(request);
  if (!token) return;
  const std::optional<int64_t> target = wholeNumber(request.message, "pid");
  if (!target || *target <= 0 || *target > INT32_MAX) {
    request.refuse(kBadArgument, "it names no target process");
    return;
  }
  bool valid = pid_t(*target) == token->issuer;
  if (!valid && token->donated) {
    std::shared_ptr<Application> application = state.applicationForPid(pid_t(*target));
    valid = application && application->session == token->session;
  }
  if (valid) request.succeed();
  else request.fail(kNotPermitted);  // the answer "not valid", not a refusal of the peer
}

void invalidateActivationToken(Request& request) {
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  const std::optional<int64_t> identifier = wholeNumber(request.message, "tokenIdentifier");
  if (!identifier) {
    request.refuse(kBadArgument, "it names no token identifier");
    return;
  }
  ActivationToken* token = findToken(request, *identifier);
  if (!token) return;
  tokens().byIdentifier.erase(token->identifier);
  request.succeed();
}

const bool gRegistered = registerCommands({
    {1000, &readActivationToken},
    {1010, &donateActivationToken},
    {1020, &activationTokenValidForTarget},
    {1030, &invalidateActivationToken},
});

}  // namespace
}  // namespace qbsd
