// QBAppPlaceholders.h — placeholders of applications: a bundle folder that
// stands in for an application (or a plug-in of one) with its Info
// dictionary marked "IsPlaceholder", its localized "InfoPlist.strings"
// files, its icon files and placeholders of its plug-ins, but no executable.
//
// What a placeholder write guarantees:
// - It is assembled in a private item-replacement folder on the
//   destination's volume and moved to the destination with one rename: the
//   destination either stays as it was or receives the complete
//   placeholder, and the temporary folder is removed on every failure.
// - It then registers the placeholder (options 1); that result is not the
//   write's.
// - Only what lies inside the source bundle is copied, and only regular
//   files, read without following links: icon names that are absolute, hold
//   ".." or lead out of the bundle through a link are passed over.
// - A plug-in's placeholder goes into the subfolder the plug-in lives in at
//   the source: "Extensions" for one in an "Extensions" folder, else
//   "PlugIns".
//
// _QBWriteApplicationPlaceholderToURL(application URL, destination URL,
//   options, completion): options must be 0, both URLs file URLs and the
//   completion given; else the completion (when given) is called at once
//   with NO and -50 ("invalid input parameters"). Otherwise the work runs on
//   the concurrent queue "com.orvane.quaybell.app-placeholders" with a
//   database context of its own, and the completion is called there once
//   with (status is 0, no error or an OSStatus-domain error of the status).
// _QBWriteBundlePlaceholderToURLInternal(context, source URL, destination
//   URL) → OSStatus: the write itself; recursive for plug-ins. -1407 for a
//   source that is not a folder, -10811 for one that is neither an
//   application nor an "appex" plug-in, the context's, node's or file
//   system's status otherwise; a plug-in not registered at its folder ends
//   it with the lookup's status. An application that cannot be found or
//   registered still gets a placeholder, without icons and plug-ins. Null
//   URLs are programming errors (assertion).
// _QBCopyResourceFileToPlaceholder(bundle, folder node, localization or
//   null, file name): copies one regular file of the bundle (the
//   localization's resource; without one the file of that name inside the
//   bundle folder, else the bundle's unlocalized resource of that name) into
//   the folder under its last path component; reports nothing.
// _QBCreatePlaceholderSubfolder(folder node, name) → the child folder's node
//   (made with mode 0700, an existing folder counts), or null.
#pragma once

#include <functional>

#include "Kelvane/KRBundle.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"

class FSNode;
namespace Quaybell::Database {
class Context;
}

using QBPlaceholderCompletion = std::function<void(Boolean succeeded, const RZError* error)>;

QB_EXPORT void _QBWriteApplicationPlaceholderToURL(KRURLRef applicationURL, KRURLRef destinationURL, uint64_t options,
                                                   QBPlaceholderCompletion completion);

[[nodiscard]] OSStatus _QBWriteBundlePlaceholderToURLInternal(Quaybell::Database::Context& context, KRURLRef inSrcURL,
                                                              KRURLRef inDestURL);
void _QBCopyResourceFileToPlaceholder(KRBundleRef bundle, const FSNode* folder, KRStringRef localization,
                                      KRStringRef fileName);
kr::Ref<FSNode> _QBCreatePlaceholderSubfolder(const FSNode* folder, KRStringRef name);
