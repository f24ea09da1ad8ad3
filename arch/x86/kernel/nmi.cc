// Non-maskable interrupts: the handler chains, the per-processor nesting
// state machine behind the NMI entry, and the legacy reason port.
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/math64.h>
#include <omvek/nmi.h>
#include <omvek/panic.h>
#include <omvek/percpu.h>
#include <omvek/preempt.h>
#include <omvek/printk.h>
#include <omvek/rculist.h>
#include <omvek/rcupdate.h>
#include <omvek/spinlock.h>
#include <omvek/string.h>
#include <asm/debugreg.h>
#include <asm/idtentry.h>
#include <asm/io.h>
#include <asm/mc146818rtc.h>
#include <asm/nmi.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reboot.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>
#include <omvek/delay.h>

#define NMI_REASON_PORT 0x61
#define NMI_REASON_SERR 0x80
#define NMI_REASON_IOCHK 0x40
#define NMI_REASON_MASK (NMI_REASON_SERR | NMI_REASON_IOCHK)
#define NMI_REASON_CLEAR_SERR 0x04
#define NMI_REASON_CLEAR_IOCHK 0x08
#define NMI_REASON_CLEAR_MASK 0x0f

struct nmi_chain {
	spinlock_t lock;
	nmi_handler_t emerg_handler;
	list_head head;
};

static nmi_chain nmi_desc[NMI_MAX] = {
	{{0}, nullptr, LIST_HEAD_INIT(nmi_desc[0].head)},
	{{0}, nullptr, LIST_HEAD_INIT(nmi_desc[1].head)},
	{{0}, nullptr, LIST_HEAD_INIT(nmi_desc[2].head)},
	{{0}, nullptr, LIST_HEAD_INIT(nmi_desc[3].head)},
};

u64 nmi_longest_ns = 1000000;
int unknown_nmi_panic;
int panic_on_unrecovered_nmi;
int panic_on_io_nmi;
int nmi_ignore_depth;

static DEFINE_PER_CPU(nmi_stats, nmi_stat);
static DEFINE_PER_CPU(unsigned long, last_nmi_rip);
static DEFINE_PER_CPU(bool, swallow_nmi);

enum nmi_states : unsigned int {
	NMI_NOT_RUNNING = 0,
	NMI_EXECUTING = 1,
	NMI_LATCHED = 2,
};
static DEFINE_PER_CPU(unsigned int, nmi_state);
static DEFINE_PER_CPU(unsigned long, nmi_cr2);

// Serialises the reason port; only ever try-locked, as its holder may be a
// processor that a crash dump is about to stop.
static DEFINE_SPINLOCK(nmi_reason_lock);

static void nmi_check_duration(nmi_handler_record *a, u64 duration)
{
	if (duration < nmi_longest_ns || duration <= a->max_duration)
		return;
	a->max_duration = duration;
	if (!printk_ratelimit())
		return;
	u32 remainder_ns;
	u64 whole_msecs = div_u64_rem(duration, 1000000, &remainder_ns);
	pr_info("INFO: NMI handler (%ps) took too long to run: %lld.%03d msecs\n", a->handler,
		(long long)whole_msecs, (int)(remainder_ns / 1000));
}

int nmi_handle(unsigned int type, entry_register_frame *regs)
{
	nmi_chain *desc = &nmi_desc[type];
	nmi_handler_t ehandler = READ_ONCE(desc->emerg_handler);

	// At crash time one handler takes over the whole chain.
	if (ehandler)
		return ehandler(type, regs);

	int handled = 0;
	rcu_read_lock();
	nmi_handler_record *a;
	list_for_each_entry_rcu(a, &desc->head, list) {
		u64 t0 = sched_clock();
		handled += a->handler(type, regs);
		nmi_check_duration(a, sched_clock() - t0);
	}
	rcu_read_unlock();
	return handled;
}

