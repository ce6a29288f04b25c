// QBLayersCheck.h — the layering check of the Quaybell library and its
// platform layers: every #include of Source/, include/Quaybell/ and
// Platform/<layer>/ is held to the order of the subsystems that
// Source/CMakeLists.txt declares and the layers that Platform/CMakeLists.txt
// declares.
//
// - The order is read from the qb_add_subsystem(<name> [ON <below>...]
//   [PLATFORM <layers>...]) lines of <root>/Source/CMakeLists.txt, one
//   declaration per line; a subsystem sits only on subsystems declared before
//   it. A subsystem may include its own headers and those of the subsystems
//   it sits on, directly or through others (a declared subsystem without a
//   folder still passes on what it sits on); anything else is a finding.
// - The layers are read from the qb_add_layer(<name> [DEPS <targets>...])
//   lines of <root>/Platform/CMakeLists.txt, one per line; a layer depends
//   only on layers declared before it (a DEPS entry with "::" is an outside
//   library and not the check's concern). A layer may include its own headers
//   and those of the layers it depends on, directly or through their DEPS,
//   as the build links them; a layer includes nothing of the library.
// - A subsystem may include the headers of the layers it names after
//   PLATFORM, of those that the subsystems below it name, and of what those
//   layers depend on: what its object library links.
// - A file belongs to the subsystem of its folder: Source/<name>/… (its
//   sources and private headers) or include/Quaybell/<name>/… (its exported
//   headers), or to the layer of Platform/<name>/…. A folder of Source/ or
//   include/Quaybell/ that no line declares, and an exported header outside a
//   subsystem folder, are findings too; a folder of Platform/ that is no
//   declared layer (a module loaded at run time) is not checked.
// - An include is resolved as the compiler does with the include folders:
//   "…" next to the including file first; then, for the library, under
//   include/ and Source/, for a layer under Platform/<layer>/ and its
//   include/; then under every layer's include/. What resolves to no file
//   there (the C++ library, outside libraries) is not the check's concern.
// - Exported headers include only exported headers and platform headers: a
//   private header of Source/ is not there for the library's users.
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
  std::vector<std::string> platform;  // the layers named after PLATFORM, as written
  size_t line;                        // of its declaration
};

// The declarations of a Source/CMakeLists.txt text, in order. What is
// malformed becomes a finding against `path` and is left out: a declaration
// without its closing parenthesis on the line or without a name, a name
// declared again, words after the name before the word ON or PLATFORM, and
// a subsystem it sits on that is not declared before it. Whether the layers
// after PLATFORM exist is for checkTree, which knows the layers.
[[nodiscard]] std::vector<Subsystem> readSubsystems(std::string_view text, const std::string& path,
                                                    std::vector<Finding>& findings);

struct Layer {
  std::string name;
  std::vector<std::string> dependsOn;  // the layers among its DEPS
  size_t line;                         // of its declaration
};

// The declarations of a Platform/CMakeLists.txt text, in order, read like
// those of the subsystems: a malformed one, a name declared again and words
// before the word DEPS are findings against `path`, and so is a DEPS entry
// without "::" that names no layer declared before it.
[[nodiscard]] std::vector<Layer> readLayers(std::string_view text, const std::string& path,
                                            std::vector<Finding>& findings);

struct Report {
  std::vector<Finding> findings;
  size_t subsystems = 0;  // declared
  size_t layers = 0;      // declared
  size_t files = 0;       // read
  bool readable = true;   // false when Source/CMakeLists.txt cannot be read
};

// Checks the tree at root. A tree without Platform/CMakeLists.txt has no
// layers.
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
