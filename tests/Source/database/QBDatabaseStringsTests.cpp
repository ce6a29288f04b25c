// Database strings and string arrays: interning with and without case,
// arrays with skipped elements and with nulls, reading back, disposing.
#include <gtest/gtest.h>

#include "DatabaseTestSupport.h"
#include "Kelvane/KRArray.h"
#include "Quaybell/database/QBDatabaseStrings.h"

namespace {

// Checks how a database interns texts and keeps arrays of string identifiers. Each test makes its
// own database, passes it texts or arrays built here, and reads the results back either as UTF-8
// text or as identifiers from the store. An identifier has meaning only within the store it came
// from, so none is carried from one test to another. The disposal test depends on reference
// counts, so the order of its creating, looking up and disposing calls matters.
kr::Ref<KRArrayRef> arrayOf(std::initializer_list<const void*> values) {
  std::vector<const void*> v(values);
  return kr::adopt(KRArrayCreate(nullptr, v.data(), static_cast<KRIndex>(v.size()), &kKRTypeArrayCallBacks));
}

// Elements are cast to strings unchecked, so the array may hold nothing else. It is only borrowed:
// callers wrap the owned array in a temporary that lives until the whole expression ends.
std::vector<std::string> texts(KRArrayRef array) {
  std::vector<std::string> out;
  for (KRIndex i = 0; i < KRArrayGetCount(array); ++i)
    out.emplace_back(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(array, i))));
  return out;
}

TEST(DatabaseStrings, InternsWithAndWithoutCase) {
  kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
  EXPECT_EQ(_QBDatabaseGetStringForKRString(db.get(), KRSTR("ABC"), false), 0u) << "getting creates nothing";
  const VXStringID upper = _QBDatabaseCreateStringForKRString(db.get(), KRSTR("ABC"), false);
  const VXStringID folded = _QBDatabaseCreateStringForKRString(db.get(), KRSTR("ABC"), true);
  const VXStringID lower = _QBDatabaseCreateStringForKRString(db.get(), KRSTR("abc"), true);
  EXPECT_NE(upper, 0u);
  // With the flag set, "ABC" and "abc" meet in one folded string, and that string is not the one
  // holding "ABC" as written.
  EXPECT_NE(upper, folded);
  EXPECT_EQ(folded, lower);
  EXPECT_EQ(_QBDatabaseGetStringForKRString(db.get(), KRSTR("ABC"), false), upper);
  // A look-up folds its argument too: "aBc" finds the string that was created from "abc".
  EXPECT_EQ(_QBDatabaseGetStringForKRString(db.get(), KRSTR("aBc"), true), lower);

  const OSType code = 0x4150504C;  // "APPL"
  EXPECT_EQ(_QBDatabaseGetStringForOSType(db.get(), code), 0u);
  const VXStringID codeString = _QBDatabaseCreateStringForOSType(db.get(), code);
  // The bytes count from the highest down: 0x41, 0x50, 0x50, 0x4C are A, P, P, L. The code and the
  // text therefore share one interned string.
  EXPECT_EQ(_QBDatabaseGetStringForKRString(db.get(), KRSTR("APPL"), false), codeString);
  EXPECT_EQ(_QBDatabaseGetStringForOSType(db.get(), code), codeString);

  // Anything that is not a text gives 0.
  EXPECT_EQ(_QBDatabaseCreateStringForKRString(db.get(), nullptr, false), 0u);
  // A boolean object passed as a string is not null, so only a check of the object's type can turn
  // it away.
  EXPECT_EQ(_QBDatabaseCreateStringForKRString(db.get(), reinterpret_cast<KRStringRef>(kKRBooleanTrue), false), 0u);
  EXPECT_EQ(_QBDatabaseCreateStringForKRString(nullptr, KRSTR("x"), false), 0u);
}

