// Traps, fix-ups and oops reports, exercised by real exceptions. A kernel
// exception that would kill the boot task is turned into a survivable one
// by a die notifier that answers "stop" for the oops and steps the frame
// past the faulting instruction; the report has been printed by then.
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/extable.h>
#include <omvek/kernel.h>
#include <omvek/kmsg_dump.h>
#include <omvek/ktest.h>
#include <omvek/notifier.h>
#include <omvek/panic.h>
#include <omvek/string.h>
#include <omvek/sprintf.h>
#include <omvek/uaccess.h>
#include <asm/page_32.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/sections.h>
#include <asm/traps.h>
#include <asm/unwind.h>

namespace {

// ---- The log ----------------------------------------------------------------

// ---- Page tables --------------------------------------------------------------

// The entry that maps addr (page or 2 MiB), or 0.
u64 page_entry(unsigned long addr)
{
	u64 top = ((u64 *)__va(native_read_cr3() & ~0x1ful))[addr >> 30];
	if (!(top & 1))
		return 0;
	u64 pmd = ((u64 *)__va((unsigned long)(top & 0xfffff000ull)))[(addr >> 21) & 511];
	if (!(pmd & 1) || (pmd & 0x80))
		return pmd & 1 ? pmd : 0;
	u64 pte = ((u64 *)__va((unsigned long)(pmd & 0xfffff000ull)))[(addr >> 12) & 511];
	return (pte & 1) ? pte & (pmd | ~0x2ull) : 0;
}

// A writable kernel page followed by an unmapped one, or 0.
unsigned long page_before_hole(void)
{
	for (unsigned long a = PAGE_OFFSET; a < 0xffffe000ul; a += PAGE_SIZE)
		if ((page_entry(a) & 0x2) && !page_entry(a + PAGE_SIZE))
			return a;
	return 0;
}

// ---- The die notifier -------------------------------------------------------

struct die_catcher {
	notifier_block nb;
	unsigned long stop_on;		// the event answered with "stop"
	unsigned long skip;		// bytes to step the frame's ip past
	int calls;
	char str[96];
	int trapnr;
	long err;
	entry_register_frame seen;
	unsigned long unwound_ip;	// ip of the register frame an unwind met
	void (*inspect)(die_catcher *c, entry_register_frame *regs);
};
die_catcher catcher;

int catch_die(notifier_block *nb, unsigned long val, void *data)
{
	die_catcher *c = container_of(nb, die_catcher, nb);
	die_args *args = (die_args *)data;

	if (val != c->stop_on)
		return NOTIFY_DONE;
	c->calls++;
	strscpy(c->str, args->str ? args->str : "", sizeof(c->str));
	c->trapnr = args->trapnr;
	c->err = args->err;
	c->seen = *args->regs;
	if (c->inspect)
		c->inspect(c, args->regs);
	args->regs->ip += c->skip;
	return NOTIFY_STOP;
}

void catch_start(unsigned long stop_on, unsigned long skip)
{
	memset(&catcher, 0, sizeof(catcher));
	catcher.nb.notifier_call = catch_die;
	catcher.stop_on = stop_on;
	catcher.skip = skip;
	register_die_notifier(&catcher.nb);
}

void catch_end(void)
{
	unregister_die_notifier(&catcher.nb);
}

// The catcher registered for a scope: end() takes it off early, the
// destructor however the case leaves.
struct die_catch {
	bool on = true;
	die_catch(unsigned long stop_on, unsigned long skip) { catch_start(stop_on, skip); }
	~die_catch() { end(); }
	void end(void)
	{
		if (on)
			catch_end();
		on = false;
	}
};

// ---- Warning and bug sites ----------------------------------------------------

noinline bool warn_on(int x)
{
	return WARN_ON(x == 1);
}

noinline void warn_on_once(void)
{
	WARN_ON_ONCE(1);
}

// A bug site that returns if the oops is survived (BUG() itself tells the
// compiler that nothing follows).
noinline void bug_site(void)
{
	__BUG_FLAGS(0);
}

void test_warning_reports_and_continues(ktest *t)
{
	u64 mark = ktest_log_mark();
	unsigned int before = warn_count_read();

	KEXPECT_FALSE(t, warn_on(0));
	KEXPECT_EQ(t, warn_count_read(), before);
	KEXPECT_TRUE(t, warn_on(1));
	KEXPECT_EQ(t, warn_count_read(), before + 1);
	KEXPECT_TRUE(t, test_taint(TAINT_WARN));

	static const char *const report[] = {
		"------------[ cut here ]------------", "WARNING: CPU: 0 PID: 1 at ",
		"Tainted: ", "EIP: ", "Code: ", "EAX: ", "ESI: ", "DS: 007b ES: 007b FS: 00d8 GS: ",
		"CR0: ", "Call Trace:", "---[ end trace ",
	};
	for (const char *text : report)
		if (!KEXPECT_TRUE(t, ktest_log_has(mark, text)))
			ktest_fail(t, __FILE__, __LINE__, "missing \"%s\"", text);
}

void test_warn_once_until_cleared(ktest *t)
{
	unsigned int before = warn_count_read();

	for (int i = 0; i < 3; i++)
		warn_on_once();
	KEXPECT_EQ(t, warn_count_read(), before + 1);
	generic_bug_clear_once();
	for (int i = 0; i < 3; i++)
		warn_on_once();
	KEXPECT_EQ(t, warn_count_read(), before + 2);
}

// Every record of the kernel's table names a ud2 in kernel text and has
// one of the four kinds.
void test_bug_table_records(ktest *t)
{
	unsigned int bad = 0;

	KEXPECT_TRUE(t, +__stop___bug_table > +__start___bug_table);
	for (bug_entry *b = __start___bug_table; b < __stop___bug_table; b++) {
		unsigned int flags = b->flags & ~BUGFLAG_DONE;
		bool text = kernel_text_address(b->bug_addr) ||
			    (b->bug_addr >= (unsigned long)_sinittext && b->bug_addr < (unsigned long)_einittext);
		if (!is_valid_bugaddr(b->bug_addr) || !text || b->pad ||
		    (flags != 0x901 && flags != 0x903 && flags != 0x909 && flags != 0)) {
			bad++;
		}
	}
	KEXPECT_EQ(t, bad, 0);
}

void test_decode_bug(ktest *t)
{
	static u8 code[][8] = {
		{0x0f, 0x0b},
		{0x67, 0x0f, 0x0b},
		{0x0f, 0xb9, 0x40, 0xfe},			  // mod 1, reg 0: sanitizer
		{0x0f, 0xb9, 0x48, 0x05},			  // mod 1, reg 1
		{0x0f, 0xb9, 0x8c, 0x24, 0x78, 0x56, 0x34, 0x12}, // mod 2 with SIB
		{0x0f, 0xb9, 0x0d, 1, 2, 3, 4},			  // mod 0, r/m 5: disp32
		{0x0f, 0xb9, 0xc8},				  // mod 3
		{0x90},
		{0x0f, 0x0c},
	};
	static const struct {
		int kind, len;
		s32 imm;
	} want[] = {
		{0xfffe, 2, 0}, {0xfffe, 3, 0}, {0xfffc, 4, -2}, {0xfffd, 4, 5},
		{0xfffd, 8, 0x12345678}, {0xfffd, 7, 0}, {0xfffd, 3, 0}, {0xffff, 0, 0}, {0xffff, 0, 0},
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(code); i++) {
		s32 imm = 0;
		int len = 0;
		int kind = decode_bug((unsigned long)code[i], &imm, &len);
		KEXPECT_EQ(t, kind, want[i].kind);
		if (kind != 0xffff) {
			KEXPECT_EQ(t, len, want[i].len);
			KEXPECT_EQ(t, imm, want[i].imm);
		}
	}
	// Below the kernel's addresses nothing is a site.
	s32 imm;
	int len;
	KEXPECT_EQ(t, decode_bug(0x1000, &imm, &len), 0xffff);
}

// ---- Exception-table fix-ups --------------------------------------------------

void test_fixup_efault_and_range(ktest *t)
{
	u8 buf[8];
	unsigned long page = page_before_hole();
	KASSERT_TRUE(t, page != 0);

	// A page fault inside the copy continues at the fix-up with -EFAULT.
	KEXPECT_EQ(t, copy_from_kernel_nofault(buf, (void *)(page + PAGE_SIZE - 4), 8), -EFAULT);
	KEXPECT_EQ(t, copy_from_kernel_nofault(buf, (void *)(page + PAGE_SIZE - 8), 8), 0);
	KEXPECT_EQ(t, copy_to_kernel_nofault((void *)(page + PAGE_SIZE), buf, 1), -EFAULT);
	// User addresses are refused before any access.
	memset(buf, 0x5a, sizeof(buf));
	KEXPECT_EQ(t, copy_from_kernel_nofault(buf, (void *)0x1000, 4), -ERANGE);
	KEXPECT_EQ(t, buf[0], 0x5a);
}

// A word load that straddles into the hole keeps the readable bytes.
void test_fixup_zero_padded_load(ktest *t)
{
	unsigned long page = page_before_hole();
	KASSERT_TRUE(t, page != 0);

	u8 *tail = (u8 *)(page + PAGE_SIZE - 2);
	u8 saved[2] = {tail[0], tail[1]};
	tail[0] = 0x34;
	tail[1] = 0x12;

	unsigned long val = 0xdeadbeef;
	__asm__ __volatile__("1:	movl (%[addr]), %[val]\n"
			     "2:\n"
			     _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_ZEROPAD)
			     : [val] "+r"(val)
			     : [addr] "r"(tail)
			     : "memory");
	tail[0] = saved[0];
	tail[1] = saved[1];
	KEXPECT_EQ(t, val, 0x1234);
}

