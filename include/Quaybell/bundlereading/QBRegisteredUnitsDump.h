// QBRegisteredUnitsDump.h — what a database holds for one registered
// bundle, written through the tables' dump writer: the bundle unit, then
// every unit registered for it.
//
// _QBBundleDisplayWithRegisteredUnits(context, unit, writer) → false, with
// nothing written, when the context's database holds no bundle unit of that
// number. Otherwise it writes the bundle unit as the bundle table displays
// it, then each of its plug-in units, type declarations, claims and
// services in the order the bundle unit lists them, each under a separator
// titled with its kind and the table's summary of it ("Claim Plain Text").
// A listed unit the database lacks is written as a warning field under its
// separator, never skipped in silence, so damage shows in the text.
//
// Unit numbers in the text are the store's: the same registrations into an
// empty database give the same text. The caller holds the context; the
// writer is used on the caller's thread.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBDumpWriter.h"

QB_EXPORT bool _QBBundleDisplayWithRegisteredUnits(QBContext* context, uint32_t unit, Quaybell::DumpWriter& writer);
