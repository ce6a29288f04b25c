/*
 * Builds display-name constructors over in-memory nodes and checks the text they show, down to the
 * single UTF-16 unit. A test fills an ExtensionDatabase with the extensions that count as known,
 * makes a constructor with build, and passes the database context only when it asks for the name
 * through displayed. Names are therefore scanned without a database, and whether to hide an
 * extension is settled later against the one the test chose. Further tests call the pieces
 * directly: splitting, cleaning, visual order and look-alike skeletons, whose cached set is state
 * that threads share.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>
#include <string>

#include <unicode/uspoof.h>

#include "Kelvane/KRSet.h"
#include "Support/UTF16Strings.h"
#include "urlproperties/QBDisplayNameCharacters.h"
#include "urlproperties/QBDisplayNameConstructor.h"
#include "Source/urlproperties/DisplayNameTestSupport.h"

namespace {

using displaynametest::ExtensionDatabase;
using displaynametest::Facts;
using displaynametest::mimicNamed;
using displaynametest::str;
using displaynametest::units;
using kr::Ref;

// Holds the node next to its constructor, so a test does not depend on the constructor keeping the
// node alive. Members are destroyed in reverse order: the constructor goes first, then the node.
struct Built {
  Ref<FSMimic> node;
  Ref<_QBDisplayNameConstructor> constructor;
};

// The context handed over here is empty, so nothing found while building can depend on a database.
// The directory fact travels twice, inside the mimic and as an argument of its own; both come from
// the same Facts, so they agree.
Built build(std::u16string_view name, Facts facts = {}, const QBBundleClass* bundleClass = nullptr,
            bool treatAsFSName = true) {
  Built b;
  b.node = mimicNamed(name, facts);
  Quaybell::Database::Context none;
  b.constructor = _QBDisplayNameConstructor::initWithContextIfNeeded(
      none, b.node.get(), facts.directory, bundleClass, str(name).get(), treatAsFSName);
  return b;
}

std::u16string displayed(ExtensionDatabase& db, const Built& b, std::optional<bool> showAll = false) {
  return units(b.constructor->unlocalizedNameWithContext(db.context(), showAll).get());
}

// Which names show their extension, and how they read, with show-all off
// and files that ask to hide their extension.
TEST(DisplayNames, HideExtensionsOnlyWhereWhatRemainsCannotPassForAnotherType) {
  // What counts as a known secondary extension is this list alone. It lacks v2, so archive.v2.txt
  // may drop its .txt, while hiding .exe in photo.jpg.exe would leave a name that ends in the
  // known jpg.
  ExtensionDatabase db({"pdf", "txt", "jpg", "exe", "app"});
  const QBBundleClass application = kQBBundleClassApplication;
  struct Case {
    const char* why;
    std::u16string name;
    Facts facts;
    // Not always the input with or without its last part: the reading-order row gains U+202C
    // before .exe, because an override opened in the base is closed there even when the extension
    // stays.
    std::u16string expected;
  } cases[] = {
      {"a plain document hides", u"report.pdf", {.hiddenExtension = true}, u"report"},
      {"a file that does not ask keeps it", u"report.pdf", {}, u"report.pdf"},
      {"no dot, no extension", u"README", {.hiddenExtension = true}, u"README"},
      {"a known secondary extension keeps it", u"photo.jpg.exe", {.hiddenExtension = true}, u"photo.jpg.exe"},
      {"an unknown secondary extension hides", u"archive.v2.txt", {.hiddenExtension = true}, u"archive.v2"},
      {"a folder hides before the secondary rule", u"photo.jpg.exe", {.hiddenExtension = true, .directory = true},
       u"photo.jpg"},
      {"a two dot leader never hides", u"a\u2025b.txt", {.hiddenExtension = true}, u"a\u2025b.txt"},
      {"an ellipsis never hides", u"wait\u2026.txt", {.hiddenExtension = true}, u"wait\u2026.txt"},
      {"a one dot leader marks a known secondary", u"invoice\u2024pdf.app", {.hiddenExtension = true},
       u"invoice\u2024pdf.app"},
      {"a look-alike dot outside the basic plane", u"invoice\U00010A50pdf.app", {.hiddenExtension = true},
       u"invoice\U00010A50pdf.app"},
      {"default-ignorables are cleaned from the secondary", u"photo.j\u200Bpg.exe", {.hiddenExtension = true},
       u"photo.j\u200Bpg.exe"},
      {"Cyrillic letters shaped like a known extension", u"photo.\u0435\u0445\u0435.txt", {.hiddenExtension = true},
       u"photo.\u0435\u0445\u0435.txt"},
      {"an accent on a known extension", u"photo.\u00EBxe.txt", {.hiddenExtension = true}, u"photo.\u00EBxe.txt"},
      {"an override of the reading order that reads as a known secondary", u"a.\u202Egpj.exe",
       {.hiddenExtension = true}, u"a.\u202Egpj\u202C.exe"},
      {"an unknown non-ASCII secondary hides", u"photo.\u00E9t\u00E9.txt", {.hiddenExtension = true},
       u"photo.\u00E9t\u00E9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Built b = build(c.name, c.facts);
    // Has to stop the test, since displayed dereferences the constructor.
    ASSERT_TRUE(b.constructor);
    // Compared as hex, so that zero-width, direction and look-alike characters can be told apart
    // in a failure message.
    EXPECT_EQ(qbtest::utf16Hex(displayed(db, b)), qbtest::utf16Hex(c.expected));
  }
  // Show-all shows every extension that was not forced.
  EXPECT_EQ(displayed(db, build(u"report.pdf", {.hiddenExtension = true}), true), u"report.pdf");
  // A forced "app" ignores both the preference and the flag.
  Built forced = build(u"Calculator", {}, &application, false);
  // The application class supplies the app extension that the text lacks, which is why neither
  // setting of show-all changes Calculator.
  EXPECT_TRUE(forced.constructor->hasForcedExtension());
  EXPECT_EQ(displayed(db, forced, true), u"Calculator");
  EXPECT_EQ(displayed(db, forced, false), u"Calculator");
  // This name brings its own .app, so nothing is forced and the ordinary rules apply: the file
  // does not ask to hide its extension, and .app stays.
  Built named = build(u"Calc.app", {}, &application);
  EXPECT_FALSE(named.constructor->hasForcedExtension());
  EXPECT_EQ(displayed(db, named), u"Calc.app");
}

TEST(DisplayNames, TransformsKeepLengthsAndMarkRightToLeftParts) {
  ExtensionDatabase db({"txt"});
  struct Case {
    const char* why;
    // The name with U+0000 is given together with its length of 7 units, because construction from
    // a bare literal would stop at the first zero.
    std::u16string name;
    bool treatAsFSName, hidden;
    // Substitutions go one unit for one: a colon becomes a slash, a forbidden character a question
    // mark. Direction marks do add units. The four Hebrew letters turn into seven units, with
    // U+200E and U+2068 before them and U+2069 after, and .txt follows outside the isolate.
    std::u16string expected;
  } cases[] = {
      {"a colon of a file-system name", u"a:b.txt", true, false, u"a/b.txt"},
      {"a colon of a localized name stays", u"a:b.txt", false, false, u"a:b.txt"},
      {"U+0000", std::u16string(u"a\0b.txt", 7), true, false, u"a?b.txt"},
      {"a line feed", u"a\nb.txt", true, false, u"a?b.txt"},
      {"a non-character", u"a\uFFFFb.txt", true, false, u"a?b.txt"},
      {"a tab is forbidden nowhere, it shows", u"a\tb.txt", true, false, u"a\tb.txt"},
      {"a Hebrew base", u"\u05E9\u05DC\u05D5\u05DD.txt", true, false, u"\u200E\u2068\u05E9\u05DC\u05D5\u05DD\u2069.txt"},
      {"a Hebrew base, extension hidden", u"\u05E9\u05DC\u05D5\u05DD.txt", true, true,
       u"\u200E\u2068\u05E9\u05DC\u05D5\u05DD\u2069"},
      {"accented Latin gets no marks", u"caf\u00E9.txt", true, false, u"caf\u00E9.txt"},
      {"an open override is closed in its own part", u"\u202Eabc.txt", true, false, u"\u202Eabc\u202C.txt"},
      {"surplus isolate closers go", u"\u2069a\u2066b\u2069.txt", true, false, u"\u2069a\u2066b.txt"},
      {"a base of stray closers shows as the worst answer, not as nothing", u"\u2069.txt", true, true, u"?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The hidden flag is only the file's own wish. Show-all stays off below, so the rows that set
    // it lose .txt, as neither has a secondary extension to prevent it.
    Built b = build(c.name, {.hiddenExtension = c.hidden}, nullptr, c.treatAsFSName);
    ASSERT_TRUE(b.constructor);
    const std::u16string shown = displayed(db, b);
    EXPECT_EQ(qbtest::utf16Hex(shown), qbtest::utf16Hex(c.expected));
  }
}

TEST(DisplayNames, AnUnchangedNameIsTheConstructorsOwnString) {
  ExtensionDatabase db({"pdf"});
  Built b = build(u"report.pdf");
  Ref<KRStringRef> first = b.constructor->unlocalizedNameWithContext(db.context(), false);
  Ref<KRStringRef> second = b.constructor->unlocalizedNameWithContext(db.context(), false);
  // Compares addresses, not text: when no character is replaced and no extension is hidden, the
  // original string object itself comes back instead of a copy.
  EXPECT_EQ(first.get(), b.constructor->originalName());
  EXPECT_EQ(second.get(), first.get());
  Built plain = build(u"README");
  EXPECT_EQ(plain.constructor->unlocalizedNameWithContext(db.context(), true).get(), plain.constructor->originalName());
}

TEST(DisplayNames, ComponentsHoldTheHiddenExtensionAndTellWhetherMarksAreNeeded) {
  struct Case {
    std::u16string name;
    // The base is taken after character replacement, so a:b.txt gives a/b, but without direction
    // marks: the Hebrew row returns its two bare letters and reports the need for marks through
    // bidi.
    std::u16string base, extension;
    bool hasExtension, bidi;
  } cases[] = {
      {u"report.pdf", u"report", u"pdf", true, false},
      {u"README", u"README", u"", false, false},
      {u"a:b.txt", u"a/b", u"txt", true, false},
      {u"\u05E9\u05DC.txt", u"\u05E9\u05DC", u"txt", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qbtest::utf16Hex(c.name));
    Built b = build(c.name, {.hiddenExtension = true});
    Ref<KRStringRef> base, extension;
    bool bidi = false;
    // No context is passed, so this split cannot depend on which extensions are known. The
    // extension comes back although the file asks to hide it, and stays null for README.
    b.constructor->getUnlocalizedBaseName(&base, &extension, &bidi);
    EXPECT_EQ(units(base.get()), c.base);
    EXPECT_EQ(bool(extension), c.hasExtension);
    if (c.hasExtension) {
      EXPECT_EQ(units(extension.get()), c.extension);
    }
    EXPECT_EQ(bidi, c.bidi);
  }
}

TEST(DisplayNames, TheScanSetsOneFlagPerKindOfCharacter) {
  struct Case {
    std::u16string name;
    // One character can set two flags: U+202E is both non-ASCII and a direction control, while the
    // line feed, being ASCII, is only forbidden. The supplementary rows differ by surrogate pair:
    // D802 DE50 is an exact look-alike, D83C DD00 a compound one, and D83D DE00 neither.
    bool nonASCII, colon, bidi, forbidden, compound, exact;
  } cases[] = {
      {u"plain.txt", false, false, false, false, false, false},
      {u"a:b", false, true, false, false, false, false},
      {u"\u202Ex", true, false, true, false, false, false},
      {u"a\nb", false, false, false, true, false, false},
      {u"a\u2026b", true, false, false, false, true, false},
      {u"a\u2024b", true, false, false, false, false, true},
      {u"a\U00010A50b", true, false, false, false, false, true},  // found at its leading surrogate
      {u"a\U0001F100b", true, false, false, false, true, false},
      {u"\U0001F600", true, false, false, false, false, false},  // an emoji is none of them
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qbtest::utf16Hex(c.name));
    Built b = build(c.name);
    const _QBDisplayNameConstructor& k = *b.constructor;
    // The flags are read straight after construction, with no name asked for, so the scan must be
    // complete by then.
    EXPECT_EQ(k.hadNonASCIICharacter(), c.nonASCII);
    EXPECT_EQ(k.hadColonInFSName(), c.colon);
    EXPECT_EQ(k.hadBiDiControlCharacter(), c.bidi);
    EXPECT_EQ(k.hadForbiddenCharacter(), c.forbidden);
    EXPECT_EQ(k.hadCompoundConfusable(), c.compound);
    EXPECT_EQ(k.hadExactConfusable(), c.exact);
  }
}

TEST(DisplayNames, SplittingFindsTheSecondaryExtensionAfterALookAlikeDot) {
  struct Case {
    std::u16string name;
    bool confusables;
    std::u16string secondary;  // empty: none
  } cases[] = {
      {u"archive.tar.gz", false, u"tar"},
      {u"invoice\u2024pdf.app", false, u""},
      {u"invoice\u2024pdf.app", true, u"pdf"},
      {u"invoice\U00010A50pdf.app", true, u"pdf"},
      {u"a\u2024b.c\u2024d.e", true, u"d"},  // the splitter's longer range gives way to a one-unit dot
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qbtest::utf16Hex(c.name));
    Ref<KRStringRef> name = str(c.name);
    // Both ranges start out unset. The call has to write the secondary one for any name, even
    // where there is none, because it is read below in either case.
    KRRange primary, secondary;
    // Ranges count UTF-16 units. In archive.tar.gz the secondary is at 8 with length 3. A
    // look-alike dot outside the basic plane takes two units, so pdf then starts at 9 instead of
    // 8.
    _QBDisplayNameConstructor::getExtensionRange(&primary, &secondary, name.get(), c.confusables);
    std::u16string found;
    // A not-found location is no index into the text, and substr throws when its start lies beyond
    // the end.
    if (secondary.location != kKRNotFound && secondary.length)
      found = units(name.get()).substr(size_t(secondary.location), size_t(secondary.length));
    EXPECT_EQ(qbtest::utf16Hex(found), qbtest::utf16Hex(c.secondary));
  }
}

TEST(DisplayNames, CanSetExtensionHiddenOnlyWhereHidingIsSafe) {
  ExtensionDatabase db({"jpg", "exe", "app"});
  const QBBundleClass application = kQBBundleClassApplication;
  // The answer is about permission, so none of these files asks for hiding. The database lacks
  // txt, which does not matter: what would remain is notes, with no secondary extension. README
  // has nothing to hide.
  EXPECT_TRUE(build(u"notes.txt").constructor->canSetExtensionHiddenWithContext(db.context()));
  EXPECT_FALSE(build(u"README").constructor->canSetExtensionHiddenWithContext(db.context()));
  // Hiding .exe would leave photo.jpg, which reads as a file of the known type jpg.
  EXPECT_FALSE(build(u"photo.jpg.exe").constructor->canSetExtensionHiddenWithContext(db.context()));
  EXPECT_FALSE(build(u"Calc.app", {}, &application).constructor->canSetExtensionHiddenWithContext(db.context()));
}

TEST(DisplayNames, CleaningTheSecondaryExtensionDropsInvisibleCharactersOnly) {
  struct Case {
    // Plain space and tab are dropped as well as zero-width characters, but accented letters stay.
    // U+E0001 takes two units, so its row shrinks from four units to two.
    std::u16string in, out;
  } cases[] = {
      {u"jpg", u"jpg"},
      {u"j\u200Bp\u200Dg", u"jpg"},
      {u"j p\tg", u"jpg"},
      {u"j\u00ADpg", u"jpg"},          // soft hyphen, default-ignorable
      {u"\u00E9t\u00E9", u"\u00E9t\u00E9"},
      {u"a\U000E0001b", u"ab"},        // a supplementary default-ignorable goes whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qbtest::utf16Hex(c.in));
    Ref<KRStringRef> in = str(c.in);
    Ref<KRStringRef> out = _QBDisplayNameConstructor::cleanSecondaryExtension(in.get());
    EXPECT_EQ(qbtest::utf16Hex(units(out.get())), qbtest::utf16Hex(c.out));
    // Input with nothing to drop comes back as the same object, not as an equal copy.
    if (c.in == c.out) {
      EXPECT_EQ(out.get(), in.get());
    }
  }
}

TEST(DisplayNameCharacters, VisualOrderDropsControlsAndReversesRightToLeftRuns) {
  // The isolate controls steer the ordering but do not survive it: six units go in and four
  // letters come out, the last one first.
  Ref<KRStringRef> ordered =
      qb_visuallyOrderCharactersReturningError(str(u"\u2067\u05E9\u05DC\u05D5\u05DD\u2069").get(), nullptr);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(qbtest::utf16Hex(units(ordered.get())), qbtest::utf16Hex(u"\u05DD\u05D5\u05DC\u05E9"));
  // The letters ab stay in place, the override turns cd into dc, and both controls vanish, which
  // gives abdc.
  Ref<KRStringRef> mixed = qb_visuallyOrderCharactersReturningError(str(u"ab\u202Ecd\u202C").get(), nullptr);
  EXPECT_EQ(units(mixed.get()), u"abdc");
  Ref<const RZError> error;
  // A null string yields a null result plus an error through the second argument, which may itself
  // be null, as in the calls above.
  EXPECT_FALSE(qb_visuallyOrderCharactersReturningError(nullptr, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -41);
}

TEST(DisplayNameCharacters, NaturalDirectionIsTheFirstStrongCharacters) {
  EXPECT_TRUE(_QBDNCIsStringNaturallyRTL(str(u"\u05E9abc").get()));
  EXPECT_FALSE(_QBDNCIsStringNaturallyRTL(str(u"abc\u05E9").get()));
  // Digits, spaces and full stops have no strong direction, so nothing here decides and the answer
  // is false. In the next string they are skipped until the Arabic letter settles it.
  EXPECT_FALSE(_QBDNCIsStringNaturallyRTL(str(u"123 .").get()));
  EXPECT_TRUE(_QBDNCIsStringNaturallyRTL(str(u"12 \u0627").get()));
  EXPECT_FALSE(_QBDNCIsStringNaturallyRTL(nullptr));
}

// The look-alike test compares skeletons that ICU computes for the
// database's extensions: no skeleton is written down here.
TEST(DisplayNameCharacters, LookAlikeExtensionsAreCaughtBySkeleton) {
  ExtensionDatabase db({"exe", "pdf"});
  struct Case {
    std::u16string extension;
    bool looksKnown;
  } cases[] = {
      {u"exe", true},
      {u"EXE", true},
      {u"\u0435\u0445\u0435", true},  // Cyrillic
      {u"\u00EBxe", true},            // accented
      {u"P\u00D0F", true},            // Eth passes for D
      {u"zzz", false},
      {u"\u00E9t\u00E9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qbtest::utf16Hex(c.extension));
    EXPECT_EQ(_QBDNCLooksLikeKnownExtension(db.context(), str(c.extension).get()), c.looksKnown);
  }
  // Without a database every extension counts as look-alike.
  EXPECT_TRUE(_QBDNCLooksLikeKnownExtension(nullptr, KRSTR("zzz")));
  // An empty database knows no extension.
  ExtensionDatabase empty({});
  EXPECT_FALSE(_QBDNCLooksLikeKnownExtension(empty.context(), KRSTR("exe")));
}

TEST(DisplayNameCharacters, TheSkeletonSetIsBuiltOncePerSchema) {
  ExtensionDatabase db({"exe"});
  // One pointer serves all three calls and starts as null. Whatever checker it holds at the end
  // belongs to this test, hence the conditional close.
  USpoofChecker* checker = nullptr;
  Ref<KRSetRef> first = _QBDNCGetExtensionSkeletons(db.context(), &checker);
  Ref<KRSetRef> second = _QBDNCGetExtensionSkeletons(db.context(), &checker);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_GT(KRSetGetCount(first.get()), 0);
  ExtensionDatabase other({"exe"});
  Ref<KRSetRef> third = _QBDNCGetExtensionSkeletons(other.context(), &checker);
  // Equal content is not enough to share a set: each database has its own. The first set is still
  // referenced here, so the addresses cannot coincide through reuse of freed memory.
  EXPECT_NE(third.get(), first.get());
  EXPECT_TRUE(KREqual(third.get(), first.get()));
  if (checker) uspoof_close(checker);
}

TEST(DisplayNameCharacters, VariantsAreTheExtensionWithItsCaseAndAccentForms) {
  std::vector<Ref<KRStringRef>> variants = _QBDNCGetVariantsOfExtension(str(u"P\u00E9f").get());
  std::vector<std::u16string> texts;
  for (const Ref<KRStringRef>& v : variants) texts.push_back(units(v.get()));
  // The order is part of the check: the extension as given, its lower and upper case, then the
  // form without accents followed by its lower and upper case.
  const std::vector<std::u16string> expected = {u"P\u00E9f", u"p\u00E9f", u"P\u00C9F", u"Pef", u"pef", u"PEF"};
  EXPECT_EQ(texts, expected);
}

}  // namespace

namespace {

// Constructors are shared between threads, and threads that find the
// skeleton slot empty at once all build it.
TEST(DisplayNameCharacters, ConstructorsAndTheSkeletonCacheServeManyThreadsAtOnce) {
  ExtensionDatabase db({"exe", "pdf", "txt"});
  // Both constructors are made before any thread starts, and with an empty context. The skeleton
  // slot of this fresh database is thus still unfilled when the threads begin.
  Built hebrew = build(u"\u05E9\u05DC\u05D5\u05DD.txt", {.hiddenExtension = true});
  Built lookAlike = build(u"photo.\u0435\u0445\u0435.txt", {.hiddenExtension = true});
  std::vector<std::thread> threads;
  // Threads count mismatches instead of reporting them, and the total is checked once. It is
  // atomic because eight threads may increment it together.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // The first rounds may race to build the skeletons; later ones read what was stored. Eight
      // threads with 50 rounds of three checks make 1200 checks.
      for (int i = 0; i < 50; ++i) {
        if (!_QBDNCLooksLikeKnownExtension(db.context(), KRSTR("\u0435\u0445\u0435"))) ++wrong;
        if (displayed(db, hebrew) != u"\u200E\u2068\u05E9\u05DC\u05D5\u05DD\u2069") ++wrong;
        if (displayed(db, lookAlike) != u"photo.\u0435\u0445\u0435.txt") ++wrong;
      }
    });
  // Joining comes before the count is read and before the locals captured by reference go away.
  // Destroying a thread that is still joinable would end the process.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
