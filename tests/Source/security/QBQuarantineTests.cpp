// Quarantine properties on real files, folders and this process: round
// trips, records written by other programs, the serialised form, and when
// quarantine is ignored.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "Kelvane/KRArray.h"
#include "Support/FreshProcess.h"
#include "Kelvane/KRHex.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/security/QBQuarantine.h"
#include "System/Quarantine.h"
#include "filesystem/FSNode.h"
#include "security/QBQuarantine.h"
#include "security/QuarantineEventDB.h"
#include "tables/QBSecurityServices.h"
#include "Source/security/SecurityTestSupport.h"
#include "Support/RunSelf.h"
#include "Source/database/DaemonProcessSupport.h"
#include "System/StoppedSpawn.h"

using namespace sectest;

namespace {

// The node is returned as an owning reference. In nodeOf(path).get() the temporary keeps it alive
// until the end of the full expression, long enough for one call but not for storing the bare
// pointer.
kr::Ref<FSNode> nodeOf(const std::string& path) {
  return FSNode::nodeWithFileSystemRepresentation(path.c_str(), 0, nullptr);
}

// The status starts at -1, so a Read that was never filled cannot pass for a successful one.
struct Read {
  OSStatus status = -1;
  bool quarantined = false;
  kr::Ref<KRDictionaryRef> properties;
};
Read readNode(const std::string& path) {
  Read r;
  // Starts as true, so a false answer can only come from the call itself.
  Boolean quarantined = true;
  KRDictionaryRef properties = nullptr;
  r.status = _QBCopyNodeQuarantineProperties(nodeOf(path).get(), &quarantined, &properties);
  r.quarantined = quarantined;
  // The returned dictionary belongs to the caller, and adopting it releases it together with the
  // Read. If the call gives none, the reference is simply null.
  r.properties = kr::adopt(properties);
  return r;
}

// The stored event of an identifier.
kr::Ref<KRMutableDictionaryRef> storedEvent(const std::string& identifier) {
  // The dictionary is both question and answer: it goes in with the identifier alone and the
  // lookup adds the event's other properties to it. When nothing is found the identifier is all it
  // holds, so a check on another key sees an absent value.
  kr::Ref<KRMutableDictionaryRef> p = dictionary();
  setText(p.get(), "QBQuarantineEventIdentifier", identifier);
  Quaybell::security::QuarantineEventDB db;
  (void)db.getEventProperties(p.get());
  return p;
}

// Writes a raw record, as another program would.
void writeRecord(const std::string& path, uint32_t flags, const std::string& agent, const char* metadata) {
  // Goes past the library and sets the extended attribute directly, so no event is stored for the
  // identifier and nothing is filled in by default.
  sys::QuarantineRecord record;
  record.flags = flags;
  record.timestamp = 1700000000;
  record.identifier = agent;
  // Null metadata leaves hasMetadata unset, which is a different record from one with empty
  // metadata. The row for a sandboxed writer without metadata depends on this.
  if (metadata) {
    record.hasMetadata = true;
    record.metadata.assign(metadata, metadata + std::strlen(metadata));
  }
  const std::string text = sys::serializeQuarantineRecord(record);
  // A failed ASSERT returns from this helper only; the calling test goes on with a file that has
  // no record.
  ASSERT_EQ(::setxattr(path.c_str(), sys::kQuarantineAttributeName, text.data(), text.size(), 0), 0);
}

class QuarantineTest : public ::testing::Test {
 protected:
  // The decision whether to ignore quarantine is remembered for the whole process. It is cleared
  // before and after each test, so a preference tried in one cannot decide another.
  QuarantineTest() { Quaybell::security::resetIgnoreQuarantineForTesting(); }
  ~QuarantineTest() override { Quaybell::security::resetIgnoreQuarantineForTesting(); }
  SecurityRoot root_;
};

TEST_F(QuarantineTest, FileRoundTrips) {
  // The origin has to be a real file, as the first origin row expects its bookmark to resolve back
  // to this very path.
  const std::string origin = root_.tree().file("origin/page.html", "<html>");
  struct Case {
    const char* name;
    std::function<void(KRMutableDictionaryRef)> given;
    // Gets both sides of the join: what reading the file gives, and the stored event that the
    // file's identifier leads to.
    std::function<void(KRDictionaryRef read, KRDictionaryRef stored)> check;
  };
  const Case cases[] = {
      {"missing agent, time and event identifier are filled in",
       [](KRMutableDictionaryRef) {},
       [](KRDictionaryRef read, KRDictionaryRef stored) {
         // With no agent given, the name of the running program is used, so this text has to
         // follow any renaming of the test binary.
         EXPECT_EQ(textOf(read, "QBQuarantineAgentName"), "test_Source_security");
         const std::optional<double> time = dateOf(read, "QBQuarantineTimeStamp");
         // Leaves only this lambda when it fails; it is needed because the next line dereferences
         // the value.
         ASSERT_TRUE(time);
         EXPECT_NEAR(*time, KRAbsoluteTimeGetCurrent(), 5);
         // The generated value cannot be known in advance, so only its length is checked.
         EXPECT_EQ(textOf(read, "QBQuarantineEventIdentifier").size(), 36u);
         EXPECT_EQ(textOf(stored, "QBQuarantineAgentName"), "test_Source_security");
       }},
      {"an explicit event identifier is kept in the record and the event",
       [](KRMutableDictionaryRef p) {
         setText(p, "QBQuarantineEventIdentifier", "EVENT-1");
         setText(p, "QBQuarantineAgentName", "Browser");
         setText(p, "QBQuarantineAgentBundleIdentifier", "org.sample.browser");
         // The fraction is chosen on purpose: the record keeps whole seconds only, so .75 can come
         // back only by way of the stored event.
         setDate(p, "QBQuarantineTimeStamp", 600000000.75);
       },
       [](KRDictionaryRef read, KRDictionaryRef stored) {
         EXPECT_EQ(textOf(read, "QBQuarantineEventIdentifier"), "EVENT-1");
         EXPECT_EQ(textOf(read, "QBQuarantineAgentName"), "Browser");
         EXPECT_EQ(textOf(read, "QBQuarantineAgentBundleIdentifier"), "org.sample.browser");
         // The stored event's exact time wins over the record's whole seconds.
         EXPECT_EQ(dateOf(read, "QBQuarantineTimeStamp"), 600000000.75);
         EXPECT_EQ(textOf(stored, "QBQuarantineEventIdentifier"), "EVENT-1");
       }},
      {"a type is stored by its number and read back by its name",
       [](KRMutableDictionaryRef p) { setText(p, "QBQuarantineType", "QBQuarantineTypeSkyhand"); },
       [](KRDictionaryRef read, KRDictionaryRef stored) {
         // The name is turned into a number on writing and back on reading. The event holds 6 and
         // no caller of the read sees that number.
         EXPECT_EQ(textOf(read, "QBQuarantineType"), "QBQuarantineTypeSkyhand");
         EXPECT_EQ(get(read, "QBQuarantineTypeNumber"), nullptr);
         EXPECT_EQ(fstest::intOf(get(stored, "QBQuarantineTypeNumber")), 6);
       }},
      {"a type outside the table is not stored",
       [](KRMutableDictionaryRef p) { setText(p, "QBQuarantineType", "QBQuarantineTypeCarrierPigeon"); },
       [](KRDictionaryRef read, KRDictionaryRef stored) {
         // A name that has no number is dropped without failing the write, so neither the event
         // nor the read shows a trace of it.
         EXPECT_EQ(get(read, "QBQuarantineType"), nullptr);
         EXPECT_EQ(get(stored, "QBQuarantineTypeNumber"), nullptr);
       }},
      {"a file origin comes back resolved from its bookmark",
       [&](KRMutableDictionaryRef p) { set(p, "QBQuarantineOriginURL", fstest::fileURL(origin).get()); },
       [&](KRDictionaryRef read, KRDictionaryRef stored) {
         KRTypeRef url = get(read, "QBQuarantineOriginURL");
         // The kind is checked before the cast below, since the dictionary hands out untyped
         // values.
         ASSERT_TRUE(url && KRGetTypeID(url) == KRURLGetTypeID());
         kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(static_cast<KRURLRef>(url), kKRURLPOSIXPathStyle));
         EXPECT_EQ(fstest::text(path.get()), origin);
         // The bookmark is an inner detail of the stored event: the read replaces it by the
         // resolved URL and does not pass it on.
         EXPECT_EQ(get(read, "QBQuarantineOriginAlias"), nullptr);
         EXPECT_NE(get(stored, "QBQuarantineOriginAlias"), nullptr);
       }},
      {"a web origin is not stored and does not come back",
       [](KRMutableDictionaryRef p) { setText(p, "QBQuarantineOriginURL", "https://example.org/a.zip"); },
       [](KRDictionaryRef read, KRDictionaryRef stored) {
         // No bookmark exists for an origin that is no file, so there is nothing from which the
         // read could rebuild the URL.
         EXPECT_EQ(get(read, "QBQuarantineOriginURL"), nullptr);
         EXPECT_EQ(get(stored, "QBQuarantineOriginAlias"), nullptr);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file for each row, so no record written by one row is still there for the next.
    const std::string file = root_.tree().file("downloads/item" + std::to_string(n++) + ".zip");
    kr::Ref<KRMutableDictionaryRef> given = dictionary();
    c.given(given.get());
    ASSERT_EQ(_QBSetNodeQuarantineProperties(nodeOf(file).get(), true, given.get()), 0);
    const Read r = readNode(file);
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(r.quarantined);
    EXPECT_TRUE(KRBooleanGetValue(static_cast<KRBooleanRef>(get(r.properties.get(), "QBQuarantineIsOwnedByCurrentUser"))));
    // The event is looked up by the identifier that came back from the file, not by the one given.
    // The check therefore also shows that the record and the event are joined.
    c.check(r.properties.get(), storedEvent(textOf(r.properties.get(), "QBQuarantineEventIdentifier")).get());
  }
}

TEST_F(QuarantineTest, RemovingAndAbsentQuarantine) {
  const std::string file = root_.tree().file("a.txt");
  Read r = readNode(file);
  // An item without a record is an ordinary success, with false and an empty dictionary rather
  // than null.
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.quarantined);
  ASSERT_TRUE(r.properties);
  EXPECT_EQ(KRDictionaryGetCount(r.properties.get()), 0);

  // Null properties are allowed when setting: everything is then filled in by default.
  ASSERT_EQ(_QBSetNodeQuarantineProperties(nodeOf(file).get(), true, nullptr), 0);
  EXPECT_TRUE(readNode(file).quarantined);
  // Setting to false removes the record, so the read afterwards is the same as for a file that
  // never had one.
  ASSERT_EQ(_QBSetNodeQuarantineProperties(nodeOf(file).get(), false, nullptr), 0);
  r = readNode(file);
  EXPECT_FALSE(r.quarantined);
  EXPECT_EQ(KRDictionaryGetCount(r.properties.get()), 0);

  EXPECT_EQ(_QBCopyNodeQuarantineProperties(nullptr, nullptr, nullptr), -50);
  EXPECT_EQ(_QBSetNodeQuarantineProperties(nullptr, true, nullptr), -50);
  // Either out-pointer may be left out.
  EXPECT_EQ(_QBCopyNodeQuarantineProperties(nodeOf(file).get(), nullptr, nullptr), 0);
  // A missing item is a failure of its own, not "not quarantined".
  EXPECT_NE(_QBSetNodeQuarantineProperties(nodeOf(root_.tree().path("missing")).get(), true, nullptr), 0);
}

TEST_F(QuarantineTest, RecordsWrittenByOtherPrograms) {
  struct Case {
    const char* name;
    // The 0x40 bit is what separates the first row from those with 0x1: the item no longer counts
    // as quarantined, yet its properties can still be read.
    uint32_t flags;
    const char* metadata;
    bool quarantined;
    const char* eventIdentifier;  // null: none
    const char* type;             // null: none
  };
  // The identifier is the metadata up to the first ';' or '|', so "E3;more text" gives "E3" and
  // ";E5" gives none, not "E5". The sandboxed type is reported for flag 0x2 only when the record
  // has no metadata.
  const Case cases[] = {
      {"approved by the user: not quarantined, properties still read", 0x41, "E1", false, "E1", nullptr},
      {"sandboxed writer without metadata", 0x2, nullptr, true, nullptr, "QBQuarantineTypeSandboxed"},
      {"sandboxed writer with metadata", 0x2, "E2", true, "E2", nullptr},
      {"identifier before a semicolon", 0x1, "E3;more text", true, "E3", nullptr},
      {"identifier before a bar", 0x1, "E4|more", true, "E4", nullptr},
      {"nothing before the first separator", 0x1, ";E5", true, nullptr, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = root_.tree().file("raw" + std::to_string(n++));
    writeRecord(file, c.flags, "Mailer", c.metadata);
    const Read r = readNode(file);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.quarantined, c.quarantined);
    EXPECT_EQ(textOf(r.properties.get(), "QBQuarantineAgentName"), "Mailer");
    // The record and the property count time from different starting points, so 1700000000 comes
    // back as 721692800. With no stored event for these records, the whole seconds of the record
    // are what is read.
    EXPECT_EQ(dateOf(r.properties.get(), "QBQuarantineTimeStamp"), 1700000000.0 - 978307200.0);
    EXPECT_EQ(textOf(r.properties.get(), "QBQuarantineEventIdentifier"), c.eventIdentifier ? c.eventIdentifier : "(none)");
    EXPECT_EQ(textOf(r.properties.get(), "QBQuarantineType"), c.type ? c.type : "(none)");
  }

  // An agent name that is no UTF-8 is left out; the rest still reads.
  const std::string latin = root_.tree().file("latin1");
  // Written by hand to get an invalid name: 0xc2 opens a two-byte UTF-8 sequence, and the 'r'
  // after it cannot continue one.
  const std::string raw = "0001;5f5e1000;\xc2rowser;EV";
  ASSERT_EQ(::setxattr(latin.c_str(), sys::kQuarantineAttributeName, raw.data(), raw.size(), 0), 0);
  const Read l = readNode(latin);
  EXPECT_EQ(l.status, 0);
  EXPECT_TRUE(l.quarantined);
  EXPECT_EQ(get(l.properties.get(), "QBQuarantineAgentName"), nullptr);
  EXPECT_EQ(textOf(l.properties.get(), "QBQuarantineEventIdentifier"), "EV");

  // A malformed record counts as no quarantine.
  const std::string bad = root_.tree().file("malformed");
  // The four bytes have separators but no readable flags. The read still succeeds and reports the
  // file as not quarantined, so a damaged attribute is no error to callers.
  ASSERT_EQ(::setxattr(bad.c_str(), sys::kQuarantineAttributeName, "zz;;", 4, 0), 0);
  const Read r = readNode(bad);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.quarantined);
}

