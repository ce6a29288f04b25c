// QBProxySupport.h — what the proxies share: the workspace's knowledge
// identifier (the database's lineage identifier and sequence number), the
// main bundle's identifier (replaceable by tests), the "QBBundleProxy"
// assertion, and the boxing of record values.
#pragma once

#include <functional>
#include <string>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRUUID.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"

namespace Quaybell::Proxies {

// Opens a database context and reads its lineage identifier and sequence
// number (0 answers null); both null when no context opens. Either pointer
// may be null.
void getKnowledgeUUIDAndSequenceNumber(kr::Ref<KRUUIDRef>* uuid, kr::Ref<KRNumberRef>* sequenceNumber);

// The identifier of this process's main bundle, or null.
kr::Ref<KRStringRef> mainBundleIdentifier();
// Tests answer the main bundle's identifier themselves; an empty function
// restores the real one.
void setMainBundleIdentifierSourceForTesting(std::function<kr::Ref<KRStringRef>()> source);

// "Invalid parameter not satisfying: <condition>" in the function, from the
// source named: a programming error.
[[noreturn]] void raiseInvalidParameter(const char* function, const char* source, const char* condition);

inline kr::Ref<KRNumberRef> number(uint64_t value) { return kr::adopt(_KRNumberCreateWithUInt64(nullptr, value)); }
inline kr::Ref<const kr::Object> boolean(bool value) {
  return kr::Ref<const kr::Object>(static_cast<const kr::Object*>(static_cast<const void*>(value ? kKRBooleanTrue : kKRBooleanFalse)));
}

}  // namespace Quaybell::Proxies
