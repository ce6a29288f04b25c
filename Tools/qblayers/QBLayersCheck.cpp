// The layering check: subsystem and layer declarations, the owners of files,
// include resolution and the rules.
#include "QBLayersCheck.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

namespace qblayers {

namespace fs = std::filesystem;

// None means the file could not be opened; an empty file gives an empty string, so callers can
// tell the two apart.
std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool isSourceFile(const fs::path& path) {
  static const std::set<std::string> kExtensions = {".h", ".hpp", ".c", ".cc", ".cpp"};
  return kExtensions.count(path.extension().string()) != 0;
}

void sortFindings(std::vector<Finding>& findings) {
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    return a.path != b.path ? a.path < b.path : a.line < b.line;
  });
}

void writeFindings(const std::vector<Finding>& findings, std::ostream& out) {
  for (const Finding& f : findings) {
    out << f.path;
    if (f.line) out << ":" << f.line;
    out << ": " << f.message << "\n";
  }
}

namespace {


// The result is a view into the argument and lives only as long as that text. Stripping "\r" lets
// files with CRLF line ends parse the same way.
std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> result;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

// The pieces between separators (lines of a text, components of a path); a
// trailing separator ends the last piece and begins none.
std::vector<std::string_view> split(std::string_view text, char separator) {
  // The pieces are views into the text, which must outlive them. "a\nb\n" gives "a" and "b", an
  // empty text gives no piece, and two separators in a row give an empty piece between them, so
  // line numbers stay true across blank lines.
  std::vector<std::string_view> result;
  while (!text.empty()) {
    const size_t end = text.find(separator);
    result.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return result;
}

// The spelled name and the delimiter of an #include directive, if the line is one.
struct Include {
  char delimiter;  // '"' or '<'
  std::string name;
};
// Blanks are allowed before and after the "#" and before the delimiter: "  # include <a/b.h>"
// gives '<' and "a/b.h". A macro in place of the name, or a name whose closing delimiter is
// missing, gives none.
std::optional<Include> includeOf(std::string_view line) {
  auto skipBlanks = [&](size_t i) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return i;
  };
  size_t i = skipBlanks(0);
  if (i >= line.size() || line[i] != '#') return std::nullopt;
  i = skipBlanks(i + 1);
  // skipBlanks stops at the end of the line at the latest, so i never exceeds its size and substr
  // cannot throw, even for a lone "#".
  if (line.substr(i, 7) != "include") return std::nullopt;
  i = skipBlanks(i + 7);
  if (i >= line.size() || (line[i] != '"' && line[i] != '<')) return std::nullopt;
  const char close = line[i] == '"' ? '"' : '>';
  const size_t end = line.find(close, i + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return Include{line[i], std::string(line.substr(i + 1, end - i - 1))};
}

// Where a file of the tree stands: the subsystem or layer folder it is in, if any.
struct Place {
  bool platform = false;   // under Platform/<layer>/
  bool exported = false;   // under include/Quaybell/
  std::string folder;      // the subsystem or layer folder's name; empty directly in the top folder
  std::string folderPath;  // "Source/<folder>", "include/Quaybell/<folder>" or "Platform/<folder>"
};
// Only files under Source/, include/Quaybell/ and Platform/<folder>/ have a place.
std::optional<Place> placeOf(const std::string& relative) {
  const std::vector<std::string_view> parts = split(relative, '/');
  Place place;
  size_t top;
  if (parts.size() >= 2 && parts[0] == "Source") {
    top = 1;
  } else if (parts.size() >= 3 && parts[0] == "include" && parts[1] == "Quaybell") {
    place.exported = true;
    top = 2;
  } else if (parts.size() >= 3 && parts[0] == "Platform") {
    place.platform = true;
    top = 1;
  } else {
    return std::nullopt;
  }
  if (parts.size() > top + 1) {
    place.folder = std::string(parts[top]);
    place.folderPath = std::string(place.exported   ? "include/Quaybell/"
                                   : place.platform ? "Platform/"
                                                    : "Source/") +
                       place.folder;
  }
  return place;
}

// What each subsystem and layer may include, as the build links them.
class Layering {
 public:
  Layering(const std::vector<Subsystem>& subsystems, const std::vector<Layer>& layers) {
    for (size_t i = 0; i < layers.size(); ++i) {
      const Layer& l = layers[i];
      layers_.push_back(l.name);
      layerOrder_[l.name] = i;
      std::set<std::string>& below = layerReach_[l.name];
      below.insert(l.name);
      for (const std::string& on : l.dependsOn) below.insert(layerReach_[on].begin(), layerReach_[on].end());
    }
    for (size_t i = 0; i < subsystems.size(); ++i) {
      const Subsystem& s = subsystems[i];
      order_[s.name] = i;
      std::set<std::string>& below = reach_[s.name];
      std::set<std::string>& platform = platformReach_[s.name];
      below.insert(s.name);
      for (const std::string& on : s.sitsOn) {
        below.insert(reach_[on].begin(), reach_[on].end());
        platform.insert(platformReach_[on].begin(), platformReach_[on].end());
      }
      for (const std::string& layer : s.platform) {
        auto reached = layerReach_.find(layer);
        if (reached != layerReach_.end()) platform.insert(reached->second.begin(), reached->second.end());
      }
    }
  }
  bool declared(const std::string& name) const { return order_.count(name) != 0; }
  bool mayInclude(const std::string& from, const std::string& to) const { return reach_.at(from).count(to) != 0; }
  bool isAbove(const std::string& to, const std::string& from) const { return order_.at(to) > order_.at(from); }

  const std::vector<std::string>& layers() const { return layers_; }
  bool isLayer(const std::string& name) const { return layerOrder_.count(name) != 0; }
  bool usesLayer(const std::string& subsystem, const std::string& layer) const {
    return platformReach_.at(subsystem).count(layer) != 0;
  }
  bool layerMayInclude(const std::string& from, const std::string& to) const {
    return layerReach_.at(from).count(to) != 0;
  }
  bool layerIsAbove(const std::string& to, const std::string& from) const {
    return layerOrder_.at(to) > layerOrder_.at(from);
  }

 private:
  std::map<std::string, size_t> order_;
  std::map<std::string, std::set<std::string>> reach_;
  std::map<std::string, std::set<std::string>> platformReach_;  // the layers a subsystem links
  std::vector<std::string> layers_;
  std::map<std::string, size_t> layerOrder_;
  std::map<std::string, std::set<std::string>> layerReach_;
};

class TreeCheck {
 public:
  TreeCheck(const fs::path& root, const Layering& layering, Report& report)
      : root_(root), layering_(layering), report_(report) {}

  // Files without a place are ignored. A file whose folder belongs to no subsystem is reported and
  // still counted as read, but its includes are not checked, because there is no owner to hold
  // them against.
  void checkFile(const fs::path& file) {
    const std::string relative = relativeTo(file);
    const std::optional<Place> place = placeOf(relative);
    if (!place) return;
    const std::optional<std::string> owner = ownerOf(*place, relative, true);
    std::optional<std::string> text = readFile(file);
    if (!text) {
      add(relative, 0, "cannot be read");
      return;
    }
    ++report_.files;
    if (!owner) return;
    // The lines are views into text, which therefore has to stay alive and unchanged until the
    // loop ends.
    const std::vector<std::string_view> fileLines = split(*text, '\n');
    for (size_t n = 0; n < fileLines.size(); ++n) {
      const std::optional<Include> include = includeOf(fileLines[n]);
      if (include) checkInclude(relative, n + 1, *place, *owner, *include, file.parent_path());
    }
  }

 private:
  // Works on the spelling of the paths alone, so root_ and the path must both be absolute and
  // normalized. The "/" separators are what placeOf splits on.
  std::string relativeTo(const fs::path& path) const { return path.lexically_relative(root_).generic_string(); }

  void add(std::string path, size_t line, std::string message) {
    report_.findings.push_back({std::move(path), line, std::move(message)});
  }

  // The subsystem a file of the tree belongs to. With `report`, a file with
  // none is reported (its folder once).
  std::optional<std::string> ownerOf(const Place& place, const std::string& relative, bool report) {
    if (place.platform) {
      if (place.folder.empty() || !layering_.isLayer(place.folder)) return std::nullopt;
      return place.folder;
    }
    if (place.folder.empty()) {
      if (report)
        add(relative, 0,
            place.exported ? "an exported header lives in the folder of its subsystem, include/Quaybell/<subsystem>/"
                           : "a source file lives in the folder of its subsystem, Source/<subsystem>/");
      return std::nullopt;
    }
    if (!layering_.declared(place.folder)) {
      if (report && reportedFolders_.insert(place.folderPath).second)
        add(place.folderPath, 0,
            "\"" + place.folder + "\" is no subsystem: declare it in Source/CMakeLists.txt with what it sits on");
      return std::nullopt;
    }
    return place.folder;
  }

  // The file of the tree that the compiler would take for the include, as a
  // path relative to the root; none when it names no file of the tree.
  std::optional<std::string> resolve(const Include& include, const fs::path& includingFolder,
                                     const Place& place) const {
    std::vector<fs::path> candidates;
    if (include.delimiter == '"') candidates.push_back(includingFolder / include.name);
    if (place.platform) {
      candidates.push_back(root_ / "Platform" / place.folder / include.name);
      candidates.push_back(root_ / "Platform" / place.folder / "include" / include.name);
    } else {
      candidates.push_back(root_ / "include" / include.name);
      candidates.push_back(root_ / "Source" / include.name);
    }
    for (const std::string& layer : layering_.layers())
      candidates.push_back(root_ / "Platform" / layer / "include" / include.name);
    for (const fs::path& candidate : candidates) {
      std::error_code error;
      const fs::path normal = candidate.lexically_normal();
      if (!fs::is_regular_file(normal, error)) continue;
      const std::string relative = relativeTo(normal);
      if (relative.empty() || relative.starts_with("..")) return std::nullopt;
      return relative;
    }
    return std::nullopt;
  }

  void checkInclude(const std::string& relative, size_t line, const Place& place, const std::string& owner,
                    const Include& include, const fs::path& folder) {
    const std::optional<std::string> target = resolve(include, folder, place);
    if (!target) return;
    const std::optional<Place> targetPlace = placeOf(*target);
    if (!targetPlace) return;
    const std::string spelled = (include.delimiter == '"' ? "\"" + include.name + "\"" : "<" + include.name + ">");
    if (place.platform) {
      checkLayerInclude(relative, line, owner, spelled, *target, *targetPlace);
      return;
    }
    if (place.exported && !targetPlace->exported && !targetPlace->platform)
      add(relative, line,
          "the exported header includes the private header " + spelled + " (" + *target +
              "); exported headers include only exported headers");
    const std::optional<std::string> targetOwner = ownerOf(*targetPlace, *target, false);
    if (!targetOwner) return;
    if (targetPlace->platform) {
      if (!layering_.usesLayer(owner, *targetOwner))
        add(relative, line,
            owner + " includes " + spelled + " of the platform layer " + *targetOwner +
                ", which neither it nor a subsystem below it names after PLATFORM");
      return;
    }
    if (layering_.mayInclude(owner, *targetOwner)) return;
    add(relative, line,
        owner + " includes " + spelled + " of " + *targetOwner + ", which " +
            (layering_.isAbove(*targetOwner, owner) ? "lies above it" : "it does not sit on"));
  }

  void checkLayerInclude(const std::string& relative, size_t line, const std::string& owner,
                         const std::string& spelled, const std::string& target, const Place& targetPlace) {
    if (!targetPlace.platform) {
      add(relative, line,
          "the platform layer " + owner + " includes " + spelled + " (" + target +
              ") of the Quaybell library, which lies above every layer");
      return;
    }
    const std::optional<std::string> targetOwner = ownerOf(targetPlace, target, false);
    if (!targetOwner || layering_.layerMayInclude(owner, *targetOwner)) return;
    add(relative, line,
        "the platform layer " + owner + " includes " + spelled + " of " + *targetOwner + ", which " +
            (layering_.layerIsAbove(*targetOwner, owner) ? "lies above it" : "is not among its DEPS or theirs"));
  }

  fs::path root_;
  const Layering& layering_;
  Report& report_;
  // Folder paths already reported as undeclared. Source/x and include/Quaybell/x are separate
  // entries, so each gets its own finding.
  std::set<std::string> reportedFolders_;
};

}  // namespace

namespace {

// One call of a declaring command, with its words.
struct Declaration {
  size_t line;
  std::vector<std::string> words;  // the name first
};

// The one-line calls of `command` in a CMake text. A call without its
// closing parenthesis on the line or without a name is a finding.
std::vector<Declaration> declarationsOf(std::string_view text, std::string_view command, const std::string& what,
                                        const std::string& form, const std::string& path,
                                        std::vector<Finding>& findings) {
  std::vector<Declaration> result;
  const std::vector<std::string_view> textLines = split(text, '\n');
  for (size_t n = 0; n < textLines.size(); ++n) {
    const size_t lineNumber = n + 1;
    std::string_view line = textLines[n];
    line = trimmed(line.substr(0, line.find('#')));
    if (!line.starts_with(command)) continue;
    std::string_view rest = trimmed(line.substr(command.size()));
    if (!rest.starts_with('(')) continue;
    const size_t close = rest.find(')');
    if (close == std::string_view::npos) {
      findings.push_back({path, lineNumber, "a " + what + " is declared on one line: " + form});
      continue;
    }
    std::vector<std::string> parts = words(rest.substr(1, close - 1));
    if (parts.empty()) {
      findings.push_back({path, lineNumber, "the declaration names no " + what});
      continue;
    }
    result.push_back({lineNumber, std::move(parts)});
  }
  return result;
}

// The words after the name, by the keyword they follow. False when a word
// comes before any keyword; such words are left out.
bool sectionsOf(const std::vector<std::string>& parts, const std::set<std::string>& keywords,
                std::map<std::string, std::vector<std::string>>& sections) {
  bool inOrder = true;
  std::vector<std::string>* current = nullptr;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (keywords.count(parts[i]))
      current = &sections[parts[i]];
    else if (current)
      current->push_back(parts[i]);
    else
      inOrder = false;
  }
  return inOrder;
}

}  // namespace

