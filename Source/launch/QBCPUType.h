// QBCPUType.h — what launching tells the lower subsystems about CPU types:
// the machine's type, architecture names of slices, and the architecture
// list of a bundle built from its slices in order of preference.
#pragma once

#include <span>
#include <string_view>

#include "Quaybell/launch/QBCPUType.h"

namespace Quaybell {

inline constexpr int32_t kCPUTypePPC = 18;
inline constexpr int32_t kCPUTypePPC64 = 0x01000012;

// The CPU type the kernel's machine name stands for, as the platform's
// hardware setting reports it (7 for x86-64 machines); 0 for a name it does
// not know.
int32_t cpuTypeForMachineName(std::string_view machine) noexcept;
// _QBGetCPUType's rule: ARM64 when translated, otherwise the reported type
// with 7 turned into x86-64.
int32_t cpuTypeForMachine(bool translated, int32_t reportedType) noexcept;

// "x86_64", "arm64", "ppc64", "i386", "ppc", and for 32-bit ARM the name of
// the subtype ("armv6", "armv7", "armv7f", "armv7s", "armv7k", "armv7m",
// "armv7em"); empty for a slice without a name.
std::string_view architectureNameForSlice(uint64_t sliceValue) noexcept;

// The priority list itself when there is one; otherwise a new array with the
// names of the slices (in the order given) sorted by _QBScoreCPUType of their
// CPU types, ascending and stable. Slices without a name are left out.
kr::Ref<KRArrayRef> copyArchitectures(KRArrayRef priorityList, std::span<const uint64_t> slices);

}  // namespace Quaybell
