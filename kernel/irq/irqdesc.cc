// Interrupt descriptors: creation, the store that maps numbers to them,
// freeing after a grace period, per-CPU statistics, the locked lookup and
// the contents of /sys/kernel/irq/N.
#define pr_fmt(fmt) "irq: " fmt
#include "internals.h"

#include <omvek/bug.h>
#include <omvek/init.h>
#include <omvek/errno.h>
#include <omvek/maple_tree.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/sysfs.h>
#include <omvek/kobject.h>
#include <omvek/bitmap.h>
#include <omvek/kernel_stat.h>
#include <asm/irq.h>

int nr_irqs = NR_IRQS_LEGACY;
cpumask default_irq_affinity;


// "irqaffinity=": the CPU list new descriptors get; the boot CPU is always
// in it.
static int __init irq_affinity_setup(char *str)
{
	unsigned long bits = 0;
	if (!str || bitmap_parselist(str, &bits, NR_CPUS))
		bits = 0;
	default_irq_affinity = cpumask_of_bits(bits);
	cpumask_set_cpu(smp_processor_id(), &default_irq_affinity);
	return 0;
}
__setup("irqaffinity=", irq_affinity_setup);

static DEFINE_MUTEX(sparse_irq_lock);
// Gaps are tracked so that a run of free numbers is found by a tree search.
static maple_tree sparse_irqs = MTREE_INIT(sparse_irqs, MT_TRACK_GAPS | MT_RCU);

void irq_lock_sparse(void)
{
	mutex_lock(&sparse_irq_lock);
}

void irq_unlock_sparse(void)
{
	mutex_unlock(&sparse_irq_lock);
}

irq_desc *irq_to_desc(unsigned int irq)
{
	return static_cast<irq_desc *>(mtree_load(&sparse_irqs, irq));
}

int irq_find_free_area(unsigned int from, unsigned int cnt)
{
	MA_STATE(mas, &sparse_irqs, 0, 0);
	if (!cnt || from >= 0x7fffffffu || mas_empty_area(&mas, from, 0x7ffffffeu, cnt))
		return -ENOSPC;
	return (int)mas.index;
}

unsigned int irq_get_next_irq(unsigned int offset)
{
	if (offset >= (unsigned int)nr_irqs)
		return nr_irqs;
	MA_STATE(mas, &sparse_irqs, offset, (u32)(nr_irqs - 1));
	rcu_read_lock();
	void *entry = mas_find(&mas, nr_irqs - 1);
	unsigned int irq = entry ? mas.index : nr_irqs;
	rcu_read_unlock();
	return irq;
}

bool irq_has_action(unsigned int irq)
{
	rcu_read_lock();
	bool res = irq_desc_has_action(irq_to_desc(irq));
	rcu_read_unlock();
	return res;
}

bool irq_check_status_bit(unsigned int irq, unsigned int bitmask)
{
	rcu_read_lock();
	irq_desc *desc = irq_to_desc(irq);
	bool res = desc && (desc->settings & bitmask);
	rcu_read_unlock();
	return res;
}

static void irq_kobj_release(kobject *kobj)
{
	irq_desc *desc = container_of(kobj, irq_desc, kobj);
	kfree(desc->percpu_enabled_mask);
	kfree(desc->per_cpu_counts);
	kfree(desc);
}

static ssize_t irq_kobj_show(kobject *kobj, attribute *attr, char *buf);

static const sysfs_ops irq_sysfs_ops = {.show = irq_kobj_show};

static attribute irq_kobj_attrs[IRQ_SYSFS_NR_ATTRS];
static attribute *irq_kobj_attr_list[IRQ_SYSFS_NR_ATTRS + 1];
static const attribute_group irq_kobj_group = {.attrs = irq_kobj_attr_list};
static const attribute_group *irq_kobj_groups[] = {&irq_kobj_group, nullptr};

static const kobj_type irq_kobj_type = {
	.release = irq_kobj_release,
	.sysfs_ops = &irq_sysfs_ops,
	.default_groups = irq_kobj_groups,
};

// The base directory /sys/kernel/irq; null until irq_sysfs_init ran.
static kobject *irq_kobj_base;

