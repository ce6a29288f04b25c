// The type of nodes of a real temporary tree over the built-in types: files
// by extension and by name, executables, directories, packages (a stand-in
// package test: a folder with "Contents"), PkgInfo codes, appended
// randomness, a FIFO and a socket, errors and sniffing.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "Log/Sink.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "Source/tables/ScopedHooks.h"
#include "Source/types/TypeTestSupport.h"
#include "Quaybell/filesystem/QBMimicPreparation.h"
#include "filesystem/FSMimicPopulator.h"
#include "filesystem/FSMimicSelector.h"
#include "filesystem/FSNode.h"
#include "types/JWNeighbourServices.h"
#include "types/JWTypeEvaluator.h"

using namespace typestest;
using Quaybell::TypeEvaluator;

namespace {

// Packages are folders holding "Contents"; AVCHD collections hold "BDMV".
Quaybell::NeighbourServices packageTest() {
  // Starts from a copy of the table in force and replaces two entries, so the other hooks keep
  // what they had. Starting from an empty table would drop them for every test of the fixture.
  Quaybell::NeighbourServices fakes = Quaybell::Hooks<Quaybell::NeighbourServices>::get();
  fakes._QBNodeIsPackageIgnoringTypeDeclarations = [](QBContext*, const FSNodePropertyProviding* node,
                                                      Boolean* outIsAVCHD) -> Boolean {
    const bool avchd = node->childNodeWithRelativePathExists(KRSTR("BDMV"));
    if (outIsAVCHD) *outIsAVCHD = avchd;
    return avchd || node->childNodeWithRelativePathExists(KRSTR("Contents"));
  };
  // Contents beginning "%PNG" sniff as png.
  fakes._QBCopySniffedExtensionAndTypeIdentifierForURL = [](KRURLRef url, Boolean, KRStringRef* outExtension,
                                                            KRStringRef* outIdentifier) -> Boolean {
    kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
    std::ifstream in(std::string(kr::utf8(path.get())));
    // Zero-filled, so a file of fewer than four bytes leaves zeros behind the bytes read and the
    // four-byte comparison fails. An empty file such as "plain" is refused this way.
    char head[4] = {};
    in.read(head, 4);
    if (std::string(head, 4) != "%PNG") return false;
    *outExtension = KRStringCreateCopy(nullptr, KRSTR("png"));
    *outIdentifier = nullptr;
    // The extension is a created copy and the identifier is null. The "public.png" that
    // ErrorsAndSniffing expects for "document" therefore has to be found from the extension "png".
    return true;
  };
  return fakes;
}

// Fixture that joins the fake hooks, a database of the built-in types, a context on that database
// and a temporary directory. Members are destroyed in reverse order, so installed_, declared
// first, outlasts the database and the context.
class TypeEvaluatorTest : public ::testing::Test {
 protected:
  TypeEvaluatorTest() : installed_(packageTest()) {
    (void)db_.loadPellmark();
    context_.db = kr::Ref<_QBDatabase>(db_.get());
  }

