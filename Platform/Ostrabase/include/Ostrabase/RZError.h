// RZError.h — error objects: a domain, a signed 64-bit code and user info.
//
// RZError is the class that KRErrorRef handles point to (kr::Error): an
// RZError* and a KRErrorRef are the same pointer. An error is immutable once
// made and may be shared between threads; copy() answers the error itself.
// Two errors are equal when their domains, codes and user info are equal.
//
// Texts:
// - localizedDescription: the user info's RZLocalizedDescriptionKey string;
//   else "The operation couldn’t be completed. " followed by the
//   RZLocalizedFailureReasonErrorKey string; else, in the POSIX domain, "The
//   operation couldn’t be completed. " and the text of the error number
//   (RZPOSIXError.h); else "The operation couldn’t be completed. (<domain>
//   error <code>.)".
// - description: "<domain> error <code>: <localized description>", followed by
//   " {key = value; …}" with the user info's entries in their order when there
//   are any (values by their descriptions).
// - debug description: the description, and for an underlying error a second
//   line "Underlying: " with the underlying error's debug description (at
//   most 16 levels).
//
// Archiving: an error archives its domain, code and the user-info entries whose
// keys are strings and whose values are property-list values, URLs, UUIDs,
// sets, ordered sets, null or errors (deeply); other entries are left out.
// Decoding refuses (RZCoderReadCorruptError) user info that is not a
// dictionary with string keys, and an error without a domain
// (RZCoderValueNotFoundError).
#pragma once

#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"

KR_EXTERN_C_BEGIN

typedef KRStringRef RZErrorDomain;
typedef KRStringRef RZErrorUserInfoKey;

// ---- Domains ------------------------------------------------------------------
KR_EXPORT extern const RZErrorDomain RZOSStatusErrorDomain;  // "RZOSStatusErrorDomain": codes are OSStatus values
KR_EXPORT extern const RZErrorDomain RZPOSIXErrorDomain;     // "RZPOSIXErrorDomain": the platform's errno numbers
KR_EXPORT extern const RZErrorDomain RZMochrelErrorDomain;   // "RZMochrelErrorDomain": the library's general domain
KR_EXPORT extern const RZErrorDomain RZURLErrorDomain;       // "RZURLErrorDomain": URL loading

// ---- User-info keys -----------------------------------------------------------
KR_EXPORT extern const RZErrorUserInfoKey RZUnderlyingErrorKey;              // "RZUnderlyingError": an RZError
KR_EXPORT extern const RZErrorUserInfoKey RZDebugDescriptionErrorKey;        // "RZDebugDescription": text for developers
KR_EXPORT extern const RZErrorUserInfoKey RZLocalizedDescriptionKey;         // "RZLocalizedDescription"
KR_EXPORT extern const RZErrorUserInfoKey RZLocalizedFailureReasonErrorKey;  // "RZLocalizedFailureReason"
KR_EXPORT extern const RZErrorUserInfoKey RZFilePathErrorKey;                // "RZFilePath": a path string
KR_EXPORT extern const RZErrorUserInfoKey RZURLErrorKey;                     // "RZURL": the URL concerned
KR_EXPORT extern const RZErrorUserInfoKey RZURLErrorFailingURLErrorKey;      // "RZErrorFailingURLKey"

// ---- Codes of RZMochrelErrorDomain ------------------------------------------------
enum : int64_t {
  RZFileNoSuchFileError = 4,
  RZFileReadCorruptFileError = 259,
  RZUserCancelledError = 3072,
  RZPropertyListReadCorruptError = 3840,  // also: data that is not valid JSON
  RZPropertyListWriteInvalidError = 3852,  // also: an object that cannot be written as JSON
  RZDWQConnectionErrorMinimum = 4096,      // 4096 ... 4224: the IPC connection errors
  RZDWQConnectionInterrupted = 4097,
  RZDWQConnectionInvalid = 4099,
  RZDWQConnectionErrorMaximum = 4224,
  RZCoderReadCorruptError = 4864,    // an archive is damaged or holds what its reader did not allow
  RZCoderValueNotFoundError = 4865,  // an archive lacks a value its reader needs
  RZCoderInvalidValueError = 4866,   // an object cannot be archived
};

// ---- Codes of RZURLErrorDomain -------------------------------------------------------
enum : int64_t {
  RZURLErrorBadURL = -1000,
  RZURLErrorUnsupportedURL = -1002,
};

KR_EXTERN_C_END

namespace kr {

class KR_EXPORT Error final : public RZObject {
  RZ_DECLARE_CLASS(Error);

  // userInfo is copied (immutably); null means none.
  static Ref<const Error> errorWithDomain(KRStringRef domain, int64_t code, KRDictionaryRef userInfo = nullptr);
  // The same with user info {RZDebugDescriptionErrorKey: debugDescription}.
  static Ref<const Error> errorWithDomain(KRStringRef domain, int64_t code, std::string_view debugDescription);

  KRStringRef domain() const noexcept { return domain_; }
  int64_t code() const noexcept { return code_; }
  KRDictionaryRef userInfo() const noexcept { return userInfo_; }
  // The user info's value for key, or null (borrowed).
  const kr::Object* userInfoValue(KRStringRef key) const noexcept;
  // The user info's RZUnderlyingErrorKey value when it is an error, else null.
  const Error* underlyingError() const noexcept;
  bool hasDomain(KRStringRef domain) const noexcept;

  Ref<KRStringRef> localizedDescription() const;
  // Whether the texts of errors may name files by their localized display
  // names, for the whole process (on until turned off). The texts above
  // name no file that way; the switch is the process's word to code that
  // would, which must ask it first: a process that answers for display
  // names itself (the database daemon) turns it off, so that describing
  // an error never asks it of itself.
  static void _setFileNameLocalizationEnabled(bool enabled) noexcept;
  static bool fileNameLocalizationEnabled() noexcept;
  KRStringRef copyDescription() const override;
  KRStringRef copyDebugDescription() const override;
  bool equals(const kr::Object& other) const noexcept override;
  KRHashCode hash() const noexcept override;
  Ref<const RZObject> copy() const override { return Ref<const RZObject>(this); }

  void encodeWithCoder(RZCoder& coder) const override;
  static Ref<const Error> initWithCoder(RZCoder& coder);

 private:
  Error(Ref<KRStringRef> domain, int64_t code, Ref<KRDictionaryRef> userInfo) noexcept;
  ~Error() override;

  Ref<KRStringRef> domain_;
  int64_t code_;
  Ref<KRDictionaryRef> userInfo_;
};

}  // namespace kr

using RZError = kr::Error;
