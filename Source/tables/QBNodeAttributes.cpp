// QBNodeAttributes.cpp — the attribute dispatch and its copiers.
#include "Quaybell/tables/QBNodeAttributes.h"

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "database/QBDatabase.h"
#include "Quaybell/tables/QBItemInfo.h"
#include "filesystem/FSNode.h"
#include "tables/QBBindingServices.h"
#include "tables/QBBundleLookupServices.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBTypeServices.h"

#include <pthread.h>

#include <atomic>

// Answers requests for named attributes of a file-system node by looking each name up in a table
// of copier functions. A copier returns an owned value or null and reports through the status in
// the state it is given; null with status 0 means the node has no such attribute. Several copiers
// just read one resource value, while the type codes, the extension and the role handler's name
// take steps of their own. The lookup tables are built once, on first use, and only read
// afterwards.
const KRStringRef kQBItemContentType = kr::constantString("QBItemContentType");
const KRStringRef kQBItemFileType = kr::constantString("QBItemFileType");
const KRStringRef kQBItemFileCreator = kr::constantString("QBItemFileCreator");
const KRStringRef kQBItemExtension = kr::constantString("QBItemExtension");
const KRStringRef kQBItemDisplayName = kr::constantString("QBItemDisplayName");
const KRStringRef kQBItemDisplayKind = kr::constantString("QBItemDisplayKind");
const KRStringRef kQBItemRoleHandlerDisplayName = kr::constantString("QBItemRoleHandlerDisplayName");
const KRStringRef kQBItemIsInvisible = kr::constantString("QBItemIsInvisible");
const KRStringRef kQBItemExtensionIsHidden = kr::constantString("QBItemExtensionIsHidden");
const KRStringRef kQBItemQuarantineProperties = kr::constantString("QBItemQuarantineProperties");

