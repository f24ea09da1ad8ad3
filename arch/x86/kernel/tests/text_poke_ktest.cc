// Run-time code writes and the breakpoint protocol, on real code: the
// fixtures below are functions in kernel text that the cases rewrite and
// call, with real int3 traps standing for another processor arriving at a
// site in the middle of a batch.
#include <omvek/bug.h>
#include <omvek/gfp.h>
#include <omvek/kernel.h>
#include <omvek/ktest.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/mutex.h>
#include <omvek/notifier.h>
#include <omvek/panic.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <asm/fixmap.h>
#include <asm/page_32.h>
#include <asm/processor.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <asm/text-patching.h>
#include <asm/tlbflush.h>

extern "C" {

// Return address seen by tpk_call_b.
unsigned long tpk_seen_ret __used;

int tpk_ret42(void);
int tpk_call(void);
int tpk_jmp(void);
int tpk_j8(void);
int tpk_ret(void);
int tpk_pass(void);
int tpk_jcc(unsigned long flags);
extern u8 tpk_call_site[], tpk_call_a[], tpk_call_b[];
extern u8 tpk_jmp_site[], tpk_jmp_b[];
extern u8 tpk_j8_site[], tpk_j8_b[];
extern u8 tpk_ret_site[], tpk_pass_site[];
extern u8 tpk_jcc_site[], tpk_jcc_taken[];
extern u8 tpk_slots[];
extern u8 tpk_big[];
}

// The sites lie in ascending address order, as a batch needs them.
__asm__(".pushsection .text, \"ax\"\n"
	".p2align 4\n"
	"tpk_ret42:\n"
	"	movl $42, %eax\n"
	"	ret\n"

	// Calls a or, once rewritten, b; adds 10 to what came back.
	"tpk_call:\n"
	"tpk_call_site:\n"
	"	call tpk_call_a\n"
	"	addl $10, %eax\n"
	"	ret\n"
	"tpk_call_a:\n"
	"	movl $1, %eax\n"
	"	ret\n"
	"tpk_call_b:\n"
	"	movl (%esp), %edx\n"
	"	movl %edx, tpk_seen_ret\n"
	"	movl $2, %eax\n"
	"	ret\n"

	"tpk_jmp:\n"
	"tpk_jmp_site:\n"
	"	.byte 0xe9\n"
	"	.long tpk_jmp_a - (. + 4)\n"
	"tpk_jmp_a:\n"
	"	movl $1, %eax\n"
	"	ret\n"
	"tpk_jmp_b:\n"
	"	movl $2, %eax\n"
	"	ret\n"

	// A 5-byte NOP site that may become a short jump padded with int3.
	"tpk_j8:\n"
	"tpk_j8_site:\n"
	"	.byte 0x3e, 0x8d, 0x74, 0x26, 0x00\n"
	"	movl $1, %eax\n"
	"	ret\n"
	"tpk_j8_b:\n"
	"	movl $2, %eax\n"
	"	ret\n"

	"tpk_ret:\n"
	"	movl $7, %eax\n"
	"tpk_ret_site:\n"
	"	nop\n"
	"	movl $8, %eax\n"
	"	ret\n"

	"tpk_pass:\n"
	"tpk_pass_site:\n"
	"	nop\n"
	"	movl $5, %eax\n"
	"	ret\n"

	// Returns 1 when the jump at the site is taken with the given flags.
	"tpk_jcc:\n"
	"	pushfl\n"
	"	pushl 8(%esp)\n"
	"	popfl\n"
	"	movl $0, %eax\n"
	"tpk_jcc_site:\n"
	"	.byte 0x0f, 0x84\n"
	"	.long tpk_jcc_taken - (. + 4)\n"
	"	popfl\n"
	"	ret\n"
	"tpk_jcc_taken:\n"
	"	movl $1, %eax\n"
	"	popfl\n"
	"	ret\n"

	// Sites that are patched but never run.
	"tpk_slots:\n"
	"	.fill 4 * 8, 1, 0xcc\n"

	// 6000 bytes of text starting at page offset 0xf00.
	".p2align 12\n"
	"	.fill 0xf00, 1, 0xcc\n"
	"tpk_big:\n"
	"	.fill 6000, 1, 0xcc\n"
	".popsection\n");

