// RZKeyedArchiver.h — writes objects into a keyed archive.
//
// The archive is a binary property list (Kelvane's format) holding a
// dictionary:
//   "$archiver"  "RZKeyedArchiver"
//   "$version"   1
//   "$classes"   array of class names; an object entry names its class by index
//   "$objects"   array of object entries; entry 0 is the string "$null" and
//                stands for a null object
//   "$top"       the keyed values written to the archiver itself (the root
//                object is under "root")
// Keyed values (of "$top" and of each RZObject) are a dictionary from key to
// value: true/false (encodeBool), an integer (encodeInt32/Int64), a real
// (encodeDouble), data (encodeBytes), or a one-element array holding the
// index of an object entry (encodeObject).
// An object entry is a dictionary with "$class" (index into "$classes") and:
//   RZString, RZMutableString        "v": the string
//   RZNumber                         "v": the number or boolean
//   RZData, RZMutableData            "v": the bytes
//   RZDate                           "v": the absolute time (real)
//   RZURL                            "v": the URL's string; "base": index of the base URL, when it has one
//   RZUUID                           "v": the 16 bytes
//   RZNull                           nothing else
//   RZArray, RZSet, RZOrderedSet     "v": array of element indices
//     and their mutable variants
//   RZDictionary, RZMutableDictionary "k", "v": arrays of key and value indices, pair by pair
//   an RZObject subclass             "$keys": its keyed values
//
// An object that occurs several times in the graph is written once and
// referenced by index, so shared objects come back shared. A cycle (an object
// reached again while its own values are being written) cannot be archived:
// it fails the archiver, as does an object of a type the archive cannot hold
// and, when secure coding is required, an RZObject whose class does not
// support it. All these give RZMochrelErrorDomain, RZCoderInvalidValueError
// (4866); the archiver then writes nothing more and finishEncoding() answers
// null. An RZObject is written as the class its classForCoder() names, after
// its replacementObjectForCoder() is asked for the object to write. An
// object that cannot write itself fails the archiver with failWithError();
// the first error stays, nothing more is written and finishEncoding()
// answers null.
#pragma once

#include "Ostrabase/RZCoder.h"

#include <memory>

KR_EXTERN_C_BEGIN
// "root": the key of the root object.
KR_EXPORT extern const KRStringRef RZKeyedArchiveRootObjectKey;
KR_EXTERN_C_END

class KR_EXPORT RZKeyedArchiver final : public RZCoder {
  RZ_DECLARE_CLASS(RZKeyedArchiver);

  static kr::Ref<RZKeyedArchiver> initRequiringSecureCoding(bool requiresSecureCoding);
  // The archive of root (under "root"), or null with *error (when error is
  // not null).
  static kr::Ref<KRDataRef> archivedDataWithRootObject(const kr::Object* root, bool requiresSecureCoding,
                                                       kr::Ref<const RZError>* error);
  // The archive in which each keys[i] of "$top" holds objects[i] (null
  // allowed): what encodeObject for each pair and finishEncoding() make, or
  // null with *error (when error is not null). One key per object. When
  // every object is null, an ASCII string or a number other than a 32-bit
  // or 128-bit one and every key is ASCII, the archive is written directly
  // (much faster); it then reads back exactly as the other one.
  static kr::Ref<KRDataRef> archivedDataWithObjects(std::span<const kr::Object* const> objects,
                                                    std::span<const KRStringRef> keys, bool requiresSecureCoding,
                                                    kr::Ref<const RZError>* error);

  bool requiresSecureCoding() const noexcept override;
  void encodeRootObject(const kr::Object* obj) { encodeObject(obj, RZKeyedArchiveRootObjectKey); }
  void encodeObject(const kr::Object* obj, KRStringRef key) override;
  void encodeBool(bool value, KRStringRef key) override;
  void encodeInt32(int32_t value, KRStringRef key) override;
  void encodeInt64(int64_t value, KRStringRef key) override;
  void encodeDouble(double value, KRStringRef key) override;
  void encodeBytes(const uint8_t* bytes, size_t length, KRStringRef key) override;

  // Ends the archive and answers its bytes, or null when the archiver failed
  // (error() tells why). Nothing can be written afterwards; a second call
  // answers the same.
  kr::Ref<KRDataRef> finishEncoding();
  const RZError* error() const noexcept override;
  void failWithError(const RZError* error) override;

  ~RZKeyedArchiver() override;

 private:
  explicit RZKeyedArchiver(bool requiresSecureCoding);
  struct State;
  std::unique_ptr<State> state_;
};
