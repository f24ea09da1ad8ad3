// /proc/consoles: one line per registered console, in list order, with its
// abilities, its flags and the terminal device it answers to.
#include "internal.h"

#include <omvek/console.h>
#include <omvek/init.h>
#include <omvek/kdev_t.h>
#include <omvek/seq_file.h>
#include <omvek/tty.h>

namespace {

struct console_flag_letter {
	u16 flag;
	char name;
};

// The order tools expect the letters in, not the order of the bits.
constexpr console_flag_letter con_flags[] = {
	{CONSOLE_ON, 'E'},     {CONSOLE_PRIMARY, 'C'},	 {CONSOLE_EARLY, 'B'},
	{CONSOLE_REPLAY, 'p'}, {CONSOLE_BRAILLE, 'b'}, {CONSOLE_ANY_TIME, 'a'},
};

int show_console_dev(seq_file *m, void *v)
{
	console *con = (console *)v;
	char flags[sizeof(con_flags) / sizeof(con_flags[0]) + 1];
	unsigned int i = 0;
	for (const console_flag_letter &f : con_flags)
		flags[i++] = (con->flags & f.flag) ? f.name : ' ';
	flags[i] = 0;

	unsigned int dev = 0;
	if (con->device) {
		console_lock();
		int index = 0;
		tty_driver *driver = con->device(con, &index);
		if (driver)
			dev = MKDEV((u32)driver->major, (u32)(driver->first_minor + index));
		console_unlock();
	}

	seq_setwidth(m, 20);
	seq_printf(m, "%s%d", con->name, con->index);
	seq_pad(m, ' ');
	seq_printf(m, "%c%c%c (%s)", con->read ? 'R' : '-', con->write ? 'W' : '-',
		   con->unblank ? 'U' : '-', flags);
	if (dev)
		seq_printf(m, " %4d:%d", MAJOR(dev), MINOR(dev));
	seq_putc(m, '\n');
	return 0;
}

void *c_start(seq_file *, loff_t *pos)
{
	console_list_lock();
	loff_t off = 0;
	console *con;
	for_each_console(con)
		if (off++ == *pos)
			return con;
	return nullptr;
}

void *c_next(seq_file *, void *v, loff_t *pos)
{
	console *con = (console *)v;
	++*pos;
	if (con->node.next == &console_list)
		return nullptr;
	return list_entry(con->node.next, console, node);
}

void c_stop(seq_file *, void *) { console_list_unlock(); }

const seq_ops_table consoles_op = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = show_console_dev,
};

int __init proc_consoles_init(void)
{
	proc_create_seq("consoles", 0, nullptr, &consoles_op);
	return 0;
}
fs_initcall(proc_consoles_init);

} // namespace
