// Internet-location files: the forms, their checks, writing, and the
// locator object.
#include "Source/filesystem/FSNodeFixture.h"

#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRXattr.h"
#include "Quaybell/base/QBErrors.h"
#include "filesystem/FSNodeInternetLocator.h"
#include "filesystem/QBInternetLocator.h"

namespace {

using namespace nodetest;

// Location files are written by hand with plistForm or literal contents and read back through
// read(), which makes a new node per call. Tests about caching keep a node of their own instead.
class InternetLocatorTest : public PlatformRoot {
 protected:
  // The URL goes into the XML as it stands, without escaping, so it must hold no & or <.
  std::string plistForm(const std::string& url) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>URL</key><string>" + url +
           "</string></dict></plist>";
  }
  // The URL read from a fresh node of the file, or "(none)" with the status.
  std::string read(const std::string& path, OSStatus* status = nullptr) {
    kr::Ref<const RZError> error;
    kr::Ref<KRURLRef> url = node(path)->URLFromInternetLocatorFileWithError(&error);
    // Status 0 stands for a URL that was read. Otherwise it is the error's code, so a caller can
    // check the reason along with "(none)".
    if (status) *status = url ? 0 : OSStatus(code(error));
    return url ? str(KRURLGetString(url.get())) : "(none)";
  }
};

TEST_F(InternetLocatorTest, PropertyListFormsAndTheirKinds) {
  // The extension decides which schemes are accepted: the same ftp URL is refused in a .webloc and
  // read from an .inetloc. The extension's case does not matter, as Site2.WEBLOC shows.
  struct Case {
    const char* name;
    std::string contents;
    const char* url;
  } cases[] = {
      {"Site.webloc", plistForm("https://example.com/a"), "https://example.com/a"},
      {"Site2.WEBLOC", plistForm("http://example.com/"), "http://example.com/"},
      {"Wrong.webloc", plistForm("ftp://example.com/f"), "(none)"},  // that scheme's entry has another code
      {"Any.inetloc", plistForm("ftp://example.com/f"), "ftp://example.com/f"},
      {"Other.ftploc", plistForm("http://example.com/"), "(none)"},
      {"Gopher.webloc", plistForm("gopher://example.com/"), "(none)"},  // a scheme of no entry
      {"NoScheme.inetloc", plistForm("relative/path"), "(none)"},
      {"Bad.webloc", "<plist version=\"1.0\"><array/></plist>", "(none)"},
      {"NotAString.webloc", "<plist version=\"1.0\"><dict><key>URL</key><integer>4</integer></dict></plist>", "(none)"},
      {"Empty.webloc", "", "(none)"},
      {"Mail.mailloc", plistForm("mailto:someone@example.com"), "mailto:someone@example.com"},
  };
  for (const Case& c : cases) {
    OSStatus status = 0;
    EXPECT_EQ(read(tree.file(c.name, c.contents), &status), c.url) << c.name;
    // A wrong scheme, a malformed list, a value that is no string and an empty file must all end
    // in the same status.
    if (std::string(c.url) == "(none)") {
      EXPECT_EQ(status, kQBNoLocationURLErr) << c.name;
    }
  }
}

TEST_F(InternetLocatorTest, AFileWithoutExtensionIsKnownByItsTypeCode) {
  // The contents are a valid property list from the start, so only the type code set below can
  // change the answer.
  const std::string path = tree.file("Location", plistForm("http://example.com/typed"));
  EXPECT_FALSE(node(path)->isInternetLocatorFile());
  set(path, _kKRURLPathwickInfoKey, rz::object(pathwick(0x696C6874).get()));  // 'ilht'
  EXPECT_TRUE(node(path)->isInternetLocatorFile());
  EXPECT_EQ(read(path), "http://example.com/typed");
}

