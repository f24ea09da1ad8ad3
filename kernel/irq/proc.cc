// The text of /proc/interrupts and the files under /proc/irq: one directory
// per interrupt with the files of irq_proc_entries, one directory per
// named action, and default_smp_affinity.
#include <omvek/sprintf.h>
#include <omvek/mutex.h>
#include <omvek/init.h>
#include <omvek/proc_fs.h>
#include <omvek/interrupt.h>
#include <omvek/irq.h>
#include <omvek/irqdesc.h>
#include <omvek/irqnr.h>
#include <omvek/bitmap.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/rcupdate.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/string.h>

#include <asm/irq.h>

#include "internals.h"

bool user_affinity_disabled;

namespace {

// Width of the number column, set when line 0 is printed.
int number_width = 3;

// Masks are shown and parsed over the possible CPU ids.
unsigned int nr_cpu_ids_now()
{
	unsigned long bits = cpu_possible_bits & ((1ul << NR_CPUS) - 1);
	return bits ? 32 - __builtin_clzl(bits) : NR_CPUS;
}

unsigned int seq_irq(seq_file *m) { return (unsigned int)(unsigned long)m->private_data; }

unsigned int ticks_to_ms(unsigned long j) { return (unsigned int)(j * (1000 / HZ)); }

void show_mask(seq_file *m, const cpumask *mask, bool list)
{
	if (list)
		seq_printf(m, "%*pbl\n", (int)nr_cpu_ids_now(), mask->bits);
	else
		seq_printf(m, "%*pb\n", (int)nr_cpu_ids_now(), mask->bits);
}

// smp_affinity and smp_affinity_list show a pending move's target.
int show_affinity(seq_file *m, bool list)
{
	irq_desc *desc = irq_to_desc(seq_irq(m));
	if (!desc)
		return 0;
	const cpumask *mask = irqd_is_setaffinity_pending(&desc->irq_data) ? &desc->move_target
									    : &desc->irq_common.affinity;
	show_mask(m, mask, list);
	return 0;
}

int affinity_show(seq_file *m, void *) { return show_affinity(m, false); }
int affinity_list_show(seq_file *m, void *) { return show_affinity(m, true); }

int affinity_hint_show(seq_file *m, void *)
{
	irq_desc *desc = irq_to_desc(seq_irq(m));
	if (!desc)
		return -EINVAL;
	cpumask mask = {};
	{
		desc_lock_guard guard(desc);
		if (desc->affinity_hint)
			mask = *desc->affinity_hint;
	}
	show_mask(m, &mask, false);
	return 0;
}

int node_show(seq_file *m, void *)
{
	seq_printf(m, "%d\n", 0);
	return 0;
}

int effective_show(seq_file *m, bool list)
{
	irq_desc *desc = irq_to_desc(seq_irq(m));
	if (!desc)
		return 0;
	show_mask(m, &desc->irq_common.effective_affinity, list);
	return 0;
}

int effective_affinity_show(seq_file *m, void *) { return effective_show(m, false); }
int effective_affinity_list_show(seq_file *m, void *) { return effective_show(m, true); }

int spurious_show(seq_file *m, void *)
{
	irq_desc *desc = irq_to_desc(seq_irq(m));
	if (!desc)
		return 0;
	seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->window_count,
		   desc->unhandled, ticks_to_ms(desc->last_unhandled));
	return 0;
}

// Parses a written mask (hexadecimal or a CPU list); 0 or the parser's
// error.
int parse_mask(const char *buf, size_t count, bool list, cpumask *out)
{
	cpumask_clear(out);
	if (list)
		return bitmap_parselist(buf, out->bits, nr_cpu_ids_now());
	return bitmap_parse(buf, count, out->bits, nr_cpu_ids_now());
}

bool has_online_cpu(const cpumask *mask) { return (mask->bits[0] & cpu_online_bits) != 0; }

