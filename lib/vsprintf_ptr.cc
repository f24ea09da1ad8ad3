// The pointer formatter behind %p and its extension letters: hashed and
// raw addresses, restricted pointers, error names, symbols, resources,
// buffers as hexadecimal, bitmaps, link-layer, IP and socket addresses,
// UUIDs, escaped buffers, path components, disks, clocks, times, flag
// words, firmware nodes, four-character codes and nested formats.
//
// Every handler writes through the bounded writers of the printf core, and
// every handler that reads the object first checks the pointer, so a bad
// argument prints an error text instead of faulting.
#include <omvek/sprintf.h>
#include <omvek/kernel.h>
#include <omvek/ctype.h>
#include <omvek/string.h>
#include <omvek/string_helpers.h>
#include <omvek/bitops.h>
#include <omvek/siphash.h>
#include <omvek/random.h>
#include <omvek/notifier.h>
#include <omvek/init.h>
#include <omvek/rcupdate.h>
#include <omvek/kallsyms.h>
#include <omvek/ioport.h>
#include <omvek/dcache.h>
#include <omvek/fs.h>
#include <omvek/blkdev.h>
#include <omvek/rtc.h>
#include <omvek/time.h>
#include <omvek/in.h>
#include <omvek/in6.h>
#include <omvek/clk.h>
#include <omvek/fwnode.h>

#include "vsprintf.h"

bool no_hash_pointers;
int kptr_restrict;