// The MSR fix-ups read and write only the frame, so a general-protection
// fault of any instruction exercises them; loading a selector beyond the
// GDT faults on every processor model, while some emulated ones return 0
// for unknown MSRs instead of faulting.
#define BAD_SELECTOR 0xfff8
#define NO_MSR 0xdeadbeef

void test_fixup_msr_safe(ktest *t)
{
	u32 lo = 1, hi = 2, err = 3;

	// The entry's register gets -EIO; a read returns zeros.
	__asm__ __volatile__("1:	movl %[sel], %%gs\n"
			     "	xorl %[err], %[err]\n"
			     "2:\n"
			     _ASM_EXTABLE_TYPE_REG(1b, 2b, EX_TYPE_RDMSR_SAFE, %[err])
			     : [err] "=&r"(err), "+a"(lo), "+d"(hi)
			     : "c"(NO_MSR), [sel] "S"(BAD_SELECTOR));
	KEXPECT_EQ(t, (int)err, -EIO);
	KEXPECT_EQ(t, lo, 0);
	KEXPECT_EQ(t, hi, 0);

	// With AX as the register, AX ends as -EIO and DX as 0.
	lo = 1;
	hi = 2;
	__asm__ __volatile__("1:	movl %[sel], %%gs\n"
			     "2:\n"
			     _ASM_EXTABLE_TYPE_REG(1b, 2b, EX_TYPE_RDMSR_SAFE, %%eax)
			     : "+a"(lo), "+d"(hi)
			     : "c"(NO_MSR), [sel] "S"(BAD_SELECTOR));
	KEXPECT_EQ(t, (int)lo, -EIO);
	KEXPECT_EQ(t, hi, 0);

	// A write keeps AX and DX.
	lo = 1;
	hi = 2;
	err = 7;
	__asm__ __volatile__("1:	movl %[sel], %%gs\n"
			     "2:\n"
			     _ASM_EXTABLE_TYPE_REG(1b, 2b, EX_TYPE_WRMSR_SAFE, %[err])
			     : [err] "+D"(err), "+a"(lo), "+d"(hi)
			     : "c"(NO_MSR), [sel] "S"(BAD_SELECTOR));
	KEXPECT_EQ(t, (int)err, -EIO);
	KEXPECT_EQ(t, lo, 1);
	KEXPECT_EQ(t, hi, 2);
	__asm__ __volatile__("movl %0, %%gs" : : "r"(0));
}