namespace {

using namespace Quaybell;
using Copier = KRTypeRef (*)(QBNodeAttributeState* state);

constexpr uint32_t kOptionLookUpOnly = 0x400;
constexpr uint32_t kFindOrRegisterUpdatingContext = 0x2000000;
constexpr QBRolesMask kViewerEditorShell = 14;

OSStatus statusOf(const RZError* error) { return _QBGetOSStatusFromRZError(error); }

// A resource value of the node (owned) with I/O allowed.
KRTypeRef resourceValue(QBNodeAttributeState* state, FSNode* node, KRStringRef key) {
  // The node is a separate parameter because the role handler's name is read from the
  // application's node, not from state->node. A successful read may still give null, which is
  // passed on with status 0.
  kr::Ref<const kr::Object> value;
  kr::Ref<const RZError> error;
  if (!node->getResourceValue(&value, key, kFSNodeResourceValueAllowIO | kFSNodeResourceValueAllowNil, &error)) {
    state->status = statusOf(error.get());
    return nullptr;
  }
  state->status = 0;
  return value.leak();
}

KRTypeRef code(QBNodeAttributeState* state, bool creator) {
  QBItemInfoRecord record{};
  state->status = _QBCopyInfoForNode(state->context, state->node, kQBItemInfoRequestTypeAndCreator, &record);
  // The request also fills in an extension that is not needed here. It is released before the
  // status is looked at, so no return path can leak it.
  if (record.extension) KRRelease(record.extension);
  const uint32_t value = creator ? record.creator : record.fileType;
  // A code of 0 counts as absent: the result is null while the status stays 0, and the attribute
  // is simply left out.
  if (state->status != 0 || value == 0) return nullptr;
  KRStringRef text = typeServices().JWCreateStringForOSType(value);
  // An empty string is treated like a missing code, and has to be released because it is owned
  // here.
  if (text && KRStringGetLength(text) == 0) {
    KRRelease(text);
    return nullptr;
  }
  return text;
}

KRTypeRef contentType(QBNodeAttributeState* s) { return resourceValue(s, s->node, RZURLTypeIdentifierKey); }
KRTypeRef fileType(QBNodeAttributeState* s) { return code(s, false); }
KRTypeRef fileCreator(QBNodeAttributeState* s) { return code(s, true); }
KRTypeRef displayName(QBNodeAttributeState* s) { return resourceValue(s, s->node, RZURLLocalizedNameKey); }
KRTypeRef displayKind(QBNodeAttributeState* s) { return resourceValue(s, s->node, RZURLLocalizedTypeDescriptionKey); }
KRTypeRef isInvisible(QBNodeAttributeState* s) { return resourceValue(s, s->node, RZURLIsHiddenKey); }
KRTypeRef extensionIsHidden(QBNodeAttributeState* s) { return resourceValue(s, s->node, RZURLHasHiddenExtensionKey); }
KRTypeRef quarantine(QBNodeAttributeState* s) { return resourceValue(s, s->node, RZURLQuarantinePropertiesKey); }

KRTypeRef extension(QBNodeAttributeState* s) {
  kr::Ref<const RZError> error;
  kr::Ref<KRStringRef> name = s->node->nameWithError(&error);
  if (!name) {
    s->status = statusOf(error.get());
    return nullptr;
  }
  s->status = 0;
  // Presetting the location to kKRNotFound lets the test below recognise a name without an
  // extension, which returns null with status 0. A range of {6, 3} in "photo.jpg" gives "jpg".
  KRRange range = KRRangeMake(kKRNotFound, 0);
  _KRGetPathExtensionRangesFromPathComponent(name.get(), &range, nullptr);
  if (range.location == kKRNotFound || range.length <= 0) return nullptr;
  return KRStringCreateWithSubstring(nullptr, name.get(), range);
}

// Goes from the node to the binding chosen for it, then to the bundle's node, and finally to that
// node's localized name. Each step runs only if the one before succeeded.
KRTypeRef roleHandlerDisplayName(QBNodeAttributeState* s) {
  BindingServices::Binding binding{};
  s->status = bindingServices()._QBGetBindingForNodeOrSchemeOrJWX(s->context, s->node, nullptr, nullptr, 0,
                                                                  kViewerEditorShell, nullptr, 0, &binding);
  if (s->status != 0) return nullptr;
  // Success without a bundle is turned into kQBApplicationNotFoundErr, the one error
  // _QBCopyNodeAttributes tolerates.
  if (!binding.bundle) {
    s->status = kQBApplicationNotFoundErr;
    return nullptr;
  }
  kr::Ref<FSNode> application;
  s->status = bundleLookupServices()._QBBundleCopyNode(s->context ? s->context->db.get() : nullptr, binding.bundle, 0,
                                                       true, &application);
  if (s->status != 0 || !application) {
    // An error from the lookup is kept; only success without a node is rewritten.
    if (s->status == 0) s->status = kQBApplicationNotFoundErr;
    return nullptr;
  }
  return resourceValue(s, application.get(), RZURLLocalizedNameKey);
}

struct Entry {
  // Points at the name constant and does not copy it, so the constant is read only when the
  // dispatch tables are built.
  const KRStringRef* name;
  Copier copier;
};
// A new attribute needs its constant, its copier and a row here; both dispatch tables are filled
// from this array.
const Entry kEntries[] = {
    {&kQBItemContentType, &contentType},
    {&kQBItemFileType, &fileType},
    {&kQBItemFileCreator, &fileCreator},
    {&kQBItemExtension, &extension},
    {&kQBItemDisplayName, &displayName},
    {&kQBItemDisplayKind, &displayKind},
    {&kQBItemRoleHandlerDisplayName, &roleHandlerDisplayName},
    {&kQBItemIsInvisible, &isInvisible},
    {&kQBItemExtensionIsHidden, &extensionIsHidden},
    {&kQBItemQuarantineProperties, &quarantine},
};

// gFastAttributeDispatch (keys by identity) and gStrictAttributeDispatch
// (keys by string equality), built once.
KRDictionaryRef gFastAttributeDispatch = nullptr;
KRDictionaryRef gStrictAttributeDispatch = nullptr;
pthread_once_t gDispatchOnce = PTHREAD_ONCE_INIT;

// The values are function pointers, not objects, so both tables get null value callbacks and never
// retain them. Null key callbacks make the first table compare pointers, while the second compares
// string contents.
void initializeAttributeDispatchOnce() {
  const void* keys[std::size(kEntries)];
  const void* values[std::size(kEntries)];
  for (size_t i = 0; i < std::size(kEntries); ++i) {
    keys[i] = *kEntries[i].name;
    values[i] = reinterpret_cast<const void*>(kEntries[i].copier);
  }
  gFastAttributeDispatch = KRDictionaryCreate(nullptr, keys, values, KRIndex(std::size(kEntries)), nullptr, nullptr);
  gStrictAttributeDispatch = KRDictionaryCreate(nullptr, keys, values, KRIndex(std::size(kEntries)),
                                                &kKRTypeDictionaryKeyCallBacks, nullptr);
}

Copier copierFor(KRStringRef name) {
  pthread_once(&gDispatchOnce, &initializeAttributeDispatchOnce);
  // Callers that pass the exported constants hit here by pointer. An equal string made at run time
  // misses and goes to the second table, which is asked only for real strings because it hashes
  // and compares its keys as objects.
  const void* copier = KRDictionaryGetValue(gFastAttributeDispatch, name);
  if (!copier && name && KRGetTypeID(name) == KRStringGetTypeID())
    copier = KRDictionaryGetValue(gStrictAttributeDispatch, name);
  return reinterpret_cast<Copier>(const_cast<void*>(copier));
}

}  // namespace