std::vector<Subsystem> readSubsystems(std::string_view text, const std::string& path, std::vector<Finding>& findings) {
  std::vector<Subsystem> subsystems;
  std::set<std::string> declared;
  for (const Declaration& d : declarationsOf(text, "qb_add_subsystem", "subsystem",
                                             "qb_add_subsystem(<name> [ON <below>...] [PLATFORM <layers>...])", path,
                                             findings)) {
    Subsystem subsystem{d.words[0], {}, {}, d.line};
    if (declared.count(subsystem.name)) {
      findings.push_back({path, d.line, "subsystem " + subsystem.name + " is declared twice"});
      continue;
    }
    std::map<std::string, std::vector<std::string>> sections;
    if (!sectionsOf(d.words, {"ON", "PLATFORM"}, sections))
      findings.push_back({path, d.line, "what " + subsystem.name + " sits on follows the word ON"});
    for (const std::string& on : sections["ON"]) {
      if (declared.count(on))
        subsystem.sitsOn.push_back(on);
      else
        findings.push_back(
            {path, d.line, "subsystem " + subsystem.name + " sits on " + on + ", which is not declared before it"});
    }
    subsystem.platform = sections["PLATFORM"];
    declared.insert(subsystem.name);
    subsystems.push_back(std::move(subsystem));
  }
  return subsystems;
}