TEST(DatabaseStrings, ArraysSkipOrKeepWhatIsNotAText) {
  kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
  int32_t five = 5;
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &five));
  // The two expected lists differ only where a null was stored: {null, "a"} created with nulls
  // allowed reads as {"a"} through the plain call and as {"(null)", "a"} through the other.
  const struct {
    const char* name;
    kr::Ref<KRArrayRef> input;
    bool withNulls;
    bool hadProblem;
    std::vector<std::string> read;        // _QBDatabaseGetStringArray
    std::vector<std::string> readNulls;   // with nulls shown as "(null)"
    bool hadNull;
  } cases[] = {
      {"a text in between", arrayOf({KRSTR("a"), number.get(), KRSTR("b")}), false, true, {"a", "b"}, {"a", "b"}, false},
      {"null not allowed", arrayOf({kKRNull, KRSTR("a")}), false, true, {"a"}, {"a"}, false},
      {"null allowed", arrayOf({kKRNull, KRSTR("a")}), true, false, {"a"}, {"(null)", "a"}, true},
      {"empty", arrayOf({}), true, false, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log::CaptureSink sink;
    // Starts as true, so the cases that expect false also prove that the call writes the flag when
    // nothing went wrong.
    Boolean hadProblem = true;
    const VXArrayID array =
        c.withNulls ? _QBDatabaseCreateStringArrayWithNullValues(db.get(), c.input.get(), false, &hadProblem)
                    : _QBDatabaseCreateStringArray(db.get(), c.input.get(), false, &hadProblem);
    // Holds for the empty input too: it gives an array of no elements, not the identifier 0.
    ASSERT_NE(array, 0u);
    EXPECT_EQ(hadProblem != 0, c.hadProblem);
    if (c.hadProblem) {
      EXPECT_TRUE(dbtest::logged(sink, "to be a string, but instead it was a"));
    }
    EXPECT_EQ(texts(kr::adopt(_QBDatabaseGetStringArray(db.get(), array)).get()), c.read);
    std::vector<kr::Ref<KRStringRef>> withNulls;
    Boolean hadNull = false;
    _QBDatabaseGetStringArrayWithNullValues(db.get(), array, &withNulls, &hadNull);
    std::vector<std::string> shown;
    for (const auto& t : withNulls) shown.emplace_back(t ? std::string(kr::utf8(t.get())) : "(null)");
    EXPECT_EQ(shown, c.readNulls);
    EXPECT_EQ(hadNull != 0, c.hadNull);
    if (!c.read.empty()) {
      // The index comes from the stored count, not from the plain read. With a null allowed the
      // store holds two elements, so index 1 is "a" although the plain read returns just one text.
      kr::Ref<KRStringRef> last = kr::adopt(_QBDatabaseGetRZStringFromArray(db.get(), array, _VXArrayGetCount(db->store(), array) - 1));
      EXPECT_EQ(kr::utf8(last.get()), c.read.back());
    }
    EXPECT_EQ(_QBDatabaseGetRZStringFromArray(db.get(), array, 99), nullptr);
  }
}

TEST(DatabaseStrings, DisposingReleasesOneReferencePerElement) {
  kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
  VXStoreRef store = db->store();
  // "x" occurs twice: the array's creation adds two references, disposing
  // drops both, so a string held by no one else goes away.
  const VXArrayID array = _QBDatabaseCreateStringArray(db.get(), arrayOf({KRSTR("x"), KRSTR("y"), KRSTR("x")}).get(),
                                                       false, nullptr);
  // These look-ups must take no reference of their own: one more on x would keep it valid after
  // the array is disposed.
  const VXStringID x = _QBDatabaseGetStringForKRString(db.get(), KRSTR("x"), false);
  const VXStringID y = _QBDatabaseGetStringForKRString(db.get(), KRSTR("y"), false);
  ASSERT_NE(x, 0u);
  // y is also held by the caller.
  ASSERT_EQ(_QBDatabaseCreateStringForKRString(db.get(), KRSTR("y"), false), y);
  // x goes from two references to none; y has one from the array and one from the caller, so one
  // remains.
  _QBDatabaseDisposeStringArray(db.get(), array);
  EXPECT_FALSE(_VXStringIsValid(store, x));
  EXPECT_TRUE(_VXStringIsValid(store, y));
  EXPECT_EQ(_VXArrayGetCount(store, array), 0u);
  _QBDatabaseDisposeStringArray(db.get(), 0);  // nothing
  EXPECT_TRUE(_VXStringIsValid(store, y));
}

TEST(DatabaseStrings, CaseFlagFoldsArrayElements) {
  kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
  const VXArrayID array =
      _QBDatabaseCreateStringArray(db.get(), arrayOf({KRSTR("Public.Text"), KRSTR("PUBLIC.TEXT")}).get(), true, nullptr);
  // Compares identifiers rather than texts: both spellings must be the same interned string, not
  // two equal ones.
  EXPECT_EQ(_VXArrayGetValueAtIndex(db->store(), array, 0), _VXArrayGetValueAtIndex(db->store(), array, 1));
  EXPECT_EQ(texts(kr::adopt(_QBDatabaseGetStringArray(db.get(), array)).get()),
            (std::vector<std::string>{"public.text", "public.text"}));
}

}  // namespace
