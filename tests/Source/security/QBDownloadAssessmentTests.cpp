// The download assessment over the built-in types and a small policy: tables
// of download descriptions and of files, the depressed risk, a missing
// policy and input of the wrong kind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/security/QBDownloadAssessment.h"
#include "filesystem/FSNode.h"
#include "security/QBDownloadAssessment.h"
#include "security/QBRiskPolicy.h"
#include "Source/security/SecurityTestSupport.h"
#include "Source/types/TypeTestSupport.h"

using namespace Quaybell::security;
using namespace sectest;

namespace {

// The policy of these tests, as a policy file would give it.
constexpr const char* kPolicy = R"(<?xml version="1.0"?><plist><dict>
  <key>QBRiskCategoryUnsafeExecutable</key><dict>
    <key>QBRiskCategoryContentTypes</key><array><string>public.executable</string><string>public.shell-script</string></array>
    <key>QBRiskCategoryExtensions</key><array><string>exe</string><string>run</string></array>
    <key>QBRiskCategoryOSTypes</key><array><string>APPL</string></array></dict>
  <key>QBRiskCategoryMayContainUnsafeExecutable</key><dict>
    <key>QBRiskCategoryContentTypes</key><array><string>public.archive</string></array></dict>
  <key>QBRiskCategoryNeutral</key><dict>
    <key>QBRiskCategoryContentTypes</key><array><string>public.plain-text</string><string>public.html</string></array></dict>
  <key>QBRiskCategorySafe</key><dict>
    <key>QBRiskCategoryContentTypes</key><array><string>public.jpeg</string></array></dict>
</dict></plist>)";

// The length is given because the bytes contain zeros; built from the literal alone, the string
// would end after the first four bytes.
const std::string kJPEG("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00", 14);

// Plain copies of the answers, so they stay valid after the result dictionary is released. An
// empty level means that the result holds no number for it, while the text fields say "(none)" for
// a missing value.
struct Outcome {
  std::optional<int64_t> level;
  std::string category, contentType, mime, name;
};
Outcome outcomeOf(KRDictionaryRef result) {
  Outcome o;
  o.level = fstest::intOf(get(result, "QBDownloadRiskLevelKey"));
  o.category = textOf(result, "QBDownloadRiskCategoryKey");
  o.contentType = textOf(result, "QBDownloadContentTypeKey");
  o.mime = textOf(result, "QBDownloadCorrectedMIMETypeKey");
  o.name = textOf(result, "QBDownloadSuggestedFilenameKey");
  return o;
}
// Failures are reported at the lines of this helper, so a caller that loops over a table needs
// SCOPED_TRACE to show which row failed.
void expectOutcome(const Outcome& o, std::optional<int64_t> level, const char* category, const char* contentType,
                   const char* mime, const char* name) {
  EXPECT_EQ(o.level, level);
  EXPECT_EQ(o.category, category);
  EXPECT_EQ(o.contentType, contentType);
  EXPECT_EQ(o.mime, mime);
  EXPECT_EQ(o.name, name);
}

class DownloadAssessmentTest : public ::testing::Test {
 protected:
  // The order matters: the types are loaded first, then the context is given the database, and
  // only then is the policy loaded, since loadRiskPolicy receives the context.
  DownloadAssessmentTest() {
    (void)db_.loadPellmark();
    context_.db = kr::Ref<_QBDatabase>(db_.get());
    local_ = std::make_unique<typestest::LocalDatabaseScope>(db_);
    RiskPolicyFiles files;
    // The policy text is written to a real file in the temporary tree, so the tests go through the
    // same loading step as a policy on disk.
    files.systemPolicy = root_.tree().file("System", kPolicy);
    files.typesInfo = typestest::pellmarkInfoPath();
    loadRiskPolicy(policy_, &context_, files);
  }
  // With the default node only the description is assessed; the Files test passes a null
  // description and a node instead.
  kr::Ref<KRMutableDictionaryRef> assess(KRDictionaryRef input, FSNode* node = nullptr) {
    return assessDownload(&context_, node, nullptr, input, policy_);
  }