void irq_sysfs_add(unsigned int irq, irq_desc *desc)
{
	if (!irq_kobj_base)
		return;
	if (kobject_add(&desc->kobj, irq_kobj_base, "%d", irq))
		pr_warn("Failed to add kobject for irq %d\n", irq);
	else
		desc->core_state |= IRQS_IN_SYSFS;
}

irq_desc *alloc_desc(int irq, int node, unsigned int flags, const cpumask *affinity, module *owner)
{
	(void)node;
	auto *desc = static_cast<irq_desc *>(kzalloc(sizeof(irq_desc), GFP_KERNEL));
	if (!desc)
		return nullptr;
	desc->per_cpu_counts = static_cast<unsigned int *>(kcalloc(NR_CPUS, sizeof(unsigned int), GFP_KERNEL));
	if (!desc->per_cpu_counts) {
		kfree(desc);
		return nullptr;
	}
	spin_lock_init(&desc->lock);
	mutex_init(&desc->request_mutex);
	init_waitqueue_head(&desc->wait_for_threads);

	desc->irq_common.flow_data = nullptr;
	desc->irq_common.msi_desc = nullptr;
	desc->irq_data.common = &desc->irq_common;
	desc->irq_data.irq = irq;
	desc->irq_data.chip = &none_chip;
	desc->irq_data.chip_private = nullptr;
	desc->settings &= ~IRQ_MODIFY_MASK;
	desc->irq_common.state |= IRQC_DISABLED | IRQC_MASKED;
	desc->handle_irq = handle_bad_irq;
	desc->depth = 1;
	desc->window_count = 0;
	desc->unhandled = 0;
	desc->total_count = 0;
	desc->name = nullptr;
	desc->owner = owner;
	desc->irq_common.affinity = affinity ? *affinity : default_irq_affinity;
	cpumask_clear(&desc->move_target);

	desc->irq_common.state |= flags;
	kobject_init(&desc->kobj, &irq_kobj_type);
	irq_resend_init(desc);
	return desc;
}

static void free_desc_rcu(rcu_head *rhp)
{
	irq_desc *desc = container_of(rhp, irq_desc, rcu);
	kobject_put(&desc->kobj);
}

int irq_insert_desc(unsigned int irq, irq_desc *desc)
{
	int ret = mtree_store(&sparse_irqs, irq, desc, GFP_KERNEL);
	if (!ret && irq >= (unsigned int)nr_irqs)
		nr_irqs = irq + 1;
	return ret;
}

static void free_desc(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	unregister_irq_proc(irq, desc);
	if (desc->core_state & IRQS_IN_SYSFS)
		kobject_del(&desc->kobj);
	mtree_erase(&sparse_irqs, irq);
	call_rcu(&desc->rcu, free_desc_rcu);
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
	if (from >= (unsigned int)nr_irqs || (u64)from + cnt > (u64)nr_irqs)
		return;
	irq_lock_sparse();
	for (unsigned int i = 0; i < cnt; i++)
		free_desc(from + i);
	irq_unlock_sparse();
}

int early_irq_init(void)
{
	if (cpumask_weight(&default_irq_affinity) == 0) {
		unsigned int nr_cpu_ids = cpu_possible_bits ? 32 - __builtin_clzl(cpu_possible_bits) : 1;
		default_irq_affinity = cpumask_of_bits(nr_cpu_ids >= 32 ? ~0ul : (1ul << nr_cpu_ids) - 1);
	}

	int initcnt = arch_probe_nr_irqs();
	printk(KERN_INFO "NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", NR_IRQS, nr_irqs, initcnt);
	if (nr_irqs < initcnt)
		nr_irqs = initcnt;

	irq_lock_sparse();
	for (int i = 0; i < initcnt; i++) {
		irq_desc *desc = alloc_desc(i, -1, 0, nullptr, nullptr);
		if (!desc)
			break;
		if (WARN_ON(irq_insert_desc(i, desc)))
			free_desc_rcu(&desc->rcu);
	}
	irq_unlock_sparse();
	return arch_early_irq_init();
}

void kstat_incr_irq_this_cpu(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	if (desc)
		kstat_incr_irqs_this_cpu(desc);
}

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || !desc->per_cpu_counts || cpu < 0 || cpu >= NR_CPUS)
		return 0;
	return READ_ONCE(desc->per_cpu_counts[cpu]);
}

