// Predicates over a block, the two constant ones, and those made from a
// format string over strings.
#include "Ostrabase/RZPredicate.h"

#include "Kelvane/KRLazyICU.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "Kelvane/KRString.h"

// Tests objects against a block, a constant or a parsed format string, and for formats also finds
// which ranges of a string satisfy the test. A format is parsed once, by recursive descent, into a
// tree of conditions whose operands are folded and whose regular expressions are compiled on the
// way. Evaluation copies the subject's UTF-16 units and walks the tree, folding the text in each
// comparison as its operand was folded. One walk serves both questions: a null range vector asks
// only for yes or no, which lets it stop sooner.
RZ_REGISTER_CLASS(RZPredicate, RZObject);

// An empty block yields the shared constant false predicate, so there is never a block predicate
// with nothing to call.
kr::Ref<const RZPredicate> RZPredicate::predicateWithBlock(Block block) {
  if (!block) return kr::Ref<const RZPredicate>(predicateWithValue(false));
  return kr::Ref<const RZPredicate>::adopt(new RZPredicate(std::move(block), false));
}

// Both constants are created on the first call and never deleted, so the returned pointer stays
// valid for the whole process.
const RZPredicate* RZPredicate::predicateWithValue(bool value) {
  static const RZPredicate* const yes = new RZPredicate(nullptr, true);
  static const RZPredicate* const no = new RZPredicate(nullptr, false);
  return value ? yes : no;
}

KRStringRef RZPredicate::copyDescription() const {
  // The format must be looked at first: a predicate made from a format has no block either, and
  // would otherwise be described as a constant.
  if (format_) return KRStringCreateCopy(nullptr, format_.get());
  if (!block_) return KRStringCreateCopy(nullptr, value_ ? KRSTR("TRUEPREDICATE") : KRSTR("FALSEPREDICATE"));
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("BLOCKPREDICATE(%p)"), static_cast<const void*>(this));
}

namespace {

// A MATCHES pattern longer than this is refused when parsing; a match that
// runs past the time limit (ICU's steps, a few milliseconds each) is no match.
constexpr size_t kMaxPatternLength = 1024;
constexpr int32_t kRegexTimeLimit = 50;
// Deeper nesting of NOT and parentheses is refused, so that parsing and
// evaluating keep to a bounded stack.
constexpr int kMaxDepth = 64;

enum class Op { Contains, BeginsWith, EndsWith, Like, Matches, Equal };

std::u16string charactersOf(KRStringRef s) {
  const KRIndex length = KRStringGetLength(s);
  std::u16string units(size_t(length), u'\0');
  if (length > 0) KRStringGetCharacters(s, KRRangeMake(0, length), reinterpret_cast<UniChar*>(units.data()));
  return units;
}

// A text as the options compare it: case folded ([c]) and/or decomposed with
// its combining marks dropped ([d]), each unit knowing the range of the
// original code point it came from.
struct Folded {
  // units and origin run in parallel and have equal sizes; a code point that takes two units
  // pushes its range twice.
  std::u16string units;
  std::vector<KRRange> origin;
};

// With both options, U+00C9 at index 0 decomposes to E and U+0301, the mark is dropped and E folds
// to e, which leaves one unit with origin {0, 1}.
Folded fold(std::u16string_view text, bool caseless, bool diacriticless) {
  Folded out;
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfd = diacriticless ? unorm2_getNFDInstance(&status) : nullptr;
  // Without the normalizer, precomposed letters keep their accents, but marks that stand as
  // separate characters are still dropped below.
  if (U_FAILURE(status)) nfd = nullptr;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    UChar32 c;
    U16_NEXT(text.data(), i, text.size(), c);
    const KRRange from = KRRangeMake(KRIndex(start), KRIndex(i - start));
    UChar parts[32];
    int32_t count = -1;
    if (nfd) {
      // A status of its own keeps a failure on one character from affecting the next; that
      // character then passes through undecomposed, like one that has no decomposition.
      UErrorCode s = U_ZERO_ERROR;
      count = unorm2_getDecomposition(nfd, c, parts, 32, &s);
      if (U_FAILURE(s)) count = -1;
    }
    if (count < 0) {
      count = 0;
      U16_APPEND_UNSAFE(parts, count, c);
    }
    const size_t before = out.units.size();
    int32_t j = 0;
    while (j < count) {
      UChar32 d;
      U16_NEXT(parts, j, count, d);
      if (diacriticless && u_charType(d) == U_NON_SPACING_MARK) continue;
      // This is simple case folding, one code point to one code point, so two units are enough for
      // the result.
      if (caseless) d = u_foldCase(d, U_FOLD_CASE_DEFAULT);
      UChar encoded[2];
      int32_t n = 0;
      U16_APPEND_UNSAFE(encoded, n, d);
      for (int32_t k = 0; k < n; ++k) {
        out.units.push_back(char16_t(encoded[k]));
        out.origin.push_back(from);
      }
    }
    // A dropped mark belongs to the character before it.
    if (out.units.size() == before && !out.origin.empty()) {
      // For e followed by U+0301, the origin of e grows from {0, 1} to {0, 2}. Widening the last
      // unit is enough, because originalRange() takes the end from the last unit of a match.
      KRRange& last = out.origin.back();
      last.length = KRIndex(i) - last.location;
    }
  }
  return out;
}

