// DWQTransaction.h — keep-alive counters.
//
// A transaction says that the process is doing work that must not be cut
// short (a daemon that would exit when idle waits while any is open). The
// counter is process-wide and atomic; ending more transactions than were
// begun is a programming error (abort).
#pragma once

#include "Kelvane/KRBase.h"

#include <cstddef>

KR_EXTERN_C_BEGIN

KR_EXPORT void dwq_transaction_begin(void);
KR_EXPORT void dwq_transaction_end(void);
// The number of open transactions.
KR_EXPORT size_t dwq_transaction_count(void);

KR_EXTERN_C_END
