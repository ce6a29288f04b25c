// Attributed strings: runs split and merge where attributes change, ranges
// count UTF-16 units over UTF-8 text, and readers see one range per value.
#include "Ostrabase/RZMutableAttributedString.h"

#include "OstrabaseTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using oztest::num;
using oztest::str;
using oztest::text;
using Text = kr::Ref<RZMutableAttributedString>;

KRStringRef A() { return KRSTR("a"); }
KRStringRef B() { return KRSTR("b"); }

std::string debug(const RZMutableAttributedString* s) { return text(rz::debugDescription(s)); }

// Each range of name's values over the whole text, as "{loc,len}=value" (or
// "-" where the name is absent).
std::string ranges(const RZMutableAttributedString* s, KRStringRef name) {
  std::string out;
  s->enumerateAttribute(name, KRRangeMake(0, s->length()), [&](KRTypeRef value, KRRange r, bool*) {
    out += "{" + std::to_string(r.location) + "," + std::to_string(r.length) + "}=";
    out += value ? oztest::describe(static_cast<const kr::Object*>(value)) : "-";
    out += " ";
  });
  return out;
}

TEST(RZMutableAttributedString, AppendingKeepsRunsAndMergesEqualNeighbours) {
  Text s = RZMutableAttributedString::create();
  EXPECT_EQ(s->length(), 0);
  s->appendString(KRSTR("ab"));
  s->appendString(KRSTR("cd"), oztest::dict({{"a", oztest::any(num(1))}}).get());
  s->appendString(KRSTR("ef"), oztest::dict({{"a", oztest::any(num(1))}}).get());
  s->appendString(KRSTR(""), oztest::dict({{"b", oztest::any(num(2))}}).get());  // nothing to carry it
  s->appendString(nullptr);
  EXPECT_EQ(text(s->string()), "abcdef");
  EXPECT_EQ(debug(s.get()), "{0, 2} \"ab\"\n{2, 4} \"cdef\" a = 1;\n");

  KRRange effective;
  EXPECT_EQ(s->attribute(A(), 0, &effective), nullptr);
  EXPECT_EQ(effective.location, 0);
  EXPECT_EQ(effective.length, 2);
  EXPECT_TRUE(KREqual(s->attribute(A(), 5, &effective), num(1)));
  EXPECT_EQ(effective.location, 2);
  EXPECT_EQ(effective.length, 4);
  EXPECT_EQ(s->attribute(A(), 6, &effective), nullptr);
  EXPECT_EQ(effective.location, kKRNotFound);
}

TEST(RZMutableAttributedString, SettingSplitsRunsAndRemovingMergesThemAgain) {
  Text s = RZMutableAttributedString::createWithString(KRSTR("0123456789"));
  s->addAttribute(A(), num(1), KRRangeMake(2, 6));
  s->addAttribute(B(), num(2), KRRangeMake(4, 2));
  s->addAttribute(A(), num(3), KRRangeMake(5, 4));  // replaces a's value there, keeps b
  EXPECT_EQ(ranges(s.get(), A()), "{0,2}=- {2,3}=1 {5,4}=3 {9,1}=- ");
  EXPECT_EQ(ranges(s.get(), B()), "{0,4}=- {4,2}=2 {6,4}=- ");

  s->removeAttribute(A(), KRRangeMake(0, 10));
  s->removeAttribute(B(), KRRangeMake(4, 2));
  EXPECT_EQ(debug(s.get()), "{0, 10} \"0123456789\"\n");
}

// Only the runs a change touches and their neighbours are joined: runs
// inside the range, the one before it and the one after it each merge, and
// runs elsewhere keep their own boundaries.
TEST(RZMutableAttributedString, SettingMergesTheChangedRunsWithTheirNeighboursOnly) {
  Text s = RZMutableAttributedString::createWithString(KRSTR("0123456789"));
  s->addAttribute(A(), num(1), KRRangeMake(0, 2));
  s->addAttribute(A(), num(2), KRRangeMake(3, 1));
  s->addAttribute(A(), num(3), KRRangeMake(5, 1));
  s->addAttribute(A(), num(1), KRRangeMake(7, 3));
  // Over 2..7: runs 2, 3, 4, 5, 6 become a = 1 and join "01" and "789".
  s->addAttribute(A(), num(1), KRRangeMake(2, 5));
  EXPECT_EQ(debug(s.get()), "{0, 10} \"0123456789\" a = 1;\n");

  s->addAttribute(B(), num(2), KRRangeMake(1, 1));
  s->addAttribute(B(), num(2), KRRangeMake(8, 1));
  s->addAttribute(B(), num(2), KRRangeMake(4, 2));
  EXPECT_EQ(ranges(s.get(), B()), "{0,1}=- {1,1}=2 {2,2}=- {4,2}=2 {6,2}=- {8,1}=2 {9,1}=- ");
  s->removeAttribute(B(), KRRangeMake(4, 2));
  EXPECT_EQ(ranges(s.get(), B()), "{0,1}=- {1,1}=2 {2,6}=- {8,1}=2 {9,1}=- ");
}

