// Sandbox annotations: what the sender of an event lets its receiver read.
//
// An annotation is a record: 'tokn' the audit token it was made for, and
// 'sbex' a list of 'utf8' read extensions (System/Sandbox.h), one for each
// file item of the event's direct object that the token's process may read.
// Merging appends the annotation to the event's 'anno' attribute, a list.
#include "OVFormat.h"

#include "Kelvane/KRURL.h"
#include "System/Sandbox.h"

#include <climits>
#include <cstdlib>

namespace {

constexpr OVKeyword kExtensions = OV_FOURCC('s', 'b', 'e', 'x');

// The path of a file item, or empty.
std::string pathOfItem(const OVDesc& item) {
  OVDesc url;
  OVInitializeDesc(&url);
  if (OVCoerceDesc(&item, kOVTypeFileURL, &url)) return {};
  const std::string_view text = ov::bytesOf(&url);
  kr::Ref<KRURLRef> parsed = kr::adopt(KRURLCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                                            KRIndex(text.size()), kKRStringEncodingUTF8, nullptr));
  OVDisposeDesc(&url);
  uint8_t path[PATH_MAX];
  if (!parsed || !KRURLGetFileSystemRepresentation(parsed.get(), true, path, sizeof path)) return {};
  return reinterpret_cast<const char*>(path);
}

OSErr addExtensions(const OrvaneEvent* event, const audit_token_t& token, OVDescList* extensions) {
  OVDesc items;
  OVInitializeDesc(&items);
  if (OVGetParamDesc(event, kOVKeyDirectObject, kOVTypeList, &items)) return kOVNoErr;  // no items
  long count = 0;
  OSErr err = OVCountItems(&items, &count);
  for (long index = 1; !err && index <= count; ++index) {
    OVDesc item;
    OVInitializeDesc(&item);
    if (OVGetNthDesc(&items, index, kOVTypeWildCard, nullptr, &item)) continue;
    const std::string path = pathOfItem(item);
    OVDisposeDesc(&item);
    if (path.empty()) continue;
    if (sandbox_check_by_audit_token(token, "file-read-data", SANDBOX_FILTER_PATH, path.c_str()) != 0) continue;
    char* extension = sandbox_extension_issue_file(APP_SANDBOX_READ, path.c_str(), 0);
    if (!extension) continue;
    err = OVPutPtr(extensions, 0, kOVTypeUTF8Text, extension, OVSize(std::strlen(extension)));
    std::free(extension);
  }
  OVDisposeDesc(&items);
  return err;
}

bool isEvent(const OrvaneEvent* event, OVEventClass eventClass, OVEventID eventID) {
  uint32_t c = 0, i = 0;
  return !OVGetAttributePtr(event, kOVAttrEventClass, kOVTypeType, nullptr, &c, 4, nullptr) &&
         !OVGetAttributePtr(event, kOVAttrEventID, kOVTypeType, nullptr, &i, 4, nullptr) && c == eventClass &&
         i == eventID;
}

}  // namespace

extern "C" {

OSStatus _OVGenerateAnnotationsForAuditToken(const OrvaneEvent* event, const audit_token_t* auditToken, Boolean,
                                            OVDesc* outAnnotation) {
  if (!event || !auditToken || !outAnnotation) return kOVParamErr;
  if (event->descriptorType != kOVTypeEvent) return kOVNotAnEventErr;
  OVDesc annotation, extensions;
  OVInitializeDesc(&annotation);
  OVInitializeDesc(&extensions);
  OSErr err = OVCreateList(nullptr, 0, true, &annotation);
  if (!err) err = OVCreateList(nullptr, 0, false, &extensions);
  if (!err) err = ov::putItem(&annotation, 0, ov::PutMode::byKey, kOVAttrSenderAuditToken, 0, kOVTypeAuditToken,
                              auditToken, sizeof *auditToken);
  if (!err) err = addExtensions(event, *auditToken, &extensions);
  if (!err) err = OVPutKeyDesc(&annotation, kExtensions, &extensions);
  OVDisposeDesc(&extensions);
  if (err) {
    OVDisposeDesc(&annotation);
    return err;
  }
  *outAnnotation = annotation;
  return kOVNoErr;
}

OSStatus _OVOrvaneEventMergeAnnotations(OrvaneEvent* event, const OVDesc* annotation) {
  if (!event || !annotation) return kOVParamErr;
  if (event->descriptorType != kOVTypeEvent) return kOVNotAnEventErr;
  if (annotation->descriptorType != kOVTypeRecord) return kOVWrongDataTypeErr;
  OVDesc list;
  OVInitializeDesc(&list);
  OSErr err = OVGetAttributeDesc(event, kOVAttrAnnotations, kOVTypeList, &list);
  if (err == kOVDescNotFoundErr) err = OVCreateList(nullptr, 0, false, &list);
  if (!err) err = OVPutDesc(&list, 0, annotation);
  if (!err) err = OVPutAttributeDesc(event, kOVAttrAnnotations, &list);
  OVDisposeDesc(&list);
  return err;
}

OSStatus _OVCanSandboxedApplicationSendOrvaneEvent(const OrvaneEvent* event, Boolean* outMaySend,
                                                  Boolean* outMustCheckTargets) {
  if (!event || !outMaySend || !outMustCheckTargets) return kOVParamErr;
  if (event->descriptorType != kOVTypeEvent) return kOVNotAnEventErr;
  // Any event may go; those that name items to open must name only items the
  // target can open.
  *outMaySend = true;
  *outMustCheckTargets = isEvent(event, OV_FOURCC('G', 'U', 'R', 'L'), OV_FOURCC('G', 'U', 'R', 'L')) ||
                         isEvent(event, kOVTypeEvent, OV_FOURCC('o', 'd', 'o', 'c')) ||
                         isEvent(event, kOVTypeEvent, OV_FOURCC('p', 'd', 'o', 'c'));
  return kOVNoErr;
}

}  // extern "C"
