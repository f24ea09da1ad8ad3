// Where a new address space puts its mmap area: top-down below the stack
// gap, or bottom-up from a third of user space in the legacy layout, each
// shifted by a random number of pages when the task randomises.
//
// stand-in(kernel/sched): the task's personality (compatible layout and
// no-randomise); until tasks carry it none asks for the legacy layout and
// the randomise flag set at exec decides alone.
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/random.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <asm/cpufeature.h>
#include <asm/mmap.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>

int sysctl_legacy_va_layout;
int mmap_rnd_bits = 8;
unsigned long stack_guard_gap = 256ul << PAGE_SHIFT;

// The largest random shift of the stack top.
static constexpr unsigned long stack_max_random = 0x7ff000;
static constexpr unsigned long min_gap = 128ul << 20;
// Five sixths of user space.
static constexpr unsigned long max_gap = TASK_SIZE_MAX / 6 * 5;
static_assert(max_gap == 0xa0000000);

int randomize_va_space = 2;

static bool task_randomizes(void)
{
	return current->flags & PF_RANDOMIZE;
}

static bool task_wants_legacy_layout(void)
{
	return false;
}

unsigned long task_size_32bit(void)
{
	return TASK_SIZE_MAX;
}

unsigned long task_size_64bit(int full_addr_space)
{
	(void)full_addr_space;
	return TASK_SIZE_MAX;
}

unsigned long arch_mmap_rnd(void)
{
	if (!task_randomizes())
		return 0;
	unsigned long rnd = get_random_u32() & ((1ul << mmap_rnd_bits) - 1);
	return rnd << PAGE_SHIFT;
}

unsigned long randomize_stack_top(unsigned long stack_top)
{
	stack_top = PAGE_ALIGN(stack_top);
	if (task_randomizes())
		stack_top -= ((unsigned long)get_random_u32() << PAGE_SHIFT) & stack_max_random;
	return stack_top;
}

unsigned long arch_align_stack(unsigned long sp)
{
	if (randomize_va_space)
		sp -= (get_random_u32() & 0xffff) >> 3;
	return sp & ~0xful;
}

unsigned long mmap_base_topdown(unsigned long rnd, unsigned long stack_limit, bool randomize)
{
	unsigned long gap = stack_limit;
	unsigned long pad = stack_guard_gap + (randomize ? stack_max_random : 0);
	// An unlimited stack limit stays unlimited rather than wrapping.
	if (gap + pad > gap)
		gap += pad;
	gap = clamp(gap, min_gap, max_gap);
	return PAGE_ALIGN(TASK_SIZE_MAX - gap - rnd);
}

static unsigned long mmap_legacy_base(unsigned long rnd)
{
	return TASK_SIZE_MAX / 3 + rnd;
}

// The legacy layout searches bottom-up from mmap_legacy_base, the other
// top-down from mmap_base; mmap_base is the base in use.
void arch_pick_mmap_layout(mm_struct *mm, unsigned long stack_limit)
{
	unsigned long rnd = arch_mmap_rnd();
	bool legacy = sysctl_legacy_va_layout || task_wants_legacy_layout();
	mm->legacy_map_base = mmap_legacy_base(rnd);
	mm->map_base = legacy ? mm->legacy_map_base : mmap_base_topdown(rnd, stack_limit, task_randomizes());
	mm->get_area_fn = legacy ? arch_get_unmapped_area : arch_get_unmapped_area_topdown;
}

unsigned long get_mmap_base(int is_legacy)
{
	mm_struct *mm = current->mm ? current->mm : this_cpu_loaded_mm();
	return is_legacy ? mm->legacy_map_base : mm->map_base;
}

const char *arch_vma_name(vm_area_struct *vma)
{
	(void)vma;
	return nullptr;
}

bool mmap_address_hint_valid(unsigned long addr, unsigned long len)
{
	if (len > TASK_SIZE_MAX || addr > TASK_SIZE_MAX - len)
		return false;
	// Both ends on the same side of the user-space limit.
	return (addr < TASK_SIZE_MAX) == (addr + len <= TASK_SIZE_MAX);
}

unsigned long arch_max_swapfile_size(void)
{
	// stand-in(mm): the generic limit, the offset field of a swap entry.
	unsigned long pages = 1ul << 26;
	// A swap entry is a not-present entry whose inverted offset must not
	// name memory the processor's cache can address.
	if (boot_cpu_has_bug(bug_l1tf) && boot_cpu_data.cache_bits > 10) {
		unsigned long l1tf_limit = 1ul << (boot_cpu_data.cache_bits - 10);
		pages = min(pages, l1tf_limit);
	}
	return pages;
}
