// DWQDescriptors.h — values that carry a file descriptor: plain descriptors,
// shared memory and ports.
//
// A descriptor value owns its own duplicate of the descriptor: creating one
// duplicates the caller's descriptor (which stays the caller's), reading one
// out (…_dup…) gives the caller a new duplicate to close, and the value closes
// its own when it is destroyed. Duplicates are close-on-exec. Sent in a
// message, the descriptor travels as ancillary data and arrives as a value of
// the same kind in the receiver.
//
// Shared memory is a memory file (memfd) and a length. The receiver maps it
// read-only. A mapping never faults for lack of pages: a region is shared only
// when its file is sealed against shrinking and holds at least `length` bytes,
// which dwq_shmem_create_with_fd ensures and dwq_shmem_map checks again on the
// receiving side.
//
// A port is a descriptor meant to be watched (a socket or pipe end whose
// closing tells the holder's death, a descriptor for a run-loop source); it is
// a kind of its own so that a message says which of its descriptors is which.
#pragma once

#include "DWQ/DWQBase.h"

KR_EXTERN_C_BEGIN

// NULL when `fd` cannot be duplicated.
KR_EXPORT dwq_object_t dwq_fd_create(int fd);
// A new descriptor, or -1.
KR_EXPORT int dwq_fd_dup(dwq_object_t object);

// A new sealed memory file holding a copy of `length` bytes at `region`
// (a snapshot: later changes to the region are not seen). NULL for a zero
// length or when the memory file cannot be made.
KR_EXPORT dwq_object_t dwq_shmem_create(const void* region, size_t length);
// Shares the memory file `fd` (duplicated) whose first `length` bytes are
// the region; its owner keeps writing through its own mapping and receivers
// see the changes. The file must hold at least `length` bytes and be sealed
// against shrinking, or allow that seal, which is then added; otherwise NULL.
// To keep receivers from writing, seal it with F_SEAL_FUTURE_WRITE as well.
KR_EXPORT dwq_object_t dwq_shmem_create_with_fd(int fd, size_t length);
// Maps the region read-only and shared; the caller unmaps it with
// munmap(*region, length). Returns the length, or 0 (and *region = NULL) when
// the file is not sealed against shrinking, is shorter than the length, or
// cannot be mapped.
KR_EXPORT size_t dwq_shmem_map(dwq_object_t shmem, void** region);
KR_EXPORT size_t dwq_shmem_get_length(dwq_object_t shmem);

// NULL when `fd` cannot be duplicated.
KR_EXPORT dwq_object_t dwq_port_create(int fd);
// A new descriptor, or -1.
KR_EXPORT int dwq_port_dup_fd(dwq_object_t object);

KR_EXTERN_C_END
