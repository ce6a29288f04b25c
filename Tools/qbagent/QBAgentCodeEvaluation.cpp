// qbagent's code-evaluation service (see QBAgentCodeEvaluation.h).
#include "QBAgentCodeEvaluation.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZClass.h"
#include "OstrabaseIPC/RZDWQListener.h"
#include "Quaybell/base/QBServiceArguments.h"
#include "Quaybell/security/QBCodeEvaluation.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qbagent {

namespace {

// Answers code-evaluation requests over IPC from a policy fixed at start, and records a line for
// each request it handles. The policy is read from a property list, where a missing file means
// defaults and a malformed one is an error. The service then installs one handler per selector,
// and each handler records the request before it decides on an answer. Policy, recorder and
// handlers must be in place before the listener resumes, because requests use all three.
constexpr size_t kMaxPolicyFileBytes = 1 << 20;
// Counts input bytes, not output: an escaped byte grows to four characters, so 1024 control bytes
// become 4096 characters, plus the quotes.
constexpr size_t kMaxRecordedText = 1024;

// Text from a peer, quoted, with quotes, backslashes and control bytes
// escaped so that a line stays one line; at most kMaxRecordedText bytes.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size() && i < kMaxRecordedText; ++i) {
    // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed, pass
    // the test below 0x20 and be escaped. As it is, UTF-8 text goes through unchanged, while a
    // newline becomes \x0a.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += char(c);
    }
  }
  if (text.size() > kMaxRecordedText) out += "…";
  return out + "\"";
}

std::string pathOf(const QBCodeEvaluationInfo* info) {
  kr::Ref<KRURLRef> url = info ? info->url() : nullptr;
  // The bare dash marks a missing URL; a real path is always quoted, so the two can't be confused.
  if (!url) return "-";
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url.get(), kKRURLPOSIXPathStyle));
  return quoted(kr::utf8(path.get()));
}

using Quaybell::ServiceArguments;

std::string integerText(const ServiceArguments& arguments, size_t index) {
  return std::to_string(arguments.get<int64_t>(index).value_or(0));
}

struct Service : RZDWQListenerDelegate {
  CodeEvaluationPolicy policy;
  std::function<void(std::string)> record;
  kr::Ref<RZDWQInterface> server = QBCodeEvaluationServerInterface();
  kr::Ref<RZDWQInterface> client = QBCodeEvaluationClientInterface();

  // Builds a line such as: ce=updateProgressForInfo: peer=412 uid=501 path="/tmp/a". The process
  // identifier comes from the connection, uid and path from the peer's record. Without a usable
  // record those two fields are left out. The extra text must bring its own leading space.
  void note(RZDWQConnection& connection, const char* selector, const kr::Object* infoObject, std::string extra = {}) {
    const auto* info = rz::cast<QBCodeEvaluationInfo>(infoObject);
    std::string line = std::string("ce=") + selector + " peer=" + std::to_string(connection.processIdentifier());
    if (info) line += " uid=" + std::to_string(info->uid()) + " path=" + pathOf(info);
    record(line + extra);
  }