  std::string path(const std::string& relative) const { return (dir_.path() / relative).string(); }
  // The stream is a temporary that closes at the end of its statement, so the contents are written
  // before the mode changes. chmod sets the mode exactly, where a mode given at creation would be
  // cut by the umask; the executable cases need 0755 as written.
  void file(const std::string& relative, const std::string& contents = "", mode_t mode = 0644) const {
    std::ofstream(path(relative)) << contents;
    ::chmod(path(relative).c_str(), mode);
  }
  void folder(const std::string& relative) const { ::mkdir(path(relative).c_str(), 0755); }
  // Uses EXPECT because gtest's ASSERT macros cannot stand in a function that returns a value. A
  // failure is reported and a null reference comes back, which the caller has to test, as typeOf
  // does.
  kr::Ref<FSNode> node(const std::string& relative) const {
    kr::Ref<const RZError> error;
    kr::Ref<FSNode> made = FSNode::nodeWithFileSystemRepresentation(path(relative).c_str(), 0, &error);
    EXPECT_TRUE(made) << relative;
    return made;
  }
  // The identifier evaluated for the node; "error <code>" on failure.
  std::string typeOf(const std::string& relative, bool sniff = false, bool* sniffed = nullptr) {
    kr::Ref<FSNode> n = node(relative);
    if (!n) return "<no node>";
    TypeEvaluator evaluator(*n);
    evaluator.setSniffIfNeeded(sniff);
    kr::Ref<const RZError> error;
    std::optional<TypeEvaluator::Result> result = evaluator.evaluateType(&context_, &error);
    // A failure becomes text, so a table row shows the code in place of the identifier and the
    // loop goes on. Code 0 means that the evaluation failed without an error object.
    if (!result) return "error " + std::to_string(error ? error->code() : 0);
    if (sniffed) *sniffed = result->sniffed;
    kr::Ref<KRStringRef> identifier = result->getTypeIdentifier(&context_);
    return identifier ? std::string(kr::utf8(identifier.get())) : "<nil>";
  }
  // The parent of a dynamic result, or the declared identifier.
  std::string parentOrSelf(const std::string& identifier) {
    // With start 0, rfind can match only at the front, so this is a prefix test. Other texts,
    // "error" and "<nil>" included, pass through and show in the comparison.
    if (identifier.rfind("dyn.", 0) != 0) return identifier;
    kr::Ref<KRArrayRef> parents = kr::adopt(_JWDynamicGetParentIdentifiers(str(identifier).get()));
    if (!parents || !KRArrayGetCount(parents.get())) return "dyn without parent";
    return "dyn under " + std::string(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(parents.get(), 0))));
  }

  qbtest::ScopedHooks<Quaybell::NeighbourServices> installed_;
  TypeDatabase db_;
  QBContext context_;
  testsupport::TempDir dir_;
};

// These files are empty, so name, extension and mode decide. "README" and "Readme" differ in case
// alone and are expected to differ in type, so whole file names match in exact case.
TEST_F(TypeEvaluatorTest, FilesByExtensionAndName) {
  file("photo.jpg");
  file("notes.txt");
  file("Makefile");
  file("GNUmakefile");
  file("README");
  file("Readme");
  // Like "Readme" it has no extension and no known name, but it is executable, and the mode then
  // gives "public.unix-executable" instead of "public.data".
  file("Readme-tool", "", 0755);
  file("Makefile.am");
  // The extension is "jpg-0123456789": a known one, a dash and ten characters. It is dropped and
  // not made dynamic, yet "jpg" is not taken from it either, so the result is "public.data".
  file("photo.jpg-0123456789");  // appended randomness
  file("photo.jpg-123");         // short: used as it is
  file("plain");
  // Types of the platform's MIME database, the built-in content types of
  // files among them.
  for (const char* name : {"invite.ics", "mail.eml", "card.vcf", "report.pdf", "letter.odt", "notes.md"}) file(name);
  struct Case {
    const char* name;
    const char* expected;  // identifier, or "dyn under <parent>"
  };
  const Case cases[] = {
      {"photo.jpg", "public.jpeg"},
      {"notes.txt", "public.plain-text"},
      {"Makefile", "public.make-source"},
      {"GNUmakefile", "public.make-source"},
      {"README", "public.plain-text"},
      {"Readme", "public.data"},
      {"Readme-tool", "public.unix-executable"},
      {"Makefile.am", "dyn under public.data"},
      {"photo.jpg-0123456789", "public.data"},
      {"photo.jpg-123", "dyn under public.data"},
      {"plain", "public.data"},
      {"invite.ics", "public.calendar-event"},
      {"mail.eml", "public.email-message"},
      {"card.vcf", "public.vcard"},
      {"report.pdf", "com.orvane.quaybell.mime.application.pdf"},
      {"letter.odt", "com.orvane.quaybell.mime.application.vnd.oasis.opendocument.text"},
      {"notes.md", "com.orvane.quaybell.mime.text.markdown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parentOrSelf(typeOf(c.name)), c.expected);
  }
  // The dynamic identifier's tag is the extension itself.
  kr::Ref<KRStringRef> am = str(typeOf("Makefile.am"));
  EXPECT_EQ(std::string(kr::utf8(kr::adopt(_JWDynamicGetFirstTag(am.get(), KRSTR("public.filename-extension"))).get())),
            "am");
}

// The package fake decides by contents, so two folders with the same unknown extension part ways:
// "plain.zzz" is a plain folder, while "Thing.zzz" holds "Contents" and gets a dynamic identifier
// under the package type.
TEST_F(TypeEvaluatorTest, DirectoriesPackagesAndSpecialFiles) {
  folder("plain");
  folder("plain.zzz");
  folder("Tool.app");
  folder("Tool.app/Contents");
  folder("Thing.zzz");
  folder("Thing.zzz/Contents");
  folder("Coded");
  folder("Coded/Contents");
  // Eight characters, of which the first four are the type: the last check of this test reads
  // "XYZW" back as the tag.
  file("Coded/Contents/PkgInfo", "XYZWabcd");
  folder("Unknown");
  folder("Unknown/Contents");
  file("Unknown/Contents/PkgInfo", "????????");
  folder("Movie");
  folder("Movie/BDMV");
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = path("sock");
  // sun_path is a short fixed array. The length must stay below its size to leave room for the
  // ending zero, so a long temporary path stops the test here, before strcpy could write past the
  // array.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::symlink("photo.jpg", path("link.jpg").c_str());

  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"plain", "public.folder"},
      {"plain.zzz", "public.folder"},  // plain directories get no dynamic identifier
      {"Tool.app", "com.orvane.application-bundle"},
      {"Thing.zzz", "dyn under com.orvane.package"},
      {"Coded", "dyn under com.orvane.package"},  // its PkgInfo type
      {"Unknown", "com.orvane.package"},          // "????" is no type
      {"Movie", "public.avchd-collection"},
      {"pipe", "public.named-pipe"},
      {"sock", "public.socket"},
      {"link.jpg", "public.symlink"},
  };
  // This test makes no "photo.jpg", so "link.jpg" points at nothing. It still evaluates to
  // "public.symlink": the link itself is typed, and neither its target nor the extension in its
  // name counts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parentOrSelf(typeOf(c.name)), c.expected);
  }
  kr::Ref<KRStringRef> coded = str(typeOf("Coded"));
  EXPECT_EQ(std::string(kr::utf8(kr::adopt(_JWDynamicGetFirstTag(coded.get(), KRSTR("com.orvane.ostype"))).get())),
            "XYZW");
  ::close(s);
}