namespace {

// ---- Hashed identifiers ------------------------------------------------

siphash_key ptr_key;
// Set once, after the key is complete (ordered by a write barrier).
bool ptr_key_ready;
// The "debug_boot_weak_hash" switch: a multiplicative hash that needs no
// key, for debugging early boot.
int debug_boot_weak_hash;

int fill_ptr_key(notifier_block *, unsigned long, void *)
{
	get_random_bytes(&ptr_key, sizeof(ptr_key));
	// A reader that sees the flag must also see the key.
	smp_wmb();
	WRITE_ONCE(ptr_key_ready, true);
	return NOTIFY_DONE;
}

notifier_block fill_ptr_key_nb = {.notifier_call = fill_ptr_key, .next = nullptr, .priority = 0};

char put_char(char *&buf, char *end, char c)
{
	if (buf < end)
		*buf = c;
	buf++;
	return c;
}

// Raw form: lower-case hexadecimal, 8 digits zero-padded unless the
// directive gives a width; "#" adds "0x" inside that width.
char *pointer_string(char *buf, char *end, const void *ptr, format_spec spec)
{
	spec.base = 16;
	spec.flags |= fl_lower_case;
	if (spec.field_width == -1) {
		spec.field_width = 2 * sizeof(ptr);
		spec.flags |= fl_zero_pad;
	}
	return number(buf, end, (unsigned long)ptr, spec);
}

char *ptr_to_id(char *buf, char *end, const void *ptr, format_spec spec)
{
	unsigned long hashval;

	if (READ_ONCE(no_hash_pointers))
		return pointer_string(buf, end, ptr, spec);
	// Null and error pointers reveal nothing and help debugging.
	if (IS_ERR_OR_NULL(ptr))
		return pointer_string(buf, end, ptr, spec);
	if (unlikely(debug_boot_weak_hash)) {
		hashval = (unsigned long)ptr * 0x61c88647UL;
		return pointer_string(buf, end, (const void *)hashval, spec);
	}
	if (ptr_to_hashval(ptr, &hashval) < 0) {
		spec.field_width = 2 * sizeof(ptr);
		return error_string(buf, end, "(ptrval)", spec);
	}
	return pointer_string(buf, end, (const void *)hashval, spec);
}

char *default_pointer(char *buf, char *end, const void *ptr, format_spec spec)
{
	return ptr_to_id(buf, end, ptr, spec);
}

constexpr unsigned int softirq_offset = 0x100;
constexpr unsigned int hardirq_mask = 0x000f0000;
constexpr unsigned int nmi_mask = 0x00f00000;

char *restricted_pointer(char *buf, char *end, const void *ptr, format_spec spec)
{
	switch (READ_ONCE(kptr_restrict)) {
	case 0:
		return default_pointer(buf, end, ptr, spec);
	case 1: {
		// The credentials of whatever task an interrupt happened to
		// interrupt say nothing about who reads the text.
		unsigned int pc = kptr_restrict_preempt_count();
		if ((pc & (hardirq_mask | nmi_mask)) || (pc & softirq_offset)) {
			if (spec.field_width == -1)
				spec.field_width = 2 * sizeof(ptr);
			return error_string(buf, end, "pK-error", spec);
		}
		// A setuid program must not reveal addresses to the user who
		// ran it, hence the real and effective id comparison.
		if (!kptr_restrict_may_show_raw())
			ptr = nullptr;
		break;
	}
	default:
		ptr = nullptr;
		break;
	}
	return pointer_string(buf, end, ptr, spec);
}

// ---- Error names ---------------------------------------------------------

constexpr int errname_first_internal = 512;

struct errname_tables {
	const char *posix[134];
	const char *internal[19];

#define E(err) posix[err] = "-" #err
#define K(err) internal[err - errname_first_internal] = "-" #err
	constexpr errname_tables() : posix(), internal()
	{
		E(EPERM);
		E(ENOENT);
		E(ESRCH);
		E(EINTR);
		E(EIO);
		E(ENXIO);
		E(E2BIG);
		E(ENOEXEC);
		E(EBADF);
		E(ECHILD);
		E(EAGAIN);
		E(ENOMEM);
		E(EACCES);
		E(EFAULT);
		E(ENOTBLK);
		E(EBUSY);
		E(EEXIST);
		E(EXDEV);
		E(ENODEV);
		E(ENOTDIR);
		E(EISDIR);
		E(EINVAL);
		E(ENFILE);
		E(EMFILE);
		E(ENOTTY);
		E(ETXTBSY);
		E(EFBIG);
		E(ENOSPC);
		E(ESPIPE);
		E(EROFS);
		E(EMLINK);
		E(EPIPE);
		E(EDOM);
		E(ERANGE);
		E(EDEADLK);
		E(ENAMETOOLONG);
		E(ENOLCK);
		E(ENOSYS);
		E(ENOTEMPTY);
		E(ELOOP);
		E(ENOMSG);
		E(EIDRM);
		E(ECHRNG);
		E(EL2NSYNC);
		E(EL3HLT);
		E(EL3RST);
		E(ELNRNG);
		E(EUNATCH);
		E(ENOCSI);
		E(EL2HLT);
		E(EBADE);
		E(EBADR);
		E(EXFULL);
		E(ENOANO);
		E(EBADRQC);
		E(EBADSLT);
		E(EBFONT);
		E(ENOSTR);
		E(ENODATA);
		E(ETIME);
		E(ENOSR);
		E(ENONET);
		E(ENOPKG);
		E(EREMOTE);
		E(ENOLINK);
		E(EADV);
		E(ESRMNT);
		E(ECOMM);
		E(EPROTO);
		E(EMULTIHOP);
		E(EDOTDOT);
		E(EBADMSG);
		E(EOVERFLOW);
		E(ENOTUNIQ);
		E(EBADFD);
		E(EREMCHG);
		E(ELIBACC);
		E(ELIBBAD);
		E(ELIBSCN);
		E(ELIBMAX);
		E(ELIBEXEC);
		E(EILSEQ);
		E(ERESTART);
		E(ESTRPIPE);
		E(EUSERS);
		E(ENOTSOCK);
		E(EDESTADDRREQ);
		E(EMSGSIZE);
		E(EPROTOTYPE);
		E(ENOPROTOOPT);
		E(EPROTONOSUPPORT);
		E(ESOCKTNOSUPPORT);
		E(EOPNOTSUPP);
		E(EPFNOSUPPORT);
		E(EAFNOSUPPORT);
		E(EADDRINUSE);
		E(EADDRNOTAVAIL);
		E(ENETDOWN);
		E(ENETUNREACH);
		E(ENETRESET);
		E(ECONNABORTED);
		E(ECONNRESET);
		E(ENOBUFS);
		E(EISCONN);
		E(ENOTCONN);
		E(ESHUTDOWN);
		E(ETOOMANYREFS);
		E(ETIMEDOUT);
		E(ECONNREFUSED);
		E(EHOSTDOWN);
		E(EHOSTUNREACH);
		E(EALREADY);
		E(EINPROGRESS);
		E(ESTALE);
		E(EUCLEAN);
		E(ENOTNAM);
		E(ENAVAIL);
		E(EISNAM);
		E(EREMOTEIO);
		E(EDQUOT);
		E(ENOMEDIUM);
		E(EMEDIUMTYPE);
		E(ECANCELED);
		E(ENOKEY);
		E(EKEYEXPIRED);
		E(EKEYREVOKED);
		E(EKEYREJECTED);
		E(EOWNERDEAD);
		E(ENOTRECOVERABLE);
		E(ERFKILL);
		E(EHWPOISON);

		K(ERESTARTSYS);
		K(ERESTARTNOINTR);
		K(ERESTARTNOHAND);
		K(ENOIOCTLCMD);
		K(ERESTART_RESTARTBLOCK);
		K(EPROBE_DEFER);
		K(EOPENSTALE);
		K(ENOPARAM);
		K(EBADHANDLE);
		K(ENOTSYNC);
		K(EBADCOOKIE);
		K(ENOTSUPP);
		K(ETOOSMALL);
		K(ESERVERFAULT);
		K(EBADTYPE);
		K(EJUKEBOX);
		K(EIOCBQUEUED);
		K(ERECALLCONFLICT);
	}
#undef E
#undef K
};
constexpr errname_tables errnames;
static_assert(errnames.posix[EAGAIN] && !errnames.posix[41] && !errnames.posix[58]);
static_assert(!errnames.internal[520 - errname_first_internal]);

char *err_ptr(char *buf, char *end, void *ptr, format_spec spec)
{
	int err = (int)PTR_ERR(ptr);

	if (!IS_ERR(ptr))
		return default_pointer(buf, end, ptr, spec);
	const char *sym = errname(err);
	if (sym)
		return string_nocheck(buf, end, sym, spec);
	// No name: the number itself, signed.
	spec.flags |= fl_sign;
	spec.base = 10;
	return number(buf, end, (u64)(s64)err, spec);
}

// ---- Symbols ---------------------------------------------------------------

char *symbol_string(char *buf, char *end, void *ptr, format_spec spec, const char *fmt)
{
	char sym[KSYM_SYMBOL_LEN];
	unsigned long value = (unsigned long)ptr;

	if (fmt[0] == 'B' && fmt[1] == 'b')
		sprint_backtrace_build_id(sym, value);
	else if (fmt[0] == 'B')
		sprint_backtrace(sym, value);
	else if (fmt[0] == 'S' && (fmt[1] == 'b' || (fmt[1] == 'R' && fmt[2] == 'b')))
		sprint_symbol_build_id(sym, value);
	else if (fmt[0] != 's')
		sprint_symbol(sym, value);
	else
		sprint_symbol_no_offset(sym, value);
	sym[sizeof(sym) - 1] = '\0';
	return string_nocheck(buf, end, sym, spec);
}

// ---- Resources -------------------------------------------------------------

// A local text with bounded appends, for handlers that build their text
// first and then print it as a string.
struct text_buf {
	char *pos;
	char *end; // one before the last byte: room is kept for the NUL