int __register_nmi_handler(unsigned int type, nmi_handler_record *action)
{
	if (WARN_ON_ONCE(type >= NMI_MAX || !action->handler))
		return -EINVAL;
	// A linked action points into some list; a fresh or removed one points
	// to itself or nowhere.
	if (WARN_ON_ONCE(action->list.next && action->list.next != &action->list))
		return -EINVAL;

	nmi_chain *desc = &nmi_desc[type];
	spin_lock_irqsave_guard guard(&desc->lock);

	// The error lines have one owner; a second one is a configuration fault
	// but still gets to see the events.
	WARN_ON_ONCE(type == NMI_SERR && !list_empty(&desc->head));
	WARN_ON_ONCE(type == NMI_IO_CHECK && !list_empty(&desc->head));

	if (action->flags & NMI_FLAG_FIRST)
		list_add_rcu(&action->list, &desc->head);
	else
		list_add_tail_rcu(&action->list, &desc->head);
	return 0;
}

void unregister_nmi_handler(unsigned int type, const char *name)
{
	if (WARN_ON_ONCE(type >= NMI_MAX))
		return;
	nmi_chain *desc = &nmi_desc[type];
	nmi_handler_record *found = nullptr;
	{
		spin_lock_irqsave_guard guard(&desc->lock);
		nmi_handler_record *a;
		list_for_each_entry_rcu(a, &desc->head, list) {
			if (!strcmp(a->name, name)) {
				WARN(in_nmi(), "Trying to free NMI (%s) from NMI context!\n", a->name);
				list_del_rcu(&a->list);
				found = a;
				break;
			}
		}
	}
	if (found) {
		synchronize_rcu();
		INIT_LIST_HEAD(&found->list);
	}
}

void set_emergency_nmi_handler(unsigned int type, nmi_handler_t handler)
{
	nmi_chain *desc = &nmi_desc[type];
	if (WARN_ON_ONCE(desc->emerg_handler == handler))
		return;
	desc->emerg_handler = handler;
	// Other processors must see it before the caller sends them the NMI.
	smp_wmb();
}

void local_touch_nmi(void)
{
	*this_cpu_ptr_of(last_nmi_rip) = 0;
}

nmi_stats nmi_stats_of(unsigned int cpu)
{
	return nmi_stat[cpu];
}

// Re-arms the edge-triggered NMI line by toggling the NMI-disable bit of
// the CMOS index port; the index is put back if this processor was using
// it when the NMI arrived.
static void nmi_reassert_line(void)
{
	bool owner = current_lock_cmos_owner() == smp_processor_id();
	unsigned char old_index = 0;

	if (owner)
		old_index = (unsigned char)(__atomic_load_n(&cmos_lock, __ATOMIC_RELAXED) & 0xff);
	else
		lock_cmos(0x8f);
	outb(0x8f, RTC_PORT_INDEX);
	(void)inb(RTC_PORT_DATA);
	outb(0x0f, RTC_PORT_INDEX);
	(void)inb(RTC_PORT_DATA);
	if (owner)
		outb(old_index, RTC_PORT_INDEX);
	else
		unlock_cmos();
}

static void pci_serr_error(unsigned char reason, entry_register_frame *regs)
{
	if (nmi_handle(NMI_SERR, regs))
		return;
	pr_emerg("NMI: PCI system error (SERR) for reason %02x on CPU %d.\n", reason,
		 smp_processor_id());
	if (panic_on_unrecovered_nmi)
		nmi_panic(regs, "NMI: Not continuing");
	pr_emerg("Dazed and confused, but trying to continue\n");
	outb((reason & NMI_REASON_CLEAR_MASK) | NMI_REASON_CLEAR_SERR, NMI_REASON_PORT);
}

static void io_check_error(unsigned char reason, entry_register_frame *regs)
{
	if (nmi_handle(NMI_IO_CHECK, regs))
		return;
	pr_emerg("NMI: IOCK error (debug interrupt?) for reason %02x on CPU %d.\n", reason,
		 smp_processor_id());
	show_regs(regs);
	if (panic_on_io_nmi) {
		nmi_panic(regs, "NMI IOCK error: Not continuing");
		// Another processor is already panicking: just re-arm the line.
		return;
	}
	// Hold the line cleared for about two seconds so a stuck source cannot
	// flood the processor.
	reason = (reason & NMI_REASON_CLEAR_MASK) | NMI_REASON_CLEAR_IOCHK;
	outb(reason, NMI_REASON_PORT);
	for (int i = 0; i < 19999; i++)
		udelay(100);
	outb(reason & ~NMI_REASON_CLEAR_IOCHK, NMI_REASON_PORT);
}

