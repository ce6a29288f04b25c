// The description of a session key.
#include "Quaybell/base/QBSessionKey.h"

#include <cstdio>

#include "Kelvane/KRString.h"

// Formats a session key as text, with its system flag as 0 or 1, in a string the caller owns.
KRStringRef _QBSessionKeyCopyDescription(QBSessionKey key) {
  char text[64];
  snprintf(text, sizeof text, "QBSessionKey(system: %d uid: %d)", key.systemSession ? 1 : 0,
           static_cast<int32_t>(key.uid));
  return kr::makeString(text).leak();
}
