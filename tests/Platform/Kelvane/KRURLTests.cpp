/*
 * Runs KRURL through its whole range: strings are parsed or refused, split into components,
 * resolved against a base, turned into file paths and back, edited and compared. The tests are
 * mostly tables whose rows go through the helpers below, which hold created URLs in an owning Ref
 * and turn results into std::string. Null becomes a marker text, so a missing component stays
 * distinct from an empty one. The tests share no state, but relative file paths depend on the
 * process's working directory.
 */
#include "Kelvane/KRURL.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace {

using kr::Ref;

std::string T(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("<NULL>"); }
std::string T(const Ref<KRStringRef>& s) { return T(s.get()); }

Ref<KRURLRef> U(const char* text, KRURLRef base = nullptr) {
  return kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(text), base));
}

// Gives the URL resolved against its base, where str gives its own string: for the reference g the
// two differ. The null test must come first because absoluteString is called through the pointer.
std::string abs(KRURLRef url) { return url ? T(url->absoluteString()) : "<NULL>"; }
std::string str(KRURLRef url) { return url ? T(KRURLGetString(url)) : "<NULL>"; }

Ref<KRURLRef> filePath(const char* path, bool isDirectory) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path), kKRURLPOSIXPathStyle, isDirectory));
}

// Reads the path as raw bytes up to the NUL, so bytes that are not UTF-8 survive. With resolve
// false the base is left out.
std::string fsRep(KRURLRef url, bool resolve) {
  uint8_t buf[PATH_MAX];
  if (!KRURLGetFileSystemRepresentation(url, resolve, buf, sizeof buf)) return "<NULL>";
  return reinterpret_cast<char*>(buf);
}