TEST_F(QuarantineTest, MountPointRoundTrip) {
  // An ordinary folder serves as the mount point; the functions take its path as a string, not a
  // node.
  const std::string volume = root_.tree().dir("Volumes/Image");
  kr::Ref<KRMutableDictionaryRef> given = dictionary();
  setText(given.get(), "QBQuarantineAgentName", "Disk Tool");
  setText(given.get(), "QBQuarantineEventIdentifier", "VOL-1");
  ASSERT_EQ(_QBSetMountPointQuarantineProperties(str(volume).get(), true, given.get()), 0);
  Boolean quarantined = false;
  KRDictionaryRef properties = nullptr;
  ASSERT_EQ(_QBCopyMountPointQuarantineProperties(str(volume).get(), &quarantined, &properties), 0);
  // Keeps the dictionary alive for the checks below, which go on using the bare pointer.
  kr::Ref<KRDictionaryRef> held = kr::adopt(properties);
  EXPECT_TRUE(quarantined);
  EXPECT_EQ(textOf(properties, "QBQuarantineAgentName"), "Disk Tool");
  EXPECT_EQ(textOf(properties, "QBQuarantineEventIdentifier"), "VOL-1");
  // A volume's read adds no node facts.
  EXPECT_EQ(get(properties, "QBQuarantineIsOwnedByCurrentUser"), nullptr);

  ASSERT_EQ(_QBSetMountPointQuarantineProperties(str(volume).get(), false, nullptr), 0);
  // Null is passed for the properties so that the pointer held above is not overwritten.
  ASSERT_EQ(_QBCopyMountPointQuarantineProperties(str(volume).get(), &quarantined, nullptr), 0);
  EXPECT_FALSE(quarantined);
  // The path has 1101 characters and is refused with -37, an error of its own beside the -50 for
  // null arguments.
  EXPECT_EQ(_QBCopyMountPointQuarantineProperties(str("/" + std::string(1100, 'x')).get(), nullptr, nullptr), -37);
}

