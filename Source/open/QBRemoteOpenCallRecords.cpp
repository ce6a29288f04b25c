// The archived records of the remote open call: the request, its results and
// the launch parameters, with the capture of a parameter record (and of this
// process's environment) and its rebuild.
#include "Quaybell/open/QBRemoteOpenCallRecords.h"

#include <cstring>
#include <string_view>

#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBLogging.h"
#include "base/QBSecureCoding.h"
#include "filesystem/FSNode.h"

// Carries an open request, its launch parameters and its results through an archive and back. A
// caller's parameter struct is copied into a record by initWithApplicationParameters_V1, written
// by encodeWithCoder, read by initWithCoder and handed out as a struct again by
// applicationParameters(). The inputs record nests the parameters record, so encoding the one
// encodes the other. Writer and reader of a record meet only through their key strings, and each
// reader returns null when the coder reports an error. PSNs travel as packed 64-bit numbers in
// both the parameters and the outputs.
RZ_REGISTER_CLASS(_QBRemoteOpenCallApplicationParameters, RZObject);
RZ_REGISTER_CLASS(_QBRemoteOpenCallInputs, RZObject);
RZ_REGISTER_CLASS(_QBRemoteOpenCallOutputs, RZObject);

namespace {

const Log::Handle& log() { return *_QBOpenLog(); }

// Built without kr::adopt because value keeps its own reference; the result holds a separate one
// and may outlive it.
template <class Handle>
kr::Ref<Handle> handleOf(const kr::Ref<const kr::Object>& value) {
  return kr::Ref<Handle>(rz::handle<Handle>(value.get()));
}

// The object under key when it is of the record class T (class-checked).
template <class T>
kr::Ref<const T> decodedRecord(RZCoder& coder, KRStringRef key) {
  return kr::Ref<const T>(rz::cast<T>(qb_decodeObjectOfClass(coder, T::staticClass(), key).get()));
}

// A freshly decoded object belongs to the record that decodes it alone, so
// the record may hand it on as changeable.
template <class T>
kr::Ref<T> owned(kr::Ref<const T> decoded) {
  return kr::Ref<T>(const_cast<T*>(decoded.get()));
}

kr::Ref<KRNumberRef> packedNumber(const QBLaunchPSN& psn) {
  return kr::adopt(_KRNumberCreateWithUInt64(nullptr, QBPackPSN(psn)));
}

// Reverses packedNumber, but also accepts numbers written another way. A boolean has its own type
// ID and is read as 1 or 0 before any number call sees it. When the unsigned read fails, the
// signed value's bits are reused, so -1 becomes 0xFFFFFFFFFFFFFFFF. The number must not be null.
QBLaunchPSN unpackedNumber(KRNumberRef number) {
  uint64_t packed = 0;
  if (KRGetTypeID(number) == KRBooleanGetTypeID()) return QBUnpackPSN(KRBooleanGetValue(KRBooleanRef(number)) ? 1 : 0);
  if (!_KRNumberGetUInt64Value(number, &packed)) {
    int64_t signedValue = 0;
    KRNumberGetValue(number, kKRNumberSInt64Type, &signedValue);
    packed = uint64_t(signedValue);
  }
  return QBUnpackPSN(packed);
}

bool isASCII(std::string_view text) {
  // The bytes are taken as unsigned char; with a signed char, bytes from 0x80 up would be negative
  // and pass the comparison.
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// Names never carried from this process into a launch: a display mode and
// the sandbox container of this process, and for a sandboxed process its own
// home and temporary folders.
bool neverInherited(std::string_view name, bool sandboxed) {
  if (name == "ORVANE_DISPLAY_SAFE_AREA_COMPATIBILITY_MODE" || name == "APP_SANDBOX_CONTAINER_ID") return true;
  // Names are compared whole and by case, so for a sandboxed process HOME is held back while
  // HOMEBREW_PREFIX passes.
  return sandboxed && (name == "HOME" || name == "TMPDIR" || name == "KRFIXED_USER_HOME");
}

// Adds the "NAME=value" entries that qualify to the dictionary. The first '=' splits an entry, so
// "OPTS=a=b" gives the name OPTS and the value "a=b", and "OPTS=" gives an empty value. Entries
// without '=' or with an empty name are skipped silently. One bad entry never stops the rest.
void inheritProcessEnvironment(KRMutableDictionaryRef into, std::span<const char* const> entries, bool sandboxed) {
  for (const char* entry : entries) {
    if (!entry) continue;
    const std::string_view text(entry);
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    const std::string_view name = text.substr(0, equals);
    const std::string_view value = text.substr(equals + 1);
    // Checked before the strings are made, since both are created with the ASCII encoding below.
    if (!isASCII(name) || !isASCII(value)) {
      QB_LOG_INFO(log(), "OPEN: Could not create environment variable from string %{public}s", entry);
      continue;
    }
    if (neverInherited(name, sandboxed)) continue;
    const kr::Ref<KRStringRef> key = kr::adopt(KRStringCreateWithBytes(
        nullptr, reinterpret_cast<const uint8_t*>(name.data()), KRIndex(name.size()), kKRStringEncodingASCII, false));
    const kr::Ref<KRStringRef> val = kr::adopt(KRStringCreateWithBytes(
        nullptr, reinterpret_cast<const uint8_t*>(value.data()), KRIndex(value.size()), kKRStringEncodingASCII,
        false));
    if (!key || !val) {
      QB_LOG_INFO(log(), "OPEN: Could not create environment variable from string %{public}s", entry);
      continue;
    }
    // The dictionary's type callbacks retain key and value, so the local references may go at the
    // end of the pass. A name that occurs twice keeps its last value.
    KRDictionarySetValue(into, key.get(), val.get());
  }
}

// The span borrows the process's own table and copies nothing. Its count leaves out the
// terminating null, and a null table gives an empty span.
std::span<const char* const> processEnvironment() {
  const char* const* entries = kr::environment::entries();
  size_t count = 0;
  while (entries && entries[count]) ++count;
  return {entries, count};
}

}  // namespace

// ---- Launch parameters ----------------------------------------------------

kr::Ref<_QBRemoteOpenCallApplicationParameters> _QBRemoteOpenCallApplicationParameters::init() {
  return kr::adopt(new _QBRemoteOpenCallApplicationParameters());
}

kr::Ref<_QBRemoteOpenCallApplicationParameters> _QBRemoteOpenCallApplicationParameters::initWithApplicationParameters_V1(
    const QBApplicationParameters_V1* parameters, bool inheritEnvironment) {
  // The process's table and sandbox state are looked up only when the environment is to be
  // inherited; otherwise an empty span and false stand in for them.
  return initWithApplicationParameters_V1(parameters, inheritEnvironment,
                                          inheritEnvironment ? processEnvironment() : std::span<const char* const>(),
                                          inheritEnvironment && _QBIsCurrentProcessSandboxed(nullptr));
}

// Takes the process's entries and sandbox state as arguments, so the result depends on no hidden
// process state apart from what the called functions read. Null parameters give a record with its
// defaults, not a null result.
kr::Ref<_QBRemoteOpenCallApplicationParameters> _QBRemoteOpenCallApplicationParameters::initWithApplicationParameters_V1(
    const QBApplicationParameters_V1* p, bool inheritEnvironment, std::span<const char* const> processEntries,
    bool processSandboxed) {
  kr::Ref<_QBRemoteOpenCallApplicationParameters> object = init();
  if (!p) return object;
  object->flags = p->flags;
  // The pointer is kept purely as a number and is never followed here; applicationParameters()
  // casts it back.
  object->asyncLaunchRefCon = int64_t(reinterpret_cast<intptr_t>(p->asyncLaunchRefCon));

  const kr::Ref<KRMutableDictionaryRef> environment = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // Inherited entries go in first so that the caller's own replace them: an inherited LANG=C and a
  // caller's LANG=fr leave fr. The caller's entries do not pass through neverInherited, so a HOME
  // given explicitly is kept even for a sandboxed process.
  if (inheritEnvironment) inheritProcessEnvironment(environment.get(), processEntries, processSandboxed);
  if (p->environment)
    KRDictionaryApplyBlock(p->environment, [&](const void* key, const void* value) {
      KRDictionarySetValue(environment.get(), key, value);
      return true;
    });
  // An empty argument array is left unset, the same as a null one, whereas the environment below
  // is set even when it is empty.
  if (p->args && KRArrayGetCount(p->args) > 0) object->args = kr::adopt(KRArrayCreateCopy(nullptr, p->args));
  object->environment = kr::adopt(KRDictionaryCreateCopy(nullptr, environment.get()));
  if (p->initialEvent) object->initialEvent = qb_initWithOVDesc(p->initialEvent);

  // applicationURL is read only from a version 1 struct. Any other version, or a version 1 struct
  // without a URL, falls back to applicationRef, whose URL is stored instead. The status is
  // dropped, so if the block is not run the record simply has no URL.
  if (p->version == 1 && p->applicationURL) {
    object->applicationURL = kr::Ref<KRURLRef>(p->applicationURL);  // URLs never change
  } else if (p->applicationRef) {
    (void)FSShimFSRef(p->applicationRef, 1, [&](KRURLRef url) -> OSStatus {
      object->applicationURL = kr::Ref<KRURLRef>(url);
      return 0;
    });
  }
  // These two fields are likewise read only at version 1. The PSN is copied by value, so the
  // caller's pointer need not outlive this call; the flag tells a given PSN from the default one.
  if (p->version == 1) {
    if (p->architectures) object->architectures = kr::adopt(KRArrayCreateCopy(nullptr, p->architectures));
    if (p->applicationPSN) {
      object->applicationPSN = *p->applicationPSN;
      object->hasApplicationPSN = true;
    }
  }
  return object;
}

// Returns storage inside the record, refilled on each call. The struct and its pointers are
// borrowed: they hold only while the record lives and its fields stay unchanged, and two threads
// must not call this on one record at once. applicationRef stays null, since the capture has
// already turned it into a URL.
const QBApplicationParameters_V1* _QBRemoteOpenCallApplicationParameters::applicationParameters() const {
  // Clearing the whole struct first keeps a pointer from an earlier call, such as initialEvent,
  // from surviving when its field is no longer set.
  rebuilt_ = QBApplicationParameters_V1{};
  rebuilt_.version = 1;
  rebuilt_.flags = flags;
  rebuilt_.asyncLaunchRefCon = reinterpret_cast<void*>(intptr_t(asyncLaunchRefCon));
  rebuilt_.environment = environment.get();
  rebuilt_.args = args.get();
  rebuilt_.architectures = architectures.get();
  rebuilt_.applicationURL = applicationURL.get();
  if (initialEvent) {
    // The descriptor borrows the object's bytes: whoever reads the record
    // reads it in place and never disposes it.
    rebuiltEvent_ = OVDesc{initialEvent->descriptorType(), initialEvent->data()};
    rebuilt_.initialEvent = &rebuiltEvent_;
  }
  rebuilt_.applicationPSN = hasApplicationPSN ? &applicationPSN : nullptr;
  return &rebuilt_;
}

void _QBRemoteOpenCallApplicationParameters::encodeWithCoder(RZCoder& coder) const {
  // The cast keeps all 64 bits, and initWithCoder goes back through uint64_t, so a flag in the top
  // bit survives although the number looks negative in the archive.
  coder.encodeInt64(int64_t(flags), KRSTR("flags"));
  coder.encodeInt64(asyncLaunchRefCon, KRSTR("asyncLaunchRefCon"));
  coder.encodeObject(rz::object(environment.get()), KRSTR("environment"));
  coder.encodeObject(rz::object(args.get()), KRSTR("args"));
  coder.encodeObject(initialEvent.get(), KRSTR("initialEvent"));
  coder.encodeObject(rz::object(architectures.get()), KRSTR("architectures"));
  coder.encodeObject(rz::object(applicationURL.get()), KRSTR("applicationURL"));
  // Without a PSN a null object is encoded, and the decoder then leaves hasApplicationPSN false. A
  // PSN that packs to 0 is still written as a number and so stays distinct from none.
  const kr::Ref<KRNumberRef> psn = hasApplicationPSN ? packedNumber(applicationPSN) : nullptr;
  coder.encodeObject(rz::object(psn.get()), KRSTR("applicationPSN"));
}

kr::Ref<const _QBRemoteOpenCallApplicationParameters> _QBRemoteOpenCallApplicationParameters::initWithCoder(
    RZCoder& coder) {
  kr::Ref<_QBRemoteOpenCallApplicationParameters> object = init();
  object->flags = QBLaunchFlags(uint64_t(coder.decodeInt64ForKey(KRSTR("flags"))));
  object->asyncLaunchRefCon = coder.decodeInt64ForKey(KRSTR("asyncLaunchRefCon"));
  // Keys and values are both required to be strings, matching what the capture puts in from the
  // process's environment.
  object->environment = handleOf<KRDictionaryRef>(
      qb_decodeDictionaryWithKeysOfClass(coder, RZClass::string(), RZClass::string(), KRSTR("environment")));
  object->args = handleOf<KRArrayRef>(qb_decodeArrayWithValuesOfClass(coder, RZClass::string(), KRSTR("args")));
  object->initialEvent = decodedRecord<RZOrvaneEventDescriptor>(coder, KRSTR("initialEvent"));
  object->architectures =
      handleOf<KRArrayRef>(qb_decodeArrayWithValuesOfClass(coder, RZClass::string(), KRSTR("architectures")));
  object->applicationURL = handleOf<KRURLRef>(qb_decodeObjectOfClass(coder, RZClass::url(), KRSTR("applicationURL")));
  const kr::Ref<KRNumberRef> psn =
      handleOf<KRNumberRef>(qb_decodeObjectOfClass(coder, RZClass::number(), KRSTR("applicationPSN")));
  if (psn) {
    object->applicationPSN = unpackedNumber(psn.get());
    object->hasApplicationPSN = true;
  }
  // One check after the last decode covers them all; a partly filled record is dropped rather than
  // returned.
  if (coder.error()) return nullptr;
  return object;
}

// ---- Inputs ---------------------------------------------------------------

kr::Ref<_QBRemoteOpenCallInputs> _QBRemoteOpenCallInputs::init() { return kr::adopt(new _QBRemoteOpenCallInputs()); }

void _QBRemoteOpenCallInputs::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(rz::object(inURLs.get()), KRSTR("inURLs"));
  coder.encodeInt64(int64_t(inRoleMask), KRSTR("inRoleMask"));
  coder.encodeObject(inOVParam.get(), KRSTR("inOVParam"));
  coder.encodeObject(inAppParams.get(), KRSTR("inAppParams"));
  coder.encodeObject(inAnnotations.get(), KRSTR("inAnnotations"));
  coder.encodeObject(inOptions2.get(), KRSTR("inOptions2"));
  coder.encodeInt64(int64_t(inPSNCount), KRSTR("inPSNCount"));
  // This key lacks the "in" prefix its field has. initWithCoder uses the same spelling, and the
  // two must change together.
  coder.encodeObject(inLauncherOptions.get(), KRSTR("launcherOptions"));
}