TEST(KRURLParse, ValidReferencesAndTheirComponents) {
  struct {
    const char* text;
    const char* scheme;
    const char* netLocation;
    const char* host;
    const char* path;
    const char* query;
    const char* fragment;
  } cases[] = {
      {"http://a/b/c/d;p?q", "http", "a", "a", "/b/c/d;p", "q", "<NULL>"},
      {"HTTP://User:Pw@Host.example:8080/x?y=1&z#frag", "HTTP", "User:Pw@Host.example:8080", "Host.example", "/x",
       "y=1&z", "frag"},
      {"file:///tmp/a%20b", "file", "<NULL>", "<NULL>", "/tmp/a%20b", "<NULL>", "<NULL>"},
      {"mailto:someone@example.com", "mailto", "<NULL>", "<NULL>", "someone@example.com", "<NULL>", "<NULL>"},
      {"urn:isbn:0451450523", "urn", "<NULL>", "<NULL>", "isbn:0451450523", "<NULL>", "<NULL>"},
      {"http://[::1]:80/p", "http", "[::1]:80", "::1", "/p", "<NULL>", "<NULL>"},
      {"http://[v7.fe:x]/", "http", "[v7.fe:x]", "v7.fe:x", "/", "<NULL>", "<NULL>"},
      {"http://h%41st/", "http", "h%41st", "hAst", "/", "<NULL>", "<NULL>"},
      {"x-app+v1.2:opaque/path?", "x-app+v1.2", "<NULL>", "<NULL>", "opaque/path", "", "<NULL>"},
      {"http://a", "http", "a", "a", "", "<NULL>", "<NULL>"},
      {"a/b?c#d", "<NULL>", "<NULL>", "<NULL>", "a/b", "c", "d"},
      {"//host/p", "<NULL>", "host", "host", "/p", "<NULL>", "<NULL>"},
      {"#f?/:@", "<NULL>", "<NULL>", "<NULL>", "", "<NULL>", "f?/:@"},
      {"", "<NULL>", "<NULL>", "<NULL>", "", "<NULL>", "<NULL>"},
  };
  for (auto& c : cases) {
    Ref<KRURLRef> url = U(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(str(url), c.text);
    EXPECT_EQ(T(kr::adopt(KRURLCopyScheme(url))), c.scheme) << c.text;
    EXPECT_EQ(T(kr::adopt(KRURLCopyNetLocation(url))), c.netLocation) << c.text;
    EXPECT_EQ(T(kr::adopt(KRURLCopyHostName(url))), c.host) << c.text;
    EXPECT_EQ(T(kr::adopt(KRURLCopyPath(url))), c.path) << c.text;
    EXPECT_EQ(T(kr::adopt(KRURLCopyQueryString(url, nullptr))), c.query) << c.text;
    EXPECT_EQ(T(kr::adopt(KRURLCopyFragment(url, nullptr))), c.fragment) << c.text;
  }
}

// The rows cover empty or digit-first schemes, broken escapes, a second # or @, bad bracket hosts,
// a letter in the port, and characters that must be escaped. Such input gives null, not a repaired
// URL.
TEST(KRURLParse, MalformedStringsAreRefused) {
  const char* bad[] = {
      "http://a b/",        "ht tp://a",      "1http://a",         ":nothing",         "http://a/%2",
      "http://a/%zz",       "http://a/#f#g",  "http://[::1/",      "http://a:80x/",    "http://u@h@o/",
      "http://a/\xC3\xA9",  "http://a/<b>",   "http://[zz]/",      "http://a/\\b",     "a b",
      "http://h/p?q\"",     "http://a^b/",    "http://[]/",        "http://[v.x]/",    "\x01",
  };
  for (const char* text : bad) EXPECT_FALSE(U(text)) << text;
  EXPECT_FALSE(kr::adopt(KRURLCreateWithString(nullptr, nullptr, nullptr)));
  // 0xE9 is a valid ISO Latin-1 letter, so the refusal has to come from the URL character check,
  // not from decoding. Without that last byte, nine ASCII bytes remain and parse.
  const uint8_t latin1[] = {'h', 't', 't', 'p', ':', '/', '/', 'a', '/', 0xE9};
  EXPECT_FALSE(kr::adopt(KRURLCreateWithBytes(nullptr, latin1, sizeof latin1, kKRStringEncodingISOLatin1, nullptr)))
      << "a non-ASCII character is not a URL character";
  Ref<KRURLRef> fromBytes =
      kr::adopt(KRURLCreateWithBytes(nullptr, latin1, sizeof latin1 - 1, kKRStringEncodingASCII, nullptr));
  EXPECT_EQ(str(fromBytes), "http://a/");
}

// The base path /b/c/d;p loses its last segment before joining, so ../g becomes /b/c/../g and then
// /b/g. Surplus .. segments stop at the root, and dots in a query or fragment are left alone.
TEST(KRURLResolve, ReferenceResolutionExamples) {
  Ref<KRURLRef> base = U("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct {
    const char* ref;
    const char* resolved;
  } cases[] = {
      // Normal examples.
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples.
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      // Empty segments stay during resolution.
      {"g//h/../i", "http://a/b/c/g//i"},
  };
  for (auto& c : cases) {
    Ref<KRURLRef> url = U(c.ref, base);
    ASSERT_TRUE(url) << c.ref;
    EXPECT_EQ(abs(url), c.resolved) << c.ref;
    EXPECT_EQ(str(url), c.ref);
    Ref<KRURLRef> absolute = kr::adopt(KRURLCopyAbsoluteURL(url));
    EXPECT_EQ(str(absolute), c.resolved) << c.ref;
    EXPECT_EQ(KRURLGetBaseURL(absolute), nullptr);
    // Names the two rows whose reference has a scheme; a new row of that kind must be added here
    // too, or the base check below fails for it.
    const bool hasScheme = std::string(c.ref) == "g:h" || std::string(c.ref) == "http:g";
    EXPECT_EQ(KRURLGetBaseURL(url) == nullptr, hasScheme) << "a reference with a scheme drops its base: " << c.ref;
  }
  Ref<KRURLRef> fromBytes = kr::adopt(KRURLCreateAbsoluteURLWithBytes(
      nullptr, reinterpret_cast<const uint8_t*>("../x"), 4, kKRStringEncodingUTF8, base, FALSE));
  EXPECT_EQ(str(fromBytes), "http://a/b/x");
  EXPECT_EQ(KRURLGetBaseURL(fromBytes), nullptr);
  // With a host but no path in the base, joining has to supply the slash, or h and x would run
  // together.
  Ref<KRURLRef> noPathBase = U("http://h");
  EXPECT_EQ(abs(U("x", noPathBase)), "http://h/x");
  Ref<KRURLRef> relativeBase = U("g/", base);
  EXPECT_EQ(abs(U("h", relativeBase)), "http://a/b/c/g/h") << "a relative base is used through its absolute form";
}

// The isDirectory flag decides the trailing slash, so /tmp/x/ passed as a non-directory loses it;
// the root keeps its slash either way. Characters that would read as URL syntax, such as ? and #,
// are escaped, and non-ASCII text is escaped per UTF-8 byte: C3 A9 gives %C3%A9.
TEST(KRURLFile, PathsBecomeFileURLsAndComeBack) {
  struct {
    const char* path;
    bool isDirectory;
    const char* url;
    const char* fsPath;
  } cases[] = {
      {"/tmp/a b", false, "file:///tmp/a%20b", "/tmp/a b"},
      {"/tmp/x", true, "file:///tmp/x/", "/tmp/x"},
      {"/tmp/x/", false, "file:///tmp/x", "/tmp/x"},
      {"/", false, "file:///", "/"},
      {"/", true, "file:///", "/"},
      {"/a?b#c%d[e]", false, "file:///a%3Fb%23c%25d%5Be%5D", "/a?b#c%d[e]"},
      {"/caf\xC3\xA9/\xF0\x9F\x98\x80", false, "file:///caf%C3%A9/%F0%9F%98%80", "/caf\xC3\xA9/\xF0\x9F\x98\x80"},
      {"/keep:@!$&'()*+,;=~", false, "file:///keep:@!$&'()*+,;=~", "/keep:@!$&'()*+,;=~"},
      {"//double", false, "file:////double", "//double"},
  };
  for (auto& c : cases) {
    Ref<KRURLRef> url = filePath(c.path, c.isDirectory);
    ASSERT_TRUE(url) << c.path;
    EXPECT_EQ(str(url), c.url) << c.path;
    EXPECT_EQ(T(kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle))), c.fsPath) << c.path;
    EXPECT_EQ(fsRep(url, true), c.fsPath) << c.path;
    EXPECT_EQ(KRURLHasDirectoryPath(url), c.isDirectory || std::string(c.path) == "/") << c.path;
  }
  EXPECT_FALSE(filePath("", false));
  EXPECT_FALSE(kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/x"), kKRURLWindowsPathStyle, FALSE)));
  // The explicit length lets the call see the NUL in the middle, which a NUL-terminated path could
  // not represent.
  const uint8_t withNul[] = {'/', 'a', 0, 'b'};
  EXPECT_FALSE(kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, withNul, 4, FALSE)));
}