TEST_F(QuarantineTest, ProcessRoundTrip) {
  kr::Ref<KRMutableDictionaryRef> given = dictionary();
  setText(given.get(), "QBQuarantineEventIdentifier", "PROC-1");
  setText(given.get(), "QBQuarantineExcludedPathExpression", "^/tmp/");
  // Accepted without an error, but a process record has no place for it: the count of 3 below
  // leaves room only for the agent name, the event identifier and the path expression.
  setText(given.get(), "QBQuarantineAgentBundleIdentifier", "org.sample.ignored");
  ASSERT_EQ(_QBSetProcessQuarantineProperties(true, given.get()), 0);
  Boolean quarantined = false;
  KRDictionaryRef properties = nullptr;
  ASSERT_EQ(_QBCopyProcessQuarantineProperties(&quarantined, &properties), 0);
  kr::Ref<KRDictionaryRef> held = kr::adopt(properties);
  EXPECT_TRUE(quarantined);
  EXPECT_EQ(textOf(properties, "QBQuarantineAgentName"), "test_Source_security");
  EXPECT_EQ(textOf(properties, "QBQuarantineEventIdentifier"), "PROC-1");
  EXPECT_EQ(textOf(properties, "QBQuarantineExcludedPathExpression"), "^/tmp/");
  EXPECT_EQ(KRDictionaryGetCount(properties), 3);

  // A record that cannot be built is a failure, and the old record stays.
  kr::Ref<KRMutableDictionaryRef> bad = dictionary();
  // A control character in the agent name keeps the record from being built. The write has to fail
  // before the current record is touched, which the next read confirms.
  setText(bad.get(), "QBQuarantineAgentName", "control\x01character");
  EXPECT_NE(_QBSetProcessQuarantineProperties(true, bad.get()), 0);
  ASSERT_EQ(_QBCopyProcessQuarantineProperties(&quarantined, nullptr), 0);
  EXPECT_TRUE(quarantined);

  // The record belongs to the whole test process, so it has to be gone before other tests run.
  ASSERT_EQ(_QBSetProcessQuarantineProperties(false, nullptr), 0);
  ASSERT_EQ(_QBCopyProcessQuarantineProperties(&quarantined, &properties), 0);
  // The pointer now names a second dictionary. Adopting it releases the first, so values read from
  // that one must not be used after this.
  held = kr::adopt(properties);
  EXPECT_FALSE(quarantined);
  EXPECT_EQ(KRDictionaryGetCount(properties), 0);
}

