// Determining a volume container's mount state anew, and the tables' entry
// through which they ask for it.
#include "Quaybell/registration/QBContainerState.h"

#include <cmath>
#include <cstring>

#include "Kelvane/KRData.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "base/QBInvalidParameter.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"
#include "registration/QBRegistrationRequests.h"
#include "tables/QBContainerData.h"
#include "tables/QBRegistrationServices.h"
#include "registration/QBBodies.h"

namespace {

using namespace Quaybell;

constexpr OSStatus kNoSuchVolumeErr = kQBNoSuchVolumeErr;

// The state determined by this process: mounted with the volume's identifier,
// or not mounted; a status when it cannot be determined at all.
QB_NODISCARD OSStatus determineState(_QBDatabase* db, QBContainerData* data) {
  uint64_t volumeID = 0;
  bool found = false;
  if (data->pathAlias) {
    kr::Ref<KRDataRef> bookmark = kr::adopt(_QBAliasGet(db, data->pathAlias));
    if (!bookmark) return kQBOutOfMemoryErr;  // the alias unit is gone
    found = FSNodeBookmarks::getVolumeIdentifierForBookmarkData(&volumeID, bookmark.get(), nullptr);
  } else if (data->isRoot()) {
    const FSNode* root = FSNode::rootVolumeNode();
    found = root && root->getVolumeIdentifier(&volumeID, nullptr);
  } else {
    return kNoSuchVolumeErr;
  }
  // The time is cut to whole seconds, so 1234.9 is stored as 1234. It is set for both outcomes,
  // since finding a volume absent is also a completed check.
  data->lastChecked = static_cast<int32_t>(std::floor(Containers::now()));
  // An identifier of 0 counts as absent even if the lookup succeeded, because writeState() takes a
  // zero volumeID to mean not mounted.
  if (!found || volumeID == 0) {
    data->state = kQBContainerStateNotMounted;
    data->volumeID = 0;
  } else {
    data->state = kQBContainerStateMounted;
    data->volumeID = volumeID;
  }
  return 0;
}

void writeState(_QBDatabase* db, QBContainerID container, const QBContainerData& data) {
  if (data.volumeID == 0)
    (void)_QBContainerSet(db, container, &data);  // a refused write leaves the old state, asked again next time
  else
    _QBContainerSetMounted(db, container, data.volumeID);
}

}  // namespace

OSStatus _QBUpdateContainerState(_QBDatabase* db, QBContainerID container, QBContainerData* outData) {
  QB_REQUIRE_PARAMETER(db != nullptr, "inDB != NULL", "QBRegistration");
  QB_REQUIRE_PARAMETER(container != 0, "inContainerUnit != kVXStoreNullID", "QBRegistration");
  const QBContainerData* stored = _QBContainerGet(db, container);
  if (!stored) return kQBDataErr;
  // The work is done on a copy, leaving the stored record as it was for the comparison that
  // decides whether to write.
  QBContainerData data = *stored;
  OSStatus status = kQBUnknownError;
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  if (!_QBContainerDataNeedsUpdate(&data)) {
    status = 0;
  } else if (defaults->hasServer()) {
    kr::Ref<KRDataRef> bytes;
    // The request's own status stands only when no bytes come back. A reply replaces the whole
    // record bytewise, so its length must equal the size of the struct exactly; anything else
    // gives kQBDataErr and leaves data as it was read.
    status = Registration::updateContainerUnit(container, &bytes);
    if (bytes) {
      status = KRDataGetLength(bytes.get()) == KRIndex(sizeof data) ? 0 : kQBDataErr;
      if (status == 0) std::memcpy(&data, KRDataGetBytePtr(bytes.get()), sizeof data);
    }
  } else {
    status = determineState(db, &data);
    // The comparison covers lastChecked too, so a check made in a later second is written even
    // when the mount state is the same.
    if (status == 0 && std::memcmp(&data, stored, sizeof data) != 0) {
      QBDBExecutionContext* execution = defaults->isServer() ? QBDBExecutionContext::sharedServerInstance() : nullptr;
      if (execution) {
        // The container and the data are captured by value because the write may run after this
        // function has returned. It opens a context of its own instead of using the caller's db,
        // and the caller may get the new state before it is stored.
        execution->performAsyncWrite([container, data](QBDBExecutionContext*, const RZError*) {
          Database::Context context;
          if (QBContext* c = context) writeState(c->db.get(), container, data);
        });
      } else {
        writeState(db, container, data);
      }
    }
  }
  if (status == 0 && outData) *outData = data;
  return status;
}

namespace {

void installRegistrationServices() {
  // The current table is fetched, one entry replaced and the whole put back, so entries installed
  // by others are kept.
  RegistrationServices bodies = Hooks<RegistrationServices>::get();
  bodies._QBUpdateContainerState = &_QBUpdateContainerState;
  Hooks<RegistrationServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installContainerState() {
  ::installRegistrationServices();
}
