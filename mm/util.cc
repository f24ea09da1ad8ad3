// Small helpers on kmalloc'd memory.
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/mman.h>
#include <omvek/bug.h>
#include <omvek/mm_types.h>
#include <omvek/percpu.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/vmalloc.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <asm/sections.h>

// Strings in the kernel's read-only data live as long as the kernel, so
// kstrdup_const hands them out without a copy.
static bool is_kernel_rodata(const void *p)
{
	return (const char *)p >= __start_rodata && (const char *)p < __end_rodata;
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	if (is_kernel_rodata(s))
		return s;
	size_t len = strlen(s) + 1;
	char *p = (char *)__kmalloc(len, gfp);
	if (p)
		memcpy(p, s, len);
	return p;
}

void kfree_const(const void *p)
{
	if (!is_kernel_rodata(p))
		kfree(p);
}

void *memdup_user_nul(const void *src, size_t len)
{
	char *p = (char *)__kmalloc(len + 1, GFP_KERNEL);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, (const void __user *)src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	p[len] = '\0';
	return p;
}

// ---- kmalloc with a vmalloc fallback ------------------------------------

void *kvmalloc_node(size_t size, gfp_t flags, int node)
{
	gfp_t kmalloc_flags = flags;
	// Above a page the slab attempt is only a cheap first try: vmalloc
	// serves what it cannot, and gives the no-fail guarantee itself.
	if (size > PAGE_SIZE) {
		kmalloc_flags |= __GFP_NOWARN;
		if (!(kmalloc_flags & __GFP_RETRY_MAYFAIL))
			kmalloc_flags |= __GFP_NORETRY;
		kmalloc_flags &= ~__GFP_NOFAIL;
	}
	void *ret = kmalloc_node(size, kmalloc_flags, node);
	if (ret || size <= PAGE_SIZE)
		return ret;
	if (!gfpflags_allow_blocking(flags))
		return nullptr;
	if (unlikely(size > (size_t)INT_MAX)) {
		WARN_ON_ONCE(!(flags & __GFP_NOWARN));
		return nullptr;
	}
	return __vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, flags, __PAGE_KERNEL, VM_ALLOW_HUGE_VMAP,
				    node, __builtin_return_address(0));
}

void kvfree(const void *p)
{
	if (is_vmalloc_addr(p))
		vfree(p);
	else
		kfree(p);
}

void kvfree_sensitive(const void *p, size_t len)
{
	if (ZERO_OR_NULL_PTR(p))
		return;
	// The barrier keeps the clearing from being dropped as a dead store.
	memset((void *)p, 0, len);
	asm volatile("" : : "r"(p) : "memory");
	kvfree(p);
}

void *kvrealloc(const void *p, size_t oldsize, size_t newsize, gfp_t flags)
{
	if (oldsize >= newsize)
		return (void *)p;
	void *n = kvmalloc_node(newsize, flags, NUMA_NO_NODE);
	if (!n)
		return nullptr;
	memcpy(n, p, oldsize);
	kvfree(p);
	return n;
}

// ---- overcommit --------------------------------------------------------

int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
unsigned long sysctl_admin_reserve_kbytes = 1ul << 13;
unsigned long sysctl_user_reserve_kbytes = 1ul << 17;

percpu_counter vm_committed_as;
s32 vm_committed_as_batch = 32;

void __init mmap_init(void)
{
	// Nothing can be accounted without it.
	if (percpu_counter_init(&vm_committed_as, 0, GFP_KERNEL))
		BUG();
}

// stand-in(mm): swap; no swap pages exist yet.
static unsigned long swap_pages(void) { return 0; }

void mm_compute_batch(int overcommit_policy)
{
	unsigned long cpus = max(num_present_cpus(), 1u);
	unsigned long ram = totalram_pages();
	u64 b = overcommit_policy == OVERCOMMIT_NEVER ? ram / cpus / 256 : ram / cpus / 4;
	b = min(b, (u64)INT_MAX);
	vm_committed_as_batch = (s32)max(max((u64)(2 * cpus), (u64)32), b);
}

unsigned long vm_commit_limit(void)
{
	unsigned long allowed;
	if (sysctl_overcommit_kbytes)
		allowed = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
	else
		allowed = (unsigned long)((u64)totalram_pages() * (unsigned int)sysctl_overcommit_ratio / 100);
	return allowed + swap_pages();
}

unsigned long vm_memory_committed(void)
{
	return (unsigned long)percpu_counter_sum_positive(&vm_committed_as);
}

static unsigned long mm_total_vm(mm_struct *mm)
{
	return mm->total_pages;
}

int __vm_enough_memory(mm_struct *mm, long pages, bool cap_sys_admin)
{
	vm_acct_memory(pages);
	if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS)
		return 0;
	if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
		if (pages <= 0 || (unsigned long)pages <= totalram_pages() + swap_pages())
			return 0;
	} else {
		long allowed = (long)vm_commit_limit();
		if (!cap_sys_admin)
			allowed -= (long)(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
		if (mm)
			allowed -= (long)min(mm_total_vm(mm) / 32, sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10));
		if (percpu_counter_read_positive(&vm_committed_as) < allowed)
			return 0;
	}
	if (printk_ratelimit())
		pr_warn("%s: pid: %d, comm: %s, not enough memory for the allocation\n", __func__, current->pid,
			current->comm);
	vm_unacct_memory(pages);
	return -ENOMEM;
}