// The range of the original text that folded units [begin, end) came from.
KRRange originalRange(const Folded& f, size_t begin, size_t end, size_t originalLength) {
  if (begin >= end) return KRRangeMake(KRIndex(originalLength), 0);
  // If the text is a, e, U+0301, b and marks are dropped, the folded units are "aeb" with origins
  // {0, 1}, {1, 2} and {3, 1}; folded range [1, 2) therefore gives back {1, 2}, mark included.
  const KRIndex from = f.origin[begin].location;
  const KRIndex to = f.origin[end - 1].location + f.origin[end - 1].length;
  return KRRangeMake(from, to - from);
}

// Whether text matches a LIKE pattern: * any run, ? one character.
bool likeMatches(std::u16string_view text, std::u16string_view pattern) {
  // Only the latest star is remembered, since letting an earlier one take more text cannot help.
  // With "*bd" on "abcbd", the b at 1 matches but c is not d, so the star takes more until the b
  // at 3 fits.
  size_t t = 0, p = 0, starP = std::u16string_view::npos, starT = 0;
  // Steps over a surrogate pair as one character, so that ? takes the whole pair.
  auto step = [&](size_t at) { return at + ((U16_IS_LEAD(text[at]) && at + 1 < text.size() && U16_IS_TRAIL(text[at + 1])) ? 2 : 1); };
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      starP = p++;
      starT = t;
    } else if (p < pattern.size() && pattern[p] == u'?') {
      t = step(t);
      ++p;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++t;
      ++p;
    } else if (starP != std::u16string_view::npos) {
      p = starP + 1;
      // The star's run grows by one character at each retry, which bounds the loop.
      t = starT = step(starT);
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

struct RegexCloser {
  void operator()(URegularExpression* r) const { uregex_close(r); }
};
using Regex = std::unique_ptr<URegularExpression, RegexCloser>;

}  // namespace

// A node of the parsed tree. kind decides which fields count: value for Constant; op, the options,
// operand and regex for Compare; one child for Not, and at least two for And and Or.
struct RZPredicate::Condition {
  enum class Kind { Constant, Compare, Not, And, Or } kind = Kind::Constant;
  bool value = false;
  Op op = Op::Equal;
  bool caseless = false, diacriticless = false;
  std::u16string operand;  // folded as the options say, except for MATCHES
  Regex regex;             // MATCHES: compiled once, cloned per evaluation
  std::vector<std::unique_ptr<Condition>> children;

