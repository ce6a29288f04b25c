// QBAgentQuestions.cpp — qbagent's policy, answers and record lines (see
// QBAgentQuestions.h).
#include "QBAgentQuestions.h"

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQValues.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/session/QBAgentConnection.h"
#include "System/AuditToken.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace qbagent {

namespace {

constexpr size_t kMaxPolicyBytes = 1 << 20;
// Deeper nesting is written as "…": a record line stays bounded.
constexpr unsigned kMaxDepth = 8;

kr::Ref<KRPropertyListRef> readPropertyList(const uint8_t* bytes, size_t length) {
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes, static_cast<KRIndex>(length)));
  if (!data) return nullptr;
  return kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
}

// Reads an integer of the policy; false when the value is there but is not one.
bool policyInteger(KRDictionaryRef policy, const char* key, int64_t* out) {
  KRTypeRef value = KRDictionaryGetValue(policy, kr::constantString(key));
  if (!value) return true;
  if (KRGetTypeID(value) != KRNumberGetTypeID() || KRNumberIsFloatType(static_cast<KRNumberRef>(value))) return false;
  return KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, out);
}

// Whether a line has reached its bound: shared objects of a property list
// could otherwise make a small question describe as an endless line.
bool overBudget(const std::string& out) { return out.size() >= kMaxLineBytes; }

// Appends text, escaped and quoted, at most kMaxValueText bytes of it.
void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  const bool cut = text.size() > kMaxValueText;
  for (unsigned char c : text.substr(0, kMaxValueText)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += char(c);
    }
  }
  if (cut) out += "…";
  out += '"';
}

// Appends a key: text without blanks, '=' or control characters (each
// written \xNN, as a backslash is), at most kMaxValueText bytes of it.
void appendKey(std::string& out, std::string_view key) {
  for (unsigned char c : key.substr(0, kMaxValueText)) {
    if (c <= 0x20 || c == 0x7f || c == '=' || c == '\\' || c == ',' || c == '{' || c == '}') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += char(c);
    }
  }
}

void appendHex(std::string& out, const uint8_t* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  out += '<';
  for (size_t i = 0; i < std::min(length, kMaxValueText / 2); ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  if (length > kMaxValueText / 2) out += "…";
  out += '>';
}

// Appends "[e0,e1,…]": element(i) appends the element at i; at most
// kMaxItems of `total`, and none past the line's bound.
template <class Element>
void appendElements(std::string& out, size_t total, Element element) {
  out += '[';
  const size_t count = std::min(total, kMaxItems);
  size_t i = 0;
  for (; i < count && !overBudget(out); ++i) {
    if (i) out += ',';
    element(i);
  }
  if (total > i) out += ",…";
  out += ']';
}

// Appends "{k=v,…}" in byte order of the keys: render(v) appends a value; at
// most kMaxItems of `total`, and none past the line's bound.
template <class Value, class Render>
void appendEntries(std::string& out, std::vector<std::pair<std::string, Value>>& entries, size_t total, Render render) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  size_t i = 0;
  for (; i < entries.size() && i < kMaxItems && !overBudget(out); ++i) {
    if (i) out += ',';
    appendKey(out, entries[i].first);
    out += '=';
    render(entries[i].second);
  }
  if (total > i) out += ",…";
  out += '}';
}

void appendPropertyList(std::string& out, KRTypeRef value, unsigned depth);

void appendPropertyListContainer(std::string& out, KRTypeRef value, unsigned depth) {
  const KRTypeID type = KRGetTypeID(value);
  if (type == KRArrayGetTypeID()) {
    KRArrayRef array = static_cast<KRArrayRef>(value);
    appendElements(out, size_t(KRArrayGetCount(array)),
                   [&](size_t i) { appendPropertyList(out, KRArrayGetValueAtIndex(array, KRIndex(i)), depth + 1); });
    return;
  }
  KRDictionaryRef dictionary = static_cast<KRDictionaryRef>(value);
  const KRIndex count = KRDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  KRDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  std::vector<std::pair<std::string, KRTypeRef>> entries;
  for (KRIndex i = 0; i < count; ++i) {
    const kr::String* key = kr::as<kr::String>(static_cast<KRTypeRef>(keys[size_t(i)]));
    entries.emplace_back(key ? std::string(kr::utf8(key)) : std::string("?"), static_cast<KRTypeRef>(values[size_t(i)]));
  }
  appendEntries(out, entries, entries.size(), [&](KRTypeRef v) { appendPropertyList(out, v, depth + 1); });
}

