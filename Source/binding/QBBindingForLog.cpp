// QBBindingForLog.cpp — descriptions of bindings for logs.
#include "binding/QBBindingForLog.h"

#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBContainerData.h"
#include "VXStore/VXString.h"

namespace Quaybell::BindingEvaluation {

namespace {
// Builds the text that stands for a binding in a log line, in a full and a redacted form. The full
// form tries several stored strings for the name, takes the volume from the container's alias, and
// joins both with the two unit numbers in hex. storeString turns a zero ID and an empty string
// alike into null, so one test is enough before moving on to the next source.
kr::Ref<KRStringRef> storeString(_QBDatabase* db, VXStringID string) {
  if (!string) return nullptr;
  kr::Ref<KRStringRef> text = kr::adopt(_VXStringCopyKRString(db->store(), string));
  if (text && KRStringGetLength(text.get()) == 0) return nullptr;
  return text;
}

// A zero container, missing data, no alias and an empty alias name all end in the same fallback
// text, so the caller can pass the result straight to the format.
kr::Ref<KRStringRef> volumeName(_QBDatabase* db, QBContainerID container) {
  const QBContainerData* data = container ? _QBContainerGet(db, container) : nullptr;
  kr::Ref<KRStringRef> name;
  if (data && data->pathAlias) name = kr::adopt(_QBAliasGetName(db, data->pathAlias));
  if (!name || KRStringGetLength(name.get()) == 0) return kr::makeString("unknown volume");
  return name;
}
}  // namespace

kr::Ref<KRStringRef> describeBinding(_QBDatabase* db, const QBBinding& binding) {
  kr::Ref<KRStringRef> name;
  kr::Ref<KRStringRef> volume;
  if (db && binding.bundleData) {
    const QBBundleData& data = *binding.bundleData;
    name = storeString(db, data.base.bundleName);
    if (!name) name = storeString(db, data.filename);
    if (!name) name = storeString(db, data.base.exactIdentifier);
    volume = kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR(" on %@"),
                                                volumeName(db, data.base.container).get()));
  }
  // Without a database or bundle data both parts are empty and just the numbers remain, with their
  // leading space, as in " (B:0x0, C:0x1c)".
  if (!name) name = kr::makeString("");
  if (!volume) volume = kr::makeString("");
  return kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%@%@ (B:0x%llx, C:0x%llx)"), name.get(),
                                            volume.get(), (unsigned long long)binding.bundle,
                                            (unsigned long long)binding.claim));
}

kr::Ref<KRStringRef> describeBindingRedacted(const QBBinding& binding) {
  // Zero is printed when there is no bundle data.
  const unsigned long long container = binding.bundleData ? binding.bundleData->base.container : 0;
  return kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<private> on V:%llx (B:0x%llx, C:0x%llx)"),
                                            container, (unsigned long long)binding.bundle,
                                            (unsigned long long)binding.claim));
}

}  // namespace Quaybell::BindingEvaluation
