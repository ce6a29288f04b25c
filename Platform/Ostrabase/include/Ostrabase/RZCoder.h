// RZCoder.h — the interface through which objects write and read their
// keyed values: RZKeyedArchiver writes, RZKeyedUnarchiver reads.
//
// An RZObject subclass archives itself in encodeWithCoder() and is made again
// by its class's decoder (`static kr::Ref<const T> initWithCoder(RZCoder&)`,
// RZObject.h), which reads the same keys back. Keys are strings; each key of
// one object holds one value.
//
// Decoding is secure: every object is decoded with the set of classes the
// reader allows under that key. The class recorded in the archive is checked
// against them before anything is made: the object must be a kind of one of
// them. For arrays, sets, ordered sets and dictionaries the same set applies to
// their elements (and keys), so {RZArray, RZString} admits an array of strings
// and nothing else; an RZObject's own keys are read by its decoder with the
// sets that decoder names. (Checks that are narrower than the set, such as
// "an array whose elements are all strings", belong to the caller.)
//
// Failure: a damaged archive, or one that holds what the reader did not allow,
// fails the coder with an error of RZMochrelErrorDomain (RZError.h), code
// RZCoderReadCorruptError (4864); a decoder that misses a value it needs calls
// failWithError() itself, usually with RZCoderValueNotFoundError (4865). Once
// failed, every decode answers null, 0 or false, and the first error stays.
// An absent key is no failure: it answers null, 0 or false.
//
// Coders are used by one thread at a time.
#pragma once

#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"

#include <cstddef>
#include <cstdint>
#include <span>

enum class RZDecodingFailurePolicy {
  // A failure stops the decoding at once: the decoders still running are
  // left (without returning a value) up to the outermost decode call of the
  // unarchiver, which answers null; the error is kept. Nothing is thrown
  // out of the unarchiver's functions.
  raiseException,
  // A failure is recorded and decoding carries on, every later decode
  // answering null, 0 or false (the default).
  setErrorAndReturn,
};

class KR_EXPORT RZCoder : public RZObject {
  RZ_DECLARE_CLASS(RZCoder);

  virtual bool allowsKeyedCoding() const noexcept { return true; }
  virtual bool requiresSecureCoding() const noexcept = 0;

  // ---- Writing (archivers; reading coders treat these as programming errors)
  virtual void encodeObject(const kr::Object* obj, KRStringRef key);  // obj may be null
  virtual void encodeBool(bool value, KRStringRef key);
  virtual void encodeInt32(int32_t value, KRStringRef key);
  virtual void encodeInt64(int64_t value, KRStringRef key);
  void encodeInteger(KRIndex value, KRStringRef key) { encodeInt64(value, key); }
  virtual void encodeDouble(double value, KRStringRef key);
  virtual void encodeBytes(const uint8_t* bytes, size_t length, KRStringRef key);

  // ---- Reading (unarchivers; writing coders treat these as programming errors)
  virtual bool containsValueForKey(KRStringRef key) const;
  // The object under key when it is a kind of one of the classes.
  virtual kr::Ref<const kr::Object> decodeObjectOfClasses(std::span<const RZClass* const> classes, KRStringRef key);
  // The same with a set of RZClass objects (members of other kinds are ignored).
  kr::Ref<const kr::Object> decodeObjectOfClasses(KRSetRef classes, KRStringRef key);
  kr::Ref<const kr::Object> decodeObjectOfClass(const RZClass* cls, KRStringRef key) {
    return decodeObjectOfClasses(std::span<const RZClass* const>(&cls, 1), key);
  }
  // Any class with a decoder; refused (RZCoderReadCorruptError) by a coder that
  // requires secure coding.
  virtual kr::Ref<const kr::Object> decodeObjectForKey(KRStringRef key);
  virtual bool decodeBoolForKey(KRStringRef key);
  // A value written by encodeInt32 or encodeInt64; one outside int32's range
  // fails the coder (RZCoderReadCorruptError).
  virtual int32_t decodeInt32ForKey(KRStringRef key);
  virtual int64_t decodeInt64ForKey(KRStringRef key);
  KRIndex decodeIntegerForKey(KRStringRef key) { return decodeInt64ForKey(key); }
  // Integers are read as doubles too.
  virtual double decodeDoubleForKey(KRStringRef key);
  // The bytes under key, valid while the coder lives; *length receives their
  // count (0 with null for an absent key).
  virtual const uint8_t* decodeBytesForKey(KRStringRef key, size_t* length);

  // Fails the coder with error (see above); a later failure keeps the first
  // error. error must not be null.
  virtual void failWithError(const RZError* error);
  // The error the coder failed with, or null (borrowed).
  virtual const RZError* error() const noexcept;
  virtual RZDecodingFailurePolicy decodingFailurePolicy() const noexcept;

 protected:
  RZCoder() noexcept = default;
};
