// QBContainerData.h — the engine's side of the container table: reading and
// visiting units whole, the clock by which container states age, the dump
// hooks, and the alias operations the containers use.
//
// - A container unit reads as missing unless its size is exactly that of
//   QBContainerData (a damaged or foreign store never hands out a short
//   record). Units are copied out: a copy stays valid when the store changes.
// - The clock answers absolute time (seconds since 1 January 2001 UTC). It is
//   the system's unless a test installs its own; reading it is one relaxed
//   load and a call, from any thread.
// - A container's volume and disk image are alias units (QBAlias.h), which
//   the container owns and its removal releases.
#pragma once

#include <functional>

#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/tables/QBDumpWriter.h"

namespace Quaybell::Containers {

// ---- Units ---------------------------------------------------------------------

// Copies the unit into *out; false when it is missing or not 24 bytes.
bool read(_QBDatabase* db, QBContainerID unit, QBContainerData* out);
// Calls visit with a copy of every container unit, in identifier order, until
// it sets *stop. The units are collected first, so visit may change the store.
void forEach(_QBDatabase* db, const std::function<void(QBContainerID unit, const QBContainerData& data, bool* stop)>& visit);

// ---- The clock -------------------------------------------------------------------

using Clock = double (*)();
// The current absolute time by the installed clock.
double now();
// Installs a clock (null: the system's) and answers the one it replaced.
Clock setClock(Clock clock);

// ---- Mount states ----------------------------------------------------------------

// Whether containers are mounted on one volume, by _QBContainerCheckState,
// each container checked once for the life of the object (the first time it
// is asked), so that a search over the units of a few containers checks each
// container once, not once per unit. The first kRemembered containers asked
// are remembered; any others are checked each time. Allocates nothing.
class MountedOnVolume {
 public:
  MountedOnVolume(_QBDatabase* db, uint64_t volumeID) noexcept : db_(db), volumeID_(volumeID) {}
  bool operator()(QBContainerID container);

 private:
  static constexpr size_t kRemembered = 16;
  struct Answer {
    QBContainerID container;
    bool mounted;
  };
  _QBDatabase* db_;
  uint64_t volumeID_;
  Answer answers_[kRemembered] = {};
  size_t count_ = 0;
};

// ---- Dump hooks ------------------------------------------------------------------

KRStringRef getSummary(QBContext* context, VXStoreTableID table, VXStoreUnitID unit);
bool display(QBContext* context, VXStoreTableID table, VXStoreUnitID unit, DumpWriter& writer);
KRTypeRef copyBindingForVisualization(QBContext* context, VXStoreTableID table, VXStoreUnitID unit);

// ---- Aliases (see above) ---------------------------------------------------------

QBAliasID aliasAdd(_QBDatabase* db, KRDataRef bookmark, kr::Ref<const RZError>* outError);
QB_NODISCARD OSStatus aliasRemove(_QBDatabase* db, QBAliasID alias);
kr::Ref<KRStringRef> aliasPath(_QBDatabase* db, QBAliasID alias);
kr::Ref<KRDataRef> aliasData(_QBDatabase* db, QBAliasID alias);
bool aliasDesignates(_QBDatabase* db, QBAliasID alias, uint64_t volumeID, uint64_t inode,
                     const FSNodePropertyProviding* node);

}  // namespace Quaybell::Containers
