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
// - For an application's node (architectureDescription): the bundle
//   registered at the node decides; a web application made from the
//   template ("QBTemplateApplicationParameters" naming
//   "com.orvane.Voyara.WebApp", with the substituted-executable content
//   flag) is "Web". A node without a registered bundle (-9499), no node, or
//   an item that is not an application has no description and no error;
//   another failed lookup fails with its status. The word is localized by
//   the string localizer (KindStringServices), else stays as it is.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/tables/QBBundleData.h"

class FSNodePropertyProviding;
struct QBContext;

namespace Quaybell::BindingEvaluation {

// The CPU types tried, in order of preference.
inline constexpr uint32_t kArchitecturePreference[6] = {0x0100000C, 0x01000007, 7, 18, 0x01000012, 12};

// The canonical description of the slices, or nullptr.
const char* architectureDescriptionForSlices(QBSliceMask slices);

// The localized description, none, or false with the error.
QB_NODISCARD bool architectureDescription(QBContext* context, const FSNodePropertyProviding* node, bool isApplication,
                                          KRArrayRef preferredLocalizations, kr::Ref<KRStringRef>* outDescription,
                                          kr::Ref<const RZError>* outError);

}  // namespace Quaybell::BindingEvaluation
