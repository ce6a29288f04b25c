// The proxies' shared helpers: the knowledge identifier, the main bundle's
// identifier and the parameter assertion.
#include "proxies/QBProxySupport.h"

#include <mutex>

#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDBHeader.h"
#include "base/QBAssertions.h"
#include "base/QBPlatformQueries.h"

namespace Quaybell::Proxies {

void getKnowledgeUUIDAndSequenceNumber(kr::Ref<KRUUIDRef>* uuid, kr::Ref<KRNumberRef>* sequenceNumber) {
  // Both outputs are cleared before anything can fail, so the early returns leave nulls and not
  // whatever the caller had there.
  if (uuid) *uuid = nullptr;
  if (sequenceNumber) *sequenceNumber = nullptr;
  if (!uuid && !sequenceNumber) return;
  QBContext context;
  if (_QBContextInit(&context) != 0) return;
  // Both values are read while the context is open, because context.db is used here and the
  // context is destroyed below. The Copy call hands over a reference, which adopt takes without
  // adding another.
  if (uuid) *uuid = kr::adopt(_QBDatabaseCopyCacheGUID(context.db.get()));
  if (sequenceNumber) {
    const uint64_t sequence = _QBDatabaseGetSequenceNumber(context.db.get());
    if (sequence) *sequenceNumber = number(sequence);
  }
  _QBContextDestroy(&context);
}

namespace {
std::mutex& sourceLock() {
  // The mutex is allocated once and never deleted, so it stays usable while other static objects
  // are being destroyed at exit.
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::function<kr::Ref<KRStringRef>()>& testSource() {
  static auto* source = new std::function<kr::Ref<KRStringRef>()>;
  return *source;
}
}  // namespace

kr::Ref<KRStringRef> mainBundleIdentifier() {
  {
    std::lock_guard<std::mutex> guard(sourceLock());
    // The test source runs with the lock held, and std::mutex is not recursive, so a source must
    // not call this function or the setter.
    if (testSource()) return testSource()();
  }
  const kr::Object* identifier = platform::mainBundleInfoValue(KRSTR("KRBundleIdentifier"));
  // The value comes from the bundle's info as an untyped object, so its type is checked before the
  // cast to a string; another type answers null.
  if (!identifier || identifier->typeID() != KRStringGetTypeID()) return nullptr;
  return kr::Ref<KRStringRef>(static_cast<KRStringRef>(static_cast<const void*>(identifier)));
}

void setMainBundleIdentifierSourceForTesting(std::function<kr::Ref<KRStringRef>()> source) {
  std::lock_guard<std::mutex> guard(sourceLock());
  testSource() = std::move(source);
}

void raiseInvalidParameter(const char* function, const char* source, const char* condition) {
  const std::string description = std::string("Invalid parameter not satisfying: ") + condition;
  raiseAssertionFailure(function, source, description.c_str());
}

}  // namespace Quaybell::Proxies
