// The vector domain: the root of every interrupt hierarchy. Each interrupt
// gets a (CPU, vector) pair from the vector matrix; the per-CPU descriptor
// table tells the entry code whose interrupt arrived. Interrupts that are
// allocated but not started hold only a global reservation, managed ones a
// reservation on every CPU of their mask. A move keeps the old vector
// until the interrupt has been seen on the new one, then frees it from a
// timer on the old CPU.
#define pr_fmt(fmt) fmt
#include <asm/hw_irq.h>

#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/irq.h>
#include <omvek/irqdesc.h>
#include <omvek/irqdomain.h>
#include <omvek/jiffies.h>
#include <omvek/list.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>
#include <omvek/string.h>
#include <omvek/kstrtox.h>
#include <omvek/timer.h>
#include <asm/apic.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/irq.h>

// The 8259's cascade line: never a device interrupt of its own.
#define PIC_CASCADE_IR 2

// The vector domain's chip data of one interrupt.
struct vector_chip_data {
	struct irq_cfg hw_irq_cfg;
	u32 vector;		// 0: none
	u32 prev_vector;	// set while a move or its cleanup is pending
	u32 cpu;
	u32 prev_cpu;
	u32 irq;
	hlist_node clist;	// on the previous CPU's cleanup list
	bool move_in_progress;
	bool is_managed;
	bool can_reserve;
	bool has_reserved;
};

// Moved-away vectors of one CPU waiting to be freed, and the timer that
// frees them on that CPU.
struct vector_cleanup {
	hlist_head head;
	timer_list timer;
};

irq_domain *x86_vector_domain;
irq_vec_matrix *vector_matrix;
DEFINE_PER_CPU(vector_irq_t, vector_desc_table);

// Guards the matrix, every vector_chip_data, the cleanup lists and writes
// of vector_desc_table; taken with interrupts off.
static DEFINE_SPINLOCK(vector_lock);
static cpumask vector_search_mask;	// scratch, vector_lock
static DEFINE_PER_CPU(vector_cleanup, vector_cleanups);

void lock_vector_lock(void)
{
	spin_lock(&vector_lock);
}

void unlock_vector_lock(void)
{
	spin_unlock(&vector_lock);
}

void init_irq_alloc_info(irq_alloc_info *info, const cpumask *mask)
{
	memset(info, 0, sizeof(*info));
	info->mask = mask;
}

void copy_irq_alloc_info(irq_alloc_info *dst, const irq_alloc_info *src)
{
	if (src)
		*dst = *src;
	else
		memset(dst, 0, sizeof(*dst));
}

static cpumask online_mask(void)
{
	return cpumask_of_bits(cpu_online_bits);
}

static unsigned int first_online_cpu(void)
{
	return cpu_online_bits ? (unsigned int)__builtin_ctzl(cpu_online_bits) : 0;
}

static cpumask cpumask_and_bits(const cpumask *a, const cpumask *b)
{
	return cpumask_of_bits(a->bits[0] & b->bits[0]);
}

// Every level of an interrupt shares the root's chip data through the
// innermost level.
static vector_chip_data *apic_chip_data(irq_data *irqd)
{
	if (!irqd)
		return nullptr;
	while (irqd->parent_level)
		irqd = irqd->parent_level;
	return static_cast<vector_chip_data *>(irqd->chip_private);
}

struct irq_cfg *irqd_cfg(irq_data *irqd)
{
	vector_chip_data *apicd = apic_chip_data(irqd);
	return apicd ? &apicd->hw_irq_cfg : nullptr;
}

struct irq_cfg *irq_cfg(unsigned int irq)
{
	return irqd_cfg(irq_get_irq_data(irq));
}

static void apic_update_irq_cfg(irq_data *irqd, unsigned int vector, unsigned int cpu)
{
	vector_chip_data *apicd = apic_chip_data(irqd);
	apicd->hw_irq_cfg.vector = vector;
	apicd->hw_irq_cfg.dest_apicid = apic->calc_dest_apicid(cpu);
	cpumask one = cpumask_of_bits(1ul << cpu);
	irq_data_update_effective_affinity(irqd, &one);
}

