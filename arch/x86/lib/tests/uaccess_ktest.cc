// User-memory access from the kernel: range checks, values and counts of
// the good paths in a bare user address space, and -EFAULT (never an oops)
// for unmapped user pages and kernel addresses.
#include <omvek/ktest.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <omvek/usercopy.h>
#include <asm/user_space.h>

namespace {

// Two user pages at 0x10000 and 0x11000 with nothing mapped after them, and
// the last user page at 0xbffff000, in an address space loaded for the case.
struct user_fixture {
	user_space us;
	u8 *low = nullptr;	// kernel view of 0x10000
	u8 *second = nullptr;	// kernel view of 0x11000
	u8 *top = nullptr;	// kernel view of 0xbffff000
	bool ok = false;

	user_fixture()
	{
		if (user_space_init(&us))
			return;
		low = (u8 *)user_space_map(&us, 0x10000);
		second = (u8 *)user_space_map(&us, 0x11000);
		top = (u8 *)user_space_map(&us, 0xbffff000);
		ok = low && second && top;
		if (ok)
			user_space_load(&us);
	}
	~user_fixture() { user_space_destroy(&us); }
	u8 *kaddr(unsigned long uaddr)
	{
		if (uaddr >= 0xbffff000)
			return top + (uaddr - 0xbffff000);
		if (uaddr >= 0x11000)
			return second + (uaddr - 0x11000);
		return low + (uaddr - 0x10000);
	}
};

constexpr unsigned long unmapped = 0x12000;

void get_put_values_and_limits(ktest *t)
{
	user_fixture f;
	KASSERT_TRUE(t, f.ok);
	*(u32 *)f.kaddr(0xbffffffc) = 0x11223344;
	u32 v = 1;
	KEXPECT_EQ(t, get_user(v, (u32 __user *)0xbffffffc), 0);
	KEXPECT_EQ(t, v, 0x11223344);
	// The 4-byte value would cross into the kernel's part.
	v = 1;
	KEXPECT_EQ(t, get_user(v, (u32 __user *)0xbffffffd), -EFAULT);
	KEXPECT_EQ(t, v, 0);
	KEXPECT_EQ(t, put_user((u16)0xbeef, (u16 __user *)0xbffffffe), 0);
	KEXPECT_EQ(t, *(u16 *)f.kaddr(0xbffffffe), 0xbeef);
	KEXPECT_EQ(t, put_user((u16)1, (u16 __user *)0xbfffffff), -EFAULT);
	KEXPECT_EQ(t, put_user((u64)0x0102030405060708ull, (u64 __user *)0x10008), 0);
	u64 w = 0;
	KEXPECT_EQ(t, get_user(w, (u64 __user *)0x10008), 0);
	KEXPECT_EQ(t, w, 0x0102030405060708ull);
	s8 c = 0;
	*f.kaddr(0x10001) = 0xff;
	KEXPECT_EQ(t, get_user(c, (s8 __user *)0x10001), 0);
	KEXPECT_EQ(t, c, -1);
}

// Faults on unmapped user pages and refusals of kernel addresses, per width.
void get_put_faults(ktest *t)
{
	user_fixture f;
	KASSERT_TRUE(t, f.ok);
	static const unsigned long bad[] = {0, unmapped, 0xbffffff0ul - 0x1000, 0xc0000000ul,
					    (unsigned long)&f};
	for (unsigned long a : bad) {
		u8 b = 7;
		u16 h = 7;
		u32 v = 7;
		u64 w = ~0ull;
		KEXPECT_EQ(t, get_user(b, (u8 __user *)a), -EFAULT);
		KEXPECT_EQ(t, get_user(h, (u16 __user *)a), -EFAULT);
		KEXPECT_EQ(t, get_user(v, (u32 __user *)a), -EFAULT);
		KEXPECT_EQ(t, get_user(w, (u64 __user *)a), -EFAULT);
		KEXPECT_TRUE(t, !b && !h && !v && !w);
		KEXPECT_EQ(t, put_user((u32)1, (u32 __user *)a), -EFAULT);
		KEXPECT_EQ(t, put_user((u64)1, (u64 __user *)a), -EFAULT);
	}
	// The second word of an 8-byte load faults: both words read as 0.
	u64 w = ~0ull;
	KEXPECT_EQ(t, get_user(w, (u64 __user *)(unmapped - 4)), -EFAULT);
	KEXPECT_EQ(t, w, 0);
}

// Copies that run into the unmapped page report the bytes left, and a short
// copy from user memory zero-fills the rest of the kernel buffer.
void copy_counts(ktest *t)
{
	user_fixture f;
	KASSERT_TRUE(t, f.ok);
	// An 8-byte aligned buffer: no alignment bytes before the dwords, so a
	// dword that straddles the unmapped page is not copied at all.
	alignas(8) u8 buf[64];
	for (unsigned int i = 0; i < 64; i++)
		f.kaddr(unmapped - 64)[i] = (u8)i;
	struct cs { unsigned long uaddr; unsigned long n; unsigned long left; };
	static const cs cases[] = {
		{unmapped - 64, 64, 0},	 // aligned, dwords
		{unmapped - 61, 61, 0},	 // alignment bytes, dwords, tail
		{unmapped - 10, 40, 32}, // the third dword faults
		{unmapped - 3, 5, 2},	 // short, byte by byte
		{unmapped - 7, 20, 16},
		{0xbffffff0, 32, 32},	 // reaches into the kernel's part
		{unmapped, 8, 8},
	};
	for (const cs &c : cases) {
		memset(buf, 0xaa, sizeof(buf));
		KEXPECT_EQ(t, copy_from_user(buf, (const void __user *)c.uaddr, c.n), c.left);
		unsigned long done = c.n - c.left;
		bool same = true, zeroed = true;
		for (unsigned long i = 0; i < done; i++)
			same &= buf[i] == *f.kaddr(c.uaddr + i);
		for (unsigned long i = done; i < c.n; i++)
			zeroed &= buf[i] == 0;
		KEXPECT_TRUE(t, same && zeroed);
	}
	memset(buf, 0x5c, sizeof(buf));
	// Five alignment bytes, then the second of three dwords faults.
	KEXPECT_EQ(t, copy_to_user((void __user *)(unmapped - 13), buf, 20), 7);
	KEXPECT_EQ(t, *f.kaddr(unmapped - 1), 0x5c);
	KEXPECT_EQ(t, copy_to_user((void __user *)0xc0001000, buf, 4), 4);
	// Destination at offset 5 of an 8-byte unit.
	KEXPECT_EQ(t, copy_to_user((void __user *)0x10105, buf, 10), 0);
	KEXPECT_EQ(t, memcmp(f.kaddr(0x10105), buf, 10), 0);
}

void clear_user_counts(ktest *t)
{
	user_fixture f;
	KASSERT_TRUE(t, f.ok);
	memset(f.kaddr(unmapped - 32), 0xff, 32);
	KEXPECT_EQ(t, clear_user((void __user *)(unmapped - 30), 30), 0);
	KEXPECT_EQ(t, f.kaddr(unmapped - 31)[0], 0xff);
	KEXPECT_EQ(t, f.kaddr(unmapped - 30)[0], 0);
	KEXPECT_EQ(t, clear_user((void __user *)(unmapped - 6), 11), 7);
	KEXPECT_EQ(t, clear_user((void __user *)(unmapped - 2), 11), 11);
	KEXPECT_EQ(t, clear_user((void __user *)0xc0000000, 0), 0);
	KEXPECT_EQ(t, clear_user((void __user *)0xbffffff0, 17), 17);
}

void user_strings(ktest *t)
{
	user_fixture f;
	KASSERT_TRUE(t, f.ok);
	strcpy((char *)f.kaddr(0x10200), "hello");
	memcpy(f.kaddr(unmapped - 3), "abc", 3);
	char buf[16];
	KEXPECT_EQ(t, strncpy_from_user(buf, (const char __user *)0x10200, sizeof(buf)), 5);
	KEXPECT_STREQ(t, buf, "hello");
	KEXPECT_EQ(t, strncpy_from_user(buf, (const char __user *)0x10200, 3), 3);
	KEXPECT_EQ(t, strncpy_from_user(buf, (const char __user *)(unmapped - 3), 16), -EFAULT);
	KEXPECT_EQ(t, strncpy_from_user(buf, (const char __user *)0, 16), -EFAULT);
	KEXPECT_EQ(t, strncpy_from_user(buf, (const char __user *)"kernel", 16), -EFAULT);
	KEXPECT_EQ(t, strnlen_user((const char __user *)0x10200, 16), 6);
	KEXPECT_EQ(t, strnlen_user((const char __user *)0x10200, 4), 5);
	KEXPECT_EQ(t, strnlen_user((const char __user *)(unmapped - 3), 16), 0);
	KEXPECT_EQ(t, strnlen_user((const char __user *)0xc0000000, 16), 0);
}

// The no-fault user forms: the string results count the terminator, a
// missing page is -EFAULT (or 0 for the length), and the kernel's part of
// the address space is refused before any access.
void nofault_user_forms(ktest *t)
{
	user_fixture f;
	KASSERT_TRUE(t, f.ok);
	memcpy(f.kaddr(0x10100), "abc", 4);
	char buf[8];
	KEXPECT_EQ(t, strncpy_from_user_nofault(buf, (const void __user *)0x10100, 8), 4);
	KEXPECT_STREQ(t, buf, "abc");
	// Cut at count: the last byte becomes the terminator.
	KEXPECT_EQ(t, strncpy_from_user_nofault(buf, (const void __user *)0x10100, 2), 2);
	KEXPECT_STREQ(t, buf, "a");
	KEXPECT_EQ(t, strncpy_from_user_nofault(buf, (const void __user *)0x10100, 0), 0);
	KEXPECT_EQ(t, strncpy_from_user_nofault(buf, (const void __user *)unmapped, 8), -EFAULT);
	KEXPECT_EQ(t, strnlen_user_nofault((const void __user *)0x10100, 8), 4);
	KEXPECT_EQ(t, strnlen_user_nofault((const void __user *)unmapped, 8), 0);

	u32 v = 0x5a5a5a5a;
	KEXPECT_EQ(t, copy_to_user_nofault((void __user *)0x10200, &v, sizeof(v)), 0);
	KEXPECT_EQ(t, *(u32 *)f.kaddr(0x10200), 0x5a5a5a5au);
	u32 back = 0;
	KEXPECT_EQ(t, copy_from_user_nofault(&back, (const void __user *)0x10200, sizeof(back)), 0);
	KEXPECT_EQ(t, back, 0x5a5a5a5au);
	// Running into the unmapped page, and at or above the user limit.
	KEXPECT_EQ(t, copy_from_user_nofault(&back, (const void __user *)(0x12000 - 2), sizeof(back)), -EFAULT);
	KEXPECT_EQ(t, copy_to_user_nofault((void __user *)0xc0000000, &v, sizeof(v)), -EFAULT);
	KEXPECT_EQ(t, copy_from_user_nofault(&back, (const void __user *)0xbffffffe, sizeof(back)), -EFAULT);
	KEXPECT_FALSE(t, pagefault_disabled());
}

} // namespace

KTEST_SUITE(uaccess,
	    KTEST_CASE(get_put_values_and_limits),
	    KTEST_CASE(get_put_faults),
	    KTEST_CASE(copy_counts),
	    KTEST_CASE(clear_user_counts),
	    KTEST_CASE(user_strings),
	    KTEST_CASE(nofault_user_forms));
