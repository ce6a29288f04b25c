// DWQWire.h — the binary form of DWQ messages on a Unix stream socket.
//
// A frame is a 24-byte header followed by its body. All numbers are
// little-endian.
//
//   header: magic "DWQ1" | flags u32 | id u64 | body length u32 | descriptor count u32
//
// flags: kFrameWantsReply (the sender waits for a reply carrying this id),
// kFrameIsReply (the reply to the sender's message `id`), kFrameHello (the
// first frame each side of an anonymous connection sends; no body, no
// descriptors).
// The body of every other frame is one encoded dictionary. A value is a tag
// byte and its payload:
//
//   0x00 null   0x01 false   0x02 true
//   0x03 int64 | 0x04 uint64 | 0x05 double | 0x06 date (ns since 1970): 8 bytes
//   0x07 string, 0x08 data: length u32, bytes (a string holds no NUL)
//   0x09 uuid: 16 bytes
//   0x0A array: count u32, values
//   0x0B dictionary: count u32, then per entry: key length u32, key bytes
//        (no NUL, no key twice), value
//   0x0C fd, 0x0E port, 0x0F endpoint: descriptor index u32
//   0x0D shmem: descriptor index u32, length u64
//
// The descriptors of a frame travel as SCM_RIGHTS ancillary data with its
// first bytes; a body names them by index, and every descriptor a header
// announces must be named exactly once.
//
// Bounds: a body is at most kMaxMessageSize bytes, containers nest at most
// kMaxDepth deep (the body's dictionary is level 1), a frame carries at most
// kMaxDescriptors descriptors. Anything else — an unknown tag or flag, a
// count or length beyond the bytes that remain, trailing bytes — is
// malformed. The decoder never allocates more than a small multiple of the
// bytes it is given, and never reads outside them.
//
// Everything here is a pure function of its arguments (the assembler of its
// own state) and may be used from any thread.
#pragma once

#include "DWQ/DWQBase.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dwq::wire {

inline constexpr size_t kHeaderSize = 24;
inline constexpr uint32_t kMaxMessageSize = 64u << 20;
inline constexpr unsigned kMaxDepth = 64;
inline constexpr unsigned kMaxDescriptors = 64;

enum FrameFlags : uint32_t {
  kFrameWantsReply = 0x1,
  kFrameIsReply = 0x2,
  kFrameHello = 0x4,
};

struct Header {
  uint32_t flags = 0;
  uint64_t id = 0;
  uint32_t bodyLength = 0;
  uint32_t descriptorCount = 0;
};

// An encoded frame: its bytes and the values whose descriptors go with it
// (kept alive, and their descriptors open, until the frame has been sent).
struct EncodedFrame {
  std::vector<uint8_t> bytes;
  std::vector<kr::Ref<Value>> descriptors;
};

// Encodes `body` (a dictionary; NULL only for a hello frame) into `out`.
// False, with the reason in `error`, when the value holds what cannot travel
// (a connection or an error object) or exceeds a bound.
KR_EXPORT bool encodeFrame(dwq_object_t body, uint32_t flags, uint64_t id, EncodedFrame& out, std::string* error);

// The descriptor a descriptor-carrying value (fd, port, shmem, endpoint)
// holds, borrowed; -1 for other values.
KR_EXPORT int descriptorOf(dwq_object_t value) noexcept;

// Reads and checks a header from kHeaderSize bytes.
KR_EXPORT bool parseHeader(const uint8_t* bytes, Header& out, const char** error) noexcept;

// Decodes one value from `size` bytes. Takes ownership of the `fdCount`
// descriptors at `fds` (values take them over; on failure all are closed).
// Returns an owned value, or NULL with the reason in `error`.
KR_EXPORT dwq_object_t decodeValue(const uint8_t* bytes, size_t size, const int* fds, size_t fdCount,
                                   const char** error);

// Cuts a byte stream with its descriptors into frames.
class KR_EXPORT FrameAssembler {
 public:
  struct Frame {
    Header header;
    kr::Ref<Value> body;  // the dictionary; null for a hello frame
  };
  enum class Result { NeedMore, Frame, Malformed };

  FrameAssembler() = default;
  FrameAssembler(const FrameAssembler&) = delete;
  FrameAssembler& operator=(const FrameAssembler&) = delete;
  ~FrameAssembler();  // closes the descriptors it still holds

  // Room for at least `minimum` more bytes at the end of the stream; write
  // into it, then commit() the bytes written. The buffer grows by doubling,
  // but never past the next frame's end and `minimum` more, so what it holds
  // follows what has arrived; emptied, it gives back all but a small buffer.
  uint8_t* prepare(size_t minimum, size_t* available);
  void commit(size_t count) noexcept { end_ += count; }
  // Takes ownership of a descriptor that arrived with the stream. False
  // (and the descriptor closed) when more are pending than two frames may
  // carry: the stream is then malformed.
  bool addDescriptor(int fd);

  // The header of the next frame once its bytes are there: Frame with
  // `header` set, NeedMore before, Malformed for a header that breaks the
  // format (or a stream that does not begin like one).
  Result peek(Header& header, const char** error) const;
  // The next complete frame. After Malformed the assembler must not be used
  // again.
  Result next(Frame& frame, const char** error);

  // Closes the descriptors it holds and gives back its buffer: the stream
  // ends here.
  void discard() noexcept;

  size_t bufferedBytes() const noexcept { return end_ - begin_; }
  size_t pendingDescriptors() const noexcept { return fds_.size() - fdBegin_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::vector<int> fds_;
  size_t fdBegin_ = 0;
};

}  // namespace dwq::wire
