// Hardened user copies: before kernel memory goes to or comes from user
// memory, the kernel side must lie inside one sensible object. A copy that
// strays over a stack frame's saved registers, past a slab object's user
// window, past a vmalloc area or page allocation, or into kernel text is
// an exploit in the making, and stops the kernel.
#include <omvek/usercopy.h>
#include <omvek/bug.h>
#include <omvek/init.h>
#include <omvek/kstrtox.h>
#include <omvek/mm.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/uaccess.h>
#include <omvek/vmalloc.h>
#include <asm/fixmap.h>
#include <asm/sections.h>
#include "slab.h"

#undef pr_fmt
#define pr_fmt(fmt) "usercopy: " fmt

// Where an object lies relative to the current task's stack.
enum stack_verdict {
	NOT_STACK = 0,	// elsewhere: the other checks decide
	GOOD_FRAME,	// inside one frame's locals and arguments
	GOOD_STACK,	// on the stack (no frames to check against)
	BAD_STACK,	// across a frame's saved registers or the stack's edge
};

// Walks the frame-pointer chain from this function's caller: an object
// below a frame's saved frame pointer must start above the saved frame
// pointer and return address of the frame before it.
static noinline stack_verdict check_stack_object(const void *obj, unsigned long len)
{
	const char *stack = (const char *)current->stack;
	const char *stackend = stack + THREAD_SIZE;
	const char *p = (const char *)obj;

	if (p + len <= stack || stackend <= p)
		return NOT_STACK;
	if (p < stack || stackend < p + len)
		return BAD_STACK;

	const char *oldframe = (const char *)__builtin_frame_address(0);
	const char *frame = *(const char *const *)oldframe;
	while (stack <= frame && frame < stackend) {
		if (p + len <= frame)
			return p >= oldframe + 2 * sizeof(void *) ? GOOD_FRAME : BAD_STACK;
		oldframe = frame;
		frame = *(const char *const *)frame;
	}
	return BAD_STACK;
}

void usercopy_abort(const char *name, const char *detail, bool to_user, unsigned long offset,
		    unsigned long len)
{
	pr_emerg("Kernel memory %s attempt detected %s %s%s%s%s (offset %lu, size %lu)!\n",
		 to_user ? "exposure" : "overwrite", to_user ? "from" : "to", name ? name : "unknown?!",
		 detail ? " '" : "", detail ? detail : "", detail ? "'" : "", offset, len);
	BUG();
}

void __copy_overflow(int size, unsigned long count)
{
	WARN(1, "Buffer overflow detected (%d < %lu)!\n", size, count);
}

static void check_bogus_address(unsigned long ptr, unsigned long n, bool to_user)
{
	if (ptr + (n - 1) < ptr)
		usercopy_abort("wrapped address", nullptr, to_user, 0, ptr + n);
	// The null pointer and the zero-size allocation.
	if (ptr <= 16)
		usercopy_abort("null address", nullptr, to_user, ptr, n);
}

static bool in_kmap_window(unsigned long addr)
{
	if (addr >= PKMAP_BASE && addr < PKMAP_BASE + PMD_SIZE)
		return true;
	return addr >= fix_to_virt(FIX_KMAP_END) && addr < fix_to_virt(FIX_KMAP_BEGIN) + PAGE_SIZE;
}

static void check_heap_object(const void *ptr, unsigned long n, bool to_user)
{
	unsigned long addr = (unsigned long)ptr;

	if (in_kmap_window(addr)) {
		unsigned long offset = addr & ~PAGE_MASK;
		if (n > PAGE_SIZE - offset)
			usercopy_abort("kmap", nullptr, to_user, offset, n);
		return;
	}

	// The area lookup takes the vmalloc lock, which a caller with faults
	// disabled may be in no state to wait for.
	if (is_vmalloc_addr(ptr) && !pagefault_disabled()) {
		vmap_area *area = find_vmap_area(addr);
		if (!area)
			usercopy_abort("vmalloc", "no area", to_user, 0, n);
		if (n > area->va_end - addr)
			usercopy_abort("vmalloc", nullptr, to_user, addr - area->va_start, n);
		return;
	}

	if (!virt_addr_valid(ptr))
		return;
	page *head = virt_to_head_page_checked(ptr);
	if (!head)
		return;
	if (PageSlab(head)) {
		__check_heap_object(ptr, n, page_slab(head), to_user);
	} else if (PageHead(head)) {
		unsigned long size = PAGE_SIZE << compound_order(head);
		unsigned long offset = addr - (unsigned long)page_address(head);
		if (n > size - offset)
			usercopy_abort("page alloc", nullptr, to_user, offset, n);
	}
}

static void check_kernel_text_object(unsigned long ptr, unsigned long n, bool to_user)
{
	unsigned long textlow = (unsigned long)_stext;
	unsigned long texthigh = (unsigned long)_etext;

	if (ptr < texthigh && ptr + n > textlow)
		usercopy_abort("kernel text", nullptr, to_user, ptr - textlow, n);
}

// Off only by "hardened_usercopy=" with a false value; set once at start-up.
static bool enable_checks __initdata = true;
static bool bypass_usercopy_checks;

void __check_object_size(const void *ptr, unsigned long n, bool to_user)
{
	if (bypass_usercopy_checks || !n)
		return;

	check_bogus_address((unsigned long)ptr, n, to_user);

	switch (check_stack_object(ptr, n)) {
	case NOT_STACK:
		break;
	case GOOD_FRAME:
	case GOOD_STACK:
		return;
	default:
		usercopy_abort("process stack", nullptr, to_user,
			       (unsigned long)__builtin_frame_address(0) - (unsigned long)ptr, n);
	}

	check_heap_object(ptr, n, to_user);
	check_kernel_text_object((unsigned long)ptr, n, to_user);
}

static int __init parse_hardened_usercopy(char *str)
{
	if (kstrtobool(str, &enable_checks))
		pr_warn("Invalid option string for hardened_usercopy: '%s'\n", str);
	return 1;
}
__setup("hardened_usercopy=", parse_hardened_usercopy);

static int __init set_hardened_usercopy(void)
{
	if (!enable_checks)
		bypass_usercopy_checks = true;
	return 1;
}
late_initcall(set_hardened_usercopy);
