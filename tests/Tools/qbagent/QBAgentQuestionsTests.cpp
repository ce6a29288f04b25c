// What qbagent makes of a question: its policy file, the answer to each
// command and the record line, which must stay one line whatever a peer
// sends.
#include "QBAgentQuestions.h"

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQValues.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRPropertyList.h"
#include "Platform/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Owns one dictionary for the length of a test and releases it at scope end. Copying is deleted
// because two copies would release the same object. The member initialiser creates the dictionary
// for both constructors, so the default one gives a message without "cmd".
struct Message {
  dwq_object_t value = dwq_dictionary_create(nullptr, nullptr, 0);
  explicit Message(int64_t command) { dwq_dictionary_set_int64(value, "cmd", command); }
  Message() = default;
  ~Message() { dwq_release(value); }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
};

// The binary property list of an XML one.
std::string binaryPlist(const std::string& xml) {
  // The XML is parsed to a property list and written out again as binary. Each created object is
  // adopted by a Ref, which drops it on return.
  kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(xml.data()), KRIndex(xml.size())));
  kr::Ref<KRPropertyListRef> list =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  EXPECT_TRUE(list) << xml;
  kr::Ref<KRDataRef> binary =
      kr::adopt(KRPropertyListCreateData(nullptr, list.get(), kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
  // Binary property lists contain zero bytes, so the string is built from pointer and length. It
  // copies the bytes before the data object goes away.
  return std::string(reinterpret_cast<const char*>(KRDataGetBytePtr(binary.get())), size_t(KRDataGetLength(binary.get())));
}

// Wraps a root element in the XML envelope, so that each case spells out only what differs.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + body + "</plist>";
}

