// Base64.h — the standard Base64 text form of bytes, with a strict decoder,
// as this layer names it: Kelvane's codec (Kelvane/KRBase64.h), which holds
// the guarantees.
#pragma once

#include "Kelvane/KRBase64.h"

namespace sec {

using kr::base64Decode;
using kr::base64Encode;
using kr::base64EncodedLength;

}  // namespace sec