static void apic_update_vector(irq_data *irqd, unsigned int newvec, unsigned int newcpu)
{
	vector_chip_data *apicd = apic_chip_data(irqd);
	irq_desc *desc = irq_data_to_desc(irqd);
	bool managed = irqd_affinity_is_managed(irqd);

	apicd->prev_vector = 0;
	if (apicd->vector && apicd->vector != MANAGED_IRQ_SHUTDOWN_VECTOR) {
		// The old vector stays in place until the interrupt has
		// been seen on the new one; on an offline CPU nothing can
		// arrive any more.
		if (cpu_online(apicd->cpu)) {
			apicd->move_in_progress = true;
			apicd->prev_vector = apicd->vector;
			apicd->prev_cpu = apicd->cpu;
			WARN_ON_ONCE(apicd->cpu == newcpu);
		} else {
			irq_matrix_free(vector_matrix, apicd->cpu, apicd->vector, managed);
		}
	}
	apicd->vector = newvec;
	apicd->cpu = newcpu;
	irq_desc *old = per_cpu(vector_desc_table, newcpu)[newvec];
	BUG_ON(old != VECTOR_UNUSED && old != VECTOR_SHUTDOWN);
	per_cpu(vector_desc_table, newcpu)[newvec] = desc;
}

static void vector_assign_managed_shutdown(irq_data *irqd)
{
	apic_update_irq_cfg(irqd, MANAGED_IRQ_SHUTDOWN_VECTOR, first_online_cpu());
}

static int reserve_managed_vector(irq_data *irqd)
{
	const cpumask *affmsk = irq_data_get_affinity_mask(irqd);
	vector_chip_data *apicd = apic_chip_data(irqd);
	spin_lock_irqsave_guard g(&vector_lock);
	apicd->is_managed = true;
	return irq_matrix_reserve_managed(vector_matrix, affmsk);
}

static void reserve_irq_vector_locked(irq_data *irqd)
{
	vector_chip_data *apicd = apic_chip_data(irqd);
	irq_matrix_reserve(vector_matrix);
	apicd->can_reserve = true;
	apicd->has_reserved = true;
	irqd_set(irqd, IRQC_RESERVABLE);
	vector_assign_managed_shutdown(irqd);
}

static int reserve_irq_vector(irq_data *irqd)
{
	spin_lock_irqsave_guard g(&vector_lock);
	reserve_irq_vector_locked(irqd);
	return 0;
}

static int assign_vector_locked(irq_data *irqd, const cpumask *dest)
{
	vector_chip_data *apicd = apic_chip_data(irqd);
	bool resvd = apicd->has_reserved;
	unsigned int cpu = apicd->cpu;

	// A vector on an online CPU of the mask is as good as any other.
	if (apicd->vector && cpu_online(cpu) && cpumask_test_cpu(cpu, dest))
		return 0;
	// One move at a time: the previous one must have been cleaned up.
	if (apicd->move_in_progress || !hlist_unhashed(&apicd->clist))
		return -EBUSY;
	int vector = irq_matrix_alloc(vector_matrix, dest, resvd, &cpu);
	if (vector < 0)
		return vector;
	apic_update_vector(irqd, vector, cpu);
	apic_update_irq_cfg(irqd, vector, cpu);
	return 0;
}

static int assign_irq_vector(irq_data *irqd, const cpumask *dest)
{
	spin_lock_irqsave_guard g(&vector_lock);
	cpumask online = online_mask();
	vector_search_mask = cpumask_and_bits(dest, &online);
	return assign_vector_locked(irqd, &vector_search_mask);
}

