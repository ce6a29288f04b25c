// QBLayersCheck.h — the layering check of the Quaybell library: every
// #include of Source/ and include/Quaybell/ is held to the order of the
// subsystems that Source/CMakeLists.txt declares.
//
// - The order is read from the qb_add_subsystem(<name> [ON <below>...]) lines
//   of <root>/Source/CMakeLists.txt, one declaration per line; a subsystem
//   sits only on subsystems declared before it. A subsystem may include its
//   own headers and those of the subsystems it sits on, directly or through
//   others (a declared subsystem without a folder still passes on what it
//   sits on); anything else is a finding.
// - A file belongs to the subsystem of its folder: Source/<name>/… (its
//   sources and private headers) or include/Quaybell/<name>/… (its exported
//   headers). A folder there that no line declares, and an exported header
//   outside a subsystem folder, are findings too.
// - An include is resolved as the compiler does with the library's include
//   folders: "…" next to the including file first, then under include/ and
//   Source/; <…> only under those two. What resolves to no file there (the
//   platform layers, the C++ library) is not the check's concern.
// - Exported headers include only exported headers: a private header of
//   Source/ is not there for the library's users.
// - Lines are read as text; a directive inside a block comment still counts,
//   so the check may report too much but never hides an include.
// Findings come sorted by file and line; the check reads the tree and never
// changes it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qblayers {

struct Finding {
  std::string path;  // relative to the root, with "/" separators
  size_t line;       // 1-based; 0 for the file as a whole
  std::string message;

  bool operator==(const Finding&) const = default;
};

struct Subsystem {
  std::string name;
  std::vector<std::string> sitsOn;
  size_t line;  // of its declaration
};

// The declarations of a Source/CMakeLists.txt text, in order. What is
// malformed becomes a finding against `path` and is left out: a declaration
// without its closing parenthesis on the line or without a name, a name
// declared again, what a subsystem sits on when the word ON is missing, and
// a subsystem it sits on that is not declared before it.
[[nodiscard]] std::vector<Subsystem> readSubsystems(std::string_view text, const std::string& path,
                                                    std::vector<Finding>& findings);

struct Report {
  std::vector<Finding> findings;
  size_t subsystems = 0;  // declared
  size_t files = 0;       // read
  bool readable = true;   // false when Source/CMakeLists.txt cannot be read
};

// Checks the tree at root.
[[nodiscard]] Report checkTree(const std::filesystem::path& root);

// Shared with the raw-status check (QBRawStatusCheck.h): a file's text (none
// when it cannot be read), whether a path is a C or C++ file (.h, .hpp, .c,
// .cc, .cpp), findings sorted by file and then line, and written one a line
// ("path:line: message", or "path: message" for a whole file).
[[nodiscard]] std::optional<std::string> readFile(const std::filesystem::path& path);
[[nodiscard]] bool isSourceFile(const std::filesystem::path& path);
void sortFindings(std::vector<Finding>& findings);
void writeFindings(const std::vector<Finding>& findings, std::ostream& out);

// Checks the tree at root and writes one line per finding ("path:line:
// message", or "path: message" for a whole file), or a summary when there is
// none. 0 when the tree is clean, 1 with findings, 2 when it cannot be read.
[[nodiscard]] int run(const std::filesystem::path& root, std::ostream& out);

}  // namespace qblayers