TEST(KRURLFile, RawBytesAndRelativePaths) {
  // 0xFF cannot occur in UTF-8. It makes the round trip through %FF when the path is read as
  // bytes, but functions that return a string give null.
  const uint8_t raw[] = {'/', 't', 'm', 'p', '/', 0xFF};
  Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, raw, sizeof raw, FALSE));
  EXPECT_EQ(str(url), "file:///tmp/%FF");
  EXPECT_EQ(fsRep(url, true), "/tmp/\xFF") << "any byte string is a path";
  EXPECT_FALSE(kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle))) << "not UTF-8";
  EXPECT_FALSE(kr::adopt(KRURLCopyLastPathComponent(url)));

  uint8_t small[7];
  Ref<KRURLRef> exact = filePath("/tmp/ab", false);
  EXPECT_FALSE(KRURLGetFileSystemRepresentation(exact, TRUE, small, 7)) << "no room for the NUL";
  uint8_t fits[8];
  EXPECT_TRUE(KRURLGetFileSystemRepresentation(exact, TRUE, fits, 8));

  char cwd[PATH_MAX];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  // The URL keeps the relative text as its own string and takes the working directory as base.
  // That base must read as a directory, or joining would drop its last segment.
  Ref<KRURLRef> rel = filePath("rel/x", false);
  ASSERT_TRUE(rel);
  EXPECT_EQ(str(rel), "rel/x");
  EXPECT_EQ(fsRep(rel, false), "rel/x");
  EXPECT_EQ(fsRep(rel, true), std::string(cwd) + "/rel/x");
  EXPECT_TRUE(KRURLHasDirectoryPath(KRURLGetBaseURL(rel))) << "the working directory is the base";

  Ref<KRURLRef> base = filePath("/base", true);
  // Left unescaped, a:b/c:d would parse as scheme a. The colon in the first segment therefore
  // becomes %3A, while the one after the slash can stay. The length 7 leaves out the NUL.
  const char colon[] = "a:b/c:d";
  Ref<KRURLRef> withColon = kr::adopt(KRURLCreateFromFileSystemRepresentationRelativeToBase(
      nullptr, reinterpret_cast<const uint8_t*>(colon), 7, TRUE, base));
  EXPECT_EQ(str(withColon), "a%3Ab/c:d/") << "a relative path never reads as a scheme";
  EXPECT_EQ(abs(withColon), "file:///base/a%3Ab/c:d/");
  EXPECT_EQ(fsRep(withColon, true), "/base/a:b/c:d");
  EXPECT_EQ(fsRep(withColon, false), "a:b/c:d");
  Ref<KRURLRef> absoluteIgnoresBase = kr::adopt(KRURLCreateFromFileSystemRepresentationRelativeToBase(
      nullptr, reinterpret_cast<const uint8_t*>("/abs"), 4, FALSE, base));
  EXPECT_EQ(str(absoluteIgnoresBase), "file:///abs");
  EXPECT_EQ(KRURLGetBaseURL(absoluteIgnoresBase), nullptr);

  // The scheme must be file, in either case, and the host empty or localhost. An escaped NUL is
  // refused because decoding it would cut the path short.
  struct {
    const char* url;
    const char* fsPath;
  } foreign[] = {
      {"http://h/etc/passwd", "<NULL>"},
      {"file://otherhost/x", "<NULL>"},
      {"file://localhost/x", "/x"},
      {"FILE:///y", "/y"},
      {"file:///a%00b", "<NULL>"},
  };
  for (auto& f : foreign)
    EXPECT_EQ(T(kr::adopt(KRURLCopyFileSystemPath(U(f.url), kKRURLPOSIXPathStyle))), f.fsPath) << f.url;

  Ref<KRURLRef> pathURL = kr::adopt(KRURLCreateFilePathURL(nullptr, U("file:///a/b/?q#f"), nullptr));
  EXPECT_EQ(str(pathURL), "file:///a/b/");
  // Starts out as its own address, a non-null pointer that is no error object, so the null check
  // at the end proves that the failing call wrote to it.
  KRErrorRef error = reinterpret_cast<KRErrorRef>(&error);
  EXPECT_FALSE(kr::adopt(KRURLCreateFilePathURL(nullptr, U("http://a/b"), &error)));
  EXPECT_EQ(error, nullptr);
}