static int assign_irq_vector_any_locked(irq_data *irqd)
{
	cpumask online = online_mask();
	vector_search_mask = cpumask_and_bits(irq_data_get_affinity_mask(irqd), &online);
	if (!assign_vector_locked(irqd, &vector_search_mask))
		return 0;
	return assign_vector_locked(irqd, &online);
}

static int assign_irq_vector_policy(irq_data *irqd, const irq_alloc_info *info)
{
	if (irqd_affinity_is_managed(irqd))
		return reserve_managed_vector(irqd);
	if (info->mask)
		return assign_irq_vector(irqd, info->mask);
	return reserve_irq_vector(irqd);
}

static int assign_managed_vector(irq_data *irqd, const cpumask *dest)
{
	vector_chip_data *apicd = apic_chip_data(irqd);
	vector_search_mask = cpumask_and_bits(dest, irq_data_get_affinity_mask(irqd));
	if (apicd->vector && cpumask_test_cpu(apicd->cpu, &vector_search_mask))
		return 0;
	unsigned int cpu;
	int vector = irq_matrix_alloc_managed(vector_matrix, &vector_search_mask, &cpu);
	if (vector < 0)
		return vector;
	apic_update_vector(irqd, vector, cpu);
	apic_update_irq_cfg(irqd, vector, cpu);
	return 0;
}

static void clear_irq_vector(irq_data *irqd)
{
	vector_chip_data *apicd = apic_chip_data(irqd);
	bool managed = irqd_affinity_is_managed(irqd);
	if (apicd->vector) {
		per_cpu(vector_desc_table, apicd->cpu)[apicd->vector] = VECTOR_SHUTDOWN;
		irq_matrix_free(vector_matrix, apicd->cpu, apicd->vector, managed);
		apicd->vector = 0;
	}
	if (apicd->prev_vector) {
		per_cpu(vector_desc_table, apicd->prev_cpu)[apicd->prev_vector] = VECTOR_SHUTDOWN;
		irq_matrix_free(vector_matrix, apicd->prev_cpu, apicd->prev_vector, managed);
		apicd->prev_vector = 0;
		apicd->move_in_progress = false;
		hlist_del_init(&apicd->clist);
	}
}

void x86_vector_deactivate(irq_domain *dom, irq_data *irqd)
{
	vector_chip_data *apicd = apic_chip_data(irqd);
	if (!apicd->is_managed && !apicd->can_reserve)
		return;
	if (apicd->has_reserved)
		return;
	spin_lock_irqsave_guard g(&vector_lock);
	clear_irq_vector(irqd);
	if (apicd->can_reserve)
		reserve_irq_vector_locked(irqd);
	else
		vector_assign_managed_shutdown(irqd);
}

static int activate_reserved(irq_data *irqd)
{
	vector_chip_data *apicd = apic_chip_data(irqd);
	int ret = assign_irq_vector_any_locked(irqd);
	if (!ret) {
		apicd->has_reserved = false;
		// The interrupt core may have decided that this one cannot
		// go back to a reservation (it is started from now on).
		if (!(irqd->common->state & IRQC_RESERVABLE))
			apicd->can_reserve = false;
	}
	const cpumask *eff = irq_data_get_effective_affinity_mask(irqd);
	const cpumask *aff = irq_data_get_affinity_mask(irqd);
	if (eff->bits[0] & ~aff->bits[0])
		pr_warn("irq %u: Affinity broken due to vector space exhaustion.\n", irqd->irq);
	return ret;
}

static int activate_managed(irq_data *irqd)
{
	cpumask online = online_mask();
	vector_search_mask = cpumask_and_bits(irq_data_get_affinity_mask(irqd), &online);
	if (WARN_ON_ONCE(!vector_search_mask.bits[0])) {
		pr_err("Managed startup for irq %u, but no CPU\n", irqd->irq);
		return -EINVAL;
	}
	cpumask search = vector_search_mask;
	int ret = assign_managed_vector(irqd, &search);
	if (WARN_ON_ONCE(ret < 0))
		pr_err("Managed startup irq %u, no vector available\n", irqd->irq);
	return ret;
}

