// QBRawStatusCheck.h — the check that every status the library writes has a
// name: a negative integer literal that stands for a status is written only
// in include/Quaybell/base/QBErrors.h, everywhere else the name is used.
//
// The rule, applied to each line as text:
// - Scanned: the .h, .hpp, .c, .cc and .cpp files under Source/, include/
//   and Tools/, except include/Quaybell/base/QBErrors.h. Not scanned: tests/
//   (a test compares with the values themselves) and Platform/ (each layer
//   there sits below the library and names its own statuses in its public
//   headers; QBErrors.h takes the shared values from there).
// - Comments, string literals and character literals do not count.
// - A finding is a minus sign in unary position followed by a decimal
//   integer literal of 3 or more: -3, -50, -10814. Unary means the minus
//   follows neither an operand (a name, a number, ")" or "]") nor is it the
//   minus of a floating literal (-1.5, 2e-3); after "return", "case",
//   "co_return" and "throw" it is unary. That catches a literal in a
//   return, a comparison, an assignment, an argument of an error-making call
//   and a named-constant definition alike; "x - 3" and "a[i-4]" are
//   subtraction and pass.
// - -1 and -2 pass: they are this code's sentinels (not found, the calling
//   session, no time limit, "read errno"), and no status has either value.
//   The check holds QBErrors.h to that: a status named there at -1 or -2 is
//   a finding against it.
// - A line whose comment says "not a status" passes: the few negative
//   constants below -2 that are no statuses (session identifiers) say so
//   where they are defined, and are used by name.
// Findings come sorted by file and line; the check never changes the tree.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "QBLayersCheck.h"

namespace qblayers {

// The raw statuses of one file's text, reported against path.
[[nodiscard]] std::vector<Finding> findRawStatuses(std::string_view text, const std::string& path);

// The values at -1 and -2 that a QBErrors.h text names (each a finding).
[[nodiscard]] std::vector<Finding> findSentinelStatuses(std::string_view text, const std::string& path);

struct RawStatusReport {
  std::vector<Finding> findings;
  size_t files = 0;       // scanned
  bool readable = true;   // false when QBErrors.h cannot be read
};

// Checks the tree at root.
[[nodiscard]] RawStatusReport checkRawStatuses(const std::filesystem::path& root);

// Checks the tree at root and writes one line per finding ("path:line:
// message"), or a summary when there is none. 0 when the tree is clean, 1
// with findings, 2 when QBErrors.h cannot be read.
[[nodiscard]] int runRawStatuses(const std::filesystem::path& root, std::ostream& out);

}  // namespace qblayers
