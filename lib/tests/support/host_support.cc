// Hosted implementations of allocator, RCU, lock and log services for host
// unit tests. Built hosted (-m32 with the C library); the library code under
// test is linked from the same objects as the kernel.
#include "host_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ucontext.h>
#include <mutex>
#include <vector>

#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/rcupdate.h>
#include <omvek/spinlock.h>
#include <omvek/printk.h>
#include <omvek/bug.h>
#include <omvek/panic.h>
#include <asm/ptrace.h>

namespace {
long fail_countdown = -1;
unsigned long calls;
long live;
std::vector<rcu_head *> rcu_queue;
std::string log_text;
unsigned long warn_count;
std::recursive_mutex big_lock;

struct cache_standin {
	const char *name;
	unsigned int size, align, flags;
	void (*ctor)(void *);
	long live;
};

// Every allocation carries a small header so that kfree and ksize work.
struct alloc_header {
	size_t size;
	u32 magic;
	u32 pad;
};
constexpr u32 header_magic = 0x6b6d616c;

bool should_fail()
{
	calls++;
	if (fail_countdown < 0)
		return false;
	if (fail_countdown == 0) {
		fail_countdown = -1;
		return true;
	}
	fail_countdown--;
	return false;
}

void *raw_alloc(size_t size, gfp_t flags, size_t align)
{
	if (should_fail())
		return nullptr;
	size_t hdr = align > sizeof(alloc_header) ? align : sizeof(alloc_header);
	hdr = (hdr + 7) & ~size_t(7);
	char *base = (char *)aligned_alloc(align < 16 ? 16 : align, ((hdr + size + 15) / 16) * 16 + 16);
	if (!base)
		return nullptr;
	char *obj = base + hdr;
	alloc_header *h = (alloc_header *)obj - 1;
	h->size = size;
	h->magic = header_magic;
	h->pad = (u32)hdr;
	if (flags & __GFP_ZERO)
		std::memset(obj, 0, size);
	else
		std::memset(obj, 0x6b, size);
	live++;
	return obj;
}

void raw_free(const void *p)
{
	alloc_header *h = (alloc_header *)p - 1;
	if (h->magic != header_magic) {
		std::fprintf(stderr, "host kfree: %p was not allocated here\n", p);
		std::abort();
	}
	h->magic = 0;
	live--;
	std::free((char *)p - h->pad);
}
} // namespace

namespace host {
void fail_alloc_after(long n) { fail_countdown = n; }
unsigned long alloc_calls() { return calls; }
long live_objects() { return live; }
void reset_alloc_stats()
{
	calls = 0;
	fail_countdown = -1;
}
void rcu_flush()
{
	while (!rcu_queue.empty()) {
		std::vector<rcu_head *> q;
		q.swap(rcu_queue);
		for (rcu_head *h : q)
			h->func(h);
	}
}
unsigned long rcu_pending() { return rcu_queue.size(); }
const std::string &log() { return log_text; }
void clear_log() { log_text.clear(); }
unsigned long warnings() { return warn_count; }
void clear_warnings() { warn_count = 0; }
} // namespace host

void *__kmalloc(size_t size, gfp_t flags)
{
	if (!size)
		return ZERO_SIZE_PTR;
	return raw_alloc(size, flags, 8);
}
void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }

void kfree(const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return;
	raw_free(p);
}

size_t ksize(const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return 0;
	return ((alloc_header *)p - 1)->size;
}

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (!new_size) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	void *n = __kmalloc(new_size, flags);
	if (!n)
		return nullptr;
	if (!ZERO_OR_NULL_PTR(p)) {
		size_t old = ksize(p);
		std::memcpy(n, p, old < new_size ? old : new_size);
		kfree(p);
	}
	return n;
}

kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
			      unsigned int flags, void (*ctor)(void *))
{
	cache_standin *c = new cache_standin{name, size, align ? align : 8, flags, ctor, 0};
	return (kmem_cache *)c;
}

void kmem_cache_destroy(kmem_cache *s)
{
	cache_standin *c = (cache_standin *)s;
	if (!c)
		return;
	if (c->live) {
		std::fprintf(stderr, "host cache %s destroyed with %ld live objects\n", c->name, c->live);
		std::abort();
	}
	delete c;
}

void *kmem_cache_alloc(kmem_cache *s, gfp_t flags)
{
	cache_standin *c = (cache_standin *)s;
	void *p = raw_alloc(c->size, flags, c->align);
	if (p) {
		c->live++;
		if (c->ctor && !(flags & __GFP_ZERO))
			c->ctor(p);
	}
	return p;
}

void kmem_cache_free(kmem_cache *s, void *p)
{
	if (!p)
		return;
	((cache_standin *)s)->live--;
	raw_free(p);
}

int kmem_cache_alloc_bulk(kmem_cache *s, gfp_t flags, size_t size, void **p)
{
	for (size_t i = 0; i < size; i++) {
		p[i] = kmem_cache_alloc(s, flags);
		if (!p[i]) {
			kmem_cache_free_bulk(s, i, p);
			return 0;
		}
	}
	return (int)size;
}

void kmem_cache_free_bulk(kmem_cache *s, size_t size, void **p)
{
	for (size_t i = 0; i < size; i++)
		kmem_cache_free(s, p[i]);
}

void call_rcu(rcu_head *head, rcu_callback_t func)
{
	head->func = func;
	rcu_queue.push_back(head);
}
void synchronize_rcu(void) {}
void rcu_barrier(void) { host::rcu_flush(); }

