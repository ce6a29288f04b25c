// Slices: QBSliceInfo, architecture names, matching and runnable rules,
// the translator's answers and the key suffixes.
#include "base/QBSliceInfo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Dispatch/Once.h"
#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBPlatformQueries.h"

// Models a CPU slice as a type and a subtype, packed into one 64-bit value with the type in the
// low half and the subtype in the high half. Objects come from the pair, the packed value or a
// coder, and equality and hash rest on those two fields alone. The runnable rule works from
// machine facts passed in, while its exported counterpart gathers those facts first and hands them
// over. The shared architecture objects, the AVX2 answer and the product suffix are computed once
// per process.
RZ_REGISTER_CLASS(QBSliceInfo, RZObject);

// The binary translator's functions: bound by the loader when a library
// provides them, null otherwise.
extern "C" int yix_is_current_process_translated(void) __attribute__((weak));
extern "C" int yix_is_translation_available(void) __attribute__((weak));

kr::Ref<const QBSliceInfo> QBSliceInfo::initWithTypeSubtype(int32_t type, int32_t subtype) {
  return kr::Ref<const QBSliceInfo>::adopt(new QBSliceInfo(type, subtype));
}

// Undoes sliceValue(): 0x0000000100000012 gives type 18 and subtype 1. A half with all bits set
// comes back as -1.
kr::Ref<const QBSliceInfo> QBSliceInfo::initWithSliceDescData(uint64_t sliceValue) {
  return initWithTypeSubtype(static_cast<int32_t>(static_cast<uint32_t>(sliceValue)),
                             static_cast<int32_t>(static_cast<uint32_t>(sliceValue >> 32)));
}

uint64_t QBSliceInfo::sliceValue() const noexcept { return Quaybell::makeSliceValue(type_, subtype_); }

bool QBSliceInfo::equals(const kr::Object& other) const noexcept {
  const QBSliceInfo* slice = rz::cast<QBSliceInfo>(&other);
  return slice && slice->type_ == type_ && slice->subtype_ == subtype_;
}

// Uses the same two fields as equals, so equal slices hash alike. The shift pushes out the top
// byte of the type and the low byte fills the gap: type 0x01000012 with subtype 0 gives 0x1212.
KRHashCode QBSliceInfo::hash() const noexcept {
  const uint32_t type = static_cast<uint32_t>(type_);
  const int32_t h = static_cast<int32_t>(((type << 8) | (type & 0xFF)) ^ static_cast<uint32_t>(subtype_));
  return static_cast<KRHashCode>(static_cast<int64_t>(h));
}

KRStringRef QBSliceInfo::copyDescription() const {
  char text[64];
  // The longest text, with a 16-digit pointer and two 8-digit values, takes 59 characters and the
  // terminator, so it fits the buffer.
  snprintf(text, sizeof text, "<QBSliceInfo@%p: t=%#x s=%#x>", static_cast<const void*>(this),
           static_cast<unsigned>(type_), static_cast<unsigned>(subtype_));
  return kr::makeString(text).leak();
}

void QBSliceInfo::encodeWithCoder(RZCoder& coder) const {
  coder.encodeInt64(type_, KRSTR("type"));
  coder.encodeInt64(subtype_, KRSTR("subtype"));
}

kr::Ref<const QBSliceInfo> QBSliceInfo::initWithCoder(RZCoder& coder) {
  const int64_t type = coder.decodeInt64ForKey(KRSTR("type"));
  const int64_t subtype = coder.decodeInt64ForKey(KRSTR("subtype"));
  // One check after both reads covers either of them failing; no half-decoded slice is returned.
  if (coder.error()) return nullptr;
  return initWithTypeSubtype(static_cast<int32_t>(static_cast<uint32_t>(type)),
                             static_cast<int32_t>(static_cast<uint32_t>(subtype)));
}

namespace Quaybell {

namespace {

constexpr uint32_t kSubtypeMask = 0xFFFFFF;

}  // namespace

bool isCPUTypeSubtypeRunnable(const MachineFacts& machine, int32_t type, int32_t subtype) noexcept {
  // The top byte of the subtype plays no part in the ARM64 and x86_64 cases. A subtype of -1
  // becomes 0xFFFFFF here, which is why comparing with kSubtypeMask accepts it as a wildcard.
  const uint32_t s = static_cast<uint32_t>(subtype) & kSubtypeMask;
  switch (type) {
    case kQBCPUTypeARM64:
      return machine.cpuType == kQBCPUTypeARM64 &&
             (s == kQBCPUSubtypeARM64All || s == kSubtypeMask || s == kQBCPUSubtypeARM64E);
    case kQBCPUTypeX86_64:
      if (machine.cpuType != kQBCPUTypeX86_64 && !machine.translationAvailable) return false;
      if (s == kSubtypeMask || s == kQBCPUSubtypeX86_64All) return true;
      if (s == kQBCPUSubtypeX86_64Haswell) return machine.supportsHaswell;
      return false;
    case kQBCPUTypeAny:
      // Compares the unmasked subtype, so a value that differs only in its top byte is refused.
      return subtype == kQBCPUSubtypeAny;
    default:
      return false;
  }
}

std::string_view productNameForClassicSuffix(const char* value) noexcept {
  // The prefix test stops at the end of a shorter value, and text after the word is ignored:
  // "quistel-x" gives "quistel".
  if (!value) return {};
  for (std::string_view product : {std::string_view("brannow"), std::string_view("quistel")})
    if (strncmp(value, product.data(), product.size()) == 0) return product;
  return {};
}

std::string productNameSuffix(std::string_view productName) {
  return "~" + std::string(productName == "tarrel" ? std::string_view("brannow") : productName);
}

}  // namespace Quaybell

