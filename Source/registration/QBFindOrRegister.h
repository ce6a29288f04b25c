// QBFindOrRegister.h — a bundle node found in the database, or registered
// when it is missing or out of date (the exported forms are in
// Quaybell/registration/QBFindOrRegister.h), and the one bundle
// registration request they send.
//
// _QBRegisterBundleNode(context, container unit, container node, node,
//   options, installation dictionary, child-items out or null,
//   child-items-trusted out or null, unit in/out, error out) → whether the
//   node was registered. On entry *unitInOut names the unit being replaced
//   (0 for none); on success it holds the registered unit. (The exported
//   form with fewer arguments is the public entry point.)
// - The request (version 7, action 203) carries the node's class (an
//   application asked for as a placeholder becomes a remote placeholder;
//   no class or a framework fails with -10811), the options, the container
//   unit, the unit replaced, the item flags, the content modification date,
//   the inode number, and the node's bookmark relative to the container
//   node. A failure to read any of them ends the call with its error.
// - Trust, unless the options hold kQBRegisterTrustDecided: a node owned by
//   root on a trusted path becomes trusted without a quarantine test;
//   otherwise a trusted request for a quarantined node (quarantine not
//   ignored) loses kQBRegisterTrusted. With kQBRegisterAskSignatureTrust and
//   no trust yet, the daemon's (or, in a client, the trusted-signature
//   service's) answer may make it trusted; no answer leaves it untrusted.
// - The request goes to _QBDispatchRegistration (through
//   FindOrRegisterServices): a folder with the installation dictionary and
//   the child-item outputs, anything else without them. A non-zero status
//   fails with an OSStatus-domain error of it. With an installation
//   dictionary, the end is written to the install step log (step 4).
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/registration/QBFindOrRegister.h"

class FSNode;

[[nodiscard]] Boolean _QBRegisterBundleNode(QBContext* context, uint32_t containerUnit, FSNode* containerNode,
                                            FSNode* node, uint32_t options, KRDictionaryRef installationDictionary,
                                            kr::Ref<KRArrayRef>* childItemsOut, uint8_t* childItemsTrustedOut,
                                            uint32_t* unitInOut, kr::Ref<const RZError>* errorOut);