  void install() {
    server->setHandler("presentPromptOfType:options:info:identifier:",
                       [this](RZDWQConnection& connection, ServiceArguments arguments, RZDWQReply) {
                         note(connection, "presentPromptOfType:options:info:identifier:", arguments.object(2),
                              " type=" + integerText(arguments, 0) + " options=" + integerText(arguments, 1));
                         const auto* asked = arguments.get<const QBCodeEvaluationInfo*>(2);
                         if (policy.holdPrompts || !asked || !arguments.object(3)) return;
                         // The answer carries the asked record with the policy's results.
                         const_cast<QBCodeEvaluationInfo*>(asked)->setResults(policy.results.get());
                         kr::Ref<const kr::Object> response = kr::Ref<const kr::Object>::adopt(
                             rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &policy.promptResponse)));
                         connection.remoteObjectProxyWithErrorHandler(nullptr)->call(
                             "handlePromptResponse:info:identifier:", {response, arguments.all()[2], arguments.all()[3]});
                       });
    server->setHandler("updateQuarantineFlagsForInfo:setFlags:clearFlags:reply:",
                       [this](RZDWQConnection& connection, ServiceArguments arguments, RZDWQReply reply) {
                         note(connection, "updateQuarantineFlagsForInfo:setFlags:clearFlags:reply:", arguments.object(0),
                              " set=" + integerText(arguments, 1) + " clear=" + integerText(arguments, 2));
                         reply({});
                       });
    server->setHandler("moveItemToTrashForInfo:withReply:",
                       [this](RZDWQConnection& connection, ServiceArguments arguments, RZDWQReply reply) {
                         note(connection, "moveItemToTrashForInfo:withReply:", arguments.object(0));
                         reply({nullptr, nullptr});
                       });
    server->setHandler("showSecurityPreferencesAnchor:",
                       [this](RZDWQConnection& connection, ServiceArguments arguments, RZDWQReply) {
                         KRStringRef anchor = arguments.get<KRStringRef>(0);
                         note(connection, "showSecurityPreferencesAnchor:", nullptr,
                              " anchor=" + (anchor ? quoted(kr::utf8(anchor)) : "-"));
                       });
    for (const char* selector :
         {"registerWithQuaybellForInfo:", "updateProgressForInfo:", "closeProgressForInfo:", "moveItemToTrashForInfo:",
          "ejectVolumeForInfo:", "showOriginForInfo:", "showInPathwickForInfo:", "showInTrialwingForInfo:",
          "restoreOriginalNameAndIconForInfo:"})
      server->setHandler(selector, [this, selector](RZDWQConnection& connection, ServiceArguments arguments, RZDWQReply) {
        note(connection, selector, arguments.object(0));
      });
    server->setHandler("startProgressForInfo:",
                       [this](RZDWQConnection& connection, ServiceArguments arguments, RZDWQReply) {
                         note(connection, "startProgressForInfo:", arguments.object(0));
                         const auto* info = arguments.get<const QBCodeEvaluationInfo*>(0);
                         if (!policy.cancelProgress || !info) return;
                         connection.remoteObjectProxyWithErrorHandler(nullptr)->call(
                             "handleProgressCancelForIdentifier:",
                             {kr::Ref<const kr::Object>::retain(rz::object(info->identifier()))});
                       });
  }

  bool shouldAcceptNewConnection(RZDWQListener&, RZDWQConnection& connection) override {
    // Both interfaces are set before the connection resumes, so no message can arrive while it has
    // no handlers.
    connection.setExportedInterface(server.get());
    connection.setRemoteObjectInterface(client.get());
    connection.resume();
    return true;
  }
};

// Reads a Boolean of the policy; false when the value is there but is not one.
bool policyBoolean(KRDictionaryRef policy, const char* key, bool* out) {
  KRTypeRef value = KRDictionaryGetValue(policy, kr::constantString(key));
  // An absent key succeeds without writing, which leaves the policy's default in place.
  if (!value) return true;
  // Compares with the two Boolean constants themselves, so a number 1 or a string is refused and
  // not converted.
  if (value != kKRBooleanTrue && value != kKRBooleanFalse) return false;
  *out = value == kKRBooleanTrue;
  return true;
}

// Whether every key and value, at any depth, is a string, number or dictionary.
bool onlyResultValues(KRTypeRef value) {
  if (value == kKRBooleanTrue || value == kKRBooleanFalse) return true;  // booleans are numbers
  const KRTypeID type = KRGetTypeID(value);
  if (type == KRStringGetTypeID() || type == KRNumberGetTypeID()) return true;
  // Arrays, dates and data end here. A dictionary holding {"a": {"b": [1]}} is refused because the
  // recursion reaches the array.
  if (type != KRDictionaryGetTypeID()) return false;
  KRDictionaryRef dictionary = static_cast<KRDictionaryRef>(value);
  const size_t count = size_t(KRDictionaryGetCount(dictionary));
  std::vector<const void*> keys(count), values(count);
  KRDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  for (size_t i = 0; i < count; ++i)
    if (!onlyResultValues(keys[i]) || !onlyResultValues(values[i])) return false;
  return true;
}

}  // namespace