// Finds the name by exact, case-sensitive comparison and returns null for an unknown one. The
// result is a shared object that the caller must not release. Both arrays use the same index, so a
// new row needs no other change.
const QBSliceInfo* QBSliceInfoForCPUTypeString(KRStringRef name) {
  struct Row {
    const char* name;
    int32_t type;
  };
  static const Row rows[] = {{"i386", kQBCPUTypeX86},  {"x86_64", kQBCPUTypeX86_64}, {"any", kQBCPUTypeAny},
                             {"armv6", kQBCPUTypeARM}, {"armv7", kQBCPUTypeARM},     {"arm64", kQBCPUTypeARM64}};
  static const QBSliceInfo* slices[std::size(rows)];
  static dispatch::OnceFlag once;
  dispatch::once(once, [] {
    for (size_t i = 0; i < std::size(rows); ++i)
      slices[i] = QBSliceInfo::initWithTypeSubtype(rows[i].type, kQBCPUSubtypeAny).leak();  // kept for the process
  });
  const std::string_view text = kr::utf8(name);
  for (size_t i = 0; i < std::size(rows); ++i)
    if (text == rows[i].name) return slices[i];
  return nullptr;
}

// All ones in both halves of the request match every slice, and all ones in the subtype alone
// match every subtype of that type: 0xFFFFFFFF00000012 matches 0x0000000100000012. Subtypes are
// compared in full here, top byte included, unlike in the runnable rule.
Boolean QBSliceRequestMatchesSlice(uint64_t requestedSlice, uint64_t slice) {
  const uint32_t requestType = static_cast<uint32_t>(requestedSlice);
  const uint32_t requestSubtype = static_cast<uint32_t>(requestedSlice >> 32);
  if (requestType == 0xFFFFFFFFu && requestSubtype == 0xFFFFFFFFu) return true;
  return requestType == static_cast<uint32_t>(slice) &&
         (requestSubtype == 0xFFFFFFFFu || requestSubtype == static_cast<uint32_t>(slice >> 32));
}

Boolean _QBIsCPUTypeSubtypeRunnable(int32_t type, int32_t subtype) {
  // Only the facts the rule needs are asked for: the AVX2 test logs when it
  // cannot be made.
  Quaybell::MachineFacts machine = {_QBGetCPUType(), false, false};
  if (type == kQBCPUTypeX86_64) {
    // An x86_64 machine needs no translator, so it is not asked about there and the fact stays
    // false, which the rule then ignores.
    machine.translationAvailable = machine.cpuType != kQBCPUTypeX86_64 && _QB_yix_is_translation_available();
    machine.supportsHaswell =
        (static_cast<uint32_t>(subtype) & 0xFFFFFF) == kQBCPUSubtypeX86_64Haswell && _QBPlatformSupportsHaswell();
  }
  return Quaybell::isCPUTypeSubtypeRunnable(machine, type, subtype);
}

Boolean _QBPlatformSupportsHaswell(void) {
  static dispatch::OnceFlag once;
  static bool supported = false;
  dispatch::once(once, [] {
#if defined(__x86_64__) || defined(__i386__)
    // Fills in the processor data that the next line reads, which may not be set up yet if this
    // runs before static constructors.
    __builtin_cpu_init();
    supported = __builtin_cpu_supports("avx2");
#else
    QB_LOG_ERROR(_QBDefaultLog(), "could not check sysctl hw.optional.avx2_0: %d", kRZPOSIXErrorENOENT);
#endif
  });
  return supported;
}

Boolean _QB_yix_is_current_process_translated(void) {
  // The address is tested first because an unbound weak function is null and calling it would
  // crash.
  return yix_is_current_process_translated && yix_is_current_process_translated() != 0;
}

Boolean _QB_yix_is_translation_available(void) {
  return yix_is_translation_available && yix_is_translation_available() != 0;
}

KRStringRef _QBGetPlatformNameSuffix(void) { return KRSTR("-haldenos"); }

KRStringRef _QBGetProductNameSuffix(void) {
  static dispatch::OnceFlag once;
  static KRStringRef suffix = nullptr;
  dispatch::once(once, [] {
    // The variable is read once, so later changes to the environment do not alter the suffix. When
    // it is unset, the product is empty and the suffix is "~" alone.
    const std::string_view product = Quaybell::productNameForClassicSuffix(kr::environment::value("CLASSIC_SUFFIX"));
    suffix = kr::constantString(Quaybell::productNameSuffix(product).c_str());
  });
  return suffix;
}