int x86_vector_activate(irq_domain *dom, irq_data *irqd, bool reserve)
{
	vector_chip_data *apicd = apic_chip_data(irqd);
	spin_lock_irqsave_guard g(&vector_lock);
	int ret = 0;
	if (!apicd->can_reserve && !apicd->is_managed)
		(void)assign_irq_vector_any_locked(irqd);
	else if (reserve || (irqd_affinity_is_managed(irqd) && (irqd->common->state & IRQC_MANAGED_DOWN)))
		vector_assign_managed_shutdown(irqd);
	else if (apicd->is_managed)
		ret = activate_managed(irqd);
	else if (apicd->has_reserved)
		ret = activate_reserved(irqd);
	return ret;
}

static void x86_vector_free_one(irq_data *irqd)
{
	vector_chip_data *apicd = apic_chip_data(irqd);
	{
		spin_lock_irqsave_guard g(&vector_lock);
		clear_irq_vector(irqd);
		if (apicd->has_reserved)
			irq_matrix_remove_reserved(vector_matrix);
		if (apicd->is_managed)
			irq_matrix_remove_managed(vector_matrix, irq_data_get_affinity_mask(irqd));
		irq_domain_reset_irq_data(irqd);
	}
	kfree(apicd);
}

void x86_vector_free_irqs(irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_data *irqd = irq_domain_get_irq_data(x86_vector_domain, virq + i);
		if (irqd && irqd->chip_private)
			x86_vector_free_one(irqd);
	}
}

// A legacy line that is already running keeps its vector 0x30 + irq on
// CPU 0; true when it is not and must get a vector like any other.
static bool vector_configure_legacy(unsigned int virq, irq_data *irqd, vector_chip_data *apicd)
{
	apicd->vector = ISA_IRQ_VECTOR(virq);
	apicd->cpu = 0;
	spin_lock_irqsave_guard g(&vector_lock);
	if (irqd_is_activated(irqd)) {
		apic_update_irq_cfg(irqd, apicd->vector, apicd->cpu);
		return false;
	}
	apicd->can_reserve = true;
	irqd_set(irqd, IRQC_RESERVABLE);
	clear_irq_vector(irqd);
	return true;
}

static const irq_chip lapic_controller = {
	.name = "APIC",
	.ack = apic_ack_edge,
	.set_affinity = apic_set_affinity,
	.retrigger = apic_retrigger_irq,
	// stand-in(arch/x86/kernel/apic): compose_msi_msg is
	// x86_vector_msi_compose_msg once MSI composition exists.
};

int x86_vector_alloc_irqs(irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
	const irq_alloc_info *info = static_cast<const irq_alloc_info *>(arg);
	if (apic_is_disabled)
		return -ENXIO;
	// The cascade never gets a vector of its own.
	if ((info->flags & X86_IRQ_ALLOC_LEGACY) && virq == PIC_CASCADE_IR)
		return -EINVAL;

	unsigned int i;
	int err = 0;
	for (i = 0; i < nr_irqs; i++) {
		irq_data *irqd = irq_domain_get_irq_data(domain, virq + i);
		BUG_ON(!irqd);
		WARN_ON_ONCE(irqd->chip_private);
		auto *apicd = static_cast<vector_chip_data *>(kzalloc(sizeof(vector_chip_data), GFP_KERNEL));
		if (!apicd) {
			err = -ENOMEM;
			break;
		}
		INIT_HLIST_NODE(&apicd->clist);
		apicd->irq = virq + i;
		irqd->chip = &lapic_controller;
		irqd->chip_private = apicd;
		irqd->hwirq = virq + i;
		// One target CPU; never run from outside interrupt context,
		// where it could corrupt a move; affinity is applied only to
		// activated interrupts.
		irqd_set(irqd, IRQC_ONE_TARGET | IRQC_NEED_IRQ_CONTEXT | IRQC_AFFINITY_AT_ACTIVATE);

		if ((info->flags & X86_IRQ_ALLOC_LEGACY) && !vector_configure_legacy(virq + i, irqd, apicd))
			continue;
		err = assign_irq_vector_policy(irqd, info);
		if (err) {
			irqd->chip_private = nullptr;
			irqd->chip = &none_chip;
			kfree(apicd);
			break;
		}
	}
	if (err)
		x86_vector_free_irqs(domain, virq, i);
	return err;
}