	void put(char c) { put_char(pos, end, c); }
	void str(const char *s, format_spec spec) { pos = string_nocheck(pos, end, s, spec); }
	void num(u64 v, format_spec spec) { pos = number(pos, end, v, spec); }
	// Terminates at the position, or at the last byte when the text ran
	// past it.
	void finish() { *(pos < end ? pos : end) = '\0'; }
};

template <size_t N> text_buf make_text(char (&storage)[N]) { return {storage, storage + N - 1}; }

char *resource_string(char *buf, char *end, const resource *res, format_spec spec,
		      const char *fmt)
{
	// "[mem 0x" + 16 digits, "-0x" + 16 digits, the four decoded suffixes
	// or " flags 0x" + 8 digits, "]" and the NUL.
	char sym[80];
	constexpr format_spec io_spec = {.kind = kind_literal, .field_width = 6,
					 .flags = fl_prefix | fl_lower_case | fl_zero_pad,
					 .base = 16, .precision = -1};
	constexpr format_spec mem_spec = {.kind = kind_literal, .field_width = 10,
					  .flags = fl_prefix | fl_lower_case | fl_zero_pad,
					  .base = 16, .precision = -1};
	constexpr format_spec bus_spec = {.kind = kind_literal, .field_width = 2,
					  .flags = fl_lower_case | fl_zero_pad, .base = 16,
					  .precision = -1};
	constexpr format_spec str_spec = {.kind = kind_literal, .field_width = -1,
					  .flags = fl_left, .base = 10, .precision = 10};
	bool decode = fmt[0] == 'R';
	const format_spec *specp;

	if (check_pointer(&buf, end, res, spec))
		return buf;

	text_buf t = make_text(sym);
	t.put('[');
	if (res->flags & IORESOURCE_IO) {
		t.str("io  ", str_spec);
		specp = &io_spec;
	} else if (res->flags & IORESOURCE_MEM) {
		t.str("mem ", str_spec);
		specp = &mem_spec;
	} else if (res->flags & IORESOURCE_IRQ) {
		t.str("irq ", str_spec);
		specp = &decimal_spec;
	} else if (res->flags & IORESOURCE_DMA) {
		t.str("dma ", str_spec);
		specp = &decimal_spec;
	} else if (res->flags & IORESOURCE_BUS) {
		t.str("bus ", str_spec);
		specp = &bus_spec;
	} else {
		t.str("??? ", str_spec);
		specp = &mem_spec;
		decode = false;
	}
	if (decode && (res->flags & IORESOURCE_UNSET)) {
		t.str("size ", str_spec);
		t.num(resource_size(res), *specp);
	} else {
		t.num(res->start, *specp);
		if (res->start != res->end) {
			t.put('-');
			t.num(res->end, *specp);
		}
	}
	if (decode) {
		if (res->flags & IORESOURCE_MEM_64)
			t.str(" 64bit", str_spec);
		if (res->flags & IORESOURCE_PREFETCH)
			t.str(" pref", str_spec);
		if (res->flags & IORESOURCE_WINDOW)
			t.str(" window", str_spec);
		if (res->flags & IORESOURCE_DISABLED)
			t.str(" disabled", str_spec);
	} else {
		t.str(" flags ", str_spec);
		t.num(res->flags, hex_flags_spec);
	}
	t.put(']');
	t.finish();
	return string_nocheck(buf, end, sym, spec);
}

// ---- Hexadecimal bytes and bitmaps -----------------------------------------

char *hex_string(char *buf, char *end, const u8 *addr, format_spec spec, const char *fmt)
{
	char separator;
	int len;

	if (spec.field_width == 0) // nothing to print
		return buf;
	if (check_pointer(&buf, end, addr, spec))
		return buf;

	switch (fmt[1]) {
	case 'C':
		separator = ':';
		break;
	case 'D':
		separator = '-';
		break;
	case 'N':
		separator = 0;
		break;
	default:
		separator = ' ';
		break;
	}
	len = spec.field_width > 0 ? min(spec.field_width, 64) : 1;
	for (int i = 0; i < len; i++) {
		put_char(buf, end, hex_asc_hi(addr[i]));
		put_char(buf, end, hex_asc_lo(addr[i]));
		if (separator && i != len - 1)
			put_char(buf, end, separator);
	}
	return buf;
}

char *bitmap_string(char *buf, char *end, const unsigned long *bitmap, int nr_bits)
{
	constexpr int chunk_bits = 32;
	format_spec spec = {.kind = kind_literal, .field_width = 8,
			    .flags = fl_lower_case | fl_zero_pad, .base = 16, .precision = -1};
	int chunksz = nr_bits & (chunk_bits - 1);
	bool first = true;

	if (chunksz == 0)
		chunksz = chunk_bits;
	// The top chunk holds the bits above the last whole 32; the rest are
	// whole words, most significant first.
	for (int i = ALIGN(nr_bits, chunk_bits) - chunk_bits; i >= 0; i -= chunk_bits) {
		u32 chunkmask = chunksz == 32 ? 0xffffffffU : (1U << chunksz) - 1;
		u32 val = (u32)bitmap[i / chunk_bits] & chunkmask;

		if (!first)
			put_char(buf, end, ',');
		first = false;
		spec.field_width = DIV_ROUND_UP(chunksz, 4);
		buf = number(buf, end, val, spec);
		chunksz = chunk_bits;
	}
	return buf;
}

char *bitmap_list_string(char *buf, char *end, const unsigned long *bitmap, int nr_bits)
{
	unsigned long size = (unsigned long)nr_bits;
	bool first = true;

	for (unsigned long rbot = find_next_bit(bitmap, size, 0); rbot < size;) {
		unsigned long rtop = find_next_zero_bit(bitmap, size, rbot + 1);

		if (!first)
			put_char(buf, end, ',');
		first = false;
		buf = number(buf, end, rbot, decimal_spec);
		if (rtop != rbot + 1) {
			put_char(buf, end, '-');
			buf = number(buf, end, rtop - 1, decimal_spec);
		}
		if (rtop >= size)
			break;
		rbot = find_next_bit(bitmap, size, rtop + 1);
	}
	return buf;
}

char *bitmap_any_string(char *buf, char *end, const unsigned long *bitmap, format_spec spec,
			const char *fmt)
{
	int nr_bits = max(spec.field_width, 0);

	if (check_pointer(&buf, end, bitmap, spec))
		return buf;
	if (fmt[1] == 'l')
		return bitmap_list_string(buf, end, bitmap, nr_bits);
	return bitmap_string(buf, end, bitmap, nr_bits);
}

// ---- Link-layer and IP addresses ---------------------------------------------

char *mac_address_string(char *buf, char *end, const u8 *addr, format_spec spec,
			 const char *fmt)
{
	char mac_addr[sizeof("xx:xx:xx:xx:xx:xx")];
	char *p = mac_addr;
	char separator;
	bool reversed = false;

	if (check_pointer(&buf, end, addr, spec))
		return buf;

	switch (fmt[1]) {
	case 'F':
		separator = '-';
		break;
	case 'R':
		reversed = true;
		[[fallthrough]];
	default:
		separator = ':';
		break;
	}
	for (int i = 0; i < 6; i++) {
		p = hex_byte_pack(p, reversed ? addr[5 - i] : addr[i]);
		if (fmt[0] == 'M' && i != 5)
			*p++ = separator;
	}
	*p = '\0';
	return string_nocheck(buf, end, mac_addr, spec);
}

// Writes the dotted quad of addr at p (room for "255.255.255.255") and
// returns the position of its NUL. fmt[0] 'i' pads to three digits;
// fmt[2] picks the byte order.
char *ip4_string(char *p, const u8 *addr, const char *fmt)
{
	bool leading_zeros = fmt[0] == 'i';
	int index, step;

	switch (fmt[2]) {
	case 'h':
	case 'l':
		index = 3;
		step = -1;
		break;
	default: // 'n', 'b' and nothing: memory order
		index = 0;
		step = 1;
		break;
	}
	for (int i = 0; i < 4; i++, index += step) {
		unsigned int v = addr[index];
		if (leading_zeros || v >= 100)
			*p++ = (char)('0' + v / 100);
		if (leading_zeros || v >= 10)
			*p++ = (char)('0' + v / 10 % 10);
		*p++ = (char)('0' + v % 10);
		if (i < 3)
			*p++ = '.';
	}
	*p = '\0';
	return p;
}

inline u16 be16_value(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

bool ipv6_addr_v4mapped(const u8 *a)
{
	for (int i = 0; i < 10; i++)
		if (a[i])
			return false;
	return a[10] == 0xff && a[11] == 0xff;
}

bool ipv6_addr_is_isatap(const u8 *a)
{
	return (a[8] | 0x02) == 0x02 && a[9] == 0 && a[10] == 0x5e && a[11] == 0xfe;
}

// Compressed form: groups without leading zeros, the longest run of zero
// groups (the first on a tie, never a single group) as "::", and mapped and
// ISATAP addresses with their last 32 bits as a dotted quad.
char *ip6_compressed_string(char *p, const u8 *addr)
{
	bool use_ipv4 = ipv6_addr_v4mapped(addr) || ipv6_addr_is_isatap(addr);
	int range = use_ipv4 ? 6 : 8;
	int longest = 1, colonpos = -1;
	bool needcolon = false;

	for (int i = 0; i < range; i++) {
		int run = 0;
		for (int j = i; j < range && !be16_value(addr + 2 * j); j++)
			run++;
		if (run > longest) {
			longest = run;
			colonpos = i;
		}
	}

	for (int i = 0; i < range; i++) {
		if (i == colonpos) {
			if (needcolon || i == 0)
				*p++ = ':';
			*p++ = ':';
			needcolon = false;
			i += longest - 1;
			continue;
		}
		if (needcolon) {
			*p++ = ':';
			needcolon = false;
		}
		u16 word = be16_value(addr + 2 * i);
		bool started = false;
		for (int shift = 12; shift >= 0; shift -= 4) {
			unsigned int digit = (word >> shift) & 0xf;
			if (digit || started || shift == 0) {
				*p++ = hex_asc[digit];
				started = true;
			}
		}
		needcolon = true;
	}
	if (use_ipv4) {
		if (needcolon)
			*p++ = ':';
		p = ip4_string(p, addr + 12, "I4");
	}
	*p = '\0';
	return p;
}

// Full form: eight groups of four digits, ":"-separated for fmt[0] 'I'.
char *ip6_string(char *p, const u8 *addr, const char *fmt)
{
	for (int i = 0; i < 8; i++) {
		p = hex_byte_pack(p, addr[2 * i]);
		p = hex_byte_pack(p, addr[2 * i + 1]);
		if (fmt[0] == 'I' && i != 7)
			*p++ = ':';
	}
	*p = '\0';
	return p;
}

char *ip6_addr_string(char *buf, char *end, const u8 *addr, format_spec spec, const char *fmt)
{
	char ip6_addr[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];

	if (fmt[0] == 'I' && fmt[2] == 'c')
		ip6_compressed_string(ip6_addr, addr);
	else
		ip6_string(ip6_addr, addr, fmt);
	return string_nocheck(buf, end, ip6_addr, spec);
}

char *ip4_addr_string(char *buf, char *end, const u8 *addr, format_spec spec, const char *fmt)
{
	char ip4_addr[sizeof("255.255.255.255")];

	ip4_string(ip4_addr, addr, fmt);
	return string_nocheck(buf, end, ip4_addr, spec);
}

char *ip6_addr_string_sa(char *buf, char *end, const sockaddr_in6 *sa, format_spec spec,
			 const char *fmt)
{
	bool have_p = false, have_s = false, have_f = false, have_c = false;
	char ip6_addr[sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]") + sizeof(":12345") +
		      sizeof("/123456789") + sizeof("%1234567890")];
	const char fmt6[2] = {fmt[0], '6'};
	text_buf t = make_text(ip6_addr);

	for (fmt += 2; isalpha(*fmt); fmt++) {
		switch (*fmt) {
		case 'p':
			have_p = true;
			break;
		case 'f':
			have_f = true;
			break;
		case 's':
			have_s = true;
			break;
		case 'c':
			have_c = true;
			break;
		}
	}

	bool bracket = have_p || have_s || have_f;
	if (bracket)
		t.put('[');
	if (fmt6[0] == 'I' && have_c)
		t.pos = ip6_compressed_string(t.pos, sa->sin6_addr.s6_addr);
	else
		t.pos = ip6_string(t.pos, sa->sin6_addr.s6_addr, fmt6);
	if (bracket)
		t.put(']');
	// The numbers take the directive's spec, width included; the text is
	// clipped to the local buffer when a width would overrun it.
	if (have_p) {
		t.put(':');
		t.num(be16_value((const u8 *)&sa->sin6_port), spec);
	}
	if (have_f) {
		const u8 *f = (const u8 *)&sa->sin6_flowinfo;
		u32 flow = (u32)f[0] << 24 | f[1] << 16 | f[2] << 8 | f[3];
		t.put('/');
		t.num(flow & IPV6_FLOWINFO_LABEL_MASK, spec);
	}
	if (have_s) {
		t.put('%');
		t.num(sa->sin6_scope_id, spec);
	}
	t.finish();
	return string_nocheck(buf, end, ip6_addr, spec);
}

char *ip4_addr_string_sa(char *buf, char *end, const sockaddr_in *sa, format_spec spec,
			 const char *fmt)
{
	bool have_p = false;
	char ip4_addr[sizeof("255.255.255.255") + sizeof(":12345")];
	char fmt4[3] = {fmt[0], '4', 0};
	text_buf t = make_text(ip4_addr);

	for (fmt += 2; isalpha(*fmt); fmt++) {
		switch (*fmt) {
		case 'p':
			have_p = true;
			break;
		case 'h':
		case 'l':
		case 'n':
		case 'b':
			fmt4[2] = *fmt;
			break;
		}
	}
	t.pos = ip4_string(t.pos, (const u8 *)&sa->sin_addr.s_addr, fmt4);
	if (have_p) {
		t.put(':');
		t.num(be16_value((const u8 *)&sa->sin_port), spec);
	}
	t.finish();
	return string_nocheck(buf, end, ip4_addr, spec);
}

char *ip_addr_string(char *buf, char *end, const void *ptr, format_spec spec, const char *fmt)
{
	const char *err_fmt_msg = fmt[0] == 'i' ? "(%pi?)" : "(%pI?)";

	switch (fmt[1]) {
	case '6':
		if (check_pointer(&buf, end, ptr, spec))
			return buf;
		return ip6_addr_string(buf, end, (const u8 *)ptr, spec, fmt);
	case '4':
		if (check_pointer(&buf, end, ptr, spec))
			return buf;
		return ip4_addr_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'S': {
		if (check_pointer(&buf, end, ptr, spec))
			return buf;
		const sockaddr *sa = (const sockaddr *)ptr;
		switch (sa->sa_family) {
		case AF_INET:
			return ip4_addr_string_sa(buf, end, (const sockaddr_in *)ptr, spec, fmt);
		case AF_INET6:
			return ip6_addr_string_sa(buf, end, (const sockaddr_in6 *)ptr, spec, fmt);
		default:
			return error_string(buf, end, "(einval)", spec);
		}
	}
	}
	return error_string(buf, end, err_fmt_msg, spec);
}

// ---- Escaped buffers and UUIDs ---------------------------------------------

char *escaped_string(char *buf, char *end, const u8 *addr, format_spec spec, const char *fmt)
{
	unsigned int flags = 0;
	int len;

	if (spec.field_width == 0) // nothing to escape
		return buf;
	if (check_pointer(&buf, end, addr, spec))
		return buf;

	while (isalpha(*++fmt)) {
		switch (*fmt) {
		case 'a':
			flags |= escape_any;
			break;
		case 'c':
			flags |= escape_special;
			break;
		case 'h':
			flags |= escape_hex;
			break;
		case 'n':
			flags |= escape_null;
			break;
		case 'o':
			flags |= escape_octal;
			break;
		case 'p':
			flags |= pass_printable;
			break;
		case 's':
			flags |= escape_space;
			break;
		}
	}
	if (!flags)
		flags = escape_any_np;
	len = spec.field_width < 0 ? 1 : spec.field_width;

	// Escaped straight into the output with the room that is left; the
	// result counts the whole escaped text.
	buf += string_escape_mem((const char *)addr, len, buf, buf < end ? end - buf : 0, flags,
				 nullptr);
	return buf;
}

char *uuid_string(char *buf, char *end, const u8 *addr, format_spec spec, const char *fmt)
{
	char uuid[sizeof("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx")];
	char *p = uuid;
	static constexpr u8 be[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
	static constexpr u8 le[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
	const u8 *index = be;
	bool uc = false;

	if (check_pointer(&buf, end, addr, spec))
		return buf;

	switch (fmt[1]) {
	case 'L':
		uc = true;
		[[fallthrough]];
	case 'l':
		index = le;
		break;
	case 'B':
		uc = true;
		break;
	}
	for (int i = 0; i < 16; i++) {
		u8 byte = addr[index[i]];
		if (uc) {
			*p++ = hex_asc_upper_hi(byte);
			*p++ = hex_asc_upper_lo(byte);
		} else {
			p = hex_byte_pack(p, byte);
		}
		if (i == 3 || i == 5 || i == 7 || i == 9)
			*p++ = '-';
	}
	*p = '\0';
	return string_nocheck(buf, end, uuid, spec);
}

// ---- Path components, disks and clocks -------------------------------------

char *dentry_name(char *buf, char *end, const dentry *d, format_spec spec, const char *fmt)
{
	const char *array[4], *s;
	const dentry *p;
	int depth;
	int i, n;

	switch (fmt[1]) {
	case '2':
	case '3':
	case '4':
		depth = fmt[1] - '0';
		break;
	default:
		depth = 1;
	}

	rcu_read_lock();
	for (i = 0; i < depth; i++, d = p) {
		if (check_pointer(&buf, end, d, spec)) {
			rcu_read_unlock();
			return buf;
		}
		p = READ_ONCE(d->parent);
		array[i] = (const char *)READ_ONCE(d->name.name);
		if (!array[i])
			array[i] = "";
		if (p == d) {
			// The root's own name is printed only when it is the
			// starting entry; above others it gives the leading "/".
			if (i)
				array[i] = "";
			i++;
			break;
		}
	}
	s = array[--i];
	for (n = 0; n != spec.precision; n++, buf++) {
		char c = *s++;
		if (!c) {
			if (!i)
				break;
			c = '/';
			s = array[--i];
		}
		if (buf < end)
			*buf = c;
	}
	rcu_read_unlock();
	return widen_string(buf, n, end, spec);
}

char *file_dentry_name(char *buf, char *end, const file *f, format_spec spec, const char *fmt)
{
	if (check_pointer(&buf, end, f, spec))
		return buf;
	return dentry_name(buf, end, f->path.dentry, spec, fmt);
}

char *bdev_name(char *buf, char *end, const bdev *bdev, format_spec spec)
{
	char name[DISK_NAME_LEN + 1];

	if (check_pointer(&buf, end, bdev, spec))
		return buf;
	const gendisk *hd = bdev->disk;
	if (check_pointer(&buf, end, hd, spec))
		return buf;

	// The name field need not hold its NUL within the 32 bytes.
	size_t len = strnlen(hd->name, DISK_NAME_LEN);
	memcpy(name, hd->name, len);
	name[len] = '\0';
	buf = string_nocheck(buf, end, name, spec);
	if (bdev->partition_number) {
		if (len && isdigit(name[len - 1]))
			put_char(buf, end, 'p');
		buf = number(buf, end, bdev->partition_number, spec);
	}
	return buf;
}

char *clock_name(char *buf, char *end, const clk *clk, format_spec spec, const char *fmt)
{
	if (check_pointer(&buf, end, clk, spec))
		return buf;
	return string(buf, end, __clk_get_name(clk), spec);
}

// ---- Times -----------------------------------------------------------------

char *date_str(char *buf, char *end, const rtc_time_record *tm, bool raw)
{
	int year = tm->tm_year + (raw ? 0 : 1900);
	int mon = tm->tm_mon + (raw ? 0 : 1);

	buf = number(buf, end, (u64)(s64)year, decimal4_spec);
	put_char(buf, end, '-');
	buf = number(buf, end, (u64)(s64)mon, decimal2_spec);
	put_char(buf, end, '-');
	return number(buf, end, (u64)(s64)tm->tm_mday, decimal2_spec);
}

char *time_str(char *buf, char *end, const rtc_time_record *tm, bool raw)
{
	buf = number(buf, end, (u64)(s64)tm->tm_hour, decimal2_spec);
	put_char(buf, end, ':');
	buf = number(buf, end, (u64)(s64)tm->tm_min, decimal2_spec);
	put_char(buf, end, ':');
	return number(buf, end, (u64)(s64)tm->tm_sec, decimal2_spec);
}

char *rtc_str(char *buf, char *end, const rtc_time_record *tm, format_spec spec, const char *fmt)
{
	bool have_t = true, have_d = true;
	bool raw = false, iso8601_separator = true;
	bool found = true;
	int count = 2;

	if (check_pointer(&buf, end, tm, spec))
		return buf;

	switch (fmt[count]) {
	case 'd':
		have_t = false;
		count++;
		break;
	case 't':
		have_d = false;
		count++;
		break;
	}
	do {
		switch (fmt[count++]) {
		case 'r':
			raw = true;
			break;
		case 's':
			iso8601_separator = false;
			break;
		default:
			found = false;
			break;
		}
	} while (found);

	if (have_d)
		buf = date_str(buf, end, tm, raw);
	if (have_d && have_t)
		put_char(buf, end, iso8601_separator ? 'T' : ' ');
	if (have_t)
		buf = time_str(buf, end, tm, raw);
	return buf;
}

char *time64_str(char *buf, char *end, const time64_t *t, format_spec spec, const char *fmt)
{
	rtc_time_record rtc_time;
	tm_record tm;

	if (check_pointer(&buf, end, t, spec))
		return buf;
	time64_to_tm(*t, 0, &tm);
	rtc_time.tm_sec = tm.tm_sec;
	rtc_time.tm_min = tm.tm_min;
	rtc_time.tm_hour = tm.tm_hour;
	rtc_time.tm_mday = tm.tm_mday;
	rtc_time.tm_mon = tm.tm_mon;
	rtc_time.tm_year = (s32)tm.tm_year;
	rtc_time.tm_wday = tm.tm_wday;
	rtc_time.tm_yday = tm.tm_yday;
	rtc_time.tm_isdst = 0;
	return rtc_str(buf, end, &rtc_time, spec, fmt);
}

char *time_and_date(char *buf, char *end, void *ptr, format_spec spec, const char *fmt)
{
	switch (fmt[1]) {
	case 'R':
		return rtc_str(buf, end, (const rtc_time_record *)ptr, spec, fmt);
	case 'T':
		return time64_str(buf, end, (const time64_t *)ptr, spec, fmt);
	default:
		return error_string(buf, end, "(%pt?)", spec);
	}
}

// ---- Flag words --------------------------------------------------------------

struct flag_name {
	unsigned long mask;
	const char *name;
};

constexpr flag_name pageflag_names[] = {
	{0x1, "locked"},
	{0x80, "waiters"},
	{0x400, "error"},
	{0x4, "referenced"},
	{0x8, "uptodate"},
	{0x10, "dirty"},
	{0x20, "lru"},
	{0x100, "active"},
	{0x200, "workingset"},
	{0x800, "slab"},
	{0x1000, "owner_priv_1"},
	{0x2000, "arch_1"},
	{0x4000, "reserved"},
	{0x8000, "private"},
	{0x10000, "private_2"},
	{0x2, "writeback"},
	{0x40, "head"},
	{0x20000, "mappedtodisk"},
	{0x40000, "reclaim"},
	{0x80000, "swapbacked"},
	{0x100000, "unevictable"},
	{0x200000, "mlocked"},
	{0x400000, "uncached"},
	{0, nullptr},
};

constexpr flag_name pagetype_names[] = {
	{0x800, "hugetlb"}, {0x100, "offline"}, {0x400, "guard"},
	{0x200, "table"},   {0x80, "buddy"},    {0, nullptr},
};

constexpr flag_name vmaflag_names[] = {
	{0x1, "read"},
	{0x2, "write"},
	{0x4, "exec"},
	{0x8, "shared"},
	{0x10, "mayread"},
	{0x20, "maywrite"},
	{0x40, "mayexec"},
	{0x80, "mayshare"},
	{0x100, "growsdown"},
	{0x200, "uffd_missing"},
	{0x400, "pfnmap"},
	{0x1000, "uffd_wp"},
	{0x2000, "locked"},
	{0x4000, "io"},
	{0x8000, "seqread"},
	{0x10000, "randread"},
	{0x20000, "dontcopy"},
	{0x40000, "dontexpand"},
	{0x80000, "lockonfault"},
	{0x100000, "account"},
	{0x200000, "noreserve"},
	{0x400000, "hugetlb"},
	{0x800000, "sync"},
	{0x1000000, "pat"},
	{0x2000000, "wipeonfork"},
	{0x4000000, "dontdump"},
	{0x10000000, "mixedmap"},
	{0x20000000, "hugepage"},
	{0x40000000, "nohugepage"},
	{0x80000000, "mergeable"},
	{0, nullptr},
};

// Combinations come first so that they win over their parts.
constexpr flag_name gfpflag_names[] = {
	{0x1c24ca, "GFP_TRANSHUGE"},
	{0x1c20ca, "GFP_TRANSHUGE_LIGHT"},
	{0x100cca, "GFP_HIGHUSER_MOVABLE"},
	{0x100cc2, "GFP_HIGHUSER"},
	{0x100cc0, "GFP_USER"},
	{0x400cc0, "GFP_KERNEL_ACCOUNT"},
	{0xcc0, "GFP_KERNEL"},
	{0xc40, "GFP_NOFS"},
	{0x820, "GFP_ATOMIC"},
	{0xc00, "GFP_NOIO"},
	{0x800, "GFP_NOWAIT"},
	{0x1, "GFP_DMA"},
	{0x2, "__GFP_HIGHMEM"},
	{0x4, "GFP_DMA32"},
	{0x20, "__GFP_HIGH"},
	{0x40, "__GFP_IO"},
	{0x80, "__GFP_FS"},
	{0x2000, "__GFP_NOWARN"},
	{0x4000, "__GFP_RETRY_MAYFAIL"},
	{0x8000, "__GFP_NOFAIL"},
	{0x10000, "__GFP_NORETRY"},
	{0x40000, "__GFP_COMP"},
	{0x100, "__GFP_ZERO"},
	{0x80000, "__GFP_NOMEMALLOC"},
	{0x20000, "__GFP_MEMALLOC"},
	{0x100000, "__GFP_HARDWALL"},
	{0x200000, "__GFP_THISNODE"},
	{0x10, "__GFP_RECLAIMABLE"},
	{0x8, "__GFP_MOVABLE"},
	{0x400000, "__GFP_ACCOUNT"},
	{0x1000, "__GFP_WRITE"},
	{0xc00, "__GFP_RECLAIM"},
	{0x400, "__GFP_DIRECT_RECLAIM"},
	{0x800, "__GFP_KSWAPD_RECLAIM"},
	{0x800000, "__GFP_ZEROTAGS"},
	{0, nullptr},
};

// Names of the entries whose whole mask is set, joined by "|", then any
// bits no entry named in hexadecimal.
char *format_flags(char *buf, char *end, unsigned long flags, const flag_name *names)
{
	for (; flags && names->name; names++) {
		unsigned long mask = names->mask;
		if ((flags & mask) != mask)
			continue;
		buf = string_nocheck(buf, end, names->name, plain_string_spec);
		flags &= ~mask;
		if (flags)
			put_char(buf, end, '|');
	}
	if (flags)
		buf = number(buf, end, flags, hex_flags_spec);
	return buf;
}

constexpr unsigned long pageflags_mask = (1UL << 23) - 1;
constexpr unsigned int page_zone_shift = 30;

char *format_page_flags(char *buf, char *end, unsigned long flags)
{
	unsigned long main_flags = flags & pageflags_mask;
	bool append = false;

	buf = number(buf, end, flags, hex_flags_spec);
	put_char(buf, end, '(');
	if (main_flags) {
		buf = format_flags(buf, end, main_flags, pageflag_names);
		append = true;
	}
	if (append)
		put_char(buf, end, '|');
	buf = string_nocheck(buf, end, "zone", plain_string_spec);
	put_char(buf, end, '=');
	buf = number(buf, end, (flags >> page_zone_shift) & 3, decimal_spec);
	put_char(buf, end, ')');
	return buf;
}

char *format_page_type(char *buf, char *end, unsigned int page_type)
{
	buf = number(buf, end, page_type, hex_flags_spec);
	put_char(buf, end, '(');
	// A page type is stored as the bits that are clear in the word.
	if ((int)page_type < -128)
		buf = format_flags(buf, end, ~page_type, pagetype_names);
	put_char(buf, end, ')');
	return buf;
}

char *flags_string(char *buf, char *end, void *flags_ptr, format_spec spec, const char *fmt)
{
	const flag_name *names;
	unsigned long flags;

	switch (fmt[1]) {
	case 'p':
	case 't':
	case 'v':
	case 'g':
		break;
	default:
		return error_string(buf, end, "(%pG?)", spec);
	}
	if (check_pointer(&buf, end, flags_ptr, spec))
		return buf;

	switch (fmt[1]) {
	case 'p':
		return format_page_flags(buf, end, *(const unsigned long *)flags_ptr);
	case 't':
		return format_page_type(buf, end, *(const unsigned int *)flags_ptr);
	case 'v':
		flags = *(const unsigned long *)flags_ptr;
		names = vmaflag_names;
		break;
	default:
		flags = *(const gfp_t *)flags_ptr;
		names = gfpflag_names;
		break;
	}
	return format_flags(buf, end, flags, names);
}

// ---- Firmware nodes, four-character codes, addresses, nested formats ------

char *fwnode_full_name_string(fwnode_handle *fwnode, char *buf, char *end)
{
	// From the root down; each ancestor is held only while printing it.
	for (int depth = (int)fwnode_count_parents(fwnode); depth >= 0; depth--) {
		fwnode_handle *node = depth ? fwnode_get_nth_parent(fwnode, depth) : fwnode;
		if (!node)
			continue;
		buf = string(buf, end, fwnode_get_name_prefix(node), plain_string_spec);
		buf = string(buf, end, fwnode_get_name(node), plain_string_spec);
		if (depth)
			fwnode_handle_put(node);
	}
	return buf;
}

char *fwnode_string(char *buf, char *end, fwnode_handle *fwnode, format_spec spec,
		    const char *fmt)
{
	format_spec str_spec = spec;
	char *buf_start = buf;

	str_spec.field_width = -1;
	if (*fmt != 'w')
		return error_string(buf, end, "(%pf?)", spec);
	if (check_pointer(&buf, end, fwnode, spec))
		return buf;

	fmt++;
	switch (*fmt) {
	case 'P': // the node's own name
		buf = string(buf, end, fwnode_get_name(fwnode), str_spec);
		break;
	case 'f': // the full name
	default:
		buf = fwnode_full_name_string(fwnode, buf, end);
		break;
	}
	return widen_string(buf, (int)(buf - buf_start), end, spec);
}

char *fourcc_string(char *buf, char *end, const u32 *fourcc, format_spec spec, const char *fmt)
{
	char output[sizeof("0123 little-endian (0x01234567)")];
	char *p = output;
	u32 orig, val;

	if (fmt[1] != 'c' || fmt[2] != 'c')
		return error_string(buf, end, "(%p4?)", spec);
	if (check_pointer(&buf, end, fourcc, spec))
		return buf;

	__builtin_memcpy(&orig, fourcc, sizeof(orig)); // may be unaligned
	val = orig & ~(1U << 31);
	for (int i = 0; i < 4; i++) {
		unsigned char c = (unsigned char)(val >> (i * 8));
		*p++ = isascii(c) && isprint(c) ? (char)c : '.';
	}
	*p++ = ' ';
	const char *order = (orig & (1U << 31)) ? "big-endian" : "little-endian";
	size_t len = strlen(order);
	memcpy(p, order, len);
	p += len;
	*p++ = ' ';
	*p++ = '(';
	p = special_hex_number(p, output + sizeof(output) - 2, orig, sizeof(u32));
	*p++ = ')';
	*p = '\0';
	return string(buf, end, output, spec);
}

char *netdev_bits(char *buf, char *end, const void *addr, format_spec spec, const char *fmt)
{
	if (fmt[1] != 'F')
		return error_string(buf, end, "(%pN?)", spec);
	if (check_pointer(&buf, end, addr, spec))
		return buf;
	u64 features;
	__builtin_memcpy(&features, addr, sizeof(features));
	return special_hex_number(buf, end, features, sizeof(features));
}

char *address_val(char *buf, char *end, const void *addr, format_spec spec, const char *fmt)
{
	u64 num;
	int size;

	if (check_pointer(&buf, end, addr, spec))
		return buf;
	switch (fmt[1]) {
	case 'd':
		num = *(const dma_addr_t *)addr;
		size = sizeof(dma_addr_t);
		break;
	case 'p':
	default:
		num = *(const phys_addr_t *)addr;
		size = sizeof(phys_addr_t);
		break;
	}
	return special_hex_number(buf, end, num, size);
}

char *va_format(char *buf, char *end, const va_format_record *va_fmt, format_spec spec)
{
	va_list va;

	if (check_pointer(&buf, end, va_fmt, spec))
		return buf;
	va_copy(va, *va_fmt->va);
	buf += vsnprintf(buf, buf < end ? end - buf : 0, va_fmt->fmt, va);
	va_end(va);
	return buf;
}

char *kernel_or_user_string(char *buf, char *end, const char *s, format_spec spec,
			    const char *fmt)
{
	if (fmt[1] != 's')
		return error_string(buf, end, "(einval)", spec);
	return string(buf, end, s, spec);
}

char *rust_fmt_argument(char *buf, char *end, format_spec spec)
{
	WARN_ON_ONCE(1);
	return error_string(buf, end, "(%pA?)", spec);
}

} // namespace

// Dispatches on the letter after "p"; unknown letters give the hashed
// identifier, and the caller skips every letter and digit afterwards.
char *pointer(const char *fmt, char *buf, char *end, void *ptr, format_spec spec)
{
	switch (*fmt) {
	case 'S':
	case 's':
	case 'B':
		return symbol_string(buf, end, ptr, spec, fmt);
	case 'R':
	case 'r':
		return resource_string(buf, end, (const resource *)ptr, spec, fmt);
	case 'h':
		return hex_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'b':
		return bitmap_any_string(buf, end, (const unsigned long *)ptr, spec, fmt);
	case 'M':
	case 'm':
		return mac_address_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'I':
	case 'i':
		return ip_addr_string(buf, end, ptr, spec, fmt);
	case 'E':
		return escaped_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'U':
		return uuid_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'V':
		return va_format(buf, end, (const va_format_record *)ptr, spec);
	case 'K':
		return restricted_pointer(buf, end, ptr, spec);
	case 'N':
		return netdev_bits(buf, end, ptr, spec, fmt);
	case '4':
		return fourcc_string(buf, end, (const u32 *)ptr, spec, fmt);
	case 'a':
		return address_val(buf, end, ptr, spec, fmt);
	case 'd':
		return dentry_name(buf, end, (const dentry *)ptr, spec, fmt);
	case 't':
		return time_and_date(buf, end, ptr, spec, fmt);
	case 'C':
		return clock_name(buf, end, (const clk *)ptr, spec, fmt);
	case 'D':
		return file_dentry_name(buf, end, (const file *)ptr, spec, fmt);
	case 'x':
		return pointer_string(buf, end, ptr, spec);
	case 'e':
		return err_ptr(buf, end, ptr, spec);
	case 'u':
	case 'k':
		return kernel_or_user_string(buf, end, (const char *)ptr, spec, fmt);
	case 'A':
		return rust_fmt_argument(buf, end, spec);
	case 'G':
		return flags_string(buf, end, ptr, spec, fmt);
	case 'O':
		// No device-tree support in this system.
		return error_string(buf, end, fmt[1] == 'F' ? "(%pOF?)" : "(%pO?)", spec);
	case 'f':
		return fwnode_string(buf, end, (fwnode_handle *)ptr, spec, fmt + 1);
	case 'g':
		return bdev_name(buf, end, (const bdev *)ptr, spec);
	default:
		return default_pointer(buf, end, ptr, spec);
	}
}

// The error-name table: numbers 1-133 and the kernel-internal 512-530.
const char *errname(int err)
{
	unsigned int n = err < 0 ? -(unsigned int)err : (unsigned int)err;
	const char *name = nullptr;

	if (n < ARRAY_SIZE(errnames.posix))
		name = errnames.posix[n];
	else if (n >= errname_first_internal &&
		 n - errname_first_internal < ARRAY_SIZE(errnames.internal))
		name = errnames.internal[n - errname_first_internal];
	if (!name)
		return nullptr;
	return err > 0 ? name + 1 : name;
}

// The low 32 bits of SipHash-2-4 of the address under the boot-time key.
int ptr_to_hashval(const void *ptr, unsigned long *hashval_out)
{
	if (!READ_ONCE(ptr_key_ready))
		return -EBUSY;
	// Pairs with the write barrier between filling the key and the flag.
	smp_rmb();
	*hashval_out = (unsigned long)siphash_1u32((u32)(unsigned long)ptr, &ptr_key);
	return 0;
}

// The key is filled once the random pool can give unpredictable bytes;
// until then hashed pointers print "(ptrval)".
int __init vsprintf_init_hashval(void)
{
	execute_with_initialized_rng(&fill_ptr_key_nb);
	return 0;
}
subsys_initcall(vsprintf_init_hashval);

// "no_hash_pointers": %p prints raw addresses from now on. The banner says
// so loudly, once, because it weakens the system.
int __init no_hash_pointers_enable(char *str)
{
	if (no_hash_pointers)
		return 0;
	no_hash_pointers = true;

	pr_warn("**********************************************************");
	pr_warn("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **");
	pr_warn("**                                                      **");
	pr_warn("** This system shows unhashed kernel memory addresses   **");
	pr_warn("** via the console, logs, and other interfaces. This    **");
	pr_warn("** might reduce the security of your system.            **");
	pr_warn("**                                                      **");
	pr_warn("** If you see this message and you are not debugging    **");
	pr_warn("** the kernel, report this immediately to your system   **");
	pr_warn("** administrator!                                       **");
	pr_warn("**                                                      **");
	pr_warn("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **");
	pr_warn("**********************************************************");
	return 0;
}
early_param("no_hash_pointers", no_hash_pointers_enable);

// "debug_boot_weak_hash": a keyless hash usable before the random pool is.
int __init debug_boot_weak_hash_enable(char *str)
{
	debug_boot_weak_hash = 1;
	pr_info("debug_boot_weak_hash enabled");
	return 0;
}
early_param("debug_boot_weak_hash", debug_boot_weak_hash_enable);