  // Members are destroyed in reverse order, so the policy, the local scope and the context go
  // before the database, and the temporary tree goes last. Keep this order when adding members.
  SecurityRoot root_;
  typestest::TypeDatabase db_{typestest::defaultSessionKey()};
  QBContext context_;
  std::unique_ptr<typestest::LocalDatabaseScope> local_;
  RiskPolicy policy_;
};

// The bytes go in as they are, without the trailing zero that the sniffing tests add to their
// buffers.
void setData(KRMutableDictionaryRef d, const std::string& bytes) {
  kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), KRIndex(bytes.size())));
  set(d, "QBDownloadInitialDataKey", data.get());
}
void setURL(KRMutableDictionaryRef d, const char* key, const std::string& url) {
  kr::Ref<KRURLRef> u = kr::adopt(KRURLCreateWithString(nullptr, str(url).get(), nullptr));
  set(d, key, u.get());
}

TEST_F(DownloadAssessmentTest, DownloadDescriptions) {
  struct Case {
    const char* name;
    std::function<void(KRMutableDictionaryRef)> input;
    std::optional<int64_t> level;
    const char* category;
    const char* contentType;
    const char* mime;
    const char* fileName;
  };
  const Case cases[] = {
      {"nothing that yields a type", [](KRMutableDictionaryRef) {}, 2, "QBRiskCategoryUnknown", "(none)", "(none)",
       "(none)"},
      {"a picture named for what it is",
       [](KRMutableDictionaryRef d) {
         setData(d, kJPEG);
         setText(d, "QBDownloadSuggestedFilenameKey", "photo.jpg");
       },
       0, "QBRiskCategorySafe", "public.jpeg", "image/jpeg", "photo.jpg"},
      {"a safe picture that gains its extension is no longer certain",
       [](KRMutableDictionaryRef d) {
         setData(d, kJPEG);
         setText(d, "QBDownloadSuggestedFilenameKey", "photo");
       },
       2, "QBRiskCategoryUnknown", "public.jpeg", "image/jpeg", "photo.jpg"},
      {"markup without a declared type",
       [](KRMutableDictionaryRef d) {
         setData(d, "<html><body>hi</body></html>");
         setText(d, "QBDownloadSuggestedFilenameKey", "page.html");
       },
       1, "QBRiskCategoryNeutral", "public.html", "text/html", "page.html"},
      {"a declared MIME type with parameters",
       [](KRMutableDictionaryRef d) {
         setText(d, "QBDownloadMIMETypeKey", "text/plain; charset=utf-8");
         setData(d, "just words\n");
         setText(d, "QBDownloadSuggestedFilenameKey", "notes.txt");
       },
       1, "QBRiskCategoryNeutral", "public.plain-text", "text/plain", "notes.txt"},
      {"binary content declared as text",
       [](KRMutableDictionaryRef d) {
         setText(d, "QBDownloadMIMETypeKey", "text/plain");
         setData(d, std::string("\x01\x02\x03\x04", 4));
       },
       2, "QBRiskCategoryUnknown", "public.data", "application/octet-stream", "(none)"},
      {"an archive", [](KRMutableDictionaryRef d) { setText(d, "QBDownloadSuggestedFilenameKey", "bundle.zip"); }, 3,
       "QBRiskCategoryMayContainUnsafeExecutable", "public.zip-archive", "application/zip", "bundle.zip"},
      {"the text after the last of two dots is the extension",
       [](KRMutableDictionaryRef d) { setText(d, "QBDownloadSuggestedFilenameKey", "setup.txt.exe"); }, 6,
       "QBRiskCategoryUnsafeExecutable", "com.orvane.windows-executable", "application/x-ms-dos-executable",
       "setup.txt.exe"},
      // No risk type decides: unknown, and the input passes through.
      {"an extension listed unsafe of an undeclared type",
       [](KRMutableDictionaryRef d) { setText(d, "QBDownloadSuggestedFilenameKey", "installer.run"); }, 2,
       "QBRiskCategoryUnknown", "(none)", "(none)", "installer.run"},
      {"a type code listed unsafe",
       [](KRMutableDictionaryRef d) {
         setText(d, "QBDownloadFileTypeCodeKey", "APPL");
         setText(d, "QBDownloadSuggestedFilenameKey", "Tool.txt");
       },
       6, "QBRiskCategoryUnsafeExecutable", "com.orvane.application-file", "text/plain", "Tool.txt"},
      {"a name from the source URL",
       [](KRMutableDictionaryRef d) { setURL(d, "QBDownloadSourceURLKey", "https://example.org/dl/run.sh"); }, 6,
       "QBRiskCategoryUnsafeExecutable", "public.shell-script", "application/x-sh", "run.sh"},
      {"the host names a download without a path",
       [](KRMutableDictionaryRef d) {
         setURL(d, "QBDownloadSourceURLKey", "https://example.org/");
         setData(d, "<html>x");
       },
       1, "QBRiskCategoryNeutral", "public.html", "text/html", "example.org.html"},
      {"data URLs with a declared type are not sniffed",
       [](KRMutableDictionaryRef d) {
         setURL(d, "QBDownloadSourceURLKey", "DATA:image/jpeg;base64,AAAA");
         setText(d, "QBDownloadMIMETypeKey", "image/jpeg");
         setData(d, "<html><script>x</script>");
         setText(d, "QBDownloadSuggestedFilenameKey", "pic.jpg");
       },
       0, "QBRiskCategorySafe", "public.jpeg", "image/jpeg", "pic.jpg"},
      {"a name of the source URL that gains an extension",
       [](KRMutableDictionaryRef d) {
         setURL(d, "QBDownloadSourceURLKey", "https://example.org/get/picture");
         setText(d, "QBDownloadMIMETypeKey", "image/jpeg");
       },
       2, "QBRiskCategoryUnknown", "public.jpeg", "image/jpeg", "picture.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<KRMutableDictionaryRef> input = dictionary();
    c.input(input.get());
    kr::Ref<KRMutableDictionaryRef> result = assess(input.get());
    ASSERT_TRUE(result);
    expectOutcome(outcomeOf(result.get()), c.level, c.category, c.contentType, c.mime, c.fileName);
  }
}

TEST_F(DownloadAssessmentTest, InputOfTheWrongKindAndAMissingPolicy) {
  // A value of the wrong kind under one of these three keys makes the whole assessment fail with
  // null, where the suggested filename further down is merely ignored.
  for (const char* key : {"QBDownloadInitialDataKey", "QBDownloadMIMETypeKey", "QBDownloadSourceURLKey"}) {
    SCOPED_TRACE(key);
    kr::Ref<KRMutableDictionaryRef> input = dictionary();
    const int32_t seven = 7;
    kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &seven));
    set(input.get(), key, number.get());
    EXPECT_EQ(assess(input.get()), nullptr);
  }
  // Other keys of the wrong kind are ignored; every input key passes through.
  kr::Ref<KRMutableDictionaryRef> input = dictionary();
  set(input.get(), "QBDownloadSuggestedFilenameKey", kKRBooleanTrue);
  setText(input.get(), "org.sample.caller-key", "kept");
  kr::Ref<KRMutableDictionaryRef> result = assess(input.get());
  ASSERT_TRUE(result);
  // The boolean filename yields no extension, so the answer is that of an empty description:
  // unknown, level 2.
  EXPECT_EQ(fstest::intOf(get(result.get(), "QBDownloadRiskLevelKey")), 2);
  EXPECT_EQ(textOf(result.get(), "org.sample.caller-key"), "kept");

  // A policy that was never loaded takes the strictest answer instead of the unknown one: an
  // unsafe executable, whatever the input holds. It carries no level at all, so callers cannot
  // count on finding that key.
  RiskPolicy missing;
  kr::Ref<KRMutableDictionaryRef> paranoid = assessDownload(&context_, nullptr, nullptr, input.get(), missing);
  expectOutcome(outcomeOf(paranoid.get()), std::nullopt, "QBRiskCategoryUnsafeExecutable", "public.executable",
                "(none)", "(none)");
}

