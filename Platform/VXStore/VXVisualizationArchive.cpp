// The visualization archive: writing a visualizer's catalog and units as
// length-prefixed records, and reading them back defensively. The format is
// described in VXStore/VXVisualizationArchive.h.
#include "VXStore/VXVisualizationArchive.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZPOSIXError.h"
#include "VXStore/VXStoreTable.h"
#include "VXStore/VXVisualizer.h"

namespace {

// A stream starts with these four bytes and a 32-bit version. Records follow, each a kind byte, a
// 32-bit payload length and the payload: the catalog record, then unit records, then an empty end
// record that marks the archive as complete.
constexpr char kMagic[4] = {'V', 'X', 'V', 'Z'};
constexpr uint32_t kVersion = 1;
// These numbers, like the bits and tags below, are stored in archives: changing one breaks the
// reading of archives already written.
enum : uint8_t { kCatalogRecord = 1, kUnitRecord = 2, kEndRecord = 3 };
enum : uint8_t { kHasSummary = 1, kHasDescription = 2 };
enum : uint8_t { kString = 1, kUnsigned = 2, kSigned = 3, kDouble = 4, kURL = 5, kBoolean = 6 };
// Bytes read from the stream at a time: memory grows with what arrives,
// never with a length the archive claims.
constexpr size_t kReadChunk = 64 * 1024;

// Emits the low n bytes of v, least significant first, whatever the host's byte order: put32 of
// 0x01020304 appends 04 03 02 01.
void putLittle(std::string& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out += char((v >> (8 * i)) & 0xFF);
}
void put32(std::string& out, uint32_t v) { putLittle(out, v, 4); }
void put64(std::string& out, uint64_t v) { putLittle(out, v, 8); }
void putString(std::string& out, std::string_view s) {
  put32(out, uint32_t(s.size()));
  out.append(s);
}

// A bounds-checked reader over one record's payload.
struct Cursor {
  const uint8_t* p;
  size_t left;
  // Failure is sticky: once this is false, take refuses even zero bytes and numbers read as 0.
  // Callers can thus read several fields in a row and test ok once.
  bool ok = true;

