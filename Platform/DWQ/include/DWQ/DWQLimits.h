// DWQLimits.h — the most DWQ holds for a peer, and what it does when a peer
// would make it hold more. One set of limits, for each connection, for each
// peer user (all connections whose peer runs as that user) and for the
// process.
//
// Incoming. A frame is admitted when its header has arrived: its body length
// is charged to its connection, its peer user and the process until the
// message has been handled (the event handler or reply handler it went to
// has returned), and so are the descriptors that came with it, from the
// moment they arrive. A frame is admitted when the charges stay within
// kConnectionBytes, kUserBytes and kTotalBytes; besides, each connection has
// kAllowanceBytes of its own for admitted frames, outside those charges, so
// that ordinary messages always get through.
// Until its frame is admitted a connection is not read further, so an
// unadmitted frame holds at most one read (64 KiB) of bytes. A connection is
// not read either while it has kUndeliveredFrames messages waiting to be
// handled, or while its peer user or the process holds more descriptors than
// kUserDescriptors or kTotalDescriptors (a connection in the middle of an
// admitted frame may finish it; descriptors travel with a frame's first
// bytes). The peer then waits: the kernel's socket buffer fills and its
// writes block. A connection whose admitted frame larger than the allowance
// does not complete within kIncompleteFrameTimeout while it is read is
// closed: its peer sent part of a message and stopped.
//
// Outgoing, for the peers of listeners (the side that serves): what the
// socket has not taken yet waits in the connection's queue, and its bytes
// and descriptors are charged like incoming ones. Sending is never refused;
// but while the queue holds more than kQueueSoftFrames, kQueueSoftBytes or
// kQueueSoftDescriptors, the connection is not read, so a peer that does not
// read its replies stops being heard; a queue that stays over those bounds
// for kQueueGrace, goes past kQueueHardFrames, kQueueHardBytes or
// kQueueHardDescriptors, or takes its peer user past kUserHardDescriptors,
// closes the connection.
//
// Connections. A listener accepts at most kConnectionsPerUser peers of any
// one user other than root and its own user; the next one is closed at once.
// An anonymous listener's peer that has not said hello within kHelloTimeout
// is closed.
//
// With these, what one user's peers make a process hold is about
// kUserBytes and kUserHardDescriptors, and what all peers make it hold about
// kTotalBytes (with kAllowanceBytes and one read for each connection on
// top); no peer can keep others from being served.
#pragma once

#include "DWQ/DWQWire.h"

#include <cstddef>
#include <cstdint>

namespace dwq::limits {

inline constexpr size_t kMiB = size_t(1) << 20;

// ---- Incoming --------------------------------------------------------------------
// The largest frame, whole.
inline constexpr size_t kConnectionBytes = wire::kHeaderSize + wire::kMaxMessageSize;
inline constexpr size_t kAllowanceBytes = 256 * 1024;
// Two of the largest frames at once, and some.
inline constexpr size_t kUserBytes = 2 * kConnectionBytes + 32 * kMiB;
inline constexpr size_t kTotalBytes = 2 * kUserBytes;
inline constexpr size_t kUndeliveredFrames = 32;
inline constexpr size_t kUserDescriptors = 64;
inline constexpr size_t kTotalDescriptors = 192;
inline constexpr uint64_t kIncompleteFrameTimeout = 10ull * 1000000000;  // nanoseconds

// ---- Outgoing, peers of listeners ---------------------------------------------------
inline constexpr size_t kQueueSoftFrames = 64;
inline constexpr size_t kQueueSoftBytes = 8 * kMiB;
inline constexpr size_t kQueueSoftDescriptors = 16;
inline constexpr size_t kQueueHardFrames = 1024;
inline constexpr size_t kQueueHardBytes = kConnectionBytes + kQueueSoftBytes;
inline constexpr size_t kQueueHardDescriptors = 64;
inline constexpr size_t kUserHardDescriptors = 128;
inline constexpr uint64_t kQueueGrace = 5ull * 1000000000;  // nanoseconds

// ---- Connections -------------------------------------------------------------------
inline constexpr size_t kConnectionsPerUser = 64;
inline constexpr uint64_t kHelloTimeout = 10ull * 1000000000;  // nanoseconds

static_assert(kAllowanceBytes <= kConnectionBytes && kConnectionBytes <= kUserBytes && kUserBytes <= kTotalBytes);
static_assert(kQueueSoftDescriptors <= kQueueHardDescriptors && kQueueHardDescriptors <= kUserHardDescriptors);
static_assert(kUserDescriptors < kUserHardDescriptors && kUserHardDescriptors < kTotalDescriptors);

}  // namespace dwq::limits
