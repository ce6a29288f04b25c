// QBDatabase.h — the engine's side of the database object: the kinds of
// bindable identifiers, the generation getters that the type and claim
// tables install, and moving a store file aside when a table runs out of
// unit identifiers.
#pragma once

#include "Quaybell/database/QBDatabase.h"
#include "database/QBDBHeader.h"
#include "database/QBSchema.h"

namespace Quaybell::Database {

// Kinds of bindable identifiers (their low 2 bits).
enum : uint32_t { kBindableKindType = 0, kBindableKindClaim = 2, kBindableKindMask = 3 };

// The generation getters of the type and claim tables, which those tables
// install with their bodies (QBBodies.h); until then a generation reads as 0.
using GenerationGetter = uint32_t (*)(const _QBDatabase* db, uint32_t unit);
void setBindableGenerationGetters(GenerationGetter typeGetter, GenerationGetter claimGetter) noexcept;
// Whether both getters are installed.
bool bindableGenerationGettersInstalled() noexcept;

// The first half of _QBDatabaseHandleUnitExhaustion: renames the store file
// to its moved-aside name and answers whether it did (each failure logged).
bool moveStoreFileAsideForUnitExhaustion(const _QBDatabase* db, VXStoreTableID table);

}  // namespace Quaybell::Database