ssize_t write_affinity(unsigned int irq, const char *buf, size_t count, bool list)
{
	if (!irq_can_set_affinity_usr(irq) || user_affinity_disabled)
		return -EIO;
	cpumask mask;
	int err = parse_mask(buf, count, list, &mask);
	if (err)
		return err;
	if (!has_online_cpu(&mask))
		return -EINVAL;
	err = irq_set_affinity(irq, &mask);
	return err ? err : (ssize_t)count;
}

ssize_t affinity_write(unsigned int irq, const char *buf, size_t count)
{
	return write_affinity(irq, buf, count, false);
}

ssize_t affinity_list_write(unsigned int irq, const char *buf, size_t count)
{
	return write_affinity(irq, buf, count, true);
}

} // namespace

const irq_proc_entry irq_proc_entries[irq_proc_nr_entries] = {
	{"smp_affinity", 0644, affinity_show, affinity_write},
	{"smp_affinity_list", 0644, affinity_list_show, affinity_list_write},
	{"affinity_hint", 0444, affinity_hint_show, nullptr},
	{"node", 0444, node_show, nullptr},
	{"effective_affinity", 0444, effective_affinity_show, nullptr},
	{"effective_affinity_list", 0444, effective_affinity_list_show, nullptr},
	{"spurious", 0444, spurious_show, nullptr},
};

int default_affinity_show(seq_file *p, void *)
{
	show_mask(p, &default_irq_affinity, false);
	return 0;
}

ssize_t default_affinity_write(const char *buf, size_t count)
{
	cpumask mask;
	int err = parse_mask(buf, count, false, &mask);
	if (err)
		return err;
	if (!has_online_cpu(&mask))
		return -EINVAL;
	default_irq_affinity = mask;
	return count;
}

ssize_t irq_proc_write(const irq_proc_entry *e, unsigned int irq, const char __user *buf,
		       size_t count)
{
	if (e && !e->write)
		return -EIO;
	char *text = (char *)memdup_user_nul(buf, count);
	if (IS_ERR(text))
		return PTR_ERR(text);
	ssize_t ret = e ? e->write(irq, text, count) : default_affinity_write(text, count);
	kfree(text);
	return ret;
}

int show_interrupts(seq_file *p, void *v)
{
	int i = (int)*(loff_t *)v;
	unsigned int cpu;

	if (i > nr_irqs)
		return 0;
	if (i == nr_irqs)
		return arch_show_interrupts(p, number_width);

	if (i == 0) {
		int prec = 3;
		for (long long j = 1000; prec < 10 && j <= nr_irqs; j *= 10)
			++prec;
		number_width = prec;
		seq_printf(p, "%*s", prec + 8, "");
		for_each_online_cpu(cpu)
			seq_printf(p, "CPU%-8d", cpu);
		seq_putc(p, '\n');
	}

	rcu_read_lock();
	irq_desc *desc = irq_to_desc(i);
	if (!desc || (desc->settings & IRQ_NOSHOW)) {
		rcu_read_unlock();
		return 0;
	}

	unsigned int any_count = 0;
	if (desc->per_cpu_counts) {
		for_each_online_cpu(cpu)
			any_count |= READ_ONCE(desc->per_cpu_counts[cpu]);
	}
	if ((!desc->action || irq_desc_is_chained(desc)) && !any_count) {
		rcu_read_unlock();
		return 0;
	}

	seq_printf(p, "%*d: ", number_width, i);
	for_each_online_cpu(cpu)
		seq_printf(p, "%10u ", desc->per_cpu_counts ? READ_ONCE(desc->per_cpu_counts[cpu]) : 0);

	{
		desc_lock_guard guard(desc);
		const irq_chip *chip = desc->irq_data.chip;
		if (chip) {
			if (chip->print_chip)
				chip->print_chip(&desc->irq_data, p);
			else
				seq_printf(p, " %8s", chip->name ? chip->name : "-");
		} else {
			seq_printf(p, " %8s", "None");
		}
		if (desc->irq_data.domain)
			seq_printf(p, " %*lu", number_width, desc->irq_data.hwirq);
		else
			seq_printf(p, " %*s", number_width, "");
		if (desc->name)
			seq_printf(p, "-%-8s", desc->name);
		const irq_action *action = desc->action;
		if (action && !irq_desc_is_chained(desc)) {
			seq_printf(p, "  %s", action->name);
			while ((action = action->next) != nullptr)
				seq_printf(p, ", %s", action->name);
		}
		seq_putc(p, '\n');
	}
	rcu_read_unlock();
	return 0;
}

