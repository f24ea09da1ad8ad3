// Thread-local storage segments: an entry made with set_thread_area reaches
// memory through FS and survives context switches; once the entry is
// cleared, the selector still saved in FS cannot be loaded on the way back
// to user mode, and FS comes back null instead of faulting in the kernel -
// on the IRET way (INT 0x80) and on the SYSEXIT way.
#include "../lib/u.h"

enum : long { NR_sched_yield = 158, NR_set_thread_area = 243, NR_get_thread_area = 244 };

struct user_desc {
	s32 entry_number;
	u32 base_addr;
	u32 limit;
	u32 flags; // seg_32bit 1, contents 2, read_exec_only 1, limit_in_pages 1, not_present 1, useable 1
};
static_assert(sizeof(user_desc) == 16);
constexpr u32 SEG_32BIT = 1, LIMIT_IN_PAGES = 1 << 4, USEABLE = 1 << 6;

static u32 tls_word = 0x5eed1234;

static u32 fs_selector(void)
{
	u32 v;
	__asm__ __volatile__("movl %%fs, %0" : "=r"(v));
	return v & 0xffff;
}

static void load_fs(u32 sel)
{
	__asm__ __volatile__("movl %0, %%fs" : : "r"(sel));
}

static u32 read_fs_word(void)
{
	u32 v;
	__asm__ __volatile__("movl %%fs:0, %0" : "=r"(v));
	return v;
}

// Makes an entry for tls_word, loads FS with it, checks it, clears the
// entry through call (which must leave FS null) and returns the entry.
template <typename Call> static void round(Call call)
{
	user_desc d = {-1, (u32)(ulong)&tls_word, 0xfffff, SEG_32BIT | LIMIT_IN_PAGES | USEABLE};
	CHECK_EQ(call(NR_set_thread_area, (long)&d), 0);
	CHECK_EQ(d.entry_number >= 6 && d.entry_number <= 8, 1);
	u32 sel = (u32)d.entry_number * 8 + 3;
	load_fs(sel);
	CHECK_EQ(read_fs_word(), 0x5eed1234);
	for (int i = 0; i < 3; i++)
		call(NR_sched_yield, 0);
	CHECK_EQ(fs_selector(), sel);
	CHECK_EQ(read_fs_word(), 0x5eed1234);

	user_desc got = {d.entry_number, 0, 0, 0};
	CHECK_EQ(call(NR_get_thread_area, (long)&got), 0);
	CHECK_EQ(got.base_addr, (u32)(ulong)&tls_word);

	user_desc clear = {d.entry_number, 0, 0, 0};
	CHECK_EQ(call(NR_set_thread_area, (long)&clear), 0);
	CHECK_EQ(fs_selector(), 0);
}

int main(int, char **)
{
	round([](long nr, long a) { return sys_int80(nr, a); });
	if (vsyscall_entry)
		round([](long nr, long a) { return sys_vsys(nr, a); });
	return failures;
}
