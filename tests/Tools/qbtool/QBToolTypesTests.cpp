// qbtool by MIME type and by type against a running qbd over the built-in
// types: three applications that claim types only by identifier are found
// through MIME types, identifiers, file names, files and a scheme handler;
// the types of documents; a generated declaration in the database dump; and
// default handlers set by MIME type and scheme handler, with the handlers
// and targets that are refused.
#include "Support/WaitUntil.h"
#include "Platform/TestSupport.h"
#include "Support/ChildProcess.h"
#include "Support/SpawnSelf.h"
#include "Support/ToolOutput.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A world of its own: a platform root holding the built-in types, the
// daemon's data, services and notifications; qbd started over it.
class QBToolTypes : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path types = "System/Library/Stratabase/Pellmark.bundle";
    fs::create_directories(root() / types.parent_path());
    fs::copy(fs::path(QB_PLATFORM_ROOT) / types, root() / types, fs::copy_options::recursive);
    for (const char* folder : {"data", "services", "notify", "runtime", "documents"})
      fs::create_directories(dir_.path() / folder);
    ::chmod((dir_.path() / "runtime").c_str(), 0700);
    environment_ = {"QB_ROOT=" + root().string(), "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
                    "QBD_SERVICE_BASE=" + (dir_.path() / "services").string(),
                    "QB_NOTIFY_DIR=" + (dir_.path() / "notify").string(),
                    "XDG_RUNTIME_DIR=" + (dir_.path() / "runtime").string()};
    pictures_ = application("Pictures", "com.example.pictures", {"public.png", "public.calendar-event"}, "pictures");
    reader_ = application("Reader", "com.example.reader",
                          {"com.orvane.quaybell.mime.application.pdf", "public.email-message"});
    writer_ = application("Writer", "com.example.writer",
                          {"com.orvane.quaybell.mime.application.vnd.oasis.opendocument.text", "public.vcard"});
    // A claim by MIME type alone binds nothing.
    const std::string mimic = application("Mimic", "com.example.mimic", {}, "", "image/png");
    ASSERT_TRUE(startQbd()) << log();
    const auto [status, output] = qbtool("register " + pictures_ + " " + reader_ + " " + writer_ + " " + mimic);
    ASSERT_EQ(status, 0) << output;
  }
  void TearDown() override { qbd_.reset(); }

  fs::path root() const { return dir_.path() / "root"; }
  std::string document(const std::string& name) const {
    const fs::path path = dir_.path() / "documents" / name;
    std::ofstream(path) << "x";
    return path.string();
  }

  // An application bundle whose one document claim names the types by
  // identifier alone (or the MIME type alone), and that claims the URL
  // scheme when one is given.
  std::string application(const std::string& name, const std::string& identifier,
                          const std::vector<std::string>& types, const std::string& scheme = "",
                          const std::string& mimeType = "") const {
    const fs::path folder = dir_.path() / (name + ".app");
    fs::create_directories(folder / "Contents/HaldenOS");
    std::string contentTypes;
    for (const std::string& type : types) contentTypes += "<string>" + type + "</string>";
    const std::string claimed = mimeType.empty()
                                    ? "<key>QBItemContentTypes</key><array>" + contentTypes + "</array>"
                                    : "<key>KRBundleTypeMIMETypes</key><array><string>" + mimeType + "</string></array>";
    std::ofstream(folder / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>KRBundleIdentifier</key><string>" << identifier << "</string>"
           "<key>KRBundleName</key><string>" << name << "</string>"
           "<key>KRBundleExecutable</key><string>" << name << "</string>"
           "<key>KRBundlePackageType</key><string>APPL</string>"
           "<key>KRBundleDocumentTypes</key><array><dict><key>KRBundleTypeName</key><string>Documents</string>"
           "<key>KRBundleTypeRole</key><string>Editor</string>" << claimed << "</dict></array>"
        << (scheme.empty() ? std::string()
                           : "<key>KRBundleURLTypes</key><array><dict><key>KRBundleURLName</key><string>" + identifier +
                                 "</string><key>KRBundleURLSchemes</key><array><string>" + scheme +
                                 "</string></array></dict></array>")
        << "</dict></plist>\n";
    std::ofstream(folder / "Contents/HaldenOS" / name) << "#!/bin/sh\n";
    fs::permissions(folder / "Contents/HaldenOS" / name, fs::perms::owner_all);
    return folder.string();
  }

  // qbd's log goes to a file, which the test reads whenever it likes.
  bool startQbd() {
    const std::string logFile = (dir_.path() / "qbd.log").string();
    qbd_ = std::make_unique<qbtest::ChildProcess>(
        QB_QBD_PROGRAM, qbtest::ChildOptions{.environment = qbtest::changedEnvironment(environment_),
                                             .streams = qbtest::ChildStreams::Error,
                                             .beforeExec = [logFile] {
                                               const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                                               ::dup2(log, STDERR_FILENO);
                                             }});
    return qbtest::waitUntil([&] { return log().find("Starting services:") != std::string::npos; },
                             std::chrono::seconds(30));
  }
  std::string log() const {
    std::ifstream in(dir_.path() / "qbd.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // qbtool's exit status and its own lines of standard output and error, in
  // the world's environment.
  std::pair<int, std::string> qbtool(const std::string& arguments) const {
    std::string command = "env";
    for (const std::string& entry : environment_) command += " '" + entry + "'";
    return qbtest::runTool(command + " " + QB_QBTOOL_PATH + " " + arguments);
  }

  testsupport::TempDir dir_;
  std::vector<std::string> environment_;
  std::string pictures_, reader_, writer_;
  std::unique_ptr<qbtest::ChildProcess> qbd_;
};

// Each item, whatever form names the type, finds the one application that
// claims its type (the one that claims image/png by MIME type alone is never
// among them); what names nothing fails with its reason.
TEST_F(QBToolTypes, HandlersAreFoundByMIMETypeTypeFileNameFileAndScheme) {
  const std::string ics = document("a.ics"), eml = document("mail.eml"), vcf = document("card.vcf");
  // Each application by its bundle identifier and its path.
  const std::string pictures = "com.example.pictures " + pictures_, reader = "com.example.reader " + reader_,
                    writer = "com.example.writer " + writer_;
  const struct {
    std::string item, application;
  } cases[] = {
      {"image/png", pictures},
      {"IMAGE/PNG", pictures},
      {"public.png", pictures},
      {"picture.png", pictures},
      {"report.pdf", reader},
      {"application/pdf", reader},
      {"application/x-pdf", reader},  // an alias of the database's
      {"a.odt", writer},
      {"application/vnd.oasis.opendocument.text", writer},
      {"x-scheme-handler/pictures", pictures},
      {ics, pictures},
      {eml, reader},
      {vcf, writer},
      {"invitation.ics", pictures},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(qbtool("handlers " + c.item),
              std::make_pair(0, "== " + c.item + " ==\ndefault: " + c.application + "\ncan open: " + c.application + "\n"));
  }
  EXPECT_EQ(qbtool("query x-scheme-handler/a/b nowhere"),
            std::make_pair(1, std::string("qbtool: cannot query x-scheme-handler/a/b: no such file or folder, and no URL, "
                                          "scheme, MIME type, type or file name\nqbtool: cannot query nowhere: no such "
                                          "file or folder, and no URL, scheme, MIME type, type or file name\n")));
}

// A document's type by its name and as a file agrees with the type binding
// found its application by (above), and carries its preferred MIME type.
TEST_F(QBToolTypes, TypesOfDocumentsCarryTheirMIMETypes) {
  const std::string ics = document("a.ics");
  EXPECT_EQ(qbtool("type a.ics mail.eml card.vcf " + ics + " report.pdf"),
            std::make_pair(0, "a.ics: public.calendar-event (text/calendar)\n"
                              "mail.eml: public.email-message (message/rfc822)\n"
                              "card.vcf: public.vcard (text/vcard)\n" +
                                  ics + ": public.calendar-event (text/calendar)\n"
                                        "report.pdf: com.orvane.quaybell.mime.application.pdf (application/pdf)\n"));
  const auto [status, json] = qbtool("type --json card.vcf notes.unknownkind");
  EXPECT_EQ(status, 0) << json;
  EXPECT_NE(json.find("{\"item\": \"card.vcf\", \"type\": \"public.vcard\", \"mime-type\": \"text/vcard\"}"),
            std::string::npos)
      << json;
  EXPECT_TRUE(std::regex_search(json, std::regex("\\{\"item\": \"notes.unknownkind\", \"type\": \"dyn\\.[a-z0-9]+\", "
                                                 "\"mime-type\": null\\}")))
      << json;
}

// The PDF type's declaration, made from the MIME database, shows its
// aliases among its tags, its parents and its translated description in the
// dump of the database.
TEST_F(QBToolTypes, TheDumpShowsAGeneratedDeclarationsAliasesAndParents) {
  const auto [typeStatus, type] =
      qbtool("db --table Type --predicate 'SELF CONTAINS \"com.orvane.quaybell.mime.application.pdf\"'");
  ASSERT_EQ(typeStatus, 0) << type;
  std::smatch conforms, tags;
  ASSERT_TRUE(std::regex_search(type, conforms, std::regex("conforms to: +(BindingList 0x[0-9a-f]+)"))) << type;
  ASSERT_TRUE(std::regex_search(type, tags, std::regex("\ntags: +(BindingList 0x[0-9a-f]+)"))) << type;
  const auto [listStatus, lists] = qbtool("db --table BindingList");
  ASSERT_EQ(listStatus, 0);
  // The line after the list's own heading.
  const auto listed = [&](const std::string& unit) {
    const size_t heading = lists.find(unit + "\n");
    if (heading == std::string::npos) return std::string();
    const size_t start = heading + unit.size() + 1;
    return lists.substr(start, lists.find('\n', start) - start);
  };
  EXPECT_EQ(listed(conforms[1]), "public.content, public.data");
  const std::string tagList = listed(tags[1]);
  EXPECT_EQ(tagList.rfind(".pdf, application/pdf, ", 0), 0u) << tagList;
  EXPECT_NE(tagList.find(", application/x-pdf"), std::string::npos) << tagList;

  // Its description in the database's translations, as the bundle's
  // strings carry them.
  std::ifstream strings(root() / "System/Library/Stratabase/Pellmark.bundle/Contents/Resources/de.lproj/InfoPlist.strings");
  const std::string bytes(std::istreambuf_iterator<char>(strings), {});
  kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), KRIndex(bytes.size())));
  kr::Ref<KRPropertyListRef> table =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  ASSERT_TRUE(table && KRGetTypeID(table.get()) == KRDictionaryGetTypeID());
  KRTypeRef german = KRDictionaryGetValue(reinterpret_cast<KRDictionaryRef>(table.get()), KRSTR("PDF document"));
  ASSERT_TRUE(german && KRGetTypeID(german) == KRStringGetTypeID());
  const auto [stringStatus, localized] =
      qbtool("db --table LocalizedString --predicate 'SELF CONTAINS \"PDF document\"'");
  ASSERT_EQ(stringStatus, 0) << localized;
  EXPECT_NE(localized.find("\"de\" = \"" + std::string(kr::utf8(static_cast<KRStringRef>(german))) + "\""),
            std::string::npos)
      << localized;
}