  // Only checks; the callers then move p and left together. Comparing n with left keeps a huge
  // length from carrying the pointer past the payload.
  bool take(size_t n) {
    if (!ok || n > left) return ok = false;
    return true;
  }
  uint8_t u8() {
    if (!take(1)) return 0;
    --left;
    return *p++;
  }
  // A little-endian number of n bytes.
  uint64_t little(size_t n) {
    if (!take(n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
    p += n, left -= n;
    return v;
  }
  uint32_t u32() { return uint32_t(little(4)); }
  uint64_t u64() { return little(8); }
  // A string of valid UTF-8, or null (and the cursor failed).
  kr::Ref<KRStringRef> string() {
    // If the length itself is cut short, n is 0 but ok is already false, so take(0) still refuses
    // and no empty string is made up.
    const uint32_t n = u32();
    if (!take(n)) return nullptr;
    kr::Ref<KRStringRef> s = kr::makeString(std::string_view(reinterpret_cast<const char*>(p), n));
    p += n, left -= n;
    if (!s) ok = false;
    return s;
  }
};

void appendValue(std::string& out, KRTypeRef value) {
  const KRTypeID type = KRGetTypeID(value);
  if (type == KRStringGetTypeID()) {
    out += char(kString);
    putString(out, kr::utf8(static_cast<KRStringRef>(value)));
  } else if (type == KRBooleanGetTypeID()) {
    out += char(kBoolean);
    out += char(KRBooleanGetValue(static_cast<KRBooleanRef>(value)) ? 1 : 0);
  } else if (type == KRNumberGetTypeID()) {
    auto number = static_cast<KRNumberRef>(value);
    uint64_t u = 0;
    if (KRNumberIsFloatType(number)) {
      double d = 0;
      KRNumberGetValue(number, kKRNumberDoubleType, &d);
      uint64_t bits;
      // Stores the bit pattern, so the exact double comes back, negative zero and infinities
      // included; 1.0 is stored as 0x3FF0000000000000.
      std::memcpy(&bits, &d, sizeof bits);
      out += char(kDouble);
      put64(out, bits);
    } else if (KRNumberGetType(number) == kKRNumberSInt128Type && _KRNumberGetUInt64Value(number, &u)) {
      out += char(kUnsigned);
      put64(out, u);
    } else {
      int64_t s = 0;
      KRNumberGetValue(number, kKRNumberSInt64Type, &s);
      out += char(kSigned);
      put64(out, uint64_t(s));
    }
  } else if (type == KRURLGetTypeID()) {
    out += char(kURL);
    putString(out, kr::utf8(KRURLGetString(static_cast<KRURLRef>(value))));
  } else {
    // A type without a tag of its own is archived as its description, so it is read back as a
    // plain string.
    kr::Ref<KRStringRef> description = kr::adopt(KRCopyDescription(value));
    out += char(kString);
    putString(out, kr::utf8(description.get()));
  }
}

// Null covers a short payload and also a value that cannot be built. An unknown tag or a boolean
// byte of 2 leaves in.ok true, so readText tests the value as well as the cursor.
kr::Ref<KRTypeRef> readValue(Cursor& in) {
  switch (in.u8()) {
    case kString: {
      kr::Ref<KRStringRef> s = in.string();
      return s ? kr::Ref<KRTypeRef>(s.get()) : nullptr;
    }
    case kUnsigned: {
      const uint64_t v = in.u64();
      return in.ok ? kr::Ref<KRTypeRef>(kr::adopt(_KRNumberCreateWithUInt64(nullptr, v)).get()) : nullptr;
    }
    case kSigned: {
      const auto v = int64_t(in.u64());
      return in.ok ? kr::Ref<KRTypeRef>(kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &v)).get()) : nullptr;
    }
    case kDouble: {
      const uint64_t bits = in.u64();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return in.ok ? kr::Ref<KRTypeRef>(kr::adopt(KRNumberCreate(nullptr, kKRNumberDoubleType, &d)).get()) : nullptr;
    }
    case kURL: {
      kr::Ref<KRStringRef> s = in.string();
      if (!s) return nullptr;
      kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, s.get(), nullptr));
      return url ? kr::Ref<KRTypeRef>(url.get()) : nullptr;
    }
    case kBoolean: {
      const uint8_t b = in.u8();
      if (!in.ok || b > 1) return nullptr;
      return kr::Ref<KRTypeRef>(b ? kKRBooleanTrue : kKRBooleanFalse);
    }
    default: return nullptr;
  }
}

// Mirrors _VXAppendArchivedText: the string, the attribute count, then location, length, name and
// value for each attribute. One bad attribute rejects the whole text.
kr::Ref<RZMutableAttributedString> readText(Cursor& in) {
  kr::Ref<KRStringRef> s = in.string();
  if (!s) return nullptr;
  kr::Ref<RZMutableAttributedString> text = RZMutableAttributedString::createWithString(s.get());
  // The 14 bytes are location 4, length 4, an empty name's length 4, a value tag 1 and a boolean
  // 1. With 28 bytes left, a count of 3 is refused before the loop starts.
  const uint32_t count = in.u32();
  // Each attribute takes at least 14 bytes: a count beyond the payload is damage.
  if (!in.ok || count > in.left / 14) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t location = in.u32(), length = in.u32();
    kr::Ref<KRStringRef> name = in.string();
    kr::Ref<KRTypeRef> value = name ? readValue(in) : nullptr;
    // The location is tested first so that the subtraction cannot wrap. A sum could wrap too: in a
    // text of length 10, location 4 plus length 0xFFFFFFFF is 3 in 32 bits, whereas the comparison
    // with the remaining 6 refuses it.
    if (!in.ok || !value || length == 0 || location > uint32_t(text->length()) ||
        length > uint32_t(text->length()) - location)
      return nullptr;
    text->addAttribute(name.get(), value.get(), KRRangeMake(location, length));
  }
  return text;
}

