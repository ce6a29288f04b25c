// QBBundleNeedsRegistration.h — whether a registered bundle unit must be
// registered again (whether its node changed is _QBNodeHasChanged, exported
// in Quaybell/registration/QBFindOrRegister.h).
//
// _QBBundleNeedsRegistration(context, node or null, options, unit, data) →
//   whether the unit must be registered again; the first criterion that holds
//   logs its line in the "needs-reg" log: the node changed; forced; the
//   region changed for a region-aware bundle; incomplete and not a
//   placeholder, at once with kQBRegisterPublicInterface, else when retried
//   at most 59 times and registered more than 5 seconds ago; launch-disabled
//   with kQBRegisterTrusted and not wrapped; a revision of 10 or less;
//   trusted and registered at most 299 seconds after its content last
//   changed; a wrapper placeholder whose inode number changed; trusted and
//   registered at another node (without a node: NO, the caller checks again
//   with one).
// The clock and the region come from FindOrRegisterServices, so that tests
// can set them.
#pragma once

#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleData.h"

class FSNode;

[[nodiscard]] Boolean _QBBundleNeedsRegistration(QBContext* context, const FSNode* node, uint32_t options,
                                                 QBBundleID unit, const QBBundleData* data);
