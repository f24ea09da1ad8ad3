// Hosted stand-ins for the kernel services that library code calls, for the
// -m32 host unit tests: an allocator with failure injection and leak
// accounting, deferred RCU callbacks, locks, and a captured kernel log.
#pragma once

#include <string>

namespace host {

// Make the allocation that is `n` allocations from now fail (0 = the next
// one); a negative value turns injection off.
void fail_alloc_after(long n);
// Number of allocations attempted (successful or failed) since reset.
unsigned long alloc_calls();
// Objects currently allocated through kmalloc and the cache stand-ins.
long live_objects();
void reset_alloc_stats();

// Run every RCU callback queued so far (a grace period passes).
void rcu_flush();
unsigned long rcu_pending();

// Everything written through _printk since the last clear, with the level
// prefixes kept.
const std::string &log();
void clear_log();
// Warnings reported through the warning sites since the last clear.
unsigned long warnings();
void clear_warnings();

} // namespace host
