// QBContracts.h — the list of contract records a program holds, so that it
// can name every entry that is still at its absent body.
//
// A contract record is a set of bodies that a subsystem installs for a layer
// below it (a Quaybell::Hooks<T> record, a hook slot, a table of calls). Its
// value-initialised form is its absent form: a function pointer at its
// default, an empty std::function.
//
// - QB_CONTRACT(Type, current, entries...) follows a record's definition, at
//   global scope: it names the record's entries (every member, in order; the
//   build fails when the listed members do not make up the record) and the
//   expression that answers the set in force.
// - The library's own list (Source/library/QBContractList.cpp) names every
//   record; Quaybell::Contracts::absentEntries() answers "<record>.<entry>"
//   for each entry of each listed record whose body in force is still its
//   absent one. A program reports them with _QBCopyAbsentContractEntries
//   (Quaybell/library/QBLibrary.h), after it installed what it installs.
// - Nothing here runs on a hot path: the list is read by the wiring check.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace Quaybell::Contracts {

// What QB_CONTRACT defines for a record.
template <class T>
struct Fields;

// Whether a member holds the record's absent body.
template <class R, class... A>
bool isAbsent(const std::function<R(A...)>& now, const std::function<R(A...)>&) {
  return !now;
}
template <class V>
bool isAbsent(const V& now, const V& absent) {
  return now == absent;
}

// A record's absent entries, "<record>.<entry>".
template <class T>
std::vector<std::string> absentEntriesOf() {
  return Fields<T>::absent();
}

}  // namespace Quaybell::Contracts

// Calls macro(argument) for each further argument (up to 256 of them).
#define QB_CONTRACT_PARENS ()
#define QB_CONTRACT_EXPAND(...) \
  QB_CONTRACT_EXPAND4(QB_CONTRACT_EXPAND4(QB_CONTRACT_EXPAND4(QB_CONTRACT_EXPAND4(__VA_ARGS__))))
#define QB_CONTRACT_EXPAND4(...) \
  QB_CONTRACT_EXPAND3(QB_CONTRACT_EXPAND3(QB_CONTRACT_EXPAND3(QB_CONTRACT_EXPAND3(__VA_ARGS__))))
#define QB_CONTRACT_EXPAND3(...) \
  QB_CONTRACT_EXPAND2(QB_CONTRACT_EXPAND2(QB_CONTRACT_EXPAND2(QB_CONTRACT_EXPAND2(__VA_ARGS__))))
#define QB_CONTRACT_EXPAND2(...) \
  QB_CONTRACT_EXPAND1(QB_CONTRACT_EXPAND1(QB_CONTRACT_EXPAND1(QB_CONTRACT_EXPAND1(__VA_ARGS__))))
#define QB_CONTRACT_EXPAND1(...) __VA_ARGS__
#define QB_CONTRACT_FOR_EACH(macro, ...) \
  __VA_OPT__(QB_CONTRACT_EXPAND(QB_CONTRACT_FOR_EACH_HELPER(macro, __VA_ARGS__)))
#define QB_CONTRACT_FOR_EACH_HELPER(macro, first, ...) \
  macro(first) __VA_OPT__(QB_CONTRACT_FOR_EACH_AGAIN QB_CONTRACT_PARENS(macro, __VA_ARGS__))
#define QB_CONTRACT_FOR_EACH_AGAIN() QB_CONTRACT_FOR_EACH_HELPER

#define QB_CONTRACT_CHECK_ENTRY(entry) \
  if (::Quaybell::Contracts::isAbsent(now.entry, none.entry)) out.push_back(std::string(name) + "." #entry);
#define QB_CONTRACT_ENTRY_SIZE(entry) +sizeof(Record::entry)

// Names the entries of the record Type (fully qualified) and the expression
// that answers its set in force (a value or a reference).
#define QB_CONTRACT(Type, current, ...)                                                      \
  template <>                                                                                \
  struct Quaybell::Contracts::Fields<Type> {                                                 \
    using Record = Type;                                                                     \
    static constexpr const char* name = #Type;                                               \
    static std::vector<std::string> absent() {                                               \
      const Record now = (current);                                                          \
      const Record none{};                                                                   \
      std::vector<std::string> out;                                                          \
      QB_CONTRACT_FOR_EACH(QB_CONTRACT_CHECK_ENTRY, __VA_ARGS__)                             \
      return out;                                                                            \
    }                                                                                        \
    static_assert(0 QB_CONTRACT_FOR_EACH(QB_CONTRACT_ENTRY_SIZE, __VA_ARGS__) == sizeof(Type), \
                  #Type ": the listed entries are not all of the record's members");        \
  }
