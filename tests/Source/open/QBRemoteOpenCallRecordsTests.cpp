// The remote open call's archived records and the open configuration: what a
// parameter record keeps when captured, what the rebuilt record holds, the
// archive round trips the agent relies on, and the archives it must refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRFSRef.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "OpenTestValues.h"
#include "Platform/TestSupport.h"
#include "Quaybell/open/QBOpenConfiguration.h"
#include "Quaybell/open/QBRemoteOpenCallRecords.h"
#include "base/QBSecureCoding.h"

namespace {

using opentest::array;
using opentest::dict;
using opentest::number;
using opentest::str;

// Follows a caller's parameter record through its stages: it is captured into an object, rebuilt
// as a plain record, and archived and decoded again. The small helpers build values and turn
// results into strings, with markers for absent ones; archived, unarchived and roundTrip carry the
// archive tests. Decoding asks for one root class and yields either a whole object or null with an
// error, so the tests check the result before reading its members. The open configuration goes
// through the same round trip and is also copied directly.
kr::Ref<KRURLRef> url(const char* text) { return kr::adopt(KRURLCreateWithString(nullptr, str(text).get(), nullptr)); }

std::string text(KRTypeRef value) {
  return value && KRGetTypeID(value) == KRStringGetTypeID() ? std::string(kr::utf8(static_cast<KRStringRef>(value)))
                                                            : std::string("<none>");
}

std::string envValue(KRDictionaryRef environment, const char* name) {
  return environment ? text(KRDictionaryGetValue(environment, str(name).get())) : "<no dictionary>";
}

// Archives with secure coding required. A failure is recorded with the error's description but
// does not end the test, and null comes back, so callers that go on have to check.
template <class T>
kr::Ref<KRDataRef> archived(const T* object) {
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(object, true, &error);
  EXPECT_TRUE(data) << (error ? kr::utf8(rz::description(error.get()).get()) : "");
  return data;
}

// Demands T as the class of the root object and gives null if decoding fails. The error goes to
// the caller's slot if there is one, otherwise to a local that is dropped.
template <class T>
kr::Ref<const T> unarchived(KRDataRef data, kr::Ref<const RZError>* error = nullptr) {
  kr::Ref<const RZError> local;
  kr::Ref<const kr::Object> object = qb_unarchivedObjectOfClass(T::staticClass(), data, error ? error : &local);
  return kr::Ref<const T>(rz::cast<T>(object.get()));
}

// Null if either half fails, so a single ASSERT_TRUE on the result covers both.
template <class T>
kr::Ref<const T> roundTrip(const T* object) {
  kr::Ref<KRDataRef> data = archived(object);
  return data ? unarchived<T>(data.get()) : nullptr;
}

// ---- Capture --------------------------------------------------------------

class CapturedParameters : public ::testing::Test {
 protected:
  // A reference can be taken only for something that exists, so an empty file is made first. It is
  // a plain file despite its name, hence the false for the folder argument.
  void SetUp() override {
    const std::string file = (dir_.path() / "App.app").string();
    std::ofstream(file) << "";
    appFromRef_ = kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(file.data()),
                                                                    KRIndex(file.size()), false));
    ASSERT_TRUE(KRURLGetFSRef(appFromRef_.get(), &ref_));
  }
  // Declared first and so destroyed last: the file behind the URL and the reference stays for as
  // long as they do.
  testsupport::TempDir dir_;
  kr::Ref<KRURLRef> appFromRef_;
  FSRef ref_{};
  // The halves differ, so swapping them would show.
  const QBLaunchPSN psn_{0x1, 0x2345};
};

