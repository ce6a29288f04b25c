// BuiltInTypes.h — the declarations of the built-in types bundle, made from
// its hand-written Info dictionary and the platform's MIME database.
//
// What it guarantees:
// - Every MIME type becomes one declaration: the well-known identifier of
//   its format (WellKnownMIMETypes.h) merged into that hand-written
//   declaration, else one of its own (identifierForMIMEType). Its tags are
//   the MIME type and its aliases, and the extensions of its simple globs
//   ("*.<extension>"; a case-sensitive glob with upper-case letters is left
//   out, since extension tags ignore case). It conforms to its parents in
//   the database and to the base of its media type and of its generic icon,
//   each only when the others do not imply it already, and every type of a
//   regular file conforms to public.data. A parent that would close a cycle
//   is left out.
// - Hand-written declarations win: their keys stay as written; the
//   database only adds the MIME types and extensions they lack, after theirs.
//   A hand-written type that stands for a MIME type of files must conform to
//   public.data.
// - The order is deterministic: the hand-written declarations as written,
//   then the generated ones, so that of the types sharing an extension the
//   one whose glob weighs most comes first (the order of a tag's types), and
//   otherwise by identifier.
// - Descriptions: the database's comment; its translations become strings
//   by language, keyed by the declaration's description (a hand-written
//   one's too).
// - Refused with a reason: a table row naming an identifier that no
//   hand-written declaration declares, two MIME types of one well-known
//   identifier, a MIME type that makes no valid identifier, two that make
//   the same one, a hand-written type of files that does not conform to
//   public.data, an Info dictionary without declarations.
#pragma once

#include "MIMEDatabase.h"

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPropertyList.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qbtypesgen {

// "com.orvane.quaybell.mime." and the MIME type in lower case, "/" as ".",
// "+" as "-plus-" and any character but letters, digits, "-" and "." as
// "-x<two hex digits>-"; empty when that is no valid identifier (an empty
// component, one beginning or ending with "-").
std::string identifierForMIMEType(std::string_view mimeType);

struct BuiltInTypes {
  kr::Ref<KRDictionaryRef> info;
  // language → description → translated description.
  std::map<std::string, std::map<std::string, std::string>> strings;
};

bool makeBuiltInTypes(KRDictionaryRef handWritten, const std::vector<MIMEType>& mimeTypes, BuiltInTypes& out,
                      std::string& error);

// The bytes of a property list in the binary form, which every reader of
// bundles takes and reads without parsing text; empty when it cannot be
// written.
std::string binaryPropertyList(KRPropertyListRef list);

// A strings file of the entries: their dictionary as a binary property list.
std::string stringsFileData(const std::map<std::string, std::string>& entries);

}  // namespace qbtypesgen