// What a launched child finds: its quarantine properties, the raw flags of
// its record and the stored event its event identifier joins it to.
std::string describeProcessQuarantine() {
  // Runs in the child. The findings have to cross a process boundary, so they are put into one
  // line of text that the parent compares as a whole.
  Boolean quarantined = false;
  KRDictionaryRef raw = nullptr;
  if (_QBCopyProcessQuarantineProperties(&quarantined, &raw) != 0) return "failed";
  kr::Ref<KRDictionaryRef> properties = kr::adopt(raw);
  if (!quarantined) return "not quarantined, " + std::to_string(KRDictionaryGetCount(properties.get())) + " keys";
  qtn_proc_t p = qtn_proc_alloc();
  // The flags are read from the raw record because the properties do not carry them. All bits set
  // stands for a record that could not be read, which no expected line contains.
  const uint32_t flags = qtn_proc_init_with_self(p) == 0 ? qtn_proc_get_flags(p) : 0xffffffffu;
  qtn_proc_free(p);
  const std::string event = textOf(properties.get(), "QBQuarantineEventIdentifier");
  // The child looks the event up for itself, so this works only if the identifier in its own
  // record leads to the stored download.
  kr::Ref<KRMutableDictionaryRef> stored = storedEvent(event);
  std::string origin = "(none)";
  // The bookmark is printed as hex, since its bytes are no text. Any other kind of value leaves
  // "(none)".
  if (KRTypeRef alias = get(stored.get(), "QBQuarantineOriginAlias"); alias && KRGetTypeID(alias) == KRDataGetTypeID()) {
    origin.clear();
    kr::appendHex(origin, {KRDataGetBytePtr(static_cast<KRDataRef>(alias)), size_t(KRDataGetLength(static_cast<KRDataRef>(alias)))});
  }
  const std::optional<double> time = dateOf(stored.get(), "QBQuarantineTimeStamp");
  const std::optional<int64_t> type = fstest::intOf(get(stored.get(), "QBQuarantineTypeNumber"));
  // The layout is repeated in the expected strings of ChildProcessRoundTrips and has to change
  // together with them. std::to_string prints a time with six decimals, so 12 appears as
  // "12.000000".
  return "agent=" + textOf(properties.get(), "QBQuarantineAgentName") + " event=" + event +
         " pattern=" + textOf(properties.get(), "QBQuarantineExcludedPathExpression") +
         " flags=" + std::to_string(flags) + " time=" + (time ? std::to_string(*time) : "(none)") +
         " type=" + (type ? std::to_string(*type) : "(none)") + " origin=" + origin +
         " stored agent=" + textOf(stored.get(), "QBQuarantineAgentBundleIdentifier");
}

