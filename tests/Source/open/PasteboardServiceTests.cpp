// The pasteboard service's operations over shared pasteboards: entries and
// data at one generation, the apply function's records, and promised data
// and the paste location through a provider in another process.
#include "Kelvane/KRPasteboard.h"
#include "PasteboardProvider.h"
#include "Platform/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }
std::string textOf(KRDataRef data) {
  return data ? std::string(reinterpret_cast<const char*>(KRDataGetBytePtr(data)), size_t(KRDataGetLength(data)))
              : std::string("<none>");
}

// Member order matters here: members are initialized top to bottom, so dir must exist before the
// environment values built from its path, and services before base, which takes its c_str().
class PasteboardService : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().c_str()};
  std::string services = (dir.path() / "services").string();
  ScopedEnv base{"QBD_SERVICE_BASE", services.c_str()};

  kr::Ref<KRTypeRef> board(const char* name) { return kr::adopt(KRSharedPasteboardCreate(kr::makeString(name).get())); }
  // A failed ASSERT_EQ returns from this helper only; the calling test records the failure but
  // runs on.
  void write(const char* name, const std::vector<kr::PasteboardItem>& items) {
    ASSERT_EQ(kr::writeSharedPasteboard(name, items), 0);
  }
  // Passes -1 through as "whatever generation is current"; any other value must match the current
  // one. The text is copied into a std::string before result releases its data, and the status
  // goes out by pointer so that the call can sit inside EXPECT_EQ.
  std::string read(KRTypeRef pasteboard, int64_t generation, uint64_t item, const char* flavor, int32_t* status) {
    KRPasteboardDataResult result{};
    KRPasteboardCopyData(&result, pasteboard, generation, KRPasteboardItemID(item), kr::makeString(flavor).get());
    *status = result.status;
    return textOf(result.data.get());
  }
};

TEST_F(PasteboardService, EntriesAndDataAreReadAtOneGeneration) {
  write("com.example.one", {{0x10, {{"public.utf8-plain-text", 0, bytesOf("first")}, {"public.url", 9, bytesOf("u")}}},
                            {0x20, {{"public.data", 0, bytesOf("second")}}}});
  const kr::Ref<KRTypeRef> pasteboard = board("com.example.one");
  ASSERT_TRUE(pasteboard);
  KRPasteboardItemsAndFlavorsResult entries{};
  KRPasteboardCopyItemsAndFlavors(&entries, pasteboard.get(), -1);
  ASSERT_EQ(entries.status, 0);
  EXPECT_EQ(entries.generation, 1);
  // The listing is flat, one entry per flavor, with items and flavors running in parallel: 0x10
  // has two flavors and so appears twice, and index 1 is its second flavor, public.url.
  EXPECT_EQ(entries.items, (std::vector<KRPasteboardItemID>{0x10, 0x10, 0x20}));
  ASSERT_EQ(entries.flavors.size(), 3u);
  EXPECT_EQ(kr::utf8(entries.flavors[1].get()), "public.url");

  int32_t status = 0;
  EXPECT_EQ(read(pasteboard.get(), 1, 0x20, "public.data", &status), "second");
  EXPECT_EQ(status, 0);
  // public.url exists on the pasteboard, but under 0x10, so the lookup has to match item and
  // flavor together.
  EXPECT_EQ(read(pasteboard.get(), 1, 0x20, "public.url", &status), "<none>");
  EXPECT_EQ(status, kKRPasteboardNoSuchFlavorErr) << "a flavor of another item";

  // New contents: a generation that is gone no longer reads, the current one does.
  write("com.example.one", {{0x30, {{"public.data", 0, bytesOf("third")}}}});
  const kr::Ref<KRTypeRef> fresh = board("com.example.one");
  EXPECT_EQ(read(fresh.get(), 1, 0x20, "public.data", &status), "<none>");
  EXPECT_EQ(status, kKRPasteboardChangedErr);
  // The second write raised the generation from 1 to 2, so -1 resolves to 2 here.
  EXPECT_EQ(read(fresh.get(), -1, 0x30, "public.data", &status), "third");
  KRPasteboardItemResult first{};
  KRPasteboardGetItemAtIndex(&first, fresh.get(), -1, 1);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.generation, 2);
  EXPECT_EQ(first.item, 0x30u);
  // Item indexes start at 1. With one item on the pasteboard, 0 lies just below the valid range
  // and 2 just above it.
  for (int64_t index : {0, 2}) {
    KRPasteboardGetItemAtIndex(&first, fresh.get(), -1, index);
    EXPECT_EQ(first.status, kKRPasteboardNoSuchFlavorErr) << index;
  }
}

