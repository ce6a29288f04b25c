// KRFileContentType.h — what a file's content says it is, whatever its name.
//
// Guarantees:
// - Only the first bytes are read: at most kKRFileContentTypeSniffLength of a
//   regular file (opened without waiting, so a FIFO or device is never read),
//   or of the data given.
// - The answer is a file-name extension standing for the content kind, or
//   NULL when the content is of no kind recognised here. Recognised: ELF
//   objects ("elf").
// - Thread-safe; nothing is kept between calls.
#pragma once

#include "Kelvane/KRBase.h"

KR_EXTERN_C_BEGIN

enum { kKRFileContentTypeSniffLength = 64 };

// The kind of the file at the URL (owned), or NULL.
KR_EXPORT KRStringRef _KRBundleCopyFileTypeForFileURL(KRURLRef url);
// The kind of the bytes (owned), or NULL.
KR_EXPORT KRStringRef _KRBundleCopyFileTypeForFileData(KRDataRef data);

KR_EXTERN_C_END
