// /proc/tty: the registered terminal drivers with their number ranges, the
// line disciplines, and one file per driver that can describe its lines.
#include "internal.h"

#include <omvek/init.h>
#include <omvek/kdev_t.h>
#include <omvek/mutex.h>
#include <omvek/seq_file.h>
#include <omvek/tty.h>

namespace {

proc_dir_entry *proc_tty_driver;

// One line for the numbers from..from+count-1 of a driver, all under one major.
void show_tty_range(seq_file *m, tty_driver *p, u32 from, unsigned int count)
{
	seq_printf(m, "%-20s ", p->driver_label ? p->driver_label : "unknown");
	seq_printf(m, "/dev/%-8s ", p->name);
	if (p->lines > 1)
		seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + count - 1);
	else
		seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));
	switch (p->type) {
	case TTY_DRIVER_TYPE_SYSTEM:
		seq_puts(m, "system");
		if (p->subtype == SYSTEM_TYPE_TTY)
			seq_puts(m, ":/dev/tty");
		else if (p->subtype == SYSTEM_TYPE_SYSCONS)
			seq_puts(m, ":console");
		else if (p->subtype == SYSTEM_TYPE_CONSOLE)
			seq_puts(m, ":vtmaster");
		break;
	case TTY_DRIVER_TYPE_CONSOLE:
		seq_puts(m, "console");
		break;
	case TTY_DRIVER_TYPE_SERIAL:
		seq_puts(m, "serial");
		break;
	case TTY_DRIVER_TYPE_PTY:
		if (p->subtype == PTY_TYPE_MASTER)
			seq_puts(m, "pty:master");
		else if (p->subtype == PTY_TYPE_SLAVE)
			seq_puts(m, "pty:slave");
		else
			seq_puts(m, "pty");
		break;
	default:
		seq_printf(m, "type:%d.%d", p->type, p->subtype);
	}
	seq_putc(m, '\n');
}

struct fixed_tty_line {
	const char *path, *name;
	int major, minor;
	const char *kind;
};

// The nodes the core itself serves, listed before any driver.
constexpr fixed_tty_line fixed_lines[] = {
	{"/dev/tty", "tty", 5, 0, "system:/dev/tty\n"},
	{"/dev/console", "console", 5, 1, "system:console\n"},
	{"/dev/ptmx", "ptmx", 5, 2, "system\n"},
	{"/dev/vc/0", "vc/0", 4, 0, "system:vtmaster\n"},
};

int show_tty_driver(seq_file *m, void *v)
{
	tty_driver *p = list_entry((list_head *)v, tty_driver, list);
	if (v == tty_driver_list.next) {
		for (const fixed_tty_line &l : fixed_lines) {
			seq_printf(m, "%-20s /dev/%-8s ", l.path, l.name);
			seq_printf(m, "%3d %7d ", l.major, l.minor);
			seq_puts(m, l.kind);
		}
	}
	u32 from = MKDEV((u32)p->major, (u32)p->first_minor);
	u32 to = from + p->lines;
	// A range may cross into the next major: one line per major touched.
	while (MAJOR(from) < MAJOR(to)) {
		u32 next = MKDEV(MAJOR(from) + 1, 0);
		show_tty_range(m, p, from, next - from);
		from = next;
	}
	if (from != to)
		show_tty_range(m, p, from, to - from);
	return 0;
}

void *t_start(seq_file *, loff_t *pos)
{
	mutex_lock(&tty_table_mutex);
	return seq_list_start(&tty_driver_list, *pos);
}

void *t_next(seq_file *, void *v, loff_t *pos)
{
	return seq_list_next(v, &tty_driver_list, pos);
}

void t_stop(seq_file *, void *) { mutex_unlock(&tty_table_mutex); }

const seq_ops_table tty_drivers_op = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = show_tty_driver,
};

int __init proc_tty_init(void)
{
	if (!proc_mkdir("tty", nullptr))
		return 0;
	proc_mkdir("tty/ldisc", nullptr);
	// Driver files may show hardware details: only root may list them.
	proc_tty_driver = proc_mkdir_mode("tty/driver", 0500, nullptr);
	proc_create_seq("tty/ldiscs", 0, nullptr, &tty_ldiscs_seq_ops);
	proc_create_seq("tty/drivers", 0, nullptr, &tty_drivers_op);
	return 0;
}
fs_initcall(proc_tty_init);

} // namespace

void proc_tty_register_driver(tty_driver *driver)
{
	if (!driver->driver_label || driver->proc_node || !driver->ops->proc_show || !proc_tty_driver)
		return;
	driver->proc_node = proc_create_single_data(driver->driver_label, 0, proc_tty_driver,
						    driver->ops->proc_show, driver);
}

void proc_tty_unregister_driver(tty_driver *driver)
{
	proc_dir_entry *ent = (proc_dir_entry *)driver->proc_node;
	if (!ent)
		return;
	remove_proc_entry(ent->name, proc_tty_driver);
	driver->proc_node = nullptr;
}
