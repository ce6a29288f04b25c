// QBRecordBuilder.h — the base of every record builder, and the two
// dictionary readers the bundle-reading code shares.
//
// A record builder turns what the daemon knows about one item into database
// units: it is filled by its parses, used once by registerBundleRecord and
// discarded. The base's operations do nothing: registration answers unit 0,
// the parses answer false. recordBuilderForType(0) gives a new, empty bundle
// record builder; kinds 1 and 2 are reserved and have no builder, so asking
// for them stops the process.
#pragma once

#include <cstdint>
#include <memory>

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/database/QBDatabase.h"

namespace Quaybell {

class QBRecordBuilder {
 public:
  virtual ~QBRecordBuilder() = default;
  static std::unique_ptr<QBRecordBuilder> recordBuilderForType(uint64_t type);

  void setDatabase(_QBDatabase* database) { database_ = kr::Ref<_QBDatabase>(database); }
  _QBDatabase* database() const noexcept { return database_.get(); }

  virtual uint32_t registerBundleRecord(kr::Ref<const RZError>* error);
  virtual bool parseInfoPlist(KRTypeRef dictionary);
  virtual void parseMelodeckMetadata(KRTypeRef dictionary);
  virtual bool parseInstallationInfo(KRTypeRef dictionary);

 private:
  kr::Ref<_QBDatabase> database_;
};

}  // namespace Quaybell

// _QB_BoolForKey: true when the value exists, gives a boolean answer (a
// Boolean, a number or a string does) and that answer is true. A string
// answers true when, after leading white space, an optional sign and leading
// zeros, it begins with "Y", "y", "T", "t" or a digit 1 to 9; a number when it
// is not 0.
bool _QB_BoolForKey(KRDictionaryRef dictionary, KRStringRef key);
// The boolean answer of a value, false for none or a value that gives none.
bool _QBBooleanAnswer(KRTypeRef value);
// _QB_integerForKey: the value's integer value when it is a number (or a
// Boolean), else 0.
int64_t _QB_integerForKey(KRDictionaryRef dictionary, KRStringRef key);