  // Whether text satisfies this comparison; when ranges is not null, the
  // ranges it matches are appended.
  bool compare(std::u16string_view text, std::vector<KRRange>* ranges) const {
    if (op == Op::Matches) {
      // Only marks are folded here, to match what the parser did to the pattern; case is handled
      // by the flag the pattern was compiled with.
      const Folded f = diacriticless ? fold(text, false, true) : Folded{};
      const std::u16string_view subject = diacriticless ? std::u16string_view(f.units) : text;
      UErrorCode status = U_ZERO_ERROR;
      // Matching changes the expression's text and match state, so each evaluation works on its
      // own clone and the stored one stays untouched.
      Regex r(uregex_clone(regex.get(), &status));
      if (U_FAILURE(status) || !r) return false;
      uregex_setTimeLimit(r.get(), kRegexTimeLimit, &status);
      // ICU does not copy the text, so the units behind subject must outlive r. The calls after a
      // failed one do nothing, which is why status is checked just once below.
      uregex_setText(r.get(), reinterpret_cast<const UChar*>(subject.data()), int32_t(subject.size()), &status);
      // The whole text has to match, not a part of it: pattern b does not match "abc". Running out
      // of time sets a failing status and so counts as no match.
      const bool matched = U_SUCCESS(status) && uregex_matches(r.get(), 0, &status) && U_SUCCESS(status);
      // The length is that of the original text, since the folded subject may be shorter or
      // longer.
      if (matched && ranges && !text.empty()) ranges->push_back(KRRangeMake(0, KRIndex(text.size())));
      return matched;
    }
    const bool folding = caseless || diacriticless;
    // Declared outside the condition because t and add() refer to it until the end of the
    // function.
    Folded f;
    if (folding) f = fold(text, caseless, diacriticless);
    const std::u16string_view t = folding ? std::u16string_view(f.units) : text;
    const std::u16string_view p = operand;
    auto add = [&](size_t begin, size_t end) {
      // Empty matches are true but give no range, as when an empty operand equals an empty text.
      if (!ranges || begin >= end) return;
      ranges->push_back(folding ? originalRange(f, begin, end, text.size())
                                : KRRangeMake(KRIndex(begin), KRIndex(end - begin)));
    };
    switch (op) {
      case Op::Contains: {
        // An empty operand is contained in every text. It must return here, because the search
        // below would advance by zero units and never end.
        if (p.empty()) return true;
        size_t at = t.find(p);
        if (at == std::u16string_view::npos) return false;
        if (!ranges) return true;
        // The search resumes after each hit, so hits do not overlap: "ana" in "banana" gives only
        // {1, 3}.
        for (; at != std::u16string_view::npos; at = t.find(p, at + p.size())) add(at, at + p.size());
        return true;
      }
      case Op::BeginsWith:
        if (!t.starts_with(p)) return false;
        add(0, p.size());
        return true;
      case Op::EndsWith:
        if (!t.ends_with(p)) return false;
        add(t.size() - p.size(), t.size());
        return true;
      case Op::Like:
        if (!likeMatches(t, p)) return false;
        add(0, t.size());
        return true;
      case Op::Equal:
        if (t != p) return false;
        add(0, t.size());
        return true;
      case Op::Matches:
        break;
    }
    return false;
  }

