// Run-time changes of kernel code: writes through the private poking
// mapping, and the breakpoint protocol that changes instructions other
// processors may be executing at the same moment.
//
// Lock order: code_patch_mutex, then the poking address space's page-table
// lock. The int3 handler takes no lock; it holds a reference on
// patch_descriptor instead.
#include <omvek/kernel.h>
#include <omvek/init.h>
#include <omvek/mutex.h>
#include <omvek/bug.h>
#include <omvek/string.h>
#include <omvek/mm.h>
#include <omvek/gfp.h>
#include <omvek/mm_types.h>
#include <omvek/percpu.h>
#include <omvek/irqflags.h>
#include <omvek/spinlock.h>
#include <omvek/extable.h>
#include <omvek/notifier.h>
#include <omvek/panic.h>
#include <omvek/random.h>
#include <omvek/sched.h>
#include <omvek/smp.h>
#include <omvek/perf_event.h>
#include <omvek/test_hooks.h>
#include <asm/insn.h>
#include <asm/page_32.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/sections.h>
#include <asm/setup.h>
#include <asm/sync_core.h>
#include <asm/text-patching.h>
#include <asm/tlbflush.h>

DEFINE_MUTEX(code_patch_mutex);
text_poke_patch patch_descriptor;
mm_struct *patch_address_space;
unsigned long patch_window_address;

#ifdef OMVEK_TEST_HOOKS
text_poke_stats text_poke_counters;
#endif

// The poking window's two page-table entries (set up by poking_init).
static u64 *patch_window_pte;

// The patch queue: one page of sites, in ascending address order, guarded
// by code_patch_mutex.
static text_poke_site tp_vec[TP_VEC_MAX] __aligned(4096);
static unsigned int tp_vec_nr;

// Out of line, so that one warning covers every caller.
static noinline void lockdep_assert_patch_mutex(void)
{
	// stand-in(kernel/locking): lock-dependency tracking; a held mutex is
	// the most that can be checked without an owner record.
	WARN_ON_ONCE(!mutex_is_locked(&code_patch_mutex));
}

// ---- Writes through the poking address space ----------------------------------

static unsigned long offset_in_page(unsigned long addr)
{
	return addr & ~PAGE_MASK;
}

typedef void text_poke_f(void *dst, const void *src, size_t len);

static void text_poke_memcpy(void *dst, const void *src, size_t len)
{
	memcpy(dst, src, len);
}

static void text_poke_memset(void *dst, const void *src, size_t len)
{
	int c = *(const int *)src;
	memset(dst, c, len);
}

// The page behind a kernel address other than core text, found through the
// kernel's page tables (the fixed maps and, once it exists, the vmalloc
// area live in them).
// stand-in(mm): vmalloc_to_page, which will do this walk for the vmalloc area.
static page *kernel_address_to_page(unsigned long addr)
{
	if (addr < __PAGE_OFFSET)
		return nullptr;
	u64 pgd = init_mm.page_dir[addr >> PGDIR_SHIFT];
	if (!(pgd & _PAGE_PRESENT))
		return nullptr;
	const u64 *pmd = (const u64 *)__va((unsigned long)(pgd & PTE_PFN_MASK));
	u64 pmdv = pmd[(addr >> PMD_SHIFT) & (PTRS_PER_PMD - 1)];
	if (!(pmdv & _PAGE_PRESENT))
		return nullptr;
	unsigned long pfn;
	if (pmdv & _PAGE_PSE) {
		pfn = (unsigned long)((pmdv & PMD_PFN_MASK_2M) >> PAGE_SHIFT) +
		      ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
	} else {
		const u64 *pte = (const u64 *)__va((unsigned long)(pmdv & PTE_PFN_MASK));
		u64 ptev = pte[(addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)];
		if (!(ptev & _PAGE_PRESENT))
			return nullptr;
		pfn = (unsigned long)((ptev & PTE_PFN_MASK) >> PAGE_SHIFT);
	}
	return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
}

static page *text_page(unsigned long addr)
{
	if (core_kernel_text(addr)) {
		page *p = virt_to_page((void *)addr);
		// The kernel image was never handed to the page allocator.
		WARN_ON(!PageReserved(p));
		return p;
	}
	return kernel_address_to_page(addr);
}