TEST(RZMutableAttributedString, RangesCountUTF16UnitsAndRefuseHalfCharacters) {
  // "é" is one unit in two bytes, "😀" two units in four bytes.
  Text s = RZMutableAttributedString::createWithString(KRSTR("x\xC3\xA9\xF0\x9F\x98\x80y"));
  EXPECT_EQ(s->length(), 5);
  struct {
    KRRange range;
    bool applied;
  } cases[] = {
      {{1, 1}, true},    // é
      {{2, 2}, true},    // 😀
      {{3, 1}, false},   // the second half of 😀
      {{2, 1}, false},   // the first half of 😀
      {{4, 2}, false},   // past the end
      {{-1, 2}, false},  // before the start
  };
  for (const auto& c : cases) {
    Text copy = kr::Ref<RZMutableAttributedString>::adopt(
        static_cast<RZMutableAttributedString*>(s->mutableCopy().leak()));
    copy->addAttribute(A(), num(1), c.range);
    EXPECT_EQ(copy->attribute(A(), c.range.location, nullptr) != nullptr, c.applied)
        << c.range.location << "," << c.range.length;
  }
  s->addAttribute(A(), num(1), KRRangeMake(2, 2));
  EXPECT_EQ(debug(s.get()), "{0, 2} \"x\xC3\xA9\"\n{2, 2} \"\xF0\x9F\x98\x80\" a = 1;\n{4, 1} \"y\"\n");
}

TEST(RZMutableAttributedString, EnumeratingOneNameMergesRunsThatDifferOnlyInOthers) {
  Text s = RZMutableAttributedString::createWithString(KRSTR("abcdef"));
  s->addAttribute(A(), num(1), KRRangeMake(0, 4));
  s->addAttribute(B(), num(2), KRRangeMake(1, 1));  // splits a's range into three runs
  EXPECT_EQ(ranges(s.get(), A()), "{0,4}=1 {4,2}=- ");

  // Clipped to the range asked for, and stopped when asked.
  std::vector<std::string> seen;
  s->enumerateAttribute(A(), KRRangeMake(2, 3), [&](KRTypeRef value, KRRange r, bool* stop) {
    seen.push_back(std::to_string(r.location) + "+" + std::to_string(r.length));
    *stop = true;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"2+2"});

  std::vector<std::string> all;
  s->enumerateAttributes(KRRangeMake(0, 6), [&](KRStringRef name, KRTypeRef, KRRange r, bool*) {
    all.push_back(text(name) + std::to_string(r.location) + "+" + std::to_string(r.length));
  });
  EXPECT_EQ(all, (std::vector<std::string>{"a0+1", "a1+1", "b1+1", "a2+2"}));
}

TEST(RZMutableAttributedString, AppendingAnotherKeepsItsRunsAtTheirNewPlace) {
  Text tail = RZMutableAttributedString::createWithString(KRSTR("\xC3\xA9tail"));
  tail->addAttribute(B(), num(2), KRRangeMake(1, 2));
  Text s = RZMutableAttributedString::createWithString(KRSTR("head"), oztest::dict({{"a", oztest::any(num(1))}}).get());
  s->appendAttributedString(tail.get());
  EXPECT_EQ(debug(s.get()), "{0, 4} \"head\" a = 1;\n{4, 1} \"\xC3\xA9\"\n{5, 2} \"ta\" b = 2;\n{7, 2} \"il\"\n");

  s->appendAttributedString(s.get());  // reads what was there before
  EXPECT_EQ(text(s->string()), "head\xC3\xA9tailhead\xC3\xA9tail");
  EXPECT_EQ(ranges(s.get(), B()), "{0,5}=- {5,2}=2 {7,7}=- {14,2}=2 {16,2}=- ");
}

TEST(RZMutableAttributedString, EqualityCopiesAndDescriptions) {
  Text s = RZMutableAttributedString::createWithString(KRSTR("line\n\"q\"\t\x01"));
  s->addAttribute(A(), str("x\ny"), KRRangeMake(0, 4));
  Text copy = kr::Ref<RZMutableAttributedString>::adopt(static_cast<RZMutableAttributedString*>(s->mutableCopy().leak()));
  EXPECT_TRUE(KREqual(s.get(), copy.get()));
  copy->addAttribute(B(), num(1), KRRangeMake(5, 1));
  EXPECT_FALSE(KREqual(s.get(), copy.get())) << "the copy changes alone";
  EXPECT_FALSE(KREqual(s.get(), RZMutableAttributedString::createWithString(KRSTR("line\n\"q\"\t\x01")).get()));

  EXPECT_EQ(oztest::describe(s.get()), "line\n\"q\"\t\x01");
  EXPECT_EQ(debug(s.get()), "{0, 4} \"line\" a = x\\ny;\n{4, 6} \"\\n\\\"q\\\"\\t\\x01\"\n");
}

}  // namespace