TEST_F(InternetLocatorTest, ShortcutForm) {
  // This text is 43 bytes long. Padding with 4,053 spaces makes a file of exactly 4,096 bytes, the
  // longest that is still read, and one more space makes it too long. The padding follows the last
  // newline, so it does not touch the URL.
  const std::string shortest = "[InternetShortcut]\nURL=http://example.com/\n";
  struct Case {
    const char* what;
    // A std::string, because one case holds a NUL. That literal is given its length, 44, since
    // construction from a plain C string would stop at the NUL after "[Internet".
    std::string contents;
    const char* url;
  } cases[] = {
      {"as written", "[InternetShortcut]\r\nURL=https://example.com/x\r\n", "https://example.com/x"},
      {"lower case", "[internetshortcut]\nurl=https://example.com/y\n", "https://example.com/y"},
      {"after other sections", "[Other]\nURL=http://wrong/\n[InternetShortcut]\nIcon=1\nURL=http://right/\n",
       "http://right/"},
      {"key on the section's line", "[InternetShortcut] URL=http://example.com/\n", "(none)"},
      {"no section", "URL=http://example.com/\n", "(none)"},
      {"ends at a space", "[InternetShortcut]\nURL=http://example.com/a b\n", "http://example.com/a"},
      {"ends at a carriage return", "[InternetShortcut]\nURL=http://example.com/c\rmore", "http://example.com/c"},
      {"ends at a byte past ASCII", "[InternetShortcut]\nURL=http://example.com/d\xC3\xA9", "http://example.com/d"},
      {"empty URL", "[InternetShortcut]\nURL= http://example.com/\n", "(none)"},
      {"ends at a NUL", std::string("[Internet\0Shortcut]\nURL=http://example.com/\n", 44), "(none)"},
      {"4,096 bytes", shortest + std::string(4096 - shortest.size(), ' '), "http://example.com/"},
      {"4,097 bytes", shortest + std::string(4097 - shortest.size(), ' '), "(none)"},
  };
  int n = 0;
  // The cases get files of their own, f0.url, f1.url and so on, so that no answer for one path can
  // serve another.
  for (const Case& c : cases) EXPECT_EQ(read(tree.file("f" + std::to_string(n++) + ".url", c.contents)), c.url) << c.what;
}

TEST_F(InternetLocatorTest, WhichFilesAreLocationFiles) {
  // The name decides here and not the contents: "not a shortcut" in a .url file still counts. A
  // folder does not count, even with a matching extension.
  struct Case {
    std::string path;
    bool is;
  } cases[] = {
      {tree.file("anything.url", "not a shortcut"), true},
      {tree.file("Site.webloc", "x"), true},
      {tree.file("Site.html", "x"), false},
      {tree.file("Site.txt", "x"), false},
      {tree.dir("Folder.webloc"), false},
      {tree.file("plain", "x"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(node(c.path)->isInternetLocatorFile(), c.is) << c.path;
  kr::Ref<const RZError> error;
  // Reading a folder gives the same status as a file that holds no URL.
  EXPECT_FALSE(node(tree.path("Folder.webloc"))->URLFromInternetLocatorFileWithError(&error));
  EXPECT_EQ(code(error), kQBNoLocationURLErr);
}

TEST_F(InternetLocatorTest, TheTablesAnswers) {
  // The lookup ignores case. The set for webloc holds two schemes, and the first test reads both
  // http and https from such files.
  kr::Ref<KRSetRef> web = FSNode::validURLSchemesForInternetLocatorFileExtension(KRSTR("WebLoc"));
  ASSERT_TRUE(web);
  EXPECT_EQ(KRSetGetCount(web.get()), 2);
  EXPECT_TRUE(KRSetContainsValue(web.get(), KRSTR("https")));
  // Null here does not mean that inetloc files are refused: the first test reads an ftp URL from
  // one, which a .webloc may not hold. A null extension gives null too, so the caller cannot tell
  // the two apart by the answer.
  EXPECT_FALSE(FSNode::validURLSchemesForInternetLocatorFileExtension(KRSTR("inetloc")));
  EXPECT_FALSE(FSNode::validURLSchemesForInternetLocatorFileExtension(nullptr));
  using Quaybell::InternetLocator::entryForExtension;
  using Quaybell::InternetLocator::entryForScheme;
  EXPECT_EQ(entryForExtension(KRSTR("url"), 0), nullptr);  // four characters or fewer: none
  EXPECT_EQ(entryForExtension(KRSTR(""), 0x3F3F3F3F), nullptr);
  // With no extension the type code alone finds the entry.
  EXPECT_EQ(entryForExtension(nullptr, 0x696C6765)->extension, KRSTR("inetloc"));
  // This is the code, 'ilht', that marks the file without extension in the test above. The scheme
  // is matched without regard to case.
  EXPECT_EQ(entryForScheme(KRSTR("HTTPS"))->typeCode, 0x696C6874u);
  EXPECT_EQ(entryForScheme(nullptr), nullptr);
}

TEST_F(InternetLocatorTest, WritesTheFormOfTheExtension) {
  kr::Ref<KRURLRef> https = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/w"), nullptr));
  kr::Ref<KRURLRef> mail = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("mailto:a@example.com"), nullptr));
  kr::Ref<const RZError> error;

  // Only a path: no file exists yet, so the write has to create it.
  const std::string webloc = tree.path("Written.webloc");
  ASSERT_TRUE(node(webloc)->writeInternetLocatorFileWithURL(https.get(), 0, &error));
  const std::string bytes = fstest::readFile(webloc);
  // "bplist00" opens a binary property list. The node writes this form, while plistForm makes XML,
  // so reading has to take both.
  EXPECT_EQ(bytes.rfind("bplist00", 0), 0u);
  // The bytes are parsed here without the node, so a mistake shared by its writer and reader would
  // still show.
  kr::Ref<KRDataRef> data = kr::adopt(
      KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), KRIndex(bytes.size())));
  kr::Ref<KRPropertyListRef> plist = kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), 0, nullptr, nullptr));
  // The type is checked before the unchecked cast to a dictionary below, and a null list stops the
  // test here.
  ASSERT_TRUE(plist && KRGetTypeID(plist.get()) == KRDictionaryGetTypeID());
  EXPECT_EQ(KRDictionaryGetCount(static_cast<KRDictionaryRef>(static_cast<const void*>(plist.get()))), 1);
  EXPECT_EQ(read(webloc), "https://example.com/w");

  const std::string shortcut = tree.path("Written.url");
  ASSERT_TRUE(node(shortcut)->writeInternetLocatorFileWithURL(https.get(), 0, &error));
  // Lines are written with a carriage return and a newline, although the reader also takes a bare
  // newline.
  EXPECT_EQ(fstest::readFile(shortcut), "[InternetShortcut]\r\nURL=https://example.com/w\r\n");

  ASSERT_TRUE(node(tree.path("Any.inetloc"))->writeInternetLocatorFileWithURL(mail.get(), 0, &error));
  EXPECT_EQ(read(tree.path("Any.inetloc")), "mailto:a@example.com");

  // One path has an extension of no location form, the other an extension that does not go with
  // mailto. The URLs are borrowed from https and mail, which outlive the loop.
  struct Refused {
    std::string path;
    KRURLRef url;
  } refused[] = {{tree.path("Written.txt"), https.get()}, {tree.path("Wrong.webloc"), mail.get()}};
  for (const Refused& r : refused) {
    EXPECT_FALSE(node(r.path)->writeInternetLocatorFileWithURL(r.url, 0, &error)) << r.path;
    EXPECT_EQ(code(error), kQBParamErr);
    // A refused write must leave no file behind.
    EXPECT_FALSE(std::filesystem::exists(r.path));
  }
}

