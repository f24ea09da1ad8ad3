// Page faults: the body of the page-fault exception.
//
// stand-in(mm): vmalloc page-directory synchronisation (every directory
// shares the kernel quarter's middle directory, so kernel entries never
// need copying) and the per-task page-fault-disable count.
// stand-in(arch/x86/entry/vdso): vDSO exception fix-ups.
#include <omvek/bug.h>
#include <omvek/extable.h>
#include <omvek/irqflags.h>
#include <omvek/kernel.h>
#include <omvek/panic.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/uaccess.h>
#include <omvek/mm.h>
#include <omvek/oom.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/ratelimit.h>
#include <omvek/preempt.h>
#include <omvek/cred.h>
#include <omvek/user_namespace.h>
#include <asm/cpufeature.h>
#include <asm/insn.h>
#include <asm/kdebug.h>
#include <asm/page_32.h>
#include <asm/setup.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/traps.h>

// Hardware error-code bits.
#define X86_PF_PROT 0x1
#define X86_PF_WRITE 0x2
#define X86_PF_USER 0x4
#define X86_PF_RSVD 0x8
#define X86_PF_INSTR 0x10
#define X86_PF_PK 0x20
#define X86_PF_SHSTK 0x40
#define X86_PF_SGX 0x8000

// PAE page-table entry bits.
#define PTE_PRESENT 0x1ull
#define PTE_RW 0x2ull
#define PTE_PSE 0x80ull
#define PTE_PROTNONE 0x100ull
#define PTE_NX (1ull << 63)
#define PTE_PFN_MASK 0x000ffffffffff000ull

#define X86_VENDOR_AMD 2


static u64 *pdpt_of_cr3(void)
{
	return (u64 *)__va(native_read_cr3() & ~0x1ful);
}

static bool entry_present(u64 e)
{
	return e & (PTE_PRESENT | PTE_PROTNONE);
}

// A not-present entry keeps its frame bits inverted.
static u64 entry_frame(u64 e)
{
	return (entry_present(e) ? e : ~e) & PTE_PFN_MASK;
}

// The entry that maps address: the 2 MiB middle entry or the page-table
// entry, or null when the walk ends early. Every table read lies in the
// direct map.
static u64 *lookup_address(unsigned long address, bool *large)
{
	u64 top = pdpt_of_cr3()[address >> 30];
	if (!(top & PTE_PRESENT) || (top & PTE_PFN_MASK) >> 12 >= max_pfn_mapped)
		return nullptr;
	u64 *pmd = (u64 *)__va((unsigned long)(top & PTE_PFN_MASK)) + ((address >> 21) & 511);
	*large = *pmd & PTE_PSE;
	if (*large)
		return pmd;
	if (!entry_present(*pmd) || (*pmd & PTE_PFN_MASK) >> 12 >= max_pfn_mapped)
		return nullptr;
	return (u64 *)__va((unsigned long)(*pmd & PTE_PFN_MASK)) + ((address >> 12) & 511);
}

bool fault_in_kernel_space(unsigned long address)
{
	return address > 0xbffffffful;
}

static void dump_pagetable(unsigned long address)
{
	u64 top = pdpt_of_cr3()[address >> 30];

	pr_info("*pdpt = %016Lx ", top & (PTE_PFN_MASK | 0x1 | 0x8 | 0x10 | 0x200 | 0x400 | 0x800));
	if ((top & PTE_PFN_MASK) >> 12 >= max_pfn_mapped)
		goto out;

	{
		u64 pmd = ((u64 *)__va((unsigned long)(top & PTE_PFN_MASK)))[(address >> 21) & 511];
		pr_cont("*pde = %0*Lx ", 16, pmd);
		if (!pmd || !entry_present(pmd) || (pmd & PTE_PSE) ||
		    entry_frame(pmd) >> 12 >= max_pfn_mapped)
			goto out;

		u64 pte = ((u64 *)__va((unsigned long)entry_frame(pmd)))[(address >> 12) & 511];
		pr_cont("*pte = %0*Lx ", 16, pte);
	}
out:
	pr_cont("\n");
}

struct desc_ptr32 {
	u16 size;
	u32 address;
} __packed;

static void show_ldttss(const desc_ptr32 *gdt, const char *name, u16 index)
{
	u32 offset = (index >> 3) * 8;
	u32 desc[2];

	if (index == 0) {
		pr_alert("%s: NULL\n", name);
		return;
	}
	if (offset + 8 >= gdt->size) {
		pr_alert("%s: 0x%hx -- out of bounds\n", name, index);
		return;
	}
	if (copy_from_kernel_nofault(desc, (const void *)(gdt->address + offset), sizeof(desc))) {
		pr_alert("%s: 0x%hx -- GDT entry is not readable\n", name, index);
		return;
	}
	unsigned long base = (desc[0] >> 16) | ((desc[1] & 0xff) << 16) | (desc[1] & 0xff000000);
	unsigned int limit = (desc[0] & 0xffff) | (desc[1] & 0x000f0000);
	pr_alert("%s: 0x%hx -- base=0x%lx limit=0x%x\n", name, index, base, limit);
}

