// RZKeyedUnarchiver.h — reads objects from a keyed archive
// (RZKeyedArchiver.h describes the format).
//
// An archive from outside is never trusted: every index, type and count is
// checked before use; a class is checked against the reader's allowed classes
// (RZCoder.h) before an object of it is made, and a class without a decoder is
// never made at all. Objects nest at most kMaxDepth levels (deeper archives
// fail); each object entry is made once per set of allowed classes it is read
// with, so the work is bounded by the size of the archive. An archive in which
// an object contains itself (a cycle) fails. Objects shared in the archive come
// back shared (collections: when read with the same allowed classes).
//
// Errors are of RZMochrelErrorDomain: RZCoderReadCorruptError (4864) for data
// that is not an archive, a damaged or cyclic archive, a value of the wrong
// type under a key, an object of a class the reader did not allow or that
// cannot be decoded; RZCoderValueNotFoundError (4865) when the data holds no
// root object. The error's RZDebugDescriptionErrorKey says what was wrong.
// Failures are reported as errors only; nothing is thrown out of this class.
#pragma once

#include "Ostrabase/RZCoder.h"

#include <vector>

#include <memory>

class KR_EXPORT RZKeyedUnarchiver final : public RZCoder {
  RZ_DECLARE_CLASS(RZKeyedUnarchiver);

  static constexpr int kMaxDepth = 256;

  // An unarchiver over data that requires secure coding, or null with
  // *error when the data is not a keyed archive.
  static kr::Ref<RZKeyedUnarchiver> initForReadingFromData(KRDataRef data, kr::Ref<const RZError>* error);
  // The root object, decoded securely with the allowed class (classes), or
  // null with *error (when error is not null). A null root answers null
  // without an error.
  static kr::Ref<const kr::Object> unarchivedObjectOfClass(const RZClass* cls, KRDataRef data,
                                                           kr::Ref<const RZError>* error);
  static kr::Ref<const kr::Object> unarchivedObjectOfClasses(KRSetRef classes, KRDataRef data,
                                                             kr::Ref<const RZError>* error);
  // The objects under keys of "$top", each decoded securely with its own
  // allowed classes (classes[i] for keys[i]; one set per key): what
  // initForReadingFromData and decodeObjectOfClasses for each key in turn
  // give, null where a key is missing or holds null. False with *error (when
  // error is not null) at the first failure, and then objects is left as it
  // was. Archives of null, ASCII-string and number objects only are read
  // directly (much faster), with the same checks and results.
  static bool unarchivedObjectsOfClasses(KRDataRef data, std::span<const KRSetRef> classes,
                                         std::span<const KRStringRef> keys,
                                         std::vector<kr::Ref<const kr::Object>>& objects,
                                         kr::Ref<const RZError>* error);

  bool requiresSecureCoding() const noexcept override;
  void setRequiresSecureCoding(bool requiresSecureCoding) noexcept;
  RZDecodingFailurePolicy decodingFailurePolicy() const noexcept override;
  void setDecodingFailurePolicy(RZDecodingFailurePolicy policy) noexcept;

  using RZCoder::decodeObjectOfClasses;
  bool containsValueForKey(KRStringRef key) const override;
  kr::Ref<const kr::Object> decodeObjectOfClasses(std::span<const RZClass* const> classes, KRStringRef key) override;
  kr::Ref<const kr::Object> decodeObjectForKey(KRStringRef key) override;
  bool decodeBoolForKey(KRStringRef key) override;
  int32_t decodeInt32ForKey(KRStringRef key) override;
  int64_t decodeInt64ForKey(KRStringRef key) override;
  double decodeDoubleForKey(KRStringRef key) override;
  const uint8_t* decodeBytesForKey(KRStringRef key, size_t* length) override;

  void failWithError(const RZError* error) override;
  const RZError* error() const noexcept override;
  // Ends decoding; later decodes answer null, 0 or false.
  void finishDecoding() noexcept;

  ~RZKeyedUnarchiver() override;

 private:
  friend class RZKeyedUnarchiverReader;
  RZKeyedUnarchiver();
  kr::Ref<const kr::Object> decodeWithSet(uint32_t set, KRStringRef key);
  struct State;
  std::unique_ptr<State> state_;
};
