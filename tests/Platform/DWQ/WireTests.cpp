/*
 * These tests cover both directions of the wire format. `encodeFrame` turns a dictionary into
 * bytes plus a list of descriptors; a `FrameAssembler` takes bytes through `prepare` and `commit`,
 * descriptors through `addDescriptor`, and hands out frames from `next`. Sound messages are
 * encoded, fed back in pieces of several sizes and compared, while broken ones are put together by
 * hand, since the encoder would not write them. Descriptors need care throughout: the assembler
 * owns what it is given, and pipes show whether it closed them.
 */
#include "DWQ/DWQWire.h"

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQDescriptors.h"
#include "DWQ/DWQValues.h"

#include "DWQTestSupport.h"
#include "WireBytes.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

using namespace dwqtest;
using namespace dwq::wire;

namespace {

// Builds a frame by hand: four magic bytes, flags, id, body length and descriptor count, 24 bytes
// in all, then the body. `fds` is just the number written in the header; real descriptors go to
// `assemble` separately. The default `declaredLength` of ~0u means the body's true size, and
// another value lets the header claim a length the body does not have.
std::vector<uint8_t> frameBytes(uint32_t flags, uint64_t id, const std::vector<uint8_t>& body, uint32_t fds = 0,
                                uint32_t declaredLength = ~0u) {
  Bytes f;
  f.u8('D').u8('W').u8('Q').u8('1').u32(flags).u64(id);
  f.u32(declaredLength == ~0u ? uint32_t(body.size()) : declaredLength).u32(fds);
  return f.raw(body).b;
}

// A dictionary body with one entry "k" holding `value`.
std::vector<uint8_t> dictWith(const std::vector<uint8_t>& value) {
  // A key has no tag, only its length and bytes, so ten bytes come before the value: one for the
  // tag, four for the count, four for the key length and one for "k".
  return Bytes().u8(0x0B).u32(1).str("k").raw(value).b;
}

// Keeps the outcome after the assembler is gone. The error is copied into a string, so it does not
// depend on how long the assembler's text lives.
struct Decoded {
  FrameAssembler::Result result;
  FrameAssembler::Frame frame;
  std::string error;
};

// Feeds `bytes` (in pieces of `chunk` bytes) and `fds` to an assembler and
// returns the first outcome that is not NeedMore.
Decoded assemble(const std::vector<uint8_t>& bytes, std::vector<int> fds = {}, size_t chunk = SIZE_MAX) {
  FrameAssembler assembler;
  Decoded out{FrameAssembler::Result::NeedMore, {}, {}};
  // Descriptors go in ahead of the first byte, and ownership goes with them: callers of this
  // helper must not close them afterwards.
  for (int fd : fds) EXPECT_TRUE(assembler.addDescriptor(fd));
  size_t offset = 0;
  // The body runs at least once, so `next` is asked even when `bytes` is empty. When the input
  // runs out without a frame or an error, the result stays NeedMore.
  do {
    // The last piece may be shorter: 30 bytes in chunks of 7 go in as 7, 7, 7, 7 and 2. With the
    // default chunk everything goes in at once.
    size_t n = std::min(chunk, bytes.size() - offset);
    size_t available = 0;
    uint8_t* space = assembler.prepare(n ? n : 1, &available);
    std::memcpy(space, bytes.data() + offset, n);
    assembler.commit(n);
    offset += n;
    const char* error = nullptr;
    // Asked after each commit, so a broken frame is reported at the first piece that gives it away
    // and the rest is not fed.
    out.result = assembler.next(out.frame, &error);
    if (error) out.error = error;
  } while (out.result == FrameAssembler::Result::NeedMore && offset < bytes.size());
  return out;
}

// Makes a dictionary with every kind the format carries, including an empty data value, an empty
// key and a container inside a container. "fd", "port" and "shmem" each bring one descriptor, so
// the encoded frame holds three. The caller keeps ownership of `fd`.
Obj everyKind(int fd) {
  const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Obj d = own(dwq_dictionary_create(nullptr, nullptr, 0));
  dwq_dictionary_set_value(d, "null", dwq_null_create());
  dwq_dictionary_set_bool(d, "true", true);
  dwq_dictionary_set_bool(d, "false", false);
  dwq_dictionary_set_int64(d, "int64", INT64_MIN);
  dwq_dictionary_set_uint64(d, "uint64", UINT64_MAX);
  dwq_dictionary_set_double(d, "double", -0.125);
  dwq_dictionary_set_date(d, "date", -5);
  dwq_dictionary_set_string(d, "string", "\xE2\x82\xAC uro");
  dwq_dictionary_set_data(d, "data", "\0\1\2", 3);
  dwq_dictionary_set_data(d, "empty", nullptr, 0);
  dwq_dictionary_set_uuid(d, "uuid", uuid);
  Obj a = own(dwq_array_create(nullptr, 0));
  dwq_array_append_uint64(a, 9);
  Obj nested = own(dwq_dictionary_create(nullptr, nullptr, 0));
  dwq_dictionary_set_string(nested, "", "empty key");
  dwq_array_append_value(a, nested);
  dwq_dictionary_set_value(d, "array", a);
  dwq_dictionary_set_fd(d, "fd", fd);
  dwq_dictionary_set_port(d, "port", fd);
  // The initializer fills the rest of the array with zeros, so the mapped memory can later be read
  // as a terminated string.
  char page[100] = "shared";
  Obj shmem = own(dwq_shmem_create(page, sizeof page));
  dwq_dictionary_set_value(d, "shmem", shmem);
  return d;
}

// Duplicates of the descriptors an encoded frame carries, in order: what a
// socket would deliver with the frame.
std::vector<int> dupsOf(const EncodedFrame& frame) {
  std::vector<int> fds;
  // Duplicates are needed because the assembler closes what it receives, while the frame must keep
  // its own descriptors for the next pass.
  for (auto& v : frame.descriptors) fds.push_back(fcntl(descriptorOf(v.get()), F_DUPFD_CLOEXEC, 0));
  return fds;
}

TEST(DWQWire, EveryKindRoundTripsWholeAndByteByByte) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Obj message = everyKind(p[1]);
  EncodedFrame frame;
  std::string error;
  ASSERT_TRUE(encodeFrame(message, kFrameWantsReply, 77, frame, &error)) << error;
  ASSERT_EQ(frame.descriptors.size(), 3u);