// True when the specifier names the IO-APIC or HPET handle "NAME-<id>"
// with the id in its only cell.
static bool fwspec_names(const fw_irq_spec *fwspec, const char *prefix)
{
	unsigned int type;
	const char *name = irqchip_fwnode_name(fwspec->fwnode, &type);
	if (!name || type != IRQCHIP_FWNODE_NAMED_ID || fwspec->cell_count != 1)
		return false;
	size_t n = strlen(prefix);
	if (strncmp(name, prefix, n))
		return false;
	unsigned int id;
	return !kstrtouint(name + n, 10, &id) && id == fwspec->param[0];
}

static int x86_vector_select(irq_domain *d, fw_irq_spec *fwspec, irq_domain_bus_token bus_token)
{
	// Such APIC ids need interrupt remapping, which takes both over.
	if (apic->max_apic_id >= 32768)
		return 0;
	return fwspec_names(fwspec, "IO-APIC-") || fwspec_names(fwspec, "HPET-MSI-");
}

static const irq_domain_ops_table x86_vector_domain_ops = {
	.select = x86_vector_select,
	.alloc = x86_vector_alloc_irqs,
	.free = x86_vector_free_irqs,
	.activate = x86_vector_activate,
	.deactivate = x86_vector_deactivate,
};

// --- Chip operations ------------------------------------------------------

int apic_set_affinity(irq_data *irqd, const cpumask *dest, bool force)
{
	if (WARN_ON_ONCE(!irqd_is_activated(irqd)))
		return -EIO;
	spin_lock_irqsave_guard g(&vector_lock);
	cpumask online = online_mask();
	cpumask search = cpumask_and_bits(dest, &online);
	int err;
	if (irqd_affinity_is_managed(irqd))
		err = assign_managed_vector(irqd, &search);
	else
		err = assign_vector_locked(irqd, &search);
	return err ? err : IRQ_SET_MASK_OK;
}

int apic_retrigger_irq(irq_data *irqd)
{
	vector_chip_data *apicd = apic_chip_data(irqd);
	spin_lock_irqsave_guard g(&vector_lock);
	apic->send_IPI((int)apicd->cpu, (int)apicd->vector);
	return 1;
}

void apic_ack_irq(irq_data *irqd)
{
	if (irqd_is_setaffinity_pending(irqd))
		__irq_move_irq(irqd);
	apic_eoi();
}

void apic_ack_edge(irq_data *irqd)
{
	irq_complete_move(irqd_cfg(irqd));
	apic_ack_irq(irqd);
}

// --- Moves and their cleanup ----------------------------------------------

static void free_moved_vector(vector_chip_data *apicd)
{
	unsigned int vector = apicd->prev_vector;
	unsigned int cpu = apicd->prev_cpu;
	irq_matrix_free(vector_matrix, cpu, vector, apicd->is_managed);
	per_cpu(vector_desc_table, cpu)[vector] = VECTOR_UNUSED;
	hlist_del_init(&apicd->clist);
	apicd->prev_vector = 0;
	apicd->move_in_progress = false;
}

static bool vector_pending_in_irr(unsigned int vector)
{
	u32 irr = apic_read(APIC_IRR + (vector / 32) * 0x10);
	return irr & (1u << (vector % 32));
}