  // ranges is null under a NOT: what a negated comparison matches is not
  // what the predicate looks for.
  bool evaluate(std::u16string_view text, std::vector<KRRange>* ranges) const {
    switch (kind) {
      case Kind::Constant:
        return value;
      case Kind::Compare:
        return compare(text, ranges);
      case Kind::Not:
        return !children[0]->evaluate(text, nullptr);
      case Kind::And: {
        // The operands' ranges count only when all of them hold.
        std::vector<KRRange> found;
        // Ranges are collected aside, so a later operand that fails leaves nothing behind. On
        // "abc", CONTAINS "a" AND CONTAINS "z" finds {0, 1} and then drops it.
        for (const auto& c : children) {
          if (!c->evaluate(text, ranges ? &found : nullptr)) return false;
        }
        if (ranges) ranges->insert(ranges->end(), found.begin(), found.end());
        return true;
      }
      case Kind::Or: {
        bool any = false;
        for (const auto& c : children) {
          // The operand is evaluated before any is tested; the other order would skip the ranges
          // of operands that follow the first true one.
          any = c->evaluate(text, ranges) || any;
          if (any && !ranges) return true;
        }
        return any;
      }
    }
    return false;
  }
};

namespace {

using Condition = RZPredicate::Condition;

// Each level of precedence has its method: parseOr, parseJoined for AND, parseNot, parsePrimary.
// pos_ only moves forward and never passes the end of text_. A null result means that error and
// errorOffset are set. The parser only views the text, which must outlive it.
class FormatParser {
 public:
  explicit FormatParser(std::u16string_view text) : text_(text) {}

  std::unique_ptr<Condition> parse() {
    auto result = parseOr(0);
    if (!result) return nullptr;
    skipSpace();
    // A complete condition followed by anything but white space is refused, such as a second
    // quoted string.
    if (pos_ < text_.size()) return fail("unexpected text");
    return result;
  }

  std::string error;
  size_t errorOffset = 0;

