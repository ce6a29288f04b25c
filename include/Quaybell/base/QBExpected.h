// QBExpected.h — Expected<T>: the result of an engine function that makes
// either a value or an error, instead of a value with an error out-parameter.
//
// - An Expected holds exactly one of the two: a T, or a non-null RZError
//   (retained). One made from a null error holds kQBUnknownError's error, so
//   a failure never looks like a success without a value.
// - The type is [[nodiscard]]: a caller that drops one ignores a failure.
// - value() of a failure and error() of a success are caller bugs:
//   value() terminates the process, error() answers null.
// - Meant for new engine code inside the library; exported functions keep
//   the status and out-error forms their callers rely on.
#pragma once

#include <cstdlib>
#include <utility>
#include <variant>

#include "Quaybell/base/QBErrors.h"

namespace Quaybell {

template <typename T>
class [[nodiscard]] Expected {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, kr::Ref<const RZError>>,
                "an Expected of an error cannot tell a value from a failure");

 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: a value converts
  Expected(kr::Ref<const RZError> error)                                    // NOLINT: so does an error
      : state_(std::in_place_index<1>, error ? std::move(error) : unknownError()) {}

  // A failure of the OSStatus domain with the status (kQBUnknownError for 0).
  static Expected failure(OSStatus status, const char* function, int32_t line) {
    return Expected(makeRZError(RZOSStatusErrorDomain, status != 0 ? status : kQBUnknownError, function, line));
  }

  bool hasValue() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return hasValue(); }

  T& value() & { return checked(); }
  const T& value() const& { return const_cast<Expected*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &const_cast<Expected*>(this)->checked(); }

  // The value, or fallback for a failure.
  T valueOr(T fallback) const& { return hasValue() ? std::get<0>(state_) : std::move(fallback); }

  // The error of a failure (null for a success).
  const RZError* error() const noexcept { return hasValue() ? nullptr : std::get<1>(state_).get(); }
  // The error of a failure as a status (0 for a success).
  QB_NODISCARD OSStatus status() const noexcept { return hasValue() ? 0 : _QBGetOSStatusFromRZError(error()); }
  // Moves the error of a failure out (null for a success), for an out-error
  // of an older interface.
  kr::Ref<const RZError> takeError() noexcept {
    return hasValue() ? kr::Ref<const RZError>() : std::move(std::get<1>(state_));
  }

 private:
  static kr::Ref<const RZError> unknownError() {
    return makeRZError(RZOSStatusErrorDomain, kQBUnknownError, __PRETTY_FUNCTION__, __LINE__);
  }
  T& checked() {
    if (!hasValue()) std::abort();  // value() of a failure: the caller did not look
    return std::get<0>(state_);
  }

  std::variant<T, kr::Ref<const RZError>> state_;
};

}  // namespace Quaybell

// A failure with the status, naming the calling function and line.
#define QB_EXPECTED_FAILURE(T, status) (::Quaybell::Expected<T>::failure((status), __PRETTY_FUNCTION__, __LINE__))
