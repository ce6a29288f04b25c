// VXAccessContextObject.h — access context objects (see VXAccessContext.h).
#pragma once

#include "VXStore/VXAccessContext.h"

namespace vx {

class AccessContext final : public kr::Object {
 public:
  static KRTypeID staticTypeID();

  // A shared reading context (no lock) or a lock context.
  AccessContext(void* lock, const VXStoreLockCallbacks* callbacks) noexcept;

  void accessForRead(VXBlock<void()> block);
  bool isReading() const;
  bool isWriting() const;
  void assertReading() const;
  void assertWriting() const;

 private:
  bool insideAccess() const;

  void* lock_;
  VXStoreLockCallbacks callbacks_;
};

inline AccessContext* contextFrom(VXStoreAccessContextRef ref) {
  return const_cast<AccessContext*>(kr::as<AccessContext>(ref));
}

}  // namespace vx
