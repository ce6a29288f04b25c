// Node mimics: captured answers that match the node's, the faults of
// uncaptured ones, and the archive that carries them between processes.
#include "Source/filesystem/FSNodeFixture.h"

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Log/Format.h"
#include "Log/Log.h"
#include "Log/Sink.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/filesystem/QBMimicPreparation.h"
#include "filesystem/FSMimicPopulator.h"

#include <algorithm>

namespace {

using namespace nodetest;

// The faults name selectors and keys, which the log keeps private unless told.
class FSMimicTest : public PlatformRoot {
 protected:
  // Keeps the setting found here so that TearDown can put it back. It belongs to the log and not
  // to the fixture, so a changed value would carry over to later tests.
  void SetUp() override {
    PlatformRoot::SetUp();
    shown_ = Log::privateDataShown();
    Log::setPrivateDataShown(true);
  }
  void TearDown() override {
    Log::setPrivateDataShown(shown_);
    PlatformRoot::TearDown();
  }

 private:
  bool shown_ = false;
};

// The texts logged at fault level.
std::vector<std::string> faults(const Log::CaptureSink& sink) {
  std::vector<std::string> texts;
  for (const Log::CaptureSink::Entry& e : sink.entries())
    if (e.level == Log::Level::Fault) texts.push_back(e.text);
  return texts;
}

// Counts fault texts that equal the given one in full. A longer text that merely begins with it is
// not counted, and neither is the same text at another level.
size_t logged(const Log::CaptureSink& sink, const std::string& text) {
  std::vector<std::string> texts = faults(sink);
  return size_t(std::count(texts.begin(), texts.end(), text));
}

// Tells whether the error is the one a mimic gives for a fact that was not captured: code 5 in the
// POSIX domain. With a debug string, the error's debug description must match it too, and a
// missing description compares as empty. A null debug accepts whatever description is there.
bool isMissing(const kr::Ref<const RZError>& error, const char* debug) {
  if (!error || error->code() != 5 || !KREqual(error->domain(), RZPOSIXErrorDomain)) return false;
  const kr::Object* d = error->userInfoValue(RZDebugDescriptionErrorKey);
  const std::string text = d ? std::string(kr::utf8(static_cast<KRStringRef>(static_cast<KRTypeRef>(d)))) : "";
  return !debug || text == debug;
}

// Archives the mimic and decodes it again, as if it had been sent to another process. The result
// is null when archiving fails, with the reason in error if the caller passed one.
kr::Ref<const FSMimic> roundTrip(const FSMimic& mimic, kr::Ref<const RZError>* error = nullptr) {
  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(&mimic, true, error);
  if (!archive) return nullptr;
  kr::Ref<const kr::Object> decoded = RZKeyedUnarchiver::unarchivedObjectOfClass(FSMimic::staticClass(), archive, error);
  return kr::Ref<const FSMimic>(rz::cast<FSMimic>(decoded.get()));
}

// Every capturable operation answers in the mimic as the node does, also
// after the archive's trip.
TEST_F(FSMimicTest, CapturedOperationsAnswerAsTheNodeDoes) {
  // A file with a mixed-case extension, a package directory and the root of the tree, so that both
  // kinds of item and names with and without an extension are compared.
  for (const std::string& path : {tree.file("Doc.Txt", "contents"), tree.dir("Tool.app"), tree.path("")}) {
    kr::Ref<FSNode> live = node(path);
    kr::Ref<FSMimicPopulator> populator = FSMimicPopulator::initWithNode(live.get());
    std::vector<FSNodeSelector> captured;
    for (size_t i = 0; i < size_t(FSNodeSelector::count_); ++i) {
      const FSNodeSelector s = FSNodeSelector(i);
      // Categories after kFSMimicSelectorCategoryDouble are not simple ones and are passed over.
      // The comparison relies on the order of the enum's values.
      if (categorizeSelector(s) > kFSMimicSelectorCategoryDouble) continue;
      // A refusal is allowed here, since a fact may not exist for this item; the count below makes
      // sure that enough was captured.
      if (populator->populateSimpleSelector(s, nullptr)) captured.push_back(s);
    }
    // Guards the comparisons that follow: if the populator refused nearly everything, the loop
    // above would still end without a failure.
    ASSERT_GT(captured.size(), 25u) << path;
    kr::Ref<const FSMimic> mimic = roundTrip(*populator->mimic());
    ASSERT_TRUE(mimic) << path;
    EXPECT_FALSE(mimic->canIssueIO());
    EXPECT_TRUE(KREqual(mimic->URL(), live->URL()));
    // Created after the capture and the archive's trip, so it records what is logged while the
    // answers are compared.
    Log::CaptureSink sink;
    EXPECT_EQ(mimic->isDirectory(), live->isDirectory()) << path;
    EXPECT_EQ(mimic->isVolume(), live->isVolume()) << path;
    EXPECT_EQ(mimic->isRegularFile(), live->isRegularFile()) << path;
    EXPECT_EQ(mimic->isOnLocalVolume(), live->isOnLocalVolume()) << path;
    EXPECT_EQ(str(mimic->pathWithError(nullptr)), str(live->pathWithError(nullptr))) << path;
    EXPECT_EQ(str(mimic->extensionWithError(nullptr)), str(live->extensionWithError(nullptr))) << path;
    EXPECT_EQ(str(mimic->nameWithError(nullptr)), str(live->nameWithError(nullptr))) << path;
    // The two start out unequal, so the first comparison cannot pass with both left unwritten. The
    // owner and date pairs below are set up the same way.
    uint64_t a = 0, b = 1;
    ASSERT_TRUE(mimic->getInodeNumber(&a, nullptr));
    ASSERT_TRUE(live->getInodeNumber(&b, nullptr));
    EXPECT_EQ(a, b);
    ASSERT_TRUE(mimic->getVolumeIdentifier(&a, nullptr));
    ASSERT_TRUE(live->getVolumeIdentifier(&b, nullptr));
    EXPECT_EQ(a, b);
    uint32_t uidMimic = 1, uidLive = 2;
    ASSERT_TRUE(mimic->getOwnerUID(&uidMimic, nullptr));
    ASSERT_TRUE(live->getOwnerUID(&uidLive, nullptr));
    EXPECT_EQ(uidMimic, uidLive);
    double dateMimic = 1, dateLive = 2;
    ASSERT_TRUE(mimic->getContentModificationDate(&dateMimic, nullptr));
    ASSERT_TRUE(live->getContentModificationDate(&dateLive, nullptr));
    EXPECT_EQ(dateMimic, dateLive);
    FSNodeFileSystemRepresentation buffer;
    ASSERT_TRUE(mimic->getFileSystemRepresentation(buffer, nullptr));
    EXPECT_EQ(std::string(buffer), pathOf(*live));
    // An answer that was missing from the mimic could still agree with the node by chance, for
    // example false with false. The fault it logs would be caught here.
    EXPECT_TRUE(faults(sink).empty()) << path;
  }
}

TEST_F(FSMimicTest, OperationsThatCannotBeCapturedAreRefused) {
  kr::Ref<FSMimicPopulator> populator = FSMimicPopulator::initWithNode(node(tree.file("doc.txt")).get());
  for (FSNodeSelector s : {FSNodeSelector::URL, FSNodeSelector::canIssueIO, FSNodeSelector::getDeviceNumber,
                           FSNodeSelector::getHFSType, FSNodeSelector::getResourceValue}) {
    kr::Ref<const RZError> error;
    EXPECT_FALSE(populator->populateSimpleSelector(s, &error));
    // The refusal is a parameter error whose debug description is the selector's own name, so a
    // caller can see which request was wrong.
    EXPECT_EQ(code(error), kQBParamErr);
    const kr::Object* d = error->userInfoValue(RZDebugDescriptionErrorKey);
    EXPECT_EQ(std::string(kr::utf8(static_cast<KRStringRef>(static_cast<KRTypeRef>(d)))), FSNodeSelectorName(s));
  }
}

TEST_F(FSMimicTest, ACapturedAnswerIsKept) {
  kr::Ref<FSMimicPopulator> populator = FSMimicPopulator::initWithNode(node(tree.file("doc.txt")).get());
  // The item is a plain file, so the node itself would answer false. The true set by hand
  // beforehand makes an overwrite visible.
  populator->mimic()->setObjectValue(rz::object(kKRBooleanTrue), FSNodeSelector::isDirectory);
  // Populating a selector that already has a value reports success and leaves that value alone.
  ASSERT_TRUE(populator->populateSimpleSelector(FSNodeSelector::isDirectory, nullptr));
  EXPECT_TRUE(populator->mimic()->isDirectory());
}

TEST_F(FSMimicTest, UncapturedFactsAreFaultsAnsweredAsAbsent) {
  kr::Ref<FSMimic> mimic = FSMimic::initWithURL(fstest::fileURL(tree.path("doc.txt")));
  // A value of the wrong type is treated like one that was never captured: the answer is false and
  // the fault is logged.
  mimic->setObjectValue(rz::object(KRSTR("YES")), FSNodeSelector::isDirectory);  // not a number
  Log::CaptureSink sink;
  EXPECT_FALSE(mimic->isDirectory());
  EXPECT_EQ(logged(sink, "asked for missing selector isDirectory"), 1u);

  // fault is the name written in the log and debug the one in the error. They differ for the
  // methods that return an object: "pathWithError:" is logged but the error says "path". For the
  // getters with an output argument both are the full selector.
  struct Case {
    const char* fault;
    const char* debug;
    bool (*ask)(const FSMimic&, kr::Ref<const RZError>*);
  } cases[] = {
      {"pathWithError:", "path", [](const FSMimic& m, kr::Ref<const RZError>* e) { return bool(m.pathWithError(e)); }},
      {"extensionWithError:", "extension",
       [](const FSMimic& m, kr::Ref<const RZError>* e) { return bool(m.extensionWithError(e)); }},
      {"sideFaultResourceValuesWithError:", "sideFaultResourceValues",
       [](const FSMimic& m, kr::Ref<const RZError>* e) { return bool(m.sideFaultResourceValuesWithError(e)); }},
      {"getInodeNumber:error:", "getInodeNumber:error:",
       [](const FSMimic& m, kr::Ref<const RZError>* e) { return m.getInodeNumber(nullptr, e); }},
      {"getCreationDate:error:", "getCreationDate:error:",
       [](const FSMimic& m, kr::Ref<const RZError>* e) { return m.getCreationDate(nullptr, e); }},
      {"getOwnerUID:error:", "getOwnerUID:error:",
       [](const FSMimic& m, kr::Ref<const RZError>* e) { return m.getOwnerUID(nullptr, e); }},
  };
  for (const Case& c : cases) {
    kr::Ref<const RZError> error;
    EXPECT_FALSE(c.ask(*mimic, &error)) << c.fault;
    EXPECT_TRUE(isMissing(error, c.debug)) << c.fault;
    // The sink is not cleared between the cases. Each text names its own selector, so exactly one
    // match means that the question was reported once and not repeated.
    EXPECT_EQ(logged(sink, std::string("asked for missing selector ") + c.fault), 1u);
  }

  // Uncaptured codes and child paths answer as absent without a fault.
  sink.clear();
  kr::Ref<const RZError> error;
  // Unlike the cases above, this one may fail quietly: the error is the same missing one, but the
  // cleared sink has to stay empty.
  EXPECT_FALSE(mimic->getHFSType(nullptr, nullptr, &error));
  EXPECT_TRUE(isMissing(error, nullptr));
  EXPECT_FALSE(mimic->childNodeWithRelativePathExists(KRSTR("Contents/PkgInfo")));
  EXPECT_TRUE(faults(sink).empty());
}

TEST_F(FSMimicTest, ResourceValuesCapturedNilAndUncaptured) {
  kr::Ref<FSNode> live = node(tree.file("doc.txt"));
  kr::Ref<FSMimicPopulator> populator = FSMimicPopulator::initWithNode(live.get());
  ASSERT_TRUE(populator->populateValueForKey(RZURLFileSizeKey, nullptr));
  // Populating succeeds although the file has no such value. The absence itself is captured, and
  // has to survive the archive as something other than "not captured".
  ASSERT_TRUE(populator->populateValueForKey(_kKRURLWriterBundleIdentifierKey, nullptr));  // none: nil
  kr::Ref<const FSMimic> mimic = roundTrip(*populator->mimic());
  ASSERT_TRUE(mimic);
  kr::Ref<const kr::Object> value;
  Log::CaptureSink sink;
  ASSERT_TRUE(mimic->getResourceValue(&value, RZURLFileSizeKey, 0, nullptr));
  ASSERT_TRUE(value);
  // value still holds the file size from the call before, so the null check that follows also
  // shows that a captured nil clears the output.
  ASSERT_TRUE(mimic->getResourceValue(&value, _kKRURLWriterBundleIdentifierKey, 0, nullptr));
  EXPECT_FALSE(value);

  kr::Ref<const RZError> error;
  // Allowing I/O makes no difference: a mimic cannot go back to the file, so the uncaptured key is
  // a fault and a missing error.
  EXPECT_FALSE(mimic->getResourceValue(&value, RZURLIsHiddenKey, kFSNodeResourceValueAllowIO, &error));
  EXPECT_TRUE(isMissing(error, kr::utf8(RZURLIsHiddenKey).data()));
  EXPECT_EQ(logged(sink, "asked for missing resource key " + std::string(kr::utf8(RZURLIsHiddenKey))), 1u);
  // The cache-only question reports no fault.
  EXPECT_FALSE(mimic->getCachedResourceValueIfPresent(&value, RZURLIsHiddenKey, &error));
  // Still the one fault from getResourceValue above; the cached question added none.
  EXPECT_EQ(faults(sink).size(), 1u);
}

TEST_F(FSMimicTest, CodesCapturedAsAbsentAndChildPaths) {
  const std::string package = tree.dir("Tool.app/Contents");
  kr::Ref<FSNode> live = node(tree.path("Tool.app"));
  kr::Ref<FSMimicPopulator> populator = FSMimicPopulator::initWithNode(live.get());
  ASSERT_TRUE(populator->populateHFSTypeAndCreatorWithError(nullptr));  // no PkgInfo: known to be absent
  populator->populateHasChildNodeWithRelativePath(KRSTR("Contents"));
  populator->populateHasChildNodeWithRelativePath(KRSTR("Contents/Missing"));
  kr::Ref<const FSMimic> mimic = roundTrip(*populator->mimic());
  ASSERT_TRUE(mimic);
  kr::Ref<const RZError> error;
  EXPECT_FALSE(mimic->getHFSType(nullptr, nullptr, &error));
  // A captured absence gives kQBDataUnavailableErr, while codes that were never captured give the
  // missing error checked by isMissing. A caller can therefore tell "there are none" from "nobody
  // looked".
  EXPECT_EQ(code(error), kQBDataUnavailableErr);
  EXPECT_TRUE(mimic->childNodeWithRelativePathExists(KRSTR("Contents")));
  // This child was asked about during the capture and found absent. The answer is the same false
  // that an uncaptured path gets.
  EXPECT_FALSE(mimic->childNodeWithRelativePathExists(KRSTR("Contents/Missing")));

  tree.file("Tool.app/Contents/PkgInfo", "APPLQUAY");
  // A new node and a new populator are needed, because the first populator has already captured
  // that there are no codes.
  kr::Ref<FSMimicPopulator> again = FSMimicPopulator::initWithNode(node(tree.path("Tool.app")).get());
  ASSERT_TRUE(again->populateHFSTypeAndCreatorWithError(nullptr));
  uint32_t type = 0, creator = 0;
  // The eight bytes of PkgInfo split into two codes of four: "APPL" is the type and "QUAY" the
  // creator. Read with the first byte highest, Q U A Y is 51 55 41 59, hence 0x51554159.
  ASSERT_TRUE(roundTrip(*again->mimic())->getHFSType(&type, &creator, nullptr));
  EXPECT_EQ(type, 0x4150504Cu);  // 'APPL'
  EXPECT_EQ(creator, 0x51554159u);
}

TEST_F(FSMimicTest, TheCodingOfResourceValuesIsTheInstalledOne) {
  // The URL-properties subsystem replaces values that cannot travel; here a
  // stand-in turns the string "type object" into "type record" and back.
  struct Restore {
    // The coding is shared by the whole process. Saving it in a local object puts it back on each
    // way out, including the early return of a failed ASSERT.
    Quaybell::URLPropertyCoding saved = Quaybell::urlPropertyCoding();
    ~Restore() { Quaybell::setURLPropertyCoding(saved); }
  } restore;
  // Works on a mutable copy, so the dictionary passed in stays unchanged. A copy is returned even
  // when the type identifier is absent or differs from the string looked for.
  auto replace = [](KRDictionaryRef d, KRStringRef from, KRStringRef to) -> KRDictionaryRef {
    KRMutableDictionaryRef copy = KRDictionaryCreateMutableCopy(nullptr, 0, d);
    KRTypeRef v = KRDictionaryGetValue(d, RZURLTypeIdentifierKey);
    if (v && KREqual(v, from)) KRDictionarySetValue(copy, RZURLTypeIdentifierKey, to);
    return copy;
  };
  Quaybell::URLPropertyCoding coding;
  // The two coding functions capture nothing and so cannot hold replace themselves; they reach it
  // through this static pointer.
  static decltype(replace)* gReplace = &replace;
  coding.encode = [](KRDictionaryRef d) { return (*gReplace)(d, KRSTR("type object"), KRSTR("type record")); };
  coding.decode = [](KRDictionaryRef d) { return (*gReplace)(d, KRSTR("type record"), KRSTR("type object")); };
  Quaybell::setURLPropertyCoding(coding);

  kr::Ref<FSMimic> mimic = FSMimic::initWithURL(fstest::fileURL(tree.path("doc.txt")));
  mimic->setResourceValue(rz::object(KRSTR("type object")), RZURLTypeIdentifierKey);
  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(mimic.get(), true, nullptr);
  ASSERT_TRUE(archive);
  const std::string bytes(reinterpret_cast<const char*>(KRDataGetBytePtr(archive.get())), size_t(KRDataGetLength(archive.get())));
  // The raw bytes of the archive are searched, so these two checks show that encode ran before
  // writing and that the original string did not slip through.
  EXPECT_NE(bytes.find("type record"), std::string::npos);
  EXPECT_EQ(bytes.find("type object"), std::string::npos);
  kr::Ref<const FSMimic> back = kr::Ref<const FSMimic>(rz::cast<FSMimic>(
      RZKeyedUnarchiver::unarchivedObjectOfClass(FSMimic::staticClass(), archive, nullptr).get()));
  ASSERT_TRUE(back);
  kr::Ref<const kr::Object> value;
  ASSERT_TRUE(back->getResourceValue(&value, RZURLTypeIdentifierKey, 0, nullptr));
  // The decoded mimic has the first string again, which shows that decode undid the replacement on
  // reading.
  EXPECT_TRUE(KREqual(value.get(), KRSTR("type object")));
}

TEST_F(FSMimicTest, ArchivesOfUndeclaredContentAreRefused) {
  // A node among the captured values is outside the declared classes.
  kr::Ref<FSMimic> withNode = FSMimic::initWithURL(fstest::fileURL(tree.path("doc.txt")));
  withNode->setObjectValue(node(tree.root()).get(), FSNodeSelector::isDirectory);
  kr::Ref<KRDataRef> nodeArchive = RZKeyedArchiver::archivedDataWithRootObject(withNode.get(), true, nullptr);
  // Archiving such a mimic works. The refusal comes when it is read, where the classes of the
  // content are checked.
  ASSERT_TRUE(nodeArchive);
  EXPECT_FALSE(RZKeyedUnarchiver::unarchivedObjectOfClass(FSMimic::staticClass(), nodeArchive, nullptr));
  // A mimic of a web URL stands for no item.
  kr::Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/"), nullptr));
  kr::Ref<FSMimic> mimic = FSMimic::initWithURL(web.get());
  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(mimic.get(), true, nullptr);
  ASSERT_TRUE(archive);
  kr::Ref<const RZError> error;
  EXPECT_FALSE(RZKeyedUnarchiver::unarchivedObjectOfClass(FSMimic::staticClass(), archive, &error));
  // The web URL itself decodes to nothing usable for a mimic, and that is reported as corrupt
  // data, not as a missing value.
  EXPECT_EQ(code(error), RZCoderReadCorruptError);
}

}  // namespace

