// The strict converters over text in user memory (writes to /proc and /sys
// files). Kept apart from the converters themselves so that code that only
// parses kernel strings does not pull in the user-copy routines.
#include <omvek/kstrtox.h>
#include <omvek/errno.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>

// Copies the user text into buf (room for max_len bytes and a NUL) and
// terminates it. A text longer than max_len whose first max_len + 1 bytes
// hold no NUL cannot be a number of the type, and converting only its head
// would silently ignore the rest, so it is refused with -EINVAL.
template <size_t max_len>
static int copy_number_text(char (&buf)[max_len + 2], const char __user *s, size_t count)
{
	size_t n = count < max_len + 1 ? count : max_len + 1;

	if (copy_from_user(buf, s, n))
		return -EFAULT;
	buf[n] = '\0';
	if (n > max_len) {
		if (strnlen(buf, n) > max_len)
			return -EINVAL;
	}
	return 0;
}

template <size_t max_len, typename T, typename Conv>
static int kstrto_from_user(const char __user *s, size_t count, unsigned int base, T *res,
			    Conv conv)
{
	char buf[max_len + 2];
	int rv = copy_number_text<max_len>(buf, s, count);

	if (rv)
		return rv;
	return conv(buf, base, res);
}

// A sign, one binary digit per bit and a newline.
constexpr size_t text_len_64 = 66;
constexpr size_t text_len_32 = 34;
constexpr size_t text_len_16 = 18;
constexpr size_t text_len_8 = 10;

int kstrtoull_from_user(const char __user *s, size_t count, unsigned int base,
			unsigned long long *res)
{
	return kstrto_from_user<text_len_64>(s, count, base, res, kstrtoull);
}

int kstrtoll_from_user(const char __user *s, size_t count, unsigned int base, long long *res)
{
	return kstrto_from_user<text_len_64>(s, count, base, res, kstrtoll);
}

int kstrtoul_from_user(const char __user *s, size_t count, unsigned int base, unsigned long *res)
{
	return kstrto_from_user<text_len_32>(s, count, base, res, _kstrtoul);
}

int kstrtol_from_user(const char __user *s, size_t count, unsigned int base, long *res)
{
	return kstrto_from_user<text_len_32>(s, count, base, res, _kstrtol);
}

int kstrtouint_from_user(const char __user *s, size_t count, unsigned int base, unsigned int *res)
{
	return kstrto_from_user<text_len_32>(s, count, base, res, kstrtouint);
}

int kstrtoint_from_user(const char __user *s, size_t count, unsigned int base, int *res)
{
	return kstrto_from_user<text_len_32>(s, count, base, res, kstrtoint);
}

int kstrtou16_from_user(const char __user *s, size_t count, unsigned int base, u16 *res)
{
	return kstrto_from_user<text_len_16>(s, count, base, res, kstrtou16);
}

int kstrtos16_from_user(const char __user *s, size_t count, unsigned int base, s16 *res)
{
	return kstrto_from_user<text_len_16>(s, count, base, res, kstrtos16);
}

int kstrtou8_from_user(const char __user *s, size_t count, unsigned int base, u8 *res)
{
	return kstrto_from_user<text_len_8>(s, count, base, res, kstrtou8);
}

int kstrtos8_from_user(const char __user *s, size_t count, unsigned int base, s8 *res)
{
	return kstrto_from_user<text_len_8>(s, count, base, res, kstrtos8);
}

// Only the first two characters of a boolean word count, so a longer text
// is simply cut: "yes" and "on\n" behave like "ye" and "on".
int kstrtobool_from_user(const char __user *s, size_t count, bool *res)
{
	char buf[4];

	count = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
	if (copy_from_user(buf, s, count))
		return -EFAULT;
	buf[count] = '\0';
	return kstrtobool(buf, res);
}
