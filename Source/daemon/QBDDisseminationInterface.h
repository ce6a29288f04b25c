// QBDDisseminationInterface.h — the two remote-object interfaces of the
// dissemination protocol, each made once and kept for the process.
//
// - The server interface ("_QBDDisseminationServerProtocol"):
//   registerDisseminationSinkWithReply: → (snapshot, error); the snapshot
//   admits property-list classes and _QBDContainerizedBundleInfo only. Its
//   handler runs the check-in of the connection's exported
//   _QBDDisseminationRemoteClient.
// - The client interface ("_QBDDisseminationClientProtocol"):
//   bundleContainerizedBundleModifiedWithIdentifier:completion: (string) →
//   (error) and bundleMetadataUpdatedForIdentifier:MelodeckPlist:
//   placeholderMetadata:completion: (string, property list, property list) →
//   (error); its handlers call the shared _QBDDisseminationClientImplementation
//   and refuse (-50) an identifier that is not a valid bundle identifier.
#pragma once

#include "OstrabaseIPC/RZDWQInterface.h"

inline constexpr const char* kQBDisseminationCheckInSelector = "registerDisseminationSinkWithReply:";
inline constexpr const char* kQBDisseminationModifiedSelector =
    "bundleContainerizedBundleModifiedWithIdentifier:completion:";
inline constexpr const char* kQBDisseminationMetadataSelector =
    "bundleMetadataUpdatedForIdentifier:MelodeckPlist:placeholderMetadata:completion:";

const RZDWQInterface* _QBDDisseminationServerInterface();
const RZDWQInterface* _QBDDisseminationClientInterface();
