// Resolving paths and keeping names from outside inside their folder.
#include "FileTestSupport.h"
#include "Kelvane/KRSafePath.h"

#include <cerrno>

using namespace fstest;
namespace paths = kr::paths;

namespace {

TEST(KRSafePath, ResolvesLinksOfTheExistingPartAndTheTextOfTheRest) {
  // The expected paths come straight from t.path while the results have their links resolved, so
  // the root of the temporary tree must itself be free of links.
  TempTree t;
  t.dir("real/sub");
  t.link("alias", "real");
  t.link("alias2", t.path("alias/sub"));
  EXPECT_EQ(paths::resolvePath(t.path("alias/sub")), t.path("real/sub"));
  EXPECT_EQ(paths::resolvePath(t.path("alias/missing/x")), t.path("real/missing/x"));
  // Missing components are handled as text: real/missing/.. folds back to real, then the dot and
  // the trailing slashes drop out, leaving real/sub/y.
  EXPECT_EQ(paths::resolvePath(t.path("alias/missing/../sub/./y//")), t.path("real/sub/y"));
  // The link is followed before the dots are applied. alias2 leads to real/sub, its parent is
  // real, and sub below that gives real/sub; cutting the text first would give a sub beside real.
  EXPECT_EQ(paths::resolvePath(t.path("alias2/../sub")), t.path("real/sub"));
  EXPECT_EQ(paths::resolvePath("relative/path"), "");
  // The two links point at each other, so resolving has no end point and must give the empty
  // string, as for a relative path.
  t.link("loop1", t.path("loop2"));
  t.link("loop2", t.path("loop1"));
  EXPECT_EQ(paths::resolvePath(t.path("loop1/x")), "");
}

TEST(KRSafePath, ContainmentComparesWholeComponents) {
  EXPECT_TRUE(paths::isInsideResolved("/a/b", "/a/b/c"));
  EXPECT_FALSE(paths::isInsideResolved("/a/b", "/a/bc"));
  EXPECT_FALSE(paths::isInsideResolved("/a/b", "/a"));
  EXPECT_TRUE(paths::isInsideResolved("/a/b/", "/a/b"));
  EXPECT_FALSE(paths::isInsideResolved("/a/b", "/a/b", false));
  EXPECT_TRUE(paths::isInsideResolved("/", "/x"));
  TempTree t;
  t.dir("Foo.app/Contents");
  t.dir("Foo.app2");
  t.link("Foo.app/Escape", t.path("Foo.app2"));
  EXPECT_TRUE(paths::isInside(t.path("Foo.app"), t.path("Foo.app/Contents")));
  EXPECT_FALSE(paths::isInside(t.path("Foo.app"), t.path("Foo.app2")));
  // By its text this path lies in Foo.app, but the link leads to Foo.app2, so isInside has to
  // resolve before it compares.
  EXPECT_FALSE(paths::isInside(t.path("Foo.app"), t.path("Foo.app/Escape/x")));
}

TEST(KRSafePath, NamesFromOutsideStayInsideTheirFolder) {
  TempTree t;
  t.dir("bundle/Contents/Resources");
  t.file("bundle/Contents/Resources/y.png");
  t.dir("outside");
  t.link("bundle/Contents/up", t.path("outside"));
  t.link("bundle/Contents/res", "Resources");
  struct Case {
    const char* name;
    // Zero on success, EINVAL for a name refused by its form (empty, absolute or climbing out with
    // dots), EXDEV for one that a link takes out of the bundle.
    int rc;
    const char* resolved;  // relative to the bundle
  } cases[] = {
      {"Contents/Resources/x.png", 0, "Contents/Resources/x.png"},
      {"Contents/res/x.png", 0, "Contents/Resources/x.png"},
      {"Contents/./Resources", 0, "Contents/Resources"},
      {"Contents/Resources/y.png", 0, "Contents/Resources/y.png"},
      {"Contents//Resources/./y.png/", 0, "Contents/Resources/y.png"},
      {"Contents/res/y.png", 0, "Contents/Resources/y.png"},
      {"Contents/Resources/y.png/z", 0, "Contents/Resources/y.png/z"},
      {"new/file", 0, "new/file"},
      {"", EINVAL, nullptr},
      {"/etc/passwd", EINVAL, nullptr},
      {"../outside", EINVAL, nullptr},
      {"Contents/../../outside", EINVAL, nullptr},
      {"Contents/up/secret", EXDEV, nullptr},
  };
  const std::string resolvedBundle = paths::resolvePath(t.path("bundle"));
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(paths::resolveInside(t.path("bundle"), c.name, out), c.rc) << c.name;
    EXPECT_EQ(out, c.resolved ? t.path(std::string("bundle/") + c.resolved) : "") << c.name;
    // The same answers for a folder resolved beforehand.
    EXPECT_EQ(paths::resolveInsideResolvedFolder(resolvedBundle, c.name, out), c.rc) << c.name;
    EXPECT_EQ(out, c.resolved ? t.path(std::string("bundle/") + c.resolved) : "") << c.name;
  }
  std::string relative;
  EXPECT_EQ(paths::resolveInsideResolvedFolder("bundle", "x", relative), EINVAL);
  EXPECT_EQ(paths::resolveInsideResolvedFolder("", "x", relative), EINVAL);
  std::string out;
  // The explicit length keeps the NUL in the view; a plain C string would end after the a and look
  // like an ordinary name.
  EXPECT_EQ(paths::resolveInside(t.path("bundle"), std::string_view("a\0b", 3), out), EINVAL);
}

}  // namespace
