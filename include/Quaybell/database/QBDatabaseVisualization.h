// QBDatabaseVisualization.h — the database dump: a database's visualizer for
// viewers of database files, and _QBDisplayData, which writes a dump of the
// user's live database, of a store file or of an archive (".vxstoredump") as
// text, JSON or an archive.
//
// What a dump guarantees:
// - Every store is validated whole (_VXStoreValidate, level 3) before any of
//   its units is read, whatever the options: a damaged store ends the dump
//   with -10817 and no unit reader runs over it.
// - Text: the header section, then one block per unit, each after a line of
//   dashes. Colours reach the stream as ANSI sequences only when it is a
//   terminal; control characters from the store are always written escaped.
// - JSON: an array of one compact object per unit (field titles → values,
//   plus "tableID" and "unitID"), written by the JSON serialiser.
// - Archive: the store library's visualization archive
//   (VXStore/VXVisualizationArchive.h), which renders back to the same text.
// - Failures answer false with the error; with kQBDisplayDataReportFailure
//   the error is also written to standard error.
#pragma once

#include <cstdio>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZPredicate.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBErrors.h"
#include "VXStore/VXStoreBase.h"
#include "VXStore/VXVisualizer.h"

typedef uint32_t _QBDisplayDataOptions;
enum : _QBDisplayDataOptions {
  kQBDisplayDataMachineReadable = 0x1,  // write the archive; the alias table is then among the defaults
  kQBDisplayDataRawTables = 0x2,        // the store library's standard descriptions; no header section
  kQBDisplayDataReportFailure = 0x4,    // also print a failure to standard error
  kQBDisplayDataShowEmptyValues = 0x8,  // keep empty fields
  kQBDisplayDataJSON = 0x10,            // a JSON array; no header section
  // A table name that names no table of the store or archive fails the dump
  // before anything is written; a key that no written unit has a field of
  // fails it after the units (-9499, the name in the error's description).
  kQBDisplayDataRefuseUnknownNames = 0x20,
};

// The status of a dump over a store that fails validation.
inline constexpr OSStatus kQBDisplayDataValidationFailedErr = kQBDataErr;

// Dumps to out: the archive at path when its name ends in ".vxstoredump" (in
// any case), else the store file at path, else the live database of uid (the
// default domain's without one). tableNames (strings, exact; "*" for every
// table) and keys (field titles, any case) may be null.
QB_NODISCARD QB_EXPORT Boolean _QBDisplayData(FILE* out, const char* path, const uint32_t* uid, KRArrayRef tableNames,
                                 KRArrayRef keys, const RZPredicate* predicate, _QBDisplayDataOptions options,
                                 kr::Ref<const RZError>* error);

// A visualizer of the database file at url, keeping the database alive; null
// with the context's error when it cannot be opened. url must be a file URL
// (an assertion failure otherwise).
QB_EXPORT kr::Ref<_VXVisualizer> _QBCreateVisualizerForDatabaseAtURL(KRURLRef url, kr::Ref<const RZError>* error);
// The same over a store already read from that file (store must not be null).
QB_EXPORT kr::Ref<_VXVisualizer> _QBCreateVisualizerForDatabaseAtURLWithStore(KRURLRef url, VXStoreRef store,
                                                                              kr::Ref<const RZError>* error);

// The daemon's start-up call; an assertion failure in any other process.
QB_EXPORT void _QBServer_BeginProvidingVisualizationArchives(void);