  // One pass feeds the whole frame, one splits every multi-byte field, and one uses 7, which does
  // not line up with the 4- and 8-byte fields and so cuts them at varying places.
  for (size_t chunk : {SIZE_MAX, size_t(1), size_t(7)}) {
    SCOPED_TRACE(chunk);
    std::vector<int> fds = dupsOf(frame);
    Decoded d = assemble(frame.bytes, fds, chunk);
    ASSERT_EQ(d.result, FrameAssembler::Result::Frame) << d.error;
    EXPECT_EQ(d.frame.header.flags, uint32_t(kFrameWantsReply));
    EXPECT_EQ(d.frame.header.id, 77u);
    // Borrowed from the decoded frame, so it is valid only while `d` lives.
    dwq_object_t got = d.frame.body.get();
    // Everything but the descriptors compares equal by value.
    for (const char* key : {"null", "true", "false", "int64", "uint64", "double", "date", "string", "data", "empty",
                            "uuid", "array"})
      EXPECT_TRUE(dwq_equal(dwq_dictionary_get_value(got, key), dwq_dictionary_get_value(message, key))) << key;
    EXPECT_EQ(dwq_dictionary_get_count(got), dwq_dictionary_get_count(message));
    int fd = dwq_dictionary_dup_fd(got, "fd");
    // Descriptor numbers differ after duplication, so the test compares the files behind them.
    EXPECT_EQ(fileIdentity(fd), fileIdentity(p[1]));
    close(fd);
    int port = dwq_dictionary_dup_port(got, "port");
    EXPECT_EQ(fileIdentity(port), fileIdentity(p[1]));
    close(port);
    void* map = nullptr;
    ASSERT_EQ(dwq_shmem_map(dwq_dictionary_get_value(got, "shmem"), &map), 100u);
    EXPECT_STREQ(static_cast<const char*>(map), "shared");
    munmap(map, 100);
  }
  close(p[0]);
  close(p[1]);
}