kr::Ref<const RZError> formatError(const char* what, uint64_t offset) {
  char text[128];
  std::snprintf(text, sizeof text, "The visualization archive is damaged at offset %llu: %s.",
                static_cast<unsigned long long>(offset), what);
  return RZError::errorWithDomain(RZOSStatusErrorDomain, kVXStoreErrBadFormat, text);
}

kr::Ref<const RZError> streamError(const char* what) {
  return RZError::errorWithDomain(RZOSStatusErrorDomain, kVXStoreErrParam, what);
}

// Reads up to n bytes into out (appending); answers the bytes read.
size_t readUpTo(FILE* in, std::string& out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const size_t want = std::min(kReadChunk, n - got);
    const size_t at = out.size();
    out.resize(at + want);
    const size_t r = std::fread(out.data() + at, 1, want, in);
    // Cuts the buffer back to what fread delivered, so that after a short read out holds no filler
    // bytes.
    out.resize(at + r);
    got += r;
    if (r < want) break;
  }
  return got;
}

}  // namespace

// Null and empty text both become an empty string and a zero count, eight zero bytes in all. They
// cannot be told apart afterwards, which is why writeUnit records the presence of a description
// separately.
void _VXAppendArchivedText(std::string& out, const RZMutableAttributedString* text) {
  putString(out, text ? text->utf8() : std::string_view());
  // The count is known only after the enumeration, which skips null values, so zeros hold its
  // place until the end. An offset is kept, not a pointer, because appending may move the string's
  // storage.
  const size_t countAt = out.size();
  put32(out, 0);
  if (!text || text->length() == 0) return;
  uint32_t count = 0;
  text->enumerateAttributes(KRRangeMake(0, text->length()), [&](KRStringRef name, KRTypeRef value, KRRange range, bool*) {
    if (!value) return;
    put32(out, uint32_t(range.location));
    put32(out, uint32_t(range.length));
    putString(out, kr::utf8(name));
    appendValue(out, value);
    ++count;
  });
  for (int i = 0; i < 4; ++i) out[countAt + i] = char((count >> (8 * i)) & 0xFF);
}

// Answers the bytes consumed, so bytes after the text are allowed. 0 means failure and cannot be
// mistaken for success, since even an empty text takes eight bytes. On failure *text is left as it
// was.
size_t _VXReadArchivedText(const uint8_t* bytes, size_t size, kr::Ref<RZMutableAttributedString>* text) {
  Cursor in{bytes, size};
  kr::Ref<RZMutableAttributedString> read = readText(in);
  if (!read || !in.ok) return 0;
  if (text) *text = read;
  return size - in.left;
}

// ---- Writing --------------------------------------------------------------------------

_VXVisualizationArchiver::_VXVisualizationArchiver(_VXVisualizer* visualizer, FILE* out, bool closeWhenDone)
    : visualizer_(visualizer), out_(out), closeWhenDone_(closeWhenDone) {}

// Writes no end record: an archive dropped without finishWriting is reported by the reader as
// ending early.
_VXVisualizationArchiver::~_VXVisualizationArchiver() { close(); }

// Clearing out_ makes a second call do nothing, so finishWriting followed by the destructor closes
// the stream once. It also makes later writeRecord calls fail.
void _VXVisualizationArchiver::close() {
  if (closeWhenDone_ && out_) std::fclose(out_);
  out_ = nullptr;
}

std::unique_ptr<_VXVisualizationArchiver> _VXVisualizationArchiver::initWithVisualizer(_VXVisualizer* visualizer,
                                                                                     FILE* out, bool closeWhenDone,
                                                                                     kr::Ref<const RZError>* error) {
  if (!visualizer || !out) {
    if (error) *error = streamError("An archiver needs a visualizer and a stream.");
    return nullptr;
  }
  // From here the archiver closes the stream if closeWhenDone is set, even on the failed return
  // below. The return above leaves it open.
  std::unique_ptr<_VXVisualizationArchiver> archiver(new _VXVisualizationArchiver(visualizer, out, closeWhenDone));
  std::string head(kMagic, sizeof kMagic);
  put32(head, kVersion);
  VXStoreRef store = visualizer->store();
  const VXStoreTableID catalog = _VXStoreGetCatalogTable(store);
  std::string payload;
  put32(payload, catalog);
  bool ok = std::fwrite(head.data(), 1, head.size(), out) == head.size() && archiver->writeRecord(kCatalogRecord, payload);
  // The catalog's units: one per table, in the store's order.
  if (ok) {
    _VXStoreEnumerateTables(store, [&](VXStoreTableID table, const char*, bool* stop) {
      if (!archiver->writeUnit(catalog, table, false)) ok = false, *stop = true;
    });
  }
  if (!ok) {
    // errno is read before the return destroys the archiver, whose fclose could change it. EIO is
    // used when errno is zero.
    if (error) *error = RZError::errorWithDomain(RZPOSIXErrorDomain, RZPOSIXErrorFromLinuxErrno(errno ? errno : EIO), "Writing the archive failed.");
    return nullptr;
  }
  return archiver;
}

