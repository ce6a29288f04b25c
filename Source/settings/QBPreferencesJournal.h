// QBPreferencesJournal.h — the journal of a preferences file: keys set since
// the file was last written, each change one record appended and synced, so
// that a change is durable after one small write instead of a rewrite of the
// whole file. The file's next write takes the changes in and the journal is
// removed; a reader applies the journal's records over the file's contents.
//
// A record: the four bytes "QBJ1", the payload's length (32 bits,
// little-endian), the FNV-1a hash of the payload (64 bits, little-endian),
// then the payload: a binary property list of a dictionary, the keys set and
// their values. A record that is cut short or whose hash does not match ends
// the journal (a writer stopped in the middle of an append): it and anything
// after it are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "Kelvane/KRDictionary.h"

namespace Quaybell::settings {

// The record of the changes; empty when they cannot be written as a
// property list.
std::string journalRecord(KRDictionaryRef changes);

// Sets into every key of the journal's whole records, in their order, and
// answers how many records were whole (the journal's length in use is then
// the sum of their sizes; *usedBytes gets it when given). Allocates only for
// the records it applies; never fails.
size_t applyJournal(std::span<const uint8_t> journal, KRMutableDictionaryRef into, size_t* usedBytes = nullptr);

}  // namespace Quaybell::settings