// Hardware breakpoints set on the code being written must not fire on the
// write.
// stand-in(arch/x86/kernel): the per-processor DR7 copy kept by the breakpoint
// code; until it exists the registers themselves are read and restored.
struct saved_debugregs {
	unsigned long dr[4];
	unsigned long dr7;
};

#define DR7_GLOBAL_ENABLE_MASK 0xaaul

static bool hw_breakpoint_disable(saved_debugregs *s)
{
	__asm__ __volatile__("movl %%dr7, %0" : "=r"(s->dr7));
	if (!(s->dr7 & DR7_GLOBAL_ENABLE_MASK))
		return false;
	__asm__ __volatile__("movl %%dr0, %0" : "=r"(s->dr[0]));
	__asm__ __volatile__("movl %%dr1, %0" : "=r"(s->dr[1]));
	__asm__ __volatile__("movl %%dr2, %0" : "=r"(s->dr[2]));
	__asm__ __volatile__("movl %%dr3, %0" : "=r"(s->dr[3]));
	unsigned long zero = 0;
	__asm__ __volatile__("movl %0, %%dr7" : : "r"(zero));
	__asm__ __volatile__("movl %0, %%dr0" : : "r"(zero));
	__asm__ __volatile__("movl %0, %%dr1" : : "r"(zero));
	__asm__ __volatile__("movl %0, %%dr2" : : "r"(zero));
	__asm__ __volatile__("movl %0, %%dr3" : : "r"(zero));
	return true;
}

static void hw_breakpoint_restore(const saved_debugregs *s)
{
	__asm__ __volatile__("movl %0, %%dr0" : : "r"(s->dr[0]));
	__asm__ __volatile__("movl %0, %%dr1" : : "r"(s->dr[1]));
	__asm__ __volatile__("movl %0, %%dr2" : : "r"(s->dr[2]));
	__asm__ __volatile__("movl %0, %%dr3" : : "r"(s->dr[3]));
	__asm__ __volatile__("movl %0, %%dr7" : : "r"(s->dr7));
}

// One write of at most two pages: map the page(s) behind addr writable at
// the poking address of the private address space, which no other
// processor has loaded, write there and unmap. The kernel's own mapping of
// the code is never written, so it may be read-only.
static void *__text_poke(text_poke_f *func, void *addr, const void *src, size_t len)
{
	unsigned long start = (unsigned long)addr;
	bool cross_page_boundary = offset_in_page(start) + len > PAGE_SIZE;

	// Before the hand-over the page records do not tell what they map.
	BUG_ON(!after_bootmem);
	BUG_ON(!patch_address_space || offset_in_page(start) + len > 2 * PAGE_SIZE);

	page *pages[2] = {text_page(start), nullptr};
	if (cross_page_boundary)
		pages[1] = text_page((start & PAGE_MASK) + PAGE_SIZE);
	BUG_ON(!pages[0] || (cross_page_boundary && !pages[1]));

	spinlock_t *ptl = &patch_address_space->table_lock;
	spin_lock(ptl);
	unsigned long flags;
	local_irq_save(flags);

	constexpr pteval_t prot = __PAGE_KERNEL & ~_PAGE_GLOBAL;
	set_pte_atomic_pae(&patch_window_pte[0], page_to_phys(pages[0]) | (prot & __supported_pte_mask));
	if (cross_page_boundary)
		set_pte_atomic_pae(&patch_window_pte[1],
				   page_to_phys(pages[1]) | (prot & __supported_pte_mask));

	unsigned int cpu = smp_processor_id();
	if (this_cpu_tlb_is_lazy())
		leave_mm(cpu);
	mm_struct *prev = this_cpu_loaded_mm();
	switch_mm_irqs_off(prev, patch_address_space, nullptr);
	saved_debugregs dbg;
	bool hw_bp = hw_breakpoint_disable(&dbg);

	func((u8 *)patch_window_address + offset_in_page(start), src, len);

	set_pte_atomic_pae(&patch_window_pte[0], 0);
	if (cross_page_boundary)
		set_pte_atomic_pae(&patch_window_pte[1], 0);
	switch_mm_irqs_off(patch_address_space, prev, nullptr);
	if (hw_bp)
		hw_breakpoint_restore(&dbg);
	flush_tlb_mm_range(patch_address_space, patch_window_address,
			   patch_window_address + (cross_page_boundary ? 2 : 1) * PAGE_SIZE, PAGE_SHIFT,
			   false);

	if constexpr (test_hooks)
		text_poke_counters.len[text_poke_counters.pokes++ % 4] = len;

	// The kernel's view must show exactly what was meant to be written.
	if (func == text_poke_memcpy)
		BUG_ON(memcmp(addr, src, len));

	local_irq_restore(flags);
	spin_unlock(ptl);
	return addr;
}

