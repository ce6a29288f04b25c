// QBPlistHint.cpp — reading single values out of stored property-list data,
// by a filtered parse of the requested top-level entries, and the hint that
// remembers keys and values between reads.
#include "tables/QBPlistHint.h"

#include <string>
#include <vector>

#include "Kelvane/KRBinaryPropertyListView.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Quaybell/base/QBLogging.h"
#include "tables/QBPlist.h"

// Reads chosen top-level values out of stored property-list data without decoding the rest where
// it can. _QBPlistDataGetHint indexes the keys of one datum, in place when its layout allows and
// otherwise as a key set from the reader. A lookup then asks the hint for a complete dictionary,
// next for a cached value, next whether the key exists at all, and only what remains is read from
// the data. Values read are cached in the hint under the stored form of their key, which is the
// compacted form for compacted data. A hint holds object numbers and not the data, so it must be
// used with the datum it was made from.
RZ_REGISTER_CLASS(_QBPlistHint, RZObject);

// With null keys the set stays null and holdsKey answers false for everything. The copy shields
// the hint from later changes to the caller's set; compacted says which form the keys are in.
kr::Ref<_QBPlistHint> _QBPlistHint::initWithKeys(KRSetRef keys, bool compacted) {
  kr::Ref<_QBPlistHint> hint = kr::Ref<_QBPlistHint>::adopt(new _QBPlistHint());
  if (keys) hint->keys_ = kr::adopt(KRSetCreateCopy(nullptr, keys));
  hint->keysAreCompacted_ = compacted;
  return hint;
}

// The 32-bit FNV-1a hash, which relies on unsigned wraparound. The cast matters for bytes from
// 0x80 up: a signed char would be sign-extended and disturb the upper bits.
uint32_t _QBPlistHint::hashOf(std::string_view text) noexcept {
  uint32_t hash = 2166136261u;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

namespace {

// Appends the UTF-8 form of big-endian UTF-16 text, as the reader converts
// it; false for text it might read otherwise (an unpaired surrogate, a
// leading byte-order mark), which the reader's key set then decides.
bool appendUTF16(std::string& out, const uint8_t* bytes, size_t units) {
  // Puts each unit together from single bytes, so neither alignment nor the host's byte order
  // matters: 0x20 0xAC gives 0x20AC.
  const auto unitAt = [&](size_t i) { return uint32_t(bytes[2 * i]) << 8 | bytes[2 * i + 1]; };
  if (units && unitAt(0) == 0xFEFF) return false;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = unitAt(i);
    // A low surrogate met here has no high one before it, since a valid pair is consumed whole
    // below.
    if (c >= 0xDC00 && c <= 0xDFFF) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units) return false;
      const uint32_t low = unitAt(i + 1);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // For the pair D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      // Skips the low half; otherwise the next round would see it as unpaired and refuse the text.
      ++i;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | c >> 6);
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Three bytes: 0x20AC becomes E2 82 AC.
      out += char(0xE0 | c >> 12);
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | c >> 18);
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return true;
}

}  // namespace

