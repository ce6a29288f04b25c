// FSNodeFSRef.cpp — legacy file references turned into nodes and URLs and
// back, for the older public functions that still take them.
#include "filesystem/FSNode.h"

#include "filesystem/FSNodeProbes.h"
#include "filesystem/FSNodeSupport.h"

#include "Kelvane/KRArray.h"
#include "Quaybell/base/QBErrors.h"

using namespace Quaybell::fsnode;

// Converts legacy file references to URLs and nodes and back, reporting each use with its reason
// code to a probe. The shims turn a reference into a URL, hand it to a caller's block and return
// the block's answer; the list shim and the node initializer are built on the single one. The two
// functions at the end offer the same shims to callers that work with status codes, carrying a
// block's status through the error object.
void FSNode::warnAboutFSRefUsageWithReason(uint8_t reason) { Quaybell::FSNodeProbes::useFSRef(reason); }

bool FSNode::getFSRef(FSRef* fsRef, KRURLRef url, uint8_t reason, ErrorOut error) {
  warnAboutFSRefUsageWithReason(reason);
  if (!url) {
    FSNODE_FAIL(error, kQBParamErr, "url");
    return false;
  }
  // Converting into a local leaves *fsRef untouched on failure. A null fsRef is allowed and only
  // tests whether the URL can be converted.
  FSRef converted;
  if (!KRURLGetFSRef(url, &converted)) {
    FSNODE_FAIL(error, kQBFileNotFoundErr, nullptr);
    return false;
  }
  if (fsRef) *fsRef = converted;
  return true;
}

bool FSNode::getFSRef(FSRef* fsRef, uint8_t reason, ErrorOut error) const {
  warnAboutFSRefUsageWithReason(reason);
  clearURLPropertyCacheIfStale();
  return getFSRef(fsRef, URL(), reason, error);
}

// A null fsRef is no error: the block then runs with a null URL. Otherwise the URL is held by a
// local reference here, so a block that needs it after returning must keep its own. A block that
// returns false should set the error itself, as nothing is added afterwards.
bool FSNode::shimFSRef(const FSRef* fsRef, uint8_t reason, ErrorOut error,
                       const std::function<bool(KRURLRef url, ErrorOut error)>& block) {
  warnAboutFSRefUsageWithReason(reason);
  if (!block) {
    FSNODE_FAIL(error, kQBParamErr, "block");
    return false;
  }
  Ref<KRURLRef> url;
  if (fsRef) {
    // A reference of another process, or of an item that is gone, names nothing.
    url = kr::adopt(_KRURLCreateFileReferenceURLFromFSRef(nullptr, fsRef));
    if (!url) {
      FSNODE_FAIL(error, kQBFileNotFoundErr, nullptr);
      return false;
    }
  }
  return block(url.get(), error);
}

// Null fsRefs with a count of 0 passes the block a null array, whereas non-null fsRefs with a
// count of 0 or less passes an empty one. The first reference that cannot be converted ends the
// call before the block runs.
bool FSNode::shimFSRefs(const FSRef* fsRefs, int64_t count, uint8_t reason, ErrorOut error,
                        const std::function<bool(KRArrayRef urls, ErrorOut error)>& block) {
  warnAboutFSRefUsageWithReason(reason);
  if (!block || (!fsRefs && count != 0)) {
    FSNODE_FAIL(error, kQBParamErr, "invalid input parameters");
    return false;
  }
  Ref<KRMutableArrayRef> urls;
  if (fsRefs) {
    urls = kr::adopt(KRArrayCreateMutable(nullptr, count > 0 ? KRIndex(count) : 0, &kKRTypeArrayCallBacks));
    if (!urls) {
      FSNODE_FAIL(error, kQBOutOfMemoryErr, nullptr);
      return false;
    }
    for (int64_t i = 0; i < count; ++i) {
      // fsRefs + i is never null here, so the appended URL is never null either. The inner block
      // always returns true, which means a false result can only come from a failed conversion.
      const bool shimmed = shimFSRef(fsRefs + i, reason, error, [&](KRURLRef url, ErrorOut) {
        KRArrayAppendValue(urls.get(), url);
        return true;
      });
      if (!shimmed) return false;
    }
  }
  return block(urls.get(), error);
}

Ref<FSNode> FSNode::initWithFSRef(const FSRef* fsRef, uint8_t reason, FSNodeFlags flags, ErrorOut error) {
  warnAboutFSRefUsageWithReason(reason);
  // Must be checked here, because shimFSRef accepts a null reference and would pass a null URL on.
  if (!fsRef) {
    FSNODE_FAIL(error, kQBParamErr, "fsRef");
    return nullptr;
  }
  Ref<FSNode> node;
  // The inner error is the same pointer that was given to shimFSRef, so a failure of initWithURL
  // reaches the caller.
  const bool shimmed = shimFSRef(fsRef, reason, error, [&](KRURLRef url, ErrorOut error) {
    node = initWithURL(url, flags, error);
    return node != nullptr;
  });
  return shimmed ? node : nullptr;
}

namespace {

// Runs a status block inside a shim: a non-zero status becomes the shim's
// error, and the shim's failure becomes the answer.
template <class Shim>
QB_NODISCARD OSStatus statusOfShim(Shim&& shim) {
  // An error is always collected, since the status is read back from it.
  Ref<const RZError> error;
  if (shim(&error)) return 0;
  return _QBGetOSStatusFromRZError(error.get());
}

}  // namespace

OSStatus FSShimFSRef(const FSRef* fsRef, uint8_t reason, const std::function<OSStatus(KRURLRef url)>& block) {
  if (!block) return kQBParamErr;
  return statusOfShim([&](ErrorOut error) {
    return FSNode::shimFSRef(fsRef, reason, error, [&](KRURLRef url, ErrorOut error) {
      // A status such as -43 is wrapped in an error to pass through the Boolean shim, and
      // statusOfShim unwraps it again.
      if (OSStatus status = block(url)) {
        FSNODE_FAIL(error, status, nullptr);
        return false;
      }
      return true;
    });
  });
}

// The block runs at most once, with the whole list. If the third of five references cannot be
// converted, the caller gets that conversion's status instead.
OSStatus FSShimFSRefs(const FSRef* fsRefs, int64_t count, uint8_t reason,
                      const std::function<OSStatus(KRArrayRef urls)>& block) {
  if (!block) return kQBParamErr;
  return statusOfShim([&](ErrorOut error) {
    return FSNode::shimFSRefs(fsRefs, count, reason, error, [&](KRArrayRef urls, ErrorOut error) {
      if (OSStatus status = block(urls)) {
        FSNODE_FAIL(error, status, nullptr);
        return false;
      }
      return true;
    });
  });
}
