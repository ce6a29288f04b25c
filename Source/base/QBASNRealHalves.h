// QBASNRealHalves.h — the hook through which the session subsystem tells
// the serial-number type how this process's aliases of itself resolve.
//
// A serial number of this process may be written as (1, its process ID), as
// the current-application number (0, 2) or as its daemon-assigned number
// (0, n). Equality and hashing of serial numbers compare the real halves, so
// the session subsystem, which knows the canonical number, installs the
// resolver once; it must be cheap, take no lock and ask no other process.
#pragma once

#include <cstdint>

namespace Quaybell {

using ASNRealHalvesResolver = void (*)(uint32_t& high, uint32_t& low) noexcept;
void setASNRealHalvesResolver(ASNRealHalvesResolver resolver) noexcept;
bool asnRealHalvesResolverInstalled() noexcept;

}  // namespace Quaybell