// Run once the program's main has started, as the library's statics are
// made by then; the test program's banner comes before the answer.
int launchedChildRole() {
  // Whatever stdio still holds goes out first, so the answer is the last thing in the report.
  std::fflush(stdout);
  qbtest::say("answer=" + describeProcessQuarantine());
  return 0;
}
// The variable exists for its initialiser, which registers the role before main starts. The name
// has to match the value of QBDB_TEST_ROLE that launchChild sets.
const bool gRoles = dbprocess::registerRoles({{"launchedChild", &launchedChildRole}});

// Launches this program in the child role, as the launch engine's lifecycle
// stand-in does, and answers what the child found.
std::string launchChild(const SecurityRoot& root) {
  sys::SpawnRequest r;
  // Names the running test program itself, so parent and child are the same build; the environment
  // variable below is what makes the child take the role.
  r.executablePath = "/proc/self/exe";
  r.arguments = {"launched-child"};
  r.environment = qbtest::changedEnvironment({"QBDB_TEST_ROLE=launchedChild"});
  r.standardOutPath = root.tree().root() + "/child-report";
  // Every launch writes to the same path. Without the removal, a child that wrote nothing could
  // leave an earlier report to be read as its own.
  std::filesystem::remove(r.standardOutPath);
  const sys::SpawnResult result = sys::spawn(r);
  // Problems are answered as text too, so the comparison in the test fails and shows the code.
  if (!result.ok()) return "spawn failed " + std::to_string(result.code);
  int status = 0;
  ::waitpid(result.pid, &status, 0);
  ::close(result.pidfd);
  // Read only after waitpid has returned, when the child has ended and the report is complete.
  std::ifstream in(r.standardOutPath);
  const std::string output(std::istreambuf_iterator<char>(in), {});
  // The search runs from the end because the banner comes first. The 7 characters of "answer=" are
  // then cut off, and a report without them is returned whole, to show what the child did print.
  const size_t answer = output.rfind("answer=");
  return answer == std::string::npos ? output : output.substr(answer + 7);
}