TEST_F(PasteboardService, TheApplyFunctionSeesEveryFlavorInOrderWithoutPromisedBytes) {
  write("com.example.apply", {{7, {{"public.utf8-plain-text", 0, bytesOf("hi")},
                                   {"com.example.later", kKRPasteboardFlavorPromised, {}}}},
                              {8, {{"public.url", 9, bytesOf("x-a:b")}}}});
  const kr::Ref<KRTypeRef> pasteboard = board("com.example.apply");
  std::vector<std::string> seen;
  // The lambda captures nothing so that it can convert to a plain function pointer; its output
  // vector travels through context instead.
  auto record = [](const KRPasteboardApplyFunctionData* r, void* context) {
    auto& out = *static_cast<std::vector<std::string>*>(context);
    // Null bytes print as "-", which keeps a flavor delivered without data distinct from an empty
    // one. The length is printed too, so "hi" ends in "hi 2".
    out.push_back(std::to_string(r->item) + " " + std::string(kr::utf8(r->flavor)) + " " + std::to_string(r->flags) +
                  " " + (r->bytes ? std::string(reinterpret_cast<const char*>(r->bytes), size_t(r->length)) : "-") +
                  " " + std::to_string(r->length));
  };
  ASSERT_EQ(KRPasteboardApplyFunction(pasteboard.get(), -1, record, &seen), 0);
  // The promised flavor still gets its record, between its neighbours, with the promise flag
  // showing as 2, no bytes and length 0.
  EXPECT_EQ(seen, (std::vector<std::string>{"7 public.utf8-plain-text 0 hi 2", "7 com.example.later 2 - 0",
                                            "8 public.url 9 x-a:b 5"}));
  // A single write leaves the pasteboard at generation 1, so asking for 5 fails.
  EXPECT_EQ(KRPasteboardApplyFunction(pasteboard.get(), 5, record, &seen), kKRPasteboardChangedErr);
}

TEST_F(PasteboardService, ObjectsThatAreNoSharedPasteboardAndBadNamesAreRefused) {
  EXPECT_FALSE(KRSharedPasteboardCreate(KRSTR("")));
  // One character past the limit, the shortest name that is too long.
  EXPECT_FALSE(KRSharedPasteboardCreate(kr::makeString(std::string(kr::kPasteboardNameMax + 1, 'a')).get()));
  KRPasteboardItemsAndFlavorsResult entries{};
  // A string is a valid object of another type; it gets the same error as the null reference
  // below.
  KRPasteboardCopyItemsAndFlavors(&entries, KRSTR("not a pasteboard"), -1);
  EXPECT_EQ(entries.status, kKRPasteboardNotSharedErr);
  EXPECT_EQ(KRPasteboardApplyFunction(nullptr, -1, [](const KRPasteboardApplyFunctionData*, void*) {}, nullptr),
            kKRPasteboardNotSharedErr);
  // A pasteboard nobody wrote is empty.
  const kr::Ref<KRTypeRef> empty = board("com.example.never");
  // entries still holds the error status of the earlier call, so the 0 checked next has to come
  // from this one.
  KRPasteboardCopyItemsAndFlavors(&entries, empty.get(), -1);
  EXPECT_EQ(entries.status, 0);
  EXPECT_TRUE(entries.flavors.empty());
}

// Promised data comes from the provider process; without one it cannot be
// read, and the paste location needs one only when something is promised.
TEST_F(PasteboardService, PromisesAreAnsweredByTheProviderProcess) {
  write("com.example.promises", {{0x44, {{"com.example.later", kKRPasteboardFlavorPromised, {}}}}});
  const kr::Ref<KRTypeRef> pasteboard = board("com.example.promises");
  const fs::path folder = dir.path() / "paste";
  // The folder has to exist first: the provider opens its marker with std::ofstream, which creates
  // files but no directories.
  fs::create_directories(folder);
  const kr::Ref<KRURLRef> folderURL = kr::adopt(KRURLCreateWithFileSystemPath(
      nullptr, kr::makeString(folder.string()).get(), kKRURLPOSIXPathStyle, true));
  int32_t status = 0;
  EXPECT_EQ(read(pasteboard.get(), -1, 0x44, "com.example.later", &status), "<none>");
  EXPECT_EQ(status, kKRPasteboardNoProviderErr);
  EXPECT_EQ(KRPasteboardSetPasteLocation(pasteboard.get(), -1, 1, folderURL.get(), 8), kKRPasteboardNoProviderErr);

  {
    // The constructor blocks until the child prints a line or its output closes, so no sleep is
    // needed before the first request. Leaving the scope closes the child's input, which ends it,
    // and waits for its exit.
    pasteboardtest::ProviderProcess provider("com.example.promises");
    ASSERT_TRUE(provider.ready());
    // The provider formats the item in decimal, so 0x44 comes back as 68.
    EXPECT_EQ(read(pasteboard.get(), -1, 0x44, "com.example.later", &status), "provided:com.example.later:68");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(KRPasteboardSetPasteLocation(pasteboard.get(), -1, 1, folderURL.get(), 8), 0);
    // The provider writes this marker inside its callback before returning 0, not on its delayed
    // thread, so the test checks for it at once without polling.
    EXPECT_TRUE(fs::exists(folder / "location-set")) << "the provider learnt the folder";
    // A second provider of the same pasteboard is refused.
    pasteboardtest::ProviderProcess second("com.example.promises");
    // The second child's registration yields null, so it exits without printing "ready"; the
    // parent reads end of file and an empty line, which leaves ready() false.
    EXPECT_FALSE(second.ready());
  }

  // This item carries its bytes and no promise flag, so the call succeeds with no provider
  // running, unlike the same call on the promised pasteboard above.
  write("com.example.plain", {{1, {{"public.data", 0, bytesOf("x")}}}});
  const kr::Ref<KRTypeRef> plain = board("com.example.plain");
  EXPECT_EQ(KRPasteboardSetPasteLocation(plain.get(), -1, 1, folderURL.get(), 8), 0)
      << "nothing promised and nobody to tell";
}

}  // namespace