static bool overlaps_core_text(unsigned long start, size_t len)
{
	if (!len)
		return false;
	unsigned long last = start + len - 1;
	return core_kernel_text(start) || core_kernel_text(last) ||
	       (start < (unsigned long)_etext && last >= (unsigned long)_stext);
}

// The longest piece that starting at addr stays within two pages.
static size_t text_poke_piece(unsigned long addr, size_t left)
{
	return min(2 * PAGE_SIZE - offset_in_page(addr), left);
}

// Writes len bytes of code at addr (at most two pages' worth) through the
// poking mapping; returns addr. The caller holds code_patch_mutex, and the
// code must not be running elsewhere (else use the breakpoint protocol).
void *text_poke(void *addr, const void *opcode, size_t len)
{
	lockdep_assert_patch_mutex();
	return __text_poke(text_poke_memcpy, addr, opcode, len);
}

// text_poke for the kernel debugger, which has stopped every other
// processor and cannot take the mutex.
void *text_poke_kgdb(void *addr, const void *opcode, size_t len)
{
	return __text_poke(text_poke_memcpy, addr, opcode, len);
}

// Copies any amount of code in pieces that span at most two pages; returns
// addr, or null (after one warning) for core kernel text unless core_ok.
// The caller holds code_patch_mutex.
void *text_poke_copy_locked(void *addr, const void *opcode, size_t len, bool core_ok)
{
	unsigned long start = (unsigned long)addr;
	if (WARN_ON_ONCE(!core_ok && overlaps_core_text(start, len)))
		return nullptr;
	for (size_t done = 0; done < len;) {
		size_t piece = text_poke_piece(start + done, len - done);
		__text_poke(text_poke_memcpy, (void *)(start + done), (const u8 *)opcode + done, piece);
		done += piece;
	}
	return addr;
}

// Copies code that nothing executes yet (a module being loaded, a new
// trampoline); takes code_patch_mutex; refuses core kernel text (null).
void *text_poke_copy(void *addr, const void *opcode, size_t len)
{
	mutex_guard g(&code_patch_mutex);
	return text_poke_copy_locked(addr, opcode, len, false);
}

// Fills len bytes at addr with c; takes code_patch_mutex; returns addr,
// or null (after one warning) for core kernel text.
void *text_poke_set(void *addr, int c, size_t len)
{
	unsigned long start = (unsigned long)addr;
	if (WARN_ON_ONCE(overlaps_core_text(start, len)))
		return nullptr;
	mutex_guard g(&code_patch_mutex);
	for (size_t done = 0; done < len;) {
		size_t piece = text_poke_piece(start + done, len - done);
		__text_poke(text_poke_memset, (void *)(start + done), &c, piece);
		done += piece;
	}
	return addr;
}

// ---- The breakpoint protocol ---------------------------------------------------

static void do_sync_core(void *info)
{
	(void)info;
	sync_core();
}

// Makes every online processor execute a serialising instruction, so that
// none still runs code fetched before the latest write; waits for all.
void text_poke_sync(void)
{
	if constexpr (test_hooks)
		text_poke_counters.syncs++;
	on_each_cpu(do_sync_core, nullptr, 1);
}

static void *text_poke_addr(const text_poke_site *tp)
{
	return _text + tp->rel_addr;
}

static bool is_jcc32(const insn *i)
{
	return i->opcode.bytes[0] == 0x0f && (i->opcode.bytes[1] & 0xf0) == 0x80;
}

// The first byte the site will hold at the end: a 6-byte conditional jump
// keeps only the bytes after its 0x0f in the record.
static u8 text_poke_op_first_byte(const text_poke_site *tp)
{
	return tp->len == JCC32_INSN_SIZE ? 0x0f : tp->text[0];
}

// The full new instruction of a site (up to 6 bytes).
static void text_poke_new_bytes(const text_poke_site *tp, u8 *buf)
{
	if (tp->len == JCC32_INSN_SIZE) {
		buf[0] = 0x0f;
		memcpy(buf + 1, tp->text, JCC32_INSN_SIZE - 1);
	} else {
		memcpy(buf, tp->text, tp->len);
	}
}