kr::Ref<const _QBRemoteOpenCallInputs> _QBRemoteOpenCallInputs::initWithCoder(RZCoder& coder) {
  kr::Ref<_QBRemoteOpenCallInputs> inputs = init();
  inputs->inURLs = handleOf<KRArrayRef>(qb_decodeArrayWithValuesOfClass(coder, RZClass::url(), KRSTR("inURLs")));
  // Only the low 32 bits are kept. A mask of 0xFFFFFFFF is encoded as 4294967295 and comes back
  // unchanged.
  inputs->inRoleMask = uint32_t(uint64_t(coder.decodeInt64ForKey(KRSTR("inRoleMask"))));
  inputs->inOVParam = decodedRecord<_QBOVKeyDesc>(coder, KRSTR("inOVParam"));
  inputs->inAppParams = decodedRecord<_QBRemoteOpenCallApplicationParameters>(coder, KRSTR("inAppParams"));
  inputs->inAnnotations = decodedRecord<RZOrvaneEventDescriptor>(coder, KRSTR("inAnnotations"));
  inputs->inOptions2 = owned(decodedRecord<_QBOpen2Options>(coder, KRSTR("inOptions2")));
  // A count the caller cannot mean is held to the most the agent hands back.
  const uint64_t count = uint64_t(coder.decodeInt64ForKey(KRSTR("inPSNCount")));
  // The count was read as unsigned, so a negative one such as -1 turns into a huge number and is
  // held to the maximum too.
  inputs->inPSNCount = count > kQBRemoteOpenCallMaxPSNCount ? kQBRemoteOpenCallMaxPSNCount : count;
  inputs->inLauncherOptions = owned(decodedRecord<_QBLauncherOptions>(coder, KRSTR("launcherOptions")));
  if (coder.error()) return nullptr;
  return inputs;
}