 private:
  std::unique_ptr<Condition> fail(const char* what) {
    // The first failure is kept, as it lies closest to the cause. The offset counts UTF-16 units
    // of the format.
    if (error.empty()) {
      error = what;
      errorOffset = pos_;
    }
    return nullptr;
  }

  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == u' ' || text_[pos_] == u'\t' || text_[pos_] == u'\n' || text_[pos_] == u'\r')) ++pos_;
  }

  static bool isWordUnit(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_'; }

  // Consumes keyword (ASCII, any case) when it stands as a whole word.
  bool keyword(std::string_view word) {
    skipSpace();
    if (text_.size() - pos_ < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      char16_t c = text_[pos_ + i];
      // Only the format's letter is raised to upper case, so callers must pass word in capitals.
      if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
      if (c != char16_t(word[i])) return false;
    }
    // ORDER is not taken for OR, while a quote may follow directly, as in CONTAINS"a".
    if (pos_ + word.size() < text_.size() && isWordUnit(text_[pos_ + word.size()])) return false;
    pos_ += word.size();
    return true;
  }

  bool symbol(std::u16string_view sym) {
    skipSpace();
    if (text_.substr(pos_).starts_with(sym)) {
      pos_ += sym.size();
      return true;
    }
    return false;
  }

  std::unique_ptr<Condition> parseOr(int depth) { return parseJoined(Condition::Kind::Or, depth); }

  // OR binds looser than AND: an OR's operands are ANDs, an AND's are NOTs.
  std::unique_ptr<Condition> parseJoined(Condition::Kind kind, int depth) {
    const bool isOr = kind == Condition::Kind::Or;
    // A OR B AND C therefore becomes Or(A, And(B, C)).
    auto operand = [&] { return isOr ? parseJoined(Condition::Kind::And, depth) : parseNot(depth); };
    auto joiner = [&] { return isOr ? (keyword("OR") || symbol(u"||")) : (keyword("AND") || symbol(u"&&")); };
    auto left = operand();
    if (!left) return nullptr;
    std::unique_ptr<Condition> node;
    while (joiner()) {
      auto right = operand();
      if (!right) return nullptr;
      // The node is created at the first joiner: a lone operand is returned unwrapped, and A AND B
      // AND C is one node with three children.
      if (!node) {
        node = std::make_unique<Condition>();
        node->kind = kind;
        node->children.push_back(std::move(left));
      }
      node->children.push_back(std::move(right));
    }
    return node ? std::move(node) : std::move(left);
  }

  std::unique_ptr<Condition> parseNot(int depth) {
    // Both NOT and parentheses come through here with depth raised by one, so this one check
    // bounds the recursion.
    if (depth >= kMaxDepth) return fail("nesting too deep");
    skipSpace();
    if (keyword("NOT") || (text_.substr(pos_).starts_with(u"!") && !text_.substr(pos_).starts_with(u"!=") && symbol(u"!"))) {
      // Only a NOT or a primary follows, so NOT binds tighter than AND: NOT A AND B means
      // And(Not(A), B).
      auto inner = parseNot(depth + 1);
      if (!inner) return nullptr;
      auto node = std::make_unique<Condition>();
      node->kind = Condition::Kind::Not;
      node->children.push_back(std::move(inner));
      return node;
    }
    return parsePrimary(depth);
  }

  std::unique_ptr<Condition> parsePrimary(int depth) {
    if (symbol(u"(")) {
      auto inner = parseOr(depth + 1);
      if (!inner) return nullptr;
      if (!symbol(u")")) return fail("expected ')'");
      return inner;
    }
    for (const bool value : {true, false}) {
      if (keyword(value ? "TRUEPREDICATE" : "FALSEPREDICATE")) {
        // kind keeps its default, Constant.
        auto node = std::make_unique<Condition>();
        node->value = value;
        return node;
      }
    }
    if (!keyword("SELF")) return fail(pos_ < text_.size() ? "expected SELF, NOT or '('" : "unexpected end of format");
    auto node = std::make_unique<Condition>();
    node->kind = Condition::Kind::Compare;
    // "==" is tried before "=", which would otherwise leave the second sign where the quoted
    // string is expected.
    if (keyword("CONTAINS")) node->op = Op::Contains;
    else if (keyword("BEGINSWITH")) node->op = Op::BeginsWith;
    else if (keyword("ENDSWITH")) node->op = Op::EndsWith;
    else if (keyword("LIKE")) node->op = Op::Like;
    else if (keyword("MATCHES")) node->op = Op::Matches;
    else if (symbol(u"==") || symbol(u"=")) node->op = Op::Equal;
    else return fail("expected an operator");
    // The options must follow the operator directly; after a space, the bracket is refused as not
    // being a quoted string. Letters may come in either order and may repeat.
    if (pos_ < text_.size() && text_[pos_] == u'[') {
      ++pos_;
      bool any = false;
      while (pos_ < text_.size() && text_[pos_] != u']') {
        const char16_t c = text_[pos_];
        if (c == u'c' || c == u'C') node->caseless = true;
        else if (c == u'd' || c == u'D') node->diacriticless = true;
        else return fail("unknown option");
        any = true;
        ++pos_;
      }
      if (pos_ >= text_.size()) return fail("expected ']'");
      if (!any) return fail("empty options");
      ++pos_;
    }
    std::u16string operand;
    if (!quoted(operand)) return nullptr;
    if (node->op == Op::Matches) {
      if (operand.size() > kMaxPatternLength) return fail("pattern too long");
      // Case is left to ICU's flag, since folding the pattern would also change its escapes,
      // turning \D into \d.
      if (node->diacriticless) operand = fold(operand, false, true).units;
      UErrorCode status = U_ZERO_ERROR;
      UParseError where;
      // Compiling during the parse reports a bad pattern as a format error and spares evaluation
      // the work.
      node->regex.reset(uregex_open(reinterpret_cast<const UChar*>(operand.data()), int32_t(operand.size()),
                                    node->caseless ? UREGEX_CASE_INSENSITIVE : 0, &where, &status));
      if (U_FAILURE(status) || !node->regex) {
        node->regex.reset();
        return fail("invalid regular expression");
      }
    } else if (node->caseless || node->diacriticless) {
      // Must use the same options as compare() does for the text, or equal strings would no longer
      // compare equal.
      operand = fold(operand, node->caseless, node->diacriticless).units;
    }
    node->operand = std::move(operand);
    return node;
  }

  // A string in double or single quotes; a backslash takes the next
  // character as it is, except \n, \t and \r.
  bool quoted(std::u16string& out) {
    skipSpace();
    if (pos_ >= text_.size() || (text_[pos_] != u'"' && text_[pos_] != u'\'')) {
      fail("expected a quoted string");
      return false;
    }
    // Only the opening kind of quote ends the string, so "it's" needs no backslash.
    const char16_t quote = text_[pos_++];
    while (pos_ < text_.size() && text_[pos_] != quote) {
      char16_t c = text_[pos_++];
      if (c == u'\\') {
        // A backslash at the very end escapes nothing and falls through to the unterminated string
        // failure.
        if (pos_ >= text_.size()) break;
        c = text_[pos_++];
        if (c == u'n') c = u'\n';
        else if (c == u't') c = u'\t';
        else if (c == u'r') c = u'\r';
      }
      out.push_back(c);
    }
    if (pos_ >= text_.size()) {
      fail("unterminated string");
      return false;
    }
    ++pos_;
    return true;
  }

  std::u16string_view text_;
  size_t pos_ = 0;
};

}  // namespace

