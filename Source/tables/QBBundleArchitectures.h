// QBBundleArchitectures.h — the engine's side of a bundle's architectures:
// the architecture name of a slice and the list of a sequence of slices.
#pragma once

#include <span>
#include <string_view>

#include "Quaybell/tables/QBBundleArchitectures.h"
#include "base/QBSliceInfo.h"

namespace Quaybell {

// "x86_64", "arm64", "ppc64", "i386", "ppc", and for 32-bit ARM the name of
// the subtype ("armv6", "armv7", "armv7f", "armv7s", "armv7k", "armv7m",
// "armv7em"); empty for a slice without a name.
std::string_view architectureNameForSlice(uint64_t sliceValue) noexcept;

// The architecture name _QBGetCPUArchitecture answers for a CPU type: "arm64",
// "x86_64", "armv7" for 32-bit ARM; empty for any other type.
std::string_view architectureNameForCPUType(int32_t type) noexcept;

// The priority list itself when there is one; otherwise a new array with the
// names of the slices (in the order given) sorted by _QBScoreCPUType of their
// CPU types, ascending and stable. Slices without a name are left out.
kr::Ref<KRArrayRef> copyArchitectures(KRArrayRef priorityList, std::span<const uint64_t> slices);

}  // namespace Quaybell
