// FSNodeProbes.h — the tracing probes of the provider "QBFSNode": UseFSRef and
// UseResourceFork, fired with the caller's reason code by every use of a
// legacy file reference or a resource fork.
//
// This platform has no statically defined tracing: a probe is a switch that
// is normally off, checked with one relaxed load, and a fired probe is a
// debug line "QBFSNode:UseFSRef(<reason>)" (or UseResourceFork) on the
// "default" log. The switch is on when QB_TRACE_FSNODE is set (to anything
// but "0") when the library loads; tests turn it on and off. Thread-safe.
#pragma once

#include <cstdint>

namespace Quaybell::FSNodeProbes {

bool enabled() noexcept;
void setEnabled(bool on) noexcept;

void useFSRef(uint8_t reason);
void useResourceFork(uint8_t reason);

}  // namespace Quaybell::FSNodeProbes