TEST_F(CapturedParameters, TheVersionDecidesWhatIsTaken) {
  // Names another application than the reference does, so the captured URL tells which of the two
  // was used.
  const kr::Ref<KRURLRef> byURL = url("file:///Applications/ByURL.app/");
  const kr::Ref<KRArrayRef> architectures = array({str("arm64").get()});
  // Version 0 knows only the reference: a URL is passed over even when it is all there is. Version
  // 1 prefers the URL and falls back to the reference. The architectures and the serial number are
  // set in every row but may be kept only for version 1.
  const struct {
    const char* name;
    int64_t version;
    bool withURL, withRef;
    const char* application;  // "url", "ref" or "none"
    bool keepsVersionOneFields;
  } cases[] = {
      {"version 0 with both", 0, true, true, "ref", false},
      {"version 0 with a URL only", 0, true, false, "none", false},
      {"version 1 with both", 1, true, true, "url", true},
      {"version 1 with a reference only", 1, false, true, "ref", true},
      {"version 1 with neither", 1, false, false, "none", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QBApplicationParameters_V1 p{};
    p.version = c.version;
    // The top bit is set, so a detour through a signed type of the wrong width would show.
    p.flags = 0x80010000;
    // The pointer is carried as a signed number, so -7 has to come back as -7 and not as a large
    // positive value.
    p.asyncLaunchRefCon = reinterpret_cast<void*>(intptr_t(-7));
    p.applicationRef = c.withRef ? &ref_ : nullptr;
    p.applicationURL = c.withURL ? byURL.get() : nullptr;
    p.architectures = architectures.get();
    p.applicationPSN = &psn_;
    const auto captured = _QBRemoteOpenCallApplicationParameters::initWithApplicationParameters_V1(&p, false);
    EXPECT_EQ(captured->flags, 0x80010000u);
    EXPECT_EQ(captured->asyncLaunchRefCon, -7);
    const std::string application = captured->applicationURL ? std::string(kr::utf8(KRURLGetString(captured->applicationURL.get()))) : "";
    const std::string expected = c.application;
    if (expected == "url") {
      EXPECT_EQ(application, "file:///Applications/ByURL.app/");
    } else if (expected == "none") {
      EXPECT_EQ(application, "");
    } else {
      ASSERT_TRUE(captured->applicationURL);
      // The file behind the captured URL is compared by turning the URL back into a reference,
      // which does not depend on how the path is spelled.
      FSRef back{};
      ASSERT_TRUE(KRURLGetFSRef(captured->applicationURL.get(), &back));
      EXPECT_EQ(memcmp(&back, &ref_, sizeof back), 0);
    }
    EXPECT_EQ(captured->architectures != nullptr, c.keepsVersionOneFields);
    EXPECT_EQ(captured->hasApplicationPSN, c.keepsVersionOneFields);
    if (c.keepsVersionOneFields) {
      EXPECT_EQ(captured->applicationPSN.high, 0x1u);
      EXPECT_EQ(captured->applicationPSN.low, 0x2345u);
    }
  }
}

TEST_F(CapturedParameters, EnvironmentAndArguments) {
  const char* const processEntries[] = {
      "PATH=/usr/bin",        "SHARED=from process", "NOEQUALS",       "=leading",
      "HOME=/home/caller",    "TMPDIR=/tmp/caller",  "KRFIXED_USER_HOME=/fixed",
      "APP_SANDBOX_CONTAINER_ID=box", "ORVANE_DISPLAY_SAFE_AREA_COMPATIBILITY_MODE=1",
      "UMLAUT=gr\xc3\xbcn",   "EMPTY=",
  };
  // Both names also occur among the process entries with other values; the record's values have to
  // win.
  const kr::Ref<KRDictionaryRef> recordEnvironment = dict({{"SHARED", str("from record").get()}, {"TMPDIR", str("/rec").get()}});
  // Two names, the container ID and the display mode, are not inherited even by an unsandboxed
  // process. An entry without "=" and one with bytes outside ASCII are dropped, while "EMPTY="
  // stays as an empty string. A sandboxed caller also keeps back HOME and KRFIXED_USER_HOME. Its
  // TMPDIR still reads "/rec", because that value comes from the record.
  const struct {
    const char* name;
    bool inherit, sandboxed, recordHasEnvironment;
    std::vector<std::pair<const char*, const char*>> expected;  // "<none>": absent
  } cases[] = {
      {"inherited by an unsandboxed process", true, false, true,
       {{"PATH", "/usr/bin"}, {"SHARED", "from record"}, {"HOME", "/home/caller"}, {"TMPDIR", "/rec"},
        {"KRFIXED_USER_HOME", "/fixed"}, {"APP_SANDBOX_CONTAINER_ID", "<none>"},
        {"ORVANE_DISPLAY_SAFE_AREA_COMPATIBILITY_MODE", "<none>"}, {"UMLAUT", "<none>"}, {"EMPTY", ""},
        {"NOEQUALS", "<none>"}}},
      {"inherited by a sandboxed process", true, true, true,
       {{"PATH", "/usr/bin"}, {"HOME", "<none>"}, {"TMPDIR", "/rec"}, {"KRFIXED_USER_HOME", "<none>"}}},
      {"not inherited", false, false, true, {{"PATH", "<none>"}, {"SHARED", "from record"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QBApplicationParameters_V1 p{};
    p.version = 1;
    p.environment = c.recordHasEnvironment ? recordEnvironment.get() : nullptr;
    const auto captured = _QBRemoteOpenCallApplicationParameters::initWithApplicationParameters_V1(
        &p, c.inherit, processEntries, c.sandboxed);
    // The names are looked up one by one, so entries that a row does not list are not checked.
    for (const auto& [name, value] : c.expected) EXPECT_EQ(envValue(captured->environment.get(), name), value) << name;
  }

  // Without a record environment and without inheriting: an empty
  // dictionary, not none; an empty argument array is not carried.
  const kr::Ref<KRArrayRef> noArguments = array({});
  QBApplicationParameters_V1 bare{};
  bare.version = 1;
  bare.args = noArguments.get();
  const auto captured = _QBRemoteOpenCallApplicationParameters::initWithApplicationParameters_V1(&bare, false);
  ASSERT_TRUE(captured->environment);
  EXPECT_EQ(KRDictionaryGetCount(captured->environment.get()), 0);
  EXPECT_FALSE(captured->args);
}

TEST_F(CapturedParameters, RebuiltRecordIsVersionOneWithoutReference) {
  const kr::Ref<KRArrayRef> args = array({str("-x").get()});
  const kr::Ref<KRArrayRef> architectures = array({str("x86_64").get()});
  const char eventBytes[] = "event";
  // The data is leaked out of its owner because the plain descriptor cannot own it; the KRRelease
  // after the capture balances this. The length 5 leaves out the terminating zero of "event".
  const OVDesc event{OV_FOURCC('a', 'e', 'v', 't'), kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(eventBytes), 5)).leak()};
  QBApplicationParameters_V1 p{};
  p.version = 1;
  p.flags = 0x4;
  p.applicationRef = &ref_;
  p.args = args.get();
  p.initialEvent = &event;
  p.architectures = architectures.get();
  p.applicationPSN = &psn_;
  const auto captured = _QBRemoteOpenCallApplicationParameters::initWithApplicationParameters_V1(&p, false);
  // Released before the rebuilt record is looked at, so the captured object has to keep the
  // event's data alive by itself.
  KRRelease(event.dataHandle);

  const QBApplicationParameters_V1* rebuilt = captured->applicationParameters();
  // The record is packed: its fields are read by value, never bound by reference.
  const int64_t version = rebuilt->version;
  const QBLaunchFlags flags = rebuilt->flags;
  const FSRef* applicationRef = rebuilt->applicationRef;
  EXPECT_EQ(version, 1);
  EXPECT_EQ(flags, 0x4u);
  // The reference given above was turned into a URL by the capture, so the rebuilt record names
  // the application by URL only.
  EXPECT_EQ(applicationRef, nullptr);
  EXPECT_TRUE(KREqual(rebuilt->applicationURL, captured->applicationURL.get()));
  EXPECT_TRUE(KREqual(rebuilt->args, args.get()));
  EXPECT_TRUE(KREqual(rebuilt->architectures, architectures.get()));
  const auto* initialEvent = rebuilt->initialEvent;
  ASSERT_NE(initialEvent, nullptr);
  EXPECT_EQ(rebuilt->initialEvent->descriptorType, OV_FOURCC('a', 'e', 'v', 't'));
  EXPECT_EQ(KRDataGetLength(rebuilt->initialEvent->dataHandle), 5);
  const auto* applicationPSN = rebuilt->applicationPSN;
  ASSERT_NE(applicationPSN, nullptr);
  // The pointer leads into the captured object itself, so the rebuilt record may not be used after
  // that object is gone.
  EXPECT_EQ(applicationPSN, &captured->applicationPSN);

  // Fields that were never set are rebuilt as null pointers, not as pointers to zeroed values, so
  // a receiver can tell "none" from "zero".
  const auto empty = _QBRemoteOpenCallApplicationParameters::init();
  const QBApplicationParameters_V1* none = empty->applicationParameters();
  const int64_t noneVersion = none->version;
  const auto* noneEvent = none->initialEvent;
  const auto* nonePSN = none->applicationPSN;
  EXPECT_EQ(noneVersion, 1);
  EXPECT_EQ(noneEvent, nullptr);
  EXPECT_EQ(nonePSN, nullptr);
}

// ---- Archives -------------------------------------------------------------

TEST(RemoteOpenCallArchives, ParametersRoundTrip) {
  const auto p = _QBRemoteOpenCallApplicationParameters::init();
  // The extremes of each width: all 32 bits set for the flags and the smallest signed 64-bit
  // number below. A narrower or wrongly signed encoding would change them.
  p->flags = 0xFFFFFFFFu;
  p->asyncLaunchRefCon = INT64_MIN;
  p->environment = dict({{"A", str("1").get()}});
  p->args = array({str("--flag").get()});
  const char bytes[] = {1, 2, 3};
  p->initialEvent = RZOrvaneEventDescriptor::descriptorWithDescriptorType(OV_FOURCC('t', 'e', 's', 't'), bytes, 3);
  p->architectures = array({str("arm64").get(), str("any").get()});
  p->applicationURL = url("file:///Applications/A.app/");
  p->applicationPSN = {0xFFFFFFFFu, 0x7};
  // Presence is a flag of its own, since any pair of halves could be a number someone passed;
  // without it the serial number is archived as none.
  p->hasApplicationPSN = true;

  const auto back = roundTrip(p.get());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->flags, 0xFFFFFFFFu);
  EXPECT_EQ(back->asyncLaunchRefCon, INT64_MIN);
  EXPECT_TRUE(KREqual(back->environment.get(), p->environment.get()));
  EXPECT_TRUE(KREqual(back->args.get(), p->args.get()));
  EXPECT_TRUE(KREqual(back->architectures.get(), p->architectures.get()));
  EXPECT_TRUE(KREqual(back->applicationURL.get(), p->applicationURL.get()));
  ASSERT_TRUE(back->initialEvent);
  EXPECT_EQ(back->initialEvent->descriptorType(), OV_FOURCC('t', 'e', 's', 't'));
  EXPECT_TRUE(KREqual(back->initialEvent->data(), p->initialEvent->data()));
  EXPECT_TRUE(back->hasApplicationPSN);
  EXPECT_EQ(back->applicationPSN.high, 0xFFFFFFFFu);
  EXPECT_EQ(back->applicationPSN.low, 0x7u);

  // No serial number is archived as none, and reads back as none.
  const auto without = _QBRemoteOpenCallApplicationParameters::init();
  const auto withoutBack = roundTrip(without.get());
  ASSERT_TRUE(withoutBack);
  EXPECT_FALSE(withoutBack->hasApplicationPSN);
  // Stays null through the archive. The empty dictionary in place of none is made by the capture,
  // not by encoding or decoding.
  EXPECT_FALSE(withoutBack->environment);
}

TEST(RemoteOpenCallArchives, InputsRoundTripAndTheSerialNumberCountIsBounded) {
  // Counts above 65536 come back as 65536, and smaller ones unchanged. The last two rows have the
  // top bit set and would be negative as signed numbers: they must be held to the upper bound like
  // 65537, and not be taken for something below it.
  const struct {
    uint64_t written, read;
  } counts[] = {{0, 0}, {1, 1}, {65536, 65536}, {65537, 65536}, {100000, 65536}, {UINT64_MAX, 65536},
                {uint64_t(INT64_MIN), 65536}};
  for (const auto& c : counts) {
    SCOPED_TRACE(c.written);
    const auto inputs = _QBRemoteOpenCallInputs::init();
    inputs->inURLs = array({url("file:///tmp/a.txt").get(), url("https://example.com/").get()});
    inputs->inRoleMask = 0xFFFFFFFEu;
    inputs->inPSNCount = c.written;
    inputs->inOVParam = _QBOVKeyDesc::initWithKeywordDescriptor(
        OV_FOURCC('p', 'r', 'd', 't'), RZOrvaneEventDescriptor::descriptorWithDescriptorType(OV_FOURCC('T', 'E', 'X', 'T'), "x", 1).get());
    inputs->inAppParams = _QBRemoteOpenCallApplicationParameters::init();
    // A descriptor without data is still a descriptor: it has to come back with its type, not as
    // null.
    inputs->inAnnotations = RZOrvaneEventDescriptor::descriptorWithDescriptorType(OV_FOURCC('l', 'i', 's', 't'), nullptr, 0);
    inputs->inOptions2 = _QBOpen2Options::init();
    inputs->inOptions2->setAllowErrorUI(true);
    inputs->inLauncherOptions = _QBLauncherOptions::init();
    inputs->inLauncherOptions->setLauncherPlatform(1);

    const auto back = roundTrip(inputs.get());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->inPSNCount, c.read);
    EXPECT_TRUE(KREqual(back->inURLs.get(), inputs->inURLs.get()));
    EXPECT_EQ(back->inRoleMask, 0xFFFFFFFEu);
    ASSERT_TRUE(back->inOVParam);
    EXPECT_EQ(back->inOVParam->aeKeyDesc()->descKey, OV_FOURCC('p', 'r', 'd', 't'));
    EXPECT_TRUE(back->inAppParams);
    ASSERT_TRUE(back->inAnnotations);
    EXPECT_EQ(back->inAnnotations->descriptorType(), OV_FOURCC('l', 'i', 's', 't'));
    ASSERT_TRUE(back->inOptions2);
    EXPECT_TRUE(back->inOptions2->allowErrorUI());
    ASSERT_TRUE(back->inLauncherOptions);
    EXPECT_EQ(back->inLauncherOptions->launcherPlatform(), 1u);
  }
}