// A MIME type and a scheme handler name the type and the scheme whose
// handler is set; a handler that is no registered application, and a target
// that names no type or scheme, are refused and change nothing.
TEST_F(QBToolTypes, DefaultHandlersByMIMETypeAndSchemeHandler) {
  EXPECT_EQ(qbtool("default text/plain com.example.writer"),
            std::make_pair(0, std::string("public.plain-text: com.example.writer\n")));
  EXPECT_EQ(qbtool("default public.plain-text"), std::make_pair(0, std::string("public.plain-text: com.example.writer\n")));
  EXPECT_EQ(qbtool("default text/plain"), std::make_pair(0, std::string("public.plain-text: com.example.writer\n")));
  EXPECT_EQ(qbtool("default x-scheme-handler/pictures com.example.pictures"),
            std::make_pair(0, std::string("pictures: com.example.pictures\n")));
  EXPECT_EQ(qbtool("default pictures"), std::make_pair(0, std::string("pictures: com.example.pictures\n")));

  const std::string noApplication = " is not the bundle identifier of a registered application\n";
  const struct {
    std::string arguments, error;
  } refused[] = {
      {"public.plain-text " + writer_, "cannot set the handler of public.plain-text: " + writer_ + noApplication},
      {"text/plain com.example.unknown", "cannot set the handler of public.plain-text: com.example.unknown" + noApplication},
      {"pictures com.example.unknown", "cannot set the handler of pictures: com.example.unknown" + noApplication},
      {"x-scheme-handler/a/b com.example.pictures",
       "x-scheme-handler/a/b is no content type and no URL scheme: a scheme is a letter, then letters, digits, \"+\", "
       "\"-\" or \".\"\n"},
      {"a_b com.example.pictures",
       "a_b is no content type and no URL scheme: a scheme is a letter, then letters, digits, \"+\", \"-\" or \".\"\n"},
      {"text/x-no-such-kind com.example.writer", "no type has the MIME type text/x-no-such-kind\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(qbtool("default " + c.arguments), std::make_pair(1, "qbtool: " + c.error));
  }
  // An option the command does not have is a usage error: never stored.
  EXPECT_EQ(qbtool("default public.plain-text --bogus"),
            std::make_pair(2, std::string("qbtool: unknown option --bogus\nusage: qbtool default <type-or-scheme> "
                                          "[<bundle-id> | --remove] [--json]\n")));
  EXPECT_EQ(qbtool("default public.plain-text"), std::make_pair(0, std::string("public.plain-text: com.example.writer\n")));
  EXPECT_EQ(qbtool("default pictures"), std::make_pair(0, std::string("pictures: com.example.pictures\n")));
}

}  // namespace