void appendPropertyList(std::string& out, KRTypeRef value, unsigned depth) {
  if (!value) {
    out += "null";
    return;
  }
  const KRTypeID type = KRGetTypeID(value);
  if (type == KRArrayGetTypeID() || type == KRDictionaryGetTypeID()) {
    if (depth >= kMaxDepth) {
      out += "…";
      return;
    }
    appendPropertyListContainer(out, value, depth);
  } else if (type == KRStringGetTypeID()) {
    appendQuoted(out, kr::utf8(static_cast<KRStringRef>(value)));
  } else if (type == KRBooleanGetTypeID()) {
    out += KRBooleanGetValue(static_cast<KRBooleanRef>(value)) ? "true" : "false";
  } else if (type == KRNumberGetTypeID()) {
    KRNumberRef number = static_cast<KRNumberRef>(value);
    char text[40];
    if (KRNumberIsFloatType(number)) {
      double d = 0;
      (void)KRNumberGetValue(number, kKRNumberDoubleType, &d);
      std::snprintf(text, sizeof text, "%g", d);
    } else {
      int64_t i = 0;
      (void)KRNumberGetValue(number, kKRNumberSInt64Type, &i);
      std::snprintf(text, sizeof text, "%" PRId64, i);
    }
    out += text;
  } else if (type == KRDataGetTypeID()) {
    KRDataRef data = static_cast<KRDataRef>(value);
    appendHex(out, KRDataGetBytePtr(data), size_t(KRDataGetLength(data)));
  } else if (type == KRDateGetTypeID()) {
    char text[40];
    std::snprintf(text, sizeof text, "date:%.3f", KRDateGetAbsoluteTime(static_cast<KRDateRef>(value)));
    out += text;
  } else {
    out += "?";
  }
}

// The "data" of a command as its own shape: the quarantine items of command
// 1 (an array of dictionaries), the error dictionary of command 2; any
// property list for the others.
void appendData(std::string& out, int64_t command, const uint8_t* bytes, size_t length) {
  kr::Ref<KRPropertyListRef> list =
      length <= kMaxDataBytes ? readPropertyList(bytes, length) : kr::Ref<KRPropertyListRef>();
  bool shaped = bool(list);
  if (shaped && command == kQBAgentCommandResolveQuarantine) {
    shaped = KRGetTypeID(list.get()) == KRArrayGetTypeID();
    if (shaped) {
      KRArrayRef items = static_cast<KRArrayRef>(static_cast<KRTypeRef>(list.get()));
      for (KRIndex i = 0, n = std::min<KRIndex>(KRArrayGetCount(items), kMaxItems); i < n && shaped; ++i)
        shaped = KRGetTypeID(KRArrayGetValueAtIndex(items, i)) == KRDictionaryGetTypeID();
    }
  } else if (shaped && command == kQBAgentCommandReportError) {
    shaped = KRGetTypeID(list.get()) == KRDictionaryGetTypeID();
  }
  if (!shaped) {
    out += "invalid(" + std::to_string(length) + " bytes)";
    return;
  }
  out += "plist:";
  appendPropertyList(out, list.get(), 0);
}

bool isAuditToken(dwq_object_t value) {
  if (dwq_get_type(value) != DWQ_TYPE_ARRAY || dwq_array_get_count(value) != 8) return false;
  for (size_t i = 0; i < 8; ++i)
    if (dwq_get_type(dwq_array_get_value(value, i)) != DWQ_TYPE_UINT64) return false;
  return true;
}

