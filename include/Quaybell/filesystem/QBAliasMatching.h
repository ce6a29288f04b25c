// QBAliasMatching.h — whether stored bookmark data (an alias) refers to a
// node, to the same item as other bookmark data, or to a path.
//
// - The _NoIO functions read only what the bookmark data records: they never
//   touch the file system and never resolve the data, so they may run on any
//   path that must not block (lookups over many aliases).
// - _QBAliasMatchesNode orders its tests from the cheapest to the dearest and
//   resolves the bookmark only as its last test.
// - Facts that cannot be read never make a match: an alias whose recorded
//   values cannot be read matches nothing.
// - Path prefixes are compared by whole components: "/a/bc" is not at or below
//   "/a/b".
// - Every function is thread-safe and keeps no state.
#pragma once

#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBBase.h"

class FSNode;

QB_EXTERN_C_BEGIN

// How a path is compared with the path a bookmark records.
typedef int64_t QBAliasPathMatchType;
enum : QBAliasPathMatchType {
  // The two are equal, each taken without trailing "/" characters.
  kQBAliasPathMatchEqual = 0,
  // The path lies at or below the bookmark's item.
  kQBAliasPathMatchPathAtOrBelowAlias = 1,
  // The bookmark's item lies at or below the path.
  kQBAliasPathMatchAliasAtOrBelowPath = 2,
  // Any other value never matches.
};

// Whether the bookmark data refers to the node: identifier or name, the
// volume's properties and identifier, and finally the node the bookmark
// resolves to must all agree. NO for a missing argument.
QB_EXPORT Boolean _QBAliasMatchesNode(KRDataRef alias, const FSNode* node);

// Whether the two bookmark data refer to the same item, from their recorded
// values alone.
QB_EXPORT Boolean _QBAliasMatchesAlias_NoIO(KRDataRef alias, KRDataRef otherAlias);

// Whether the path the bookmark data records matches path under matchType.
// For the prefix types both paths are taken as resolved absolute paths:
// empty and "." components are skipped, and a ".." component (which only the
// file system could settle) never matches. A null alias or path is an
// assertion failure ("inAlias != nil", "inPath != nil").
QB_EXPORT Boolean _QBAliasDataMatchesPath_NoIO(KRDataRef alias, KRStringRef path, QBAliasPathMatchType matchType);

QB_EXTERN_C_END
