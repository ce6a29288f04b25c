// LazyCrypto.cpp — the table of libcrypto's functions (LazyCrypto.h),
// filled when first asked for.
#define KR_LAZY_NO_REDIRECT
#include "LazyCrypto.h"

namespace sec::lazy {

KR_LAZY_DEFINE_TABLE(CryptoFunctions, crypto, SEC_CRYPTO_LIBRARY, SEC_CRYPTO_FUNCTIONS)

}  // namespace sec::lazy