using Op = KRURLRef (*)(KRURLRef);

TEST(KRURLPath, DerivedURLs) {
  // Appending supplies a missing slash, treats a slash inside the component as a separator, and
  // keeps query and fragment behind the new path. Deleting from name gives ./ because an empty
  // reference would mean the base itself; deleting from .. goes up once more, to ../../.
  struct {
    const char* url;
    Op op;
    // The null text marks a refusal: an extension that is empty, holds a slash or ends in a dot,
    // or a root with no name to extend. Deleting an extension that is not there returns the URL
    // unchanged. Standardizing ../a/./b/../../../c cancels b and a against two .. segments and
    // keeps the third, giving ../../c.
    const char* result;
  } cases[] = {
      {"file:///a", [](KRURLRef u) { return KRURLCreateCopyAppendingPathComponent(nullptr, u, KRSTR("b"), FALSE); },
       "file:///a/b"},
      {"file:///a/", [](KRURLRef u) { return KRURLCreateCopyAppendingPathComponent(nullptr, u, KRSTR("b c"), TRUE); },
       "file:///a/b%20c/"},
      {"http://h", [](KRURLRef u) { return KRURLCreateCopyAppendingPathComponent(nullptr, u, KRSTR("x"), FALSE); },
       "http://h/x"},
      {"http://h/p?q=1#f",
       [](KRURLRef u) { return KRURLCreateCopyAppendingPathComponent(nullptr, u, KRSTR("x/y"), FALSE); },
       "http://h/p/x/y?q=1#f"},
      {"file:///a/b/c", [](KRURLRef u) { return KRURLCreateCopyDeletingLastPathComponent(nullptr, u); },
       "file:///a/b/"},
      {"file:///a/b/", [](KRURLRef u) { return KRURLCreateCopyDeletingLastPathComponent(nullptr, u); }, "file:///a/"},
      {"file:///a", [](KRURLRef u) { return KRURLCreateCopyDeletingLastPathComponent(nullptr, u); }, "file:///"},
      {"file:///", [](KRURLRef u) { return KRURLCreateCopyDeletingLastPathComponent(nullptr, u); }, "file:///"},
      {"http://h", [](KRURLRef u) { return KRURLCreateCopyDeletingLastPathComponent(nullptr, u); }, "http://h/"},
      {"name", [](KRURLRef u) { return KRURLCreateCopyDeletingLastPathComponent(nullptr, u); }, "./"},
      {"..", [](KRURLRef u) { return KRURLCreateCopyDeletingLastPathComponent(nullptr, u); }, "../../"},
      {"file:///a/b", [](KRURLRef u) { return KRURLCreateCopyAppendingPathExtension(nullptr, u, KRSTR("txt")); },
       "file:///a/b.txt"},
      {"file:///a/b/", [](KRURLRef u) { return KRURLCreateCopyAppendingPathExtension(nullptr, u, KRSTR("app")); },
       "file:///a/b.app/"},
      {"file:///", [](KRURLRef u) { return KRURLCreateCopyAppendingPathExtension(nullptr, u, KRSTR("x")); },
       "<NULL>"},
      {"file:///a", [](KRURLRef u) { return KRURLCreateCopyAppendingPathExtension(nullptr, u, KRSTR("")); }, "<NULL>"},
      {"file:///a", [](KRURLRef u) { return KRURLCreateCopyAppendingPathExtension(nullptr, u, KRSTR("x/y")); },
       "<NULL>"},
      {"file:///a", [](KRURLRef u) { return KRURLCreateCopyAppendingPathExtension(nullptr, u, KRSTR("x.")); },
       "<NULL>"},
      {"file:///a/b.tar.gz", [](KRURLRef u) { return KRURLCreateCopyDeletingPathExtension(nullptr, u); },
       "file:///a/b.tar"},
      {"file:///a/.profile", [](KRURLRef u) { return KRURLCreateCopyDeletingPathExtension(nullptr, u); },
       "file:///a/.profile"},
      {"file:///a/b.app/", [](KRURLRef u) { return KRURLCreateCopyDeletingPathExtension(nullptr, u); }, "file:///a/b/"},
      {"file:///a/my%20file.t%20x", [](KRURLRef u) { return KRURLCreateCopyDeletingPathExtension(nullptr, u); },
       "file:///a/my%20file.t%20x"},
      {"file:///a/./b/../c//d/", [](KRURLRef u) { return KRURLCreateCopyStandardizedPath(nullptr, u); },
       "file:///a/c/d/"},
      {"file:///../x/..", [](KRURLRef u) { return KRURLCreateCopyStandardizedPath(nullptr, u); }, "file:///"},
      {"../a/./b/../../../c", [](KRURLRef u) { return KRURLCreateCopyStandardizedPath(nullptr, u); }, "../../c"},
  };
  for (auto& c : cases) {
    Ref<KRURLRef> url = U(c.url);
    ASSERT_TRUE(url) << c.url;
    Ref<KRURLRef> derived = kr::adopt(c.op(url));
    EXPECT_EQ(str(derived), c.result) << c.url;
  }
}

