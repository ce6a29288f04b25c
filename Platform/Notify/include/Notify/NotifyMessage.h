// NotifyMessage.h — the file of one payload post, and its reader.
//
// A message file is named ".message-" followed by its sequence number as 16
// lower-case hexadecimal digits, so that names sort in post order; the names'
// files never start with '.', so no name can take it. Its bytes:
//   header, 24 bytes, little-endian:
//     0  magic "QBNM"             4  version (1), 2 bytes
//     6  name length (1 to NOTIFY_NAME_MAX), 2 bytes
//     8  payload length (0 to NOTIFY_PAYLOAD_MAX), 4 bytes
//    12  reserved, 4 zero bytes   16  sequence number, 8 bytes
//   the name's bytes;
//   the payload: the user info as a binary property list, or nothing for a
//   post without user info.
// The file is exactly that long.
//
// Guarantees of the reader (readMessage):
// - Outside input: every length is checked against the bytes before it is
//   used, and nothing larger than kMessageMaxSize is read at all, so a file
//   can make it allocate no more than a full message needs.
// - A message it answers has a valid notification name (as notify_post takes
//   it: 1 to NOTIFY_NAME_MAX bytes, no '/' or NUL) and, when it has a
//   payload, a user info that is an immutable dictionary read from a binary
//   property list ("bplist00"; no other form is accepted). Anything else is
//   refused with the reason.
// - It is a pure function of the bytes: thread-safe, no state.
#pragma once

#include "Kelvane/KRBase.h"
#include "Notify/NotifyPayload.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace notify {

inline constexpr size_t kMessageHeaderSize = 24;
inline constexpr size_t kMessageMaxSize = kMessageHeaderSize + NOTIFY_NAME_MAX + NOTIFY_PAYLOAD_MAX;

// A dictionary handle as the property-list functions take it.
inline KRPropertyListRef asPropertyList(KRDictionaryRef dictionary) noexcept {
  return static_cast<KRPropertyListRef>(static_cast<KRTypeRef>(dictionary));
}

struct Message {
  uint64_t sequence = 0;
  std::string name;
  kr::Ref<KRDictionaryRef> userInfo;  // null: posted without
};

// The payload of a user info (null: an empty payload). NOTIFY_STATUS_INVALID_PAYLOAD
// when it is not a dictionary of property-list values or its binary form
// is larger than NOTIFY_PAYLOAD_MAX.
[[nodiscard]] KR_EXPORT uint32_t encodeMessagePayload(KRDictionaryRef userInfo, std::string& out);
// The header of a message; the name and the payload follow it. The name's
// and the payload's lengths must be within their bounds.
KR_EXPORT std::string messageHeader(uint64_t sequence, std::string_view name, size_t payloadLength);

// The message in the bytes of a message file, or none with the reason in
// *why (when given).
KR_EXPORT std::optional<Message> readMessage(std::span<const uint8_t> bytes, std::string* why = nullptr);

// ".message-<16 hex digits>", and the sequence number of such a file name
// (none for any other name).
KR_EXPORT std::string messageFileName(uint64_t sequence);
KR_EXPORT std::optional<uint64_t> messageSequence(std::string_view fileName);

}  // namespace notify
