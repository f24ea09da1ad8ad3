// Small helpers on kmalloc'd memory.
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/mman.h>
#include <omvek/bug.h>
#include <omvek/mm_types.h>
#include <omvek/percpu.h>
#include <omvek/printk.h>
#include <omvek/random.h>
#include <omvek/sched.h>
#include <omvek/vmalloc.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <asm/sections.h>
#include <asm/switch_to.h>

// Strings in the kernel's read-only data live as long as the kernel, so
// kstrdup_const hands them out without a copy.
static bool is_kernel_rodata(const void *p)
{
	return (const char *)p >= __start_rodata && (const char *)p < __end_rodata;
}

char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strlen(s) + 1;
	char *p = (char *)__kmalloc(len, gfp);
	if (p)
		memcpy(p, s, len);
	return p;
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (is_kernel_rodata(s))
		return s;
	return kstrdup(s, gfp);
}

void kfree_const(const void *p)
{
	if (!is_kernel_rodata(p))
		kfree(p);
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strnlen(s, max);
	char *p = (char *)__kmalloc(len + 1, gfp);
	if (p) {
		memcpy(p, s, len);
		p[len] = '\0';
	}
	return p;
}

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = __kmalloc(len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}

char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
	if (!s)
		return nullptr;
	char *p = (char *)__kmalloc(len + 1, gfp);
	if (p) {
		memcpy(p, s, len);
		p[len] = '\0';
	}
	return p;
}

void *kvmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = kvmalloc_node(len, gfp, NUMA_NO_NODE);
	if (p)
		memcpy(p, src, len);
	return p;
}

void *memdup_user(const void *src, size_t len)
{
	void *p = __kmalloc(len, GFP_USER | __GFP_NOWARN);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, (const void __user *)src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

void *vmemdup_user(const void *src, size_t len)
{
	void *p = kvmalloc_node(len, GFP_USER, NUMA_NO_NODE);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, (const void __user *)src, len)) {
		kvfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

char *strndup_user(const char *s, long n)
{
	// The length counts the terminator; above n there is none within n.
	long length = strnlen_user((const char __user *)s, n);
	if (!length)
		return (char *)ERR_PTR(-EFAULT);
	if (length > n)
		return (char *)ERR_PTR(-EINVAL);
	char *p = (char *)memdup_user(s, (size_t)length);
	if (IS_ERR(p))
		return p;
	p[length - 1] = '\0';
	return p;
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

// ---- vmalloc'd arrays ---------------------------------------------------

void *__vmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return __vmalloc(bytes, flags);
}

void *vmalloc_array(size_t n, size_t size)
{
	return __vmalloc_array(n, size, GFP_KERNEL);
}

void *__vcalloc(size_t n, size_t size, gfp_t flags)
{
	return __vmalloc_array(n, size, flags | __GFP_ZERO);
}

void *vcalloc(size_t n, size_t size)
{
	return __vmalloc_array(n, size, GFP_KERNEL | __GFP_ZERO);
}

// ---- regions ------------------------------------------------------------

void vma_set_file(vm_area_struct *vma, file *f)
{
	get_file(f);
	file *old = vma->file;
	vma->file = f;
	if (old)
		fput(old);
}

bool vma_is_stack_for_current(vm_area_struct *vma)
{
	unsigned long sp = current_pt_regs()->sp;
	return vma->region_start <= sp && sp <= vma->region_end;
}

// ---- what an address is --------------------------------------------------

void mem_dump_obj(void *object)
{
	if (kmem_dump_obj(object))
		return;
	if (vmalloc_dump_obj(object))
		return;
	const char *type;
	if (is_vmalloc_addr(object))
		type = "vmalloc memory";
	else if (virt_addr_valid(object))
		type = "non-slab/vmalloc memory";
	else if (object == nullptr)
		type = "NULL pointer";
	else if (object == ZERO_SIZE_PTR)
		type = "zero-size pointer";
	else
		type = "non-paged memory";
	pr_cont(" %s\n", type);
}

unsigned long randomize_page(unsigned long start, unsigned long range)
{
	if (start & ~PAGE_MASK) {
		range -= PAGE_ALIGN(start) - start;
		start = PAGE_ALIGN(start);
	}
	if (start > ULONG_MAX - range)
		range = ULONG_MAX - start;
	range >>= PAGE_SHIFT;
	if (range == 0)
		return start;
	return start + ((unsigned long)get_random_u32() % range << PAGE_SHIFT);
}

unsigned long vm_mmap(file *f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flag,
		      unsigned long offset)
{
	if (offset + PAGE_ALIGN(len) < offset)
		return (unsigned long)-EINVAL;
	if (offset & ~PAGE_MASK)
		return (unsigned long)-EINVAL;
	return vm_mmap_pgoff(f, addr, len, prot, flag, offset >> PAGE_SHIFT);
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
