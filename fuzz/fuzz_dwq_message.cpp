// The DWQ frame assembler and decoder on arbitrary bytes: no crash, no leak
// of descriptors (each one handed in is closed afterwards), and every frame
// that decodes encodes back to a frame that decodes to the same message (its
// encoding is the same bytes).
//
// Input: byte 0 selects how many stand-in descriptors arrive with the stream
// (its low two bits) and the size of the pieces the stream is cut into (the
// rest); the remaining bytes are the stream.
#include "DWQ/DWQWire.h"

#include "DWQ/DWQBase.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using dwq::wire::FrameAssembler;

namespace {

// Cuts the stream into pieces of `piece` bytes for the assembler and checks
// each frame it gives.
void feed(FrameAssembler& assembler, const uint8_t* data, size_t size, size_t piece) {
  size_t offset = 0;
  bool malformed = false;
  while (offset < size && !malformed) {
    size_t n = size - offset < piece ? size - offset : piece;
    size_t available = 0;
    uint8_t* space = assembler.prepare(n, &available);
    std::memcpy(space, data + offset, n);
    assembler.commit(n);
    offset += n;
    for (;;) {
      FrameAssembler::Frame frame;
      const char* error = nullptr;
      auto result = assembler.next(frame, &error);
      if (result == FrameAssembler::Result::Malformed) {
        if (!error) std::abort();
        malformed = true;
        break;
      }
      if (result == FrameAssembler::Result::NeedMore) break;
      free(dwq_copy_description(frame.body.get()));
      if (!frame.body || frame.header.descriptorCount) continue;
      // Round trip of a frame without descriptors.
      dwq::wire::EncodedFrame again;
      if (!dwq::wire::encodeFrame(frame.body.get(), frame.header.flags, frame.header.id, again, nullptr))
        std::abort();
      FrameAssembler check;
      size_t room = 0;
      std::memcpy(check.prepare(again.bytes.size(), &room), again.bytes.data(), again.bytes.size());
      check.commit(again.bytes.size());
      FrameAssembler::Frame decoded;
      if (check.next(decoded, nullptr) != FrameAssembler::Result::Frame) std::abort();
      // Compared by bytes rather than dwq_equal, which a NaN never satisfies.
      dwq::wire::EncodedFrame third;
      if (!dwq::wire::encodeFrame(decoded.body.get(), decoded.header.flags, decoded.header.id, third, nullptr) ||
          third.bytes != again.bytes)
        std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  unsigned descriptors = data[0] & 3;
  size_t piece = (data[0] >> 2) + 1;
  data += 1;
  size -= 1;

  static const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int handed[3];
  for (unsigned i = 0; i < descriptors; ++i) handed[i] = ::fcntl(devnull, F_DUPFD_CLOEXEC, 0);
  {
    FrameAssembler assembler;
    for (unsigned i = 0; i < descriptors; ++i) assembler.addDescriptor(handed[i]);
    feed(assembler, data, size, piece);
  }
  // Every descriptor the stream brought is closed by now: given to a frame
  // and released with it, closed with a refused frame, or by the assembler.
  // Nothing else here opens one, so a number still open is a leak.
  for (unsigned i = 0; i < descriptors; ++i)
    if (::fcntl(handed[i], F_GETFD) != -1) std::abort();
  return 0;
}