// Frees this CPU's moved-away vectors; with check_irr one still pending
// here stays queued for the next tick. Called with vector_lock held.
static void __vector_cleanup(vector_cleanup *cl, bool check_irr)
{
	bool rearm = false;
	hlist_node *pos = cl->head.first;
	while (pos) {
		hlist_node *next = pos->next;
		vector_chip_data *apicd = hlist_entry(pos, vector_chip_data, clist);
		if (check_irr && vector_pending_in_irr(apicd->prev_vector)) {
			pr_warn_once("Moved interrupt pending in old target APIC %u\n", read_apic_id());
			rearm = true;
		} else {
			free_moved_vector(apicd);
		}
		pos = next;
	}
	// Re-armed under the lock, so that the pending test of the
	// scheduling side cannot race with it.
	if (rearm)
		(void)mod_timer(&cl->timer, jiffies + 1);
}

static void vector_cleanup_callback(timer_list *tmr)
{
	vector_cleanup *cl = from_timer(cl, tmr, timer);
	spin_lock_irqsave_guard g(&vector_lock);
	__vector_cleanup(cl, true);
}

static void __vector_schedule_cleanup(vector_chip_data *apicd)
{
	unsigned int cpu = apicd->prev_cpu;
	spin_lock_irqsave_guard g(&vector_lock);
	apicd->move_in_progress = false;
	if (cpu_online(cpu)) {
		vector_cleanup *cl = &per_cpu(vector_cleanups, cpu);
		hlist_add_head(&apicd->clist, &cl->head);
		if (!timer_pending(&cl->timer)) {
			cl->timer.expires = jiffies + 1;
			add_timer_on(&cl->timer, (int)cpu);
		}
	} else {
		pr_warn("IRQ %u schedule cleanup for offline CPU %u\n", apicd->irq, cpu);
		free_moved_vector(apicd);
	}
}

void vector_schedule_cleanup(struct irq_cfg *cfg)
{
	vector_chip_data *apicd = container_of(cfg, vector_chip_data, hw_irq_cfg);
	if (apicd->move_in_progress)
		__vector_schedule_cleanup(apicd);
}

void irq_complete_move(struct irq_cfg *cfg)
{
	vector_chip_data *apicd = container_of(cfg, vector_chip_data, hw_irq_cfg);
	if (!apicd->move_in_progress)
		return;
	// Arrived at the new target: the old vector can go. An interrupt
	// never moves between two vectors of one CPU.
	if (apicd->cpu == smp_processor_id())
		__vector_schedule_cleanup(apicd);
}

void irq_force_complete_move(irq_desc *desc)
{
	irq_data *irqd = irq_domain_get_irq_data(x86_vector_domain, irq_desc_get_irq(desc));
	if (!irqd)
		return;
	spin_lock_irqsave_guard g(&vector_lock);
	vector_chip_data *apicd = apic_chip_data(irqd);
	if (!apicd || !apicd->prev_vector)
		return;
	unsigned int cpu = smp_processor_id();
	if (apicd->cpu != cpu && apicd->prev_cpu != cpu)
		return;
	if (apicd->move_in_progress)
		pr_warn("IRQ fixup: irq %d move in progress, old vector %d\n", (int)irqd->irq,
			(int)apicd->prev_vector);
	free_moved_vector(apicd);
}

// --- CPU hot-plug -----------------------------------------------------------

// stand-in(arch/x86/kernel/apic): the IO-APIC's map of the legacy lines it
// routes; until it exists every legacy line comes through the 8259.
static bool legacy_irq_via_ioapic(unsigned int isairq)
{
	return false;
}

// What a CPU coming up finds at a vector: only the legacy lines of the
// 8259, which the hardware may deliver to any CPU.
static irq_desc *setup_vector_desc(unsigned int vector)
{
	unsigned int isairq = vector - ISA_IRQ_VECTOR(0);
	if (vector < ISA_IRQ_VECTOR(0) || isairq >= (unsigned int)nr_legacy_irqs())
		return VECTOR_UNUSED;
	if (legacy_irq_via_ioapic(isairq))
		return VECTOR_UNUSED;
	return irq_to_desc(isairq);
}

