// Hosted stand-in for the monotonic clock: it stands still until a test
// moves it.
#include "host_ktime.h"

#include <atomic>

#include <omvek/ktime.h>

namespace {
std::atomic<int64_t> now_ns{1000000000};
}

namespace host {
void set_ktime(int64_t ns) { now_ns = ns; }
void advance_ktime(int64_t ns) { now_ns += ns; }
} // namespace host

ktime_t ktime_get(void)
{
	return now_ns;
}