TEST_F(TypeEvaluatorTest, ErrorsAndSniffing) {
  // A kind outside the table: the node's file-resource type is none of ours.
  // Without the POSIX types declared, a FIFO has no base type.
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);
  {
    // Declares "public.item" and nothing else, so the evaluator finds no base type for either
    // node. This database and its context are used inside the block in place of the fixture's.
    TypeDatabase bare;
    (void)bare.declare(declaration("public.item").get(), kPellmarkFlags, bare.addBundle(kQBBundleClassPellmark));
    QBContext context{kr::Ref<_QBDatabase>(bare.get())};
    kr::Ref<FSNode> pipe = node("pipe");
    TypeEvaluator evaluator(*pipe);
    kr::Ref<const RZError> error;
    EXPECT_FALSE(evaluator.evaluateType(&context, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kQBUnknownTypeErr);
    kr::Ref<KRStringRef> description = rz::description(error.get());
    EXPECT_NE(std::string(kr::utf8(description.get())).find("File system object has an unknown POSIX type."),
              std::string::npos);
    // A regular file when "public.data" is not declared: no base type.
    file("x.txt");
    kr::Ref<FSNode> text = node("x.txt");
    TypeEvaluator textEvaluator(*text);
    // Cleared so that the checks below cannot pass on the error left by the FIFO.
    error = nullptr;
    EXPECT_FALSE(textEvaluator.evaluateType(&context, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kQBDataUnavailableErr);
  }

  // A unit asked of a dynamic result.
  file("a.zzz");
  kr::Ref<FSNode> zzz = node("a.zzz");
  // Starts at 7, so the comparison with 0 shows that the failing call cleared it.
  uint32_t unit = 7;
  kr::Ref<const RZError> error;
  // No type declares "zzz", so the result is a dynamic identifier, which has no unit in the
  // database to return.
  EXPECT_FALSE(TypeEvaluator(*zzz).getTypeUnit(&context_, &unit, &error));
  EXPECT_EQ(unit, 0u);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kQBStoreMissingErr);

  // Sniffing replaces plain data only, and says so.
  file("document", "%PNG....");
  file("document.txt", "%PNG....");
  bool sniffed = false;
  EXPECT_EQ(typeOf("document", true, &sniffed), "public.png");
  EXPECT_TRUE(sniffed);
  // The flag is still true from the call before, so the false that follows shows that a new value
  // was written.
  EXPECT_EQ(typeOf("document", false, &sniffed), "public.data");
  EXPECT_FALSE(sniffed);
  // The extension already gave "public.plain-text", so the "%PNG" contents do not count even with
  // sniffing on.
  EXPECT_EQ(typeOf("document.txt", true, &sniffed), "public.plain-text");
  EXPECT_FALSE(sniffed);
}

