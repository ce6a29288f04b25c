// QBTemplateApplicationSupport.h — the helpers the template-application
// sources share: errors carrying "__file__" and "__line__", tolerant value
// readers, and the test hooks of the process-wide answers.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/TemplateApplications/QBTemplateApplication.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBExpected.h"
#include "Kelvane/KRPropertyList.h"
#include "Quaybell/base/QBLogging.h"

#include <functional>
#include <string>

namespace Quaybell::TemplateApps {

// The error of the domain and code; its user info holds key/value when both
// are given, the description, "__file__", "__line__" and the underlying error.
kr::Ref<const RZError> templateError(KRStringRef domain, int64_t code, const RZError* underlying, KRStringRef key,
                                     KRTypeRef value, KRStringRef description, const char* file, int line,
                                     const char* function);
#define QB_TEMPLATE_ERROR(domain, code, underlying, key, value, description)                                  \
  ::Quaybell::TemplateApps::templateError((domain), (code), (underlying), (key), (value), (description), \
                                          __FILE__, __LINE__, __PRETTY_FUNCTION__)
#define QB_TEMPLATE_STATUS(code, description) \
  QB_TEMPLATE_ERROR(RZOSStatusErrorDomain, (code), nullptr, nullptr, nullptr, KRSTR(description))

// A file URL rebuilt from the URL's path, marked as a directory when the
// item on disk is one; none for no URL or one that is not a file URL.
kr::Ref<KRURLRef> fileURL(KRURLRef url);

// Whether the URL's resource value for the key is readable, present and equal to true.
bool urlPropertyMatches(KRURLRef url, KRStringRef key);
// The value when it is of the type, else null (borrowed).
KRStringRef asRZString(KRTypeRef value);
KRArrayRef asRZArray(KRTypeRef value);
KRDictionaryRef asRZDictionary(KRTypeRef value);
KRDataRef asRZData(KRTypeRef value);
// The string's UTF-8 text ("" for null).
std::string textOf(KRStringRef s);
kr::Ref<KRStringRef> makeString(std::string_view text);
kr::Ref<KRStringRef> pathOf(KRURLRef url);
kr::Ref<KRStringRef> uuidString(KRUUIDRef uuid);
// A new immutable property list of the bytes (null when they do not parse).
kr::Ref<KRPropertyListRef> parsePropertyList(KRDataRef data, kr::Ref<const RZError>* error);
// The file's bytes, bounded to a size no template file reaches.
kr::Ref<KRDataRef> readFileData(KRURLRef url, int* errnum);
// The vault record of the UUID in the file `item` (readFromDataVault's
// reading and checks: format 100 and exactly the UUID).
kr::Ref<KRDictionaryRef> readVaultRecord(KRUUIDRef uuid, KRURLRef item, kr::Ref<const RZError>* error);
// The binary property list of the value, or the error of a value that has none.
Expected<kr::Ref<KRDataRef>> binaryPropertyListData(KRTypeRef plist);
// Replaces the file atomically with the binary property list of the value.
QB_NODISCARD bool writeBinaryPropertyList(KRTypeRef plist, KRURLRef url, mode_t mode, kr::Ref<const RZError>* error);

// The proxy's command line, walked from index 1: "--bundlepath",
// "--bundleidentifier" and "--sandboxextension" (any case) take the next
// element; "--" makes every later element an argument; anything else (and an
// option without a value) is an argument. The extension token goes to
// consumeExtension. Elements that are not UTF-8 are left out.
struct ProxyArguments {
  kr::Ref<KRStringRef> bundlePath;        // the last "--bundlepath" value
  kr::Ref<KRStringRef> bundleIdentifier;  // the last "--bundleidentifier" value
  kr::Ref<KRMutableArrayRef> arguments;
};
ProxyArguments parseProxyArguments(int count, const char* const* vector,
                                   const std::function<void(const char* token)>& consumeExtension);

// Tests: answers in place of the process's own (empty: the real one).
void setAppBundleAuthorityForTesting(std::function<bool()> answer);
std::string frameworkVersionFromVersionString(const char* versionString);

}  // namespace Quaybell::TemplateApps