// ---- Outputs --------------------------------------------------------------

kr::Ref<_QBRemoteOpenCallOutputs> _QBRemoteOpenCallOutputs::init() { return kr::adopt(new _QBRemoteOpenCallOutputs()); }

void _QBRemoteOpenCallOutputs::encodeWithCoder(RZCoder& coder) const {
  const kr::Ref<KRMutableArrayRef> numbers =
      kr::adopt(KRArrayCreateMutable(nullptr, KRIndex(outPSNs.size()), &kKRTypeArrayCallBacks));
  // The array retains each number, so the temporary reference may end with the statement. Order is
  // kept, and no PSNs give an empty array.
  for (const QBLaunchPSN& psn : outPSNs) KRArrayAppendValue(numbers.get(), packedNumber(psn).get());
  coder.encodeObject(rz::object(static_cast<KRArrayRef>(numbers.get())), KRSTR("outPSNs"));
  coder.encodeObject(rz::object(outAppURL.get()), KRSTR("outAppURL"));
  coder.encodeBool(outAppWasLaunched, KRSTR("outAppWasLaunched"));
}

kr::Ref<const _QBRemoteOpenCallOutputs> _QBRemoteOpenCallOutputs::initWithCoder(RZCoder& coder) {
  kr::Ref<_QBRemoteOpenCallOutputs> outputs = init();
  const kr::Ref<KRArrayRef> numbers =
      handleOf<KRArrayRef>(qb_decodeArrayWithValuesOfClass(coder, RZClass::number(), KRSTR("outPSNs")));
  outputs->outAppURL = handleOf<KRURLRef>(qb_decodeObjectOfClass(coder, RZClass::url(), KRSTR("outAppURL")));
  outputs->outAppWasLaunched = coder.decodeBoolForKey(KRSTR("outAppWasLaunched"));
  // Tested before the numbers are unpacked, so a failed decode never reaches the loop.
  if (coder.error()) return nullptr;
  // An absent array counts as zero PSNs and is not an error by itself.
  const KRIndex count = numbers ? KRArrayGetCount(numbers.get()) : 0;
  outputs->outPSNs.reserve(size_t(count));
  for (KRIndex i = 0; i < count; ++i)
    outputs->outPSNs.push_back(unpackedNumber(static_cast<KRNumberRef>(KRArrayGetValueAtIndex(numbers.get(), i))));
  return outputs;
}