TEST_F(TypeEvaluatorTest, ACachedTypeIdentifierEndsTheRun) {
  file("photo.jpg", "%PNG....");
  struct Case {
    const char* cached;
    const char* expected;
  };
  const Case cases[] = {
      {"dyn.age80q55t", "dyn.age80q55t"},        // a dynamic one comes back unchanged, unsniffed
      {"PUBLIC.PNG", "public.png"},              // a declared one: its active unit
      {"org.sample.undeclared", "public.jpeg"},  // no active type: evaluated as usual
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cached);
    kr::Ref<FSNode> n = node("photo.jpg");
    n->setTemporaryResourceValue(rz::object(str(c.cached).get()), RZURLTypeIdentifierKey);
    TypeEvaluator evaluator(*n);
    evaluator.setSniffIfNeeded(true);
    std::optional<TypeEvaluator::Result> result = evaluator.evaluateType(&context_, nullptr);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->sniffed);
    // "PUBLIC.PNG" comes back in lower case, so a declared identifier is read from its type and
    // not echoed, while the dynamic one returns as it was cached.
    EXPECT_EQ(std::string(kr::utf8(result->getTypeIdentifier(&context_).get())), c.expected);
  }
}

// Gives null a text, so two null identifiers compare as equal in the mimic test and no string is
// built from a null reference.
std::string textOf(KRStringRef string) { return string ? std::string(kr::utf8(string)) : "(null)"; }

// The populator's entries as the node extras give them: a getter by its
// selector's name.
Quaybell::NeighbourServices mimicPopulation(Quaybell::NeighbourServices services) {
  services._QBPrepareMimicForBundleClass = [](FSMimicPopulator* populator, TypeEvaluator::ErrorOut error) -> Boolean {
    return _QBPrepareMimicForBundleClass(populator, error);
  };
  services.FSMimicPopulator_populateSimpleSelector = [](FSMimicPopulator* populator, const char* getter,
                                                        TypeEvaluator::ErrorOut error) -> Boolean {
    // The hook receives the getter as text, which has to become a selector first. An unknown name
    // gives none, and the hook then returns false without touching the error.
    const std::optional<FSNodeSelector> selector = FSNodeSelectorNamed(getter);
    return selector && populator->populateSimpleSelector(*selector, error);
  };
  services.FSMimicPopulator_populateValueForKey = [](FSMimicPopulator* populator, KRStringRef key,
                                                     TypeEvaluator::ErrorOut error) -> Boolean {
    return populator->populateValueForKey(key, error);
  };
  return services;
}