namespace {

constexpr size_t big_len = 6000;
constexpr size_t slot_len = 8;

u8 *slot(unsigned int i)
{
	return tpk_slots + i * slot_len;
}

void restore_slots(void)
{
	u8 fill[4 * slot_len];
	memset(fill, 0xcc, sizeof(fill));
	mutex_guard g(&code_patch_mutex);
	text_poke(tpk_slots, fill, sizeof(fill));
}

// The poking window's entry in the private address space.
u64 patch_window_entry(unsigned long addr)
{
	u64 *pgd = patch_address_space->page_dir;
	u64 *pmd = (u64 *)__va((unsigned long)(pgd[addr >> PGDIR_SHIFT] & PTE_PFN_MASK));
	u64 *pte = (u64 *)__va((unsigned long)(pmd[(addr >> PMD_SHIFT) & 511] & PTE_PFN_MASK));
	return pte[(addr >> PAGE_SHIFT) & 511];
}

// ---- Writes through the poking window -------------------------------------------

void test_poking_address_space(ktest *t)
{
	KASSERT_TRUE(t, patch_address_space);
	unsigned long addr = patch_window_address;
	KEXPECT_TRUE(t, addr && addr < __PAGE_OFFSET && !(addr & ~PAGE_MASK));
	// Room for a write that crosses into the next page.
	KEXPECT_NE(t, (addr >> PAGE_SHIFT) & 511, 511);
	u64 *pgd = patch_address_space->page_dir;
	KEXPECT_EQ(t, (unsigned long)pgd & 31, 0);
	KEXPECT_EQ(t, pgd[3] & PTE_PFN_MASK, initial_page_table[3] & PTE_PFN_MASK);
	// Writable and user bits are reserved in PAE top-level entries: a CR3
	// load with them set faults.
	u64 top = pgd[addr >> PGDIR_SHIFT];
	KEXPECT_EQ(t, top & (_PAGE_PRESENT | _PAGE_RW | _PAGE_USER), _PAGE_PRESENT);
	KEXPECT_EQ(t, patch_window_entry(addr), 0);
}

void test_text_poke_live_code(ktest *t)
{
	KASSERT_EQ(t, tpk_ret42(), 42);
	unsigned long pokes = text_poke_counters.pokes;
	const u8 imm43[4] = {43, 0, 0, 0}, imm42[4] = {42, 0, 0, 0};
	{
		mutex_guard g(&code_patch_mutex);
		KEXPECT_EQ(t, text_poke((u8 *)tpk_ret42 + 1, imm43, 4), (u8 *)tpk_ret42 + 1);
	}
	KEXPECT_EQ(t, tpk_ret42(), 43);
	KEXPECT_EQ(t, text_poke_counters.pokes - pokes, 1);
	// Back in the kernel's address space, the window unmapped.
	KEXPECT_EQ(t, this_cpu_loaded_mm(), &init_mm);
	KEXPECT_EQ(t, native_read_cr3(), __pa(initial_page_table));
	KEXPECT_EQ(t, patch_window_entry(patch_window_address), 0);
	KEXPECT_EQ(t, patch_window_entry(patch_window_address + PAGE_SIZE), 0);

	mutex_guard g(&code_patch_mutex);
	text_poke((u8 *)tpk_ret42 + 1, imm42, 4);
	KEXPECT_EQ(t, tpk_ret42(), 42);
}

// The write must not go through the target's own mapping: two physically
// adjacent pages, mapped in swapped order behind two adjacent read-only
// fixed-map slots, take a write across the slots' boundary.
void test_text_poke_read_only_pages(ktest *t)
{
	u8 *pair = (u8 *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, 1);
	KASSERT_TRUE(t, pair);
	u8 *first = pair + PAGE_SIZE, *second = pair;
	unsigned long va = fix_to_virt(FIX_KMAP_END);
	const pteval_t ro = __PAGE_KERNEL & ~_PAGE_RW & ~_PAGE_GLOBAL;
	set_fixmap_pte(va, __pa(first) | ro);
	set_fixmap_pte(va + PAGE_SIZE, __pa(second) | ro);

	const u8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	u8 *at = (u8 *)va + PAGE_SIZE - 3;
	void *r = text_poke_kgdb(at, bytes, sizeof(bytes));
	KEXPECT_EQ(t, r, at);
	KEXPECT_EQ(t, memcmp(at, bytes, sizeof(bytes)), 0);
	KEXPECT_EQ(t, memcmp(first + PAGE_SIZE - 3, bytes, 3), 0);
	KEXPECT_EQ(t, memcmp(second, bytes + 3, 5), 0);
	KEXPECT_EQ(t, first[PAGE_SIZE - 4], 0);
	KEXPECT_EQ(t, second[5], 0);

	set_fixmap_pte(va, 0);
	set_fixmap_pte(va + PAGE_SIZE, 0);
	free_pages((unsigned long)pair, 1);
}

void test_text_poke_crosses_page(ktest *t)
{
	u8 *at = tpk_big + (PAGE_SIZE - 0xf00) - 2;	// 2 bytes before a page end
	const u8 bytes[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
	u8 undo[5];
	memset(undo, 0xcc, sizeof(undo));
	mutex_guard g(&code_patch_mutex);
	text_poke(at, bytes, sizeof(bytes));
	KEXPECT_EQ(t, memcmp(at, bytes, sizeof(bytes)), 0);
	KEXPECT_EQ(t, at[-1], 0xcc);
	KEXPECT_EQ(t, at[5], 0xcc);
	text_poke(at, undo, sizeof(undo));
}

void test_text_poke_copy_refuses_core_text(ktest *t)
{
	const u8 bytes[4] = {0x90, 0x90, 0x90, 0x90};
	unsigned int warns = warn_count_read();
	unsigned long pokes = text_poke_counters.pokes;
	KEXPECT_EQ(t, text_poke_copy(tpk_big, bytes, sizeof(bytes)), nullptr);
	KEXPECT_EQ(t, text_poke_copy((u8 *)tpk_ret42, bytes, 1), nullptr);
	// A range that only ends in the core text is core text too.
	KEXPECT_EQ(t, text_poke_copy((void *)((unsigned long)_stext - 2), bytes, sizeof(bytes)), nullptr);
	KEXPECT_EQ(t, text_poke_set(tpk_big, 0, 4), nullptr);
	KEXPECT_EQ(t, warn_count_read() - warns, 2);	// one per refusing function
	KEXPECT_EQ(t, text_poke_counters.pokes, pokes);
	KEXPECT_EQ(t, tpk_big[0], 0xcc);
	KEXPECT_EQ(t, tpk_ret42(), 42);
}

void test_text_poke_copy_locked_pieces(ktest *t)
{
	u8 *buf = (u8 *)kmalloc(big_len, GFP_KERNEL);
	KASSERT_TRUE(t, buf);
	for (size_t i = 0; i < big_len; i++)
		buf[i] = (u8)(i * 7 + 3);

	mutex_lock(&code_patch_mutex);
	unsigned long pokes = text_poke_counters.pokes;
	void *r = text_poke_copy_locked(tpk_big, buf, big_len, true);
	unsigned long n = text_poke_counters.pokes - pokes;
	size_t first = text_poke_counters.len[pokes % 4], second = text_poke_counters.len[(pokes + 1) % 4];
	mutex_unlock(&code_patch_mutex);

	KEXPECT_EQ(t, r, tpk_big);
	KEXPECT_EQ(t, n, 2);
	KEXPECT_EQ(t, first, 4352);
	KEXPECT_EQ(t, second, 1648);
	KEXPECT_EQ(t, memcmp(tpk_big, buf, big_len), 0);

	memset(buf, 0xcc, big_len);
	mutex_guard g(&code_patch_mutex);
	text_poke_copy_locked(tpk_big, buf, big_len, true);
	KEXPECT_EQ(t, memcmp(tpk_big, buf, big_len), 0);
	kfree(buf);
}

void test_text_poke_set_fills(ktest *t)
{
	u8 *buf = (u8 *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, 1);
	KASSERT_TRUE(t, buf);
	unsigned long pokes = text_poke_counters.pokes;
	KEXPECT_EQ(t, text_poke_set(buf + 0xf80, 0x5a, 0x100), buf + 0xf80);
	KEXPECT_EQ(t, text_poke_counters.pokes - pokes, 1);
	size_t bad = 0;
	for (size_t i = 0; i < 2 * PAGE_SIZE; i++)
		bad += buf[i] != (i >= 0xf80 && i < 0x1080 ? 0x5a : 0);
	KEXPECT_EQ(t, bad, 0);
	free_pages((unsigned long)buf, 1);
}

// ---- Site records ---------------------------------------------------------------

void test_loc_init_records(ktest *t)
{
	static const u8 nop5[5] = {0x3e, 0x8d, 0x74, 0x26, 0x00};
	static const struct {
		const char *what;
		u8 bytes[6];
		u8 len;
		const u8 *emulate;
		u8 opcode;
		s32 disp;
		u8 text[5];
	} cases[] = {
		{"jcc rel32", {0x0f, 0x85, 0x10, 0, 0, 0}, 6, nullptr, 0x75, 0x10, {0x85, 0x10, 0, 0, 0}},
		{"jcc rel8", {0x7c, 0xf0}, 2, nullptr, 0x7c, -16, {0x7c, 0xf0}},
		{"nop5", {0x3e, 0x8d, 0x74, 0x26, 0x00}, 5, nullptr, 0xe9, 0, {0x3e, 0x8d, 0x74, 0x26, 0}},
		{"nop2", {0x89, 0xf6}, 2, nullptr, 0xeb, 0, {0x89, 0xf6}},
		{"call", {0xe8, 0xfc, 0xff, 0xff, 0xff}, 5, nullptr, 0xe8, -4, {0xe8, 0xfc, 0xff, 0xff, 0xff}},
		{"jmp rel8", {0xeb, 0xfe}, 2, nullptr, 0xeb, -2, {0xeb, 0xfe}},
		// Counted from the end of the whole padded site.
		{"jmp rel8 + int3", {0xeb, 0x05, 0xcc, 0xcc, 0xcc}, 5, nullptr, 0xeb, 2,
		 {0xeb, 0x05, 0xcc, 0xcc, 0xcc}},
		{"ret + int3", {0xc3, 0xcc, 0xcc, 0xcc, 0xcc}, 5, nullptr, 0xc3, 0,
		 {0xc3, 0xcc, 0xcc, 0xcc, 0xcc}},
		{"int3", {0xcc}, 1, nullptr, 0xcc, 0, {0xcc}},
		{"int3 over nop5", {0xcc, 0x11, 0x22, 0x33, 0x44}, 5, nop5, 0xe9, 0,
		 {0xcc, 0x11, 0x22, 0x33, 0x44}},
	};
	for (const auto &c : cases) {
		text_poke_site tp;
		memset(&tp, 0x55, sizeof(tp));
		text_poke_loc_init(&tp, _text + 0x1234, c.bytes, c.len, c.emulate);
		bool ok = tp.rel_addr == 0x1234 && tp.len == c.len && tp.opcode == c.opcode &&
			  tp.disp == c.disp && !memcmp(tp.text, c.text, c.len == 6 ? 5 : c.len);
		if (!KEXPECT_TRUE(t, ok))
			ktest_fail(t, __FILE__, __LINE__, "%s: opcode %#x disp %d len %u", c.what,
				   tp.opcode, tp.disp, tp.len);
	}
}

// ---- The breakpoint protocol ----------------------------------------------------

void test_batch_sync_rounds(ktest *t)
{
	static const u8 nop5[5] = {0x3e, 0x8d, 0x74, 0x26, 0x00};
	static const u8 int3_head[5] = {0xcc, 0x11, 0x22, 0x33, 0x44};
	static const u8 int3[1] = {0xcc};
	static const u8 jmp_next[5] = {0xe9, 0, 0, 0, 0};
	static const struct {
		const char *what;
		const u8 *bytes;
		u8 len;
		const u8 *emulate;
		unsigned long syncs;
	} cases[] = {
		{"multi-byte, int3 first", int3_head, 5, nop5, 2},
		{"one-byte int3", int3, 1, nullptr, 1},
		{"multi-byte", jmp_next, 5, nullptr, 3},
	};
	for (const auto &c : cases) {
		text_poke_site tp[2];
		text_poke_loc_init(&tp[0], slot(0), c.bytes, c.len, c.emulate);
		text_poke_loc_init(&tp[1], slot(1), c.bytes, c.len, c.emulate);
		mutex_lock(&code_patch_mutex);
		unsigned long syncs = text_poke_counters.syncs;
		text_poke_bp_batch(tp, 2);
		syncs = text_poke_counters.syncs - syncs;
		mutex_unlock(&code_patch_mutex);
		if (!KEXPECT_EQ(t, syncs, c.syncs))
			ktest_fail(t, __FILE__, __LINE__, "%s", c.what);
		KEXPECT_EQ(t, memcmp(slot(0), c.bytes, c.len), 0);
		KEXPECT_EQ(t, memcmp(slot(1), c.bytes, c.len), 0);
		KEXPECT_EQ(t, tp[0].old, 0xcc);
		KEXPECT_EQ(t, atomic_read(&patch_descriptor.refs), 0);
		restore_slots();
	}
}

void test_queue_order(ktest *t)
{
	static const u8 jmp_next[5] = {0xe9, 0, 0, 0, 0};
	mutex_guard g(&code_patch_mutex);

	// Ascending: nothing happens before the finish.
	unsigned long syncs = text_poke_counters.syncs;
	text_poke_queue(slot(0), jmp_next, 5, nullptr);
	text_poke_queue(slot(1), jmp_next, 5, nullptr);
	KEXPECT_EQ(t, text_poke_counters.syncs, syncs);
	KEXPECT_EQ(t, slot(0)[0], 0xcc);
	text_poke_finish();
	KEXPECT_EQ(t, text_poke_counters.syncs - syncs, 3);
	KEXPECT_EQ(t, memcmp(slot(0), jmp_next, 5), 0);
	KEXPECT_EQ(t, memcmp(slot(1), jmp_next, 5), 0);

	u8 fill[4 * slot_len];
	memset(fill, 0xcc, sizeof(fill));
	text_poke(tpk_slots, fill, sizeof(fill));

	// A lower address flushes what was queued first.
	syncs = text_poke_counters.syncs;
	text_poke_queue(slot(3), jmp_next, 5, nullptr);
	text_poke_queue(slot(2), jmp_next, 5, nullptr);
	KEXPECT_EQ(t, text_poke_counters.syncs - syncs, 3);
	KEXPECT_EQ(t, memcmp(slot(3), jmp_next, 5), 0);
	KEXPECT_EQ(t, slot(2)[0], 0xcc);
	text_poke_finish();
	KEXPECT_EQ(t, text_poke_counters.syncs - syncs, 6);
	KEXPECT_EQ(t, memcmp(slot(2), jmp_next, 5), 0);
	// Finishing an empty queue does nothing.
	text_poke_finish();
	KEXPECT_EQ(t, text_poke_counters.syncs - syncs, 6);

	text_poke(tpk_slots, fill, sizeof(fill));
}

// Sites armed as round 1 of a batch leaves them: the descriptor published
// and an int3 over each first byte. An int3 the handler does not take is
// caught here; a site it should have emulated gets its old byte back and
// runs as before, so that a fault shows as a wrong result, not a crash.
struct armed {
	text_poke_site *vec;
	unsigned int nr;
	int passed_on;
	unsigned long passed_ip;
	notifier_block nb;
};
armed arm_state;

int catch_int3(notifier_block *nb, unsigned long val, void *data)
{
	armed *a = container_of(nb, armed, nb);
	entry_register_frame *regs = ((die_args *)data)->regs;
	if (val != DIE_INT3 || !regs || user_mode(regs))
		return NOTIFY_DONE;
	unsigned long ip = regs->ip - 1;
	for (unsigned int i = 0; i < a->nr; i++) {
		u8 *site = (u8 *)_text + a->vec[i].rel_addr;
		if ((unsigned long)site != ip)
			continue;
		a->passed_on++;
		a->passed_ip = ip;
		if (a->vec[i].opcode != INT3_INSN_OPCODE) {
			text_poke_kgdb(site, &a->vec[i].old, 1);
			regs->ip = ip;
		}
		return NOTIFY_STOP;
	}
	return NOTIFY_DONE;
}

void arm(text_poke_site *vec, unsigned int nr)
{
	static const u8 int3 = INT3_INSN_OPCODE;
	arm_state = {};
	arm_state.vec = vec;
	arm_state.nr = nr;
	arm_state.nb.notifier_call = catch_int3;
	register_die_notifier(&arm_state.nb);
	mutex_lock(&code_patch_mutex);
	patch_descriptor.vec = vec;
	patch_descriptor.nr_entries = nr;
	atomic_set_release(&patch_descriptor.refs, 1);
	for (unsigned int i = 0; i < nr; i++) {
		u8 *site = (u8 *)_text + vec[i].rel_addr;
		vec[i].old = *site;
		text_poke(site, &int3, 1);
	}
}

void disarm(void)
{
	for (unsigned int i = 0; i < arm_state.nr; i++)
		text_poke((u8 *)_text + arm_state.vec[i].rel_addr, &arm_state.vec[i].old, 1);
	atomic_set(&patch_descriptor.refs, 0);
	mutex_unlock(&code_patch_mutex);
	unregister_die_notifier(&arm_state.nb);
}

void rel32(u8 *b, const u8 *site, unsigned int len, const u8 *target)
{
	s32 d = (s32)(target - (site + len));
	memcpy(b, &d, 4);
}

void test_int3_emulation(ktest *t)
{
	u8 call[5] = {0xe8}, jmp[5] = {0xe9};
	rel32(call + 1, tpk_call_site, 5, tpk_call_b);
	rel32(jmp + 1, tpk_jmp_site, 5, tpk_jmp_b);
	const u8 j8[5] = {0xeb, (u8)(tpk_j8_b - (tpk_j8_site + 2)), 0xcc, 0xcc, 0xcc};
	const u8 ret[1] = {0xc3}, int3[1] = {0xcc};

	// Several sites, so that the handler has to search.
	text_poke_site vec[5];
	text_poke_loc_init(&vec[0], tpk_call_site, call, 5, nullptr);
	text_poke_loc_init(&vec[1], tpk_jmp_site, jmp, 5, nullptr);
	text_poke_loc_init(&vec[2], tpk_j8_site, j8, 5, nullptr);
	text_poke_loc_init(&vec[3], tpk_ret_site, ret, 1, nullptr);
	text_poke_loc_init(&vec[4], tpk_pass_site, int3, 1, nullptr);

	KASSERT_EQ(t, tpk_call(), 11);
	arm(vec, 5);
	tpk_seen_ret = 0;
	int r_call = tpk_call();
	unsigned long seen_ret = tpk_seen_ret;
	int r_jmp = tpk_jmp(), r_j8 = tpk_j8(), r_ret = tpk_ret();
	int caught = arm_state.passed_on;
	int r_pass = tpk_pass();
	int passed = arm_state.passed_on - caught;
	unsigned long passed_ip = arm_state.passed_ip;
	int refs = atomic_read(&patch_descriptor.refs);
	disarm();

	KEXPECT_EQ(t, caught, 0);
	KEXPECT_EQ(t, r_call, 12);
	KEXPECT_EQ(t, seen_ret, (unsigned long)tpk_call_site + 5);
	KEXPECT_EQ(t, r_jmp, 2);
	KEXPECT_EQ(t, r_j8, 2);
	KEXPECT_EQ(t, r_ret, 7);
	// New text that is itself an int3 goes on to the ordinary handling.
	KEXPECT_EQ(t, passed, 1);
	KEXPECT_EQ(t, passed_ip, (unsigned long)tpk_pass_site);
	KEXPECT_EQ(t, r_pass, 5);
	KEXPECT_EQ(t, refs, 1);

	// After the batch the same int3 is nobody's: the original code is back.
	KEXPECT_EQ(t, tpk_call(), 11);
	KEXPECT_EQ(t, tpk_jmp(), 1);
	KEXPECT_EQ(t, tpk_ret(), 8);
}

void test_int3_nop_emulation(ktest *t)
{
	static const u8 nop5[5] = {0x3e, 0x8d, 0x74, 0x26, 0x00};
	text_poke_site tp;
	text_poke_loc_init(&tp, tpk_j8_site, nop5, 5, nullptr);
	arm(&tp, 1);
	int r = tpk_j8();
	int caught = arm_state.passed_on;
	disarm();
	KEXPECT_EQ(t, caught, 0);
	KEXPECT_EQ(t, r, 1);
}

// Frames the handler must leave alone: no batch, user mode, an int3 that
// is no site (below, between and above the sites of a batch).
void test_int3_handler_declines(ktest *t)
{
	static const u8 ret[1] = {0xc3};
	text_poke_site vec[3];
	text_poke_loc_init(&vec[0], tpk_ret_site, ret, 1, nullptr);
	text_poke_loc_init(&vec[1], tpk_ret_site + 2, ret, 1, nullptr);
	text_poke_loc_init(&vec[2], tpk_ret_site + 4, ret, 1, nullptr);
	entry_register_frame regs = {};
	regs.cs = 0x60;	// kernel code
	regs.ip = (unsigned long)tpk_ret_site + 1;

	KEXPECT_EQ(t, poke_int3_handler(&regs), 0);
	patch_descriptor.vec = vec;
	patch_descriptor.nr_entries = 3;
	atomic_set_release(&patch_descriptor.refs, 1);
	regs.cs = 0x73;	// user code
	KEXPECT_EQ(t, poke_int3_handler(&regs), 0);
	regs.cs = 0x60;
	static const int offsets[] = {-1, 1, 3, 5};
	for (int off : offsets) {
		regs.ip = (unsigned long)tpk_ret_site + off + 1;
		KEXPECT_EQ(t, poke_int3_handler(&regs), 0);
		KEXPECT_EQ(t, regs.ip, (unsigned long)tpk_ret_site + off + 1);
	}
	KEXPECT_EQ(t, atomic_read(&patch_descriptor.refs), 1);
	atomic_set(&patch_descriptor.refs, 0);
}

// The start-up self-test passes (it stops the kernel otherwise) and leaves
// no handler behind: a later int3 there would not be emulated.
void test_int3_selftest(ktest *t)
{
	int3_selftest();
	KEXPECT_EQ(t, atomic_read(&patch_descriptor.refs), 0);
}

// A conditional jump emulated by the handler goes where the processor
// itself would send it, for every condition and flag combination.
void test_int3_jcc_matches_processor(ktest *t)
{
	static const unsigned long flag_bits[5] = {1ul << 0, 1ul << 2, 1ul << 6, 1ul << 7, 1ul << 11};
	u8 orig[6];
	memcpy(orig, tpk_jcc_site, 6);
	unsigned int mismatches = 0, taken = 0;

	for (unsigned int cc = 0; cc < 16; cc++) {
		u8 jcc[6] = {0x0f, (u8)(0x80 + cc)};
		rel32(jcc + 2, tpk_jcc_site, 6, tpk_jcc_taken);
		int native[32], emulated[32];

		{
			mutex_guard g(&code_patch_mutex);
			text_poke(tpk_jcc_site, jcc, 6);
		}
		for (unsigned int f = 0; f < 32; f++) {
			unsigned long flags = 0x2;
			for (unsigned int b = 0; b < 5; b++)
				if (f & (1u << b))
					flags |= flag_bits[b];
			native[f] = tpk_jcc(flags);
		}

		text_poke_site tp;
		text_poke_loc_init(&tp, tpk_jcc_site, jcc, 6, nullptr);
		arm(&tp, 1);
		for (unsigned int f = 0; f < 32; f++) {
			unsigned long flags = 0x2;
			for (unsigned int b = 0; b < 5; b++)
				if (f & (1u << b))
					flags |= flag_bits[b];
			emulated[f] = tpk_jcc(flags);
		}
		int caught = arm_state.passed_on;
		disarm();

		KEXPECT_EQ(t, caught, 0);
		for (unsigned int f = 0; f < 32; f++) {
			taken += native[f];
			if (native[f] != emulated[f]) {
				mismatches++;
				ktest_fail(t, __FILE__, __LINE__, "jcc %#x flags %#x: processor %d, emulated %d",
					   cc, f, native[f], emulated[f]);
			}
		}
	}
	KEXPECT_EQ(t, mismatches, 0);
	// A condition and its inverse together hold for all 32 combinations;
	// any other count means the fixture did not run with the flags given.
	KEXPECT_EQ(t, taken, 16 * 16);

	mutex_guard g(&code_patch_mutex);
	text_poke(tpk_jcc_site, orig, 6);
}

// text_poke_bp rewrites a live site end to end.
void test_text_poke_bp(ktest *t)
{
	u8 jmp[5] = {0xe9}, back[5] = {0xe9};
	rel32(jmp + 1, tpk_jmp_site, 5, tpk_jmp_b);
	memcpy(back, tpk_jmp_site, 5);
	KASSERT_EQ(t, tpk_jmp(), 1);
	mutex_guard g(&code_patch_mutex);
	unsigned long syncs = text_poke_counters.syncs;
	text_poke_bp(tpk_jmp_site, jmp, 5, nullptr);
	KEXPECT_EQ(t, text_poke_counters.syncs - syncs, 3);
	KEXPECT_EQ(t, tpk_jmp(), 2);
	text_poke_bp(tpk_jmp_site, back, 5, nullptr);
	KEXPECT_EQ(t, tpk_jmp(), 1);
}

} // namespace

KTEST_SUITE(text_poke,
	    KTEST_CASE(test_poking_address_space),
	    KTEST_CASE(test_text_poke_live_code),
	    KTEST_CASE(test_text_poke_read_only_pages),
	    KTEST_CASE(test_text_poke_crosses_page),
	    KTEST_CASE(test_text_poke_copy_refuses_core_text),
	    KTEST_CASE(test_text_poke_copy_locked_pieces),
	    KTEST_CASE(test_text_poke_set_fills),
	    KTEST_CASE(test_loc_init_records),
	    KTEST_CASE(test_batch_sync_rounds),
	    KTEST_CASE(test_queue_order),
	    KTEST_CASE(test_int3_emulation),
	    KTEST_CASE(test_int3_nop_emulation),
	    KTEST_CASE(test_int3_handler_declines),
	    KTEST_CASE(test_int3_selftest),
	    KTEST_CASE(test_int3_jcc_matches_processor),
	    KTEST_CASE(test_text_poke_bp));