TEST_F(DownloadAssessmentTest, DepressedRisk) {
  struct Case {
    const char* fileName;
    // Null leaves the key out of the dictionary, which has the same effect as false.
    KRTypeRef depress;
    int64_t level;
    const char* category;
  };
  // Depressing takes level 6 down to 2, but it never raises a lower one: notes.txt stays at 1. Any
  // value except false asks for it, even a string.
  const Case cases[] = {
      {"setup.exe", kKRBooleanTrue, 2, "QBRiskCategoryUnknown"},
      {"setup.exe", kKRBooleanFalse, 6, "QBRiskCategoryUnsafeExecutable"},
      {"setup.exe", KRSTR("any value but false"), 2, "QBRiskCategoryUnknown"},
      {"setup.exe", nullptr, 6, "QBRiskCategoryUnsafeExecutable"},
      {"notes.txt", kKRBooleanTrue, 1, "QBRiskCategoryNeutral"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileName);
    kr::Ref<KRMutableDictionaryRef> options = dictionary();
    setText(options.get(), "QBDownloadSuggestedFilenameKey", c.fileName);
    if (c.depress) set(options.get(), "QBDownloadDepressRisk", c.depress);
    kr::Ref<KRMutableDictionaryRef> result = assess(options.get());
    // The result is changed in place, and the wish is read from the same dictionary that described
    // the download.
    depressRisk(result.get(), options.get());
    EXPECT_EQ(fstest::intOf(get(result.get(), "QBDownloadRiskLevelKey")), c.level);
    EXPECT_EQ(textOf(result.get(), "QBDownloadRiskCategoryKey"), c.category);
  }
}

