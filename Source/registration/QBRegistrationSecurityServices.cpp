// The least forms of security's answers that registration uses, over
// System's quarantine records.
#include "registration/QBRegistrationSecurityServices.h"

#include <memory>
#include <string>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "System/Quarantine.h"
#include "filesystem/FSNode.h"

namespace Quaybell::LeastSecurity {

namespace {

struct FileRecordFree {
  void operator()(qtn_file_t record) const { qtn_file_free(record); }
};
// Like FileRecordFree, this lets unique_ptr release the record on every return path. unique_ptr
// does not call its deleter on null, so a failed allocation never reaches the free function.
struct ProcRecordFree {
  void operator()(qtn_proc_t record) const { qtn_proc_free(record); }
};

// The string under key, or null; *wrong when a value of another class is
// there.
KRStringRef stringFor(KRDictionaryRef properties, const char* key, bool* wrong) {
  // The flag is only ever set, never cleared, so a caller can pass one flag through several
  // lookups and test it once at the end. A missing key leaves it alone.
  kr::Ref<KRStringRef> name = kr::makeString(key);
  KRTypeRef value = KRDictionaryGetValue(properties, name.get());
  if (!value) return nullptr;
  if (KRGetTypeID(value) != KRStringGetTypeID()) {
    *wrong = true;
    return nullptr;
  }
  // The result is borrowed from the dictionary, so it must not outlive it.
  return static_cast<KRStringRef>(value);
}

}  // namespace

OSStatus copyNodeQuarantineProperties(const FSNode* node, Boolean* outQuarantined,
                                      kr::Ref<KRDictionaryRef>* outProperties) {
  // outProperties may be null when the caller wants only the yes or no. When an error is returned,
  // neither output has been written.
  if (!node || !outQuarantined) return kQBParamErr;
  FSNodeFileSystemRepresentation path;
  kr::Ref<const RZError> error;
  if (!node->getFileSystemRepresentation(path, &error)) return _QBGetOSStatusFromRZError(error.get());
  std::unique_ptr<_qtn_file, FileRecordFree> record(qtn_file_alloc());
  if (!record) return kQBOutOfMemoryErr;
  const int result = qtn_file_init_with_path(record.get(), path);
  // This code is an answer rather than a failure, so it has to be tested before the error check
  // below.
  if (result == QTN_NOT_QUARANTINED) {
    *outQuarantined = false;
    if (outProperties) *outProperties = nullptr;
    return 0;
  }
  // A malformed record passes this check and is reported as quarantined, with status 0.
  if (result != 0 && result != QTN_MALFORMED_RECORD) return _QBGetOSStatusFromPOSIXErrorCode(result);
  *outQuarantined = true;
  if (outProperties) {
    *outProperties = nullptr;
    // The agent is read only from a record that loaded fully. A malformed one therefore gives
    // quarantined true with null properties.
    const char* agent = result == 0 ? qtn_file_get_identifier(record.get()) : nullptr;
    if (agent && *agent) {
      kr::Ref<KRStringRef> key = kr::makeString(kQBQuarantineAgentNameKey), value = kr::makeString(agent);
      *outProperties = kr::adopt(KRDictionaryCreateWithItems(key.get(), value.get(), nullptr, nullptr));
    }
  }
  return 0;
}

OSStatus setProcessQuarantineProperties(int which, KRDictionaryRef properties) {
  if (which != 1 || !properties || KRGetTypeID(properties) != KRDictionaryGetTypeID()) return kQBParamErr;
  bool wrong = false;
  KRStringRef agent = stringFor(properties, kQBQuarantineAgentNameKey, &wrong);
  KRStringRef bundle = stringFor(properties, kQBQuarantineAgentBundleIdentifierKey, &wrong);
  KRStringRef expression = stringFor(properties, kQBQuarantineExcludedPathExpressionKey, &wrong);
  // One test covers all three lookups, before a record is allocated.
  if (wrong) return kQBParamErr;
  std::unique_ptr<_qtn_proc, ProcRecordFree> record(qtn_proc_alloc());
  if (!record) return kQBOutOfMemoryErr;
  int result = qtn_proc_init_with_self(record.get());
  // A process that has no quarantine record yet is accepted, and the fields are set on the fresh
  // record.
  if (result != 0 && result != QTN_NOT_QUARANTINED) return _QBGetOSStatusFromPOSIXErrorCode(result);
  const std::string agentText(agent ? kr::utf8(agent) : std::string_view());
  const std::string bundleText(bundle ? kr::utf8(bundle) : std::string_view());
  const std::string expressionText(expression ? kr::utf8(expression) : std::string_view());
  // The size counts UTF-8 bytes, not characters. A text of exactly QTN_PATH_PATTERN_MAX bytes is
  // refused and one byte less passes.
  if (expressionText.size() >= QTN_PATH_PATTERN_MAX) return kQBParamErr;
  // The test is on the reference, not the text: an absent key leaves its field alone, while an
  // empty string that is present is still passed on.
  if (agent && (result = qtn_proc_set_identifier(record.get(), agentText.c_str())) != 0)
    return _QBGetOSStatusFromPOSIXErrorCode(result);
  if (bundle && (result = qtn_proc_set_metadata(record.get(), bundleText.data(), bundleText.size())) != 0)
    return _QBGetOSStatusFromPOSIXErrorCode(result);
  if (expression && (result = qtn_proc_set_path_exclusion_pattern(record.get(), expressionText.c_str())) != 0)
    return _QBGetOSStatusFromPOSIXErrorCode(result);
  // The setters above change only the local record, so a failure before this call leaves the
  // process as it was.
  result = qtn_proc_apply_to_self(record.get());
  return result == 0 ? 0 : _QBGetOSStatusFromPOSIXErrorCode(result);
}

kr::Ref<const FSNode> untranslocatedNode(const FSNode* node, kr::Ref<const RZError>*) {
  return kr::Ref<const FSNode>(node);
}

// The return value says whether the question could be answered; the answer itself is in
// *outTranslocated, which is not written on failure.
Boolean isNodeTranslocated(const FSNode* node, Boolean* outTranslocated, kr::Ref<const RZError>* outError) {
  if (!node || !outTranslocated) {
    if (outError) *outError = _QBMakeRZError(RZOSStatusErrorDomain, kQBParamErr, nullptr);
    return false;
  }
  *outTranslocated = false;
  return true;
}

}  // namespace Quaybell::LeastSecurity