unsigned int kstat_irqs_usr(unsigned int irq)
{
	rcu_read_lock();
	irq_desc *desc = irq_to_desc(irq);
	unsigned int sum = 0;
	if (desc && desc->per_cpu_counts) {
		if ((desc->settings & (IRQ_PER_CPU | IRQ_PERCPU_DEVID)) || (desc->core_state & IRQS_NMILINE)) {
			unsigned int cpu;
			for_each_possible_cpu(cpu)
				sum += READ_ONCE(desc->per_cpu_counts[cpu]);
		} else {
			sum = READ_ONCE(desc->total_count);
		}
	}
	rcu_read_unlock();
	return sum;
}

void chip_bus_lock(irq_desc *desc)
{
	if (desc->irq_data.chip->bus_lock)
		desc->irq_data.chip->bus_lock(&desc->irq_data);
}

void chip_bus_sync_unlock(irq_desc *desc)
{
	if (desc->irq_data.chip->bus_sync_unlock)
		desc->irq_data.chip->bus_sync_unlock(&desc->irq_data);
}

irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return nullptr;
	if (check & IRQ_GET_DESC_CHECK_GLOBAL) {
		bool want_percpu = check & (1u << 1);
		if (irq_settings_is_per_cpu_devid(desc) != want_percpu)
			return nullptr;
	}
	if (bus)
		chip_bus_lock(desc);
	spin_lock_irqsave(&desc->lock, *flags);
	return desc;
}

void __irq_put_desc_unlock(irq_desc *desc, unsigned long flags, bool bus)
{
	spin_unlock_irqrestore(&desc->lock, flags);
	if (bus)
		chip_bus_sync_unlock(desc);
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
	if (!desc)
		return;
	WARN_ON_ONCE(!desc->depth && (set & IRQ_NOAUTOEN));
	u32 old_trigger = desc->irq_common.state & IRQC_TRIGGER_MASK;
	desc->settings = (desc->settings & ~(clr & IRQ_MODIFY_MASK)) | (set & IRQ_MODIFY_MASK);

	u32 &state = desc->irq_common.state;
	state &= ~(IRQC_NOBALANCE | IRQC_PERCPU | IRQC_TRIGGER_MASK | IRQC_LEVEL | IRQC_MOVE_ANY_CONTEXT);
	if (desc->settings & IRQ_NOBALANCE)
		state |= IRQC_NOBALANCE;
	if (desc->settings & IRQ_PER_CPU)
		state |= IRQC_PERCPU;
	if (desc->settings & IRQ_LEVEL)
		state |= IRQC_LEVEL;
	if (desc->settings & IRQ_MOVE_ANY_CONTEXT)
		state |= IRQC_MOVE_ANY_CONTEXT;
	u32 trigger = irq_settings_get_trigger_mask(desc);
	state |= trigger ? trigger : old_trigger;
	irq_put_desc_unlock(desc, flags);
}

int irq_set_percpu_devid_partition(unsigned int irq, const cpumask *affinity)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || desc->percpu_enabled_mask)
		return -EINVAL;
	desc->percpu_enabled_mask = static_cast<cpumask *>(kzalloc(sizeof(cpumask), GFP_KERNEL));
	if (!desc->percpu_enabled_mask)
		return -ENOMEM;
	static constinit cpumask possible_mask;
	possible_mask = cpumask_of_bits(cpu_possible_bits);
	desc->percpu_partition = affinity ? affinity : &possible_mask;
	irq_set_status_flags(irq, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PERCPU_DEVID);
	return 0;
}

int irq_set_percpu_devid(unsigned int irq)
{
	return irq_set_percpu_devid_partition(irq, nullptr);
}

int irq_get_percpu_devid_partition(unsigned int irq, const cpumask **affinity)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || !desc->percpu_enabled_mask)
		return -EINVAL;
	if (affinity)
		*affinity = desc->percpu_partition;
	return 0;
}

// /sys/kernel/irq/N. Each file is built under the descriptor lock into one
// page.
#define IRQ_SYSFS_PAGE 4096