TEST_F(DownloadAssessmentTest, Files) {
  struct Case {
    const char* name;
    std::string content;
    // Applied with chmod after the file is written, so the umask has no say in it.
    mode_t mode;
    int64_t level;
    const char* contentType;
  };
  // The facts come from the item on disk alone. The same picture bytes that give level 0 as a
  // described download give 2 here.
  const Case cases[] = {
      // No application opens a picture here: the failed binding is doubt.
      {"photo.jpg", kJPEG, 0644, 2, "public.jpeg"},
      {"notes.txt", "words\n", 0644, 1, "public.plain-text"},
      {"bundle.zip", "PK\x03\x04", 0644, 3, "public.zip-archive"},
      {"install.sh", "#!/bin/sh\necho hi\n", 0755, 6, "public.shell-script"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root_.tree().file(std::string("files/") + c.name, c.content);
    ::chmod(path.c_str(), c.mode);
    kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(path.c_str(), 0, nullptr);
    kr::Ref<KRMutableDictionaryRef> result = assess(nullptr, node.get());
    ASSERT_TRUE(result);
    EXPECT_EQ(fstest::intOf(get(result.get(), "QBDownloadRiskLevelKey")), c.level);
    EXPECT_EQ(textOf(result.get(), "QBDownloadContentTypeKey"), c.contentType);
  }

  // A file that cannot be reached from a destination URL only adds doubt.
  kr::Ref<KRMutableDictionaryRef> input = dictionary();
  // The file is never created in the tree. The type still comes from the given bytes, so only the
  // level suffers: 2 where a reachable safe picture would have 0.
  setURL(input.get(), "QBDownloadDestinationURLKey", "file://" + root_.tree().path("files/missing.jpg"));
  setData(input.get(), kJPEG);
  kr::Ref<KRMutableDictionaryRef> result = assess(input.get());
  EXPECT_EQ(fstest::intOf(get(result.get(), "QBDownloadRiskLevelKey")), 2);
  EXPECT_EQ(textOf(result.get(), "QBDownloadContentTypeKey"), "public.jpeg");

  // Without a database the item's own facts count as none, with doubt.
  kr::Ref<FSNode> node =
      FSNode::nodeWithFileSystemRepresentation(root_.tree().path("files/photo.jpg").c_str(), 0, nullptr);
  // photo.jpg was written by the loop above, so this part depends on that row. With a null context
  // neither its name nor its content may lead to the safe category.
  kr::Ref<KRMutableDictionaryRef> noContext = assessDownload(nullptr, node.get(), nullptr, nullptr, policy_);
  ASSERT_TRUE(noContext);
  EXPECT_EQ(fstest::intOf(get(noContext.get(), "QBDownloadRiskLevelKey")), 2);

  // The exported form answers the level, or -43 without a node to assess.
  QBRiskLevel level = -1;
  // The level starts at -1, so a value of 0 or more proves that the call has written it.
  EXPECT_EQ(_QBGetNodeRiskLevel(&context_, node.get(), nullptr, 0, &level), 0);
  EXPECT_GE(level, 0);
  EXPECT_EQ(_QBCopyDownloadAssessmentDictionary(nullptr), nullptr);
}

}  // namespace
