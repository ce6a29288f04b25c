// QBServiceArguments.h — the arguments of a service request (or of a reply)
// read as what the service table declares them to be.
//
// - get<T>(index) answers the argument at index as T, or nothing when there
//   is no argument there (null, or past the end) or it is not a T:
//     handles of value classes (KRStringRef, KRURLRef, KRNumberRef,
//     KRUUIDRef, KRDataRef, KRDateRef, KRArrayRef, KRDictionaryRef,
//     KRSetRef, KRBooleanRef) are borrowed, null on a mismatch;
//     objects of an object class (const RZError*, const
//     RZDWQFileDescriptor*, …) are borrowed, null on a mismatch (their own
//     class decides, never a proxy answering for it);
//     integers of any width (int8_t … uint64_t) are std::optional, empty
//     unless the argument is a number holding a whole value that fits the
//     width exactly;
//     bool is std::optional: a Boolean, or a whole number (nonzero: true).
// - object(index) is the argument as it came (any class), or null.
// - What is borrowed lives as long as the arguments it was read from.
// - Reading allocates nothing and takes constant time.
// The remote-object layer has already refused any argument outside its
// request's declared classes, so a mismatch here is an argument the table
// lets take several classes, or none (null).
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRUUID.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"
#include "OstrabaseIPC/RZDWQInterface.h"

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace Quaybell {

namespace detail {

// The value-class handles an argument is read as, and their type IDs.
template <class T>
concept ValueHandle =
    std::same_as<T, KRStringRef> || std::same_as<T, KRURLRef> || std::same_as<T, KRNumberRef> ||
    std::same_as<T, KRUUIDRef> || std::same_as<T, KRDataRef> || std::same_as<T, KRDateRef> ||
    std::same_as<T, KRArrayRef> || std::same_as<T, KRDictionaryRef> || std::same_as<T, KRSetRef> ||
    std::same_as<T, KRBooleanRef>;

template <ValueHandle T>
KRTypeID handleTypeID() noexcept {
  if constexpr (std::same_as<T, KRStringRef>) return KRStringGetTypeID();
  else if constexpr (std::same_as<T, KRURLRef>) return KRURLGetTypeID();
  else if constexpr (std::same_as<T, KRNumberRef>) return KRNumberGetTypeID();
  else if constexpr (std::same_as<T, KRUUIDRef>) return KRUUIDGetTypeID();
  else if constexpr (std::same_as<T, KRDataRef>) return KRDataGetTypeID();
  else if constexpr (std::same_as<T, KRDateRef>) return KRDateGetTypeID();
  else if constexpr (std::same_as<T, KRArrayRef>) return KRArrayGetTypeID();
  else if constexpr (std::same_as<T, KRDictionaryRef>) return KRDictionaryGetTypeID();
  else if constexpr (std::same_as<T, KRSetRef>) return KRSetGetTypeID();
  else return KRBooleanGetTypeID();
}

template <class T>
concept ObjectPointer = std::is_pointer_v<T> && std::is_const_v<std::remove_pointer_t<T>> &&
                        std::is_base_of_v<RZObject, std::remove_cv_t<std::remove_pointer_t<T>>>;

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// A number that is whole and fits in T, else none.
template <Integer T>
std::optional<T> integerValue(const kr::Object* value) noexcept {
  if (!value || value->typeID() != KRNumberGetTypeID()) return std::nullopt;
  KRNumberRef number = rz::handle<KRNumberRef>(value);
  if constexpr (std::is_unsigned_v<T>) {
    uint64_t whole = 0;
    if (!_KRNumberGetUInt64Value(number, &whole) || whole > std::numeric_limits<T>::max()) return std::nullopt;
    return T(whole);
  } else {
    int64_t whole = 0;
    if (!KRNumberGetValue(number, kKRNumberSInt64Type, &whole) || !std::in_range<T>(whole)) return std::nullopt;
    return T(whole);
  }
}

}  // namespace detail

// The argument at index as T (see above).
template <class T>
auto argumentAt(const RZDWQArguments& arguments, size_t index) noexcept {
  const kr::Object* value = index < arguments.size() ? arguments[index].get() : nullptr;
  if constexpr (detail::ValueHandle<T>) {
    return value && value->typeID() == detail::handleTypeID<T>() ? rz::handle<T>(value) : T(nullptr);
  } else if constexpr (detail::ObjectPointer<T>) {
    return rz::cast<std::remove_cv_t<std::remove_pointer_t<T>>>(value);
  } else if constexpr (std::same_as<T, bool>) {
    if (value && value->typeID() == KRBooleanGetTypeID())
      return std::optional<bool>(KRBooleanGetValue(rz::handle<KRBooleanRef>(value)) != 0);
    std::optional<int64_t> number = detail::integerValue<int64_t>(value);
    return number ? std::optional<bool>(*number != 0) : std::nullopt;
  } else {
    static_assert(detail::Integer<T>, "a service argument is read as a handle, an object pointer, an integer or bool");
    return detail::integerValue<T>(value);
  }
}

// A request's decoded arguments as its handler receives them.
class ServiceArguments {
 public:
  ServiceArguments() = default;
  ServiceArguments(RZDWQArguments arguments) noexcept : arguments_(std::move(arguments)) {}  // NOLINT: implicit

  template <class T>
  auto get(size_t index) const noexcept {
    return argumentAt<T>(arguments_, index);
  }
  // The argument as it came, or null.
  const kr::Object* object(size_t index) const noexcept {
    return index < arguments_.size() ? arguments_[index].get() : nullptr;
  }
  size_t size() const noexcept { return arguments_.size(); }
  bool empty() const noexcept { return arguments_.empty(); }
  const RZDWQArguments& all() const noexcept { return arguments_; }
  // For code that hands the arguments on as they are.
  RZDWQArguments take() && noexcept { return std::move(arguments_); }
  operator RZDWQArguments() && noexcept { return std::move(arguments_); }  // NOLINT: implicit

 private:
  RZDWQArguments arguments_;
};

}  // namespace Quaybell
