// QBClaimData.h — the engine's side of claim units: the dump hooks of the
// "Claim" table.
#pragma once

#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/tables/QBDumpWriter.h"

struct QBContext;

namespace Quaybell::Claims {

// The claim's localized type name for the preferred localizations (owned),
// or NULL.
KRStringRef getSummary(QBContext* context, VXStoreTableID table, VXStoreUnitID unit);
// Names, rank, bundle, capabilities, flags, roles, icon, delegate and the
// binding list, in that order; false for a missing unit.
bool display(QBContext* context, VXStoreTableID table, VXStoreUnitID unit, DumpWriter& writer);
// _QBClaimSetGeneration for count units at once, as one change of the store;
// a unit that is no claim is skipped as it would be alone.
void setGenerations(_QBDatabase* db, const VXStoreUnitID* units, uint32_t count, uint32_t generation);
// A custom-icon binding over the URL of the claim's icon resource (owned),
// or NULL.
KRTypeRef copyBindingForVisualization(QBContext* context, VXStoreTableID table, VXStoreUnitID unit);

}  // namespace Quaybell::Claims
