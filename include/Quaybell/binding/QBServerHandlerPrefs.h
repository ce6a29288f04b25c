// QBServerHandlerPrefs.h — the daemon's changes of the user's default
// handlers: set or remove the handler of a content type or a URL scheme,
// remove every preference, or every preference that names one bundle. The
// modify service runs them after its permission gate
// (Quaybell/binding/QBDefaultHandlerPermission.h), inside a write of the
// daemon's database.
//
// What they guarantee:
// - Each opens its own database context (the calling thread's database
//   inside a write) and closes it before returning; a context that cannot be
//   opened gives its status unchanged. Every store string they intern for
//   the call is released again; the preference units keep their own
//   references.
// - A change that succeeds is committed (clients map the changed database).
// - Tags and handler identifiers are stored lower-cased and validated as
//   stored (Quaybell's handler preference rules), so no spelling slips past
//   the refused pairs. A refused preference is -54 and changes nothing.
// - Roles holding Viewer, Editor and Shell count as all roles. A scheme
//   preference always holds the all-roles handler.
// Statuses: -50 (a content type that has no tag), -54 (refused by
// validation), -10817 (no content type or scheme, a handler or scheme that
// cannot be interned, a scheme the store does not hold on removal), -10814
// (removal by an identifier the store has never held).
#pragma once

#include <functional>

#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBVersionNumber.h"

QB_EXTERN_C_BEGIN

QB_NODISCARD QB_EXPORT OSStatus _QBServer_SetContentTypeHandler(KRStringRef contentType, uint32_t roles,
                                                                KRStringRef handlerBundleIdentifier,
                                                                QBVersionNumber version);
// With all roles the whole preference goes, its all-roles handler included;
// other roles empty their own slots only.
QB_NODISCARD QB_EXPORT OSStatus _QBServer_RemoveContentTypeHandler(KRStringRef contentType, uint32_t roles);
QB_NODISCARD QB_EXPORT OSStatus _QBServer_SetSchemeHandler(KRStringRef scheme, KRStringRef handlerBundleIdentifier,
                                                           QBVersionNumber version);
QB_NODISCARD QB_EXPORT OSStatus _QBServer_RemoveSchemeHandler(KRStringRef scheme);
// Removes every preference and arms the save of the database and the
// handler preferences; false with the context's error when none opens.
QB_NODISCARD QB_EXPORT Boolean _QBServer_RemoveAllHandlers(kr::Ref<const RZError>* outError);

QB_EXTERN_C_END

// The completion of a removal by bundle identifier: (success, error or none).
using QBHandlerPrefRemovalCompletion = std::function<void(bool success, const RZError* error)>;

// Removes every handler that names the bundle (compared lower-cased), inside
// a platform transaction: in the daemon as an asynchronous write (saving the
// handler preferences before it completes), in a process without a daemon at
// once, and in a client through the modify service. The completion runs once.
QB_EXPORT void _QBHandlerPrefRemoveAllWithBundleID(KRStringRef bundleIdentifier,
                                                   QBHandlerPrefRemovalCompletion completion);
