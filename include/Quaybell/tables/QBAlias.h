// QBAlias.h — alias units: the file bookmarks through which the database
// records where bundles, plug-ins, containers and extension points lie.
//
// An alias unit of the "Alias" table holds the bytes of one bookmark exactly
// as the node made them (filesystem/FSNodeBookmark.h); it is variable in
// length and never changes once added. The unit that stores a QBAliasID owns
// the alias unit and removes it when it is itself removed. Data handed out by
// _QBAliasGet points into the store: valid until the store changes (callers
// that keep it copy it).
#pragma once

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/filesystem/QBAliasMatching.h"
#include "Quaybell/tables/QBDatabaseTableVisualizationFunctions.h"

class FSNode;
class FSNodePropertyProviding;
class _QBDatabase;

// The unit identifier of an alias unit; 0 is none.
typedef uint32_t QBAliasID;

// What alias units hold: a bookmark begins with "book" (the dump relies on
// it); one larger than this many bytes is still answered but reported.
inline constexpr char kQBAliasBookmarkMagic[4] = {'b', 'o', 'o', 'k'};
inline constexpr uint32_t kQBAliasMaximumSize = 8192;

QB_EXTERN_C_BEGIN

// The operations of the alias table; each Part's edge cases hold (0 or a
// status with the error; -50 "invalid input parameters" for missing input).
QB_EXPORT QBAliasID _QBAliasAdd(_QBDatabase* db, KRDataRef bookmarkData, kr::Ref<const RZError>* outError);
QB_EXPORT QBAliasID _QBAliasAddNode(_QBDatabase* db, const FSNode* node, kr::Ref<const RZError>* outError);
QB_EXPORT QBAliasID _QBAliasAddURL(_QBDatabase* db, KRURLRef url, kr::Ref<const RZError>* outError);
[[nodiscard]] QB_EXPORT OSStatus _QBAliasRemove(_QBDatabase* db, QBAliasID unit);
// A data object over the unit's bytes (no copy; owned), or NULL.
QB_EXPORT KRDataRef _QBAliasGet(_QBDatabase* db, QBAliasID unit);
// A new node (owned), or NULL with the error.
QB_EXPORT FSNode* _QBAliasCopyResolvedNode(_QBDatabase* db, QBAliasID unit, const FSNode* relativeTo,
                                           Boolean* outIsStale, kr::Ref<const RZError>* outError);
// The path or name the bookmark records, without file access: a new string
// (owned, whatever the name says: two may be compared), or NULL.
QB_EXPORT KRStringRef _QBAliasGetPath(_QBDatabase* db, QBAliasID unit);
QB_EXPORT KRStringRef _QBAliasGetName(_QBDatabase* db, QBAliasID unit);
QB_EXPORT Boolean _QBAliasMatchesPath_NoIO(_QBDatabase* db, QBAliasID unit, KRStringRef path,
                                           QBAliasPathMatchType matchType);
// Whether the alias still refers to the node; volume identifier and inode
// number 0 mean none given.
// (Quaybell::aliasDataStillRefersToNode: unreadable facts never match.)
QB_EXPORT Boolean _QBAliasCompareToNode(_QBDatabase* db, QBAliasID unit, uint64_t volumeIdentifier,
                                        uint64_t inodeNumber, const FSNodePropertyProviding* node);
QB_EXPORT _QBDatabaseTableVisualizationFunctions _QBAliasGetVisualizationFunctions(void);

QB_EXTERN_C_END