// A process quarantined by a download (its record names the download's
// stored event) launches a child: the child is quarantined with the same
// agent, event identifier, pattern and flags, and its identifier joins it to
// the download's time, type and file origin.
TEST_F(QuarantineTest, ChildProcessRoundTrips) {
  const std::string origin = root_.tree().file("origin/page.html", "<html>");
  struct Case {
    const char* name;
    std::function<void(KRMutableDictionaryRef)> download;  // null: this process is not quarantined
    const char* pattern;                                   // null: none
    // Takes the bookmark as an argument, since its bytes are known only once the download has been
    // stored.
    std::function<std::string(const std::string& alias)> expected;
  };
  const Case cases[] = {
      {"every property of the download",
       [&](KRMutableDictionaryRef p) {
         setText(p, "QBQuarantineAgentName", "Browser");
         setText(p, "QBQuarantineAgentBundleIdentifier", "org.sample.browser");
         setText(p, "QBQuarantineEventIdentifier", "CHILD-1");
         // A half is exact in binary, so the time prints as 600000000.500000 after its way through
         // the database.
         setDate(p, "QBQuarantineTimeStamp", 600000000.5);
         setText(p, "QBQuarantineType", "QBQuarantineTypeEmailAttachment");
         set(p, "QBQuarantineOriginURL", fstest::fileURL(origin).get());
       },
       "^/tmp/",
       [](const std::string& alias) {
         return "agent=Browser event=CHILD-1 pattern=^/tmp/ flags=1 time=600000000.500000 type=2 origin=" + alias +
                " stored agent=org.sample.browser";
       }},
      {"a web download: defaults filled in, no file origin",
       [](KRMutableDictionaryRef p) {
         // Only the identifier, the time and a web origin are given. The agent becomes the name of
         // this program, and type, origin and bundle identifier read "(none)" in the child.
         setText(p, "QBQuarantineEventIdentifier", "CHILD-2");
         setDate(p, "QBQuarantineTimeStamp", 12.0);
         setText(p, "QBQuarantineOriginURL", "https://example.org/a.zip");
       },
       nullptr,
       [](const std::string&) {
         return std::string("agent=test_Source_security event=CHILD-2 pattern=(none) flags=1 time=12.000000 type=(none) "
                            "origin=(none) stored agent=(none)");
       }},
      {"a process without a record: its child has none", nullptr, nullptr,
       [](const std::string&) { return std::string("not quarantined, 0 keys"); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left on this process. The last row relies on it, as it sets no
    // record and expects the child to have none.
    ASSERT_EQ(_QBSetProcessQuarantineProperties(false, nullptr), 0);
    std::string alias = "(none)";
    if (c.download) {
      const std::string file = root_.tree().file("downloads/app" + std::to_string(n++));
      kr::Ref<KRMutableDictionaryRef> given = dictionary();
      c.download(given.get());
      ASSERT_EQ(_QBSetNodeQuarantineProperties(nodeOf(file).get(), true, given.get()), 0);
      kr::Ref<KRMutableDictionaryRef> stored = storedEvent(textOf(given.get(), "QBQuarantineEventIdentifier"));
      if (KRTypeRef a = get(stored.get(), "QBQuarantineOriginAlias")) {
        alias.clear();
        // The same hex form as in the child's report, so the two can be compared as text.
        kr::appendHex(alias, {KRDataGetBytePtr(static_cast<KRDataRef>(a)), size_t(KRDataGetLength(static_cast<KRDataRef>(a)))});
      }
      // The launched application's record: the download's agent and event.
      const Read r = readNode(file);
      kr::Ref<KRMutableDictionaryRef> process = dictionary();
      // Only these two values are copied. Time, type and origin are left out of the process record
      // on purpose, so the child can find them only through the event identifier.
      for (const char* key : {"QBQuarantineAgentName", "QBQuarantineEventIdentifier"})
        if (KRTypeRef v = get(r.properties.get(), key)) set(process.get(), key, v);
      if (c.pattern) setText(process.get(), "QBQuarantineExcludedPathExpression", c.pattern);
      ASSERT_EQ(_QBSetProcessQuarantineProperties(true, process.get()), 0);
    }
    // The child is started after this process has its record, as the record is expected to pass on
    // at the launch.
    EXPECT_EQ(launchChild(root_), c.expected(alias));
  }
  ASSERT_EQ(_QBSetProcessQuarantineProperties(false, nullptr), 0);
}

TEST_F(QuarantineTest, SerialisedProperties) {
  kr::Ref<KRMutableDictionaryRef> given = dictionary();
  setText(given.get(), "QBQuarantineAgentName", "Browser");
  // The fraction has to survive, since the dictionaries are compared as a whole below.
  setDate(given.get(), "QBQuarantineTimeStamp", 12.5);
  kr::Ref<KRDataRef> data = kr::adopt(_QBQuarantinePropertiesCreateData(nullptr, given.get()));
  ASSERT_TRUE(data);
  kr::Ref<KRDictionaryRef> back =
      kr::adopt(_QBQuarantinePropertiesCreateWithBytes(nullptr, KRDataGetBytePtr(data.get()), KRDataGetLength(data.get())));
  ASSERT_TRUE(back);
  EXPECT_TRUE(KREqual(back.get(), given.get()));

  // A well-formed property list, but its root is an array. Only a dictionary counts as quarantine
  // properties, so the answer is null just as for bytes that are no property list.
  const char array[] = "<plist><array><string>x</string></array></plist>";
  // The size leaves out the literal's closing zero.
  EXPECT_EQ(_QBQuarantinePropertiesCreateWithBytes(nullptr, array, sizeof array - 1), nullptr);
  EXPECT_EQ(_QBQuarantinePropertiesCreateWithBytes(nullptr, "\x01\x02garbage", 9), nullptr);
  EXPECT_EQ(_QBQuarantinePropertiesCreateWithBytes(nullptr, nullptr, 0), nullptr);
}

TEST_F(QuarantineTest, WhenQuarantineIsIgnored) {
  // The root volume is found once per process, under the platform root of
  // that moment: the test needs its own root's, so it runs in a new process.
  if (!qbtest::inFreshProcess()) return;
  const std::string own = root_.tree().file("own.txt");
  const std::string other = root_.tree().file("other.txt");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(other.c_str(), 12345, 12345), 0);
  }

  // Missing preference: only root-owned items of the root volume.
  EXPECT_EQ(bool(_QBIgnoreQuarantine(nodeOf(own).get())), root);
  EXPECT_FALSE(_QBIgnoreQuarantine(nodeOf(other).get()));

  struct Case {
    const char* value;
    bool ignoresEveryNode;
  };
  for (const Case c : {Case{"<false/>", true}, Case{"<true/>", false}, Case{"<string>NO</string>", false}}) {
    SCOPED_TRACE(c.value);
    Quaybell::security::resetIgnoreQuarantineForTesting();
    std::ofstream(root_.preferences() + "/com.orvane.Quaybell.plist")
        << "<?xml version=\"1.0\"?><plist><dict><key>QBQuarantine</key>" << c.value << "</dict></plist>";
    EXPECT_EQ(bool(_QBIgnoreQuarantine(nodeOf(other).get())), c.ignoresEveryNode);
  }

  // An ordinary application cannot switch quarantine off.
  Quaybell::security::resetIgnoreQuarantineForTesting();
  std::filesystem::remove(root_.preferences() + "/com.orvane.Quaybell.plist");
  _QBSetIgnoreQuarantine(true);
  EXPECT_FALSE(_QBIgnoreQuarantine(nodeOf(other).get()));
}

TEST_F(QuarantineTest, TheTablesWriteQuarantineThroughTheseBodies) {
  const std::string file = root_.tree().file("through-hook.zip");
  kr::Ref<KRMutableDictionaryRef> given = dictionary();
  setText(given.get(), "QBQuarantineEventIdentifier", "HOOK-1");
  // Called through the services table rather than directly. Reading the identifier back with the
  // ordinary function shows that both reach the same record.
  ASSERT_EQ(Quaybell::securityServices()._QBSetNodeQuarantineProperties(nodeOf(file).get(), true, given.get()), 0);
  EXPECT_EQ(textOf(readNode(file).properties.get(), "QBQuarantineEventIdentifier"), "HOOK-1");
}

}  // namespace
