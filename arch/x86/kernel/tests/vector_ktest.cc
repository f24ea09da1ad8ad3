// The vector domain and the interrupt entry, driven by real self-IPIs on the
// boot CPU: a device vector reaches its handler on the interrupt stack, the
// vector space runs out cleanly and is given back, unassigned vectors are
// reported, system vectors reach their entries, and an interrupt of an idle
// CPU makes RCU watch for its length.
#include "../../../../kernel/irq/internals.h"

#include <omvek/ktest.h>
#include <omvek/context_tracking.h>
#include <omvek/errno.h>
#include <omvek/interrupt.h>
#include <omvek/irq.h>
#include <omvek/irqdesc.h>
#include <omvek/irqdomain.h>
#include <omvek/irqflags.h>
#include <omvek/kernel.h>
#include <omvek/memblock.h>
#include <omvek/preempt.h>
#include <omvek/sprintf.h>
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/irq.h>
#include <asm/msr.h>
#include <asm/vdso/processor.h>

namespace {

struct handler_log {
	unsigned int calls;
	bool in_hardirq;
	bool on_irq_stack;
	bool regs_set;
	bool rcu_watching;
	u64 tsc;
	// Set to a second line's vector: the handler sends it and waits for
	// it with interrupts on.
	unsigned int nest_vector;
	handler_log *nested;
};

bool sp_on_irq_stack(void)
{
	unsigned long sp;
	__asm__ __volatile__("movl %%esp, %0" : "=r"(sp));
	unsigned long base = reinterpret_cast<unsigned long>(this_cpu_read(hardirq_stack_ptr));
	return base && sp >= base && sp < base + IRQ_STACK_SIZE;
}

void wait_for(volatile unsigned int *calls, unsigned int want)
{
	for (unsigned int i = 0; i < 100000 && *calls < want; i++)
		cpu_relax();
}

irqreturn_t record_handler(int irq, void *dev_id)
{
	handler_log *log = static_cast<handler_log *>(dev_id);
	log->tsc = rdtsc();
	log->calls++;
	log->in_hardirq = in_hardirq();
	log->on_irq_stack = sp_on_irq_stack();
	log->regs_set = get_irq_regs() != nullptr;
	log->rcu_watching = rcu_is_watching_cpu(smp_processor_id());
	if (log->nest_vector) {
		local_irq_enable();
		__apic_send_IPI_self((int)log->nest_vector);
		wait_for(&log->nested->calls, 1);
		local_irq_disable();
	}
	return IRQ_SERVED;
}

// A line of the vector domain on CPU 0 with a handler; freed on exit.
struct vector_line {
	int irq = -1;
	bool requested = false;
	handler_log log = {};

