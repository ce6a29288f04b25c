// Type records from other processes: the input's first byte says how the
// rest is read: 0 as a secure archive of a type record, 1 as a persistent
// identifier as it stands, 2 as the tail of a persistent identifier of this
// database's type table (the unit from the tail's first four bytes). Every
// record made must answer every property, archive again and decode to an
// equal record; nothing that does not decode may make one.
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/records/QBPersistentIdentifier.h"
#include "Quaybell/types/JWTypeRecord.h"
#include "Source/types/TypeTestSupport.h"

namespace {

// The built-in types in the database that the default service domain's
// contexts open, for the whole run.
struct World {
  typestest::TypeDatabase db{typestest::defaultSessionKey()};
  typestest::LocalDatabaseScope* local = nullptr;
  QBContext context;
  World() {
    (void)db.loadPellmark();
    local = new typestest::LocalDatabaseScope(db);
    context.db = kr::Ref<_QBDatabase>(db.get());
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

const JWTypeRecord* asTypeRecord(const kr::Object* object) {
  if (!object || !rz::isKindOf(object, JWTypeRecord::staticClass())) return nullptr;
  return static_cast<const JWTypeRecord*>(object);
}

void askEverything(const JWTypeRecord& record) {
  kr::Ref<KRStringRef> identifier = record.identifier();
  check(identifier);
  (void)record.version();
  (void)(record.isDynamic() + record.isDeclared() + record.isActive() + record.isCoreType() + record.isExported() +
         record.isImported() + record.isWildcard() + record.isInPublicDomain());
  check(record.declaration());
  check(record.tagSpecification());
  kr::Ref<KRDictionaryRef> tags = record.tagSpecification()->_expensiveDictionaryRepresentation();
  (void)record.preferredTagOfClass(KRSTR("public.filename-extension"));
  check(record.pedigree());
  check(record.parentTypeIdentifiers());
  check(record.childTypeIdentifiers());
  (void)record.conformsToTypeIdentifier(KRSTR("public.data"));
  (void)record.isChildOfTypeIdentifier(KRSTR("public.item"));
  (void)record.referenceURL();
  (void)record.declaringBundleRecord();
  (void)record.localizedDescription();
  (void)record.persistentIdentifier();
  int related = 0;
  record.enumeratePedigree([&](const JWTypeRecord* other, int64_t degree, bool* stop) {
    check(other && degree > 0);
    if (++related == 8) *stop = true;
  });
  kr::Ref<KRStringRef> description = kr::adopt(record.copyDebugDescription());
  check(description);
}

void roundTrip(const JWTypeRecord& record) {
  askEverything(record);
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> again = RZKeyedArchiver::archivedDataWithRootObject(&record, true, &error);
  check(again);
  kr::Ref<const kr::Object> back =
      RZKeyedUnarchiver::unarchivedObjectOfClasses(_JWTypeRecordGetClasses(), again.get(), &error);
  const JWTypeRecord* decoded = asTypeRecord(back.get());
  check(decoded);
  check(KREqual(decoded, &record));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  World& w = world();
  const uint8_t mode = data[0] % 3;
  ++data;
  --size;
  if (mode == 0) {
    kr::Ref<KRDataRef> bytes = kr::adopt(KRDataCreate(nullptr, data, KRIndex(size)));
    kr::Ref<const RZError> error;
    kr::Ref<const kr::Object> decoded =
        RZKeyedUnarchiver::unarchivedObjectOfClasses(_JWTypeRecordGetClasses(), bytes.get(), &error);
    if (const JWTypeRecord* record = asTypeRecord(decoded.get())) roundTrip(*record);
    return 0;
  }
  std::vector<uint8_t> identifier;
  if (mode == 1) {
    identifier.assign(data, data + size);
  } else {
    uint32_t unit = 0;
    std::memcpy(&unit, data, size < 4 ? size : 4);
    identifier.resize(kQBPersistentIdentifierSize);
    _QBPersistentIdentifierDataMake(identifier.data(), &w.context, w.db.schema().utypeTable, unit);
    if (size > 4) identifier.insert(identifier.end(), data + 4, data + size);
  }
  kr::Ref<KRDataRef> bytes = kr::adopt(KRDataCreate(nullptr, identifier.data(), KRIndex(identifier.size())));
  kr::Ref<QBRecord> record = QBRecord::_initWithContextPersistentIdentifier(&w.context, bytes.get());
  if (!record) return 0;
  const JWTypeRecord* typeRecord = asTypeRecord(record.get());
  check(typeRecord);
  roundTrip(*typeRecord);
  return 0;
}