// Copies all keys as UTF-8 into one string, records for each its value's object number and its
// place in that string, and builds a hash table over the records. Anything it does not handle
// gives null, and _QBPlistDataGetHint then takes the keys from the reader.
kr::Ref<_QBPlistHint> _QBPlistHint::initInPlace(const uint8_t* bytes, size_t length, bool compacted) {
  constexpr uint8_t kDictionary = 0xD0, kASCIIString = 0x50, kUTF16String = 0x60;
  kr::BinaryPropertyListView view(bytes, length);
  uint64_t count = 0;
  size_t refs = 0;
  // Offsets are kept in 32 bits; a larger datum takes the reader's way.
  if (length > UINT32_MAX || !view.open() || !view.container(view.top(), kDictionary, count, refs)) return nullptr;
  kr::Ref<_QBPlistHint> hint = kr::Ref<_QBPlistHint>::adopt(new _QBPlistHint());
  hint->entries_.reserve(size_t(count));
  std::string& text = hint->keyText_;
  for (uint64_t i = 0; i < count; ++i) {
    size_t off = 0, at = 0;
    uint64_t chars = 0;
    if (!view.objectOffset(view.reference(refs, i), off)) return nullptr;
    const uint8_t marker = bytes[off] & 0xF0;
    // A UTF-16 string states its length in two-byte units, so the bounds check needs the unit
    // size.
    const size_t unit = marker == kUTF16String ? 2 : 1;
    if ((marker != kASCIIString && marker != kUTF16String) || !view.header(off, chars, at) ||
        !view.fits(chars, unit, at))
      return nullptr;
    const size_t start = text.size();
    if (marker == kASCIIString) {
      for (size_t c = 0; c < chars; ++c)
        if (bytes[at + c] & 0x80) return nullptr;  // the reader refuses it
      text.append(reinterpret_cast<const char*>(bytes + at), size_t(chars));
    } else if (!appendUTF16(text, bytes + at, size_t(chars))) {
      return nullptr;
    }
    // Keys sharing bytes are each copied: past the data's own size, the
    // reader's set (which shares them) is the better form.
    if (text.size() > length) return nullptr;
    // The references list all keys first and then all values: with 3 entries, the value of key 1
    // is reference 4. The length is measured from the text added, because a UTF-16 key can take a
    // different number of bytes in UTF-8.
    hint->entries_.push_back({view.reference(refs, count + i), uint32_t(start), uint32_t(text.size() - start), 0});
  }
  for (Entry& entry : hint->entries_) entry.hash = hashOf(hint->textOf(entry));
  // A power of two, at least twice the number of entries: 5 entries need 10 and get 16. The mask
  // below can then stand in for a modulo, and there is always a free slot to end a probe.
  size_t capacity = 8;
  while (capacity < 2 * hint->entries_.size()) capacity *= 2;
  // Zero marks a free slot, which is why the slots store the entry's index plus one.
  hint->slots_.assign(capacity, 0);
  for (size_t i = 0; i < hint->entries_.size(); ++i) {
    // Linear probing that wraps at the end: with 16 slots, a taken slot 15 leads to slot 0. A
    // repeated key gets a slot of its own, further along the probe than the earlier one.
    size_t slot = hint->entries_[i].hash & (capacity - 1);
    while (hint->slots_[slot]) slot = (slot + 1) & (capacity - 1);
    hint->slots_[slot] = uint32_t(i + 1);
  }
  hint->keysAreCompacted_ = compacted;
  hint->readInPlace_ = true;
  return hint;
}

// For a hint read in place the set is built on the first call and then kept. The result is
// borrowed from the hint, and is null when the hint was made without keys.
KRSetRef _QBPlistHint::keys() const {
  if (!keys_ && readInPlace_) {
    std::vector<kr::Ref<KRStringRef>> strings;
    std::vector<const void*> raw;
    strings.reserve(entries_.size());
    for (const Entry& entry : entries_) raw.push_back(strings.emplace_back(kr::makeString(textOf(entry))).get());
    // The raw pointers are borrowed from strings, which has to live until the set has retained
    // them.
    keys_ = kr::adopt(KRSetCreate(nullptr, raw.data(), KRIndex(raw.size()), &kKRTypeSetCallBacks));
  }
  return keys_.get();
}

// Expects the key in its stored form; a plain key can miss in a hint for compacted data.
bool _QBPlistHint::holdsKey(KRStringRef storedKey) const noexcept {
  if (!storedKey) return false;
  if (!readInPlace_) return keys_ && KRSetContainsValue(keys_.get(), storedKey);
  bool found = false;
  valueObjectsOf(kr::utf8(storedKey), [&](uint64_t) { found = true; });
  return found;
}

// Null means that not all values are known, not that the data is empty.
KRDictionaryRef _QBPlistHint::completeDictionary() const noexcept {
  return cachedValuesAreComplete_ ? completeValues_.get() : nullptr;
}

// Also null once the complete dictionary is set, so callers have to ask completeDictionary first.
// The key is in stored form.
KRTypeRef _QBPlistHint::cachedValueForKey(KRStringRef key) const noexcept {
  if (cachedValuesAreComplete_ || !cachedValues_ || !key) return nullptr;
  return KRDictionaryGetValue(cachedValues_.get(), key);
}

