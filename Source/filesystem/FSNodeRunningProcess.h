// FSNodeRunningProcess.h — where the running-process nodes read the session's
// information about an application.
//
// The application-session subsystem installs its information-item reader
// here; until it does, no application has any information and every lookup
// answers -43. Installing is not synchronised with use: it happens once at
// start-up, before nodes of processes are asked for.
#pragma once

#include "Kelvane/KRBase.h"

namespace Quaybell {

// An owned copy of the item's value for the application in the session (-2:
// the caller's), or null.
using ApplicationInformationItemReader = KRTypeRef (*)(int32_t session, KRTypeRef asn, KRStringRef key);

// Installs the reader; null means none again.
void setApplicationInformationItemReader(ApplicationInformationItemReader reader) noexcept;
bool applicationInformationItemReaderInstalled() noexcept;

// The installed reader's answer (an owned copy), or null without a reader.
KRTypeRef copyApplicationInformationItem(int32_t session, KRTypeRef asn, KRStringRef key);

}  // namespace Quaybell