static void kvfree_rcu_cb(rcu_head *head)
{
	// The object pointer was stashed in `next` by kvfree_call_rcu.
	kvfree((void *)head->next);
}
void kvfree_call_rcu(rcu_head *head, void *ptr)
{
	head->next = (rcu_head *)ptr;
	call_rcu(head, kvfree_rcu_cb);
}

void _raw_spin_lock(spinlock_t *lock) { big_lock.lock(); lock->val++; }
void _raw_spin_unlock(spinlock_t *lock) { lock->val--; big_lock.unlock(); }
int _raw_spin_trylock(spinlock_t *lock)
{
	if (!big_lock.try_lock())
		return 0;
	lock->val++;
	return 1;
}
void _raw_spin_lock_irq(spinlock_t *lock) { _raw_spin_lock(lock); }
void _raw_spin_unlock_irq(spinlock_t *lock) { _raw_spin_unlock(lock); }
unsigned long _raw_spin_lock_irqsave(spinlock_t *lock) { _raw_spin_lock(lock); return 0; }
void _raw_spin_unlock_irqrestore(spinlock_t *lock, unsigned long) { _raw_spin_unlock(lock); }
void _raw_spin_lock_bh(spinlock_t *lock) { _raw_spin_lock(lock); }
void _raw_spin_unlock_bh(spinlock_t *lock) { _raw_spin_unlock(lock); }
void _raw_read_lock(rwlock_t *) { big_lock.lock(); }
void _raw_read_unlock(rwlock_t *) { big_lock.unlock(); }
void _raw_write_lock(rwlock_t *) { big_lock.lock(); }
void _raw_write_unlock(rwlock_t *) { big_lock.unlock(); }
unsigned long _raw_read_lock_irqsave(rwlock_t *l) { _raw_read_lock(l); return 0; }
void _raw_read_unlock_irqrestore(rwlock_t *l, unsigned long) { _raw_read_unlock(l); }
unsigned long _raw_write_lock_irqsave(rwlock_t *l) { _raw_write_lock(l); return 0; }
void _raw_write_unlock_irqrestore(rwlock_t *l, unsigned long) { _raw_write_unlock(l); }

// The kernel's own formatter is linked into the test programs; the log
// stand-in formats through it so messages look as they will in the kernel.
// This one is used only while the kernel formatter is not linked in.
__attribute__((weak)) int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) noexcept
{
	int n = std::vsnprintf(buf, size, fmt, args);
	if (n < 0)
		return 0;
	return (size_t)n >= size ? (size ? (int)size - 1 : 0) : n;
}

int vprintk(const char *fmt, va_list args)
{
	char buf[1024];
	int n = vscnprintf(buf, sizeof(buf), fmt, args);
	log_text.append(buf, n);
	return n;
}

int _printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vprintk(fmt, ap);
	va_end(ap);
	return n;
}

void early_printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vprintk(fmt, ap);
	va_end(ap);
}

void __warn_printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vprintk(fmt, ap);
	va_end(ap);
}

// Warning and bug sites are trap instructions (ud2) with bug-table
// records, in library code as in the kernel. The test programs catch the
// trap and hand it to the library's report_bug, which finds the record and
// calls the warning report below; a warning resumes after the trap, a bug
// aborts the program.

bool is_valid_bugaddr(unsigned long addr)
{
	const unsigned char *p = (const unsigned char *)addr;
	return p[0] == 0x0f && p[1] == 0x0b;
}

void __warn(const char *file, int line, void *caller, unsigned taint, entry_register_frame *,
	    warn_args *args)
{
	warn_count++;
	char buf[256];
	std::snprintf(buf, sizeof(buf), "WARNING: at %p\n", caller);
	log_text += buf;
	if (args)
		vprintk(args->fmt, args->args);
}

namespace {

void bug_trap(int, siginfo_t *, void *ctx)
{
	ucontext_t *uc = (ucontext_t *)ctx;
	greg_t *gregs = uc->uc_mcontext.gregs;
	unsigned long ip = gregs[REG_EIP];
	unsigned long len = ((const unsigned char *)ip)[0] == 0x67 ? 3 : 2;

	entry_register_frame regs = {};
	regs.ax = gregs[REG_EAX];
	regs.bx = gregs[REG_EBX];
	regs.cx = gregs[REG_ECX];
	regs.dx = gregs[REG_EDX];
	regs.si = gregs[REG_ESI];
	regs.di = gregs[REG_EDI];
	regs.bp = gregs[REG_EBP];
	regs.sp = gregs[REG_ESP];
	regs.ip = ip;
	regs.flags = gregs[REG_EFL];
	regs.cs = gregs[REG_CS] & 0xffff;
	regs.ss = gregs[REG_SS] & 0xffff;
	regs.orig_ax = (unsigned long)-1;

	switch (is_valid_bugaddr(ip + len - 2) ? report_bug(ip + len - 2, &regs) : BUG_TRAP_TYPE_NONE) {
	case BUG_TRAP_TYPE_WARN:
		gregs[REG_EIP] = ip + len;
		return;
	case BUG_TRAP_TYPE_BUG:
		std::fprintf(stderr, "kernel BUG at %#lx\n", ip);
		std::abort();
	default:
		// Not a site: the program dies of the trap as it would have.
		signal(SIGILL, SIG_DFL);
		return;
	}
}

__attribute__((constructor)) void install_bug_trap(void)
{
	struct sigaction sa = {};
	sa.sa_sigaction = bug_trap;
	sa.sa_flags = SA_SIGINFO | SA_NODEFER;
	sigaction(SIGILL, &sa, nullptr);
}

} // namespace
