/*
 * Makes printed text repeatable, compares it with a stored file and explains any difference.
 * expectMatchesGolden normalises the text and passes it to compareWithGolden, which finds a match,
 * rewrites the file or builds a report; the outcome then becomes a test failure or a note on
 * standard error. For a mismatch, lineDiff splits both texts, aligns them with editScript and
 * prints the changes with context. The stored file is not normalised, so it must already hold the
 * placeholders.
 */
#include "Support/GoldenFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>

namespace qbtest {

namespace {

namespace fs = std::filesystem;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

void replaceAll(std::string& text, const std::string& value, const char* placeholder, bool wholeNumber) {
  // An empty value is found at every position, so the loop would insert placeholders without end.
  if (value.empty()) return;
  const size_t placeholderLength = std::strlen(placeholder);
  for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at)) {
    const size_t end = at + value.size();
    // With wholeNumber, 12 is replaced in "pid 12:" but kept in "312" and "120". Going on from end
    // misses nothing when value is all digits, since a later start inside it has a digit before
    // it.
    if (wholeNumber && ((at > 0 && isDigit(text[at - 1])) || (end < text.size() && isDigit(text[end])))) {
      at = end;
      continue;
    }
    text.replace(at, value.size(), placeholder);
    // Continues after the placeholder, so that a value that is part of its own placeholder is not
    // found again.
    at += placeholderLength;
  }
}

struct Lines {
  std::vector<std::string_view> lines;
  bool finalNewline = false;
};