// A single read can deliver several frames, so `next` must be called until it answers NeedMore.
// The first frame still decodes to 1 although the dictionary was changed to 2 before the second
// was encoded, which shows that encoding captures the values at that moment.
TEST(DWQWire, TwoFramesInOneReadComeOutInOrder) {
  Obj a = own(dwq_dictionary_create(nullptr, nullptr, 0));
  dwq_dictionary_set_int64(a, "n", 1);
  EncodedFrame first, second;
  ASSERT_TRUE(encodeFrame(a, 0, 1, first, nullptr));
  dwq_dictionary_set_int64(a, "n", 2);
  ASSERT_TRUE(encodeFrame(a, kFrameIsReply, 2, second, nullptr));
  FrameAssembler assembler;
  std::vector<uint8_t> both = first.bytes;
  both.insert(both.end(), second.bytes.begin(), second.bytes.end());
  size_t available;
  std::memcpy(assembler.prepare(both.size(), &available), both.data(), both.size());
  assembler.commit(both.size());
  FrameAssembler::Frame frame;
  ASSERT_EQ(assembler.next(frame, nullptr), FrameAssembler::Result::Frame);
  EXPECT_EQ(dwq_dictionary_get_int64(frame.body, "n"), 1);
  ASSERT_EQ(assembler.next(frame, nullptr), FrameAssembler::Result::Frame);
  EXPECT_EQ(dwq_dictionary_get_int64(frame.body, "n"), 2);
  EXPECT_EQ(frame.header.flags, uint32_t(kFrameIsReply));
  EXPECT_EQ(assembler.next(frame, nullptr), FrameAssembler::Result::NeedMore);
  EXPECT_EQ(assembler.bufferedBytes(), 0u);
}

// A null message is accepted together with the hello flag and yields a bare header; the last check
// shows that the same call without the flag is refused.
TEST(DWQWire, HelloFrameHasNoBody) {
  EncodedFrame hello;
  ASSERT_TRUE(encodeFrame(nullptr, kFrameHello, 0, hello, nullptr));
  EXPECT_EQ(hello.bytes.size(), kHeaderSize);
  Decoded d = assemble(hello.bytes);
  ASSERT_EQ(d.result, FrameAssembler::Result::Frame);
  EXPECT_FALSE(d.frame.body);
  EXPECT_FALSE(encodeFrame(nullptr, 0, 0, hello, nullptr));
}

// `error` is compared as exact text, so rewording a message in the decoder means changing its row
// here. `fds` counts real descriptors and is independent of the number the frame's header
// declares.
struct MalformedCase {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* error;
  int fds = 0;  // descriptors handed to the assembler with the bytes
};

// Writes `depth` arrays of one element, each inside the one before, around a final one-byte value.
// Each level takes five bytes, so nested(2) is 11 bytes long.
std::vector<uint8_t> nested(unsigned depth) {
  Bytes b;
  for (unsigned i = 0; i < depth; ++i) b.u8(0x0A).u32(1);
  b.u8(0x00);
  return b.b;
}