static void unknown_nmi_error(unsigned char reason, entry_register_frame *regs)
{
	int handled = nmi_handle(NMI_UNKNOWN, regs);
	nmi_stats *s = this_cpu_ptr_of(nmi_stat);

	if (handled) {
		s->unknown += handled;
		return;
	}
	s->unknown++;
	pr_emerg("Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason,
		 smp_processor_id());
	if (unknown_nmi_panic || panic_on_unrecovered_nmi)
		nmi_panic(regs, "NMI: Not continuing");
	pr_emerg("Dazed and confused, but trying to continue\n");
}

void default_do_nmi(entry_register_frame *regs)
{
	nmi_stats *s = this_cpu_ptr_of(nmi_stat);
	bool *swallow = this_cpu_ptr_of(swallow_nmi);
	unsigned long *last = this_cpu_ptr_of(last_nmi_rip);

	// Two NMIs with no code run between them arrive at the same address:
	// the second may be the leftover of an event the first already handled.
	bool b2b = regs->ip == *last;
	if (!b2b)
		*swallow = false;
	*last = regs->ip;

	// stand-in(arch/x86/kernel/cpu/microcode): late loading with NMIs, which
	// would be offered the NMI here first.

	int handled = nmi_handle(NMI_LOCAL, regs);
	s->normal += handled;
	if (handled) {
		// With more than one event claimed, a second NMI raised for one of
		// them may already have been served.
		if (handled > 1)
			*swallow = true;
		return;
	}

	// A processor dumping for a crash may hold the lock; run its stop
	// callback while waiting so the dump can proceed.
	while (!spin_trylock(&nmi_reason_lock)) {
		run_crash_ipi_callback(regs);
		cpu_relax();
	}

	unsigned char reason = x86_platform.get_nmi_reason();
	if (reason & NMI_REASON_MASK) {
		if (reason & NMI_REASON_SERR)
			pci_serr_error(reason, regs);
		else if (reason & NMI_REASON_IOCHK)
			io_check_error(reason, regs);
		nmi_reassert_line();
		s->external++;
		spin_unlock(&nmi_reason_lock);
		return;
	}
	spin_unlock(&nmi_reason_lock);

	if (b2b && *swallow) {
		s->swallow++;
		return;
	}
	unknown_nmi_error(reason, regs);
}

// An NMI arriving while the handler runs cannot nest safely (its IRET
// would re-enable NMIs early): it is latched and the running handler goes
// round once more instead.
void exc_nmi(entry_register_frame *regs, unsigned long error_code)
{
	unsigned int *state = this_cpu_ptr_of(nmi_state);

	// stand-in(arch/x86/kernel/cpu/microcode): the offline late-loading path,
	// the only user of NMIs on an offline processor.
	if (!cpu_online(smp_processor_id()))
		return;

	if (*state != NMI_NOT_RUNNING) {
		*state = NMI_LATCHED;
		return;
	}
	*state = NMI_EXECUTING;
	*this_cpu_ptr_of(nmi_cr2) = native_read_cr2();

	do {
		unsigned long dr7 = local_db_save();
		irqentry_state_t irq_state = irqentry_nmi_enter(regs);

		this_cpu_ptr_of(nmi_stat)->count++;
		if (!READ_ONCE(nmi_ignore_depth))
			default_do_nmi(regs);

		irqentry_nmi_exit(regs, irq_state);
		local_db_restore(dr7);

		// A page fault inside the handler must not change the CR2 the
		// interrupted page-fault entry is about to read.
		unsigned long cr2 = *this_cpu_ptr_of(nmi_cr2);
		if (native_read_cr2() != cr2)
			native_write_cr2(cr2);
	} while (__atomic_sub_fetch(state, 1, __ATOMIC_SEQ_CST) != NMI_NOT_RUNNING);
}

// The entry used by the virtualisation back end for an NMI that arrived
// while a guest ran.
void exc_nmi_kvm_vmx(entry_register_frame *regs)
{
	exc_nmi(regs, 0);
}

// Start-up code patching brackets its writes with these: no other processor
// runs yet, but an NMI could still execute code while it is rewritten.
void stop_nmi(void)
{
	WRITE_ONCE(nmi_ignore_depth, nmi_ignore_depth + 1);
}

void restart_nmi(void)
{
	WRITE_ONCE(nmi_ignore_depth, nmi_ignore_depth - 1);
}
