// The raw-status check: blanking comments and literals, finding unary
// negative integers, and walking the tree.
#include "QBRawStatusCheck.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

namespace qblayers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kErrorsHeader = "include/Quaybell/base/QBErrors.h";
constexpr std::string_view kMarker = "not a status";
// The first value checked; -1 and -2 are sentinels.
constexpr long long kFirstChecked = -3;  // not a status

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The text with comments, string literals and character literals replaced
// by blanks (line breaks kept), and for each line whether a comment on it
// holds the marker.
struct Blanked {
  std::string code;
  std::vector<bool> marked;  // by 0-based line
};

Blanked blank(std::string_view text) {
  Blanked result;
  result.code.assign(text.size(), ' ');
  result.marked.push_back(false);
  size_t line = 0;
  auto newline = [&](size_t i) {
    result.code[i] = '\n';
    ++line;
    result.marked.push_back(false);
  };
  auto comment = [&](size_t from, size_t to) {
    if (text.substr(from, to - from).find(kMarker) != std::string_view::npos) result.marked[line] = true;
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\n') {
      newline(i++);
    } else if (text.substr(i, 2) == "//") {
      size_t end = text.find('\n', i);
      if (end == std::string_view::npos) end = text.size();
      comment(i, end);
      i = end;
    } else if (text.substr(i, 2) == "/*") {
      size_t end = text.find("*/", i + 2);
      end = end == std::string_view::npos ? text.size() : end + 2;
      for (size_t j = i; j < end; ++j) {
        if (text[j] == '\n') {
          comment(i, j);
          newline(j);
          i = j + 1;
        }
      }
      comment(i, end);
      i = end;
    } else if (c == 'R' && text.substr(i + 1, 1) == "\"" && (i == 0 || !isWordChar(text[i - 1]))) {
      const size_t open = text.find('(', i + 2);
      if (open == std::string_view::npos) {
        ++i;
        continue;
      }
      const std::string close = ")" + std::string(text.substr(i + 2, open - i - 2)) + "\"";
      size_t end = text.find(close, open);
      end = end == std::string_view::npos ? text.size() : end + close.size();
      result.code[i] = '"';
      for (size_t j = i + 1; j < end; ++j)
        if (text[j] == '\n') newline(j);
      result.code[end - 1] = '"';
      i = end;
    } else if (c == '"' || (c == '\'' && (i == 0 || !std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
      // A quote after a hex digit is a digit separator (1'000), not a literal.
      result.code[i] = c;
      size_t j = i + 1;
      while (j < text.size() && text[j] != c && text[j] != '\n') j += text[j] == '\\' ? 2 : 1;
      if (j < text.size() && text[j] == c) result.code[j] = c;
      i = j + 1;
    } else {
      result.code[i] = c;
      ++i;
    }
  }
  return result;
}

// Whether the minus at i is unary: what precedes it is no operand.
bool isUnaryMinus(const std::string& code, size_t i) {
  size_t p = i;
  while (p > 0 && std::isspace(static_cast<unsigned char>(code[p - 1]))) --p;
  if (p == 0) return true;
  const char before = code[p - 1];
  if (before == ')' || before == ']' || before == '"' || before == '\'' || before == '.') return false;
  if (!isWordChar(before)) return true;
  size_t start = p;
  while (start > 0 && isWordChar(code[start - 1])) --start;
  static constexpr std::array<std::string_view, 4> kKeywords = {"return", "case", "co_return", "throw"};
  const std::string_view word(code.data() + start, p - start);
  return std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end();
}

struct Literal {
  size_t line;  // 0-based
  long long value;
};

// The unary negative decimal integer literals of the blanked text.
std::vector<Literal> negativeLiterals(const Blanked& blanked) {
  std::vector<Literal> result;
  const std::string& code = blanked.code;
  size_t line = 0;
  for (size_t i = 0; i < code.size(); ++i) {
    if (code[i] == '\n') ++line;
    if (code[i] != '-' || !isUnaryMinus(code, i)) continue;
    if (i + 1 < code.size() && (code[i + 1] == '-' || code[i + 1] == '=' || code[i + 1] == '>')) continue;
    size_t d = i + 1;
    while (d < code.size() && (code[d] == ' ' || code[d] == '\t')) ++d;
    if (d >= code.size() || !std::isdigit(static_cast<unsigned char>(code[d]))) continue;
    if (code[d] == '0' && d + 1 < code.size() && (code[d + 1] == 'x' || code[d + 1] == 'X' || code[d + 1] == 'b'))
      continue;  // hexadecimal and binary literals are bit patterns, not statuses
    size_t end = d;
    long long value = 0;
    while (end < code.size() && (std::isdigit(static_cast<unsigned char>(code[end])) || code[end] == '\'')) {
      if (code[end] != '\'' && value < 1000000000LL) value = value * 10 + (code[end] - '0');
      ++end;
    }
    if (end < code.size() && (code[end] == '.' || code[end] == 'e' || code[end] == 'E' || code[end] == 'f'))
      continue;  // a floating literal
    while (end < code.size() && (code[end] == 'u' || code[end] == 'U' || code[end] == 'l' || code[end] == 'L'))
      ++end;
    if (end < code.size() && isWordChar(code[end])) continue;
    result.push_back({line, -value});
  }
  return result;
}

// The findings of the literals the text holds that `keep` selects, each with
// the message `say` gives for its value.
template <typename Keep, typename Say>
std::vector<Finding> findLiterals(std::string_view text, const std::string& path, Keep keep, Say say) {
  const Blanked blanked = blank(text);
  std::vector<Finding> findings;
  for (const Literal& literal : negativeLiterals(blanked))
    if (keep(literal, blanked)) findings.push_back({path, literal.line + 1, say(literal.value)});
  return findings;
}

}  // namespace