TEST(RemoteOpenCallArchives, OutputsCarrySerialNumbersAsOneNumberEach) {
  const auto outputs = _QBRemoteOpenCallOutputs::init();
  EXPECT_TRUE(outputs->outPSNs.empty());
  EXPECT_FALSE(outputs->outAppURL);
  EXPECT_FALSE(outputs->outAppWasLaunched);
  // Chosen for the edges of the packing: a zero high half, a zero low half, and all 64 bits set,
  // which as a signed number would be -1.
  outputs->outPSNs = {{0, 2}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {0x12345678u, 0}};
  outputs->outAppURL = url("file:///Applications/A.app/");
  outputs->outAppWasLaunched = true;

  const kr::Ref<KRDataRef> data = archived(outputs.get());
  const auto back = unarchived<_QBRemoteOpenCallOutputs>(data.get());
  ASSERT_TRUE(back);
  // Fatal, because the loop below indexes three elements and would read past the end of a shorter
  // vector.
  ASSERT_EQ(back->outPSNs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back->outPSNs[i].high, outputs->outPSNs[i].high) << i;
    EXPECT_EQ(back->outPSNs[i].low, outputs->outPSNs[i].low) << i;
  }
  EXPECT_TRUE(KREqual(back->outAppURL.get(), outputs->outAppURL.get()));
  EXPECT_TRUE(back->outAppWasLaunched);

  // The serial number (0, 2) crosses as the number 2.
  EXPECT_EQ(QBPackPSN({0, 2}), 2u);
  // The high half takes the upper 32 bits, so {1, 0} becomes 1 times 2 to the 32nd. Unpacking
  // 0xAABBCCDD00112233 gives 0xAABBCCDD and 0x00112233.
  EXPECT_EQ(QBPackPSN({1, 0}), 0x100000000u);
  EXPECT_EQ(QBUnpackPSN(0xAABBCCDD00112233u).high, 0xAABBCCDDu);
  EXPECT_EQ(QBUnpackPSN(0xAABBCCDD00112233u).low, 0x00112233u);

  // Absent serial numbers read back as none.
  const auto empty = roundTrip(_QBRemoteOpenCallOutputs::init().get());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->outPSNs.empty());
}