TEST(KRURLPath, RelativeURLsKeepTheirBase) {
  Ref<KRURLRef> base = U("http://h/a/");
  Ref<KRURLRef> rel = U("b/c", base);
  Ref<KRURLRef> appended = kr::adopt(KRURLCreateCopyAppendingPathComponent(nullptr, rel, KRSTR("d"), FALSE));
  EXPECT_EQ(str(appended), "b/c/d");
  EXPECT_EQ(KRURLGetBaseURL(appended), base.get());
  EXPECT_EQ(abs(appended), "http://h/a/b/c/d");
  Ref<KRURLRef> up = kr::adopt(KRURLCreateCopyDeletingLastPathComponent(nullptr, U("b", base)));
  EXPECT_EQ(str(up), "./");
  EXPECT_EQ(abs(up), "http://h/a/");
  // On its own this has an empty path; resolved, it has path /a/ and query x, so appending z gives
  // /a/z?x.
  Ref<KRURLRef> queryOnly = U("?x", base);
  Ref<KRURLRef> fromAbsolute = kr::adopt(KRURLCreateCopyAppendingPathComponent(nullptr, queryOnly, KRSTR("z"), FALSE));
  EXPECT_EQ(str(fromAbsolute), "http://h/a/z?x") << "no path of its own: the absolute URL is changed";
  EXPECT_EQ(KRURLGetBaseURL(fromAbsolute), nullptr);
}