// Fills one site record: the new bytes, and the instruction that the int3
// handler emulates while the site is being rewritten (emulate, or the new
// instruction itself). Anything the handler could not emulate faithfully
// is a fatal bug of the caller.
void text_poke_loc_init(text_poke_site *tp, void *addr, const void *opcode, size_t len,
			const void *emulate)
{
	const u8 *op = (const u8 *)opcode;
	// A 6-byte site is always a conditional jump, kept without its 0x0f.
	unsigned int skip = len == JCC32_INSN_SIZE ? 1 : 0;
	BUG_ON(!len || len - skip > POKE_MAX_OPCODE_SIZE);
	BUG_ON(skip && op[0] != 0x0f);

	memset(tp, 0, sizeof(*tp));
	memcpy(tp->text, op + skip, len - skip);
	if (!emulate)
		emulate = opcode;

	insn i;
	int ret = insn_decode_kernel(&i, emulate);
	BUG_ON(ret < 0);

	tp->rel_addr = (s32)((unsigned long)addr - (unsigned long)_text);
	tp->len = (u8)len;
	tp->opcode = i.opcode.bytes[0];
	if (is_jcc32(&i))
		tp->opcode = i.opcode.bytes[1] - 0x10;

	switch (tp->opcode) {
	case RET_INSN_OPCODE:
	case JMP32_INSN_OPCODE:
	case JMP8_INSN_OPCODE:
		// A shorter instruction is padded with int3, which nothing may
		// reach.
		BUG_ON(i.length > len);
		for (size_t k = i.length; k < len; k++)
			BUG_ON(op[k] != INT3_INSN_OPCODE);
		break;
	default:
		BUG_ON(len != i.length);
		break;
	}

	switch (tp->opcode) {
	case INT3_INSN_OPCODE:
	case RET_INSN_OPCODE:
		break;
	case CALL_INSN_OPCODE:
	case JMP32_INSN_OPCODE:
	case JMP8_INSN_OPCODE:
	case 0x70 ... 0x7f:
		// The handler continues from the end of the whole site; a jump
		// padded with int3 bytes counts from its own end, so fold the
		// padding into the displacement.
		tp->disp = i.immediate.value - (s32)(len - i.length);
		break;
	default:
		// The NOPs this kernel emits stand for a jump to what follows.
		if (len == 2 && !memcmp(emulate, x86_nops[2], 2)) {
			tp->opcode = JMP8_INSN_OPCODE;
			tp->disp = 0;
			break;
		}
		if (len == 5 && !memcmp(emulate, x86_nops[5], 5)) {
			tp->opcode = JMP32_INSN_OPCODE;
			tp->disp = 0;
			break;
		}
		BUG();
	}
}

// Rewrites n sites that other processors may be executing: int3 over the
// first bytes, then the tails, then the first bytes, with every processor
// serialised between the rounds; a processor that meets an int3 meanwhile
// has the site's instruction emulated. The caller holds code_patch_mutex;
// tp stays in use until this returns.
void text_poke_bp_batch(text_poke_site *tp, unsigned int nr_entries)
{
	const u8 int3 = INT3_INSN_OPCODE;
	lockdep_assert_patch_mutex();
	if (!nr_entries)
		return;

	patch_descriptor.vec = tp;
	patch_descriptor.nr_entries = nr_entries;
	// Handlers only look at vec and nr_entries once they see this.
	atomic_set_release(&patch_descriptor.refs, 1);
	cond_resched();

	// Round 1: the breakpoints.
	for (unsigned int k = 0; k < nr_entries; k++) {
		tp[k].old = *(u8 *)text_poke_addr(&tp[k]);
		text_poke(text_poke_addr(&tp[k]), &int3, INT3_INSN_SIZE);
	}
	text_poke_sync();

	// Round 2: everything behind the breakpoints.
	unsigned int written = 0;
	for (unsigned int k = 0; k < nr_entries; k++) {
		unsigned int len = tp[k].len;
		if (len <= INT3_INSN_SIZE)
			continue;
		u8 *addr = (u8 *)text_poke_addr(&tp[k]);
		u8 old[JCC32_INSN_SIZE], now[JCC32_INSN_SIZE];
		old[0] = tp[k].old;
		memcpy(old + 1, addr + 1, len - 1);
		text_poke_new_bytes(&tp[k], now);
		text_poke(addr + 1, now + 1, len - 1);
		perf_event_text_poke(addr, old, len, now, len);
		written++;
	}
	if (written)
		text_poke_sync();

	// Round 3: the first bytes, unless the new text itself is an int3.
	written = 0;
	for (unsigned int k = 0; k < nr_entries; k++) {
		u8 first = text_poke_op_first_byte(&tp[k]);
		if (first == INT3_INSN_OPCODE)
			continue;
		text_poke(text_poke_addr(&tp[k]), &first, 1);
		written++;
	}
	if (written)
		text_poke_sync();

	// The records may be reused only when no handler still reads them.
	if (atomic_fetch_sub_release(1, &patch_descriptor.refs) != 1) {
		while (atomic_read_acquire(&patch_descriptor.refs))
			cpu_relax();
	}
}