static void show_fault_oops(entry_register_frame *regs, unsigned long error_code,
			    unsigned long address)
{
	if (error_code & X86_PF_INSTR) {
		bool large;
		u64 *e = lookup_address(address, &large);
		if (e && entry_present(*e) && (*e & PTE_NX))
			pr_crit("kernel tried to execute NX-protected page - exploit attempt? (uid: %d)\n",
				(int)from_kuid(&init_user_ns, current_uid()));
	}

	if (address < 4096 && !user_mode(regs))
		pr_alert("BUG: kernel NULL pointer dereference, address: %px\n", (void *)address);
	else
		pr_alert("BUG: unable to handle page fault for address: %px\n", (void *)address);

	pr_alert("#PF: %s %s in %s mode\n", (error_code & X86_PF_USER) ? "user" : "supervisor",
		 (error_code & X86_PF_INSTR) ? "instruction fetch"
		 : (error_code & X86_PF_WRITE) ? "write access"
					       : "read access",
		 user_mode(regs) ? "user" : "kernel");
	pr_alert("#PF: error_code(0x%04lx) - %s\n", error_code,
		 !(error_code & X86_PF_PROT) ? "not-present page"
		 : (error_code & X86_PF_RSVD) ? "reserved bit violation"
		 : (error_code & X86_PF_PK)   ? "protection keys violation"
					      : "permissions violation");

	// A supervisor access made on behalf of user code: the descriptor
	// tables are the likely culprits.
	if (!(error_code & X86_PF_USER) && user_mode(regs)) {
		desc_ptr32 idt, gdt;
		u16 ldtr, tr;

		__asm__ __volatile__("sidt %0" : "=m"(idt));
		__asm__ __volatile__("sgdt %0" : "=m"(gdt));
		pr_alert("IDT: 0x%lx (limit=0x%hx) GDT: 0x%lx (limit=0x%hx)\n", (unsigned long)idt.address,
			 idt.size, (unsigned long)gdt.address, gdt.size);
		__asm__ __volatile__("sldt %0" : "=rm"(ldtr));
		show_ldttss(&gdt, "LDTR", ldtr);
		__asm__ __volatile__("str %0" : "=rm"(tr));
		show_ldttss(&gdt, "TR", tr);
	}

	dump_pagetable(address);
}

static void page_fault_oops(entry_register_frame *regs, unsigned long error_code,
			    unsigned long address)
{
	// The EFI runtime hook has nothing to do in this configuration.
	unsigned long flags = oops_begin();
	int sig = SIGKILL;

	if (oops_may_print())
		show_fault_oops(regs, error_code, address);

	if (__die("Oops", regs, error_code))
		sig = 0;
	printk(KERN_DEFAULT "CR2: %016lx\n", address);
	oops_end(flags, regs, sig);
}

static void pgtable_bad(entry_register_frame *regs, unsigned long error_code,
			unsigned long address)
{
	unsigned long flags = oops_begin();
	int sig = SIGKILL;

	// stand-in(kernel/sched): the task's command name; the boot task stands
	// for it.
	pr_alert("%s: Corrupted page table at address %lx\n", "swapper/0", address);
	dump_pagetable(address);
	if (__die("Bad pagetable", regs, error_code))
		sig = 0;
	oops_end(flags, regs, sig);
}

// Old AMD processors report faults on prefetch instructions, which must
// be ignored.
static bool is_prefetch(entry_register_frame *regs, unsigned long error_code)
{
	if (boot_cpu_data.vendor != X86_VENDOR_AMD || boot_cpu_data.family != 0xf ||
	    boot_cpu_data.model >= 0x40 || (error_code & X86_PF_INSTR))
		return false;

	// stand-in(arch/x86/lib): reading user code (user-copy routines and
	// code segments with a base); only kernel code is scanned until they
	// exist.
	if (user_mode(regs))
		return false;

	const u8 *instr = (const u8 *)regs->ip;
	const u8 *max_instr = instr + MAX_INSN_SIZE;
	while (instr < max_instr) {
		u8 opcode;
		if (copy_from_kernel_nofault(&opcode, instr, 1))
			return false;
		instr++;

		unsigned int hi = opcode & 0xf0, lo = opcode & 0x0f;
		if ((hi == 0x20 || hi == 0x30) && (lo & 7) == 6)
			continue;	// segment override
		if (hi == 0x60 && lo >= 4 && lo <= 7)
			continue;	// FS/GS override, operand and address size
		if (opcode == 0xf0 || opcode == 0xf2 || opcode == 0xf3)
			continue;	// lock and repeat
		if (hi != 0x00)
			return false;

		u8 second;
		if (copy_from_kernel_nofault(&second, instr, 1))
			return false;
		return opcode == 0x0f && (second == 0x0d || second == 0x18);
	}
	return false;
}

