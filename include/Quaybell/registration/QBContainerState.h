// QBContainerState.h — determining a volume container's mount state anew.
//
// _QBUpdateContainerState(database, container, out data):
// - A container whose state is still fresh (_QBContainerDataNeedsUpdate NO)
//   is answered as stored, without I/O.
// - A client with a daemon asks the daemon (updateContainerUnit:) and takes
//   its answer only when it is exactly one container unit's 24 bytes (-10817
//   otherwise).
// - The daemon, and a process without one, read the volume's identifier from
//   the container's path alias (the root volume's for the root container):
//   an identifier means mounted, an alias that no longer resolves, or an
//   identifier of 0, means not mounted; both with the current time
//   (Containers::now). A container without a path alias that is not the root
//   (-35), or whose alias unit is gone (-41), cannot be determined: the
//   status is that error and nothing is written, so that no cleanup takes
//   such a container for one that is gone.
// - A changed state is written to the unit: in the daemon in an
//   asynchronous write of its execution context, elsewhere at once.
// - With status 0 and an out-parameter, the data is copied out.
// The database and a nonzero container are required (assertion failures
// "inDB != NULL", "inContainerUnit != kVXStoreNullID").
#pragma once

#include "Quaybell/tables/QBContainerData.h"

QB_EXTERN_C_BEGIN

[[nodiscard]] QB_EXPORT OSStatus _QBUpdateContainerState(_QBDatabase* db, QBContainerID container,
                                                         QBContainerData* outData);

QB_EXTERN_C_END
