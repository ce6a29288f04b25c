// QBAgentQuestions.h — what qbagent, the headless UI agent, makes of the
// questions it is sent: its policy, its answer to each command and the line
// each question adds to its record.
//
// The agent asks no user. Its answers come from a policy property list (a
// dictionary): "QuarantineVerdict" (integer, the status of every quarantine
// resolution, command 1; -128, the user refused, when absent or without a
// policy) and "GreetingStatus" (integer, the status of the greeting, command
// 98; 0, accepted, when absent) and "SchemeHandlerChangeStatus" (integer, the
// status of every request to change a URL scheme's default handler, command
// 8; -4, not carried out, when absent: the agent changes no handler itself).
// Error reports (command 2) get no reply; remote opens (command 3) go to the
// library's remote open call (Quaybell/open/QBRemoteOpenCall.h), one at a
// time off the questions' queue; every other command is answered -4 (not
// carried out here).
//
// Questions come from other processes: every value is read with its type
// checked, the "data" property list (at most kMaxDataBytes) is read only as
// the command's own shape (an array of quarantine items for 1, the error
// dictionary for 2), and at most kMaxItems items are described.
#pragma once

#include "DWQ/DWQBase.h"
#include "Quaybell/base/QBErrors.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qbagent {

inline constexpr size_t kMaxDataBytes = 1 << 20;
inline constexpr size_t kMaxItems = 810;
// A record line stops growing past this many bytes (it then ends "…").
inline constexpr size_t kMaxLineBytes = 64 * 1024;
// Longest text of one value in a record line; longer text is cut and ends "…".
inline constexpr size_t kMaxValueText = 1024;

struct Policy {
  int64_t quarantineVerdict = kQBUserCanceledErr;
  int64_t greetingStatus = 0;
  int64_t schemeHandlerChangeStatus = kQBUnimplementedErr;
};

// The policy in the property-list file at `path` (at most 1 MiB); the
// default policy when there is no such file. Nothing, with the reason in
// `error`, for a file that cannot be read, is no property list, is not a
// dictionary, or holds a known key whose value is not an integer.
std::optional<Policy> loadPolicy(const std::string& path, std::string* error);

// What to do with one question: reply with the status, or send nothing.
struct Answer {
  bool reply = false;
  int64_t status = 0;
};
Answer answerQuestion(const Policy& policy, dwq_object_t message);

// The record line of a question (without its newline): "cmd=<n> peer=<pid>"
// and then every other key of the message in byte order as key=value.
// Integers print in decimal, strings quoted with '"', '\\' and control
// characters escaped, arrays as [a,b], dictionaries as {k=v,…}; an audit
// token (eight uint64 words) as "token:<pid>"; "data" as its property list
// ("plist:" and the same forms, data as <hex>) or "invalid(<n> bytes)".
std::string describeQuestion(dwq_object_t message, int64_t peerPID);

}  // namespace qbagent
