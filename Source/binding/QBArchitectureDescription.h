// QBArchitectureDescription.h — the word a kind string appends for an
// application's architectures ("Application (Universal)"), as the canonical
// text that the string localizer translates.
//
// What it guarantees:
// - From the CPU types of the bundle's slices (the low 32 bits of each
//   slice value): 64-bit Arm together with x86-64 is "Universal"; otherwise
//   the first of 64-bit Arm, x86-64, x86, PowerPC, 64-bit PowerPC, Arm that
//   the bundle holds gives "Orvane silicon", "Intel", "32-Bit Intel",
//   "PowerPC", "PowerPC" or "ARM"; none of them gives none (nullptr).
// - A pure function of the mask, allocation-free: any thread.
#pragma once

#include "Quaybell/tables/QBBundleData.h"

namespace Quaybell::BindingEvaluation {

// The CPU types tried, in order of preference.
inline constexpr uint32_t kArchitecturePreference[6] = {0x0100000C, 0x01000007, 7, 18, 0x01000012, 12};

// The canonical description of the slices, or nullptr.
const char* architectureDescriptionForSlices(QBSliceMask slices);

}  // namespace Quaybell::BindingEvaluation