// The last component is unescaped and loses its trailing slash. A leading dot marks a hidden name,
// not an extension, and of several extensions the last one counts.
TEST(KRURLPath, NamesAndExtensions) {
  struct {
    const char* url;
    const char* last;
    const char* extension;
  } cases[] = {
      {"file:///a/b%20c.txt", "b c.txt", "txt"},
      {"file:///a/b.app/", "b.app", "app"},
      {"file:///", "/", "<NULL>"},
      {"http://h", "", "<NULL>"},
      {"file:///a/.hidden", ".hidden", "<NULL>"},
      {"file:///a/x.tar.gz", "x.tar.gz", "gz"},
      {"file:///a/r%C3%A9sum%C3%A9.PDF", "r\xC3\xA9sum\xC3\xA9.PDF", "PDF"},
  };
  for (auto& c : cases) {
    Ref<KRURLRef> url = U(c.url);
    EXPECT_EQ(T(kr::adopt(KRURLCopyLastPathComponent(url))), c.last) << c.url;
    EXPECT_EQ(T(kr::adopt(KRURLCopyPathExtension(url))), c.extension) << c.url;
  }
  // The second argument lists characters whose escapes stay. Null decodes nothing, & turns %41
  // into A but keeps %26, and an empty list decodes both.
  Ref<KRURLRef> q = U("http://h/?a=%41%26b#%7Ex%23");
  EXPECT_EQ(T(kr::adopt(KRURLCopyQueryString(q, nullptr))), "a=%41%26b");
  EXPECT_EQ(T(kr::adopt(KRURLCopyQueryString(q, KRSTR("&")))), "a=A%26b");
  EXPECT_EQ(T(kr::adopt(KRURLCopyQueryString(q, KRSTR("")))), "a=A&b");
  EXPECT_EQ(T(kr::adopt(KRURLCopyFragment(q, KRSTR("#")))), "~x%23");
}

