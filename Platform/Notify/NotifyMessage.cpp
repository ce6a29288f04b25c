// The message file of a payload post (see NotifyMessage.h).
#include "Notify/NotifyMessage.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRHex.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"
#include "NotifyName.h"

#include <cstring>

namespace notify {

namespace {

// Converts between a payload post and the bytes of one message file, and between a message's
// number and its file name. A file is the fixed header from messageHeader, then the name, then the
// binary property list that encodeMessagePayload produced. readMessage takes these apart again and
// refuses whatever does not fit, giving a reason if the caller passed somewhere to put it. Nothing
// here touches the disk or keeps state between calls.
constexpr char kMagic[4] = {'Q', 'B', 'N', 'M'};
constexpr uint16_t kVersion = 1;
constexpr std::string_view kFilePrefix = ".message-";
constexpr std::string_view kBinaryHeader = "bplist00";

// Shifts instead of copying memory, so the layout is the same on any byte order: 0x0102 in 2 bytes
// is stored as 02 01. Bytes of the value beyond `size` are dropped silently, so lengths must be
// bounded before they get here.
void putLE(char* at, uint64_t value, unsigned size) {
  for (unsigned i = 0; i < size; ++i) at[i] = static_cast<char>(value >> (8 * i));
}

uint64_t getLE(const uint8_t* at, unsigned size) {
  uint64_t value = 0;
  for (unsigned i = size; i-- > 0;) value = value << 8 | at[i];
  return value;
}

std::optional<Message> refuse(std::string* why, std::string reason) {
  if (why) *why = std::move(reason);
  return std::nullopt;
}

}  // namespace

uint32_t encodeMessagePayload(KRDictionaryRef userInfo, std::string& out) {
  out.clear();
  // No dictionary is a valid post: the payload stays empty, and readMessage gives such a message
  // back with a null userInfo.
  if (!userInfo) return NOTIFY_STATUS_OK;
  if (KRGetTypeID(userInfo) != KRDictionaryGetTypeID()) return NOTIFY_STATUS_INVALID_PAYLOAD;
  kr::Ref<KRDataRef> data =
      kr::adopt(KRPropertyListCreateData(nullptr, asPropertyList(userInfo), kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
  if (!data || KRDataGetLength(data) > NOTIFY_PAYLOAD_MAX) return NOTIFY_STATUS_INVALID_PAYLOAD;
  out.assign(reinterpret_cast<const char*>(KRDataGetBytePtr(data)), static_cast<size_t>(KRDataGetLength(data)));
  return NOTIFY_STATUS_OK;
}

// Bytes 12 to 15 keep the zeros of the initial fill; readMessage refuses the message if they hold
// anything else.
std::string messageHeader(uint64_t sequence, std::string_view name, size_t payloadLength) {
  std::string header(kMessageHeaderSize, '\0');
  std::memcpy(header.data(), kMagic, sizeof kMagic);
  putLE(header.data() + 4, kVersion, 2);
  putLE(header.data() + 6, name.size(), 2);
  putLE(header.data() + 8, payloadLength, 4);
  putLE(header.data() + 16, sequence, 8);
  return header;
}

std::optional<Message> readMessage(std::span<const uint8_t> bytes, std::string* why) {
  if (bytes.size() < kMessageHeaderSize) return refuse(why, "shorter than the header");
  if (bytes.size() > kMessageMaxSize) return refuse(why, "longer than any message");
  const uint8_t* header = bytes.data();
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return refuse(why, "not a message");
  if (getLE(header + 4, 2) != kVersion) return refuse(why, "version " + std::to_string(getLE(header + 4, 2)));
  const size_t nameLength = getLE(header + 6, 2);
  const size_t payloadLength = getLE(header + 8, 4);
  if (getLE(header + 12, 4) != 0) return refuse(why, "reserved bytes are set");
  if (nameLength == 0 || nameLength > NOTIFY_NAME_MAX) return refuse(why, "name length out of bounds");
  if (payloadLength > NOTIFY_PAYLOAD_MAX) return refuse(why, "payload longer than the limit");
  // An exact match refuses both truncated files and trailing bytes. Both lengths are bounded by
  // now, so the sum cannot wrap and the name and payload read below lie inside `bytes`.
  if (bytes.size() != kMessageHeaderSize + nameLength + payloadLength)
    return refuse(why, "size does not match the header");

  Message message;
  message.sequence = getLE(header + 16, 8);
  message.name.assign(reinterpret_cast<const char*>(header + kMessageHeaderSize), nameLength);
  // The encoded name is thrown away; only whether the name can be encoded matters here.
  if (!fileNameForName(message.name)) return refuse(why, "invalid name");
  if (payloadLength == 0) return message;

  const uint8_t* payload = header + kMessageHeaderSize + nameLength;
  // The length is compared first so that memcmp never reads past a payload shorter than the 8-byte
  // signature.
  if (payloadLength < kBinaryHeader.size() || std::memcmp(payload, kBinaryHeader.data(), kBinaryHeader.size()) != 0)
    return refuse(why, "payload is not a binary property list");
  // The data object borrows the caller's bytes, so they must stay valid until the parse is done.
  kr::Ref<KRDataRef> data = kr::adopt(
      KRDataCreateWithBytesNoCopy(nullptr, payload, static_cast<KRIndex>(payloadLength), kKRAllocatorNull));
  kr::Ref<KRStringRef> error;
  kr::Ref<KRPropertyListRef> list = kr::adopt(
      KRPropertyListCreateWithData(nullptr, data, kKRPropertyListImmutable, nullptr, error.outParam()));
  if (!list) return refuse(why, "payload: " + std::string(kr::utf8(error)));
  if (KRGetTypeID(list) != KRDictionaryGetTypeID()) return refuse(why, "payload is not a dictionary");
  message.userInfo = kr::Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(list.get())));
  return message;
}

std::string messageFileName(uint64_t sequence) {
  uint8_t bytes[8];
  // The highest byte comes first and the width is fixed, so names sort in the order of their
  // numbers: 255 ends in 00000000000000ff.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(sequence >> (56 - 8 * i));
  std::string name(kFilePrefix);
  kr::appendHex(name, bytes);
  return name;
}

// Only the digits messageFileName writes, so that one number has one name.
std::optional<uint64_t> messageSequence(std::string_view fileName) {
  // Exactly 16 digits fill the 64 bits, so the shifts below lose nothing.
  if (fileName.size() != kFilePrefix.size() + 16 || fileName.substr(0, kFilePrefix.size()) != kFilePrefix)
    return std::nullopt;
  uint64_t sequence = 0;
  for (char c : fileName.substr(kFilePrefix.size())) {
    const int digit = c >= 'A' && c <= 'F' ? -1 : kr::hexDigitValue(static_cast<unsigned char>(c));
    if (digit < 0) return std::nullopt;
    sequence = sequence << 4 | static_cast<uint64_t>(digit);
  }
  return sequence;
}

}  // namespace notify