namespace {

TEST_F(FSMimicTest, PreparationsCaptureTheFactsTheirTestsRead) {
  // With a PkgInfo in the package the type code exists, so getHFSType below has something to
  // return after the trip.
  tree.file("Tool.app/Contents/PkgInfo", "APPLQUAY");
  kr::Ref<FSNode> live = node(tree.path("Tool.app"));
  kr::Ref<FSMimicPopulator> populator = FSMimicPopulator::initWithNode(live.get());
  kr::Ref<const RZError> error;
  // One call captures what is read below through the decoded mimic: simple facts, both
  // identifiers, the codes and the volume's resource values.
  ASSERT_TRUE(_QBPrepareMimicForBundleLookup(populator.get(), &error));
  kr::Ref<const FSMimic> mimic = roundTrip(*populator->mimic());
  ASSERT_TRUE(mimic);
  Log::CaptureSink sink;
  EXPECT_TRUE(mimic->isDirectory());
  EXPECT_FALSE(mimic->isVolume());
  EXPECT_FALSE(mimic->isResolvable());
  EXPECT_EQ(str(mimic->extensionWithError(nullptr)), "app");
  EXPECT_EQ(str(mimic->canonicalPathWithError(nullptr)), str(live->canonicalPathWithError(nullptr)));
  uint64_t identifier = 0, inode = 0;
  EXPECT_TRUE(mimic->getFileIdentifier(&identifier, nullptr));
  EXPECT_TRUE(mimic->getInodeNumber(&inode, nullptr));
  uint32_t type = 0;
  EXPECT_TRUE(mimic->getHFSType(&type, nullptr, nullptr));
  kr::Ref<const kr::Object> value;
  EXPECT_TRUE(mimic->getResourceValue(&value, RZURLVolumeIsLocalKey, 0, nullptr));
  EXPECT_TRUE(mimic->getResourceValue(&value, RZURLVolumeUUIDStringKey, 0, nullptr));
  // Checked before isHidden is asked, since that question logs a fault of its own.
  EXPECT_TRUE(faults(sink).empty());
  // What no preparation captures is a fault.
  EXPECT_FALSE(mimic->isHidden());
  EXPECT_EQ(logged(sink, "asked for missing selector isHidden"), 1u);

  // A fact that cannot be read ends the preparation with the node's error.
  kr::Ref<FSMimicPopulator> missing = FSMimicPopulator::initWithNode(node(tree.path("Missing.app")).get());
  // The package does not exist, so its facts cannot be read. The preparation returns false and
  // passes the error on, so its result has to be checked before the mimic is used.
  EXPECT_FALSE(_QBPrepareMimicForBundleClass(missing.get(), &error));
  EXPECT_NE(code(error), 0);
}

}  // namespace
