// MIMEDatabase.h — the MIME types of a shared MIME-info package file (the
// XML that the platform's MIME database is built from), as the built-in
// types are generated from them.
//
// What it guarantees:
// - Only the facts the built-in types use are kept: each type's name, its
//   untranslated comment and the translated ones by language, its aliases,
//   its parents ("sub-class-of"), its file-name globs (pattern, weight,
//   case sensitivity) and its generic icon. Magic, tree magic, root-XML and
//   acronyms are skipped.
// - Nothing is fetched and no entity is substituted; an input larger than
//   kMaxDatabaseBytes, one that is not well-formed, or whose root is not a
//   "mime-info" element is refused with a reason. A "mime-type" without a
//   "type" attribute, or one named twice, is refused too.
// - Types keep the order of the file; names are kept as written (their case
//   included).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qbtypesgen {

inline constexpr size_t kMaxDatabaseBytes = 64u << 20;

struct MIMEGlob {
  std::string pattern;
  int weight = 50;
  bool caseSensitive = false;
};

struct MIMEType {
  std::string name;
  std::string comment;                              // the untranslated one
  std::map<std::string, std::string> translations;  // language → comment
  std::vector<std::string> aliases;
  std::vector<std::string> parents;
  std::vector<MIMEGlob> globs;
  std::string genericIcon;
};

// The types of the package text; false with `error` set when it is refused.
bool readMIMEDatabase(std::string_view xml, std::vector<MIMEType>& types, std::string& error);

}  // namespace qbtypesgen
