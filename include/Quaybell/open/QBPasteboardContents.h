// QBPasteboardContents.h — whether an application could take any of a
// pasteboard's contents, asked before they are offered to it.
//
// - The pasteboard is a shared pasteboard object (Kelvane/KRPasteboard.h:
//   KRSharedPasteboardCreate); the application a file URL of its bundle.
// - Nothing is opened and nothing fails loudly: a missing argument, an
//   application that is not registered and cannot be, or a pasteboard that
//   cannot be read answer false.
// - Any thread; the call blocks on the pasteboard and the database.
#pragma once

#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

QB_EXPORT Boolean _QBCanOpenContentsOfPasteboard(KRTypeRef pasteboard, KRURLRef applicationURL);

QB_EXTERN_C_END
