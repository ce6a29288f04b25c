// The retired surrogate functions.
#include "Quaybell/registration/QBSurrogates.h"

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"

namespace {

constexpr OSStatus kUnimplementedErr = kQBUnimplementedErr;

void retired(const char* function, kr::Ref<const RZError>* outError) {
  QB_LOG_FAULT(*_QBDefaultLog(), "Surrogates are no longer supported. Use of %s is a bug. This is a bug in the caller of %s.",
               function, function);
  // The recorded line is this one for every entry point, so the function name is what tells them
  // apart. A caller that passes no slot gets just the log entry and the empty result.
  if (outError) *outError = Quaybell::makeRZError(RZOSStatusErrorDomain, kUnimplementedErr, function, __LINE__);
}

}  // namespace

KRDataRef _QBCreateSurrogateDataForApplication(KRTypeRef, kr::Ref<const RZError>* outError) {
  retired(__func__, outError);
  return nullptr;
}

Boolean _QBWriteSurrogateForApplicationToURL(KRTypeRef, KRURLRef, kr::Ref<const RZError>* outError) {
  retired(__func__, outError);
  return false;
}

KRStringRef _QBCopyBundleIdentifierFromSurrogateData(KRDataRef, kr::Ref<const RZError>* outError) {
  retired(__func__, outError);
  return nullptr;
}

KRStringRef _QBCopyBundleIdentifierForRegisteredSurrogate(KRTypeRef, kr::Ref<const RZError>* outError) {
  retired(__func__, outError);
  return nullptr;
}

KRURLRef _QBCopyBundleURLForRegisteredSurrogate(KRTypeRef, kr::Ref<const RZError>* outError) {
  retired(__func__, outError);
  return nullptr;
}