// A failure latches: after a partly written record the stream is out of step, so later calls write
// nothing and answer false.
bool _VXVisualizationArchiver::writeRecord(uint8_t kind, const std::string& payload) {
  if (failed_ || !out_) return false;
  std::string head(1, char(kind));
  put32(head, uint32_t(payload.size()));
  if (std::fwrite(head.data(), 1, head.size(), out_) != head.size() ||
      std::fwrite(payload.data(), 1, payload.size(), out_) != payload.size())
    failed_ = true;
  return !failed_;
}

// Answers false only when writing fails; a unit filtered out counts as success. The description is
// made first because the predicate is tested on its plain text, which spares making summaries for
// rejected units.
bool _VXVisualizationArchiver::writeUnit(VXStoreTableID table, VXStoreUnitID unit, bool filtered) {
  kr::Ref<RZMutableAttributedString> description = visualizer_->descriptionOfUnit(unit, table);
  // A unit that is not described is not archived (the catalog's units are
  // always: their summaries name the tables).
  if (filtered && !description) return true;
  if (filtered && predicate_) {
    kr::Ref<KRStringRef> plain = description->string();
    if (!predicate_->evaluateWithObject(plain.get())) return true;
  }
  kr::Ref<KRStringRef> summary = visualizer_->summaryOfUnit(unit, table);
  std::string payload;
  put32(payload, table);
  put32(payload, unit);
  payload += char((summary ? kHasSummary : 0) | (description ? kHasDescription : 0));
  if (summary) putString(payload, kr::utf8(summary.get()));
  if (description) _VXAppendArchivedText(payload, description.get());
  return writeRecord(kUnitRecord, payload);
}

// The block also runs for units that were filtered out. Its stop flag ends the walk early with a
// true result, while a write failure ends it with false, before the block is called for that unit.
bool _VXVisualizationArchiver::writeAllUnitsInTable(VXStoreTableID table,
                                                    const std::function<void(VXStoreUnitID, bool*)>& block) {
  bool ok = !failed_ && !finished_;
  if (!ok) return false;
  _VXStoreEnumerateUnits(visualizer_->store(), table, [&](VXStoreUnitID unit, const void*, uint32_t, bool* stop) {
    if (!writeUnit(table, unit, true)) {
      ok = false;
      *stop = true;
      return;
    }
    if (block) block(unit, stop);
  });
  return ok;
}

// Only the first call writes; later calls report the outcome again. After an earlier failure the
// end record is withheld, so the archive stays recognisably incomplete.
bool _VXVisualizationArchiver::finishWriting(kr::Ref<const RZError>* error) {
  if (!finished_) {
    finished_ = true;
    writeRecord(kEndRecord, {});
    // Flushing before the close brings out errors on buffered bytes while they can still be
    // reported.
    if (out_ && std::fflush(out_) != 0) failed_ = true;
    close();
  }
  if (failed_ && error) *error = RZError::errorWithDomain(RZPOSIXErrorDomain, RZPOSIXErrorFromLinuxErrno(errno ? errno : EIO), "Writing the archive failed.");
  return !failed_;
}

// ---- Reading --------------------------------------------------------------------------