// ---- The /proc/irq tree ------------------------------------------------------

namespace {

proc_dir_entry *root_irq_dir;
DEFINE_MUTEX(register_lock);

unsigned int entry_irq(const inode *ino)
{
	return (unsigned int)(unsigned long)proc_get_parent_data(ino);
}

int irq_entry_open(inode *ino, file *f)
{
	const auto *e = static_cast<const irq_proc_entry *>(pde_data(ino));
	return single_open(f, e->show, proc_get_parent_data(ino));
}

ssize_t irq_entry_write(file *f, const char __user *buf, size_t count, loff_t *)
{
	const auto *e = static_cast<const irq_proc_entry *>(pde_data(f->inode));
	return irq_proc_write(e, entry_irq(f->inode), buf, count);
}

const proc_ops_table irq_entry_ops = {
	.open = irq_entry_open,
	.read_iter = seq_read_iter,
	.write = irq_entry_write,
	.lseek = seq_lseek,
	.release = single_release,
};

int default_affinity_open(inode *, file *f) { return single_open(f, default_affinity_show, nullptr); }

ssize_t default_affinity_proc_write(file *, const char __user *buf, size_t count, loff_t *)
{
	return irq_proc_write(nullptr, 0, buf, count);
}

const proc_ops_table default_affinity_ops = {
	.open = default_affinity_open,
	.read_iter = seq_read_iter,
	.write = default_affinity_proc_write,
	.lseek = seq_lseek,
	.release = single_release,
};

} // namespace

void register_irq_proc(unsigned int irq, irq_desc *desc)
{
	if (!root_irq_dir || !desc || desc->dir)
		return;
	mutex_guard g(&register_lock);
	if (desc->dir)
		return;
	char name[12];
	snprintf(name, sizeof(name), "%u", irq);
	desc->dir = proc_mkdir_data(name, 0555, root_irq_dir, (void *)(unsigned long)irq);
	if (!desc->dir)
		return;
	for (const irq_proc_entry &e : irq_proc_entries)
		proc_create_data(e.name, e.mode, desc->dir, &irq_entry_ops, (void *)&e);
}

void unregister_irq_proc(unsigned int irq, irq_desc *desc)
{
	if (!root_irq_dir || !desc || !desc->dir)
		return;
	char name[12];
	snprintf(name, sizeof(name), "%u", irq);
	(void)remove_proc_subtree(name, root_irq_dir);
	desc->dir = nullptr;
}

void register_handler_proc(unsigned int irq, irq_action *action)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || !desc->dir || action->dir || !action->name)
		return;
	action->dir = proc_mkdir_data(action->name, 0, desc->dir, (void *)(unsigned long)irq);
}

void unregister_handler_proc(unsigned int irq, irq_action *action)
{
	proc_remove(action->dir);
	action->dir = nullptr;
}

static int __init init_irq_proc(void)
{
	root_irq_dir = proc_mkdir("irq", nullptr);
	if (!root_irq_dir)
		return -ENOMEM;
	proc_create("irq/default_smp_affinity", 0644, nullptr, &default_affinity_ops);
	unsigned int irq;
	for_each_active_irq(irq) {
		irq_desc *desc = irq_to_desc(irq);
		register_irq_proc(irq, desc);
		for (irq_action *a = desc ? desc->action : nullptr; a; a = a->next)
			register_handler_proc(irq, a);
	}
	return 0;
}
fs_initcall(init_irq_proc);

