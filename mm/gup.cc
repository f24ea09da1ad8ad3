// Reaching user pages from the kernel: faulting ranges in and taking the
// pages behind user addresses.
//
// stand-in(mm): without page-table walking for user mappings the fault-in
// calls probe one byte per page with the faulting user copy (the writeable
// form probes by reading), and user pages cannot be referenced or pinned.
#include <omvek/mm.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>

namespace {

size_t probe(const char __user *uaddr, size_t size)
{
	if (!size)
		return 0;
	unsigned long start = (unsigned long)uaddr;
	unsigned long end = start + size;
	if (end < start || end > 0xc0000000u)
		return size;
	unsigned long a = start;
	while (a < end) {
		char c;
		if (__copy_user_ll(&c, (const void *)a, 1))
			return end - a;
		a = (a & ~(PAGE_SIZE - 1)) + PAGE_SIZE;
	}
	return 0;
}

} // namespace

size_t fault_in_readable(const char __user *uaddr, size_t size)
{
	return probe(uaddr, size);
}

size_t fault_in_safe_writeable(const char __user *uaddr, size_t size)
{
	return probe(uaddr, size);
}

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages)
{
	return -EFAULT;
}

int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages)
{
	return -EFAULT;
}