// Ranges count UTF-16 units and leave out the dot. In archive.tar.gz the dots are at 7 and 11, so
// gz starts at 12 and tar at 8. The emoji takes two units, which puts png at 3.
TEST(KRURLPath, ExtensionRangesOfNames) {
  const KRRange none = {kKRNotFound, 0};
  struct {
    const char* name;
    KRRange primary;
    // Set when the part before a valid last extension also qualifies. Empty parts and parts with a
    // space do not, as in a..b and x.ta r.gz, and a bad last part rules out both ranges.
    KRRange secondary;
  } cases[] = {
      {"photo.jpg", {6, 3}, none},
      {"archive.tar.gz", {12, 2}, {8, 3}},
      {"photo.jpg.exe", {10, 3}, {6, 3}},
      {".profile", none, none},
      {".a.b", {3, 1}, none},
      {"file.", none, none},
      {"a b.t x", none, none},
      {"my file.txt", {8, 3}, none},
      {"my file.tar.g z", none, none},
      {"x.ta r.gz", {7, 2}, none},
      {"noext", none, none},
      {"a..b", {3, 1}, none},
      {"r\xC3\xA9sum\xC3\xA9.pdf", {7, 3}, none},
      {"\xF0\x9F\x98\x80.png", {3, 3}, none},
      {"\xF0\x9F\x98\x80.\xF0\x9F\x98\x80", {3, 2}, none},
      {"", none, none},
  };
  for (auto& c : cases) {
    // No row expects 99, so an output left unwritten shows up as a mismatch.
    KRRange p = {99, 99}, s = {99, 99};
    _KRGetPathExtensionRangesFromPathComponent(kr::makeString(c.name), &p, &s);
    EXPECT_EQ(p.location, c.primary.location) << c.name;
    EXPECT_EQ(p.length, c.primary.length) << c.name;
    EXPECT_EQ(s.location, c.secondary.location) << c.name;
    EXPECT_EQ(s.length, c.secondary.length) << c.name;
  }
  KRRange p;
  _KRGetPathExtensionRangesFromPathComponent(KRSTR("a.b"), &p, nullptr);
  EXPECT_EQ(p.location, 2);
}

TEST(KRURLIdentity, EqualityHashAndDescription) {
  Ref<KRURLRef> base = U("http://h/");
  Ref<KRURLRef> other = U("http://other/");
  Ref<KRURLRef> a = U("b", base);
  // The two bases are separate objects with the same text, so equality must compare bases by
  // value. The Ref holding this base ends with the statement, so the URL must keep its base alive
  // itself.
  Ref<KRURLRef> b = U("b", U("http://h/"));
  EXPECT_TRUE(KREqual(a, b));
  EXPECT_EQ(KRHash(a), KRHash(b));
  EXPECT_FALSE(KREqual(a, U("http://h/b"))) << "a relative URL is not its absolute form";
  EXPECT_FALSE(KREqual(a, U("b", other)));
  EXPECT_FALSE(KREqual(a, U("b")));
  EXPECT_TRUE(KREqual(U("http://h/b"), U("http://h/b")));
  EXPECT_EQ(KRGetTypeID(a), KRURLGetTypeID());
  EXPECT_EQ(T(kr::adopt(KRCopyTypeIDDescription(KRURLGetTypeID()))), "KRURL");
  EXPECT_EQ(T(kr::adopt(KRCopyDescription(a))), "b -- http://h/");
  EXPECT_EQ(T(kr::adopt(KRCopyDescription(base))), "http://h/");
  Ref<KRURLRef> absolute = kr::adopt(KRURLCopyAbsoluteURL(base));
  EXPECT_EQ(absolute.get(), base.get()) << "an absolute URL is its own absolute URL";
}

}  // namespace
