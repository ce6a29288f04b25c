// QBRegistrationDispatch.h — one registration request carried out: through
// the daemon's modify service by a client with a daemon, in this process's
// own database otherwise; and the daemon's entry that writes it.
//
// _QBDispatchRegistration(context, request, bookmark, bundle URL,
//   installation dictionary or none, unit out, child-items out or null,
//   child-items-trusted out or null) → OSStatus:
// - A client with a daemon (hasServer and not isServer) whose request does
//   not hold kQBRegisterInProcess sends it with _QBRegisterItemInfo.
// - Otherwise bundle reading's _QBServerCreateBundleDataAndRegister
//   (QBBundleReadingServices.h) runs on a mutable copy of the request (an
//   empty request when none is given; the caller's request never changes).
//   Only in a process without a daemon — its own database, nobody else's
//   bundles — a refusal of an untrusted registration (-10675) is tried once
//   more with kQBRegisterTrusted ("Retrying registration of %@ with trusted
//   bit" in the install log); in the daemon, and for a client's in-process
//   road over the daemon's store, the refusal is the result.
//
// _QBRegisterDirectoryNode(context, node, request, bookmark, installation
//   dictionary, child-items out, child-items-trusted out, unit out) →
//   _QBDispatchRegistration with the node's URL (-50 for a node without
//   one).
//
// _QBRegisterItemInfo(request, bookmark, disk-image bookmark or null, bundle
//   URL, installation dictionary, unit out, child-items out or null,
//   child-items-trusted out or null) → OSStatus: the client's call of the
//   modify service (sent again while the connection is interrupted). On
//   success the unit, a new mutable copy of the child items (null when the
//   reply had none) and the trusted flag are stored; on failure the outputs
//   are left alone.
//
// _QBServer_RegisterItemInfo(request, bookmark, registration data,
//   installation dictionary, unit out, wrapped-bundle unit out,
//   child-items-trusted out, identifier out) → OSStatus: the daemon's entry,
//   reached only from the modify service's handler (after it has checked the
//   peer and what the request asks) or from the daemon's own code. -50 for
//   no request and -10822 for a request of another version than 7, both
//   before any database access and leaving the outputs alone. Otherwise the
//   registration (bundle reading's _QBServerItemInfoRegistration) runs in a
//   context of the caller's write; on success the database is committed and
//   the save timer armed (database and package extensions changed). When a
//   bundle (action 203) registered something new,
//   "com.orvane.Quaybell.applicationRegistered" with the unit's user info is
//   posted to the user's processes from the registration I/O queue (so never
//   under the store's lock); an unchanged re-registration posts nothing and
//   says so in the registration log. Once the registration has run, the
//   unit out receives the unit (0 for none) and the identifier out the
//   unit's exact bundle identifier when it has one, whatever the status.
//   The install step log records the start and the result (step 4).
//
// _QBServer_GetIOQueue() → the serial queue "com.orvane.qbd.registrationIO",
//   made once per process on first use.
//
// _QBServer_SetDatabaseIsSeeded(seeded) → whether the stored seeded state
//   changed: the session is told seeding is in progress exactly when
//   `seeded` is NO; a database already in that state is not committed.
#pragma once

#include "Dispatch/Queue.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/database/QBContext.h"

class FSNode;
class QBRegistrationInfo;

[[nodiscard]] OSStatus _QBDispatchRegistration(QBContext* context, const QBRegistrationInfo* request,
                                               KRDataRef bookmark, KRURLRef bundleURL,
                                               KRDictionaryRef installationDictionary, uint32_t* unitOut,
                                               kr::Ref<KRArrayRef>* childItemsOut, uint8_t* childItemsTrustedOut);

[[nodiscard]] OSStatus _QBRegisterDirectoryNode(QBContext* context, const FSNode* node, const QBRegistrationInfo* request,
                                                KRDataRef bookmark, KRDictionaryRef installationDictionary,
                                                kr::Ref<KRArrayRef>* childItemsOut, uint8_t* childItemsTrustedOut,
                                                uint32_t* unitOut);

[[nodiscard]] OSStatus _QBRegisterItemInfo(const QBRegistrationInfo* request, KRDataRef bookmark,
                                           KRDataRef diskImageBookmark, KRURLRef bundleURL,
                                           KRDictionaryRef installationDictionary, uint32_t* unitOut,
                                           kr::Ref<KRArrayRef>* childItemsOut, uint8_t* childItemsTrustedOut);

[[nodiscard]] OSStatus _QBServer_RegisterItemInfo(const QBRegistrationInfo* request, KRDataRef bookmark,
                                                  KRDictionaryRef registrationData,
                                                  KRDictionaryRef installationDictionary, uint32_t* unitOut,
                                                  uint32_t* wrappedBundleUnitOut, Boolean* childItemsTrustedOut,
                                                  kr::Ref<KRStringRef>* bundleIdentifierOut);

dispatch::Queue _QBServer_GetIOQueue();

[[nodiscard]] Boolean _QBServer_SetDatabaseIsSeeded(Boolean seeded);