// The handler's bisection needs the queue in ascending order; a null
// address (from text_poke_finish) always flushes.
static bool tp_order_fail(void *addr)
{
	if (!tp_vec_nr)
		return false;
	if (!addr)
		return true;
	return addr < text_poke_addr(&tp_vec[tp_vec_nr - 1]);
}

static void text_poke_flush(void *addr)
{
	if (tp_vec_nr == TP_VEC_MAX || tp_order_fail(addr)) {
		text_poke_bp_batch(tp_vec, tp_vec_nr);
		tp_vec_nr = 0;
	}
}

// Queues one site for the next batch (applied by text_poke_finish, or
// earlier when the queue is full or addresses stop ascending). The caller
// holds code_patch_mutex.
void text_poke_queue(void *addr, const void *opcode, size_t len, const void *emulate)
{
	lockdep_assert_patch_mutex();
	text_poke_flush(addr);
	text_poke_loc_init(&tp_vec[tp_vec_nr++], addr, opcode, len, emulate);
}

// Rewrites one site at once through the breakpoint protocol. The caller
// holds code_patch_mutex.
void text_poke_bp(void *addr, const void *opcode, size_t len, const void *emulate)
{
	text_poke_site tp;
	text_poke_loc_init(&tp, addr, opcode, len, emulate);
	text_poke_bp_batch(&tp, 1);
}

// Applies whatever text_poke_queue has collected.
void text_poke_finish(void)
{
	lockdep_assert_patch_mutex();
	text_poke_flush(nullptr);
}

// ---- The int3 handler ----------------------------------------------------------

static const text_poke_site *find_site(const text_poke_site *vec, unsigned int nr, long key)
{
	if (nr == 1)
		return vec[0].rel_addr == key ? &vec[0] : nullptr;
	unsigned int lo = 0, hi = nr;
	while (lo < hi) {
		unsigned int mid = lo + (hi - lo) / 2;
		if (key < vec[mid].rel_addr)
			hi = mid;
		else if (key > vec[mid].rel_addr)
			lo = mid + 1;
		else
			return &vec[mid];
	}
	return nullptr;
}

// Called first for every int3: when the trap is on a site of the batch in
// progress, emulates the instruction being installed there and returns 1;
// otherwise returns 0 and the trap is handled as usual.
int poke_int3_handler(entry_register_frame *regs)
{
	if (user_mode(regs))
		return 0;

	// Only a batch in progress may be used: never revive a count of 0.
	int refs = atomic_read(&patch_descriptor.refs);
	do {
		if (!refs)
			return 0;
	} while (!atomic_try_cmpxchg_acquire(&patch_descriptor.refs, &refs, refs + 1));

	int ret = 0;
	unsigned long ip = regs->ip - INT3_INSN_SIZE;
	const text_poke_site *tp = find_site(patch_descriptor.vec, patch_descriptor.nr_entries,
					     (long)(ip - (unsigned long)_text));
	if (!tp)
		goto out;

	{
		unsigned long next = ip + tp->len;
		switch (tp->opcode) {
		case INT3_INSN_OPCODE:
			// The new text is a breakpoint of its own: not ours.
			goto out;
		case RET_INSN_OPCODE:
			int3_emulate_ret(regs);
			break;
		case CALL_INSN_OPCODE:
			int3_emulate_call(regs, next + tp->disp);
			break;
		case JMP32_INSN_OPCODE:
		case JMP8_INSN_OPCODE:
			int3_emulate_jmp(regs, next + tp->disp);
			break;
		case 0x70 ... 0x7f:
			int3_emulate_jcc(regs, tp->opcode & 0xf, next, (unsigned long)(long)tp->disp);
			break;
		default:
			BUG();
		}
	}
	ret = 1;
out:
	atomic_fetch_sub_release(1, &patch_descriptor.refs);
	return ret;
}

