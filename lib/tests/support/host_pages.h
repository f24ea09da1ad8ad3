// Hosted stand-in for whole-page allocation, with counters for tests.
#pragma once

namespace host {

// Page blocks currently allocated through __get_free_pages.
long live_pages();
// Page-block allocations attempted since the last reset, and failure
// injection: the allocation `n` from now fails (negative: never).
unsigned long page_alloc_calls();
void fail_page_alloc_after(long n);
void reset_page_stats();

} // namespace host
