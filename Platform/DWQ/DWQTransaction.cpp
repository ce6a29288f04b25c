// Keep-alive counters.
#include "DWQ/DWQTransaction.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
// Counts open transactions for the whole process in one atomic. Relaxed order is enough for the
// number itself, but it does not publish other memory between threads.
std::atomic<size_t> gOpenTransactions{0};
}

void dwq_transaction_begin(void) { gOpenTransactions.fetch_add(1, std::memory_order_relaxed); }

void dwq_transaction_end(void) {
  // A plain subtraction at zero would wrap to the largest size_t. The loop checks for zero before
  // each attempt, and a failed exchange reloads before.
  size_t before = gOpenTransactions.load(std::memory_order_relaxed);
  do {
    if (before == 0) {
      std::fputs("dwq: dwq_transaction_end without a matching dwq_transaction_begin\n", stderr);
      std::abort();
    }
  } while (!gOpenTransactions.compare_exchange_weak(before, before - 1, std::memory_order_relaxed));
}

size_t dwq_transaction_count(void) { return gOpenTransactions.load(std::memory_order_relaxed); }