// A mimic prepared for type evaluation and carried through an archive, as to
// another process, evaluates as its node does without a fact missing.
TEST_F(TypeEvaluatorTest, APreparedMimicEvaluatesAsItsNode) {
  // Replaces the fixture's table for this test. packageTest() again starts from the table in
  // force, and the three population entries are added on top. As a local it is destroyed before
  // the fixture's installed_, so the two tables unwind in order.
  qbtest::ScopedHooks<Quaybell::NeighbourServices> population(mimicPopulation(packageTest()));
  file("photo.jpg");
  file("notes.TXT");
  file("Makefile");
  file("README");
  file("Makefile.am");
  file("tool", "", 0755);
  file("photo.jpg-0123456789");
  folder("plain");
  folder("plain.zzz");
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);
  ::symlink("photo.jpg", path("link.jpg").c_str());
  for (const char* name : {"photo.jpg", "notes.TXT", "Makefile", "README", "Makefile.am", "tool",
                           "photo.jpg-0123456789", "plain", "plain.zzz", "pipe", "link.jpg"}) {
    SCOPED_TRACE(name);
    kr::Ref<FSNode> live = node(name);
    ASSERT_TRUE(live);
    kr::Ref<FSMimicPopulator> populator = FSMimicPopulator::initWithNode(live.get());
    kr::Ref<const RZError> error;
    ASSERT_TRUE(TypeEvaluator::PrepareMimicForTypeEvaluation(populator.get(), &error));
    kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(populator->mimic(), true, &error);
    ASSERT_TRUE(archive);
    kr::Ref<const kr::Object> decoded =
        RZKeyedUnarchiver::unarchivedObjectOfClass(FSMimic::staticClass(), archive, &error);
    kr::Ref<const FSMimic> mimic(rz::cast<FSMimic>(decoded.get()));
    ASSERT_TRUE(mimic);

    // Captures the log while the mimic is evaluated. A fault fails the test even when the type
    // comes out right, since the right answer could be reached in spite of a missing fact. The
    // entries are read before the live node is evaluated, so its log lines are not judged.
    Log::CaptureSink sink;
    std::optional<TypeEvaluator::Result> fromMimic = TypeEvaluator(*mimic).evaluateType(&context_, nullptr);
    for (const Log::CaptureSink::Entry& e : sink.entries()) EXPECT_NE(e.level, Log::Level::Fault) << e.text;
    std::optional<TypeEvaluator::Result> fromNode = TypeEvaluator(*live).evaluateType(&context_, nullptr);
    ASSERT_TRUE(fromMimic);
    ASSERT_TRUE(fromNode);
    EXPECT_EQ(fromMimic->unit, fromNode->unit);
    EXPECT_EQ(textOf(fromMimic->getTypeIdentifier(&context_).get()), textOf(fromNode->getTypeIdentifier(&context_).get()));
  }
}

// A fact that cannot be recorded fails the preparation with its error; so
// does a node of nothing on disk.
TEST_F(TypeEvaluatorTest, PreparingAMimicFailsWithTheFirstFactNotRecorded) {
  file("photo.jpg");
  kr::Ref<FSNode> live = node("photo.jpg");
  ASSERT_TRUE(live);
  struct Case {
    const char* name;
    Quaybell::NeighbourServices services;
    OSStatus code;
  };
  // The full set with one entry put back to that of a default-constructed table, so that this row
  // lacks the resource values alone. The next table lacks the getters alone in the same way.
  Quaybell::NeighbourServices noValues = mimicPopulation(packageTest());
  noValues.FSMimicPopulator_populateValueForKey = Quaybell::NeighbourServices().FSMimicPopulator_populateValueForKey;
  Quaybell::NeighbourServices noGetters = mimicPopulation(packageTest());
  noGetters.FSMimicPopulator_populateSimpleSelector =
      Quaybell::NeighbourServices().FSMimicPopulator_populateSimpleSelector;
  const Case cases[] = {
      {"nothing installed", Quaybell::NeighbourServices(), Quaybell::kHookAbsentStatus},
      {"no getters", noGetters, Quaybell::kHookAbsentStatus},
      {"no resource values", noValues, Quaybell::kHookAbsentStatus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qbtest::ScopedHooks<Quaybell::NeighbourServices> installed(c.services);
    kr::Ref<FSMimicPopulator> populator = FSMimicPopulator::initWithNode(live.get());
    kr::Ref<const RZError> error;
    EXPECT_FALSE(TypeEvaluator::PrepareMimicForTypeEvaluation(populator.get(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), c.code);
  }
  // With the full set installed again, the missing file is the reason left for a failure.
  qbtest::ScopedHooks<Quaybell::NeighbourServices> installed(mimicPopulation(packageTest()));
  // A node can be made for a path that does not exist; the absence shows when the mimic is
  // prepared.
  kr::Ref<FSNode> missing = node("never-made.jpg");
  ASSERT_TRUE(missing);
  kr::Ref<FSMimicPopulator> gone = FSMimicPopulator::initWithNode(missing.get());
  kr::Ref<const RZError> error;
  EXPECT_FALSE(TypeEvaluator::PrepareMimicForTypeEvaluation(gone.get(), &error));
  EXPECT_TRUE(error);
}

}  // namespace

