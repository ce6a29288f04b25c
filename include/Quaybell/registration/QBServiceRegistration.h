// QBServiceRegistration.h — turning the menu services a bundle declares
// ("RZServices" of its Info dictionary) into service units listed in its
// services array.
//
// This runs inside the caller's write (the daemon's execution context, or a
// process that owns its database) and takes no locks of its own. Malformed
// parts of one service only leave its fields empty; a service that cannot be
// stored is dropped whole (nothing it interned or built stays in the store)
// and never stops the others. Every stored unit is appended to the bundle's
// services array, so that the bundle's removal takes it away.
//
// A service's send and return types become binding lists: a declarable type
// identifier lower-cased under the type-identifier class, any other text as
// it stands under the pasteboard-type class. A list with no types is no list
// unit (0), whether the key was an empty array or absent.
//
// The services denylist: services of the system's own applications that a
// bundle may only offer restricted. A service is on it when its bundle's
// identifier and its default menu item title equal, ignoring case, one of
// these pairs:
//   com.orvane.Shellwright   "New Shell at Folder"
//   com.orvane.Shellwright   "New Shell Tab at Folder"
//   com.orvane.Scriptorium   "Run as Script"
//   com.orvane.Scriptorium   "Get Result of Script"
//   com.orvane.Notebinder    "Make New Note"
//   com.orvane.Courier       "Send Selection"
//   com.orvane.Wayfinder     "Reveal in Wayfinder"
//   com.orvane.Glossary      "Look Up in Glossary"
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"

class _QBDatabase;

QB_EXTERN_C_BEGIN

// One service unit per dictionary of services, appended to data's services
// array. 0 without services or for an empty array; -10817 when services is
// not an array; -50 without database or bundle data. Otherwise the status
// left by the last service that set it: 0 once a service's type lists are
// stored, the error of a type list that could not be stored, or -10817 when
// a service unit could not be stored or listed.
[[nodiscard]] QB_EXPORT OSStatus _QBRegisterServices(_QBDatabase* db, QBBundleID unit, QBBundleData* data,
                                                     KRArrayRef services);

// Whether the pair is on the services denylist.
QB_EXPORT Boolean _QBServiceIsOnDenylist(KRStringRef bundleIdentifier, KRStringRef menuItem);

QB_EXTERN_C_END