// Unchecked accesses report once each and go on.
void test_fixup_msr_unchecked(ktest *t)
{
	u64 mark = ktest_log_mark();
	u32 lo = 1, hi = 2;

	for (int i = 0; i < 2; i++) {
		lo = 1;
		hi = 2;
		__asm__ __volatile__("1:	movl %[sel], %%gs\n"
				     "2:\n"
				     _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_RDMSR)
				     : "+a"(lo), "+d"(hi)
				     : "c"(NO_MSR), [sel] "S"(BAD_SELECTOR));
		KEXPECT_EQ(t, lo, 0);
		KEXPECT_EQ(t, hi, 0);
		__asm__ __volatile__("1:	movl %[sel], %%gs\n"
				     "2:\n"
				     _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_WRMSR)
				     : : "c"(NO_MSR), "a"(1), "d"(2), [sel] "S"(BAD_SELECTOR));
	}
	__asm__ __volatile__("movl %0, %%gs" : : "r"(0));
	KEXPECT_TRUE(t, ktest_log_has(mark, "unchecked MSR access error: RDMSR from 0xdeadbeef at rIP: 0x"));
	KEXPECT_TRUE(t, ktest_log_has(mark, "unchecked MSR access error: WRMSR to 0xdeadbeef (tried to write "
				      "0x0000000200000001) at rIP: 0x"));
	// Once per boot: the second round printed nothing.
	KEXPECT_EQ(t, ktest_log_count(mark, "unchecked MSR access error"), 2);
}

