// QBMetaInformation.h — the session's meta information as far as the shared
// memory page answers it.
#pragma once

#include "Quaybell/session/QBMetaInformation.h"
#include "session/QBSharedMemoryPage.h"

// The key's value computed from the page (owned, may be null). valid must
// come in true; it comes out false when the page cannot answer the key with
// certainty (a key outside the table, a torn walk, a mode of no name). A null
// answer with valid true means the key has no value.
KRTypeRef _QBCopyMetaApplicationInformationItemFromSharedMemory(const QBSharedMemoryPage* page, KRStringRef key,
                                                                bool& valid);
