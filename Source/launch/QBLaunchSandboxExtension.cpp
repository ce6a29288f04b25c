// QBLaunchSandboxExtension.cpp — issuing read sandbox extensions for launches.
#include "launch/QBLaunchSandboxExtension.h"

#include <cstdlib>
#include <string>

#include "Kelvane/KRString.h"
#include "System/Sandbox.h"

// Turns a path into a read token: the C string the platform allocates is copied into an owned
// string and then freed, and a refusal comes back as null.
KRStringRef sandboxExtensionForPath(KRStringRef path) {
  if (!path || kr::utf8(path).empty()) return nullptr;
  char* token = sandbox_extension_issue_file(APP_SANDBOX_READ, std::string(kr::utf8(path)).c_str(), 0);
  if (!token) return nullptr;
  KRStringRef result = kr::makeString(token).leak();
  std::free(token);
  return result;
}