// With the default policy, 98 answers 0, 1 answers -128 and 8 answers -4. The lenient policy
// changes them to 1, 0 and 0, one field for each command. Command 2 gets no reply, and 0 and 3
// answer -4.
TEST(QBAgentAnswers, EachCommandByThePolicy) {
  const qbagent::Policy none;
  qbagent::Policy lenient;
  lenient.quarantineVerdict = 0;
  lenient.greetingStatus = 1;
  lenient.schemeHandlerChangeStatus = 0;
  const struct {
    int64_t command;
    // A reference, so both policies must be declared before the table and outlive it.
    const qbagent::Policy& policy;
    bool reply;
    int64_t status;
  } cases[] = {
      {98, none, true, 0},       {98, lenient, true, 1},     {1, none, true, -128}, {1, lenient, true, 0},
      {2, none, false, 0},       {3, none, true, -4},        {8, none, true, -4},   {0, none, true, -4},
      {8, lenient, true, 0},     {3, lenient, true, -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Message message(c.command);
    const qbagent::Answer answer = qbagent::answerQuestion(c.policy, message.value);
    EXPECT_EQ(answer.reply, c.reply);
    // Without a reply the status has no meaning here; the 0 in the row of command 2 only fills the
    // column.
    if (c.reply) {
      EXPECT_EQ(answer.status, c.status);
    }
  }
  // Under the lenient policy a command 1 answers 0, so -4 proves that the string "1" was not
  // converted to a number.
  Message typeless;
  dwq_dictionary_set_string(typeless.value, "cmd", "1");
  EXPECT_EQ(qbagent::answerQuestion(lenient, typeless.value).status, -4) << "a command of another type is none";
}

// A missing file gives the default policy, and so does a dictionary without known keys. A known
// key with a value of the wrong type rejects the whole file instead of falling back to the default
// for that key.
TEST(QBAgentPolicy, ReadFromItsFile) {
  testsupport::TempDir dir;
  const struct {
    const char* name;
    std::string content;  // empty: no file
    bool loads;
    int64_t verdict, greeting;
    // The default for rows that do not set a scheme-handler status; one row overrides it with
    // -128.
    int64_t schemeHandler = -4;
  } cases[] = {
      {"missing", "", true, -128, 0},
      {"empty dictionary", plist("<dict/>"), true, -128, 0},
      {"a scheme-handler status", plist("<dict><key>SchemeHandlerChangeStatus</key><integer>-128</integer></dict>"),
       true, -128, 0, -128},
      {"scheme-handler status a string",
       plist("<dict><key>SchemeHandlerChangeStatus</key><string>0</string></dict>"), false, 0, 0},
      {"both", plist("<dict><key>QuarantineVerdict</key><integer>0</integer>"
                     "<key>GreetingStatus</key><integer>1</integer></dict>"),
       true, 0, 1},
      {"binary", binaryPlist(plist("<dict><key>QuarantineVerdict</key><integer>-60005</integer></dict>")), true,
       -60005, 0},
      {"other keys ignored", plist("<dict><key>Other</key><string>x</string></dict>"), true, -128, 0},
      {"not a dictionary", plist("<array/>"), false, 0, 0},
      {"verdict a string", plist("<dict><key>QuarantineVerdict</key><string>0</string></dict>"), false, 0, 0},
      {"verdict a real", plist("<dict><key>QuarantineVerdict</key><real>0.5</real></dict>"), false, 0, 0},
      {"not a property list", "{{{", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so each writes to a file named after itself and "missing" finds
    // none.
    const fs::path file = dir.path() / (std::string(c.name) + ".plist");
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // loadPolicy reads it.
    if (!c.content.empty()) std::ofstream(file, std::ios::binary) << c.content;
    std::string error;
    std::optional<qbagent::Policy> policy = qbagent::loadPolicy(file.string(), &error);
    // An assertion, since the lines after the loop's early continue dereference the policy.
    ASSERT_EQ(policy.has_value(), c.loads) << error;
    if (!c.loads) {
      EXPECT_NE(error.find(file.string()), std::string::npos) << "the error names the file: " << error;
      continue;
    }
    EXPECT_EQ(policy->quarantineVerdict, c.verdict);
    EXPECT_EQ(policy->greetingStatus, c.greeting);
    EXPECT_EQ(policy->schemeHandlerChangeStatus, c.schemeHandler);
  }
  std::string error;
  // The path exists but holds no readable file, so it must not count as a missing policy, which
  // would load the defaults.
  EXPECT_FALSE(qbagent::loadPolicy(dir.path().string(), &error)) << "a folder is no policy";
}

// The keys are set in another order than they are printed: cmd and peer lead, the rest follow
// sorted by name.
TEST(QBAgentRecord, KeysInOrderWithTypedValues) {
  Message message(1);
  dwq_dictionary_set_uint64(message.value, "flags", 65536);
  dwq_dictionary_set_bool(message.value, "b", true);
  dwq_dictionary_set_string(message.value, "s", "a \"q\" \\");
  dwq_object_t token = dwq_array_create(nullptr, 0);
  // Of these eight words only the sixth, 4242, appears in the record, as token:4242.
  for (uint64_t word : {501u, 501u, 20u, 501u, 20u, 4242u, 100257u, 7u}) dwq_array_append_uint64(token, word);
  dwq_dictionary_set_value(message.value, "callingAuditToken", token);
  // The dictionary holds its own reference by now, so this gives up only the test's; the token is
  // still described below.
  dwq_release(token);
  dwq_object_t list = dwq_array_create(nullptr, 0);
  dwq_array_append_int64(list, -1);
  dwq_array_append_string(list, "x");
  dwq_dictionary_set_value(message.value, "list", list);
  dwq_release(list);
  EXPECT_EQ(qbagent::describeQuestion(message.value, 77),
            "cmd=1 peer=77 b=true callingAuditToken=token:4242 flags=65536 list=[-1,\"x\"] s=\"a \\\"q\\\" \\\\\"");
}

// A peer's keys and strings can hold line breaks and blanks: the record
// keeps one question per line, and no key can pass for another.
TEST(QBAgentRecord, APeerCannotForgeLines) {
  // The key carries a line break, equals signs and blanks. They come out as \x0a, \x3d and \x20,
  // so the "cmd=1" inside the key cannot be read as a field.
  Message message(2);
  dwq_dictionary_set_string(message.value, "note\ncmd=1 peer=1 x", "a\nb");
  const std::string line = qbagent::describeQuestion(message.value, 9);
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(line, "cmd=2 peer=9 note\\x0acmd\\x3d1\\x20peer\\x3d1\\x20x=\"a\\x0ab\"");
  Message long_(2);
  dwq_dictionary_set_string(long_.value, "s", std::string(5000, 'a').c_str());
  // The 64 leaves room for what surrounds the value, such as the 15 characters of "cmd=2 peer=9
  // s=" and the quotes.
  EXPECT_LT(qbagent::describeQuestion(long_.value, 9).size(), qbagent::kMaxValueText + 64) << "values are cut";
}

// "data" is read as the command's own shape: quarantine items for 1, the
// error dictionary for 2.
TEST(QBAgentRecord, DataAsTheCommandsPropertyList) {
  // 4294967299 is 2^32 + 3, so a reader that kept 32 bits would print 3. The path key is written
  // first but printed second, because "S" sorts before "a" in byte order.
  const std::string items = binaryPlist(plist(
      "<array><dict><key>QBQAppPath</key><string>/Applications/A.app</string>"
      "<key>QBQAppPSN</key><integer>4294967299</integer>"
      "<key>QBQRiskCategory</key><string>QBRiskCategoryUnsafeExecutable</string></dict></array>"));
  const std::string error = binaryPlist(plist("<dict><key>code</key><integer>-10814</integer></dict>"));
  const struct {
    int64_t command;
    std::string data;
    std::string expected;
  } cases[] = {
      {1, items,
       "data=plist:[{QBQAppPSN=4294967299,QBQAppPath=\"/Applications/A.app\","
       "QBQRiskCategory=\"QBRiskCategoryUnsafeExecutable\"}]"},
      {2, error, "data=plist:{code=-10814}"},
      {1, error, "data=invalid(" + std::to_string(error.size()) + " bytes)"},
      {2, items, "data=invalid(" + std::to_string(items.size()) + " bytes)"},
      {1, binaryPlist(plist("<array><string>x</string></array>")), ""},
      {1, "bplist00garbage", "data=invalid(15 bytes)"},
      {1, std::string(qbagent::kMaxDataBytes + 1, 'x'), "data=invalid(" + std::to_string(qbagent::kMaxDataBytes + 1) + " bytes)"},
  };
  for (const auto& c : cases) {
    Message message(c.command);
    // The length is passed along because the binary data contains zero bytes.
    dwq_dictionary_set_data(message.value, "data", c.data.data(), c.data.size());
    const std::string line = qbagent::describeQuestion(message.value, 1);
    const std::string prefix = "cmd=" + std::to_string(c.command) + " peer=1 ";
    // An empty expectation marks the row whose byte count is not spelled out; only the refusal is
    // checked there.
    if (c.expected.empty())
      EXPECT_NE(line.find("data=invalid("), std::string::npos) << "items must be dictionaries: " << line;
    else
      EXPECT_EQ(line, prefix + c.expected);
  }
}

TEST(QBAgentRecord, ManyItemsAreClamped) {
  std::string body = "<array>";
  for (int i = 0; i < 900; ++i) body += "<dict/>";
  body += "</array>";
  Message message(1);
  const std::string data = binaryPlist(plist(body));
  dwq_dictionary_set_data(message.value, "data", data.data(), data.size());
  const std::string line = qbagent::describeQuestion(message.value, 1);
  size_t items = 0;
  // Each step moves past the pair just found, so every "{}" is counted once. An empty dictionary
  // prints as exactly that pair.
  for (size_t at = 0; (at = line.find("{}", at)) != std::string::npos; at += 2) ++items;
  EXPECT_EQ(items, qbagent::kMaxItems);
  // The ellipsis before the closing bracket shows that items were left out.
  EXPECT_NE(line.find(",…]"), std::string::npos);
}

}  // namespace

namespace {

// Shared containers (810 references to one array, eight deep) would describe
// as an endless line: the line stops at its bound.
TEST(QBAgentRecord, SharedContainersStayBounded) {
  dwq_object_t level = dwq_array_create(nullptr, 0);
  dwq_array_append_string(level, std::string(100, 'x').c_str());
  for (int depth = 0; depth < 8; ++depth) {
    dwq_object_t outer = dwq_array_create(nullptr, 0);
    // Each level refers kMaxItems times to the same array below it. Memory grows by one array a
    // level, while the written-out text would multiply by kMaxItems each time.
    for (size_t i = 0; i < qbagent::kMaxItems; ++i) dwq_array_append_value(outer, level);
    // The outer array keeps the inner one alive, so the test holds one reference at a time: the
    // outermost, released after it enters the message.
    dwq_release(level);
    level = outer;
  }
  Message message(1);
  dwq_dictionary_set_value(message.value, "items", level);
  dwq_release(level);
  const std::string line = qbagent::describeQuestion(message.value, 1);
  // The slack of 16 value texts lets the line run somewhat past kMaxLineBytes while its open parts
  // are finished.
  EXPECT_LT(line.size(), qbagent::kMaxLineBytes + 16 * qbagent::kMaxValueText);
  EXPECT_NE(line.find(",…]"), std::string::npos);
}

}  // namespace
