// QBAgentConnection.h — a process's connections to the UI agent (the
// per-user program that asks the user on the library's behalf), the
// greeting that admits a connection, and what travels with agent requests:
// audit tokens and preferred languages.
//
// - The agent is the service "com.orvane.stratabase.quarantine-resolver". A
//   connection is admitted only after the agent answered the greeting
//   ({"cmd": 98}) with status 0 under "com.orvane.stratabase.uiagent.status";
//   admitted connections are kept in a set (any member serves) until they
//   become invalid. In the agent itself nothing is greeted or kept.
// - Agent requests are DWQ dictionaries with an int64 "cmd": 1 quarantine
//   resolution, 2 error report, 3 remote open, 5 user access flags, 7
//   localized names, 8 scheme handler change, 10 stopped beta launch, 98 the
//   greeting.
// - An audit token travels as an array of eight uint64 values; a forwarded
//   token is honoured only from a peer that is the agent.
// - Every function is thread-safe.
#pragma once

#include "DWQ/DWQBase.h"
#include "Quaybell/base/QBBase.h"
#include "System/AuditToken.h"

#include <cstdint>

// The agent protocol's "cmd" values.
enum : int64_t {
  kQBAgentCommandResolveQuarantine = 1,
  kQBAgentCommandReportError = 2,
  kQBAgentCommandRemoteOpen = 3,
  kQBAgentCommandUserAccessFlags = 5,
  kQBAgentCommandLocalizedName = 7,
  kQBAgentCommandSetSchemeHandler = 8,
  kQBAgentCommandStoppedBetaLaunch = 10,
  kQBAgentCommandGreeting = 98,
};

QB_EXTERN_C_BEGIN

// "com.orvane.stratabase.quarantine-resolver"
QB_EXPORT extern const char* const kQBStratabaseUIAgentDWQName;
// "com.orvane.stratabase.uiagent.status": the int64 status of the agent's replies.
QB_EXPORT extern const char* const kQBAgentStatusKey;
// "com.orvane.stratabase.uiagent.localizations": the caller's languages.
QB_EXPORT extern const char* const kQBAgentLocalizationsKey;

// A greeted connection to the agent (borrowed: the set keeps it), or NULL when
// the agent cannot be reached or refused the greeting. In the agent itself a
// new connection on each call.
QB_EXPORT dwq_connection_t _QBAgentGetConnection(void);
// Sends `message` to the agent on _QBAgentGetConnection's connection and
// waits for the reply (the caller releases it); NULL without a connection.
// When the message could not leave because the agent had gone away (no
// agent took the connection again), it is sent once more on a fresh,
// greeted connection; a message the agent may have received is never sent
// twice.
QB_EXPORT dwq_object_t _QBAgentSendMessageWithReplySync(dwq_object_t message);
// In the agent itself: its anonymous listener, which _QBAgentGetConnection
// then answers, so that the session daemon hands out endpoints of it (a
// connection to a named service cannot travel). NULL forgets it.
QB_EXPORT void _QBAgentSetOwnListener(dwq_connection_t listener);
// Adopts `connection` (gives it its event handler and activates it) and
// greets the agent on it; true when it was admitted (or already was, or this
// process is the agent). A refused connection is cancelled.
QB_EXPORT bool _QBAgentSetConnection(dwq_connection_t connection);

// Adds this process's preferred localizations to the message, when it has any.
QB_EXPORT void _QBAgentMessageAddPreferredLanguages(dwq_object_t message);
// Sets `key` to the token's eight words (as uint64), when all are given.
QB_EXPORT void _QBAgentSetAuditToken(dwq_object_t message, const char* key, const audit_token_t* token);
// The token a request speaks for: the peer's own, replaced by the eight words
// under `key` only when the peer is the agent. Does nothing unless all four
// are given.
QB_EXPORT void _QBAgentGetAuditToken(dwq_connection_t connection, dwq_object_t message, const char* key,
                                     audit_token_t* out);

// The localized name of the item at `url` (owned through outName) for the
// languages (a string or an array of strings; others are ignored); 0, or the
// node's or the reading's error as a status.
QB_NODISCARD QB_EXPORT OSStatus _QBAgentCopyDisplayNameWithLanguageCode(KRURLRef url, const void* languages, KRStringRef* outName);
// Whether the URL's filename extension names a risk level of 3 or more.
QB_EXPORT bool _QBAgentCheckRiskLevelForURL(KRURLRef url);

QB_EXTERN_C_END
