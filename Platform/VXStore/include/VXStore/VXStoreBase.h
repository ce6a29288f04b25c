// VXStoreBase.h — the types and status codes shared by every part of the store
// library.
//
// Identifiers are 32-bit numbers and 0 is never a valid one. Unit identifiers
// (and the identifiers of tables, strings and arrays, which are units of the
// store's own tables) always have their two low bits clear, so a caller may
// OR a 2-bit kind into one and strip it again.
//
// A VXBlock is a reference to a callable (usually a lambda) that lives for the
// duration of the call it is passed to; the store never keeps one.
#pragma once

#include "Kelvane/KRBase.h"

#include <memory>
#include <type_traits>
#include <utility>

namespace vx {
class Store;
class AccessContext;
}  // namespace vx

KR_EXTERN_C_BEGIN

typedef vx::Store* VXStoreRef;
typedef vx::AccessContext* VXStoreAccessContextRef;

typedef uint32_t VXStoreTableID;
typedef uint32_t VXStoreUnitID;
typedef uint32_t VXStringID;
typedef uint32_t VXArrayID;

enum { kVXStoreNullID = 0 };

// Status codes of the store library.
enum : OSStatus {
  kVXStoreNoErr = 0,
  kVXStoreErrParam = -50,             // a missing store, a bad name, an index out of range
  kVXStoreErrReadOnly = -61,          // the store is read-only
  kVXStoreErrFileNotFound = -43,      // the store file does not exist
  kVXStoreErrMissing = -9499,         // no such table, unit, string, array or binding
  kVXStoreErrCannotAllocate = -9493,  // no memory or identifiers left, or a file or descriptor that cannot be used
  kVXStoreErrBadFormat = -9496,       // the bytes are not a store image
  kVXStoreErrWrongVersion = -9489,    // a store image of another format version
  kVXStoreErrValidation = -9491,      // validation found a damaged image
  kVXStoreErrBadLength = -9497,       // an offset or length outside the unit, header or limit
};

KR_EXTERN_C_END

// A non-owning reference to a callable of signature Sig. Converting a lambda
// allocates nothing; the lambda must outlive the VXBlock (a temporary passed
// straight to a call does).
template <class Sig>
class VXBlock;

template <class R, class... A>
class VXBlock<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, VXBlock> &&
                                              std::is_invocable_r_v<R, F&, A...>>>
  VXBlock(F&& f) noexcept  // NOLINT: implicit on purpose, so lambdas pass straight in
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}

  R operator()(A... a) const { return call_(object_, std::forward<A>(a)...); }

 private:
  void* object_;
  R (*call_)(void*, A...);
};