static void kernelmode_fixup_or_oops(entry_register_frame *regs, unsigned long error_code,
				     unsigned long address)
{
	WARN_ON_ONCE(user_mode(regs));

	if (fixup_exception(regs, X86_TRAP_PF, error_code, address))
		return;
	if (is_prefetch(regs, error_code))
		return;
	page_fault_oops(regs, error_code, address);
}

static void set_fault_record(unsigned long error_code, unsigned long address)
{
	current->thread.trap_nr = X86_TRAP_PF;
	current->thread.error_code = error_code | X86_PF_USER;
	current->thread.cr2 = address;
}

static void show_signal_msg(entry_register_frame *regs, unsigned long error_code,
			    unsigned long address, task_struct *tsk)
{
	const char *loglvl = tsk->pid > 1 ? KERN_INFO : KERN_EMERG;
	if (!show_unhandled_signals || !unhandled_signal(tsk, SIGSEGV) || !__printk_ratelimit("show_signal_msg"))
		return;
	printk("%s%s[%d]: segfault at %lx ip %px sp %px error %lx", loglvl, tsk->comm, tsk->pid,
	       address, (void *)regs->ip, (void *)regs->sp, error_code);
	pr_cont(" likely on CPU %d", smp_processor_id());
	pr_cont("\n");
}

static void __bad_area_nosemaphore(entry_register_frame *regs, unsigned long error_code,
				   unsigned long address, int si_code)
{
	if (!user_mode(regs)) {
		kernelmode_fixup_or_oops(regs, error_code, address);
		return;
	}
	if (!(error_code & X86_PF_USER)) {
		page_fault_oops(regs, error_code, address);
		return;
	}
	local_irq_enable();
	if (is_prefetch(regs, error_code))
		return;
	// User code learns nothing about the kernel's page-table layout.
	if (address >= 0xc0000000ul)
		error_code |= X86_PF_PROT;
	show_signal_msg(regs, error_code, address, current);
	set_fault_record(error_code, address);
	force_sig_fault(SIGSEGV, si_code, (void __user *)address);
}

static void bad_area_nosemaphore(entry_register_frame *regs, unsigned long error_code,
				 unsigned long address)
{
	__bad_area_nosemaphore(regs, error_code, address, SEGV_MAPERR);
}

static void bad_area_access_error(entry_register_frame *regs, unsigned long error_code,
				  unsigned long address, vm_area_struct *vma)
{
	up_read(&vma->owner_mm->mmap_lock);
	__bad_area_nosemaphore(regs, error_code, address, SEGV_ACCERR);
}

static void do_sigbus(entry_register_frame *regs, unsigned long error_code, unsigned long address)
{
	if (!user_mode(regs)) {
		kernelmode_fixup_or_oops(regs, error_code, address);
		return;
	}
	if (is_prefetch(regs, error_code))
		return;
	set_fault_record(error_code, address);
	force_sig_fault(SIGBUS, BUS_ADRERR, (void __user *)address);
}

// Whether the region forbids the access.
static bool access_error(unsigned long error_code, vm_area_struct *vma)
{
	if (error_code & (X86_PF_PK | X86_PF_SHSTK | X86_PF_SGX))
		return true;
	if (error_code & X86_PF_WRITE)
		return !(vma->region_flags & REGION_WRITE);
	if (error_code & X86_PF_PROT)
		return true;
	return !(vma->region_flags & (REGION_READ | REGION_WRITE | REGION_EXEC));
}

static int spurious_kernel_fault_check(unsigned long error_code, u64 entry)
{
	if ((error_code & X86_PF_WRITE) && !(entry & PTE_RW))
		return 0;
	if ((error_code & X86_PF_INSTR) && (entry & PTE_NX))
		return 0;
	return 1;
}