// A null value removes the key's entry. After setCompleteDictionary this does nothing.
void _QBPlistHint::setCachedValue(KRTypeRef value, KRStringRef key) {
  if (!key || cachedValuesAreComplete_) return;
  if (!cachedValues_)
    cachedValues_ = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  if (value)
    KRDictionarySetValue(cachedValues_.get(), key, value);
  else
    KRDictionaryRemoveValue(cachedValues_.get(), key);
}

// The first dictionary given stays; later ones are ignored. Its keys must be plain, because
// lookups search it with the requested key, unlike the partial cache, which uses stored keys. The
// partial cache is dropped, as nothing reads it from then on.
void _QBPlistHint::setCompleteDictionary(KRDictionaryRef dictionary) {
  if (!dictionary || cachedValuesAreComplete_) return;
  completeValues_ = kr::adopt(KRDictionaryCreateCopy(nullptr, dictionary));
  cachedValues_.reset();
  cachedValuesAreComplete_ = true;
}

kr::Ref<_QBPlistHint> _QBPlistHint::copyHint() const {
  // Passes the member and not keys(), so copying a hint read in place does not force its key set
  // to be built.
  kr::Ref<_QBPlistHint> hint = initWithKeys(keys_.get(), keysAreCompacted_);
  hint->keyText_ = keyText_;
  hint->entries_ = entries_;
  hint->slots_ = slots_;
  hint->readInPlace_ = readInPlace_;
  hint->cachedValuesAreComplete_ = cachedValuesAreComplete_;
  hint->completeValues_ = completeValues_;  // immutable: shared
  // The partial cache is mutable, so the copy needs its own dictionary; otherwise a value cached
  // through one hint would show up in the other.
  if (cachedValues_) hint->cachedValues_ = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, cachedValues_.get()));
  return hint;
}

// Printing calls keys(), which builds the key set of a hint read in place. The caller owns the
// string.
KRStringRef _QBPlistHint::copyDebugDescription() const {
  KRTypeRef cache = cachedValuesAreComplete_ ? KRTypeRef(completeValues_.get()) : KRTypeRef(cachedValues_.get());
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<%@ %p> %@ %@ %i %i"), rzClass()->nameString(),
                                  static_cast<const void*>(this), keys(), cache, int(cachedValuesAreComplete_),
                                  int(keysAreCompacted_));
}