// The views point into text, which must outlive the result.
Lines splitLines(std::string_view text) {
  Lines out;
  out.finalNewline = !text.empty() && text.back() == '\n';
  if (out.finalNewline) text.remove_suffix(1);
  // An empty text has no lines, while "\n" has one empty line and "a\n\n" has "a" and an empty
  // one.
  if (text.empty() && !out.finalNewline) return out;
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    out.lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// A line as the diff shows it: control characters other than tabs escaped,
// and white space at the end made visible, since it is otherwise what the
// reader cannot see.
std::string shown(std::string_view line) {
  size_t visibleEnd = line.size();
  while (visibleEnd > 0 && (line[visibleEnd - 1] == ' ' || line[visibleEnd - 1] == '\t')) --visibleEnd;
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8, pass unchanged even where char is signed.
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (i >= visibleEnd) {
      out += c == ' ' ? "<space>" : "<tab>";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

enum class Op : char { kSame = ' ', kRemoved = '-', kAdded = '+' };
struct Edit {
  Op op;
  size_t expectedLine, actualLine;  // 0-based positions in each text
};

// The shortest edit script by longest common subsequence; the texts compared
// here are a few hundred lines at most.
std::vector<Edit> editScript(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  const size_t n = a.size(), m = b.size();
  // at(i, j) is the length of the longest common subsequence of a from i and b from j. The extra
  // last row and column stay 0 for a side that has run out, and filling from the end has the
  // neighbours ready.
  std::vector<uint32_t> common((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> uint32_t& { return common[i * (m + 1) + j]; };
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;) at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  std::vector<Edit> edits;
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      edits.push_back({Op::kSame, i++, j++});
    } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
      edits.push_back({Op::kRemoved, i++, j});
    } else {
      edits.push_back({Op::kAdded, i, j++});
    }
  }
  return edits;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One test at the end covers every step: if the folder or the file cannot be made, the stream has
// already failed and stays so, and the flush brings out errors in buffered data.
bool writeFile(const std::string& path, std::string_view text) {
  std::error_code ignored;
  fs::create_directories(fs::path(path).parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out.flush());
}

const char kRewriteHint[] = "run the test with QB_UPDATE_GOLDEN=1 to rewrite it if the change is intended";

}  // namespace

Normaliser& Normaliser::text(std::string value, const char* placeholder) {
  replacements_.push_back({std::move(value), placeholder, false});
  return *this;
}

Normaliser& Normaliser::pid(pid_t pid) {
  replacements_.push_back({std::to_string(pid), "<PID>", true});
  return *this;
}

std::string Normaliser::sourceTreePath() {
  // Normalising keeps a final slash, which is then dropped, or replacing the path would swallow
  // the separator before the next name. A lone "/" stays.
  std::string path = fs::path(QB_SOURCE_DIR).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string Normaliser::operator()(std::string_view input) const {
  std::string out(input);
  std::vector<const Replacement*> ordered;
  for (const Replacement& r : replacements_) ordered.push_back(&r);
  // With home /home/u and source tree /home/u/qb, the shorter path first would leave "/qb" behind
  // and the source tree would never be found. Equal lengths keep the order in which they were
  // added.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Replacement* a, const Replacement* b) { return a->value.size() > b->value.size(); });
  for (const Replacement* r : ordered) replaceAll(out, r->value, r->placeholder, r->wholeNumber);

  static const std::regex kAddress("\\b0x[0-9a-f]{8,16}\\b");
  static const std::regex kUUID("\\b[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\b");
  static const std::regex kDate("\\b\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}(\\.\\d+)?( UTC| ?[+-]\\d{4})?");
  if (patterns_ & kUUIDs) out = std::regex_replace(out, kUUID, "<UUID>");
  if (patterns_ & kAddresses) out = std::regex_replace(out, kAddress, "<ADDR>");
  if (patterns_ & kDates) out = std::regex_replace(out, kDate, "<DATE>");
  return out;
}

std::string lineDiff(std::string_view expected, std::string_view actual) {
  if (expected == actual) return {};
  const Lines a = splitLines(expected), b = splitLines(actual);
  std::string out;
  // The texts differ but their lines do not, as with "a" and "a\n", so only the final newline is
  // left to report.
  if (a.lines == b.lines) {
    out = a.finalNewline ? "the golden file ends with a newline, the text does not\n"
                         : "the text ends with a newline, the golden file does not\n";
    return out;
  }
  const std::vector<Edit> edits = editScript(a.lines, b.lines);
  constexpr size_t kContext = 2;
  // Each edit that is shown: a change, or within kContext of one.
  std::vector<bool> show(edits.size(), false);
  for (size_t k = 0; k < edits.size(); ++k) {
    if (edits[k].op == Op::kSame) continue;
    // A change at k = 5 shows edits 3 to 7. Windows that touch or overlap come out under one
    // header.
    const size_t from = k >= kContext ? k - kContext : 0;
    const size_t to = std::min(edits.size(), k + kContext + 1);
    for (size_t x = from; x < to; ++x) show[x] = true;
  }
  for (size_t k = 0; k < edits.size();) {
    if (!show[k]) {
      ++k;
      continue;
    }
    out += "@@ golden line " + std::to_string(edits[k].expectedLine + 1) + ", text line " +
           std::to_string(edits[k].actualLine + 1) + " @@\n";
    for (; k < edits.size() && show[k]; ++k) {
      const Edit& e = edits[k];
      const std::string_view line = e.op == Op::kAdded ? b.lines[e.actualLine] : a.lines[e.expectedLine];
      out += static_cast<char>(e.op);
      out += ' ';
      out += shown(line);
      out += '\n';
    }
  }
  // A side without lines is left out, since an empty text has no last line whose newline could be
  // missing.
  if (a.finalNewline != b.finalNewline && !a.lines.empty() && !b.lines.empty())
    out += a.finalNewline ? "(and the golden file ends with a newline, the text does not)\n"
                          : "(and the text ends with a newline, the golden file does not)\n";
  return out;
}

GoldenComparison compareWithGolden(const std::string& path, std::string_view text, bool update) {
  GoldenComparison result;
  const std::optional<std::string> golden = readFile(path);
  // Tested before update, so a file that already matches is not written again.
  if (golden && *golden == text) {
    result.matches = true;
    return result;
  }
  if (update) {
    // A failed write leaves matches false, so the test fails even when updating.
    if (!writeFile(path, text)) {
      result.report = "cannot write the golden file " + path + ": " + std::strerror(errno);
      return result;
    }
    result.matches = result.rewritten = true;
    result.report = (golden ? "rewrote the golden file " : "wrote the new golden file ") + path;
    return result;
  }
  if (!golden) {
    result.report = "there is no golden file " + path + "; " + kRewriteHint + "\nthe text is:\n" + std::string(text);
    return result;
  }
  result.report = "the text does not match the golden file " + path + " (" + kRewriteHint +
                  ")\n- golden file, + text:\n" + lineDiff(*golden, text);
  return result;
}

std::string goldenFolder() { return QB_SOURCE_DIR "/tests/fixtures/golden"; }

bool updatingGoldenFiles() {
  const char* value = std::getenv("QB_UPDATE_GOLDEN");
  // Unset, empty and "0" mean no; any other value, even "false", means yes.
  return value && *value && std::strcmp(value, "0") != 0;
}

void expectMatchesGolden(std::string_view text, const std::string& name, const Normaliser& normaliser,
                         const char* file, int line) {
  const std::string path = goldenFolder() + "/" + name;
  const GoldenComparison result = compareWithGolden(path, normaliser(text), updatingGoldenFiles());
  if (!result.matches) {
    ADD_FAILURE_AT(file, line) << result.report;
  } else if (result.rewritten) {
    std::fprintf(stderr, "%s\n", result.report.c_str());
  }
}

}  // namespace qbtest
