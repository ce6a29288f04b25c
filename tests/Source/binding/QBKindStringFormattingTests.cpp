// The formatting that puts an application's name into a kind: only its
// placeholders take the name, and the architecture form combines both.
#include <gtest/gtest.h>

#include <string>

#include "Kelvane/KRString.h"
#include "Support/UTF16Strings.h"
#include "binding/QBKindStringFormatting.h"
#include "binding/QBKindStringServices.h"
#include "Source/tables/ScopedHooks.h"

namespace {

using qbtest::utf16Hex;
using qbtest::utf16String;
using qbtest::utf16Units;

// Each row makes one formatting call and compares UTF-16 units. The name is the only argument and
// the first %@ uses it up, so "%@ and %@, %2$@" with V gives "V and %@, %2$@": the later two have
// nothing left to show.
TEST(KindStringFormatting, TheNameGoesOnlyIntoItsPlaceholders) {
  struct Case {
    const char* what;
    std::u16string kind;
    const char16_t* name;
    std::u16string out;
  } cases[] = {
      {"the document format", u"%@ Document", u"Viewer", u"Viewer Document"},
      {"a numbered placeholder", u"Document de %1$@", u"Viewer", u"Document de Viewer"},
      {"printf sequences stay text", u"%s %n %d %@ %@", u"V", u"%s %n %d V %@"},
      {"a literal percent", u"100%% %@", u"V", u"100% V"},
      {"a trailing percent", u"%@ %", u"V", u"V %"},
      {"a placeholder past the arguments stays", u"%@ and %@, %2$@", u"V", u"V and %@, %2$@"},
      {"a digit without a percent is text", u"1$@ %@", u"V", u"1$@ V"},
      {"no name: the kind as it is", u"%@ Document", nullptr, u"%@ Document"},
      {"a surplus pop in the name goes", u"%@ Document", u"\u202EFDP\u202C\u202C", u"\u202EFDP\u202C Document"},
      {"the name's newline becomes ?", u"%@ Document", u"Two\nLines", u"Two?Lines Document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kr::Ref<KRStringRef> kind = utf16String(c.kind);
    // A null name in the table becomes an empty Ref, so the call receives a null pointer and the
    // row expects its placeholder back unfilled.
    kr::Ref<KRStringRef> name = c.name ? utf16String(c.name) : nullptr;
    kr::Ref<KRStringRef> out = Quaybell::BindingEvaluation::formatAndSanitizeKindString(kind.get(), name.get());
    ASSERT_TRUE(out);
    // Hex makes a mismatch readable even where the units are invisible, as with U+202E and U+202C.
    EXPECT_EQ(utf16Hex(utf16Units(out.get())), utf16Hex(c.out));
  }
  EXPECT_FALSE(Quaybell::BindingEvaluation::formatAndSanitizeKindString(nullptr, nullptr));
}

TEST(KindStringFormatting, TheArchitectureFormCombinesBoth) {
  kr::Ref<KRStringRef> kind = utf16String(u"Application"), word = utf16String(u"Universal");
  // Called once before and once after the hook is in place, so the same inputs show the effect of
  // the localizer alone.
  auto combined = [&] {
    kr::Ref<KRStringRef> out =
        Quaybell::BindingEvaluation::kindStringWithArchitecture(kind.get(), word.get(), nullptr, nullptr);
    return out ? std::string(kr::utf8(out.get())) : std::string("<none>");
  };
  EXPECT_EQ(combined(), "Application (Universal)") << "the canonical format without a localizer";
  Quaybell::KindStringServices localizer;
  localizer._QBStringLocalizer_localizedStringForCanonicalString = [](KRStringRef, KRArrayRef,
                                                                      QBContext*) -> KRStringRef {
    // The second argument, the word, comes first here: %2$@ gives Universal and %1$@ gives
    // Application. The %s has to survive as text, since no argument belongs to it.
    return KRStringCreateCopy(nullptr, KRSTR("%2$@ \u2014 %1$@ %s"));
  };
  // The hook holds until the end of the test, so the check of the canonical format has to come
  // before this line.
  qbtest::ScopedHooks<Quaybell::KindStringServices> scope(localizer);
  EXPECT_EQ(combined(), "Universal \u2014 Application %s") << "positions honoured, printf text left alone";
  EXPECT_FALSE(Quaybell::BindingEvaluation::kindStringWithArchitecture(nullptr, word.get(), nullptr, nullptr));
}

}  // namespace
