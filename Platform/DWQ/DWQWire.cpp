// The binary form of DWQ messages: encoder, decoder and frame assembler.
#include "DWQ/DWQWire.h"

#include "Values.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace dwq::wire {

namespace {

// Turns a message value into framed bytes plus a list of descriptor-bearing values, and rebuilds
// values from received bytes and descriptors. encodeFrame() reserves the header, lets Encoder walk
// the value recursively and fills the header in last; the bytes name descriptors by index. On
// receipt, prepare() supplies buffer space and addDescriptor() queues descriptors, then next()
// checks the header through parseHeader() and gives a complete body to decodeValue(). Encoder and
// Decoder must mirror each other tag by tag. A received descriptor belongs first to the assembler,
// then to the decoder, then to the value built from it.
constexpr uint8_t kMagic[4] = {'D', 'W', 'Q', '1'};
constexpr uint32_t kKnownFlags = kFrameWantsReply | kFrameIsReply | kFrameHello;
// The most an empty assembler keeps of its buffer.
constexpr size_t kRetainedBuffer = 256 * 1024;

// Each encoded value begins with one of these bytes, and both ends must agree on them, so
// renumbering one breaks exchange with a peer that has the old numbers. Null and the two booleans
// are complete in the tag alone. The decoder refuses an unknown tag, since nothing in the bytes
// tells how far to skip.
enum Tag : uint8_t {
  kTagNull = 0x00,
  kTagFalse = 0x01,
  kTagTrue = 0x02,
  kTagInt64 = 0x03,
  kTagUInt64 = 0x04,
  kTagDouble = 0x05,
  kTagDate = 0x06,
  kTagString = 0x07,
  kTagData = 0x08,
  kTagUUID = 0x09,
  kTagArray = 0x0A,
  kTagDictionary = 0x0B,
  kTagFD = 0x0C,
  kTagShmem = 0x0D,
  kTagPort = 0x0E,
  kTagEndpoint = 0x0F,
};

// Writes the lowest byte first whatever the machine's own byte order: a uint32_t of 0x0102 becomes
// 02 01 00 00. Widening to uint64_t keeps the shifts on an unsigned type.
template <class T>
void putLE(std::vector<uint8_t>& out, T value) {
  uint8_t bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

// The inverse of putLE(). It reads sizeof(T) bytes without a bounds check, so the caller must have
// made sure that they are there.
template <class T>
T getLE(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t(p[i]) << (8 * i);
  return static_cast<T>(v);
}

// ---- Encoding -------------------------------------------------------------------

class Encoder {
 public:
  Encoder(EncodedFrame& frame, std::string* error) : out_(frame.bytes), descriptors_(frame.descriptors), error_(error) {}

  // Appends the value and whatever it contains, and stops at the first failure with a false
  // result. What was appended up to then stays in the frame, which is therefore not usable after a
  // failure. `depth` counts the containers around this value; the message body itself is at 0.
  bool value(const Value* v, unsigned depth) {
    switch (v->kind()) {
      case Kind::Null: return tag(kTagNull);
      case Kind::Bool: return tag(static_cast<const Bool*>(v)->value() ? kTagTrue : kTagFalse);
      case Kind::Int64: return number(kTagInt64, static_cast<const Int64*>(v)->value());
      case Kind::UInt64: return number(kTagUInt64, static_cast<const UInt64*>(v)->value());
      case Kind::Double: {
        uint64_t bits;
        double d = static_cast<const Double*>(v)->value();
        // The bit pattern is copied rather than converted, so negative zero and NaN payloads
        // survive the trip.
        std::memcpy(&bits, &d, sizeof bits);
        return number(kTagDouble, bits);
      }
      case Kind::Date: return number(kTagDate, static_cast<const Date*>(v)->value());
      case Kind::String: return bytes(kTagString, static_cast<const String*>(v)->bytes());
      case Kind::Data: return bytes(kTagData, static_cast<const Data*>(v)->bytes());
      case Kind::UUID:
        tag(kTagUUID);
        out_.insert(out_.end(), static_cast<const UUID*>(v)->bytes(), static_cast<const UUID*>(v)->bytes() + 16);
        return fits();
      case Kind::Array: {
        // The depth is checked before recursing, which bounds the stack used here and keeps to the
        // limit that the decoder applies.
        if (!enter(depth)) return false;
        auto& items = static_cast<const Array*>(v)->items();
        tag(kTagArray);
        putLE<uint32_t>(out_, static_cast<uint32_t>(items.size()));
        for (auto& item : items)
          if (!value(item.get(), depth + 1)) return false;
        return fits();
      }
      case Kind::Dictionary: {
        if (!enter(depth)) return false;
        auto* d = static_cast<const Dictionary*>(v);
        tag(kTagDictionary);
        putLE<uint32_t>(out_, static_cast<uint32_t>(d->count()));
        for (auto& e : d->entries()) {
          putLE<uint32_t>(out_, static_cast<uint32_t>(e.key.size()));
          out_.insert(out_.end(), e.key.begin(), e.key.end());
          if (!fits() || !value(e.value.get(), depth + 1)) return false;
        }
        return fits();
      }
      case Kind::FD: return descriptor(kTagFD, v);
      case Kind::Port: return descriptor(kTagPort, v);
      case Kind::Endpoint: return descriptor(kTagEndpoint, v);
      case Kind::Shmem:
        if (!descriptor(kTagShmem, v)) return false;
        // These eight bytes are not measured here. A message body is a dictionary, so an enclosing
        // container's closing fits() counts them.
        putLE<uint64_t>(out_, static_cast<const Shmem*>(v)->length());
        return true;
      case Kind::Connection:
      case Kind::Error: return fail(std::string("a ") + typeOf(v->kind())->name + " cannot be sent");
    }
    return fail("unknown value");
  }

  // Offset of the body in the output. fits() subtracts it, so the size limit applies to the body
  // without the header, just as parseHeader() applies it to bodyLength.
  size_t bodyStart = 0;

 private:
  bool fail(std::string why) {
    if (error_) *error_ = std::move(why);
    return false;
  }
  // Checks what has been written plus `more` bytes still to come. Most callers append first and
  // check afterwards, so the output can briefly pass the limit by a small value or a key.
  bool fits(size_t more = 0) {
    return out_.size() - bodyStart + more <= kMaxMessageSize ||
           fail("message larger than " + std::to_string(kMaxMessageSize) + " bytes");
  }
  bool enter(unsigned depth) {
    return depth < kMaxDepth || fail("containers nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  bool tag(uint8_t t) {
    out_.push_back(t);
    return true;
  }
  template <class T>
  bool number(uint8_t t, T v) {
    tag(t);
    // Signed numbers travel as their two's complement bits: -1 is written as eight FF bytes, and
    // getLE<int64_t>() turns them back into -1.
    putLE<uint64_t>(out_, static_cast<uint64_t>(v));
    return fits();
  }
  bool bytes(uint8_t t, const std::string& s) {
    // Checked before copying, so that an oversized string or blob is refused without growing the
    // buffer. The 5 is one tag byte and four length bytes.
    if (!fits(5 + s.size())) return false;
    tag(t);
    putLE<uint32_t>(out_, static_cast<uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
    return fits();
  }
  bool descriptor(uint8_t t, const Value* v) {
    if (descriptors_.size() >= kMaxDescriptors)
      return fail("more than " + std::to_string(kMaxDescriptors) + " descriptors");
    tag(t);
    // The index is the value's position in the list, so it has to be written before the value is
    // added. A value that occurs twice in a message gets two entries and two indices, because the
    // decoder refuses an index named twice.
    putLE<uint32_t>(out_, static_cast<uint32_t>(descriptors_.size()));
    descriptors_.emplace_back(const_cast<Value*>(v));
    return fits();
  }

  std::vector<uint8_t>& out_;
  std::vector<kr::Ref<Value>>& descriptors_;
  std::string* error_;
};

// ---- Decoding -------------------------------------------------------------------

class Decoder {
 public:
  // From here on the decoder owns every descriptor passed in; taken_ records which ones have moved
  // on to a value.
  Decoder(const uint8_t* bytes, size_t size, const int* fds, size_t fdCount)
      : p_(bytes), end_(bytes + size), fds_(fds), fdCount_(fdCount), taken_(fdCount, false) {}

  // Closes whatever no value has claimed, on success and failure alike, so callers must not close
  // these descriptors themselves.
  ~Decoder() {
    for (size_t i = 0; i < fdCount_; ++i)
      if (!taken_[i]) ::close(fds_[i]);
  }

  // An owned value or null.
  Value* value(unsigned depth) {
    if (!need(1)) return nullptr;
    uint8_t t = *p_++;
    switch (t) {
      case kTagNull: return Null::shared();
      case kTagFalse: return Bool::shared(false);
      case kTagTrue: return Bool::shared(true);
      case kTagInt64: return need(8) ? new Int64(getLE<int64_t>(take(8))) : nullptr;
      case kTagUInt64: return need(8) ? new UInt64(getLE<uint64_t>(take(8))) : nullptr;
      case kTagDouble: {
        if (!need(8)) return nullptr;
        uint64_t bits = getLE<uint64_t>(take(8));
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return new Double(d);
      }
      case kTagDate: return need(8) ? new Date(getLE<int64_t>(take(8))) : nullptr;
      case kTagString: {
        std::string_view s;
        // Strings and dictionary keys may not contain a NUL; Data goes through blob() directly and
        // may hold any bytes.
        if (!text(s, "string contains a NUL")) return nullptr;
        return new String(s);
      }
      case kTagData: {
        std::string_view s;
        if (!blob(s)) return nullptr;
        return new Data(s);
      }
      case kTagUUID: return need(16) ? new UUID(take(16)) : nullptr;
      case kTagArray: return array(depth);
      case kTagDictionary: return dictionary(depth);
      case kTagFD: return descriptor<FD>();
      case kTagPort: return descriptor<Port>();
      case kTagEndpoint: return descriptor<Endpoint>();
      case kTagShmem: {
        uint32_t index;
        if (!descriptorIndex(index) || !need(8)) return nullptr;
        uint64_t length = getLE<uint64_t>(take(8));
        return new Shmem(claim(index), length);
      }
      default: return fail("unknown value tag");
    }
  }

  bool atEnd() const noexcept { return p_ == end_; }
  bool allDescriptorsUsed() const noexcept {
    for (size_t i = 0; i < fdCount_; ++i)
      if (!taken_[i]) return false;
    return true;
  }
  const char* error = nullptr;

 private:
  Value* fail(const char* why) {
    // Keeps the first reason, which is the one nearest the malformed bytes.
    if (!error) error = why;
    return nullptr;
  }
  bool need(size_t n) {
    // Compares lengths instead of computing p_ + n, which could point past the end of the input.
    if (size_t(end_ - p_) >= n) return true;
    fail("truncated value");
    return false;
  }
  // Advances without checking. Each caller must first have had need() or count() confirm that n
  // bytes remain.
  const uint8_t* take(size_t n) {
    const uint8_t* at = p_;
    p_ += n;
    return at;
  }
  bool count(uint32_t& n, size_t minimumEach) {
    if (!need(4)) return false;
    n = getLE<uint32_t>(take(4));
    // Each element takes at least `minimumEach` bytes: a count beyond what
    // remains is malformed, and reserving for it never over-allocates.
    if (n > size_t(end_ - p_) / minimumEach) {
      fail("count larger than the bytes that follow");
      return false;
    }
    return true;
  }
  // The view points into the input rather than copying it, so it is valid only while the input
  // bytes are.
  bool blob(std::string_view& out) {
    uint32_t n;
    if (!count(n, 1)) return false;
    out = std::string_view(reinterpret_cast<const char*>(take(n)), n);
    return true;
  }
  bool text(std::string_view& out, const char* nulError) {
    if (!blob(out)) return false;
    if (out.find('\0') != std::string_view::npos) {
      fail(nulError);
      return false;
    }
    return true;
  }
  bool enter(unsigned depth) {
    if (depth < kMaxDepth) return true;
    fail("containers nested too deep");
    return false;
  }
  Value* array(unsigned depth) {
    uint32_t n;
    if (!enter(depth) || !count(n, 1)) return nullptr;
    auto* array = new Array();
    // Owned from the start, so that an early return frees the half-built array together with the
    // items already decoded into it.
    ValueRef a = adoptValue(array);
    auto* items = &array->items();
    items->reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      Value* v = value(depth + 1);
      if (!v) return nullptr;
      items->push_back(adoptValue(v));
    }
    return a.leak();
  }
  Value* dictionary(unsigned depth) {
    uint32_t n;
    // An entry takes at least five bytes: four for the key's length and one for the value's tag.
    // With 12 bytes left, a count of 3 is refused, because 12 / 5 gives 2.
    if (!enter(depth) || !count(n, 5)) return nullptr;
    auto ref = adoptValue(new Dictionary());
    auto* d = static_cast<Dictionary*>(ref.get());
    d->reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      std::string_view key;
      if (!text(key, "key contains a NUL")) return nullptr;
      Value* v = value(depth + 1);
      if (!v) return nullptr;
      // A repeated key makes the whole message malformed, so which of two values counts can never
      // depend on the reader.
      if (!d->set(key, adoptValue(v), true)) return fail("key appears twice");
    }
    return ref.leak();
  }
  // Reads and checks a descriptor index. The descriptor stays the
  // decoder's — closed with the others if decoding fails — until claim()
  // hands it to the value built for it, so a value cut short after its
  // index leaks nothing.
  bool descriptorIndex(uint32_t& index) {
    if (!need(4)) return false;
    index = getLE<uint32_t>(take(4));
    if (index >= fdCount_) {
      fail("descriptor index out of range");
      return false;
    }
    if (taken_[index]) {
      fail("descriptor named twice");
      return false;
    }
    return true;
  }
  int claim(uint32_t index) noexcept {
    taken_[index] = true;
    return fds_[index];
  }
  template <class T>
  Value* descriptor() {
    uint32_t index;
    return descriptorIndex(index) ? new T(claim(index)) : nullptr;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  const int* fds_;
  size_t fdCount_;
  std::vector<bool> taken_;
};

}  // namespace

// Replaces the contents of `out`. Only a hello may go without a body; any other body must be a
// dictionary. After a false result `out` may hold part of a frame and must not be sent.
bool encodeFrame(dwq_object_t body, uint32_t flags, uint64_t id, EncodedFrame& out, std::string* error) {
  out.bytes.clear();
  out.descriptors.clear();
  out.bytes.resize(kHeaderSize);
  Encoder encoder(out, error);
  encoder.bodyStart = kHeaderSize;
  if (body) {
    if (body->kind() != Kind::Dictionary) {
      if (error) *error = "a message must be a dictionary";
      return false;
    }
    if (!encoder.value(body, 0)) return false;
  } else if (!(flags & kFrameHello)) {
    if (error) *error = "a message must be a dictionary";
    return false;
  }
  // Taken only now, since appending the body may have moved the buffer. The length and descriptor
  // count are also not known until the body is encoded.
  uint8_t* h = out.bytes.data();
  std::memcpy(h, kMagic, 4);
  auto store = [](uint8_t* at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
  };
  store(h + 4, flags, 4);
  store(h + 8, id, 8);
  store(h + 16, out.bytes.size() - kHeaderSize, 4);
  store(h + 20, out.descriptors.size(), 4);
  return true;
}

// Gives -1 for a value that carries no descriptor.
int descriptorOf(dwq_object_t value) noexcept {
  auto* v = valueAs<DescriptorValue>(value);
  return v ? v->fd() : -1;
}

// Needs kHeaderSize readable bytes. Sizes and counts are checked from the header alone, so an
// oversized frame is refused before its body is collected. `out` may already be filled in when the
// result is false.
bool parseHeader(const uint8_t* bytes, Header& out, const char** error) noexcept {
  auto bad = [&](const char* why) {
    if (error) *error = why;
    return false;
  };
  if (std::memcmp(bytes, kMagic, 4) != 0) return bad("bad frame magic");
  out.flags = getLE<uint32_t>(bytes + 4);
  out.id = getLE<uint64_t>(bytes + 8);
  out.bodyLength = getLE<uint32_t>(bytes + 16);
  out.descriptorCount = getLE<uint32_t>(bytes + 20);
  if (out.flags & ~kKnownFlags) return bad("unknown frame flags");
  if ((out.flags & kFrameWantsReply) && (out.flags & kFrameIsReply)) return bad("a reply cannot want a reply");
  if (out.flags & kFrameHello) {
    // A hello must be exactly that: no other flag, no body and no descriptors.
    if (out.flags != kFrameHello || out.bodyLength || out.descriptorCount) return bad("malformed hello frame");
    return true;
  }
  if (out.bodyLength == 0) return bad("empty message");
  if (out.bodyLength > kMaxMessageSize) return bad("message too large");
  if (out.descriptorCount > kMaxDescriptors) return bad("too many descriptors");
  return true;
}

// Takes over the descriptors whatever the outcome and returns an owned value, or null with a
// reason in `error`. The value must use up the bytes exactly and name every descriptor; otherwise
// it is dropped, which releases the descriptors it had claimed.
dwq_object_t decodeValue(const uint8_t* bytes, size_t size, const int* fds, size_t fdCount, const char** error) {
  Decoder decoder(bytes, size, fds, fdCount);
  ValueRef root = adoptValue(decoder.value(0));
  if (root && !decoder.atEnd()) {
    root.reset();
    decoder.error = "trailing bytes after the value";
  }
  if (root && !decoder.allDescriptorsUsed()) {
    root.reset();
    decoder.error = "descriptor not named by the message";
  }
  if (!root && error) *error = decoder.error ? decoder.error : "malformed value";
  return root.leak();
}

FrameAssembler::~FrameAssembler() { discard(); }

void FrameAssembler::discard() noexcept {
  // Starts at fdBegin_: the descriptors before it were handed to a decoder, and closing their
  // numbers again could hit unrelated files.
  for (size_t i = fdBegin_; i < fds_.size(); ++i) ::close(fds_[i]);
  fds_ = {};
  fdBegin_ = 0;
  buffer_ = {};
  begin_ = end_ = 0;
}

// Returns where the next read may write, with room for at least `minimum` bytes. The pointer holds
// only until the buffer is next moved or resized.
uint8_t* FrameAssembler::prepare(size_t minimum, size_t* available) {
  if (buffer_.size() - end_ < minimum) {
    // Moving the unread bytes to the front may free enough room without growing. It also makes
    // begin_ 0, which the size calculation below relies on.
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() - end_ < minimum) {
      size_t size = buffer_.size() ? buffer_.size() : minimum;
      while (size - end_ < minimum) size *= 2;
      // No more than the frame being assembled needs, and the read after it.
      Header header;
      if (peek(header, nullptr) == Result::Frame) {
        size_t enough = kHeaderSize + size_t(header.bodyLength) + minimum;
        // For example, with 65536 bytes held, a minimum of 4096 and a frame of 70000 bytes
        // including its header, doubling gives 131072 but 74096 is enough. The max() keeps room
        // for the read even when the buffer already holds more than this frame.
        if (size > enough) size = std::max(enough, end_ + minimum);
      }
      buffer_.resize(size);
    }
  }
  if (available) *available = buffer_.size() - end_;
  return buffer_.data() + end_;
}

// Takes ownership of fd in either case: it is queued, or closed when too many are already waiting
// for their frames.
bool FrameAssembler::addDescriptor(int fd) {
  if (pendingDescriptors() >= 2 * kMaxDescriptors) {
    ::close(fd);
    return false;
  }
  fds_.push_back(fd);
  return true;
}

// Looks at the next header without consuming anything, so it can be repeated as more bytes arrive.
// `header` is meaningful only when the result is Frame.
FrameAssembler::Result FrameAssembler::peek(Header& header, const char** error) const {
  size_t have = end_ - begin_;
  if (have < kHeaderSize) {
    // A stream that does not even begin like a frame is refused at once,
    // not waited on.
    if (have && std::memcmp(buffer_.data() + begin_, kMagic, have < 4 ? have : 4) != 0) {
      if (error) *error = "bad frame magic";
      return Result::Malformed;
    }
    return Result::NeedMore;
  }
  return parseHeader(buffer_.data() + begin_, header, error) ? Result::Frame : Result::Malformed;
}

FrameAssembler::Result FrameAssembler::next(Frame& frame, const char** error) {
  Header header;
  if (Result peeked = peek(header, error); peeked != Result::Frame) return peeked;
  size_t have = end_ - begin_;
  size_t total = kHeaderSize + header.bodyLength;
  if (have < total) return Result::NeedMore;
  // Descriptors travel with a frame's first bytes, so a complete frame has
  // all of its own.
  if (header.descriptorCount > pendingDescriptors()) {
    if (error) *error = "descriptors missing";
    return Result::Malformed;
  }
  frame.header = header;
  frame.body.reset();
  if (!(header.flags & kFrameHello)) {
    const int* fds = fds_.data() + fdBegin_;
    // Moved on before decoding, because decodeValue() owns these descriptors even when it fails;
    // discard() would otherwise close them a second time.
    fdBegin_ += header.descriptorCount;
    const char* why = nullptr;
    frame.body = adoptValue(decodeValue(buffer_.data() + begin_ + kHeaderSize, header.bodyLength, fds,
                                        header.descriptorCount, &why));
    if (!frame.body || frame.body->kind() != Kind::Dictionary) {
      if (error) *error = frame.body ? "a message must be a dictionary" : why;
      frame.body.reset();
      return Result::Malformed;
    }
  }
  begin_ += total;
  if (begin_ == end_) {
    // With nothing unread, the next read can use the whole buffer without a move.
    begin_ = end_ = 0;
    // Give back what a large message needed.
    if (buffer_.size() > kRetainedBuffer) {
      // A buffer above 256 KiB drops to 64 KiB; a smaller one is kept, so ordinary traffic does
      // not reallocate for each message.
      buffer_.resize(kRetainedBuffer / 4);
      buffer_.shrink_to_fit();
    }
  }
  // Erasing shifts the descriptors still waiting, so it is put off until none wait or the used-up
  // part has grown past kMaxDescriptors.
  if (fdBegin_ == fds_.size() || fdBegin_ > kMaxDescriptors) {
    fds_.erase(fds_.begin(), fds_.begin() + static_cast<ptrdiff_t>(fdBegin_));
    fdBegin_ = 0;
  }
  return Result::Frame;
}

}  // namespace dwq::wire