// An empty path or a missing file gives the default policy. Every other problem gives no policy
// and, if the caller wants it, a message that starts with the path.
std::optional<CodeEvaluationPolicy> loadCodeEvaluationPolicy(const std::string& path, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<CodeEvaluationPolicy> {
    if (error) *error = path + ": " + std::move(why);
    return std::nullopt;
  };
  CodeEvaluationPolicy policy;
  if (path.empty()) return policy;
  std::vector<uint8_t> bytes;
  // Only ENOENT counts as having no policy; a file that is there but can't be read is a failure,
  // so its settings are not silently ignored.
  if (int failure = kr::readPathBounded(path, kMaxPolicyFileBytes, bytes); failure == ENOENT)
    return policy;
  else if (failure != 0)
    return fail(std::strerror(failure));
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes.data(), static_cast<KRIndex>(bytes.size())));
  kr::Ref<KRPropertyListRef> list =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  // The null test must come first, because data that does not parse leaves no object whose type
  // could be asked for.
  if (!list || KRGetTypeID(list.get()) != KRDictionaryGetTypeID()) return fail("not a dictionary");
  KRDictionaryRef dictionary = static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(list.get()));
  KRTypeRef response = KRDictionaryGetValue(dictionary, kr::constantString("CodeEvaluationPromptResponse"));
  if (response) {
    // The tests run in this order so that the casts see only numbers. A floating-point value is
    // refused even when it is whole, such as 1.0.
    if (KRGetTypeID(response) != KRNumberGetTypeID() || KRNumberIsFloatType(static_cast<KRNumberRef>(response)) ||
        !KRNumberGetValue(static_cast<KRNumberRef>(response), kKRNumberSInt64Type, &policy.promptResponse))
      return fail("CodeEvaluationPromptResponse is not an integer");
  }
  if (!policyBoolean(dictionary, "CodeEvaluationHoldPrompts", &policy.holdPrompts))
    return fail("CodeEvaluationHoldPrompts is not a Boolean");
  if (!policyBoolean(dictionary, "CodeEvaluationCancelProgress", &policy.cancelProgress))
    return fail("CodeEvaluationCancelProgress is not a Boolean");
  if (KRTypeRef results = KRDictionaryGetValue(dictionary, kr::constantString("CodeEvaluationResults"))) {
    if (KRGetTypeID(results) != KRDictionaryGetTypeID() || !onlyResultValues(results))
      return fail("CodeEvaluationResults is not a dictionary of strings, numbers and dictionaries");
    // The dictionary belongs to the parsed list, which is released on return, so the policy takes
    // a reference of its own.
    policy.results = kr::Ref<KRDictionaryRef>::retain(static_cast<KRDictionaryRef>(results));
  }
  return policy;
}

bool serveCodeEvaluation(CodeEvaluationPolicy policy, std::function<void(std::string)> record) {
  auto service = std::make_shared<Service>();
  service->policy = std::move(policy);
  service->record = std::move(record);
  service->install();
  const char* name = std::getenv("QBCE_SERVICE_NAME");
  // An unset variable and an empty one both select the default service name.
  kr::Ref<RZDWQListener> listener =
      RZDWQListener::initWithMachServiceName(name && *name ? name : "com.orvane.stratabase.code-evaluation");
  // The delegate is set before resuming, as it is what gives a new connection its interfaces.
  listener->setDelegate(service);
  listener->resume();
  return true;
}

}  // namespace qbagent
