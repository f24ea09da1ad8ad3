// The checked run-time entry points behind the user-copy helpers: range
// check, then the architecture's copy routine, which reports how much it
// could not move when a page faults.
#include <omvek/usercopy.h>
#include <omvek/errno.h>
#include <omvek/string.h>

namespace {

// The low n bytes of a word (n < 4), on this little-endian processor.
constexpr unsigned long aligned_byte_mask(unsigned int n)
{
	return (1ul << (8 * n)) - 1;
}

// One aligned word of user memory; false when it could not be read.
bool read_user_word(unsigned long *val, const void __user *from)
{
	return __copy_user_ll(val, from, sizeof(*val)) == 0;
}

} // namespace

unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n)
{
	unsigned long res = n;

	if (access_ok(from, n))
		res = __copy_user_ll(to, from, n);
	// Whatever was not copied must not leak old kernel memory.
	if (res)
		memset((char *)to + (n - res), 0, res);
	return res;
}

unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n)
{
	if (access_ok(to, n))
		n = __copy_user_ll(to, from, n);
	return n;
}

int check_zeroed_user(const void __user *from, size_t size)
{
	unsigned long val;
	unsigned int align = (unsigned long)from % sizeof(unsigned long);

	if (size == 0)
		return 1;
	if (!access_ok(from, size))
		return -EFAULT;

	// Whole aligned words, the first masked to start at from and the
	// last to end at from + size: the extra bytes lie in the same words
	// and so in the same pages.
	const char __user *p = (const char __user *)from - align;
	size += align;

	if (!read_user_word(&val, p))
		return -EFAULT;
	if (align)
		val &= ~aligned_byte_mask(align);

	while (size > sizeof(unsigned long)) {
		if (val)
			return 0;
		p += sizeof(unsigned long);
		size -= sizeof(unsigned long);
		if (!read_user_word(&val, p))
			return -EFAULT;
	}
	if (size < sizeof(unsigned long))
		val &= aligned_byte_mask(size);
	return val == 0;
}
