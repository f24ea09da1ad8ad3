// Sysctl value handlers: one number syntax for every numeric file, the
// vector engines for ints and unsigned longs, single unsigned values,
// strings and large bitmaps, with the write-position policy.
//
// Numbers are read leniently in base 0 (0x hexadecimal, leading 0 octal)
// but never past 21 bytes, and only the handler's terminators may follow
// one. A vector write stores elements as it goes: an error in a later
// element leaves the earlier ones stored and reports what was consumed.
#include <omvek/init.h>
#include <omvek/sysctl.h>
#include <omvek/bitmap.h>
#include <omvek/capability.h>
#include <omvek/jump_label.h>
#include <omvek/mutex.h>
#include <omvek/panic.h>
#include <omvek/pid.h>
#include <omvek/rcupdate.h>
#include <omvek/reboot.h>
#include <omvek/sched.h>
#include <omvek/errno.h>
#include <omvek/gfp.h>
#include <omvek/kernel.h>
#include <omvek/kmod.h>
#include <omvek/kobject.h>
#include <omvek/kstrtox.h>
#include <omvek/mm.h>
#include <omvek/oom.h>
#include <omvek/mman.h>
#include <omvek/pagemap.h>
#include <omvek/dcache.h>
#include <omvek/rtmutex.h>
#include <omvek/sched/signal.h>
#include <omvek/user_namespace.h>
#include <omvek/vmstat.h>
#include <asm/mmap.h>
#include <asm/nmi.h>
#include <omvek/printk.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>

const int sysctl_vals[12] = {0, 1, 2, 3, 4, 100, 200, 1000, 3000, 2147483647, 65535, -1};
const long sysctl_long_vals[3] = {0, 1, 2147483647};

int sysctl_writes_strict = SYSCTL_WRITES_STRICT;

