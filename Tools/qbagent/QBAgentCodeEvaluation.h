// QBAgentCodeEvaluation.h — qbagent's side of the code-evaluation UI service:
// it answers evaluations from its policy and records every message.
//
// Policy keys (in the same property list as the agent's other answers):
// "CodeEvaluationPromptResponse" (integer, the response to every prompt; 1,
// "Cancel", when absent), "CodeEvaluationHoldPrompts" (Boolean: prompts are
// recorded and never answered), "CodeEvaluationCancelProgress" (Boolean: a
// progress that starts is cancelled at once), "CodeEvaluationResults"
// (dictionary of strings, numbers and dictionaries: the results sent back
// with each answer). A known key of another type makes the policy unusable.
//
// Record lines: "ce=<selector> peer=<pid> uid=<record's user> path=<item>"
// and, for prompts, " type=<n> options=<n>"; the anchor for
// showSecurityPreferencesAnchor: as " anchor=<text>" (quoted, escaped as the
// agent's other lines are).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Kelvane/KRDictionary.h"

namespace qbagent {

struct CodeEvaluationPolicy {
  int64_t promptResponse = 1;
  bool holdPrompts = false;
  bool cancelProgress = false;
  kr::Ref<KRDictionaryRef> results;
};

// The code-evaluation keys of the policy file at `path` (empty path or no
// file: the defaults); nothing, with the reason, for keys of another type.
std::optional<CodeEvaluationPolicy> loadCodeEvaluationPolicy(const std::string& path, std::string* error);

// Serves the code-evaluation service (QBCE_SERVICE_NAME, else its default
// name) for as long as the process runs; each message's line goes to
// `record`. False when the service cannot be served.
bool serveCodeEvaluation(CodeEvaluationPolicy policy, std::function<void(std::string)> record);

}  // namespace qbagent