// A fault on a kernel page that the tables now allow: another processor
// changed the entry and this one still had the old one cached.
static int spurious_kernel_fault(unsigned long error_code, unsigned long address)
{
	if (error_code != (X86_PF_WRITE | X86_PF_PROT) && error_code != (X86_PF_INSTR | X86_PF_PROT))
		return 0;

	u64 top = pdpt_of_cr3()[address >> 30];
	if (!(top & PTE_PRESENT) || (top & PTE_PFN_MASK) >> 12 >= max_pfn_mapped)
		return 0;
	u64 pmd = ((u64 *)__va((unsigned long)(top & PTE_PFN_MASK)))[(address >> 21) & 511];
	if (!entry_present(pmd) && !(pmd & PTE_PSE))
		return 0;
	if (pmd & PTE_PSE)
		return spurious_kernel_fault_check(error_code, pmd);
	if ((pmd & PTE_PFN_MASK) >> 12 >= max_pfn_mapped)
		return 0;

	u64 pte = ((u64 *)__va((unsigned long)(pmd & PTE_PFN_MASK)))[(address >> 12) & 511];
	if (!entry_present(pte))
		return 0;
	if (!spurious_kernel_fault_check(error_code, pte))
		return 0;

	// The middle entry has to allow the access too.
	static bool pmd_warned;
	int ret = spurious_kernel_fault_check(error_code, pmd);
	if (!ret && !pmd_warned) {
		pmd_warned = true;
		WARN(1, "PMD has incorrect permission bits\n");
	}
	return ret;
}

static void do_kern_addr_fault(entry_register_frame *regs, unsigned long error_code,
			       unsigned long address)
{
	// Kernel pages carry no protection keys.
	WARN_ON_ONCE(error_code & X86_PF_PK);

	// stand-in(mm): vmalloc_fault (no vmalloc area exists yet).
	if (spurious_kernel_fault(error_code, address))
		return;
	bad_area_nosemaphore(regs, error_code, address);
}

static void do_user_addr_fault(entry_register_frame *regs, unsigned long error_code,
			       unsigned long address)
{
	// The kernel tried to run user memory.
	if ((error_code & (X86_PF_USER | X86_PF_INSTR)) == X86_PF_INSTR) {
		page_fault_oops(regs, error_code, address);
		return;
	}
	if (error_code & X86_PF_RSVD)
		pgtable_bad(regs, error_code, address);

	// A kernel access to a user pointer outside a user-access section.
	if (boot_cpu_has(cap_smap) && !(error_code & X86_PF_USER) &&
	    !(regs->flags & X86_EFLAGS_AC)) {
		page_fault_oops(regs, error_code, address);
		return;
	}

	mm_struct *mm = current->mm;
	if (faulthandler_disabled() || !mm) {
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}
	unsigned int flags = FLT_DEFAULT;
	if (user_mode(regs)) {
		local_irq_enable();
		flags |= FLT_USER;
	} else if (regs->flags & X86_EFLAGS_IF) {
		local_irq_enable();
	}
	// stand-in(kernel/events): the page-fault software event.
	if (error_code & (X86_PF_SHSTK | X86_PF_WRITE))
		flags |= FLT_WRITE;
	if (error_code & X86_PF_INSTR)
		flags |= FLT_INSTRUCTION;

	vm_fault_t fault;
	for (;;) {
		vm_area_struct *vma = lock_mm_and_find_vma(mm, address, regs);
		if (!vma) {
			bad_area_nosemaphore(regs, error_code, address);
			return;
		}
		if (access_error(error_code, vma)) {
			bad_area_access_error(regs, error_code, address, vma);
			return;
		}
		fault = handle_mm_fault(vma, address, flags, regs);
		if (!(fault & VM_FAULT_AGAIN))
			break;
		if (fatal_signal_pending(current)) {
			if (!user_mode(regs))
				kernelmode_fixup_or_oops(regs, error_code, address);
			return;
		}
		if (user_mode(regs) && signal_pending(current))
			return;
		if (fault & VM_FAULT_FINISHED)
			return;
		flags |= FLT_TRIED;
	}
	if (fault & VM_FAULT_FINISHED)
		return;
	up_read(&mm->mmap_lock);
	if (!(fault & VM_FAULT_ANY_ERROR))
		return;
	if (fatal_signal_pending(current) && !user_mode(regs)) {
		kernelmode_fixup_or_oops(regs, error_code, address);
		return;
	}
	if (fault & VM_FAULT_OOM) {
		// The allocator has already asked the killer for memory; a user
		// access is retried (or the task dies of the pending kill).
		if (!user_mode(regs)) {
			kernelmode_fixup_or_oops(regs, error_code, address);
			return;
		}
		pagefault_out_of_memory();
		return;
	}
	if (fault & (VM_FAULT_BUS | VM_FAULT_POISON | VM_FAULT_POISON_LARGE)) {
		do_sigbus(regs, error_code, address);
		return;
	}
	if (fault & VM_FAULT_SEGV) {
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}
	BUG();
}

void handle_page_fault(entry_register_frame *regs, unsigned long error_code,
				  unsigned long address)
{
	if (fault_in_kernel_space(address))
		do_kern_addr_fault(regs, error_code, address);
	else
		do_user_addr_fault(regs, error_code, address);
	local_irq_disable();
}