kr::Ref<const RZPredicate> RZPredicate::predicateWithFormat(KRStringRef format, kr::Ref<const kr::Error>* error) {
  if (error) *error = nullptr;
  // A null format is parsed as empty text, and so fails with "unexpected end of format" at offset
  // 0.
  const std::u16string text = format ? charactersOf(format) : std::u16string();
  FormatParser parser(text);
  std::unique_ptr<Condition> condition = parser.parse();
  if (!condition) {
    if (error) {
      std::string message = "Unable to parse the format string: " + parser.error + " at offset " +
                            std::to_string(parser.errorOffset);
      *error = kr::Error::errorWithDomain(RZMochrelErrorDomain, RZPredicateFormatInvalidError, message);
    }
    return nullptr;
  }
  auto predicate = kr::Ref<const RZPredicate>::adopt(new RZPredicate(nullptr, false));
  // The object was not created const, and it is completed here before anyone else holds a
  // reference to it.
  auto* mutablePredicate = const_cast<RZPredicate*>(predicate.get());
  mutablePredicate->condition_ = std::move(condition);
  mutablePredicate->format_ = kr::adopt(KRStringCreateCopy(nullptr, format));
  return predicate;
}

bool RZPredicate::evaluateCondition(const kr::Object* object) const {
  // Anything but a string fails, even for TRUEPREDICATE or a NOT. condition_ must be set, so this
  // is for predicates made from a format.
  if (!object || KRGetTypeID(object) != KRStringGetTypeID()) return false;
  const std::u16string text = charactersOf(static_cast<KRStringRef>(object));
  return condition_->evaluate(text, nullptr);
}

std::vector<KRRange> RZPredicate::rangesMatchingString(KRStringRef text) const {
  std::vector<KRRange> ranges;
  if (!condition_ || !text) return ranges;
  const std::u16string units = charactersOf(text);
  // The result can be ignored, because a condition that does not hold appends no ranges.
  condition_->evaluate(units, &ranges);
  std::sort(ranges.begin(), ranges.end(), [](KRRange a, KRRange b) {
    return a.location < b.location || (a.location == b.location && a.length > b.length);
  });
  // Overlapping or touching ranges become one.
  std::vector<KRRange> merged;
  for (const KRRange r : ranges) {
    if (!merged.empty() && r.location <= merged.back().location + merged.back().length) {
      // Ranges {0, 3}, {2, 4} and {6, 1} merge into {0, 7}. The larger end is taken because a
      // range may lie wholly inside the one before it.
      const KRIndex end = std::max(merged.back().location + merged.back().length, r.location + r.length);
      merged.back().length = end - merged.back().location;
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}