std::vector<Finding> findRawStatuses(std::string_view text, const std::string& path) {
  return findLiterals(text, path, [](const Literal& literal, const Blanked& blanked) {
    return literal.value <= kFirstChecked && !blanked.marked[literal.line];
  }, [](long long value) {
    return "the raw status " + std::to_string(value) + ": name it in include/Quaybell/base/QBErrors.h and use the name";
  });
}

std::vector<Finding> findSentinelStatuses(std::string_view text, const std::string& path) {
  return findLiterals(text, path, [](const Literal& literal, const Blanked&) {
    return literal.value == -1 || literal.value == -2;
  }, [](long long value) {
    return "a status at " + std::to_string(value) +
           ": -1 and -2 are sentinels that the raw-status check lets pass, no status takes them";
  });
}

RawStatusReport checkRawStatuses(const fs::path& root) {
  RawStatusReport report;
  const std::optional<std::string> errors = readFile(root / kErrorsHeader);
  if (!errors) {
    report.readable = false;
    return report;
  }
  report.findings = findSentinelStatuses(*errors, std::string(kErrorsHeader));

  std::vector<fs::path> files;
  for (const char* top : {"Source", "include", "Tools"}) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(root / top, error), end; !error && it != end; it.increment(error))
      if (it->is_regular_file(error) && isSourceFile(it->path())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    const std::string relative = file.lexically_relative(root).generic_string();
    if (relative == kErrorsHeader) continue;
    ++report.files;
    const std::optional<std::string> text = readFile(file);
    if (!text) {
      report.findings.push_back({relative, 0, "cannot be read"});
      continue;
    }
    for (Finding& finding : findRawStatuses(*text, relative)) report.findings.push_back(std::move(finding));
  }
  sortFindings(report.findings);
  return report;
}

int runRawStatuses(const fs::path& root, std::ostream& out) {
  const RawStatusReport report = checkRawStatuses(root);
  if (!report.readable) {
    out << (root / kErrorsHeader).string() << ": cannot be read\n";
    return 2;
  }
  writeFindings(report.findings, out);
  if (!report.findings.empty()) return 1;
  out << "raw statuses: " << report.files << " files; every status outside QBErrors.h is used by name\n";
  return 0;
}

}  // namespace qblayers
