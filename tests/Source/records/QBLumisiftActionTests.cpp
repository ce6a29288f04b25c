// Desktop-search action values: equality and hashing, the description, and
// archives with and without the optional symbol image name.
#include "Quaybell/records/QBLumisiftAction.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "Kelvane/KRData.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"

namespace {

// A null argument becomes a null string reference, which is how the tests leave out a field. Each
// call makes a new object, so comparisons between two results test contents, not identity.
kr::Ref<const QBLumisiftAction> action(const char* identifier, const char* title, const char* symbol) {
  auto s = [](const char* t) { return t ? kr::makeString(t) : kr::Ref<KRStringRef>(); };
  return QBLumisiftAction::_initWithIdentifier(s(identifier).get(), s(title).get(), s(symbol).get());
}

// A missing symbol on both sides counts as equal, but a missing identifier or title makes two
// separate actions unequal even when both lack it.
TEST(LumisiftAction, Equality) {
  struct Case {
    const char* what;
    kr::Ref<const QBLumisiftAction> a, b;
    bool equal;
  };
  const Case cases[] = {
      {"same strings, no symbols", action("open", "Open", nullptr), action("open", "Open", nullptr), true},
      {"same strings and symbols", action("open", "Open", "doc"), action("open", "Open", "doc"), true},
      {"one symbol missing", action("open", "Open", "doc"), action("open", "Open", nullptr), false},
      {"other symbol", action("open", "Open", "doc"), action("open", "Open", "folder"), false},
      {"other title", action("open", "Open", nullptr), action("open", "Close", nullptr), false},
      {"both identifiers missing", action(nullptr, "Open", nullptr), action(nullptr, "Open", nullptr), false},
      {"both titles missing", action("open", nullptr, nullptr), action("open", nullptr, nullptr), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a->equals(*c.b), c.equal) << c.what;
    // Asked in the other direction too, as a field missing on one side only could otherwise be
    // handled differently.
    EXPECT_EQ(c.b->equals(*c.a), c.equal) << c.what;
    // Hashes are compared for equal pairs only, since unequal actions may share a hash.
    if (c.equal) {
      EXPECT_EQ(c.a->hash(), c.b->hash()) << c.what;
    }
  }
  kr::Ref<const QBLumisiftAction> bare = action(nullptr, nullptr, nullptr);
  // By contents this would fail, as its identifier and title are null; equality therefore has to
  // recognize the same object first.
  EXPECT_TRUE(bare->equals(*bare)) << "always equal to itself";
  EXPECT_EQ(bare->hash(), 0u);
  // An object of another class must be turned down, even a string with the same text as the
  // identifier.
  EXPECT_FALSE(action("open", "Open", nullptr)->equals(*kr::makeString("open")));
  EXPECT_FALSE(bare->isEqualToLumisiftAction(nullptr));
}

TEST(LumisiftAction, Description) {
  kr::Ref<const QBLumisiftAction> a = action("open", "Open", nullptr);
  kr::Ref<KRStringRef> description = kr::adopt(a->copyDescription());
  // The address changes from run to run, so a pattern matches it. The missing symbol is still
  // printed, as "(null)".
  EXPECT_TRUE(std::regex_match(std::string(kr::utf8(description.get())),
                               std::regex("<QBLumisiftAction 0x[0-9a-f]+> \\{ identifier = open, unlocalizedTitle = "
                                          "Open, symbolImageName = \\(null\\) \\}")))
      << kr::utf8(description.get());
}

TEST(LumisiftAction, Archives) {
  // The second action has no symbol, so its archive must decode without one instead of failing.
  for (const kr::Ref<const QBLumisiftAction>& original : {action("open", "Open", "doc"), action("open", "Open", nullptr)}) {
    kr::Ref<const RZError> error;
    kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(original.get(), true, &error);
    ASSERT_TRUE(archive);
    kr::Ref<const kr::Object> decoded =
        RZKeyedUnarchiver::unarchivedObjectOfClass(QBLumisiftAction::staticClass(), archive.get(), &error);
    const auto* back = rz::cast<QBLumisiftAction>(decoded.get());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->equals(*original));
    // Compares only whether a symbol is present; equals above already covers its text.
    EXPECT_EQ(back->symbolImageName() == nullptr, original->symbolImageName() == nullptr);
  }
}

}  // namespace