// ---- Start-up -------------------------------------------------------------------

static mm_struct patch_mm;

void __init poking_init(void)
{
	u64 *pgd = (u64 *)__get_free_page(GFP_KERNEL | __GFP_ZERO);
	u64 *pmd = (u64 *)__get_free_page(GFP_KERNEL | __GFP_ZERO);
	u64 *pte = (u64 *)__get_free_page(GFP_KERNEL | __GFP_ZERO);
	if (!pgd || !pmd || !pte)
		panic("poking_init: out of memory for the poking address space\n");

	// Anywhere in the user part above the usual mapping base, so that no
	// kernel address is ever shadowed; random, so that the writable view
	// of kernel code is not at a known place. Both pages of a write that
	// crosses a page boundary must lie in the one page table.
	constexpr unsigned long task_size = __PAGE_OFFSET;
	constexpr unsigned long unmapped_base = PAGE_ALIGN(task_size / 3);
	constexpr unsigned long range = task_size - unmapped_base - 3 * PAGE_SIZE;
	unsigned long addr = unmapped_base + (get_random_u32() & PAGE_MASK) % range;
	if (((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)) == PTRS_PER_PTE - 1)
		addr -= PAGE_SIZE;

	// The kernel quarter is the kernel's own middle directory, so kernel
	// code, data and stacks stay reachable while the window is in use.
	// Top-level entries take only the present bit.
	pgd[3] = init_mm.page_dir[3];
	pgd[addr >> PGDIR_SHIFT] = (u64)__pa(pmd) | _PAGE_PRESENT;
	pmd[(addr >> PMD_SHIFT) & (PTRS_PER_PMD - 1)] = (u64)__pa(pte) | _KERNPG_TABLE;

	patch_mm.page_dir = pgd;
	spin_lock_init(&patch_mm.table_lock);
	patch_window_pte = &pte[(addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)];
	patch_window_address = addr;
	patch_address_space = &patch_mm;
}

// The int3 self-test: a die-chain handler emulates a call at a known int3,
// as the patching handler does, to a function that marks the test as run.
// The site is a 5-byte stand-in for a call: if the handler only stepped
// over the int3 the mark would stay unset.
__asm__(".pushsection .init.text, \"ax\"\n"
	".type int3_selftest_call, @function\n"
	"int3_selftest_call:\n"
	"	pushl 4(%esp)\n"
	"int3_selftest_ip:\n"
	"	int3\n"
	"	.byte 0x8d, 0x74, 0x26, 0x00\n"
	"	addl $4, %esp\n"
	"	ret\n"
	".size int3_selftest_call, . - int3_selftest_call\n"
	".popsection\n");

extern "C" {
void int3_selftest_call(unsigned int *mark);
extern const u8 int3_selftest_ip[];
}

static __init __attribute__((used)) void int3_selftest_magic(unsigned int *mark)
{
	*mark = 1;
}

static __init int int3_exception_notify(notifier_block *nb, unsigned long val, void *data)
{
	(void)nb;
	die_args *args = (die_args *)data;
	entry_register_frame *regs = args->regs;
	if (val != DIE_INT3 || !regs || user_mode(regs))
		return NOTIFY_DONE;
	if (regs->ip - INT3_INSN_SIZE != (unsigned long)int3_selftest_ip)
		return NOTIFY_DONE;
	int3_emulate_call(regs, (unsigned long)int3_selftest_magic);
	return NOTIFY_STOP;
}

void __init int3_selftest(void)
{
	static notifier_block int3_exception_nb __initdata = {
		.notifier_call = int3_exception_notify,
		.next = nullptr,
		.priority = 0x7fffffff,
	};
	unsigned int mark = 0;

	BUG_ON(register_die_notifier(&int3_exception_nb));
	int3_selftest_call(&mark);
	BUG_ON(mark != 1);
	unregister_die_notifier(&int3_exception_nb);
}