static long per_cpu_count_show(irq_desc *desc, char *buf)
{
	long n = 0;
	const char *sep = "";
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		unsigned int c = desc->per_cpu_counts ? desc->per_cpu_counts[cpu] : 0;
		n += scnprintf(buf + n, IRQ_SYSFS_PAGE - n, "%s%u", sep, c);
		sep = ",";
	}
	n += scnprintf(buf + n, IRQ_SYSFS_PAGE - n, "\n");
	return n;
}

static long chip_name_show(irq_desc *desc, char *buf)
{
	const irq_chip *chip = desc->irq_data.chip;
	if (!chip || !chip->name)
		return 0;
	return scnprintf(buf, IRQ_SYSFS_PAGE, "%s\n", chip->name);
}

static long hwirq_show(irq_desc *desc, char *buf)
{
	if (!desc->irq_data.domain)
		return 0;
	return scnprintf(buf, IRQ_SYSFS_PAGE, "%lu\n", desc->irq_data.hwirq);
}

static long type_show(irq_desc *desc, char *buf)
{
	return scnprintf(buf, IRQ_SYSFS_PAGE, "%s\n",
			 (desc->irq_common.state & IRQC_LEVEL) ? "level" : "edge");
}

static long wakeup_show(irq_desc *desc, char *buf)
{
	return scnprintf(buf, IRQ_SYSFS_PAGE, "%s\n",
			 (desc->irq_common.state & IRQC_WAKE_SOURCE) ? "enabled" : "disabled");
}

static long name_show(irq_desc *desc, char *buf)
{
	if (!desc->name)
		return 0;
	return scnprintf(buf, IRQ_SYSFS_PAGE, "%s\n", desc->name);
}

static long actions_show(irq_desc *desc, char *buf)
{
	long n = 0;
	const char *sep = "";
	for (irq_action *a = desc->action; a; a = a->next) {
		n += scnprintf(buf + n, IRQ_SYSFS_PAGE - n, "%s%s", sep, a->name);
		sep = ",";
	}
	if (n)
		n += scnprintf(buf + n, IRQ_SYSFS_PAGE - n, "\n");
	return n;
}

template <long (*show)(irq_desc *, char *)>
static long locked_show(irq_desc *desc, char *buf)
{
	spin_lock_irqsave_guard g(&desc->lock);
	return show(desc, buf);
}

const irq_sysfs_attribute irq_sysfs_attrs[IRQ_SYSFS_NR_ATTRS] = {
	{"per_cpu_count", 0444, locked_show<per_cpu_count_show>},
	{"chip_name", 0444, locked_show<chip_name_show>},
	{"hwirq", 0444, locked_show<hwirq_show>},
	{"type", 0444, locked_show<type_show>},
	{"wakeup", 0444, locked_show<wakeup_show>},
	{"name", 0444, locked_show<name_show>},
	{"actions", 0444, locked_show<actions_show>},
};

static ssize_t irq_kobj_show(kobject *kobj, attribute *attr, char *buf)
{
	irq_desc *desc = container_of(kobj, irq_desc, kobj);
	long i = attr - irq_kobj_attrs;
	if (i < 0 || i >= IRQ_SYSFS_NR_ATTRS)
		return -EIO;
	return irq_sysfs_attrs[i].show(desc, buf);
}

static int __init irq_sysfs_init(void)
{
	for (int i = 0; i < IRQ_SYSFS_NR_ATTRS; i++) {
		irq_kobj_attrs[i] = {irq_sysfs_attrs[i].name, irq_sysfs_attrs[i].mode};
		irq_kobj_attr_list[i] = &irq_kobj_attrs[i];
	}
	irq_lock_sparse();
	irq_kobj_base = kobject_create_and_add("irq", kernel_kobj);
	if (!irq_kobj_base) {
		irq_unlock_sparse();
		return -ENOMEM;
	}
	for (unsigned int irq = 0; irq < (unsigned int)nr_irqs; irq++) {
		irq_desc *desc = irq_to_desc(irq);
		if (desc)
			irq_sysfs_add(irq, desc);
	}
	irq_unlock_sparse();
	return 0;
}
postcore_initcall(irq_sysfs_init);