// Popping a selector that is not valid skips the slot and leaves the
// register null; the stack stays balanced.
void test_fixup_pop_segment(ktest *t)
{
	unsigned long sp_before, sp_after;
	u32 gs = 1;

	__asm__ __volatile__("movl %%esp, %[before]\n"
			     "	pushl $0xfff8\n"
			     "1:	popl %%gs\n"
			     "2:\n"
			     "	movl %%esp, %[after]\n"
			     "	movl %%gs, %[gs]\n"
			     _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_POP_ZERO | EX_DATA_REG(EX_REG_GS))
			     : [before] "=&r"(sp_before), [after] "=&r"(sp_after), [gs] "=&r"(gs));
	KEXPECT_EQ(t, sp_after, sp_before);
	KEXPECT_EQ(t, gs, 0);
}

// The fault type hands the trap number to the fix-up; a user-access entry
// that takes a general-protection fault warns once.
void test_fixup_fault_and_uaccess(ktest *t)
{
	unsigned long ax = 0;
	__asm__ __volatile__("1:	ud2\n"
			     "2:\n"
			     _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_FAULT)
			     : "=a"(ax));
	KEXPECT_EQ(t, ax, X86_TRAP_UD);

	unsigned int before = warn_count_read();
	for (int i = 0; i < 2; i++)
		__asm__ __volatile__("1:	movl %0, %%gs\n"
				     "2:\n"
				     _ASM_EXTABLE_UA(1b, 2b)
				     : : "r"(BAD_SELECTOR));
	__asm__ __volatile__("movl %0, %%gs" : : "r"(0));
	KEXPECT_EQ(t, warn_count_read(), before + 1);
}

// ---- Exceptions and oopses ----------------------------------------------------

