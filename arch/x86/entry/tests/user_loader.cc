// Loads an embedded static i386 ELF program into a bare user address space
// and runs it in a process of its own.
//
// stand-in(fs): program execution (exec with the ELF loader, the initial
// stack and the vDSO mapping); until it exists the test build starts its
// user programs here, from images linked into the kernel.
#include <omvek/delay.h>
#include <omvek/errno.h>
#include <omvek/irqflags.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <asm/ptrace.h>
#include <asm/switch_to.h>
#include <asm/tlbflush.h>
#include <asm/user_space.h>
#include <asm/vdso.h>
#include "user_loader.h"

namespace {

// The ELF records the loader reads (32-bit, little-endian).
struct elf32_ehdr {
	u8 ident[16];
	u16 type, machine;
	u32 version, entry, phoff, shoff, flags;
	u16 ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct elf32_phdr {
	u32 type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
static_assert(sizeof(elf32_ehdr) == 52 && sizeof(elf32_phdr) == 32);

constexpr u16 ET_EXEC = 2;
constexpr u16 EM_386 = 3;
constexpr u32 PT_LOAD = 1;

// The program's stack: the two pages below the top of user space; the vDSO
// sits a little lower, in the same page table.
constexpr unsigned long stack_top = 0xc0000000;
constexpr unsigned long stack_pages = 2;
constexpr unsigned long vdso_base = 0xbfff0000;

// Auxiliary-vector types.
constexpr unsigned long AT_NULL = 0, AT_PAGESZ = 6, AT_ENTRY = 9, AT_SYSINFO = 32, AT_SYSINFO_EHDR = 33;

// The kernel address of the page at user address addr, mapped on first use.
u8 *page_at(user_space *us, unsigned long addr)
{
	addr &= PAGE_MASK;
	for (unsigned int i = 0; i < us->npages; i++)
		if (us->addrs[i] == addr)
			return (u8 *)lowmem_page_address(us->pages[i]);
	return (u8 *)user_space_map(us, addr);
}

// Copies len bytes (or zeroes, with src null) to user address dst.
bool put_bytes(user_space *us, unsigned long dst, const u8 *src, unsigned long len)
{
	while (len) {
		u8 *k = page_at(us, dst);
		if (!k)
			return false;
		unsigned long n = min(len, PAGE_SIZE - (dst & ~PAGE_MASK));
		if (src) {
			memcpy(k + (dst & ~PAGE_MASK), src, n);
			src += n;
		}
		dst += n;
		len -= n;
	}
	return true;
}

bool put_word(user_space *us, unsigned long dst, u32 v)
{
	return put_bytes(us, dst, (const u8 *)&v, 4);
}

// The segments, the vDSO and the stack; the entry point, or 0.
unsigned long load_image(user_space *us, const user_program_image *prog, unsigned long *sp)
{
	unsigned long size = (unsigned long)(prog->end - prog->start);
	const elf32_ehdr *eh = (const elf32_ehdr *)prog->start;
	if (size < sizeof(*eh) || memcmp(eh->ident, "\x7f" "ELF\x01\x01", 6) || eh->type != ET_EXEC ||
	    eh->machine != EM_386 || eh->phentsize != sizeof(elf32_phdr) ||
	    eh->phoff + (unsigned long)eh->phnum * sizeof(elf32_phdr) > size)
		return 0;
	const elf32_phdr *ph = (const elf32_phdr *)(prog->start + eh->phoff);
	for (unsigned int i = 0; i < eh->phnum; i++) {
		if (ph[i].type != PT_LOAD)
			continue;
		if (ph[i].filesz > ph[i].memsz || ph[i].offset + ph[i].filesz > size ||
		    ph[i].vaddr + ph[i].memsz < ph[i].vaddr || ph[i].vaddr + ph[i].memsz > vdso_base)
			return 0;
		if (!put_bytes(us, ph[i].vaddr, prog->start + ph[i].offset, ph[i].filesz) ||
		    !put_bytes(us, ph[i].vaddr + ph[i].filesz, nullptr, ph[i].memsz - ph[i].filesz))
			return 0;
	}

	unsigned long vdso = 0;
	if (vdso_mapping_enabled) {
		if (!put_bytes(us, vdso_base, vdso_blob_32.data, vdso_blob_32.size))
			return 0;
		vdso = vdso_base;
	}
	us->mm.vdso = vdso;

	// argc, argv[0], a null, an empty environment, the auxiliary vector;
	// the name's bytes lie above them.
	if (!put_bytes(us, stack_top - stack_pages * PAGE_SIZE, nullptr, stack_pages * PAGE_SIZE))
		return 0;
	unsigned long len = strlen(prog->name) + 1;
	unsigned long name = (stack_top - 16 - len) & ~15ul;
	// Without a vDSO the two entries naming it are left out.
	u32 words[14] = {1, (u32)name, 0, 0, AT_PAGESZ, (u32)PAGE_SIZE, AT_ENTRY, eh->entry};
	unsigned int n = 8;
	if (vdso) {
		words[n++] = AT_SYSINFO;
		words[n++] = (u32)(vdso + vdso_blob_32.sym___kernel_vsyscall);
		words[n++] = AT_SYSINFO_EHDR;
		words[n++] = (u32)vdso;
	}
	words[n++] = AT_NULL;
	words[n++] = 0;
	unsigned long start = (name - sizeof(words)) & ~15ul;
	if (!put_bytes(us, name, (const u8 *)prog->name, len))
		return 0;
	for (unsigned int i = 0; i < n; i++)
		if (!put_word(us, start + 4 * i, words[i]))
			return 0;
	*sp = start;
	return eh->entry;
}

// The new process's first code: it takes the address space and returns,
// which sends it to user mode at the program's entry.
int enter_program(void *arg)
{
	user_program_handle *req = (user_program_handle *)arg;
	req->task = get_task_struct(current);
	strscpy(current->comm, req->prog->name, sizeof(current->comm));
	if (req->cpu >= 0 && cpu_online((unsigned int)req->cpu)) {
		// Bound to one processor, the next wake-up moves it there.
		{
			spin_lock_irqsave_guard g(&current->prio_lock);
			current->allowed_cpus = 1ul << req->cpu;
			current->effective_cpus = &current->allowed_cpus;
			current->allowed_count = 1;
		}
		msleep(1);
	}
	unsigned long sp = 0;
	unsigned long entry = load_image(req->us, req->prog, &sp);
	// An image that cannot be loaded ends the process with exit status
	// ENOEXEC, which its waiter reports.
	if (!entry)
		do_exit(ENOEXEC << 8);
	unsigned long flags;
	local_irq_save(flags);
	// The process's exit puts its use; the space itself stays with the
	// waiter, which frees it.
	mmget(&req->us->mm);
	current->mm = &req->us->mm;
	current->active_mm = &req->us->mm;
	switch_mm_irqs_off(nullptr, &req->us->mm, current);
	local_irq_restore(flags);
	req->started_on = (int)smp_processor_id();
	entry_register_frame *regs = task_pt_regs(current);
	memset(regs, 0, sizeof(*regs));
	start_thread(regs, entry, sp);
	return 0;
}

} // namespace

const user_program_image *user_program_find(const char *name)
{
	for (const user_program_image *p = user_program_images; p->name; p++)
		if (!strcmp(p->name, name))
			return p;
	return nullptr;
}

int user_program_start(const user_program_image *prog, user_program_handle *h, int cpu)
{
	*h = {prog, nullptr, nullptr, 0, cpu, -1};
	user_space *us = (user_space *)kzalloc(sizeof(*us), GFP_KERNEL);
	if (!us)
		return -ENOMEM;
	int err = user_space_init(us);
	if (err) {
		kfree(us);
		return err;
	}
	h->us = us;
	pid_t pid = user_mode_thread(enter_program, h, SIGCHLD);
	if (pid < 0) {
		user_space_destroy(us);
		kfree(us);
		return pid;
	}
	h->pid = pid;
	return 0;
}

int user_program_wait(user_program_handle *h, user_program_result *res)
{
	int status = 0;
	pid_t got;
	while ((got = kernel_wait(h->pid, &status)) == -ERESTARTSYS)
		schedule();
	// The space may go only once the process has left the processor for
	// the last time: its switch away loads another space.
	task_struct *p = h->task;
	while (READ_ONCE(p->run_state) != TASK_DEAD || READ_ONCE(p->running_now))
		schedule();
	res->status = status;
	put_task_struct(p);
	user_space_destroy(h->us);
	kfree(h->us);
	return got < 0 ? (int)got : 0;
}

int user_program_run(const user_program_image *prog, user_program_result *res)
{
	user_program_handle h;
	int err = user_program_start(prog, &h);
	return err ? err : user_program_wait(&h, res);
}
