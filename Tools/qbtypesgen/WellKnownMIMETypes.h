// WellKnownMIMETypes.h — the reviewed tables of the built-in types'
// generator:
// - which MIME types are the formats of well-known type identifiers (a row
//   only where the identifier names exactly that format);
// - the base type that a top-level media type, and that a generic icon of
//   the MIME database, put a generated type under.
// Every identifier in them is one the hand-written built-in types declare;
// the generator refuses to run otherwise.
#pragma once

#include <span>
#include <string_view>

namespace qbtypesgen {

struct MIMETypeRow {
  std::string_view key;         // a MIME type, a media type or an icon name
  std::string_view identifier;  // the type identifier
};

// MIME type (canonical or alias, lower-case) → well-known identifier.
std::span<const MIMETypeRow> wellKnownMIMETypes();
// Top-level media type ("image") → the type its types conform to.
std::span<const MIMETypeRow> mediaTypeBases();
// Generic icon name ("package-x-generic") → the type its types conform to.
std::span<const MIMETypeRow> genericIconBases();

}  // namespace qbtypesgen