std::unique_ptr<_VXVisualizationUnarchiver> _VXVisualizationUnarchiver::initForReadingWithFileHandle(
    FILE* in, bool closeWhenDone, _VXVisualizationUnarchiverDelegate* delegate, kr::Ref<const RZError>* error) {
  if (!in || !delegate) {
    if (error) *error = streamError("An unarchiver needs a stream and a delegate.");
    return nullptr;
  }
  return std::unique_ptr<_VXVisualizationUnarchiver>(new _VXVisualizationUnarchiver(in, closeWhenDone, delegate));
}

_VXVisualizationUnarchiver::~_VXVisualizationUnarchiver() {
  if (closeWhenDone_ && in_) std::fclose(in_);
}

// Checks each record fully before handing it to the delegate, one at a time, so units ahead of a
// damaged record have already been delivered when the error comes. A delegate that answers false
// ends the reading with a true result.
bool _VXVisualizationUnarchiver::readAllUnitsReturningError(kr::Ref<const RZError>* error) {
  auto fail = [&](kr::Ref<const RZError> e) {
    if (error) *error = std::move(e);
    return false;
  };
  std::string buffer;
  uint64_t offset = 0;
  if (readUpTo(in_, buffer, 8) < 8 || std::memcmp(buffer.data(), kMagic, 4) != 0)
    return fail(formatError("not a visualization archive", 0));
  Cursor head{reinterpret_cast<const uint8_t*>(buffer.data()) + 4, 4};
  if (head.u32() != kVersion) return fail(formatError("an archive of another version", 4));
  offset = 8;
  // Keeps the order: at most one catalog record, and it must come before the first unit record.
  bool sawCatalog = false;
  for (;;) {
    buffer.clear();
    if (readUpTo(in_, buffer, 5) < 5) {
      if (std::ferror(in_)) return fail(streamError("Reading the archive failed."));
      return fail(formatError("the archive ends without its end record", offset));
    }
    Cursor record{reinterpret_cast<const uint8_t*>(buffer.data()), 5};
    const uint8_t kind = record.u8();
    const uint32_t length = record.u32();
    buffer.clear();
    if (readUpTo(in_, buffer, length) < length) {
      if (std::ferror(in_)) return fail(streamError("Reading the archive failed."));
      return fail(formatError("a record is cut short", offset));
    }
    Cursor in{reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size()};
    switch (kind) {
      case kEndRecord:
        if (length != 0) return fail(formatError("the end record is not empty", offset));
        return true;
      case kCatalogRecord: {
        const uint32_t catalog = in.u32();
        if (!in.ok || in.left != 0 || sawCatalog) return fail(formatError("a damaged catalog record", offset));
        sawCatalog = true;
        if (!delegate_->visualizationUnarchiverDidReadCatalog(catalog)) return true;
        break;
      }
      case kUnitRecord: {
        const uint32_t table = in.u32(), unit = in.u32();
        const uint8_t presence = in.u8();
        kr::Ref<KRStringRef> summary;
        kr::Ref<RZMutableAttributedString> description;
        // An unknown presence bit, such as 4, would announce a field whose layout is not known
        // here, so the record is refused.
        if (in.ok && (presence & ~(kHasSummary | kHasDescription)) == 0) {
          if (presence & kHasSummary) summary = in.string();
          if (in.ok && (presence & kHasDescription)) description = readText(in);
        } else {
          in.ok = false;
        }
        // A presence bit with a null text is tested apart from the cursor, because readText can
        // fail with in.ok still true. Leftover bytes count as damage too.
        if (!in.ok || in.left != 0 || ((presence & kHasSummary) && !summary) ||
            ((presence & kHasDescription) && !description) || !sawCatalog)
          return fail(formatError("a damaged unit record", offset));
        if (!delegate_->visualizationUnarchiverDidReadUnit(unit, table, summary.get(), description.get())) return true;
        break;
      }
      default: return fail(formatError("a record of an unknown kind", offset));
    }
    // Five bytes of record head plus the payload: the catalog record at offset 8 has a 4-byte
    // payload, so the next record starts at 17. The cast keeps lengths near the 32-bit limit from
    // wrapping.
    offset += 5 + uint64_t(length);
  }
}