// Rows mostly start from a sound frame and break one rule, so that the expected reason is the
// first one met. Three bytes of "GET" are shorter than a header, yet must be refused at once
// instead of waiting for more. The huge counts must be checked against the bytes left before
// anything is reserved for them. An index of 1 is out of range when one descriptor is declared, as
// counting starts at 0. An array nest of kMaxDepth inside the dictionary makes one level too many.
std::vector<MalformedCase> malformedCases() {
  auto ok = Bytes().u8(0x0B).u32(0).b;
  auto dict = [](std::vector<uint8_t> value) { return dictWith(value); };
  return {
      {"magic", [&] { auto f = frameBytes(0, 0, ok); f[0] = 'X'; return f; }(), "bad frame magic"},
      {"not even the start of a frame", {'G', 'E', 'T'}, "bad frame magic"},
      {"unknown flag", frameBytes(0x100, 0, ok), "unknown frame flags"},
      {"reply wanting a reply", frameBytes(kFrameIsReply | kFrameWantsReply, 0, ok), "a reply cannot want a reply"},
      {"hello with body", frameBytes(kFrameHello, 0, ok), "malformed hello frame"},
      {"empty message", frameBytes(0, 0, {}), "empty message"},
      {"length over the limit", frameBytes(0, 0, {}, 0, kMaxMessageSize + 1), "message too large"},
      {"too many descriptors", frameBytes(0, 0, ok, kMaxDescriptors + 1), "too many descriptors"},
      {"descriptors missing", frameBytes(0, 0, dict(Bytes().u8(0x0C).u32(0).b), 1), "descriptors missing"},
      {"not a dictionary", frameBytes(0, 0, Bytes().u8(0x03).u64(1).b), "a message must be a dictionary"},
      {"unknown tag", frameBytes(0, 0, dict({0x42})), "unknown value tag"},
      {"truncated number", frameBytes(0, 0, dict({0x03, 1, 2})), "truncated value"},
      {"truncated uuid", frameBytes(0, 0, dict({0x09, 1})), "truncated value"},
      {"string longer than the body", frameBytes(0, 0, dict(Bytes().u8(0x07).u32(100).u8('a').b)),
       "count larger than the bytes that follow"},
      {"huge array count", frameBytes(0, 0, dict(Bytes().u8(0x0A).u32(0xFFFFFFFF).u8(0).b)),
       "count larger than the bytes that follow"},
      {"huge dictionary count", frameBytes(0, 0, Bytes().u8(0x0B).u32(0x10000000).raw(std::vector<uint8_t>(40)).b),
       "count larger than the bytes that follow"},
      {"NUL in string", frameBytes(0, 0, dict(Bytes().u8(0x07).str(std::string("a\0b", 3)).b)),
       "string contains a NUL"},
      {"NUL in key", frameBytes(0, 0, Bytes().u8(0x0B).u32(1).str(std::string("k\0", 2)).u8(0).b),
       "key contains a NUL"},
      {"key twice", frameBytes(0, 0, Bytes().u8(0x0B).u32(2).str("k").u8(0).str("k").u8(1).b), "key appears twice"},
      {"trailing bytes", frameBytes(0, 0, Bytes().raw(ok).u8(0).b), "trailing bytes after the value"},
      {"nesting past the limit", frameBytes(0, 0, dict(nested(kMaxDepth))), "containers nested too deep"},
      {"descriptor out of range", frameBytes(0, 0, dict(Bytes().u8(0x0C).u32(1).b), 1),
       "descriptor index out of range", 1},
      {"descriptor named twice",
       frameBytes(0, 0, Bytes().u8(0x0B).u32(2).str("a").u8(0x0C).u32(0).str("b").u8(0x0E).u32(0).b, 1),
       "descriptor named twice", 1},
      {"descriptor not named", frameBytes(0, 0, ok, 1), "descriptor not named by the message", 1},
  };
}

TEST(DWQWire, MalformedFramesAreRefusedWithTheirReason) {
  for (auto& c : malformedCases()) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::vector<int> fds;
    for (int i = 0; i < c.fds; ++i) fds.push_back(dup(p[1]));
    // Closing the original leaves the assembler's duplicates as the last write ends, so the
    // end-of-file check below tells whether they were closed.
    close(p[1]);
    Decoded d = assemble(c.bytes, fds);
    EXPECT_EQ(d.result, FrameAssembler::Result::Malformed);
    EXPECT_EQ(d.error, c.error);
    EXPECT_FALSE(d.frame.body);
    // Whatever arrived with a refused frame is closed, not leaked.
    EXPECT_TRUE(pipeAtEOF(p[0]));
    close(p[0]);
  }
}