	explicit vector_line(bool request = true, unsigned long cpus = 1)
	{
		cpumask target = cpumask_of_bits(cpus);
		irq_alloc_info info;
		init_irq_alloc_info(&info, &target);
		irq = irq_domain_alloc_irqs(x86_vector_domain, 1, NUMA_NO_NODE, &info);
		if (irq < 0 || !request)
			return;
		irq_set_handler((unsigned int)irq, handle_edge_irq);
		requested = !request_irq((unsigned int)irq, record_handler, 0, "ktest-vector", &log);
	}
	~vector_line()
	{
		if (requested)
			(void)free_irq((unsigned int)irq, &log);
		if (irq >= 0)
			irq_domain_free_irqs((unsigned int)irq, 1);
	}
	unsigned int vector() const { return irq_cfg((unsigned int)irq)->vector; }
	irq_data *data() const { return irq_get_irq_data((unsigned int)irq); }
	vector_line(const vector_line &) = delete;
	vector_line &operator=(const vector_line &) = delete;
};

// Interrupts on for the case, as after start-up; restored on exit.
struct irqs_on {
	unsigned long flags;
	irqs_on()
	{
		local_irq_save(flags);
		local_irq_enable();
	}
	~irqs_on() { local_irq_restore(flags); }
};

bool isr_bit(unsigned int vector)
{
	return apic_read(APIC_ISR + (vector / 32) * 0x10) & (1u << (vector % 32));
}

// Without a local APIC there are no vectors to hand out nor IPIs to send.
#define REQUIRE_APIC(t) \
	do { \
		if (apic_is_disabled || !x86_vector_domain) \
			KTEST_SKIP(t, "no local APIC"); \
	} while (0)

cpu_vector_map *cpu0_map(void)
{
	return &vector_matrix->per_cpu[0];
}

// Vectors in use on every processor: with several online, a line may land
// on any of them.
unsigned int used_everywhere(void)
{
	unsigned int used = 0;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		used += vector_matrix->per_cpu[cpu].used_count;
	return used;
}

void tc_self_ipi_reaches_handler(ktest *t)
{
	// Start-up left interrupts on.
	KEXPECT_FALSE(t, irqs_disabled());
	REQUIRE_APIC(t);
	unsigned int used = cpu0_map()->used_count;
	unsigned int vector;
	{
		vector_line line;
		KASSERT_TRUE(t, line.requested);
		vector = line.vector();
		KEXPECT_TRUE(t, vector >= FIRST_EXTERNAL_VECTOR && vector < FIRST_SYSTEM_VECTOR);
		KEXPECT_FALSE(t, test_system_vector(vector));
		KEXPECT_EQ(t, irq_cfg((unsigned int)line.irq)->dest_apicid, apic->calc_dest_apicid(0));
		irq_desc *desc = irq_to_desc((unsigned int)line.irq);
		KEXPECT_TRUE(t, per_cpu(vector_desc_table, 0)[vector] == desc);
		KEXPECT_EQ(t, desc->irq_common.effective_affinity.bits[0], 1ul);
		KEXPECT_EQ(t, cpu0_map()->used_count, used + 1);

		unsigned int pc = preempt_count_raw();
		{
			irqs_on on;
			__apic_send_IPI_self((int)vector);
			wait_for(&line.log.calls, 1);
		}
		KEXPECT_EQ(t, line.log.calls, 1u);
		KEXPECT_TRUE(t, line.log.in_hardirq);
		KEXPECT_TRUE(t, line.log.on_irq_stack);
		KEXPECT_TRUE(t, line.log.regs_set);
		KEXPECT_EQ(t, preempt_count_raw(), pc);
		KEXPECT_TRUE(t, get_irq_regs() == nullptr);
		// The edge flow's ack sent the EOI.
		KEXPECT_FALSE(t, isr_bit(vector));
		KEXPECT_EQ(t, kstat_irqs_cpu((unsigned int)line.irq, 0), 1u);
	}
	// Freed: the vector is back in the matrix and its slot shut down.
	KEXPECT_EQ(t, cpu0_map()->used_count, used);
	KEXPECT_TRUE(t, per_cpu(vector_desc_table, 0)[vector] == VECTOR_SHUTDOWN);
}

// A second device interrupt of a higher priority class, taken while the
// first handler runs with interrupts on, stays on the interrupt stack.
void tc_nested_interrupt_same_stack(ktest *t)
{
	REQUIRE_APIC(t);
	// The APIC only interrupts a handler for a higher priority class:
	// vectors are handed out lowest first, so sixteen lines between the
	// two put the second one into a higher class.
	vector_line low;
	vector_line fillers[16] = {vector_line(false), vector_line(false), vector_line(false), vector_line(false),
				   vector_line(false), vector_line(false), vector_line(false), vector_line(false),
				   vector_line(false), vector_line(false), vector_line(false), vector_line(false),
				   vector_line(false), vector_line(false), vector_line(false), vector_line(false)};
	vector_line high;
	KASSERT_TRUE(t, low.requested && high.requested && fillers[15].irq >= 0);
	KASSERT_TRUE(t, high.vector() >> 4 > low.vector() >> 4);
	low.log.nest_vector = high.vector();
	low.log.nested = &high.log;
	{
		irqs_on on;
		__apic_send_IPI_self((int)low.vector());
		wait_for(&low.log.calls, 1);
	}
	KEXPECT_EQ(t, low.log.calls, 1u);
	KEXPECT_EQ(t, high.log.calls, 1u);
	KEXPECT_TRUE(t, low.log.on_irq_stack);
	KEXPECT_TRUE(t, high.log.on_irq_stack);
	KEXPECT_TRUE(t, high.log.in_hardirq);
}

// Lines with a fixed target take vectors until CPU 0 has none left; the
// last request fails with -ENOSPC and freeing them gives every one back.
void tc_vectors_run_out(ktest *t)
{
	REQUIRE_APIC(t);
	static int irqs[NR_VECTORS];
	cpu_vector_map before = *cpu0_map();
	unsigned int total_free = vector_matrix->total_free;
	unsigned int n = 0;
	int err = 0;
	u32 seen[NR_VECTORS / 32] = {};
	bool distinct = true, in_window = true;
	cpumask cpu0 = cpumask_of_bits(1);
	irq_alloc_info info;
	init_irq_alloc_info(&info, &cpu0);
	while (n < NR_VECTORS) {
		int irq = irq_domain_alloc_irqs(x86_vector_domain, 1, NUMA_NO_NODE, &info);
		if (irq < 0) {
			err = irq;
			break;
		}
		irqs[n++] = irq;
		unsigned int v = irq_cfg((unsigned int)irq)->vector;
		distinct &= !(seen[v / 32] & (1u << (v % 32)));
		seen[v / 32] |= 1u << (v % 32);
		in_window &= v >= FIRST_EXTERNAL_VECTOR && v < FIRST_SYSTEM_VECTOR && !test_system_vector(v);
	}
	KEXPECT_EQ(t, err, -ENOSPC);
	KEXPECT_EQ(t, n, before.free_count);
	KEXPECT_EQ(t, cpu0_map()->free_count, 0u);
	KEXPECT_TRUE(t, distinct);
	KEXPECT_TRUE(t, in_window);
	// A CPU full of vectors cannot go down with no other CPU to take them.
	u64 mark = ktest_log_mark();
	if (num_online_cpus() == 1) {
		KEXPECT_EQ(t, lapic_can_unplug_cpu(), -ENOSPC);
		KEXPECT_TRUE(t, ktest_log_has(mark, " available. Cannot disable CPU"));
	}
	for (unsigned int i = 0; i < n; i++)
		irq_domain_free_irqs((unsigned int)irqs[i], 1);
	KEXPECT_EQ(t, cpu0_map()->free_count, before.free_count);
	KEXPECT_EQ(t, cpu0_map()->used_count, before.used_count);
	KEXPECT_EQ(t, vector_matrix->total_free, total_free);
	if (num_online_cpus() == 1)
		KEXPECT_EQ(t, lapic_can_unplug_cpu(), before.used_count ? -ENOSPC : 0);
	// The space is usable again.
	vector_line again(false);
	KEXPECT_TRUE(t, again.irq >= 0);
}

// Without a mask a line holds only a global reservation until it starts;
// activation turns it into a vector and deactivation back.
void tc_reservation_until_started(ktest *t)
{
	REQUIRE_APIC(t);
	unsigned int reserved = vector_matrix->total_reserved;
	unsigned int used = used_everywhere();
	irq_alloc_info info;
	init_irq_alloc_info(&info, nullptr);
	int irq = irq_domain_alloc_irqs(x86_vector_domain, 1, NUMA_NO_NODE, &info);
	KASSERT_TRUE(t, irq >= 0);
	irq_data *d = irq_domain_get_irq_data(x86_vector_domain, (unsigned int)irq);
	KEXPECT_EQ(t, vector_matrix->total_reserved, reserved + 1);
	KEXPECT_EQ(t, irq_cfg((unsigned int)irq)->vector, (u32)MANAGED_IRQ_SHUTDOWN_VECTOR);
	KEXPECT_EQ(t, used_everywhere(), used);
	KEXPECT_EQ(t, irq_domain_activate_irq(d, false), 0);
	unsigned int v = irq_cfg((unsigned int)irq)->vector;
	KEXPECT_TRUE(t, v >= FIRST_EXTERNAL_VECTOR && v < FIRST_SYSTEM_VECTOR);
	KEXPECT_EQ(t, vector_matrix->total_reserved, reserved);
	KEXPECT_EQ(t, used_everywhere(), used + 1);
	irq_domain_deactivate_irq(d);
	KEXPECT_EQ(t, irq_cfg((unsigned int)irq)->vector, (u32)MANAGED_IRQ_SHUTDOWN_VECTOR);
	KEXPECT_EQ(t, vector_matrix->total_reserved, reserved + 1);
	KEXPECT_EQ(t, used_everywhere(), used);
	irq_domain_free_irqs((unsigned int)irq, 1);
	KEXPECT_EQ(t, vector_matrix->total_reserved, reserved);
	// The cascade line never gets a vector through the legacy path.
	info.flags = X86_IRQ_ALLOC_LEGACY;
	KEXPECT_EQ(t, x86_vector_alloc_irqs(x86_vector_domain, 2, 1, &info), -EINVAL);
}

// A second CPU in the vector space only (no code runs there), for moves.
// Coming online it starts with an empty descriptor table, as lapic_online
// would give it.
void clear_cpu1_table(void)
{
	for (irq_desc *&slot : per_cpu(vector_desc_table, 1))
		slot = VECTOR_UNUSED;
}

struct fake_cpu1 {
	bool ok;
	fake_cpu1() : ok(!cpu_online(1))
	{
		if (!ok)
			return;
		clear_cpu1_table();
		cpu_online_bits |= 2;
		irq_matrix_cpu_online(vector_matrix, 1);
	}
	~fake_cpu1()
	{
		if (!ok)
			return;
		irq_matrix_cpu_offline(vector_matrix, 1);
		cpu_online_bits &= ~2ul;
	}
};

int set_affinity(vector_line &line, unsigned long cpus)
{
	cpumask m = cpumask_of_bits(cpus);
	unsigned long flags;
	local_irq_save(flags);
	int ret = apic_set_affinity(line.data(), &m, false);
	local_irq_restore(flags);
	return ret;
}

// A move keeps the old vector until the interrupt has been seen on the new
// CPU and the old one is cleaned up; meanwhile no second move starts.
void tc_move_waits_for_cleanup(ktest *t)
{
	REQUIRE_APIC(t);
	fake_cpu1 cpu1;
	if (!cpu1.ok)
		KTEST_SKIP(t, "CPU 1 is online");
	unsigned int used0 = cpu0_map()->used_count, used1 = vector_matrix->per_cpu[1].used_count;
	{
		vector_line line;
		KASSERT_TRUE(t, line.requested);
		irq_desc *desc = irq_to_desc((unsigned int)line.irq);
		struct irq_cfg *cfg = irq_cfg((unsigned int)line.irq);
		unsigned int v0 = cfg->vector;
		// A mask that holds the current CPU moves nothing.
		KEXPECT_EQ(t, set_affinity(line, 3), 0);
		KEXPECT_EQ(t, cfg->vector, v0);
		KEXPECT_EQ(t, cfg->dest_apicid, apic->calc_dest_apicid(0));

		KEXPECT_EQ(t, set_affinity(line, 2), 0);
		unsigned int v1 = cfg->vector;
		KEXPECT_EQ(t, cfg->dest_apicid, apic->calc_dest_apicid(1));
		KEXPECT_EQ(t, desc->irq_common.effective_affinity.bits[0], 2ul);
		// Both slots lead to the descriptor until the cleanup.
		KEXPECT_TRUE(t, per_cpu(vector_desc_table, 1)[v1] == desc);
		KEXPECT_TRUE(t, per_cpu(vector_desc_table, 0)[v0] == desc);
		KEXPECT_EQ(t, cpu0_map()->used_count, used0 + 1);
		KEXPECT_EQ(t, vector_matrix->per_cpu[1].used_count, used1 + 1);

		static const struct {
			void (*step)(struct irq_cfg *cfg);
		} steps[] = {
			{nullptr},			// the move is in progress
			{irq_complete_move},		// seen here, not on the new CPU
			{vector_schedule_cleanup},	// queued for the old CPU
		};
		for (const auto &s : steps) {
			if (s.step)
				s.step(cfg);
			KEXPECT_EQ(t, set_affinity(line, 1), -EBUSY);
			KEXPECT_EQ(t, cfg->vector, v1);
			KEXPECT_EQ(t, cpu0_map()->used_count, used0 + 1);
			KEXPECT_TRUE(t, per_cpu(vector_desc_table, 0)[v0] == desc);
		}
	}
	// Freeing drops both vectors.
	KEXPECT_EQ(t, cpu0_map()->used_count, used0);
	KEXPECT_EQ(t, vector_matrix->per_cpu[1].used_count, used1);
}

// Off a CPU that went offline the old vector is freed at once: nothing can
// arrive there any more, so no cleanup is waited for.
void tc_move_off_offline_cpu(ktest *t)
{
	REQUIRE_APIC(t);
	fake_cpu1 cpu1;
	if (!cpu1.ok)
		KTEST_SKIP(t, "CPU 1 is online");
	unsigned int used1 = vector_matrix->per_cpu[1].used_count;
	// Activated without a request and with an affinity that allows CPU 1,
	// so that neither start-up nor activation moves it to CPU 0.
	vector_line line(false, 2);
	KASSERT_TRUE(t, line.irq >= 0);
	line.data()->common->affinity = cpumask_of_bits(3);
	KASSERT_EQ(t, irq_domain_activate_irq(line.data(), false), 0);
	struct irq_cfg *cfg = irq_cfg((unsigned int)line.irq);
	KEXPECT_EQ(t, cfg->dest_apicid, apic->calc_dest_apicid(1));
	KEXPECT_EQ(t, vector_matrix->per_cpu[1].used_count, used1 + 1);
	cpu_online_bits &= ~2ul;
	KEXPECT_EQ(t, set_affinity(line, 1), 0);
	clear_cpu1_table();
	cpu_online_bits |= 2;
	KEXPECT_EQ(t, cfg->dest_apicid, apic->calc_dest_apicid(0));
	KEXPECT_EQ(t, vector_matrix->per_cpu[1].used_count, used1);
	// No move is pending: the next one goes through.
	KEXPECT_EQ(t, set_affinity(line, 2), 0);
	KEXPECT_EQ(t, cfg->dest_apicid, apic->calc_dest_apicid(1));
	irq_domain_deactivate_irq(line.data());
}

// The vector domain is the parent only of IO-APIC and HPET handles whose
// id is the specifier's one cell.
void tc_select_ioapic_and_hpet(ktest *t)
{
	REQUIRE_APIC(t);
	static const struct {
		const char *name;
		int id;
		int cells;
		u32 param;
		int selected;
	} cases[] = {
		{"IO-APIC", 3, 1, 3, 1},
		{"IO-APIC", 3, 1, 4, 0},
		{"IO-APIC", 3, 2, 3, 0},
		{"HPET-MSI", 0, 1, 0, 1},
		{"HPET", 0, 1, 0, 0},
		{"IO-APICX", 3, 1, 3, 0},
	};
	for (const auto &c : cases) {
		fwnode_handle *fn = irq_domain_alloc_named_id_fwnode(c.name, c.id);
		KASSERT_TRUE(t, fn != nullptr);
		fw_irq_spec spec = {};
		spec.fwnode = fn;
		spec.cell_count = c.cells;
		spec.param[0] = c.param;
		if (!KEXPECT_EQ(t, x86_vector_domain->ops->select(x86_vector_domain, &spec, DOMAIN_BUS_ANY),
				c.selected))
			ktest_fail(t, __FILE__, __LINE__, "%s-%d with %u", c.name, c.id, c.param);
		irq_domain_free_fwnode(fn);
	}
	// A plain named handle, such as the domain's own, is never selected.
	fw_irq_spec own = {};
	own.fwnode = x86_vector_domain->fwnode;
	own.cell_count = 1;
	KEXPECT_EQ(t, x86_vector_domain->ops->select(x86_vector_domain, &own, DOMAIN_BUS_ANY), 0);
}

// An interrupt on a vector without a line is acknowledged; an empty slot
// is reported, a marker is only reset.
void tc_unassigned_vector(ktest *t)
{
	REQUIRE_APIC(t);
	// A vector of the window nobody uses on CPU 0.
	unsigned int vector = 0;
	for (unsigned int v = 0x80 + 1; v < FIRST_SYSTEM_VECTOR && !vector; v++)
		if (!test_system_vector(v) && (!per_cpu(vector_desc_table, 0)[v] ||
						vector_entry_is_marker(per_cpu(vector_desc_table, 0)[v])))
			vector = v;
	KASSERT_TRUE(t, vector != 0);
	static const struct {
		irq_desc *entry;
		bool reported;
	} cases[] = {
		{VECTOR_UNUSED, true},
		{VECTOR_SHUTDOWN, false},
		{VECTOR_RETRIGGERED, false},
	};
	char msg[64];
	snprintf(msg, sizeof(msg), "__common_interrupt: 0.%u No irq handler for vector", vector);
	for (const auto &c : cases) {
		per_cpu(vector_desc_table, 0)[vector] = c.entry;
		u64 mark = ktest_log_mark();
		{
			irqs_on on;
			__apic_send_IPI_self((int)vector);
			for (unsigned int i = 0; i < 1000; i++)
				cpu_relax();
		}
		KEXPECT_EQ(t, ktest_log_has(mark, msg), c.reported);
		KEXPECT_TRUE(t, per_cpu(vector_desc_table, 0)[vector] == VECTOR_UNUSED);
		KEXPECT_FALSE(t, isr_bit(vector));
	}
}

// Each installed system vector reaches its own entry, which counts it once
// and leaves the preemption count as it found it.
void tc_system_vectors_count(ktest *t)
{
	REQUIRE_APIC(t);
	irq_cpustat_t *st = &per_cpu(irq_stat, 0);
	static const struct {
		unsigned int vector;
		unsigned int irq_cpustat_t::*counter;
	} cases[] = {
		{RESCHEDULE_VECTOR, &irq_cpustat_t::irq_resched_count},
		{CALL_FUNCTION_VECTOR, &irq_cpustat_t::irq_call_count},
		{CALL_FUNCTION_SINGLE_VECTOR, &irq_cpustat_t::irq_call_count},
		{IRQ_WORK_VECTOR, &irq_cpustat_t::apic_irq_work_irqs},
		{X86_PLATFORM_IPI_VECTOR, &irq_cpustat_t::x86_platform_ipis},
		{POSTED_INTR_VECTOR, &irq_cpustat_t::kvm_posted_intr_ipis},
		{POSTED_INTR_NESTED_VECTOR, &irq_cpustat_t::kvm_posted_intr_nested_ipis},
		{POSTED_INTR_WAKEUP_VECTOR, &irq_cpustat_t::kvm_posted_intr_wakeup_ipis},
	};
	unsigned int pc = preempt_count_raw();
	for (const auto &c : cases) {
		KEXPECT_TRUE(t, test_system_vector(c.vector));
		unsigned int before = st->*c.counter;
		{
			irqs_on on;
			__apic_send_IPI_self((int)c.vector);
			wait_for(&(st->*c.counter), before + 1);
		}
		if (!KEXPECT_EQ(t, st->*c.counter, before + 1))
			ktest_fail(t, __FILE__, __LINE__, "vector %#x", c.vector);
		KEXPECT_FALSE(t, isr_bit(c.vector));
	}
	KEXPECT_EQ(t, preempt_count_raw(), pc);
}

// Puts the CPU back into the kernel context however the case ends.
struct idle_context {
	unsigned long flags;
	idle_context()
	{
		local_irq_save(flags);
		ct_idle_enter();
	}
	~idle_context()
	{
		ct_idle_exit();
		local_irq_restore(flags);
	}
};

void tc_interrupt_from_idle_watches(ktest *t)
{
	REQUIRE_APIC(t);
	context_tracking *ct = &per_cpu(context_tracking_state, 0);
	KASSERT_TRUE(t, rcu_is_watching_cpu(0));
	vector_line line;
	KASSERT_TRUE(t, line.requested);
	{
		idle_context idle;
		KEXPECT_FALSE(t, rcu_is_watching_cpu(0));
		KEXPECT_TRUE(t, ct_in_idle());
		__apic_send_IPI_self((int)line.vector());
		local_irq_enable();
		wait_for(&line.log.calls, 1);
		local_irq_disable();
		KEXPECT_EQ(t, line.log.calls, 1u);
		KEXPECT_TRUE(t, line.log.rcu_watching);
		KEXPECT_FALSE(t, rcu_is_watching_cpu(0));
		KEXPECT_EQ(t, ct->nmi_nesting, 0);

		// Nested entries from idle: only the outermost one switches.
		ct_irq_enter();
		KEXPECT_EQ(t, ct->nmi_nesting, 1);
		ct_nmi_enter();
		KEXPECT_EQ(t, ct->nmi_nesting, 3);
		KEXPECT_TRUE(t, rcu_is_watching_cpu(0));
		ct_nmi_exit();
		KEXPECT_TRUE(t, rcu_is_watching_cpu(0));
		ct_irq_exit();
		KEXPECT_FALSE(t, rcu_is_watching_cpu(0));
		KEXPECT_EQ(t, ct->nmi_nesting, 0);
	}
	KEXPECT_TRUE(t, rcu_is_watching_cpu(0));
	KEXPECT_FALSE(t, ct_in_idle());
	KEXPECT_EQ(t, ct->nmi_nesting, CT_NESTING_IRQ_NONIDLE);
	KEXPECT_EQ(t, ct->nesting, 1);
}

// Instructions from sending a self-IPI to its handler, and from there back
// to the sender.
void tc_bench_self_ipi(ktest *t)
{
	REQUIRE_APIC(t);
	vector_line line;
	KASSERT_TRUE(t, line.requested);
	constexpr unsigned int rounds = 64;
	u64 to_handler = 0, round_trip = 0;
	irqs_on on;
	for (unsigned int i = 0; i < rounds; i++) {
		u64 start = rdtsc();
		__apic_send_IPI_self((int)line.vector());
		wait_for(&line.log.calls, i + 1);
		u64 end = rdtsc();
		to_handler += line.log.tsc - start;
		round_trip += end - start;
	}
	KEXPECT_EQ(t, line.log.calls, rounds);
	ktest_bench_report(t, "self-IPI send to handler: %llu instructions", to_handler / rounds);
	ktest_bench_report(t, "self-IPI send, handler, return: %llu instructions", round_trip / rounds);
}

} // namespace

KTEST_SUITE(vector, KTEST_CASE(tc_self_ipi_reaches_handler), KTEST_CASE(tc_nested_interrupt_same_stack),
	    KTEST_CASE(tc_vectors_run_out), KTEST_CASE(tc_reservation_until_started),
	    KTEST_CASE(tc_move_waits_for_cleanup), KTEST_CASE(tc_move_off_offline_cpu),
	    KTEST_CASE(tc_select_ioapic_and_hpet),
	    KTEST_CASE(tc_unassigned_vector), KTEST_CASE(tc_system_vectors_count),
	    KTEST_CASE(tc_interrupt_from_idle_watches), KTEST_BENCH(tc_bench_self_ipi));
