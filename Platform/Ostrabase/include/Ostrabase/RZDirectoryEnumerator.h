// RZDirectoryEnumerator.h — a walk of the items below a folder, made by
// RZFileManager::enumeratorAtURL.
//
// Guarantees (on top of Kelvane/KRURLEnumerator.h, which does the walk):
// - Items come as URLs, each folder before its contents; the keys asked for
//   are fetched before an item is handed out.
// - skipDescendants(), called right after a folder was handed out, keeps the
//   walk out of it. The options skip every folder's contents, the contents of
//   packages, or hidden items (which are then not handed out at all), and can
//   hand out each folder a second time after its contents
//   (isEnumeratingDirectoryPostOrder() tells which time it is).
// - An error (a folder that cannot be read, keys that cannot be fetched) goes
//   to the error handler with the item's URL; the walk goes on when it
//   answers true (or when there is no handler) and ends when it answers false.
// - One thread at a time.
#pragma once

#include "Kelvane/KRURLEnumerator.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"

#include <functional>

using RZDirectoryEnumerationOptions = uint64_t;
enum : RZDirectoryEnumerationOptions {
  RZDirectoryEnumerationSkipsSubdirectoryDescendants = 1,
  RZDirectoryEnumerationSkipsPackageDescendants = 2,
  RZDirectoryEnumerationSkipsHiddenFiles = 4,
  RZDirectoryEnumerationIncludesDirectoriesPostOrder = 8,
};

class KR_EXPORT RZDirectoryEnumerator final : public RZObject {
  RZ_DECLARE_CLASS(RZDirectoryEnumerator);

  using ErrorHandler = std::function<bool(KRURLRef url, const RZError* error)>;

  // The next item, or null at the end.
  kr::Ref<KRURLRef> nextObject();
  void skipDescendants();
  // The depth of the last item: 1 for the folder's direct items.
  KRIndex level() const;
  bool isEnumeratingDirectoryPostOrder() const noexcept { return postOrder_; }

  // Used by RZFileManager; null for a URL that is not a local file URL.
  static kr::Ref<RZDirectoryEnumerator> make(KRURLRef url, KRArrayRef keys, RZDirectoryEnumerationOptions options,
                                             ErrorHandler errorHandler);

 private:
  RZDirectoryEnumerator(kr::Ref<KRURLEnumeratorRef> walk, ErrorHandler handler) noexcept;
  ~RZDirectoryEnumerator() override;

  kr::Ref<KRURLEnumeratorRef> walk_;
  ErrorHandler handler_;
  bool postOrder_ = false;
  bool finished_ = false;
};