// An unknown name sets kQBParamErr, so it can be told from a known attribute without a value,
// which leaves status 0.
KRTypeRef _QBCopyNodeAttributeWithState(QBNodeAttributeState* state, KRStringRef name) {
  Copier copier = copierFor(name);
  if (!copier) {
    state->status = kQBParamErr;
    return nullptr;
  }
  return copier(state);
}

// Collects the attributes that have values into a new dictionary the caller owns. On an error
// return *outAttributes is not written.
OSStatus _QBCopyNodeAttributes(QBContext* context, FSNode* node, KRArrayRef names, uint32_t options,
                               KRDictionaryRef* outAttributes) {
  if (!node || !names || !outAttributes) return kQBParamErr;
  kr::Ref<KRMutableDictionaryRef> attributes = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (KRIndex i = 0, n = KRArrayGetCount(names); i < n; ++i) {
    KRStringRef name = static_cast<KRStringRef>(KRArrayGetValueAtIndex(names, i));
    // Each name gets a fresh state, so the status of one attribute cannot affect the next.
    QBNodeAttributeState state{context, node, options, 0};
    kr::Ref<const kr::Object> value = kr::adopt(static_cast<const kr::Object*>(_QBCopyNodeAttributeWithState(&state, name)));
    // A missing application only omits that attribute; any other error, an unknown name included,
    // abandons the whole request along with the values gathered so far.
    if (state.status != 0 && state.status != kQBApplicationNotFoundErr) return state.status;
    if (value) KRDictionarySetValue(attributes.get(), name, value.get());
  }
  *outAttributes = KRDictionaryCreateCopy(nullptr, attributes.get());
  return 0;
}

OSStatus _QBFindBundleAndCopyNodeAttributes(QBContext* context, FSNode* node, KRArrayRef names, uint32_t options,
                                            KRDictionaryRef* outAttributes) {
  // Volumes skip the bundle step. A null node skips it too and is then rejected with kQBParamErr
  // by the call at the end.
  if (node && !node->isVolume()) {
    QBBundleID unit = 0;
    const QBBundleData* data = nullptr;
    // The option chooses between only finding the bundle and registering it if needed. The status,
    // unit and data are all dropped: the step is there for its effect on the context, and its
    // failure does not stop the attributes from being read.
    if (options & kOptionLookUpOnly)
      (void)bundleLookupServices()._QBBundleFindWithNode(context, node, &unit, &data);
    else
      (void)registrationServices()._QBFindOrRegisterBundleNode(context, node, 0, kFindOrRegisterUpdatingContext,
                                                               nullptr, &unit, &data);
  }
  return _QBCopyNodeAttributes(context, node, names, options, outAttributes);
}