void unwind_from_notifier(die_catcher *c, entry_register_frame *regs)
{
	unwind_state state;

	for (unwind_start(&state, nullptr, nullptr, nullptr); !unwind_done(&state);
	     unwind_next_frame(&state)) {
		if (state.regs) {
			c->unwound_ip = state.regs->ip;
			break;
		}
	}
	regs->bx = 0xabcd;
}

// A kernel-mode frame has the interrupted sp and the kernel's ss; changes
// the handler makes to the frame are what the interrupted code resumes with.
void test_kernel_frame(ktest *t)
{
	unsigned long sp, ip, bx = 0;

	die_catch catching(DIE_INT3, 0);
	catcher.inspect = unwind_from_notifier;
	__asm__ __volatile__("movl $0x12345678, %%eax\n"
			     "	movl $1f, %[ip]\n"
			     "	movl %%esp, %[sp]\n"
			     "	int3\n"
			     "1:\n"
			     : [ip] "=&r"(ip), [sp] "=&r"(sp), "+b"(bx)
			     :
			     : "eax", "memory");
	catching.end();

	KASSERT_EQ(t, catcher.calls, 1);
	KEXPECT_EQ(t, catcher.seen.ip, ip);
	KEXPECT_EQ(t, catcher.seen.sp, sp);
	KEXPECT_EQ(t, catcher.seen.ss & 0xffff, __KERNEL_DS);
	KEXPECT_EQ(t, catcher.seen.cs & 0xffff, __KERNEL_CS);
	KEXPECT_TRUE(t, catcher.seen.cs & CS_FROM_KERNEL);
	KEXPECT_EQ(t, catcher.seen.ax, 0x12345678);
	KEXPECT_EQ(t, catcher.seen.orig_ax, (unsigned long)-1);
	KEXPECT_EQ(t, catcher.unwound_ip, ip);
	KEXPECT_EQ(t, bx, 0xabcd);
}

void test_bug_site_oopses(ktest *t)
{
	u64 mark = ktest_log_mark();

	die_catch catching(DIE_OOPS, 2);
	bug_site();
	catching.end();

	KEXPECT_EQ(t, catcher.calls, 1);
	KEXPECT_STREQ(t, catcher.str, "invalid opcode");
	KEXPECT_EQ(t, catcher.trapnr, X86_TRAP_UD);
	KEXPECT_TRUE(t, test_taint(TAINT_DIE));
	static const char *const report[] = {
		"Kernel BUG at ", " [verbose debug info unavailable]", "invalid opcode: 0000 [#",
		" SMP NOPTI", "EIP: ", "Call Trace:", "Modules linked in:",
	};
	for (const char *text : report)
		if (!KEXPECT_TRUE(t, ktest_log_has(mark, text)))
			ktest_fail(t, __FILE__, __LINE__, "missing \"%s\"", text);
}

void test_unexpected_exceptions_oops(ktest *t)
{
	static const struct {
		const char *str;	// the start of the oops text
		int trapnr;
		long err;
		unsigned long skip;	// the faulting instruction's length
	} want[] = {
		{"divide error", X86_TRAP_DE, 0, 2},
		{"segment-related general protection fault", X86_TRAP_GP, BAD_SELECTOR, 2},
		{"general protection fault, maybe for address 0x", X86_TRAP_GP, 0, 2},
	};
	static u16 null_selector;

	u64 mark0 = ktest_log_mark();
	for (unsigned int i = 0; i < ARRAY_SIZE(want); i++) {
		u64 mark = ktest_log_mark();
		die_catch catching(DIE_OOPS, want[i].skip);
		switch (i) {
		case 0:
			__asm__ __volatile__("divl %%ecx" : : "a"(1), "d"(0), "c"(0));
			break;
		case 1:
			__asm__ __volatile__("movl %0, %%gs" : : "r"(BAD_SELECTOR));
			break;
		case 2:
			// A null stack segment, read from memory: the report
			// names the operand's address.
			__asm__ __volatile__("movw (%0), %%ss" : : "c"(&null_selector) : "memory");
			break;
		}
		catching.end();
		KEXPECT_EQ(t, catcher.calls, 1);
		KEXPECT_EQ(t, strncmp(catcher.str, want[i].str, strlen(want[i].str)), 0);
		KEXPECT_EQ(t, catcher.trapnr, want[i].trapnr);
		KEXPECT_EQ(t, catcher.err, want[i].err);
		KEXPECT_TRUE(t, ktest_log_has(mark, want[i].str));
	}
	char text[80];
	snprintf(text, sizeof(text), "general protection fault, maybe for address 0x%lx: 0000 [#",
		 (unsigned long)&null_selector);
	KEXPECT_TRUE(t, ktest_log_has(mark0, text));
	__asm__ __volatile__("movl %0, %%gs" : : "r"(0));
}