TEST(DWQWire, NestingUpToTheLimitDecodes) {
  // The body's dictionary is level 1, so 63 arrays inside it reach the limit.
  Decoded d = assemble(frameBytes(0, 0, dictWith(nested(kMaxDepth - 1))));
  EXPECT_EQ(d.result, FrameAssembler::Result::Frame) << d.error;
}

TEST(DWQWire, EncoderRefusesWhatExceedsTheBounds) {
  std::string error;
  EncodedFrame frame;

  Obj deep = own(dwq_dictionary_create(nullptr, nullptr, 0));
  // A borrowed pointer to the innermost container. Each `child` handle ends with its loop pass,
  // but the parent it was stored in keeps the array alive.
  dwq_object_t at = deep;
  // Starting at 1 counts the outer dictionary as the first level, so 63 arrays are added and the
  // depth is exactly 64. The array appended after the loop makes it 65.
  for (unsigned i = 1; i < kMaxDepth; ++i) {
    Obj child = own(dwq_array_create(nullptr, 0));
    if (dwq_get_type(at) == DWQ_TYPE_DICTIONARY)
      dwq_dictionary_set_value(at, "c", child);
    else
      dwq_array_append_value(at, child);
    at = child;
  }
  EXPECT_TRUE(encodeFrame(deep, 0, 0, frame, &error)) << error;
  Obj tooDeep = own(dwq_array_create(nullptr, 0));
  dwq_array_append_value(at, tooDeep);
  EXPECT_FALSE(encodeFrame(deep, 0, 0, frame, &error));
  EXPECT_EQ(error, "containers nested deeper than 64 levels");

  Obj many = own(dwq_dictionary_create(nullptr, nullptr, 0));
  // The `<=` makes 65 entries, one over the limit. Each duplicates descriptor 0, so the test needs
  // standard input to be open.
  for (unsigned i = 0; i <= kMaxDescriptors; ++i) dwq_dictionary_set_fd(many, std::to_string(i).c_str(), 0);
  EXPECT_FALSE(encodeFrame(many, 0, 0, frame, &error));
  EXPECT_EQ(error, "more than 64 descriptors");

  // The data alone fills the whole allowance of 67108864 bytes, so its tag, key and length fields
  // push the message over.
  std::vector<char> big(kMaxMessageSize);
  Obj large = own(dwq_dictionary_create(nullptr, nullptr, 0));
  dwq_dictionary_set_data(large, "d", big.data(), big.size());
  EXPECT_FALSE(encodeFrame(large, 0, 0, frame, &error));
  EXPECT_EQ(error, "message larger than 67108864 bytes");

  Obj notDictionary = own(dwq_int64_create(1));
  EXPECT_FALSE(encodeFrame(notDictionary, 0, 0, frame, &error));
  EXPECT_EQ(error, "a message must be a dictionary");
}

TEST(DWQWire, TooManyPendingDescriptorsAreRefusedAndClosed) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    FrameAssembler assembler;
    // The loop ends at the first refusal, which is not counted. With a limit of 64 per message,
    // 128 are accepted, so the process must be allowed to open that many.
    unsigned accepted = 0;
    while (assembler.addDescriptor(dup(p[1]))) ++accepted;
    EXPECT_EQ(accepted, 2 * kMaxDescriptors);
    close(p[1]);
    // The accepted duplicates are still open inside the assembler. The refused one has no other
    // owner, so the end of file after this scope also shows that the assembler closed it.
    EXPECT_FALSE(pipeAtEOF(p[0]));
  }
  // The assembler closed what it still held.
  EXPECT_TRUE(pipeAtEOF(p[0]));
  close(p[0]);
}

}  // namespace
