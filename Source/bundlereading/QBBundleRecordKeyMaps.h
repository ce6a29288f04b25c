// QBBundleRecordKeyMaps.h — the three tables through which the bundle record
// builder reads an Info or install dictionary: the flag map (Info key → bundle
// flag), the rarities map (Info key → Info-dictionary content flag) and the
// key type map (Info key → the type its value must have).
//
// Guarantees: each map is made once per process, on first use, under a
// once-only guard, and never changes afterwards; its keys are constant
// strings that live for the whole process, so entries may be read from any
// thread without a lock.
#pragma once

#include <cstdint>
#include <span>

#include "Kelvane/KRString.h"

namespace Quaybell {

struct QBBundleFlagMapEntry {
  KRStringRef key;
  uint64_t bundleFlag;
};
struct QBPlistRarityEntry {
  KRStringRef key;
  uint32_t contentFlag;
  // The type the value must have, or 0 for any value (the key type map).
  KRTypeID requiredType;
};

// _QBBundleFlagMap: a key whose value reads true adds its flag.
std::span<const QBBundleFlagMapEntry> _QBBundleFlagMap();
// _QBPlistRaritiesMap with _QBKeyTypeMap folded in: every rare key, its
// content flag and the type its value must have.
std::span<const QBPlistRarityEntry> _QBPlistRaritiesMap();

}  // namespace Quaybell