void appendValue(std::string& out, dwq_object_t value, unsigned depth) {
  const dwq_type_t type = dwq_get_type(value);
  char text[48];
  if (type == DWQ_TYPE_INT64) {
    std::snprintf(text, sizeof text, "%" PRId64, dwq_int64_get_value(value));
    out += text;
  } else if (type == DWQ_TYPE_UINT64) {
    std::snprintf(text, sizeof text, "%" PRIu64, dwq_uint64_get_value(value));
    out += text;
  } else if (type == DWQ_TYPE_BOOL) {
    out += dwq_bool_get_value(value) ? "true" : "false";
  } else if (type == DWQ_TYPE_DOUBLE) {
    std::snprintf(text, sizeof text, "%g", dwq_double_get_value(value));
    out += text;
  } else if (type == DWQ_TYPE_STRING) {
    appendQuoted(out, std::string_view(dwq_string_get_string_ptr(value), dwq_string_get_length(value)));
  } else if (type == DWQ_TYPE_DATA) {
    appendHex(out, static_cast<const uint8_t*>(dwq_data_get_bytes_ptr(value)), dwq_data_get_length(value));
  } else if (type == DWQ_TYPE_ARRAY && isAuditToken(value)) {
    audit_token_t token{};
    for (size_t i = 0; i < 8; ++i) token.val[i] = static_cast<unsigned>(dwq_array_get_uint64(value, i));
    out += "token:" + std::to_string(audit_token_to_pid(token));
  } else if (type == DWQ_TYPE_ARRAY || type == DWQ_TYPE_DICTIONARY) {
    if (depth >= kMaxDepth) {
      out += "…";
      return;
    }
    if (type == DWQ_TYPE_ARRAY) {
      appendElements(out, dwq_array_get_count(value),
                     [&](size_t i) { appendValue(out, dwq_array_get_value(value, i), depth + 1); });
    } else {
      std::vector<std::pair<std::string, dwq_object_t>> entries;
      dwq_dictionary_apply(value, [&](const char* key, dwq_object_t v) {
        entries.emplace_back(key, v);
        return true;
      });
      appendEntries(out, entries, entries.size(), [&](dwq_object_t v) { appendValue(out, v, depth + 1); });
    }
  } else {
    out += type ? dwq_type_get_name(type) : "null";
  }
}

// The command of a message; 0 when it has none of the right type.
int64_t commandOf(dwq_object_t message) {
  dwq_object_t value = dwq_dictionary_get_value(message, "cmd");
  return dwq_get_type(value) == DWQ_TYPE_INT64 ? dwq_int64_get_value(value) : 0;
}

}  // namespace

std::optional<Policy> loadPolicy(const std::string& path, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<Policy> {
    if (error) *error = path + ": " + std::move(why);
    return std::nullopt;
  };
  std::vector<uint8_t> bytes;
  if (int failure = kr::readPathBounded(path, kMaxPolicyBytes, bytes); failure == ENOENT)
    return Policy{};
  else if (failure != 0)
    return fail(std::strerror(failure));
  kr::Ref<KRPropertyListRef> list = readPropertyList(bytes.data(), bytes.size());
  if (!list) return fail("not a property list");
  if (KRGetTypeID(list.get()) != KRDictionaryGetTypeID()) return fail("not a dictionary");
  Policy policy;
  KRDictionaryRef dictionary = static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(list.get()));
  if (!policyInteger(dictionary, "QuarantineVerdict", &policy.quarantineVerdict))
    return fail("QuarantineVerdict is not an integer");
  if (!policyInteger(dictionary, "GreetingStatus", &policy.greetingStatus))
    return fail("GreetingStatus is not an integer");
  if (!policyInteger(dictionary, "SchemeHandlerChangeStatus", &policy.schemeHandlerChangeStatus))
    return fail("SchemeHandlerChangeStatus is not an integer");
  return policy;
}

Answer answerQuestion(const Policy& policy, dwq_object_t message) {
  switch (commandOf(message)) {
    case kQBAgentCommandGreeting:
      return {true, policy.greetingStatus};
    case kQBAgentCommandResolveQuarantine:
      return {true, policy.quarantineVerdict};
    case kQBAgentCommandReportError:
      return {false, 0};
    case kQBAgentCommandSetSchemeHandler:
      return {true, policy.schemeHandlerChangeStatus};
    default:
      return {true, kQBUnimplementedErr};
  }
}

std::string describeQuestion(dwq_object_t message, int64_t peerPID) {
  const int64_t command = commandOf(message);
  std::string line = "cmd=" + std::to_string(command) + " peer=" + std::to_string(peerPID);
  if (dwq_get_type(message) != DWQ_TYPE_DICTIONARY) return line;
  std::vector<std::pair<std::string, dwq_object_t>> entries;
  dwq_dictionary_apply(message, [&](const char* key, dwq_object_t value) {
    if (std::strcmp(key, "cmd") != 0) entries.emplace_back(key, value);
    return entries.size() <= kMaxItems;
  });
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t i = 0;
  for (; i < entries.size() && i < kMaxItems && !overBudget(line); ++i) {
    const auto& [key, value] = entries[i];
    line += ' ';
    appendKey(line, key);
    line += '=';
    if (key == "data" && dwq_get_type(value) == DWQ_TYPE_DATA)
      appendData(line, command, static_cast<const uint8_t*>(dwq_data_get_bytes_ptr(value)), dwq_data_get_length(value));
    else
      appendValue(line, value, 0);
  }
  if (entries.size() > i) line += " …";
  return line;
}

}  // namespace qbagent
