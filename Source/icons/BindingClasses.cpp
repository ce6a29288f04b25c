// The concrete binding classes: fields, construction, equality and hash,
// component answers, badges, validation and descriptions.
#include <cmath>
#include <cstring>

#include "Kelvane/KRBookmark.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/icons/BindingCoding.h"
#include "Quaybell/icons/BindingManager.h"
#include "Quaybell/types/JWTypeConstants.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "icons/BindingServices.h"
#include "icons/BindingSupport.h"

namespace Quaybell::Icons {

namespace {

// BundleBinding::getType answers this for a bundle whose class is kBundleClassApplication, before
// it looks at the URL.
constexpr OSType kTypeAPPL = 0x4150504C;
constexpr OSType kTypeRoot = 0x726F6F74;
constexpr uint32_t kBundleClassApplication = 2;
constexpr uint32_t kBundleClassCannedSearch = 10;
// This bit is read from bundleFlags_, while kItemFlagUnsupportedFormat below is read from
// itemFlags_. The two words are separate, so the masks must not be swapped.
constexpr uint64_t kBundleFlagPlaceholder = 0x40000;
constexpr uint32_t kItemFlagUnsupportedFormat = 0x400000;

// Returns an owned string, so the caller must adopt or release it. descOrNull and
// VariantBinding::copyFormattingDesc rely on that to treat it like a copied description.
KRStringRef str(const char* text) {
  return KRStringCreateWithCString(kKRAllocatorDefault, text, kKRStringEncodingUTF8);
}

// Adopts the created reference, so callers need not release it. The result can be null, and
// copyJWX tests for that before it falls back.
kr::Ref<KRStringRef> preferredIdentifier(KRStringRef tagClass, KRStringRef tag, KRStringRef conformingTo) {
  return kr::Ref<KRStringRef>::adopt(JWTypeCreatePreferredIdentifierForTag(tagClass, tag, conformingTo));
}

// Writes the code high byte first, so 0x666C6472 gives the bytes 66 6C 64 72, "fldr". The length
// is passed as 4, which keeps a zero byte inside the code from cutting the string short. MacRoman
// maps single bytes above 0x7F, such as the C4 that ends some folder types, where UTF-8 would
// reject them.
kr::Ref<KRStringRef> osTypeString(OSType type) {
  const char chars[5] = {static_cast<char>(type >> 24), static_cast<char>(type >> 16), static_cast<char>(type >> 8),
                         static_cast<char>(type), 0};
  return kr::Ref<KRStringRef>::adopt(KRStringCreateWithBytes(kKRAllocatorDefault,
                                                             reinterpret_cast<const uint8_t*>(chars), 4,
                                                             kKRStringEncodingMacRoman, false));
}

// Picks one byte of the code for a %c: shift 24 gives the first character and shift 0 the last, so
// 0x666C6472 with shift 16 gives 0x6C, 'l'.
char codeChar(OSType type, int shift) { return static_cast<char>((type >> shift) & 0xFF); }

// Null equals only null. The pointer test comes first, so a binding shared by both sides is not
// compared field by field.
bool bindingsEqual(const Binding* a, const Binding* b) { return a == b || (a && b && a->equal(*b)); }

// Skips null, so a forEachHeldBinding callback is not called for a part that is absent.
void visit(const Binding* binding, void (*fn)(const Binding*, void*), void* context) {
  if (binding) fn(binding, context);
}

// Both branches yield an owned string, which is why one adopt covers them.
kr::Ref<KRStringRef> descOrNull(const Binding* binding, const char* none) {
  return kr::Ref<KRStringRef>::adopt(binding ? binding->copyDebugDesc() : str(none));
}

}  // namespace

// ---- FileInfoBinding -----------------------------------------------------------------------

FileInfoBinding::FileInfoBinding(KRStringRef extension, OSType fileType, uint64_t flags)
    : extension_(extension), fileType_(fileType), flags_(flags) {}

// The base class reads its part first, then the fields follow in the order encode writes them.
// Nothing in these calls names a field, so a change of order or width here must be made in encode
// too. LinkBinding's decoding starts with this same part.
FileInfoBinding::FileInfoBinding(BindingDecoder* decoder) : Binding(decoder) {
  extension_ = decoder->decodeKRString();
  fileType_ = decoder->decodeOSType();
  flags_ = decoder->decodeUInt64();
}

FileInfoBinding::~FileInfoBinding() = default;

// Writes the base part, then the extension, type and flags. Subclasses append after this, so a new
// field here also shifts what LinkBinding reads.
void FileInfoBinding::encode(BindingEncoder* encoder) const {
  Binding::encode(encoder);
  encoder->encodeKRString(extension_);
  encoder->encodeOSType(fileType_);
  encoder->encodeUInt64(flags_);
}


// The base class fills the token first, then the claim found for this type, extension and flags
// adds its key and generation. Without a lookup service, or when the lookup finds nothing, both
// fields stay as the base left them. Those fields are what _getValidationState later judges the
// token by.
void FileInfoBinding::_generateValidationToken(QBContext* context, QBBindingValidationToken* token) {
  Binding::_generateValidationToken(context, token);
  const auto& services = bindingServices();
  uint32_t key = 0, generation = 0;
  if (services.findClaimBindable &&
      services.findClaimBindable(context, fileType_, extension_, flags_, &key, &generation)) {
    // Copied only after a successful lookup, so values from a failed one cannot reach the token.
    token->bindableKey = key;
    token->bindableGeneration = generation;
  }
}

namespace {
// Asks for the present generation of the bindable recorded in the token. With a recorded
// generation of 3, an answer of 3 gives stale, while 4 gives invalid. A missing service or an
// unknown key is invalid as well, since nothing then vouches for the token.
QBBindingValidationState bindableState(QBContext* context, const QBBindingValidationToken& token) {
  const auto& services = bindingServices();
  uint32_t generation = 0;
  if (!services.bindableGeneration || !services.bindableGeneration(context, token.bindableKey, &generation))
    return kQBBindingValidationStateInvalid;
  return generation == token.bindableGeneration ? kQBBindingValidationStateStale : kQBBindingValidationStateInvalid;
}
// The state once the store generation has moved: through the bindable of
// the token's key, else (key 0) through what the lookup finds now.
template <class Lookup>
QBBindingValidationState staleState(QBContext* context, const QBBindingValidationToken& token, Lookup lookup) {
  // A recorded key settles the matter by itself, and the lookup is not run.
  if (token.bindableKey != 0) return bindableState(context, token);
  uint32_t key = 0, generation = 0;
  // With key 0 in the token, the state is stale if the lookup succeeds and again yields key 0. A
  // lookup that now yields key 5, or one that fails, gives invalid.
  return lookup(&key, &generation) && key == 0 ? kQBBindingValidationStateStale : kQBBindingValidationStateInvalid;
}
}  // namespace

// The base check goes first because it can answer current without a claim lookup. Any other base
// answer is replaced by staleState, which returns stale or invalid.
QBBindingValidationState FileInfoBinding::_getValidationState(QBContext* context, QBBindingValidationToken* token) {
  if (Binding::_getValidationState(context, token) == kQBBindingValidationStateCurrent)
    return kQBBindingValidationStateCurrent;
  // The lambda captures by reference, which holds because staleState calls it before returning and
  // does not keep it. Its arguments match those of _generateValidationToken, so both ask the same
  // question of the store.
  return staleState(context, *token, [&](uint32_t* key, uint32_t* generation) {
    const auto& services = bindingServices();
    return services.findClaimBindable &&
           services.findClaimBindable(context, fileType_, extension_, flags_, key, generation);
  });
}

// The JWX is worked out anew for each description through copyJWX, so describing a binding can
// cost type lookups. The result is owned by the caller.
KRStringRef FileInfoBinding::copyFormattingDesc(KRDictionaryRef) const {
  kr::Ref<KRStringRef> jwx = copyJWX();
  return createFormat("FileInfoBinding [0x%lx] - extension: %@, JWX: %@, fileType: %c%c%c%c",
                      static_cast<unsigned long>(iconRef()), extension_ ? extension_.get() : KRSTR("(NULL)"),
                      jwx.get(), codeChar(fileType_, 24), codeChar(fileType_, 16), codeChar(fileType_, 8),
                      codeChar(fileType_, 0));
}

KRStringRef FileInfoBinding::copyDebugDesc() const { return copyFormattingDesc(nullptr); }

// Mixes the same fields that equal compares, so equal bindings get equal hashes. A field added to
// one must be added to the other.
uint64_t FileInfoBinding::hash() const {
  return Binding::hash() ^ optionalHash(extension_) ^ fileType_ ^ flags_;
}

// Binding::equal must run before the cast: the static_cast below is valid only for a binding of
// this class, and nothing here checks the class again.
bool FileInfoBinding::equal(const Binding& other) const {
  if (this == &other) return true;
  if (!Binding::equal(other)) return false;
  const auto& o = static_cast<const FileInfoBinding&>(other);
  return flags_ == o.flags_ && optionalEqual(extension_, o.extension_) && fileType_ == o.fileType_;
}

// Adds badges for folder access and locking to the base badge, each in its own byte and only where
// that byte is still free. The private-folder test comes before the drop-box test, so with both
// flags set 0x40000 goes in first and keeps 0x20000 out.
uint64_t FileInfoBinding::getBadge() const {
  uint64_t badge = Binding::getBadge();
  // The mask 0xFC0000 ignores the two lowest bits of the byte, so those weaker values are
  // replaced: a badge of 0x20000 on a private folder becomes 0x40000. The drop-box test uses
  // 0xFE0000 and so gives way to 0x20000 and above.
  if ((flags_ & kBindingFlagPrivateFolder) && (badge & 0xFC0000) == 0) badge = (badge & ~0xFF0000ull) | 0x40000;
  if ((flags_ & kBindingFlagDropBox) && (badge & 0xFE0000) == 0) badge = (badge & ~0xFF0000ull) | 0x20000;
  // Any bit in this byte blocks the locked badge. A badge of 0x200 stays 0x200, while 0x40000
  // becomes 0x40100.
  if ((flags_ & kBindingFlagLocked) && (badge & 0xFF00) == 0) badge = (badge & ~0xFF00ull) | 0x100;
  return badge;
}

// Tries the sources in order: the device's own type for the root code, the extension, then a
// lookup by type code or extension that must fit the fallback, and last the fallback itself. The
// result is null for a plain file with no extension and type 0, as no lookup runs and there is no
// fallback.
kr::Ref<KRStringRef> FileInfoBinding::copyJWX() const {
  if (fileType_ == kTypeRoot) {
    // When no device identifier can be made, control goes on to the ordinary lookups.
    if (auto device = kr::Ref<KRStringRef>::adopt(_QBCreateDeviceTypeIdentifierWithModelCode(nullptr))) return device;
  }
  // Skipped when the directory bit is the one bit of 0x42 that is set. An extension on such a
  // folder is looked up further down instead, with public.directory as the type to conform to, so
  // a dot in a folder's name does not turn it into a file type at this point.
  if (extension_ && (flags_ & 0x42) != kBindingFlagDirectory) {
    if (auto id = preferredIdentifier(kJWTagClassFilenameExtension, extension_, nullptr)) return id;
  }
  // Directory is tested before executable. The chosen type serves twice, as the conformance asked
  // of the lookup and as the answer if the lookup yields nothing.
  KRStringRef fallback = (flags_ & kBindingFlagDirectory) ? KRSTR("public.directory")
                         : (flags_ & kBindingFlagExecutable) ? KRSTR("public.unix-executable")
                                                             : nullptr;
  kr::Ref<KRStringRef> result;
  // A known type code takes precedence over the extension, and only one of the two is tried. An
  // executable with type 0 and no extension runs neither and ends up as public.unix-executable.
  if (fileType_ != 0 && fileType_ != kUnknownTypeCode)
    result = preferredIdentifier(kJWTagClassOSType, osTypeString(fileType_), fallback);
  else if (extension_)
    result = preferredIdentifier(kJWTagClassFilenameExtension, extension_, fallback);
  if (!result && fallback) result = kr::Ref<KRStringRef>(fallback);
  return result;
}

// ---- LinkBinding ---------------------------------------------------------------------------

LinkBinding::LinkBinding(KRURLRef url, KRStringRef extension, OSType fileType, uint64_t flags)
    : FileInfoBinding(extension, fileType, flags), url_(url) {
  // The result flag is not looked at: the timestamp is stored as returned, whether or not the date
  // could be read.
  bool ok = false;
  timestamp_ = contentModificationTimestamp(url, &ok);
  // 0x200 lies in the byte that FileInfoBinding::getBadge tests before adding the locked badge
  // 0x100, so a base badge with this value keeps its place on a locked link.
  setBadge(0x200);
}

// The linked binding is not part of the data. A decoded link starts unresolved and finds its
// target on first use, from the URL read here.
LinkBinding::LinkBinding(BindingDecoder* decoder) : FileInfoBinding(decoder) {
  url_ = decoder->decodeKRURL();
  timestamp_ = decoder->decodeTimestamp();
}

// Gives back the one reference that resolveBinding stored. It was created with legacy false, so it
// is released with false too.
LinkBinding::~LinkBinding() {
  if (Binding* linked = linked_.load(std::memory_order_acquire)) BindingManager::Release(linked, false);
}

namespace {
// How deep the calling thread is in link forwarding: a chain of links that
// the checks of resolveBinding missed (two threads resolving the two ends
// at once) still ends here.
thread_local int tLinkDepth = 0;

// Counts one level of forwarding for as long as it lives. allowed is set from the count before the
// increment, and the count rises even when refused, because the destructor lowers it in either
// case.
struct LinkDepthScope {
  bool allowed;
  LinkDepthScope() : allowed(tLinkDepth < LinkBinding::kMaximumLinkDepth) { ++tLinkDepth; }
  ~LinkDepthScope() { --tLinkDepth; }
};
}  // namespace

// Finds the target on first need and stores it in linked_. An alias file goes through its bookmark
// data, any other link through its resolved URL, and the service functions replace the system
// calls when set. Every failure leaves linked_ null, so the next call tries again. No lock is
// held: threads may resolve side by side, and the exchange at the end keeps one result.
void LinkBinding::resolveBinding() {
  if (linked_.load(std::memory_order_acquire) || !url_) return;
  const auto& services = bindingServices();
  Binding* result = nullptr;
  // The blueprint sets either the alias flag or the symbolic link flag, not both, so the other
  // branch is the symbolic link case.
  if (getFlags() & kBindingFlagAliasFile) {
    kr::Ref<KRDataRef> data;
    if (services.copyBookmarkDataFromFile) {
      data = kr::Ref<KRDataRef>::adopt(services.copyBookmarkDataFromFile(url_));
    } else {
      KRErrorRef error = nullptr;
      data = kr::Ref<KRDataRef>::adopt(KRURLCreateBookmarkDataFromFile(kKRAllocatorDefault, url_, &error));
      // A reported error discards the data even if some was returned, and the link then stays
      // unresolved.
      if (error) {
        KRRelease(error);
        data = nullptr;
      }
    }
    if (data) result = BindingManager::CreateWithBookmarkData(data, false);
  } else {
    kr::Ref<KRTypeRef> error;
    kr::Ref<KRURLRef> resolved;
    if (services.copyResolvedLinkURL) {
      KRStringRef text = nullptr;
      resolved = kr::Ref<KRURLRef>::adopt(services.copyResolvedLinkURL(url_, &text));
      // The error text is handed over as an owned reference. It shares one variable with the
      // system call's error, so the log line below serves both.
      if (text) error = kr::Ref<KRTypeRef>::adopt(text);
    } else {
      KRErrorRef failure = nullptr;
      resolved = kr::Ref<KRURLRef>::adopt(_KRURLCreateByResolvingAliasFile(kKRAllocatorDefault, url_, 0x4300, &failure));
      if (failure) error = kr::Ref<KRTypeRef>::adopt(failure);
    }
    if (resolved) {
      result = BindingManager::CreateWithURL(resolved, false);
    } else {
      QB_LOG_DEBUG(_QBBindingLog(), "Failed to resolve symlink with error: %@", error.get());
    }
  }
  if (!result) return;
  // A lookup can return this very object when the link leads back to itself. Storing it would make
  // the link hold a reference to itself, and its destructor would then never run. The reference
  // received is released before leaving.
  if (result == this) {
    QB_LOG_ERROR(_QBBindingLog(), "A link binding must not target itself. (URL: %@)", url_.get());
    BindingManager::Release(result, false);
    return;
  }
  // A chain of links that comes back here, or goes on too deep, is left
  // unresolved: forwarding along it would never end.
  int depth = 1;
  bool refused = false;
  // Walks along links that are already resolved and stops at an unresolved link or another kind of
  // binding. If this is A, the result is B, and B is already linked to A, the walk sees B at depth
  // 1 and A at depth 2 and refuses.
  for (Binding* step = result; step; ++depth) {
    if (step == this || depth > kMaximumLinkDepth) {
      refused = true;
      break;
    }
    // The class is checked before the cast, since linked_ exists only in a LinkBinding.
    auto* link = step->getBindingClass() == kLinkBindingClass ? static_cast<LinkBinding*>(step) : nullptr;
    step = link ? link->linked_.load(std::memory_order_acquire) : nullptr;
  }
  if (refused) {
    QB_LOG_ERROR(_QBBindingLog(), "A link binding must not target itself. (URL: %@)", url_.get());
    BindingManager::Release(result, false);
    return;
  }
  // Succeeds only while linked_ is still null, and the reference in result then belongs to the
  // link. After that linked_ does not change until destruction, which lets the other methods read
  // it with a plain acquire load.
  Binding* expected = nullptr;
  if (!linked_.compare_exchange_strong(expected, result, std::memory_order_acq_rel))
    BindingManager::Release(result, false);  // another thread resolved first
}

// Resolves if needed and returns a retained binding that the caller must release with legacy
// false. Null means that the target could not be resolved or that this thread is already at the
// depth limit.
Binding* LinkBinding::copyLinkedBinding() {
  LinkDepthScope scope;
  if (!scope.allowed) return nullptr;
  resolveBinding();
  Binding* linked = linked_.load(std::memory_order_acquire);
  return linked ? BindingManager::Retain(linked, false) : nullptr;
}

namespace {
// Runs get on the linked binding and returns none when there is no target or the chain is too
// deep. Each hop of a chain passes through here again: with a limit of 2, the first link calls get
// at count 1, the second at count 2, and a third gets null from copyLinkedBinding and answers
// none.
template <class R, class F>
R forwardLink(LinkBinding* link, R none, F get) {
  Binding* linked = link->copyLinkedBinding();
  if (!linked) return none;
  // The scope inside copyLinkedBinding ended when that call returned. This second one keeps the
  // hop counted while get runs, which may enter another link.
  LinkDepthScope scope;
  R value = scope.allowed ? get(linked) : none;
  BindingManager::Release(linked, false);
  return value;
}
}  // namespace

// Borrowed answers of the linked binding stay valid: the link holds its
// linked binding until it is deleted itself.
OSType LinkBinding::getType() { return forwardLink<OSType>(this, kUnknownTypeCode, [](Binding* b) { return b->getType(); }); }
KRStringRef LinkBinding::getExtension() {
  return forwardLink<KRStringRef>(this, nullptr, [](Binding* b) { return b->getExtension(); });
}
KRStringRef LinkBinding::getJWX() { return forwardLink<KRStringRef>(this, nullptr, [](Binding* b) { return b->getJWX(); }); }
// Not forwarded: the date is the one recorded for the link's own URL when the binding was made.
kr::Ref<KRDateRef> LinkBinding::getContentModificationDate() { return dateFromTimestamp(timestamp_); }
KRURLRef LinkBinding::getURL() { return forwardLink<KRURLRef>(this, nullptr, [](Binding* b) { return b->getURL(); }); }
// Of the link's own flags only the bits in 0xC survive, joined with the target's. Own flags 0x104
// with target flags 0x2 give 0x4 | 0x2 = 0x6. An unresolved link answers with its own bits alone.
uint64_t LinkBinding::getBindingFlags() {
  return (getFlags() & 0xC) | forwardLink<uint64_t>(this, 0, [](Binding* b) { return b->getBindingFlags(); });
}
KRTypeRef LinkBinding::getResource() {
  return forwardLink<KRTypeRef>(this, nullptr, [](Binding* b) { return b->getResource(); });
}
KRStringRef LinkBinding::getKEXTBundleIdentifier() {
  return forwardLink<KRStringRef>(this, nullptr, [](Binding* b) { return b->getKEXTBundleIdentifier(); });
}
KRStringRef LinkBinding::getKEXTIconName() {
  return forwardLink<KRStringRef>(this, nullptr, [](Binding* b) { return b->getKEXTIconName(); });
}

// Writes the URL and timestamp after the FileInfoBinding part and leaves the linked binding out,
// whether or not it is resolved.
void LinkBinding::encode(BindingEncoder* encoder) const {
  FileInfoBinding::encode(encoder);
  encoder->encodeKRURL(url_);
  encoder->encodeTimestamp(timestamp_);
}


// Reads linked_ without resolving it, so describing a link does not set off a search for its
// target. For a resolved chain the description goes on into each next link.
KRStringRef LinkBinding::copyFormattingDesc(KRDictionaryRef) const {
  kr::Ref<KRStringRef> jwx = copyJWX();
  kr::Ref<KRStringRef> linked = descOrNull(linked_.load(std::memory_order_acquire), "NULL");
  return createFormat("LinkBinding [0x%lx] - extension: %@, JWX: %@, fileType: %c%c%c%c Linked binding: %@",
                      static_cast<unsigned long>(iconRef()), extension_ ? extension_.get() : KRSTR("(NULL)"),
                      jwx.get(), codeChar(fileType_, 24), codeChar(fileType_, 16), codeChar(fileType_, 8),
                      codeChar(fileType_, 0), linked.get());
}

KRStringRef LinkBinding::copyDebugDesc() const { return copyFormattingDesc(nullptr); }

// linked_ stays out of both the hash and equal. It is filled in after the manager has registered
// the link, and a hash that changed then would no longer match the registered one.
uint64_t LinkBinding::hash() const { return FileInfoBinding::hash() ^ optionalHash(url_) ^ timestampBits(timestamp_); }

bool LinkBinding::equal(const Binding& other) const {
  if (this == &other) return true;
  if (!FileInfoBinding::equal(other)) return false;
  const auto& o = static_cast<const LinkBinding&>(other);
  return optionalEqual(url_, o.url_) && timestamp_ == o.timestamp_;
}

// A resolved link hands out its target's token, and getValidationState passes the check to the
// target in the same way. Neither call resolves the link.
QBBindingValidationToken LinkBinding::getValidationToken() {
  if (Binding* linked = linked_.load(std::memory_order_acquire)) return linked->getValidationToken();
  return Binding::getValidationToken();
}

QBBindingValidationState LinkBinding::getValidationState(QBBindingValidationToken& token) {
  if (Binding* linked = linked_.load(std::memory_order_acquire)) return linked->getValidationState(token);
  return Binding::getValidationState(token);
}

// Reports the target only once it is resolved, since before that no reference is held.
void LinkBinding::forEachHeldBinding(void (*fn)(const Binding*, void*), void* context) const {
  visit(linked_.load(std::memory_order_acquire), fn, context);
}

// ---- BundleBinding -------------------------------------------------------------------------

BundleBinding::BundleBinding(KRURLRef url) {
  // The bundle is read once here and its facts are copied into fields. Later changes to the bundle
  // do not alter this binding; a new binding made from changed facts compares unequal to it.
  BundleInfo info(url);
  url_ = info.copyFilePathURL();
  identifier_ = info.bundleIdentifier;
  version_ = info.version;
  bundleFlags_ = info.bundleFlags;
  itemFlags_ = info.itemFlags;
  bundleClass_ = info.bundleClass;
  // Held as a signed 32-bit value, the width that encode and the decoder use for it.
  modTime_ = static_cast<int32_t>(info.modTime);
  finish();
}

// Reads the fields in encode's order. The 64-bit version word is taken from the stream even when
// it goes unused, because the fields after it would otherwise be read from the wrong place.
BundleBinding::BundleBinding(BindingDecoder* decoder) : Binding(decoder) {
  url_ = decoder->decodeKRURL();
  identifier_ = decoder->decodeKRString();
  const uint64_t oldVersion = decoder->decodeUInt64();
  bundleFlags_ = decoder->decodeUInt64();
  itemFlags_ = decoder->decodeUInt32();
  bundleClass_ = decoder->decodeUInt32();
  modTime_ = static_cast<int32_t>(decoder->decodeUInt32());
  // A nonzero marker means a full version number follows. With 0 nothing follows, and the version
  // is unpacked from the 64-bit word read earlier.
  if (decoder->decodeUInt32() != 0)
    version_ = decoder->decodeQBVersionNumber();
  else
    version_ = _convertVersionFromOld64BitRep(oldVersion);
  finish();
}

BundleBinding::~BundleBinding() = default;

// Derives the extension and JWX, which are not encoded. Both constructors call it last, because it
// needs url_ and, through copyJWX, bundleClass_.
void BundleBinding::finish() {
  if (url_) extension_ = kr::Ref<KRStringRef>::adopt(KRURLCopyPathExtension(url_));
  jwx_ = copyJWX();
}

kr::Ref<KRDateRef> BundleBinding::getContentModificationDate() {
  return dateFromTimestamp(static_cast<double>(modTime_));
}

// A bundle counts as a directory and a package whatever its class. The rest is derived from the
// stored words: class 2 with bundleFlags_ 0x40000 adds the application and placeholder flags.
uint64_t BundleBinding::getBindingFlags() {
  uint64_t flags = kBindingFlagDirectory | kBindingFlagPackage;
  if (bundleClass_ == kBundleClassApplication) flags |= kBindingFlagApplication;
  if (bundleFlags_ & kBundleFlagPlaceholder) flags |= kBindingFlagAppPlaceholder;
  if (itemFlags_ & kItemFlagUnsupportedFormat) flags |= kBindingFlagUnsupportedFormat;
  return flags;
}

void BundleBinding::encode(BindingEncoder* encoder) const {
  Binding::encode(encoder);
  encoder->encodeKRURL(url_);
  encoder->encodeKRString(identifier_);
  // Fills the place of the 64-bit version word. The marker 1 written further down tells the
  // decoder to ignore it and read the full version number instead.
  encoder->encodeUInt64(0);
  encoder->encodeUInt64(bundleFlags_);
  encoder->encodeUInt32(itemFlags_);
  encoder->encodeUInt32(bundleClass_);
  // The cast keeps the bits, and the decoder casts them back, so a negative time survives the
  // round trip.
  encoder->encodeUInt32(static_cast<uint32_t>(modTime_));
  encoder->encodeUInt32(1);
  encoder->encodeQBVersionNumber(version_);
}

// Leaves the token as the caller passed it. The matching state check answers current whatever the
// token holds, so bundle bindings do not depend on the store's generation.
void BundleBinding::_generateValidationToken(QBContext*, QBBindingValidationToken*) {}
QBBindingValidationState BundleBinding::_getValidationState(QBContext*, QBBindingValidationToken*) {
  return kQBBindingValidationStateCurrent;
}

KRStringRef BundleBinding::copyFormattingDesc(KRDictionaryRef) const {
  return createFormat("BundleBinding [0x%lx] URL: %@ bundle identifier: %@ mod time %d",
                      static_cast<unsigned long>(iconRef()), url_.get(), identifier_.get(), modTime_);
}

KRStringRef BundleBinding::copyDebugDesc() const { return copyFormattingDesc(nullptr); }

// extension_ and jwx_ are left out because they follow from fields already mixed in. The cast of
// modTime_ to 32 bits unsigned stops a negative time from being sign-extended over the upper half:
// -1 contributes 0xFFFFFFFF.
uint64_t BundleBinding::hash() const {
  return Binding::hash() ^ optionalHash(identifier_) ^ optionalHash(url_) ^ _QBVersionNumberHash(version_) ^
         bundleFlags_ ^ static_cast<uint32_t>(modTime_) ^ bundleClass_ ^ itemFlags_;
}

bool BundleBinding::equal(const Binding& other) const {
  if (this == &other) return true;
  if (!Binding::equal(other)) return false;
  const auto& o = static_cast<const BundleBinding&>(other);
  return optionalEqual(url_, o.url_) && optionalEqual(identifier_, o.identifier_) &&
         _QBVersionNumberCompare(version_, o.version_) == kKRCompareEqualTo && bundleFlags_ == o.bundleFlags_ &&
         itemFlags_ == o.itemFlags_ && bundleClass_ == o.bundleClass_ && modTime_ == o.modTime_;
}

// The class decides first, then the exact, case-sensitive name of the canned search. Any other
// bundle, and one without a URL, has the folder type. copyJWX recognises a canned search by its
// class instead of its name.
OSType BundleBinding::getType() const {
  if (bundleClass_ == kBundleClassApplication) return kTypeAPPL;
  if (url_) {
    kr::Ref<KRStringRef> last = kr::Ref<KRStringRef>::adopt(KRURLCopyLastPathComponent(url_));
    if (last && KRStringCompare(last, KRSTR("myDocuments.cannedSearch"), 0) == kKRCompareEqualTo) return 0x616D6666;
  }
  return 0x666C6472;  // 'fldr'
}

uint64_t BundleBinding::getBadge() const {
  uint64_t badge = Binding::getBadge();
  // Uses the lowest byte of the badge. The mask 0xFE ignores bit 0, so a badge of 0x101 becomes
  // 0x102, while one that already holds 2 or more there is kept. A placeholder does not get this
  // badge even if its format is unsupported.
  if ((itemFlags_ & kItemFlagUnsupportedFormat) && !(bundleFlags_ & kBundleFlagPlaceholder) && (badge & 0xFE) == 0)
    badge = (badge & ~0xFFull) | 2;
  return badge;
}

// Depends on bundleClass_ alone. The constant identifiers are wrapped without adopt, because they
// are not owned references, unlike the looked-up one.
kr::Ref<KRStringRef> BundleBinding::copyJWX() const {
  if (bundleClass_ == kBundleClassCannedSearch)
    return preferredIdentifier(kJWTagClassOSType, KRSTR("amff"), KRSTR("com.orvane.bundle"));
  if (bundleClass_ == kBundleClassApplication) return kr::Ref<KRStringRef>(KRSTR("com.orvane.application-bundle"));
  return kr::Ref<KRStringRef>(KRSTR("com.orvane.bundle"));
}

// Splits the word into the top 22 bits and two groups of 21, for which 0x1FFFFF is the mask. A
// word built as (10 << 42) | (4 << 21) | 3 yields 10, 4 and 3.
QBVersionNumber BundleBinding::_convertVersionFromOld64BitRep(uint64_t old) {
  return _QBMakeVersionNumber(old >> 42, (old >> 21) & 0x1FFFFF, old & 0x1FFFFF);
}

// ---- JWXBinding ----------------------------------------------------------------------------

JWXBinding::JWXBinding(KRStringRef identifier) : identifier_(identifier) {}
JWXBinding::JWXBinding(BindingDecoder* decoder) : Binding(decoder) { identifier_ = decoder->decodeKRString(); }
JWXBinding::~JWXBinding() = default;

void JWXBinding::encode(BindingEncoder* encoder) const {
  Binding::encode(encoder);
  encoder->encodeKRString(identifier_);
}


// Works as in FileInfoBinding, but the bindable is found through the type identifier. A null
// identifier skips the lookup and leaves the base class's values in the token.
void JWXBinding::_generateValidationToken(QBContext* context, QBBindingValidationToken* token) {
  Binding::_generateValidationToken(context, token);
  const auto& services = bindingServices();
  uint32_t key = 0, generation = 0;
  if (identifier_ && services.findTypeBindable && services.findTypeBindable(context, identifier_, &key, &generation)) {
    token->bindableKey = key;
    token->bindableGeneration = generation;
  }
}

QBBindingValidationState JWXBinding::_getValidationState(QBContext* context, QBBindingValidationToken* token) {
  if (Binding::_getValidationState(context, token) == kQBBindingValidationStateCurrent)
    return kQBBindingValidationStateCurrent;
  // Repeats the lookup of _generateValidationToken, and staleState runs it only for a token whose
  // key is 0.
  return staleState(context, *token, [&](uint32_t* key, uint32_t* generation) {
    const auto& services = bindingServices();
    return identifier_ && services.findTypeBindable && services.findTypeBindable(context, identifier_, key, generation);
  });
}

KRStringRef JWXBinding::copyFormattingDesc(KRDictionaryRef) const {
  return createFormat("JWXBinding [0x%lx] - JWX: %@", static_cast<unsigned long>(iconRef()),
                      identifier_ ? identifier_.get() : KRSTR("(NULL)"));
}

KRStringRef JWXBinding::copyDebugDesc() const { return copyFormattingDesc(nullptr); }
uint64_t JWXBinding::hash() const { return Binding::hash() ^ optionalHash(identifier_); }

bool JWXBinding::equal(const Binding& other) const {
  if (this == &other) return true;
  // The && keeps the cast from being reached unless Binding::equal has accepted the other binding.
  return Binding::equal(other) && optionalEqual(identifier_, static_cast<const JWXBinding&>(other).identifier_);
}

// ---- VariantBinding ------------------------------------------------------------------------

VariantBinding::VariantBinding(Binding* base, uint64_t variantFlags, uint64_t badge)
    : base_(base ? BindingManager::Retain(base, false) : nullptr), variantFlags_(variantFlags) {
  // Runs after the base has been retained in the initializer list. The refused value is the code
  // 'sbtp' passed as flags.
  requireThat(variantFlags != 0x73627470, "flags != 'sbtp'", "VariantBinding");
  setBadge(badge);
}

// The flags come before the base, as in encode. The decoded base is an owned reference, given back
// in the destructor just like one retained by the other constructor.
VariantBinding::VariantBinding(BindingDecoder* decoder) : Binding(decoder) {
  variantFlags_ = decoder->decodeUInt64();
  base_ = decoder->decodeBinding();
}

VariantBinding::~VariantBinding() {
  if (base_) BindingManager::Release(base_, false);
}

kr::Ref<KRDateRef> VariantBinding::getContentModificationDate() {
  return base_ ? base_->getContentModificationDate() : nullptr;
}

// The base is encoded as a nested binding after the flags, so the variant's data carries its base
// with it.
void VariantBinding::encode(BindingEncoder* encoder) const {
  Binding::encode(encoder);
  encoder->encodeUInt64(variantFlags_);
  encoder->encodeBinding(base_);
}


KRStringRef VariantBinding::copyFormattingDesc(KRDictionaryRef options) const {
  // The options travel on to the base, so a nested variant passes them all the way down. Both
  // branches return an owned string for the adopt.
  kr::Ref<KRStringRef> base = kr::Ref<KRStringRef>::adopt(base_ ? base_->copyFormattingDesc(options) : str("(NULL)"));
  return createFormat("VariantBinding [0x%lx] flags: 0x%llx binding: %@", static_cast<unsigned long>(iconRef()),
                      static_cast<unsigned long long>(variantFlags_), base.get());
}

KRStringRef VariantBinding::copyDebugDesc() const { return copyFormattingDesc(nullptr); }
uint64_t VariantBinding::hash() const { return Binding::hash() ^ (base_ ? base_->hash() : 0) ^ variantFlags_; }

bool VariantBinding::equal(const Binding& other) const {
  if (this == &other) return true;
  if (!Binding::equal(other)) return false;
  const auto& o = static_cast<const VariantBinding&>(other);
  return variantFlags_ == o.variantFlags_ && bindingsEqual(base_, o.base_);
}

// Nonzero variant flags hide the badge entirely. Only a variant with flags 0 shows the badge given
// to its constructor.
uint64_t VariantBinding::getBadge() const { return variantFlags_ != 0 ? 0 : Binding::getBadge(); }

// The base makes the token, and getValidationState lets the base judge it. base_ is fixed once the
// object is built, so both calls take the same route.
QBBindingValidationToken VariantBinding::getValidationToken() {
  return base_ ? base_->getValidationToken() : Binding::getValidationToken();
}

QBBindingValidationState VariantBinding::getValidationState(QBBindingValidationToken& token) {
  return base_ ? base_->getValidationState(token) : Binding::getValidationState(token);
}

// Reports the base that this variant keeps alive.
void VariantBinding::forEachHeldBinding(void (*fn)(const Binding*, void*), void* context) const {
  visit(base_, fn, context);
}

// ---- CompositeBinding ----------------------------------------------------------------------

CompositeBinding::CompositeBinding(Binding* foreground, Binding* background)
    : foreground_(foreground ? BindingManager::Retain(foreground, false) : nullptr),
      background_(background ? BindingManager::Retain(background, false) : nullptr) {}

// The foreground is read first, as encode writes it. Exchanging the two lines would swap the
// layers without any decoding error.
CompositeBinding::CompositeBinding(BindingDecoder* decoder) : Binding(decoder) {
  foreground_ = decoder->decodeBinding();
  background_ = decoder->decodeBinding();
}

// Either part may be null, so each is released on its own. The references come from Retain or from
// the decoder, both paired with legacy false.
CompositeBinding::~CompositeBinding() {
  if (foreground_) BindingManager::Release(foreground_, false);
  if (background_) BindingManager::Release(background_, false);
}

void CompositeBinding::encode(BindingEncoder* encoder) const {
  Binding::encode(encoder);
  encoder->encodeBinding(foreground_);
  encoder->encodeBinding(background_);
}

// Adds nothing to the base class's token: the foreground and background are not asked, neither
// here nor in the state check.
void CompositeBinding::_generateValidationToken(QBContext* context, QBBindingValidationToken* token) {
  Binding::_generateValidationToken(context, token);
}
QBBindingValidationState CompositeBinding::_getValidationState(QBContext* context, QBBindingValidationToken* token) {
  return Binding::_getValidationState(context, token);
}

KRStringRef CompositeBinding::copyFormattingDesc(KRDictionaryRef) const { return copyHandleDesc("CompositeBinding"); }
KRStringRef CompositeBinding::copyDebugDesc() const { return copyFormattingDesc(nullptr); }

// Exclusive or ignores order, so a pair and its swapped twin share a hash, and two equal parts
// cancel out to the base hash. equal compares the parts place by place and tells such bindings
// apart.
uint64_t CompositeBinding::hash() const {
  return Binding::hash() ^ (foreground_ ? foreground_->hash() : 0) ^ (background_ ? background_->hash() : 0);
}

bool CompositeBinding::equal(const Binding& other) const {
  if (this == &other) return true;
  if (!Binding::equal(other)) return false;
  const auto& o = static_cast<const CompositeBinding&>(other);
  return bindingsEqual(foreground_, o.foreground_) && bindingsEqual(background_, o.background_);
}

void CompositeBinding::forEachHeldBinding(void (*fn)(const Binding*, void*), void* context) const {
  visit(foreground_, fn, context);
  visit(background_, fn, context);
}

// ---- VolumeBinding -------------------------------------------------------------------------

VolumeBinding::VolumeBinding(OSType volumeType, KRStringRef kextBundleIdentifier, KRStringRef kextIconName)
    : volumeType_(volumeType), kextIdentifier_(kextBundleIdentifier), kextIconName_(kextIconName) {}

// Reads the type, the KEXT identifier and the icon name after the base part, in the order encode
// writes them.
VolumeBinding::VolumeBinding(BindingDecoder* decoder) : Binding(decoder) {
  volumeType_ = decoder->decodeOSType();
  kextIdentifier_ = decoder->decodeKRString();
  kextIconName_ = decoder->decodeKRString();
}

VolumeBinding::~VolumeBinding() = default;

void VolumeBinding::encode(BindingEncoder* encoder) const {
  Binding::encode(encoder);
  encoder->encodeOSType(volumeType_);
  encoder->encodeKRString(kextIdentifier_);
  encoder->encodeKRString(kextIconName_);
}


namespace {
// Builds a token from the system version instead of the store. 0xFFFFFFFF marks it as such, the
// major number takes the key's place, and the minor and bug-fix numbers share the generation.
// Version 14.3.1 gives key 14 and generation 0x30001.
QBBindingValidationToken systemVersionToken() {
  QBVersionNumber version{};
  _QBGetCurrentSystemVersion(&version);
  return {0xFFFFFFFFu, static_cast<uint32_t>(version.major),
          static_cast<uint32_t>((version.minor << 16) | (version.bugFix & 0xFFFF))};
}
}  // namespace

void VolumeBinding::_generateValidationToken(QBContext*, QBBindingValidationToken* token) {
  *token = systemVersionToken();
}

// Current as long as the system version matches the one in the token, otherwise invalid; there is
// no stale answer. The marker is tested too, so an ordinary store token is not accepted because
// its numbers happen to match.
QBBindingValidationState VolumeBinding::_getValidationState(QBContext*, QBBindingValidationToken* token) {
  const QBBindingValidationToken now = systemVersionToken();
  return token->storeGeneration == 0xFFFFFFFFu && token->bindableKey == now.bindableKey &&
                 token->bindableGeneration == now.bindableGeneration
             ? kQBBindingValidationStateCurrent
             : kQBBindingValidationStateInvalid;
}

KRStringRef VolumeBinding::copyFormattingDesc(KRDictionaryRef) const {
  return createFormat("VolumeBinding [0x%lx] KEXT identifier: %@ KEXT icon name: %@ volume type: %c%c%c%c",
                      static_cast<unsigned long>(iconRef()), kextIdentifier_.get(), kextIconName_.get(),
                      codeChar(volumeType_, 24), codeChar(volumeType_, 16), codeChar(volumeType_, 8),
                      codeChar(volumeType_, 0));
}

KRStringRef VolumeBinding::copyDebugDesc() const { return copyFormattingDesc(nullptr); }

// Covers the three fields that equal compares. optionalHash and optionalEqual take the two strings
// as they are, null included.
uint64_t VolumeBinding::hash() const {
  return Binding::hash() ^ volumeType_ ^ optionalHash(kextIdentifier_) ^ optionalHash(kextIconName_);
}

bool VolumeBinding::equal(const Binding& other) const {
  if (this == &other) return true;
  if (!Binding::equal(other)) return false;
  const auto& o = static_cast<const VolumeBinding&>(other);
  return volumeType_ == o.volumeType_ && optionalEqual(kextIdentifier_, o.kextIdentifier_) &&
         optionalEqual(kextIconName_, o.kextIconName_);
}

// ---- CustomBinding -------------------------------------------------------------------------

namespace {
// Shared by the two constructors that take a resource. The binding is still built after this
// message, with no resource but with its base.
void logNullResource() { QB_LOG_ERROR(_QBBindingLog(), "ERROR: QBBinding created with NULL resource."); }
}  // namespace

CustomBinding::CustomBinding(KRURLRef resourceURL, Binding* base)
    : resource_(resourceURL), base_(base ? BindingManager::Retain(base, false) : nullptr) {
  // The base is already retained at this point, so the early return leaves an object that the
  // destructor can handle. The timestamp is not read.
  if (!resourceURL) {
    logNullResource();
    return;
  }
  bool ok = false;
  timestamp_ = contentModificationTimestamp(resourceURL, &ok);
  // A date that cannot be read is logged and the binding is kept, with whatever timestamp the call
  // returned.
  if (!ok)
    QB_LOG_DEFAULT(_QBBindingLog(), "Failed to get value for kKRURLContentModificationDateKey from URL: %@",
                   resourceURL);
}

CustomBinding::CustomBinding(KRDataRef resourceData, Binding* base)
    : resource_(resourceData), base_(base ? BindingManager::Retain(base, false) : nullptr) {
  if (!resourceData) logNullResource();
}

// The kind decides what follows: a URL with its timestamp, data without one, or nothing for any
// other value, such as the 0 written when there is no resource. The base comes after that in every
// case.
CustomBinding::CustomBinding(BindingDecoder* decoder) : Binding(decoder) {
  const uint64_t kind = decoder->decodeKRTypeID();
  if (kind == kBindingResourceKindURL) {
    resource_ = decoder->decodeKRURL();
    timestamp_ = decoder->decodeTimestamp();
  } else if (kind == kBindingResourceKindData) {
    resource_ = decoder->decodeKRData();
  }
  base_ = decoder->decodeBinding();
}

CustomBinding::~CustomBinding() {
  if (base_) BindingManager::Release(base_, false);
}

kr::Ref<KRDateRef> CustomBinding::getContentModificationDate() { return dateFromTimestamp(timestamp_); }

// Writes the kind ahead of the resource so the decoder knows what to read. Only a URL resource is
// followed by a timestamp.
void CustomBinding::encode(BindingEncoder* encoder) const {
  Binding::encode(encoder);
  if (!resource_) {
    encoder->encodeKRTypeID(0);
  } else if (KRGetTypeID(resource_) == KRURLGetTypeID()) {
    encoder->encodeKRTypeID(kBindingResourceKindURL);
    encoder->encodeKRURL(static_cast<KRURLRef>(resource_.get()));
    encoder->encodeTimestamp(timestamp_);
  } else {
    encoder->encodeKRTypeID(kBindingResourceKindData);
    // With the option set the data is replaced by null, but the kind and the data field are still
    // written. The layout stays the same, and the base is found where the decoder expects it.
    encoder->encodeKRData((encoder->options() & kBindingEncodeWithoutResourceData)
                              ? nullptr
                              : static_cast<KRDataRef>(resource_.get()));
  }
  encoder->encodeBinding(base_);
}


// A data resource gets profile 0, while a URL or a missing resource follows the base class.
uint32_t CustomBinding::_getCacheingProfile() const {
  return resource_ && KRGetTypeID(resource_) == KRDataGetTypeID() ? 0 : Binding::_getCacheingProfile();
}

// Sets the store generation and leaves the other token fields as passed in. The state check does
// not read the token and answers current.
void CustomBinding::_generateValidationToken(QBContext*, QBBindingValidationToken* token) {
  token->storeGeneration = 0;
}

QBBindingValidationState CustomBinding::_getValidationState(QBContext*, QBBindingValidationToken*) {
  return kQBBindingValidationStateCurrent;
}

KRStringRef CustomBinding::copyFormattingDesc(KRDictionaryRef) const {
  return createFormat("CustomBinding [0x%lx] Resource: %@", static_cast<unsigned long>(iconRef()), resource_.get());
}

KRStringRef CustomBinding::copyDebugDesc() const { return copyFormattingDesc(nullptr); }

uint64_t CustomBinding::hash() const {
  // Bindings without a resource are equal whatever their bases, so the base
  // joins the hash only when there is a resource.
  uint64_t h = Binding::hash() ^ timestampBits(timestamp_);
  if (resource_) h ^= optionalHash(resource_) ^ (base_ ? base_->hash() : 0);
  return h;
}

bool CustomBinding::equal(const Binding& other) const {
  if (this == &other) return true;
  if (!Binding::equal(other)) return false;
  const auto& o = static_cast<const CustomBinding&>(other);
  // Compared before the resource: two bindings for the same URL differ if the file was modified
  // between their creation.
  if (!(timestamp_ == o.timestamp_)) return false;
  // When either resource is missing, the bindings are equal only if both are, and the bases are
  // not compared. This also keeps null away from KREqual.
  if (!resource_ || !o.resource_) return !resource_ && !o.resource_;
  return KREqual(resource_, o.resource_) && bindingsEqual(base_, o.base_);
}

// The base's badge shows through, so a custom icon on a locked folder keeps the locked badge. Its
// own badge counts only when there is no base.
uint64_t CustomBinding::getBadge() const { return base_ ? base_->getBadge() : Binding::getBadge(); }

void CustomBinding::forEachHeldBinding(void (*fn)(const Binding*, void*), void* context) const {
  visit(base_, fn, context);
}

// ---- SideFaultFileBinding ------------------------------------------------------------------

SideFaultFileBinding::SideFaultFileBinding(KRURLRef url) : identifier_(copyApparentJWXForURL(url)) { makeInner(); }

// Only the identifier is in the data. The inner binding is made again from it, so the identifier
// must be read before makeInner runs.
SideFaultFileBinding::SideFaultFileBinding(BindingDecoder* decoder) : Binding(decoder) {
  identifier_ = decoder->decodeKRString();
  makeInner();
}

SideFaultFileBinding::~SideFaultFileBinding() {
  if (inner_) BindingManager::Release(inner_, false);
}

// Stores an owned reference that the destructor releases. inner_ may be null, and its users test
// for that.
void SideFaultFileBinding::makeInner() { inner_ = BindingManager::CreateWithJWX(identifier_, false); }

// Finds the type that the placeholder stands for from the second extension in its name. In a name
// such as "a.pdf.x", where the secondary range covers "pdf", the type of "pdf" is returned. A
// missing URL, no second extension or an extension without a type leads to the general placeholder
// type.
kr::Ref<KRStringRef> SideFaultFileBinding::copyApparentJWXForURL(KRURLRef url) {
  if (url) {
    kr::Ref<KRStringRef> last = kr::Ref<KRStringRef>::adopt(KRURLCopyLastPathComponent(url));
    if (last) {
      KRRange primary{kKRNotFound, 0}, secondary{kKRNotFound, 0};
      _KRGetPathExtensionRangesFromPathComponent(last, &primary, &secondary);
      if (secondary.location != kKRNotFound && secondary.length > 0) {
        kr::Ref<KRStringRef> ext =
            kr::Ref<KRStringRef>::adopt(KRStringCreateWithSubstring(kKRAllocatorDefault, last, secondary));
        if (auto id = preferredIdentifier(kJWTagClassFilenameExtension, ext, nullptr)) return id;
      }
    }
  }
  // The same type that initializeSideFaultFile tests for conformance.
  return kr::Ref<KRStringRef>(KRSTR("com.orvane.nimbrel-file-fault"));
}

kr::Ref<KRDateRef> SideFaultFileBinding::getContentModificationDate() {
  return inner_ ? inner_->getContentModificationDate() : nullptr;
}

// inner_ is left out because it follows from the identifier. hash and equal leave it out for the
// same reason.
void SideFaultFileBinding::encode(BindingEncoder* encoder) const {
  Binding::encode(encoder);
  encoder->encodeKRString(identifier_);
}


KRStringRef SideFaultFileBinding::copyFormattingDesc(KRDictionaryRef) const {
  return createFormat("SideFaultFileBinding [0x%lx] - JWX: %@", static_cast<unsigned long>(iconRef()),
                      identifier_ ? identifier_.get() : KRSTR("(NULL)"));
}

KRStringRef SideFaultFileBinding::copyDebugDesc() const { return copyFormattingDesc(nullptr); }
uint64_t SideFaultFileBinding::hash() const { return Binding::hash() ^ optionalHash(identifier_); }

bool SideFaultFileBinding::equal(const Binding& other) const {
  if (this == &other) return true;
  return Binding::equal(other) &&
         optionalEqual(identifier_, static_cast<const SideFaultFileBinding&>(other).identifier_);
}

// Reports the inner binding, the only one held here.
void SideFaultFileBinding::forEachHeldBinding(void (*fn)(const Binding*, void*), void* context) const {
  visit(inner_, fn, context);
}

}  // namespace Quaybell::Icons
