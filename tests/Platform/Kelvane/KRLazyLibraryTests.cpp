// Opening an outside library at its first use: the functions asked for are
// found, and a missing library or function is said by name; a library the
// program cannot do without ends it as the dynamic loader would.
#include "Kelvane/KRLazyLibrary.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(KRLazyLibrary, FindsTheFunctionsOrSaysWhatIsMissing) {
  struct Case {
    const char* name;
    const char* file;
    std::vector<const char*> functions;
    bool opens;
    std::string error;  // a part of the error, when it does not
  };
  const Case cases[] = {
      {"every function found", "libm.so.6", {"cos", "sin", "sqrt"}, true, ""},
      {"no function asked for", "libm.so.6", {}, true, ""},
      {"missing library", "libqb-no-such-library.so.0", {"cos"}, false,
       "libqb-no-such-library.so.0: cannot open shared object file"},
      {"missing function after found ones", "libm.so.6", {"cos", "qb_no_such_function"}, false,
       "libm.so.6: undefined symbol: qb_no_such_function"},
  };
  for (const Case& c : cases) {
    std::vector<void*> slots(c.functions.size(), nullptr);
    std::string error;
    EXPECT_EQ(kr::lazy::openLibrary(c.file, c.functions.data(), slots.data(), slots.size(), error), c.opens)
        << c.name;
    if (!c.opens) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
      continue;
    }
    EXPECT_TRUE(error.empty()) << c.name << ": " << error;
    void* library = ::dlopen(c.file, RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << c.name;
    for (size_t i = 0; i < slots.size(); ++i)
      EXPECT_EQ(slots[i], ::dlsym(library, c.functions[i])) << c.name << ": " << c.functions[i];
    ::dlclose(library);
  }
}

TEST(KRLazyLibraryDeathTest, AMissingLibraryEndsTheProgramAsTheLoaderWould) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* names[] = {"cos"};
  void* slots[1] = {};
  EXPECT_EXIT(kr::lazy::openLibraryOrExit("libqb-no-such-library.so.0", names, slots, 1),
              ::testing::ExitedWithCode(127),
              "error while loading shared libraries: libqb-no-such-library.so.0: cannot open shared object file");
}

}  // namespace