void lapic_online(void)
{
	unsigned int cpu = smp_processor_id();
	spin_lock_irqsave_guard g(&vector_lock);
	irq_matrix_online(vector_matrix);
	for (unsigned int vector = 0; vector < NR_VECTORS; vector++)
		per_cpu(vector_desc_table, cpu)[vector] = setup_vector_desc(vector);
}

void lapic_offline(void)
{
	vector_cleanup *cl = this_cpu_ptr_of(vector_cleanups);
	spin_lock_irqsave_guard g(&vector_lock);
	__vector_cleanup(cl, false);
	irq_matrix_offline(vector_matrix);
	WARN_ON_ONCE(try_to_del_timer_sync(&cl->timer) < 0);
	WARN_ON_ONCE(!hlist_empty(&cl->head));
}

int lapic_can_unplug_cpu(void)
{
	unsigned int cpu = smp_processor_id();
	spin_lock_irqsave_guard g(&vector_lock);
	unsigned int tomove = irq_matrix_allocated(vector_matrix);
	unsigned int avl = irq_matrix_available(vector_matrix, true);
	if (avl < tomove) {
		pr_warn("CPU %u has %u vectors, %u available. Cannot disable CPU\n", cpu, tomove, avl);
		return -ENOSPC;
	}
	unsigned int rsvd = irq_matrix_reserved(vector_matrix);
	if (avl < rsvd)
		pr_warn("Reserved vectors %u > available %u. IRQ request may fail\n", rsvd, avl);
	return 0;
}

// --- Start-up ---------------------------------------------------------------

void lapic_assign_legacy_vector(unsigned int irq, bool replace)
{
	// A system vector is neither counted as allocated (so hot-plug need
	// not move it) nor open to managed reservations.
	irq_matrix_assign_system(vector_matrix, ISA_IRQ_VECTOR(irq), replace);
}

void __init lapic_update_legacy_vectors(void)
{
	if (!ioapic_is_disabled)
		return;
	// Without an IO-APIC every legacy line stays on the 8259; the
	// cascade became a system vector already.
	for (unsigned int i = 0; i < (unsigned int)nr_legacy_irqs(); i++)
		if (i != PIC_CASCADE_IR)
			lapic_assign_legacy_vector(i, true);
}

void __init lapic_assign_system_vectors(void)
{
	for (unsigned int vector = 0; vector < NR_VECTORS; vector++)
		if (test_system_vector(vector))
			irq_matrix_assign_system(vector_matrix, vector, false);
	if (nr_legacy_irqs() > 1)
		lapic_assign_legacy_vector(PIC_CASCADE_IR, false);
	irq_matrix_online(vector_matrix);
	for (unsigned int i = 0; i < (unsigned int)nr_legacy_irqs(); i++)
		if (i != PIC_CASCADE_IR)
			irq_matrix_assign(vector_matrix, ISA_IRQ_VECTOR(i));
}

int __init arch_early_irq_init(void)
{
	fwnode_handle *fn = irq_domain_alloc_named_fwnode("VECTOR");
	BUG_ON(!fn);
	x86_vector_domain = irq_domain_create_tree(fn, &x86_vector_domain_ops, nullptr);
	BUG_ON(!x86_vector_domain);
	irq_set_default_host(x86_vector_domain);
	vector_matrix = irq_alloc_matrix(NR_VECTORS, FIRST_EXTERNAL_VECTOR, FIRST_SYSTEM_VECTOR);
	BUG_ON(!vector_matrix);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		vector_cleanup *cl = &per_cpu(vector_cleanups, cpu);
		INIT_HLIST_HEAD(&cl->head);
		timer_setup(&cl->timer, vector_cleanup_callback, TIMER_FLAG_PINNED);
	}
	// stand-in(arch/x86/kernel/apic): the IO-APIC's early set-up and the
	// MSI parent description of this domain come with their drivers.
	return 0;
}