// A member of the wrong class anywhere fails the whole decoding with the
// coder's read-corrupt error; nothing half-decoded comes back.
TEST(RemoteOpenCallArchives, AMemberOfTheWrongClassFailsTheWholeDecoding) {
  const kr::Ref<KRNumberRef> seven = number(7);
  // Each row puts one wrong member into otherwise valid inputs, most of them one level down in the
  // application parameters. The lambdas capture nothing, which lets them be stored as plain
  // function pointers, so the wrong value has to be passed in.
  const struct {
    const char* name;
    void (*spoil)(_QBRemoteOpenCallInputs& inputs, KRTypeRef wrong);
  } cases[] = {
      {"a string among the URLs", [](_QBRemoteOpenCallInputs& i, KRTypeRef) {
         // The first element is valid, so looking only at the start of the array would miss the
         // string behind it.
         i.inURLs = array({url("file:///tmp/a").get(), str("file:///tmp/b").get()});
       }},
      {"a number as an environment value", [](_QBRemoteOpenCallInputs& i, KRTypeRef wrong) {
         const auto p = _QBRemoteOpenCallApplicationParameters::init();
         p->environment = dict({{"A", wrong}});
         i.inAppParams = p;
       }},
      {"a number among the arguments", [](_QBRemoteOpenCallInputs& i, KRTypeRef wrong) {
         const auto p = _QBRemoteOpenCallApplicationParameters::init();
         p->args = array({str("-a").get(), wrong});
         i.inAppParams = p;
       }},
      {"a number among the architectures", [](_QBRemoteOpenCallInputs& i, KRTypeRef wrong) {
         const auto p = _QBRemoteOpenCallApplicationParameters::init();
         p->architectures = array({wrong});
         i.inAppParams = p;
       }},
      {"a string as the application URL", [](_QBRemoteOpenCallInputs& i, KRTypeRef) {
         const auto p = _QBRemoteOpenCallApplicationParameters::init();
         // The casts change only the static type. The object stays a string, and that is what the
         // archive then holds in the URL's place.
         p->applicationURL = kr::Ref<KRURLRef>(reinterpret_cast<KRURLRef>(const_cast<void*>(static_cast<const void*>(str("file:///x").get()))));
         i.inAppParams = p;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto inputs = _QBRemoteOpenCallInputs::init();
    c.spoil(*inputs, seven.get());
    const kr::Ref<KRDataRef> data = archived(inputs.get());
    // Encoding has to succeed, or the test would say nothing about decoding: it is the reader that
    // must refuse the wrong class.
    ASSERT_TRUE(data);
    kr::Ref<const RZError> error;
    EXPECT_FALSE(unarchived<_QBRemoteOpenCallInputs>(data.get(), &error));
    // Fatal, since the next line reads the code through this reference.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), RZCoderReadCorruptError);
  }

  // An archive whose root is another record is no inputs either.
  const kr::Ref<KRDataRef> outputs = archived(_QBRemoteOpenCallOutputs::init().get());
  kr::Ref<const RZError> error;
  EXPECT_FALSE(unarchived<_QBRemoteOpenCallInputs>(outputs.get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), RZCoderReadCorruptError);
}

TEST(RemoteOpenCallArchives, DamagedArchivesDecodeToNothing) {
  const auto inputs = _QBRemoteOpenCallInputs::init();
  inputs->inURLs = array({url("file:///tmp/a").get()});
  const kr::Ref<KRDataRef> data = archived(inputs.get());
  ASSERT_TRUE(data);
  const size_t length = size_t(KRDataGetLength(data.get()));
  // From no data at all up to a single missing byte at the end. Even the last case has to give
  // null and an error, not the part that could still be read.
  for (size_t cut : {size_t(0), size_t(1), length / 2, length - 1}) {
    SCOPED_TRACE(cut);
    const kr::Ref<KRDataRef> truncated = kr::adopt(KRDataCreate(nullptr, KRDataGetBytePtr(data.get()), KRIndex(cut)));
    kr::Ref<const RZError> error;
    EXPECT_FALSE(unarchived<_QBRemoteOpenCallInputs>(truncated.get(), &error));
    EXPECT_TRUE(error);
  }
}

// ---- Open configuration -----------------------------------------------------

TEST(OpenConfiguration, DefaultsAliasesCopiesAndArchives) {
  const auto fresh = _QBOpenConfiguration::init();
  EXPECT_TRUE(fresh->allowURLOverrides());
  EXPECT_FALSE(fresh->ignoreAppLinkEnabledProperty());
  EXPECT_FALSE(fresh->isSensitive());
  EXPECT_FALSE(fresh->referrerURL());

  // The two names of one flag.
  const auto alias = _QBOpenConfiguration::init();
  // Set through one name and read through the other, then the other way round, so both directions
  // have to reach the same stored flag.
  alias->setIgnoreOpenStrategy(true);
  EXPECT_TRUE(alias->ignoreAppLinkEnabledProperty());
  alias->setIgnoreAppLinkEnabledProperty(false);
  EXPECT_FALSE(alias->ignoreOpenStrategy());

  // A copy keeps the four carried fields, the referrer as a separate equal
  // URL, and none of the front-end fields.
  const auto full = _QBOpenConfiguration::init();
  // Each of the four carried fields gets the opposite of its default, so a copy that merely
  // started fresh would fail. The front-end fields are filled as well, so finding them empty later
  // means they were dropped.
  full->setIgnoreAppLinkEnabledProperty(true);
  full->setSensitive(true);
  full->setAllowURLOverrides(false);
  full->setReferrerURL(url("https://example.com/from").get());
  full->setProwDeckOptions(dict({{"k", str("v").get()}}).get());
  full->setTargetConnectionEndpoint(rz::object(str("endpoint").get()));
  full->setClickAttribution(rz::object(str("attribution").get()));
  full->setPasteSharingToken(rz::object(str("token").get()));
  const auto copy = full->copyConfiguration();
  EXPECT_TRUE(copy->ignoreAppLinkEnabledProperty());
  EXPECT_TRUE(copy->isSensitive());
  EXPECT_FALSE(copy->allowURLOverrides());
  EXPECT_TRUE(KREqual(copy->referrerURL(), full->referrerURL()));
  // Compares the pointers, while the line before compares the contents: sharing the original's URL
  // object would fail here.
  EXPECT_NE(copy->referrerURL(), full->referrerURL());
  EXPECT_FALSE(copy->prowDeckOptions());
  EXPECT_FALSE(copy->targetConnectionEndpoint());
  EXPECT_FALSE(copy->clickAttribution());
  EXPECT_FALSE(copy->pasteSharingToken());

  const auto archivedFull = roundTrip(full.get());
  ASSERT_TRUE(archivedFull);
  EXPECT_TRUE(archivedFull->ignoreAppLinkEnabledProperty());
  EXPECT_TRUE(archivedFull->isSensitive());
  EXPECT_FALSE(archivedFull->allowURLOverrides());
  EXPECT_TRUE(KREqual(archivedFull->referrerURL(), full->referrerURL()));
  // The archive leaves out the options just as the copy does.
  EXPECT_FALSE(archivedFull->prowDeckOptions());

  const auto archivedFresh = roundTrip(fresh.get());
  ASSERT_TRUE(archivedFresh);
  // The flag has to be written even when it has its default value, because an archive without the
  // key decodes to false, as the next test shows.
  EXPECT_TRUE(archivedFresh->allowURLOverrides());
}

// An archive written before the overrides flag existed decodes with it off,
// not with a new configuration's default.
TEST(OpenConfiguration, AnArchiveWithoutTheOverridesKeyDecodesWithOverridesOff) {
  // Writes the one key at the top level without a root object, so the configuration is decoded
  // straight from the reader and not through the root-class helper.
  const kr::Ref<RZKeyedArchiver> writer = RZKeyedArchiver::initRequiringSecureCoding(true);
  writer->encodeBool(true, KRSTR("sensitive"));
  const kr::Ref<KRDataRef> data = writer->finishEncoding();
  ASSERT_TRUE(data);
  const kr::Ref<RZKeyedUnarchiver> reader = RZKeyedUnarchiver::initForReadingFromData(data.get(), nullptr);
  ASSERT_TRUE(reader);
  const auto configuration = _QBOpenConfiguration::initWithCoder(*reader);
  ASSERT_TRUE(configuration);
  // Shows that the archive really was read, so the false below comes from the absent key and not
  // from a decoding that found nothing.
  EXPECT_TRUE(configuration->isSensitive());
  EXPECT_FALSE(configuration->allowURLOverrides());
}

}  // namespace
