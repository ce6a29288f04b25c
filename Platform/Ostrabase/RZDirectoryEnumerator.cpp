// The file manager's walks, over Kelvane's URL enumerator.
#include "Ostrabase/RZDirectoryEnumerator.h"

#include "Ostrabase/RZClass.h"

// Walks a directory one URL at a time. make translates the options and creates the underlying
// walk, and nextObject pulls from it until it ends or the error handler stops it. skipDescendants
// and level act on that same walk, so their effect depends on how far nextObject has advanced it.
RZ_REGISTER_CLASS(RZDirectoryEnumerator, RZObject);

RZDirectoryEnumerator::RZDirectoryEnumerator(kr::Ref<KRURLEnumeratorRef> walk, ErrorHandler handler) noexcept
    : walk_(std::move(walk)), handler_(std::move(handler)) {}

RZDirectoryEnumerator::~RZDirectoryEnumerator() = default;

kr::Ref<RZDirectoryEnumerator> RZDirectoryEnumerator::make(KRURLRef url, KRArrayRef keys,
                                                           RZDirectoryEnumerationOptions options,
                                                           ErrorHandler errorHandler) {
  KRURLEnumeratorOptions walk = 0;
  // The sense is reversed: descending is the default and the option turns it off. Options of 0
  // therefore give a recursive walk with nothing skipped.
  if (!(options & RZDirectoryEnumerationSkipsSubdirectoryDescendants)) walk |= kKRURLEnumeratorDescendRecursively;
  if (options & RZDirectoryEnumerationSkipsHiddenFiles) walk |= kKRURLEnumeratorSkipInvisibles;
  if (options & RZDirectoryEnumerationSkipsPackageDescendants) walk |= kKRURLEnumeratorSkipPackageContents;
  if (options & RZDirectoryEnumerationIncludesDirectoriesPostOrder) walk |= kKRURLEnumeratorIncludeDirectoriesPostOrder;
  kr::Ref<KRURLEnumeratorRef> e = kr::adopt(KRURLEnumeratorCreateForDirectoryURL(nullptr, url, walk, keys));
  // The error handler is not called for this failure; the caller sees only null.
  if (!e) return nullptr;
  return kr::Ref<RZDirectoryEnumerator>::adopt(new RZDirectoryEnumerator(std::move(e), std::move(errorHandler)));
}

kr::Ref<KRURLRef> RZDirectoryEnumerator::nextObject() {
  // Cleared on each call, so the flag describes the latest result alone.
  postOrder_ = false;
  while (!finished_) {
    KRURLRef url = nullptr;
    KRErrorRef error = nullptr;
    switch (KRURLEnumeratorGetNextURL(walk_, &url, &error)) {
      case kKRURLEnumeratorSuccess: return kr::Ref<KRURLRef>(url);
      case kKRURLEnumeratorDirectoryPostOrderSuccess:
        postOrder_ = true;
        return kr::Ref<KRURLRef>(url);
      case kKRURLEnumeratorError:
        if (handler_ && !handler_(url, error)) finished_ = true;
        // Leaves the switch, not the loop: without a handler, or when it returns true, the walk
        // goes on to the next item.
        break;
      // finished_ is never reset here, so later calls return null without touching the walk.
      default: finished_ = true;
    }
  }
  return nullptr;
}

void RZDirectoryEnumerator::skipDescendants() { KRURLEnumeratorSkipDescendents(walk_); }

KRIndex RZDirectoryEnumerator::level() const { return KRURLEnumeratorGetDescendentLevel(walk_); }