std::vector<Layer> readLayers(std::string_view text, const std::string& path, std::vector<Finding>& findings) {
  std::vector<Layer> layers;
  std::set<std::string> declared;
  for (const Declaration& d :
       declarationsOf(text, "qb_add_layer", "layer", "qb_add_layer(<name> [DEPS <targets>...])", path, findings)) {
    Layer layer{d.words[0], {}, d.line};
    if (declared.count(layer.name)) {
      findings.push_back({path, d.line, "layer " + layer.name + " is declared twice"});
      continue;
    }
    std::map<std::string, std::vector<std::string>> sections;
    if (!sectionsOf(d.words, {"DEPS"}, sections))
      findings.push_back({path, d.line, "what " + layer.name + " depends on follows the word DEPS"});
    for (const std::string& dep : sections["DEPS"]) {
      if (dep.find("::") != std::string::npos) continue;
      if (declared.count(dep))
        layer.dependsOn.push_back(dep);
      else
        findings.push_back(
            {path, d.line, "layer " + layer.name + " depends on " + dep + ", which is not declared before it"});
    }
    declared.insert(layer.name);
    layers.push_back(std::move(layer));
  }
  return layers;
}

Report checkTree(const fs::path& rootPath) {
  Report report;
  const fs::path root = fs::absolute(rootPath).lexically_normal();
  const std::optional<std::string> declarations = readFile(root / "Source" / "CMakeLists.txt");
  if (!declarations) {
    report.readable = false;
    return report;
  }
  const std::vector<Subsystem> subsystems = readSubsystems(*declarations, "Source/CMakeLists.txt", report.findings);
  report.subsystems = subsystems.size();
  std::vector<Layer> layers;
  if (const std::optional<std::string> layerDeclarations = readFile(root / "Platform" / "CMakeLists.txt"))
    layers = readLayers(*layerDeclarations, "Platform/CMakeLists.txt", report.findings);
  report.layers = layers.size();
  const Layering layering(subsystems, layers);
  for (const Subsystem& s : subsystems)
    for (const std::string& layer : s.platform)
      if (!layering.isLayer(layer))
        report.findings.push_back({"Source/CMakeLists.txt", s.line,
                                   "subsystem " + s.name + " uses " + layer +
                                       ", which is no platform layer of Platform/CMakeLists.txt"});

  std::vector<fs::path> tops = {root / "Source", root / "include" / "Quaybell"};
  for (const Layer& layer : layers) tops.push_back(root / "Platform" / layer.name);
  std::vector<fs::path> files;
  for (const fs::path& top : tops) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(top, error), end; !error && it != end; it.increment(error))
      if (it->is_regular_file(error) && isSourceFile(it->path())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  TreeCheck check(root, layering, report);
  for (const fs::path& file : files) check.checkFile(file);

  sortFindings(report.findings);
  return report;
}

int run(const fs::path& root, std::ostream& out) {
  const Report report = checkTree(root);
  if (!report.readable) {
    out << (root / "Source" / "CMakeLists.txt").string() << ": cannot be read\n";
    return 2;
  }
  writeFindings(report.findings, out);
  if (!report.findings.empty()) return 1;
  out << "layering: " << report.files << " files of " << report.subsystems << " declared subsystems and "
      << report.layers << " platform layers; no include reaches beyond its subsystem or layer\n";
  return 0;
}

}  // namespace qblayers
