// Stand-ins for the services of other subsystems that the pointer formatter
// calls, for as long as those subsystems are not built. Each is weak: the
// owner's definition replaces it without any change here. Each does the
// least its callers need and says what is missing.
#include <omvek/sprintf.h>
#include <omvek/kernel.h>
#include <omvek/string.h>
#include <omvek/slab.h>
#include <omvek/kallsyms.h>
#include <omvek/clk.h>
#include <omvek/fwnode.h>
#include <omvek/time.h>
#include <omvek/notifier.h>

#include "vsprintf.h"

namespace {

// Missing: the symbol table. Every address is one without a symbol.
int unknown_symbol(char *buffer, unsigned long address)
{
	return snprintf(buffer, KSYM_SYMBOL_LEN, "0x%lx", address);
}

// Quotient and remainder of n by a divisor below 2^16, 16 bits at a time,
// so that no 64-bit division is needed.
u64 div_u64_small(u64 n, u32 d, u32 *rem)
{
	u64 q = 0;
	u32 r = 0;

	for (int shift = 48; shift >= 0; shift -= 16) {
		u32 cur = r << 16 | ((u32)(n >> shift) & 0xffff);
		q = q << 16 | cur / d;
		r = cur % d;
	}
	*rem = r;
	return q;
}

constexpr int days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

} // namespace

__weak int sprint_symbol(char *buffer, unsigned long address)
{
	return unknown_symbol(buffer, address);
}

__weak int sprint_symbol_build_id(char *buffer, unsigned long address)
{
	return unknown_symbol(buffer, address);
}

__weak int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	return unknown_symbol(buffer, address);
}

__weak int sprint_backtrace(char *buffer, unsigned long address)
{
	return unknown_symbol(buffer, address);
}

__weak int sprint_backtrace_build_id(char *buffer, unsigned long address)
{
	return unknown_symbol(buffer, address);
}

// Missing: the clock framework, so no clock has a name yet.
__weak const char *__clk_get_name(const clk *clk)
{
	return nullptr;
}

// Missing: firmware nodes of the driver core. A node has no name and no
// parents.
__weak const char *fwnode_get_name(const fwnode_handle *fwnode)
{
	return "";
}

__weak const char *fwnode_get_name_prefix(const fwnode_handle *fwnode)
{
	return "";
}

__weak unsigned int fwnode_count_parents(const fwnode_handle *fwnode)
{
	return 0;
}

__weak fwnode_handle *fwnode_get_nth_parent(fwnode_handle *fwnode, unsigned int depth)
{
	return nullptr;
}

__weak void fwnode_handle_put(fwnode_handle *fwnode) {}

// Missing: the timekeeping code that owns this conversion. This one is
// exact for about five million years either side of 1970 and uses no
// 64-bit division.
__weak void time64_to_tm(time64_t totalsecs, int offset, tm_record *result)
{
	s64 secs = totalsecs + offset;
	u32 rem;
	s64 days;

	if (secs >= 0) {
		days = (s64)div_u64_small((u64)secs >> 7, 675, &rem); // 86400 = 128 * 675
		rem = rem * 128 + (u32)(secs & 127);
	} else {
		u64 neg = -(u64)secs;
		days = -(s64)div_u64_small(neg >> 7, 675, &rem);
		rem = rem * 128 + (u32)(neg & 127);
		if (rem) {
			days--;
			rem = 86400 - rem;
		}
	}
	result->tm_hour = (int)(rem / 3600);
	rem %= 3600;
	result->tm_min = (int)(rem / 60);
	result->tm_sec = (int)(rem % 60);

	constexpr s64 day_limit = 0x7fffffffLL - 719468 - 146097;
	int d32 = (int)clamp(days, -day_limit, day_limit);
	result->tm_wday = ((d32 % 7) + 7 + 4) % 7; // 1970-01-01 was a Thursday

	// Days to a civil date in 400-year eras counted from 0000-03-01.
	int z = d32 + 719468;
	int era = (z >= 0 ? z : z - 146096) / 146097;
	int doe = z - era * 146097;
	int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	int mp = (5 * doy + 2) / 153;
	int mday = doy - (153 * mp + 2) / 5 + 1;
	int mon = mp < 10 ? mp + 3 : mp - 9;
	int year = yoe + era * 400 + (mon <= 2);
	bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;

	result->tm_year = year - 1900;
	result->tm_mon = mon - 1;
	result->tm_mday = mday;
	result->tm_yday = days_before_month[mon - 1] + mday - 1 + (leap && mon > 2);
}

// Missing: the random pool, which is never ready yet; the callback is not
// run and hashed pointers print "(ptrval)".
__weak int execute_with_initialized_rng(notifier_block *nb)
{
	return 0;
}

// Missing: the kernel's read-only-data bounds, so every string is copied;
// kfree_const frees what this made.
__weak const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strlen(s) + 1;
	char *p = (char *)__kmalloc(len, gfp);
	if (p)
		memcpy(p, s, len);
	return p;
}

__weak void kfree_const(const void *p)
{
	kfree(p);
}

// Missing: the per-CPU preemption counter; everything runs in task context
// so far.
__weak unsigned int kptr_restrict_preempt_count(void)
{
	return 0;
}

// Missing: task credentials and capabilities; without them no task is known
// to be privileged, so %pK with kptr_restrict 1 prints zeros.
__weak bool kptr_restrict_may_show_raw(void)
{
	return false;
}