// A fault without a usable fix-up (a BPF entry declines) is a page-fault
// oops with the page-table dump.
void test_page_fault_oops(ktest *t)
{
	unsigned long page = page_before_hole();
	KASSERT_TRUE(t, page != 0);
	unsigned long addr = page + PAGE_SIZE;
	u64 mark = ktest_log_mark();
	unsigned long val = 0;

	die_catch catching(DIE_OOPS, 2);
	__asm__ __volatile__("1:	movl (%[addr]), %[val]\n"
			     "2:\n"
			     _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_BPF)
			     : [val] "+a"(val)
			     : [addr] "c"(addr));
	catching.end();

	KEXPECT_EQ(t, catcher.calls, 1);
	KEXPECT_STREQ(t, catcher.str, "Oops");
	static const char *const report[] = {
		"BUG: unable to handle page fault for address: ",
		"#PF: supervisor read access in kernel mode",
		"#PF: error_code(0x0000) - not-present page",
		"*pdpt = ",
		"Oops: 0000 [#",
		"CR2: 00000000",
	};
	for (const char *text : report)
		if (!KEXPECT_TRUE(t, ktest_log_has(mark, text)))
			ktest_fail(t, __FILE__, __LINE__, "missing \"%s\"", text);
}

// System vectors without an entry of their own land in the spurious stubs,
// which report them; the spurious vector has its own entry.
void test_spurious_vectors(ktest *t)
{
	u64 mark = ktest_log_mark();

	__asm__ __volatile__("int $0xef");
	__asm__ __volatile__("int $0xf5");
	__asm__ __volatile__("int $0xff");
	KEXPECT_TRUE(t, ktest_log_has(mark, "Spurious interrupt (vector 0xef) on CPU#0. Not pending!"));
	KEXPECT_TRUE(t, ktest_log_has(mark, "Spurious interrupt (vector 0xf5) on CPU#0. Not pending!"));
	KEXPECT_TRUE(t, ktest_log_has(mark, "Spurious APIC interrupt (vector 0xFF) on CPU#0, should never happen."));
}

} // namespace

KTEST_SUITE(x86_traps,
	    KTEST_CASE(test_warning_reports_and_continues),
	    KTEST_CASE(test_warn_once_until_cleared),
	    KTEST_CASE(test_bug_table_records),
	    KTEST_CASE(test_decode_bug),
	    KTEST_CASE(test_fixup_efault_and_range),
	    KTEST_CASE(test_fixup_zero_padded_load),
	    KTEST_CASE(test_fixup_msr_safe),
	    KTEST_CASE(test_fixup_msr_unchecked),
	    KTEST_CASE(test_fixup_pop_segment),
	    KTEST_CASE(test_fixup_fault_and_uaccess),
	    KTEST_CASE(test_kernel_frame),
	    KTEST_CASE(test_bug_site_oopses),
	    KTEST_CASE(test_unexpected_exceptions_oops),
	    KTEST_CASE(test_page_fault_oops),
	    KTEST_CASE(test_spurious_vectors));
