// The developer-directory selection library: without it every answer is
// none, an untrusted copy is never loaded, and a trusted one answers the
// selected directory, developer tools, its path test and its version.
#include <gtest/gtest.h>

#include <string>

#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Support/QuellSelTestSupport.h"
#include "base/QBQuellSel.h"

namespace {

using namespace Quaybell::QuellSel;

std::string pathOf(KRURLRef url) {
  kr::Ref<KRStringRef> path = url ? kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle)) : nullptr;
  return path ? std::string(kr::utf8(path.get())) : std::string("<none>");
}

// Every answer of a process that has no usable library.
void expectNothing() {
  EXPECT_EQ(getSelectedDeveloperDirectoryURL().get(), nullptr);
  // This function and the version one hand over a raw reference that the caller must release,
  // hence adopt; the call above already returns a Ref.
  EXPECT_EQ(kr::adopt(_QBServer_GetSelectedDeveloperDirectoryURL()).get(), nullptr);
  EXPECT_FALSE(_QBBundleIdentifierIsDeveloperTool(KRSTR("com.example.tool")));
  EXPECT_EQ(kr::adopt(_QBGetQuellselVersion()).get(), nullptr);
  // The second path does lie under the first, so a plain prefix comparison would say true; without
  // a library the answer must still be false.
  EXPECT_FALSE(developerDirectoryMatchesPath("/Developer", "/Developer/Tool.app"));
}

TEST(QuellSel, WithoutTheLibraryEveryAnswerIsNone) {
  qbtest::QuellSelRoot root(0);
  // Real answers are set on purpose: if a library were loaded after all, they would come through
  // and expectNothing would fail.
  root.answer("dir=/Developer\ntool=com.example.tool\nversion=7\n");
  expectNothing();
}

TEST(QuellSel, ALibraryOthersMayWriteIsNeverLoaded) {
  // As a file mode, 0775 includes the group-write bit.
  qbtest::QuellSelRoot root(0775);
  root.answer("dir=/Developer\ntool=com.example.tool\nversion=7\n");
  expectNothing();
}

TEST(QuellSel, TheLibraryAnswersEachQuestion) {
  qbtest::QuellSelRoot root;
  root.answer("dir=/Tools/Suite-2\ntool=com.example.tool\ntool=com.example.other\nversion=2.5 (77)\n");
  EXPECT_FALSE(currentProcessMustUseQBD()) << "an unsandboxed process reads the library itself";
  kr::Ref<KRURLRef> selected = getSelectedDeveloperDirectoryURL();
  EXPECT_EQ(pathOf(selected.get()), "/Tools/Suite-2");
  // The answer text has no trailing slash, so the directory mark must come from the function that
  // builds the URL.
  EXPECT_TRUE(KRURLHasDirectoryPath(selected.get()));
  EXPECT_EQ(pathOf(kr::adopt(_QBServer_GetSelectedDeveloperDirectoryURL()).get()), "/Tools/Suite-2");
  const struct {
    KRStringRef identifier;
    bool tool;
  } identifiers[] = {{KRSTR("com.example.tool"), true},
                     {KRSTR("com.example.other"), true},
                     {KRSTR("com.example.app"), false},
                     {nullptr, false}};
  // The null identifier must give false, and the message avoids converting it to text.
  for (const auto& i : identifiers)
    EXPECT_EQ(_QBBundleIdentifierIsDeveloperTool(i.identifier), i.tool) << (i.identifier ? kr::utf8(i.identifier) : "");
  EXPECT_EQ(std::string(kr::utf8(kr::adopt(_QBGetQuellselVersion()).get())), "2.5 (77)");
  EXPECT_TRUE(developerDirectoryMatchesPath("/Tools/Suite-2", "/Tools/Suite-2/Apps/Tool.app"));
  EXPECT_FALSE(developerDirectoryMatchesPath("/Tools/Suite-2", "/Tools/Suite-1/Apps/Tool.app"));
  EXPECT_FALSE(developerDirectoryMatchesPath(nullptr, "/Tools/Suite-2/Tool.app"));

  // Answers are asked afresh; a library that answers nothing gives nothing.
  root.answer("");
  // The same calls gave values a moment ago, so a cached answer would be caught here.
  EXPECT_EQ(getSelectedDeveloperDirectoryURL().get(), nullptr);
  EXPECT_EQ(kr::adopt(_QBGetQuellselVersion()).get(), nullptr);
  EXPECT_FALSE(_QBBundleIdentifierIsDeveloperTool(KRSTR("com.example.tool")));
}

TEST(QuellSel, APathLongerThanTheBufferIsCutAndTerminated) {
  qbtest::QuellSelRoot root;
  root.answer("dir=/" + std::string(1500, 'd') + "\n");
  const std::string path = pathOf(getSelectedDeveloperDirectoryURL().get());
  // One slash and 1,022 letters make 1,023 characters; the other 478 of the 1,500 letters are
  // dropped without the call failing.
  EXPECT_EQ(path, "/" + std::string(1022, 'd')) << "1,024 bytes with the terminating NUL";
}

}  // namespace
