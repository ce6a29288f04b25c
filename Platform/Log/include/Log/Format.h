// Format.h — the log's format grammar and its type-safe arguments.
//
// A log call's arguments are captured into an array of Arg values (a tag and a
// 64-bit payload each) before anything is formatted, so the formatter knows
// how many arguments there are and what they are: a conversion never reads an
// argument that was not given, and never reads one as the wrong type.
//
// The grammar is printf's conversions (flags, width, precision and length
// modifiers, '*' taking an integer argument) plus:
//   %@                 an object's description (KRCopyDescription); NULL is "(null)"
//   %{public}…         shown as is
//   %{private}…        "<private>" unless private data is shown
//   %{sensitive}…      "<private>" unless private data is shown
//   %{BOOL}d           YES or NO;  %{bool}d  true or false
//   %{kestovar.errno}d an error number as "[2: No such file or directory]"
//                      (also spelled %{errno}d)
//   %{uuid_t}.16P      16 bytes at a pointer as an upper-case UUID
// Annotations may be combined with commas ("%{public, BOOL}d"). Without a
// privacy annotation strings (%s) and objects (%@) are private and every other
// value is public. A NULL string, object or UUID prints "(null)" whatever its
// privacy. Widths and precisions are capped at 4096.
//
// What the formatter does not understand is printed exactly as written: an
// unknown conversion or annotation, a conversion whose argument has another
// type (%s of an integer), and a conversion whose arguments were not given.
// An unknown conversion consumes no argument; a known one with an unknown
// annotation or a mistyped argument consumes its arguments, so that those that
// follow stay in place. Once the arguments run out, every later conversion is
// printed as written. %n is never honoured.
//
// All functions here are thread-safe and allocate only for their result.
#pragma once

#include "Kelvane/KRBase.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace Log {

namespace detail {
template <class T>
inline constexpr bool isKelvaneClass =
    std::is_same_v<T, kr::Null> || std::is_same_v<T, kr::Boolean> || std::is_same_v<T, kr::Number> ||
    std::is_same_v<T, kr::Data> || std::is_same_v<T, kr::Date> || std::is_same_v<T, kr::String> ||
    std::is_same_v<T, kr::Array> || std::is_same_v<T, kr::Dictionary> || std::is_same_v<T, kr::Set> ||
    std::is_same_v<T, kr::OrderedSet> || std::is_same_v<T, kr::URL> || std::is_same_v<T, kr::UUID> ||
    std::is_same_v<T, kr::Error> || std::is_same_v<T, kr::Allocator>;

// Whether a T* points to an object: untyped (KRTypeRef), one of the Kelvane
// classes (declared but not defined in the public headers), or a class that
// derives from kr::Object.
template <class T>
constexpr bool pointsToObject() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_void_v<U> || isKelvaneClass<U>) {
    return true;
  } else if constexpr (requires { sizeof(U); }) {
    if constexpr (std::is_class_v<U>) return std::is_base_of_v<kr::Object, U>;
    return false;
  } else {
    return false;
  }
}
}  // namespace detail

// One captured argument. Implicit constructors accept integers, enumerations,
// bool, floating-point numbers, C strings, objects (pointers to classes
// derived from kr::Object, KRTypeRef and kr::Ref), other pointers and nullptr;
// any other type is a compile-time error.
class Arg {
 public:
  enum class Kind : uint8_t { Signed, Unsigned, Double, CString, Object, Pointer };

  constexpr Arg() noexcept : kind_(Kind::Pointer), p_(nullptr) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  constexpr Arg(T v) noexcept {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Signed;
      i_ = v;
    } else {
      kind_ = Kind::Unsigned;
      u_ = v;
    }
  }
  constexpr Arg(bool v) noexcept : kind_(Kind::Unsigned), u_(v ? 1 : 0) {}
  template <class T>
    requires std::is_enum_v<T>
  constexpr Arg(T v) noexcept : Arg(static_cast<std::underlying_type_t<T>>(v)) {}
  template <class T>
    requires std::is_floating_point_v<T>
  constexpr Arg(T v) noexcept : kind_(Kind::Double), d_(static_cast<double>(v)) {}
  constexpr Arg(const char* s) noexcept : kind_(Kind::CString), s_(s) {}
  constexpr Arg(char* s) noexcept : kind_(Kind::CString), s_(s) {}
  constexpr Arg(std::nullptr_t) noexcept : kind_(Kind::Object), p_(nullptr) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, char>)
  constexpr Arg(const T* p) noexcept
      : kind_(detail::pointsToObject<T>() ? Kind::Object : Kind::Pointer),
        p_(static_cast<const void*>(p)) {}
  template <class T>
  Arg(const kr::Ref<T>& r) noexcept : Arg(r.get()) {}

  Kind kind() const noexcept { return kind_; }
  int64_t asSigned() const noexcept { return i_; }
  uint64_t asUnsigned() const noexcept { return u_; }
  double asDouble() const noexcept { return d_; }
  const char* asCString() const noexcept { return s_; }
  const void* asPointer() const noexcept { return p_; }
  bool isInteger() const noexcept { return kind_ == Kind::Signed || kind_ == Kind::Unsigned; }
  bool isPointer() const noexcept { return kind_ == Kind::CString || kind_ == Kind::Object || kind_ == Kind::Pointer; }

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
    const char* s_;
    const void* p_;
  };
};

// Formats `format` with the first `count` entries of `args`. Private and
// sensitive values are shown only when `showPrivate` is true.
KR_EXPORT std::string formatArgs(const char* format, const Arg* args, size_t count, bool showPrivate);

// Formats with the process's current privacy setting (Log::privateDataShown()).
KR_EXPORT bool privateDataShown() noexcept;
template <class... A>
std::string format(const char* fmt, const A&... args) {
  const Arg list[] = {Arg(args)..., Arg()};
  return formatArgs(fmt, list, sizeof...(A), privateDataShown());
}

}  // namespace Log
