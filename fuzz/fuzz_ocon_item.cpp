// One "ocon" item from untrusted bytes, walked by the service data event's
// item handler: the first byte picks the item's type (even: a "jwxc"
// container, whose property list the rest is; odd: text of type "utf8"),
// the rest is the item's data. The walk answers one of the handler's
// statuses without a crash, and the provider is called only for an item
// that resolved to a type a service takes.
#include "open/QBServiceDataItems.h"

#include <stdlib.h>

#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "Quaybell/open/QBOVSupport.h"

namespace {

namespace S = Quaybell::ServiceData;

int gCalls = 0;

Boolean provide(int32_t, KRStringRef message, KRStringRef pasteboardName, KRStringRef, int32_t, KRTypeRef*) {
  check(message && pasteboardName);
  ++gCalls;
  return true;
}

const S::TypeQuestions& types() {
  static const S::TypeQuestions* const made = [] {
    auto* t = new S::TypeQuestions;
    t->conformsTo = [](KRStringRef a, KRStringRef b) { return KREqual(a, b); };
    t->equal = [](KRStringRef a, KRStringRef b) { return KREqual(a, b); };
    t->identifierForOSType = [](DescType) { return kr::makeString("public.utf8-plain-text"); };
    t->pasteboardTypesOf = [](KRStringRef) { return std::vector<kr::Ref<KRStringRef>>(); };
    return t;
  }();
  return *made;
}

const S::Services& services() {
  static const S::Services* const made = [] {
    auto* s = new S::Services;
    s->typeIdentifiers.emplace_back(kr::makeString("public.utf8-plain-text"), 1);
    s->typeIdentifiers.emplace_back(kr::makeString("com.example.fuzz"), 1);
    s->read = [](uint32_t) -> std::optional<S::ServiceStrings> {
      return S::ServiceStrings{kr::makeString("take"), nullptr, kr::makeString("Take"), 0};
    };
    return s;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const bool ready = [] {
    ::setenv("QB_ROOT", QB_PLATFORM_ROOT, 1);  // the staged event library
    return true;
  }();
  (void)ready;
  const DescType type = (data[0] & 1) == 0 ? OV_FOURCC('j', 'w', 'x', 'c') : OV_FOURCC('u', 't', 'f', '8');
  OrvaneEvent event{};
  OVDescList list{};
  // The library must be there, or nothing below is exercised.
  check(OVCreateOrvaneEvent(OV_FOURCC('a', 'e', 'v', 't'), OV_FOURCC('o', 'c', 'o', 'n'), nullptr,
                            kOVAutoGenerateReturnID, kOVAnyTransactionID, &event) == 0);
  if (OVCreateList(nullptr, 0, false, &list) == 0 && OVPutPtr(&list, 1, type, data + 1, OVSize(size - 1)) == 0 &&
      OVPutParamDesc(&event, kOVKeyDirectObject, &list) == 0) {
    gCalls = 0;
    const OSStatus status = S::handleItems(&event, &provide, services(), types(), nullptr);
    check(status == 0 || status == -1708);  // one item: handled, or not
    check((status == 0) == (gCalls == 1));
  }
  OVDisposeDesc(&list);
  OVDisposeDesc(&event);
  return 0;
}