TEST_F(InternetLocatorTest, AReadIsCachedWithTheNode) {
  const std::string path = tree.file("Site.webloc", plistForm("https://example.com/first"));
  kr::Ref<FSNode> n = node(path);
  kr::Ref<KRURLRef> first = n->URLFromInternetLocatorFileWithError(nullptr);
  ASSERT_TRUE(first);
  // The same path gets new contents while the node n still holds the first URL.
  tree.file("Site.webloc", plistForm("https://example.com/second"));
  kr::Ref<KRURLRef> again = n->URLFromInternetLocatorFileWithError(nullptr);
  // The pointers are compared, not the text: the node must hand back the very object it kept.
  EXPECT_EQ(again.get(), first.get());
  EXPECT_EQ(read(path), "https://example.com/second");  // a new node reads the file
  // A cached null object says the file holds none.
  n->setTemporaryResourceValue(rz::object(kKRNull), KRSTR("com.orvane.QBInternetLocatorURLKey"));
  kr::Ref<const RZError> error;
  // The file still holds a valid URL, so this failure can come only from the null object in the
  // node's cache.
  EXPECT_FALSE(n->URLFromInternetLocatorFileWithError(&error));
  EXPECT_EQ(code(error), kQBNoLocationURLErr);
}

// The file is read as it is when read, whatever size the node measured it at
// before: grown, shrunk, grown past the limit, or replaced by a folder.
TEST_F(InternetLocatorTest, TheFileIsReadAsItIsWhenRead) {
  // A URL of 220 characters. In the "grown" case the file is measured with a URL of 20, so a read
  // held to the measured size would lose the end.
  const std::string url = "https://example.com/" + std::string(200, 'p');
  // The padding alone is as long as the limit, so the whole list is certainly over it.
  const std::string huge = plistForm("https://example.com/" + std::string(Quaybell::InternetLocator::kMaxPropertyListLength, 'h'));
  struct Case {
    const char* what;
    std::string measured, read;  // the file when its size is read, and when its bytes are
    // Null stands for the long URL above; otherwise the expected text itself.
    const char* expected;
  } cases[] = {
      {"unchanged", plistForm(url), plistForm(url), nullptr},
      {"grown", plistForm("https://example.com/"), plistForm(url), nullptr},
      {"shrunk", plistForm(url) + std::string(300, ' '), plistForm(url), nullptr},
      {"cut short", plistForm(url), plistForm(url).substr(0, 40), "(none)"},
      {"grown past the limit", plistForm(url), huge, "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = tree.file("Sized.webloc", c.measured);
    kr::Ref<FSNode> n = node(path);
    uint64_t length = 0;
    // This makes the node learn the size of the first contents. It has to come before the file is
    // rewritten, or the node would have no outdated size for the read to meet.
    ASSERT_TRUE(n->getLength(&length, nullptr));
    EXPECT_EQ(length, c.measured.size());
    // In the "cut short" case 40 bytes remain, which end inside the opening plist tag, before any
    // URL.
    tree.file("Sized.webloc", c.read);
    kr::Ref<KRURLRef> got = n->URLFromInternetLocatorFileWithError(nullptr);
    EXPECT_EQ(got ? str(KRURLGetString(got.get())) : "(none)", c.expected ? c.expected : url);
  }
  // Measured as a file, a folder when read.
  const std::string path = tree.file("Gone.webloc", plistForm(url));
  kr::Ref<FSNode> n = node(path);
  uint64_t length = 0;
  ASSERT_TRUE(n->getLength(&length, nullptr));
  // The file has to go first, since a folder cannot be made where a file stands.
  std::filesystem::remove(path);
  tree.dir("Gone.webloc");
  EXPECT_FALSE(n->URLFromInternetLocatorFileWithError(nullptr));
}

TEST_F(InternetLocatorTest, FileLocationFilesResolveToTheirItem) {
  const std::string target = tree.file("Docs/Report.txt");
  kr::Ref<KRURLRef> targetURL = fstest::fileURL(target);
  // The location file holds the target's own file URL, so resolving it has a local item to lead
  // to.
  const std::string fileloc = tree.file("Report.fileloc", plistForm(str(KRURLGetString(targetURL.get()))));
  kr::Ref<const RZError> error;
  // With the resolve flag the node that comes back is the target's, and the location file is kept
  // as its referring alias node.
  kr::Ref<FSNode> resolved = node(fileloc, kFSNodeFlagResolve, &error);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(pathOf(*resolved), target);
  ASSERT_TRUE(resolved->referringAliasNode());
  EXPECT_EQ(pathOf(*resolved->referringAliasNode()), fileloc);
  // A file-location file that holds no URL resolves to nothing.
  EXPECT_FALSE(node(tree.file("Broken.fileloc", "x"), kFSNodeFlagResolve, &error));
}

TEST_F(InternetLocatorTest, Locators) {
  const std::string path = tree.file("Site.webloc", plistForm("https://example.com/l"));
  kr::Ref<const RZError> error;
  kr::Ref<const _QBInternetLocator> locator = _QBInternetLocator::initWithContentsOfURL(fstest::fileURL(path), &error);
  ASSERT_TRUE(locator);
  EXPECT_EQ(str(KRURLGetString(locator->targetURL())), "https://example.com/l");
  // Read from a property list and written under a .url name, so the locator carries the URL and
  // not the form of its source.
  ASSERT_TRUE(locator->writeToURL(fstest::fileURL(tree.path("Copy.url")), 0, &error));
  EXPECT_TRUE(_QBInternetLocator::isURLAnInternetLocator(fstest::fileURL(tree.path("Copy.url"))));
  EXPECT_FALSE(_QBInternetLocator::isURLAnInternetLocator(fstest::fileURL(tree.path("missing.txt"))));
  // The locator object reports a folder as not a file, where a node reports that there is no
  // location URL. Callers that check codes must not treat the two alike.
  EXPECT_FALSE(_QBInternetLocator::initWithContentsOfURL(fstest::fileURL(tree.dir("Folder.webloc"), true), &error));
  EXPECT_EQ(code(error), kQBNotAFileErr);
}

}  // namespace