namespace {

// The binary property list of stored data: after the marker when compacted.
struct Body {
  // Points into the data object, which must outlive the Body.
  const uint8_t* bytes;
  size_t length;
};
Body bodyOf(KRDataRef data, bool compacted) noexcept {
  // The flag must come from _QBPlistDataIsBinary on the same data: only then is the marker known
  // to be there and the subtraction sure not to wrap.
  const size_t skipped = compacted ? sizeof kQBPlistCompactedMarker : 0;
  return {KRDataGetBytePtr(data) + skipped, size_t(KRDataGetLength(data)) - skipped};
}

// Keys with a colon are kept from the filtered and in-place readers; both lookup functions send
// them to slowPathValues.
bool hasColon(KRStringRef key) { return kr::utf8(key).find(':') != std::string_view::npos; }

// The form under which the data holds the key, and so the one for asking the hint and filling its
// cache.
kr::Ref<KRStringRef> storedForm(KRStringRef key, bool compacted) {
  return compacted ? _QBPlistCompactString(key, nullptr) : kr::Ref<KRStringRef>(key);
}

std::string joined(const std::vector<KRStringRef>& keys) {
  std::string text;
  for (KRStringRef key : keys) {
    if (!text.empty()) text += ", ";
    text += kr::utf8(key);
  }
  return text;
}

kr::Ref<KRSetRef> setOf(const std::vector<KRStringRef>& keys) {
  std::vector<const void*> raw(keys.begin(), keys.end());
  return kr::adopt(KRSetCreate(nullptr, raw.data(), KRIndex(raw.size()), &kKRTypeSetCallBacks));
}

// The values of the keys from the whole dictionary; a key the dictionary
// lacks maps to the null object. Data that holds no dictionary gives none:
// it reads as an empty list.
kr::Ref<KRDictionaryRef> slowPathValues(KRDataRef data, const std::vector<KRStringRef>& keys) {
  kr::Ref<KRDictionaryRef> whole = kr::adopt(_QBPlistRestore(data));
  if (!whole) return nullptr;
  kr::Ref<KRMutableDictionaryRef> values = kr::adopt(KRDictionaryCreateMutable(
      nullptr, KRIndex(keys.size()), &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (KRStringRef key : keys) {
    KRTypeRef value = KRDictionaryGetValue(whole.get(), key);
    // Here a missing key is present in the result with the null object, whereas the other two
    // readers leave it out.
    KRDictionarySetValue(values.get(), key, value ? value : KRTypeRef(kKRNull));
  }
  QB_LOG_DEBUG(_QBDefaultLog(), "Keys { %{public}s } were requested and require us to take a slow path.",
               joined(keys).c_str());
  return values;
}

// The requested top-level entries alone, decoded from the binary data with
// their strings restored.
kr::Ref<KRDictionaryRef> fastPathValues(KRDataRef data, bool compacted, const std::vector<KRStringRef>& keys) {
  kr::Ref<KRDataRef> bytes = compacted ? _QBPlistGetSubdataForFCF(data) : kr::Ref<KRDataRef>(data);
  std::vector<kr::Ref<KRStringRef>> stored;
  std::vector<KRStringRef> wanted;
  stored.reserve(keys.size());
  // stored owns the converted keys while wanted only points at them, so stored has to outlive the
  // filtered read.
  for (KRStringRef key : keys) wanted.push_back(stored.emplace_back(storedForm(key, compacted)).get());
  kr::Ref<KRPropertyListRef> filtered;
  if (!_KRPropertyListCreateFiltered(nullptr, bytes.get(), kKRPropertyListImmutable, setOf(wanted).get(),
                                     filtered.outParam(), nullptr))
    return nullptr;
  // The top-level object need not be a dictionary, so its type is checked before the cast.
  if (!filtered || KRGetTypeID(filtered.get()) != KRDictionaryGetTypeID()) return nullptr;
  auto* values = rz::handle<KRDictionaryRef>(filtered.get());
  QB_LOG_DEBUG(_QBDefaultLog(), "Got values for keys { %{public}s } from KR SPI (fast path).", joined(keys).c_str());
  if (!compacted) return kr::Ref<KRDictionaryRef>(values);
  // The read was made with compacted keys, so both the keys and the strings of the result have to
  // be restored before the caller can match them with its own.
  return _QBPlistCreateTransformed(values, QBPlistTransform::restore, nullptr);
}

// The values of the keys (uncompacted data, held by the hint) that a hint
// read in place knows where to find: only their objects are decoded, under
// the keys asked for. What the filtered read answers: the last value of a
// repeated key, and nothing at all when one of the values does not decode.
kr::Ref<KRDictionaryRef> valuesReadInPlace(KRDataRef data, const std::vector<KRStringRef>& keys, const _QBPlistHint& hint) {
  // objects and owners run in parallel. A repeated key adds several objects with the same owner,
  // so there can be more objects than keys.
  std::vector<uint64_t> objects;
  std::vector<KRStringRef> owners;
  objects.reserve(keys.size());
  owners.reserve(keys.size());
  for (KRStringRef key : keys)
    hint.valueObjectsOf(kr::utf8(key), [&](uint64_t object) {
      objects.push_back(object);
      owners.push_back(key);
    });
  std::vector<KRPropertyListRef> decoded(objects.size(), nullptr);
  const Body body = bodyOf(data, false);
  if (!_KRPropertyListCreateWithBinaryObjects(nullptr, body.bytes, body.length, objects.data(), objects.size(),
                                              kKRPropertyListImmutable, decoded.data(), nullptr))
    return nullptr;
  kr::Ref<KRMutableDictionaryRef> values = kr::adopt(KRDictionaryCreateMutable(
      nullptr, KRIndex(keys.size()), &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (size_t i = 0; i < decoded.size(); ++i) {
    // For a repeated key each later object replaces the earlier one.
    KRDictionarySetValue(values.get(), owners[i], decoded[i]);
    // The dictionary has retained the value, so the reference from decoding is given up here.
    KRRelease(decoded[i]);
  }
  QB_LOG_DEBUG(_QBDefaultLog(), "Got values for keys { %{public}s } from KR SPI (fast path).", joined(keys).c_str());
  return kr::Ref<KRDictionaryRef>(values.get());
}

// The one value of a key that a hint read in place holds: its object alone
// decoded, restored as the filtered read restores it, and cached. What the
// filtered read of that key answers: the last value of a repeated key, and
// nothing when one of them does not decode.
kr::Ref<KRTypeRef> valueReadInPlace(KRDataRef data, bool compacted, KRStringRef stored, _QBPlistHint* hint) {
  const Body body = bodyOf(data, compacted);
  kr::Ref<KRTypeRef> value;
  bool failed = false;
  hint->valueObjectsOf(kr::utf8(stored), [&](uint64_t object) {
    if (failed) return;
    // Each match replaces the one before, which leaves the last value; a single failure discards
    // the result and skips the remaining matches.
    value = kr::adopt(_KRPropertyListCreateWithBinaryObject(nullptr, body.bytes, body.length, object,
                                                            kKRPropertyListImmutable, nullptr));
    failed = !value;
  });
  if (failed || !value) return nullptr;
  if (compacted) value = _QBPlistTransformTopLevelValue(value.get(), QBPlistTransform::restore, nullptr);
  // Cached after restoring, so a later hit can be returned as it is. The key, by contrast, stays
  // in stored form.
  hint->setCachedValue(value.get(), stored);
  return value;
}

}  // namespace

_QBPlistHint* _QBPlistDataGetHint(KRDataRef data) {
  if (!data) return nullptr;
  QB_LOG_DEBUG(_QBDefaultLog(), "Getting plist hint for data %p", static_cast<const void*>(data));
  const bool compacted = _QBPlistDataIsBinary(data);
  const Body body = bodyOf(data, compacted);
  // The index covers only the property list after the marker, so readers have to pass the same
  // body for its object numbers to fit.
  if (kr::Ref<_QBPlistHint> hint = _QBPlistHint::initInPlace(body.bytes, body.length, compacted)) return hint.leak();
  kr::Ref<KRDataRef> bytes = compacted ? _QBPlistGetSubdataForFCF(data) : kr::Ref<KRDataRef>(data);
  // These keys come straight from the data and are not restored, which is what the compacted flag
  // records for later lookups.
  kr::Ref<KRSetRef> keys = kr::adopt(_KRPropertyListCopyTopLevelKeys(nullptr, bytes.get(), 0, nullptr, nullptr));
  if (!keys) return nullptr;
  return _QBPlistHint::initWithKeys(keys.get(), compacted).leak();
}

_QBPlistHint* _QBPlistHintCopy(const _QBPlistHint* hint) { return hint ? hint->copyHint().leak() : nullptr; }

// The result is owned by the caller and never null: null keys, null data or a failed read give a
// dictionary without the values that could not be had.
KRDictionaryRef _QBPlistDataGetValuesForKeys(KRDataRef data, KRSetRef keys, _QBPlistHint* hint) {
  const KRIndex count = keys ? KRSetGetCount(keys) : 0;
  kr::Ref<KRMutableDictionaryRef> result = kr::adopt(
      KRDictionaryCreateMutable(nullptr, count, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  if (!keys || !data) return result.leak();
  const bool compacted = _QBPlistDataIsBinary(data);
  std::vector<const void*> requested(size_t(count), nullptr);
  if (count) KRSetGetValues(keys, requested.data());
  // Keys are strings; anything else is held by no stored dictionary.
  std::erase_if(requested, [](const void* key) { return KRGetTypeID(key) != KRStringGetTypeID(); });

  std::vector<KRStringRef> toRead;
  toRead.reserve(requested.size());
  if (hint) {
    if (KRDictionaryRef complete = hint->completeDictionary()) {
      // The complete dictionary settles every key; one it lacks is left out without touching the
      // data.
      for (const void* key : requested)
        if (KRTypeRef value = KRDictionaryGetValue(complete, key)) KRDictionarySetValue(result.get(), key, value);
      return result.leak();
    }
    for (const void* key : requested) {
      auto* requestedKey = static_cast<KRStringRef>(key);
      kr::Ref<KRStringRef> stored = storedForm(requestedKey, compacted);
      if (KRTypeRef cached = hint->cachedValueForKey(stored.get()))
        KRDictionarySetValue(result.get(), key, cached);
      else if (hint->holdsKey(stored.get()))
        toRead.push_back(requestedKey);
      // Otherwise the data does not hold the key: settled without reading.
    }
    // Every key was either cached or known to be absent, so nothing has to be decoded.
    if (toRead.empty()) return result.leak();
  } else {
    for (const void* key : requested) toRead.push_back(static_cast<KRStringRef>(key));
  }

  bool slow = false;
  // A single key with a colon sends the whole batch through the full dictionary, including keys
  // that could have been read alone.
  for (KRStringRef key : toRead) slow = slow || hasColon(key);
  // The in-place reader is used here for uncompacted data only, since it neither restores strings
  // nor converts keys. Compacted data goes through the filtered read even when its hint was read
  // in place.
  kr::Ref<KRDictionaryRef> values = slow                                       ? slowPathValues(data, toRead)
                                    : hint && hint->readInPlace() && !compacted ? valuesReadInPlace(data, toRead, *hint)
                                                                                : fastPathValues(data, compacted, toRead);
  // On a failed read the values already taken from the cache are still returned.
  if (values) {
    KRDictionaryApplyBlock(values.get(), [&](const void* key, const void* value) {
      KRDictionarySetValue(result.get(), key, value);
      // The readers return plain keys, so the key is converted back to its stored form for the
      // cache.
      if (hint && KRGetTypeID(key) == KRStringGetTypeID())
        hint->setCachedValue(value, storedForm(static_cast<KRStringRef>(key), compacted).get());
      return true;
    });
  }
  return result.leak();
}

// The caller owns the result. With a hint, the order of the checks matters: the complete
// dictionary first, since the partial cache answers null once it is set, then the cache, then the
// key index.
KRTypeRef _QBPlistDataGetValueForKey(KRDataRef data, KRStringRef key, _QBPlistHint* hint) {
  if (!key || !data) return nullptr;
  // A key the hint answers needs no set and no result dictionary: the same
  // answers as below, without allocating.
  if (hint) {
    if (KRDictionaryRef complete = hint->completeDictionary()) {
      KRTypeRef value = KRDictionaryGetValue(complete, key);
      return value ? KRRetain(value) : nullptr;
    }
    const bool compacted = _QBPlistDataIsBinary(data);
    kr::Ref<KRStringRef> stored = storedForm(key, compacted);
    if (KRTypeRef cached = hint->cachedValueForKey(stored.get())) return KRRetain(cached);
    // The index covers all keys of the data, so a miss is final and nothing is decoded.
    if (!hint->holdsKey(stored.get())) return nullptr;
    // Unlike the lookup of several keys, this also serves compacted data, because valueReadInPlace
    // restores the one value itself.
    if (hint->readInPlace() && !hasColon(key)) return valueReadInPlace(data, compacted, stored.get(), hint).leak();
  }
  const void* one = key;
  kr::Ref<KRSetRef> keys = kr::adopt(KRSetCreate(nullptr, &one, 1, &kKRTypeSetCallBacks));
  kr::Ref<KRDictionaryRef> values = kr::adopt(_QBPlistDataGetValuesForKeys(data, keys.get(), hint));
  KRTypeRef value = KRDictionaryGetValue(values.get(), key);
  // values owns the value and is released on return, so the caller needs a reference of its own.
  return value ? KRRetain(value) : nullptr;
}

// Works without a hint, so each call reads the data again and caches nothing.
kr::Ref<KRTypeRef> _QBPlistGetValueForKey(_QBDatabase* db, QBPlistID unit, KRStringRef key) {
  kr::Ref<KRDataRef> data = kr::adopt(_QBPlistGet(db, unit));
  return kr::adopt(_QBPlistDataGetValueForKey(data.get(), key, nullptr));
}