namespace {

constexpr int int_max = 2147483647;
constexpr unsigned int uint_max = 0xffffffffu;
// Input parsed in one call: a page less the terminator.
constexpr size_t max_input = 4095;
// Bytes of input one number may take, and its copy's size.
constexpr size_t number_room = 21;

// Vector elements may be followed only by these.
constexpr char wspace_sep[] = {' ', '\t', '\n'};

// The conversions of tick-based values at 100 ticks a second.
constexpr unsigned long max_jiffy_offset = 0x3ffffffeul;

unsigned long ms_to_ticks(unsigned int ms)
{
	if ((int)ms < 0)
		return max_jiffy_offset;
	return (ms + (1000 / HZ) - 1) / (1000 / HZ);
}

unsigned int ticks_to_ms(unsigned long j) { return (unsigned int)(j * (1000 / HZ)); }

bool is_space(unsigned char c) { return (c >= 9 && c <= 13) || c == 32 || c == 160; }

void skip_spaces(char **buf, size_t *size)
{
	while (*size && is_space((unsigned char)**buf)) {
		(*size)--;
		(*buf)++;
	}
}

void skip_char(char **buf, size_t *size, char c)
{
	while (*size && **buf == c) {
		(*size)--;
		(*buf)++;
	}
}

// Reads one number from *buf. perm_tr lists the bytes that may follow it;
// *tr (if given) receives the byte that does.
int get_long(char **buf, size_t *size, unsigned long *val, bool *neg, const char *perm_tr,
	     size_t perm_tr_len, char *tr)
{
	char tmp[number_room + 1];
	size_t len = *size < number_room ? *size : number_room;
	memcpy(tmp, *buf, len);
	tmp[len] = 0;

	char *p = tmp;
	*neg = false;
	if (*p == '-' && *size > 1) {
		*neg = true;
		p++;
	}
	if (!(*p >= '0' && *p <= '9'))
		return -EINVAL;

	unsigned int base = 0;
	const char *s = _parse_integer_fixup_radix(p, &base);
	unsigned long long v;
	unsigned int rv = _parse_integer(s, base, &v);
	if ((rv & parse_overflow_bit) || v > uint_max)
		return -EINVAL;
	p = (char *)s + rv;
	*val = (unsigned long)v;

	len = p - tmp;
	// It might go on beyond what was looked at.
	if (len == number_room)
		return -EINVAL;
	if (len < *size && perm_tr_len && !memchr(perm_tr, *p, perm_tr_len))
		return -EINVAL;
	if (tr && len < *size)
		*tr = *p;
	*buf += len;
	*size -= len;
	return 0;
}

void put_long(char **buf, size_t *size, unsigned long val, bool neg)
{
	char tmp[number_room + 2];
	size_t len = snprintf(tmp, sizeof(tmp), "%s%lu", neg ? "-" : "", val);
	if (len > *size)
		len = *size;
	memcpy(*buf, tmp, len);
	*size -= len;
	*buf += len;
}

void put_char(char **buf, size_t *size, char c)
{
	if (*size) {
		**buf = c;
		(*size)--;
		(*buf)++;
	}
}

void warn_sysctl_write(const sysctl_entry *table)
{
	static bool warned;
	if (warned)
		return;
	warned = true;
	char comm[TASK_COMM_LEN];
	strscpy(comm, current->comm, sizeof(comm));
	pr_warn("%s wrote to %s when file position was not 0!\n"
		"This will not be supported in the future. To silence this\n"
		"warning, set kernel.sysctl_writes_strict = -1\n",
		comm, table->name);
}

// Whether a numeric write at *ppos is to be ignored (strict policy).
bool first_pos_non_zero_ignore(const loff_t *ppos, const sysctl_entry *table)
{
	if (!*ppos)
		return false;
	switch (sysctl_writes_strict) {
	case SYSCTL_WRITES_STRICT:
		return true;
	case SYSCTL_WRITES_WARN:
		warn_sysctl_write(table);
		return false;
	default:
		return false;
	}
}

// ---- ints ----------------------------------------------------------------------

using int_conv = int (*)(bool *negp, unsigned long *lvalp, int *valp, int write, void *data);

int conv_int(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
	if (write) {
		if (*negp) {
			if (*lvalp > (unsigned long)int_max + 1)
				return -EINVAL;
			WRITE_ONCE(*valp, (int)(0ul - *lvalp));
		} else {
			if (*lvalp > (unsigned long)int_max)
				return -EINVAL;
			WRITE_ONCE(*valp, (int)*lvalp);
		}
	} else {
		int val = READ_ONCE(*valp);
		*negp = val < 0;
		*lvalp = val < 0 ? 0ul - (unsigned long)val : (unsigned long)val;
	}
	return 0;
}

struct int_bounds {
	const int *min;
	const int *max;
};

int conv_int_minmax(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	if (!write)
		return conv_int(negp, lvalp, valp, 0, data);
	const int_bounds *b = (const int_bounds *)data;
	int tmp;
	int ret = conv_int(negp, lvalp, &tmp, write, data);
	if (ret)
		return ret;
	if ((b->min && tmp < *b->min) || (b->max && tmp > *b->max))
		return -EINVAL;
	WRITE_ONCE(*valp, tmp);
	return 0;
}

int conv_int_jiffies(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
	if (write) {
		if (*lvalp > (unsigned long)(int_max / HZ))
			return 1;
		int v = (int)*lvalp * HZ;
		WRITE_ONCE(*valp, *negp ? -v : v);
	} else {
		int val = READ_ONCE(*valp);
		unsigned long lval = val < 0 ? 0ul - (unsigned long)val : (unsigned long)val;
		*negp = val < 0;
		*lvalp = lval / HZ;
	}
	return 0;
}

// Clock ticks of 1/100 s are jiffies at HZ 100: stored as given.
int conv_int_userhz_jiffies(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
	static_assert(HZ == 100, "clock ticks and jiffies coincide");
	if (write) {
		WRITE_ONCE(*valp, (int)(*negp ? 0ul - *lvalp : *lvalp));
	} else {
		int val = READ_ONCE(*valp);
		*negp = val < 0;
		*lvalp = val < 0 ? 0ul - (unsigned long)val : (unsigned long)val;
	}
	return 0;
}

int conv_int_ms_jiffies(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
	if (write) {
		unsigned long jif = ms_to_ticks((unsigned int)(*negp ? 0ul - *lvalp : *lvalp));
		if (jif > (unsigned long)int_max)
			return 1;
		WRITE_ONCE(*valp, (int)jif);
	} else {
		int val = READ_ONCE(*valp);
		unsigned long lval = val < 0 ? 0ul - (unsigned long)val : (unsigned long)val;
		*negp = val < 0;
		*lvalp = ticks_to_ms(lval);
	}
	return 0;
}

int conv_int_ms_jiffies_minmax(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	if (!write)
		return conv_int_ms_jiffies(negp, lvalp, valp, 0, data);
	const int_bounds *b = (const int_bounds *)data;
	int tmp;
	int ret = conv_int_ms_jiffies(negp, lvalp, &tmp, write, data);
	if (ret)
		return ret;
	if ((b->min && tmp < *b->min) || (b->max && tmp > *b->max))
		return -EINVAL;
	WRITE_ONCE(*valp, tmp);
	return 0;
}

int do_int_vector(const sysctl_entry *table, void *tbl_data, int write, void *buffer,
		  size_t *lenp, loff_t *ppos, int_conv conv, void *data)
{
	int *i = (int *)tbl_data;
	int vleft, err = 0;
	bool first = true;
	size_t left;
	char *p = (char *)buffer;
	char *out = (char *)buffer;

	if (!tbl_data || !table->max_length || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	vleft = table->max_length / (int)sizeof(*i);
	left = *lenp;

	if (write) {
		if (first_pos_non_zero_ignore(ppos, table))
			goto out;
		if (left > max_input)
			left = max_input;
	}

	for (; left && vleft--; i++, first = false) {
		unsigned long lval;
		bool neg;

		if (write) {
			skip_spaces(&p, &left);
			if (!left)
				break;
			err = get_long(&p, &left, &lval, &neg, wspace_sep, sizeof(wspace_sep), nullptr);
			if (err)
				break;
			if (conv(&neg, &lval, i, 1, data)) {
				err = -EINVAL;
				break;
			}
		} else {
			if (conv(&neg, &lval, i, 0, data)) {
				err = -EINVAL;
				break;
			}
			if (!first)
				put_char(&out, &left, '\t');
			put_long(&out, &left, lval, neg);
		}
	}

	if (!write && !first && left && !err)
		put_char(&out, &left, '\n');
	if (write && !err && left)
		skip_spaces(&p, &left);
	if (write && first)
		return err ? err : -EINVAL;
	*lenp -= left;
out:
	*ppos += *lenp;
	return err;
}

// ---- unsigned ints -------------------------------------------------------------

using uint_conv = int (*)(unsigned long *lvalp, unsigned int *valp, int write, void *data);

int conv_uint(unsigned long *lvalp, unsigned int *valp, int write, void *)
{
	if (write) {
		if (*lvalp > uint_max)
			return -EINVAL;
		WRITE_ONCE(*valp, (unsigned int)*lvalp);
	} else {
		*lvalp = READ_ONCE(*valp);
	}
	return 0;
}

struct uint_bounds {
	const unsigned int *min;
	const unsigned int *max;
};

int conv_uint_minmax(unsigned long *lvalp, unsigned int *valp, int write, void *data)
{
	if (!write)
		return conv_uint(lvalp, valp, 0, data);
	const uint_bounds *b = (const uint_bounds *)data;
	unsigned int tmp;
	int ret = conv_uint(lvalp, &tmp, write, data);
	if (ret)
		return ret;
	if ((b->min && tmp < *b->min) || (b->max && tmp > *b->max))
		return -EINVAL;
	WRITE_ONCE(*valp, tmp);
	return 0;
}

int do_uint_single(const sysctl_entry *table, void *tbl_data, int write, void *buffer,
		   size_t *lenp, loff_t *ppos, uint_conv conv, void *data)
{
	if (!tbl_data || !table->max_length || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	// One value only.
	if (table->max_length != sizeof(unsigned int)) {
		*lenp = 0;
		return -EINVAL;
	}
	if (!conv)
		conv = conv_uint;

	unsigned long lval;
	if (write) {
		char *p = (char *)buffer;
		size_t left = *lenp;
		bool neg;
		if (first_pos_non_zero_ignore(ppos, table)) {
			*ppos += *lenp;
			return 0;
		}
		if (left > max_input)
			left = max_input;
		skip_spaces(&p, &left);
		if (!left)
			return -EINVAL;
		int err = get_long(&p, &left, &lval, &neg, wspace_sep, sizeof(wspace_sep), nullptr);
		if (err || neg)
			return -EINVAL;
		if (conv(&lval, (unsigned int *)tbl_data, 1, data))
			return -EINVAL;
		return 0;
	}

	char *out = (char *)buffer;
	size_t left = *lenp;
	if (conv(&lval, (unsigned int *)tbl_data, 0, data))
		return -EINVAL;
	put_long(&out, &left, lval, false);
	if (left)
		put_char(&out, &left, '\n');
	*lenp -= left;
	*ppos += *lenp;
	return 0;
}

// ---- unsigned longs ------------------------------------------------------------

int do_ulong_vector(const sysctl_entry *table, void *data, int write, void *buffer,
		    size_t *lenp, loff_t *ppos, unsigned long convmul, unsigned long convdiv)
{
	unsigned long *i = (unsigned long *)data;
	const unsigned long *min = (const unsigned long *)table->extra1;
	const unsigned long *max = (const unsigned long *)table->extra2;
	int vleft, err = 0;
	bool first = true;
	size_t left;
	char *p = (char *)buffer;
	char *out = (char *)buffer;

	if (!data || !table->max_length || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	vleft = table->max_length / (int)sizeof(unsigned long);
	left = *lenp;

	if (write) {
		if (first_pos_non_zero_ignore(ppos, table))
			goto out;
		if (left > max_input)
			left = max_input;
	}

	for (; left && vleft--; i++, first = false) {
		unsigned long val;

		if (write) {
			bool neg;
			skip_spaces(&p, &left);
			if (!left)
				break;
			err = get_long(&p, &left, &val, &neg, wspace_sep, sizeof(wspace_sep), nullptr);
			if (err || neg) {
				err = -EINVAL;
				break;
			}
			val = convmul * val / convdiv;
			if ((min && val < *min) || (max && val > *max)) {
				err = -EINVAL;
				break;
			}
			WRITE_ONCE(*i, val);
		} else {
			val = convdiv * READ_ONCE(*i) / convmul;
			if (!first)
				put_char(&out, &left, '\t');
			put_long(&out, &left, val, false);
		}
	}

	if (!write && !first && left && !err)
		put_char(&out, &left, '\n');
	if (write && !err)
		skip_spaces(&p, &left);
	if (write && first)
		return err ? err : -EINVAL;
	*lenp -= left;
out:
	*ppos += *lenp;
	return err;
}

} // namespace

// ---- Handlers -------------------------------------------------------------------

int proc_dostring(const sysctl_entry *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	char *data = (char *)table->data;
	size_t maxlen = table->max_length > 0 ? (size_t)table->max_length : 0;
	char *buf = (char *)buffer;
	size_t len;

	if (write)
		(void)first_pos_non_zero_ignore(ppos, table);
	if (!data || !maxlen || !*lenp) {
		*lenp = 0;
		return 0;
	}

	if (write) {
		if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
			len = strlen(data);
			if (len > maxlen - 1)
				len = maxlen - 1;
			if (*ppos > (loff_t)len)
				return 0;
			len = (size_t)*ppos;
		} else {
			len = 0;
		}
		*ppos += *lenp;
		for (size_t k = 0; k < *lenp && len < maxlen - 1; k++) {
			char c = buf[k];
			if (c == 0 || c == '\n')
				break;
			data[len++] = c;
		}
		data[len] = 0;
	} else {
		len = strlen(data);
		if (len > maxlen)
			len = maxlen;
		if (*ppos > (loff_t)len) {
			*lenp = 0;
			return 0;
		}
		data += *ppos;
		len -= (size_t)*ppos;
		if (len > *lenp)
			len = *lenp;
		if (len)
			memcpy(buf, data, len);
		if (len < *lenp)
			buf[len++] = '\n';
		*lenp = len;
		*ppos += len;
	}
	return 0;
}

int proc_dobool(const sysctl_entry *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	bool *data = (bool *)table->data;
	if (table->max_length != sizeof(bool))
		return -EINVAL;
	int val = READ_ONCE(*data);
	sysctl_entry tmp = *table;
	tmp.max_length = sizeof(val);
	tmp.data = &val;
	int res = proc_dointvec(&tmp, write, buffer, lenp, ppos);
	if (res)
		return res;
	if (write)
		WRITE_ONCE(*data, val != 0);
	return 0;
}

int proc_dointvec(const sysctl_entry *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_int_vector(table, table->data, write, buffer, lenp, ppos, conv_int, nullptr);
}

int proc_dointvec_minmax(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos)
{
	int_bounds b = {(const int *)table->extra1, (const int *)table->extra2};
	return do_int_vector(table, table->data, write, buffer, lenp, ppos, conv_int_minmax, &b);
}

int do_proc_douintvec(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
		      loff_t *ppos,
		      int (*conv)(unsigned long *lvalp, unsigned int *valp, int write, void *data),
		      void *data)
{
	return do_uint_single(table, table->data, write, buffer, lenp, ppos, conv, data);
}

int proc_douintvec(const sysctl_entry *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_uint_single(table, table->data, write, buffer, lenp, ppos, conv_uint, nullptr);
}

int proc_douintvec_minmax(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
			  loff_t *ppos)
{
	uint_bounds b = {(const unsigned int *)table->extra1, (const unsigned int *)table->extra2};
	return do_uint_single(table, table->data, write, buffer, lenp, ppos, conv_uint_minmax, &b);
}

int proc_dou8vec_minmax(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
			loff_t *ppos)
{
	static const unsigned int u8_max = 255;
	u8 *data = (u8 *)table->data;
	uint_bounds b = {nullptr, &u8_max};

	if (table->max_length != sizeof(u8))
		return -EINVAL;
	if (table->extra1) {
		b.min = (const unsigned int *)table->extra1;
		if (*b.min > 255)
			return -EINVAL;
	}
	if (table->extra2) {
		b.max = (const unsigned int *)table->extra2;
		if (*b.max > 255)
			return -EINVAL;
	}

	unsigned int val = READ_ONCE(*data);
	sysctl_entry tmp = *table;
	tmp.max_length = sizeof(val);
	tmp.data = &val;
	int res = do_uint_single(&tmp, &val, write, buffer, lenp, ppos, conv_uint_minmax, &b);
	if (res)
		return res;
	if (write)
		WRITE_ONCE(*data, (u8)val);
	return 0;
}

int proc_doulongvec_minmax(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
			   loff_t *ppos)
{
	return do_ulong_vector(table, table->data, write, buffer, lenp, ppos, 1, 1);
}

int proc_doulongvec_ms_jiffies_minmax(const sysctl_entry *table, int write, void *buffer,
				      size_t *lenp, loff_t *ppos)
{
	return do_ulong_vector(table, table->data, write, buffer, lenp, ppos, HZ, 1000);
}

int proc_dointvec_jiffies(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
			  loff_t *ppos)
{
	return do_int_vector(table, table->data, write, buffer, lenp, ppos, conv_int_jiffies, nullptr);
}

int proc_dointvec_userhz_jiffies(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos)
{
	return do_int_vector(table, table->data, write, buffer, lenp, ppos, conv_int_userhz_jiffies,
			     nullptr);
}

int proc_dointvec_ms_jiffies(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
			     loff_t *ppos)
{
	return do_int_vector(table, table->data, write, buffer, lenp, ppos, conv_int_ms_jiffies,
			     nullptr);
}

int proc_dointvec_ms_jiffies_minmax(const sysctl_entry *table, int write, void *buffer,
				    size_t *lenp, loff_t *ppos)
{
	int_bounds b = {(const int *)table->extra1, (const int *)table->extra2};
	return do_int_vector(table, table->data, write, buffer, lenp, ppos,
			     conv_int_ms_jiffies_minmax, &b);
}

int proc_do_large_bitmap(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos)
{
	int err = 0;
	size_t left = *lenp;
	unsigned long bitmap_len = table->max_length;
	unsigned long *bitmap = table->data ? *(unsigned long **)table->data : nullptr;
	static constexpr char tr_a[] = {'-', ',', '\n'};
	static constexpr char tr_b[] = {',', '\n', 0};

	if (!bitmap || !bitmap_len || !left || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}

	unsigned long *tmp_bitmap = nullptr;
	if (write) {
		char *p = (char *)buffer;
		size_t skipped = 0;

		// The rest is left for the caller's next write.
		if (left > max_input) {
			left = max_input;
			skipped = *lenp - left;
		}
		tmp_bitmap = bitmap_zalloc(bitmap_len, GFP_KERNEL);
		if (!tmp_bitmap)
			return -ENOMEM;
		skip_char(&p, &left, '\n');
		while (!err && left) {
			unsigned long val_a, val_b;
			bool neg;
			char c = 0;
			// A number cut by the cap is parsed again next time.
			size_t saved_left = left;
			char *saved_p = p;

			err = get_long(&p, &left, &val_a, &neg, tr_a, sizeof(tr_a), &c);
			if (left <= 1 && skipped) {
				left = saved_left;
				p = saved_p;
				err = 0;
				break;
			}
			if (err)
				break;
			if (val_a >= bitmap_len || neg) {
				err = -EINVAL;
				break;
			}
			val_b = val_a;
			if (left) {
				p++;
				left--;
			}
			if (c == '-') {
				c = 0;
				err = get_long(&p, &left, &val_b, &neg, tr_b, sizeof(tr_b), &c);
				if (!left && skipped) {
					left = saved_left;
					p = saved_p;
					err = 0;
					break;
				}
				if (err)
					break;
				if (val_b >= bitmap_len || neg || val_a > val_b) {
					err = -EINVAL;
					break;
				}
				if (left) {
					p++;
					left--;
				}
			}
			bitmap_set(tmp_bitmap, val_a, val_b - val_a + 1);
			skip_char(&p, &left, '\n');
		}
		left += skipped;
	} else {
		char *out = (char *)buffer;
		unsigned long bit_a, bit_b = 0;
		bool first = true;
		while (left) {
			bit_a = find_next_bit(bitmap, bitmap_len, bit_b);
			if (bit_a >= bitmap_len)
				break;
			bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;
			if (!first)
				put_char(&out, &left, ',');
			put_long(&out, &left, bit_a, false);
			if (bit_a != bit_b) {
				put_char(&out, &left, '-');
				put_long(&out, &left, bit_b, false);
			}
			first = false;
			bit_b++;
		}
		put_char(&out, &left, '\n');
	}

	if (!err) {
		if (write) {
			if (*ppos)
				bitmap_or(bitmap, bitmap, tmp_bitmap, bitmap_len);
			else
				bitmap_copy(bitmap, tmp_bitmap, bitmap_len);
		}
		*lenp -= left;
		*ppos += *lenp;
	}
	bitmap_free(tmp_bitmap);
	return err;
}

int proc_do_static_key(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
		       loff_t *ppos)
{
	static DEFINE_MUTEX(static_key_mutex);
	static_key *key = (static_key *)table->data;
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;

	mutex_guard g(&static_key_mutex);
	int val = static_key_enabled(key) ? 1 : 0;
	sysctl_entry tmp = *table;
	tmp.data = &val;
	tmp.max_length = sizeof(val);
	tmp.extra1 = SYSCTL_ZERO;
	tmp.extra2 = SYSCTL_ONE;
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && !ret) {
		if (val)
			static_key_enable(key);
		else
			static_key_disable(key);
	}
	return ret;
}

int proc_taint(const sysctl_entry *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;

	unsigned long tmptaint = get_taint();
	sysctl_entry t = *table;
	t.data = &tmptaint;
	t.max_length = sizeof(tmptaint);
	t.extra1 = nullptr;
	t.extra2 = nullptr;
	int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	if (write) {
		// Taints panic_on_taint refuses to come from user space.
		if (panic_on_taint_nousertaint && (tmptaint & panic_on_taint))
			return -EINVAL;
		// Bits can be added, never cleared.
		for (unsigned int i = 0; i < TAINT_FLAGS_COUNT; i++)
			if ((1ul << i) & tmptaint)
				add_taint(i, LOCKDEP_STILL_OK);
	}
	return err;
}

int proc_do_cad_pid(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
		    loff_t *ppos)
{
	pid_t tmp;
	rcu_read_lock();
	tmp = pid_vnr(rcu_dereference(cad_pid));
	rcu_read_unlock();
	sysctl_entry t = *table;
	t.data = &tmp;
	t.max_length = sizeof(tmp);
	int r = proc_dointvec(&t, write, buffer, lenp, ppos);
	if (r || !write)
		return r;

	pid *new_pid = find_get_pid(tmp);
	if (!new_pid)
		return -ESRCH;
	put_pid(xchg(&cad_pid, new_pid));
	return 0;
}

// ---- The base tables ------------------------------------------------------------

namespace {

constexpr int pid_max_lower = 301;
constexpr int pid_max_upper = 32768;
// Shown read-only; kept writable so that a stray write cannot fault.
int ngroups_max = 65536;
int cap_last_cap = CAP_LAST_CAP;
constexpr int mmap_rnd_bits_min = 8;
constexpr int mmap_rnd_bits_max = 16;

// Bounds are never written through.
constexpr void *ro(const int &v) { return const_cast<int *>(&v); }

} // namespace

// stand-in(mm): "page-cluster", "swappiness", "drop_caches", "stat_refresh",
// "mmap_min_addr", "dirtytime_expire_seconds", "vdso_enabled" and the
// overcommit handlers come with their owners' variables and handlers.
// stand-in(kernel): "threads-max" (sysctl_max_threads), "bootloader_type",
// "bootloader_version", "io_delay_type", the perf_event entries,
// "panic_on_rcu_stall" and "max_rcu_stall_to_panic".
// stand-in(drivers/tty): "sysrq" (sysrq_sysctl_handler).
constinit const sysctl_entry kern_table[] = {
	{"panic", &panic_timeout, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr},
	{"tainted", nullptr, sizeof(long), 0644, 0, proc_taint, nullptr, nullptr, nullptr},
	{"sysctl_writes_strict", &sysctl_writes_strict, sizeof(int), 0644, 0, proc_dointvec_minmax,
	 nullptr, SYSCTL_NEG_ONE, SYSCTL_ONE},
	{"print-fatal-signals", &print_fatal_signals, sizeof(int), 0644, 0, proc_dointvec, nullptr,
	 nullptr, nullptr},
	{"modprobe", modprobe_program_path, KMOD_PATH_LEN, 0644, 0, proc_dostring, nullptr, nullptr,
	 nullptr},
	{"modules_disabled", &modules_disabled, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr,
	 SYSCTL_ONE, SYSCTL_ONE},
	{"hotplug", uevent_helper, UEVENT_HELPER_PATH_LEN, 0644, 0, proc_dostring, nullptr, nullptr,
	 nullptr},
	{"cad_pid", nullptr, sizeof(int), 0600, 0, proc_do_cad_pid, nullptr, nullptr, nullptr},
	{"overflowuid", &overflowuid, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, SYSCTL_MAXOLDUID},
	{"overflowgid", &overflowgid, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, SYSCTL_MAXOLDUID},
	{"pid_max", &pid_max, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, ro(pid_max_lower),
	 ro(pid_max_upper)},
	{"panic_on_oops", &panic_on_oops, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr,
	 nullptr},
	{"panic_print", &panic_print, sizeof(unsigned long), 0644, 0, proc_doulongvec_minmax, nullptr,
	 nullptr, nullptr},
	{"ngroups_max", &ngroups_max, sizeof(int), 0444, 0, proc_dointvec, nullptr, nullptr,
	 nullptr},
	{"cap_last_cap", &cap_last_cap, sizeof(int), 0444, 0, proc_dointvec, nullptr, nullptr,
	 nullptr},
	{"unknown_nmi_panic", &unknown_nmi_panic, sizeof(int), 0644, 0, proc_dointvec, nullptr,
	 nullptr, nullptr},
	{"panic_on_unrecovered_nmi", &panic_on_unrecovered_nmi, sizeof(int), 0644, 0, proc_dointvec,
	 nullptr, nullptr, nullptr},
	{"panic_on_io_nmi", &panic_on_io_nmi, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr,
	 nullptr},
	{"randomize_va_space", &randomize_va_space, sizeof(int), 0644, 0, proc_dointvec, nullptr,
	 nullptr, nullptr},
	{"max_lock_depth", &max_lock_depth, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr,
	 nullptr},
	{"panic_on_warn", &panic_on_warn, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, SYSCTL_ONE},
};
const size_t kern_table_size = ARRAY_SIZE(kern_table);

constinit const sysctl_entry vm_table[] = {
	{"page_lock_unfairness", &sysctl_page_lock_unfairness, sizeof(int), 0644, 0,
	 proc_dointvec_minmax, nullptr, SYSCTL_ZERO, nullptr},
	{"max_map_count", &sysctl_max_map_count, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, nullptr},
	{"vfs_cache_pressure", &sysctl_vfs_cache_pressure, sizeof(int), 0644, 0, proc_dointvec_minmax,
	 nullptr, SYSCTL_ZERO, nullptr},
	{"legacy_va_layout", &sysctl_legacy_va_layout, sizeof(int), 0644, 0, proc_dointvec_minmax,
	 nullptr, SYSCTL_ZERO, nullptr},
	{"stat_interval", &sysctl_stat_interval, sizeof(int), 0644, 0, proc_dointvec_jiffies, nullptr,
	 nullptr, nullptr},
	{"user_reserve_kbytes", &sysctl_user_reserve_kbytes, sizeof(unsigned long), 0644, 0,
	 proc_doulongvec_minmax, nullptr, nullptr, nullptr},
	{"admin_reserve_kbytes", &sysctl_admin_reserve_kbytes, sizeof(unsigned long), 0644, 0,
	 proc_doulongvec_minmax, nullptr, nullptr, nullptr},
	{"mmap_rnd_bits", &mmap_rnd_bits, sizeof(int), 0600, 0, proc_dointvec_minmax, nullptr,
	 ro(mmap_rnd_bits_min), ro(mmap_rnd_bits_max)},
	{"panic_on_oom", &sysctl_panic_on_oom, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, SYSCTL_TWO},
	{"oom_kill_allocating_task", &sysctl_oom_kill_allocating_task, sizeof(int), 0644, 0, proc_dointvec,
	 nullptr, nullptr, nullptr},
	{"oom_dump_tasks", &sysctl_oom_dump_tasks, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr,
	 nullptr},
};
const size_t vm_table_size = ARRAY_SIZE(vm_table);

static int __init sysctl_init_bases(void)
{
	register_sysctl_sz("kernel", kern_table, kern_table_size);
	register_sysctl_sz("vm", vm_table, vm_table_size);
	return 0;
}
core_initcall(sysctl_init_bases);
