// Hosted stand-in for the architecture's user-copy routine: byte by byte,
// stopping at the first byte of the test's faulting range.
#include "host_uaccess.h"

#include <omvek/uaccess.h>

namespace {
unsigned long fault_start, fault_end;

bool faults(const void *p)
{
	unsigned long a = (unsigned long)p;
	return a >= fault_start && a < fault_end;
}
} // namespace

namespace host {
void set_user_fault_range(unsigned long start, unsigned long end)
{
	fault_start = start;
	fault_end = end;
}
} // namespace host

unsigned long __copy_user_ll(void *to, const void *from, unsigned long n)
{
	unsigned char *d = (unsigned char *)to;
	const unsigned char *s = (const unsigned char *)from;
	for (; n; n--) {
		if (faults(s) || faults(d))
			break;
		*d++ = *s++;
	}
	return n;
}

// The hosted copy never sleeps on a fault, so switching faults off only
// keeps the nesting count.
static int pagefault_depth;
void pagefault_disable(void) { pagefault_depth++; }
void pagefault_enable(void) { pagefault_depth--; }

// Kernel code under test runs its hardened copy checks against host memory,
// which has none of the kernel's objects: every copy passes.
void __check_object_size(const void *ptr, unsigned long n, bool to_user)
{
	(void)ptr;
	(void)n;
	(void)to_user;
}
