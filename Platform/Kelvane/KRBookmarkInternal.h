// KRBookmarkInternal.h — what bookmark data (KRBookmark.cpp) shares with the
// alias files that hold it (KRAliasFile.cpp). Internal.
#pragma once

#include "Kelvane/KRBookmark.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kr::bookmarks {

// The version of bookmark data and of alias files.
inline constexpr uint32_t kVersion = 1;

// Little-endian 32-bit words of the headers.
void put32(std::string& out, uint32_t v);
uint32_t get32(const uint8_t* p);

// Reports damaged data (RZMochrelErrorDomain 259) with the reason.
void corrupt(KRErrorRef* error, KRURLRef url, const char* why);

// The recorded values, or null for data that is not a valid bookmark (why
// then says what is wrong).
Ref<KRDictionaryRef> parse(KRDataRef data, const char** why);

// The item at path itself (a link is not followed).
std::optional<struct statx> statItem(const std::string& path);

KRURLRef urlForPath(const std::string& path, bool directory);

// The item the bookmark refers to (see KRBookmark.h).
Ref<KRURLRef> resolveData(KRDataRef bookmark, KRURLRef relativeToURL, ::Boolean* isStale, KRErrorRef* error);

}  // namespace kr::bookmarks
