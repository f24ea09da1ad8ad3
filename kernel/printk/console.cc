// The console registry, the console lock and the printing loop.
//
// Every console keeps its own position in the log. Whoever holds the
// console lock prints the pending records on every usable console, one
// record per console per round, until a round makes no progress. A context
// that wants to print while another is inside a console's write may spin
// (one at a time) and is handed the lock when the write returns, so that no
// one prints on behalf of everybody for ever.
//
// stand-in(kernel): processor hot-plug (the "printk:online" and "printk:dead"
// states call console_cpu_notify), the printk sysctl table, sleeping in
// console_lock and the flush-and-wait (busy waits until the scheduler and
// timers exist), and the task records behind printing_task (the boot
// context stands in for the one task there is).
#define pr_fmt(fmt) "printk: " fmt

#include <omvek/tty.h>
#include "internal.h"

#include <omvek/console.h>
#include <omvek/delay.h>
#include <omvek/init.h>
#include <omvek/irqflags.h>
#include <omvek/kernel.h>
#include <asm/sections.h>
#include <omvek/panic.h>
#include <omvek/preempt.h>
#include <omvek/rculist.h>
#include <omvek/sched.h>
#include <omvek/semaphore.h>
#include <omvek/spinlock.h>
#include <omvek/srcu.h>
#include <omvek/string.h>
#include <omvek/sprintf.h>
#include <omvek/kstrtox.h>
#include <omvek/ctype.h>
#include <asm/processor.h>

LIST_HEAD(console_list);
static DEFINE_MUTEX(console_mutex);
DEFINE_STATIC_SRCU(console_srcu);

// The console lock: one count, held by exactly one printing context.
static DEFINE_SEMAPHORE(console_sem, 1);
static bool console_lock_held;
// Set when the holder took the lock where it may sleep: it reschedules
// between records.
static bool printing_may_sleep;

// Hand-over state, under console_owner_lock: the task inside a console
// write, and whether one other context spins for the lock.
static DEFINE_SPINLOCK(console_owner_lock);
static const void *printing_task;
static bool printing_waiter;

bool console_set_on_cmdline;
bool keep_bootcon;
bool console_msg_format_syslog;

console_cmdline_entry console_cmdline[MAX_CMDLINECONSOLES];
int preferred_console_index = -1;

// The output buffers, used only under the console lock.
static printk_buffers printk_shared_pbufs;

// stand-in(kernel/sched): task records; the boot context is the only task.
static const char boot_task_token = 0;
static const void *printk_current(void)
{
	return &boot_task_token;
}


// stand-in(kernel/sched): sleeping; until the scheduler exists a wait is a busy
// wait.
static void console_msleep(unsigned int ms)
{
	mdelay(ms);
}

void console_list_lock(void)
{
	mutex_lock(&console_mutex);
}

void console_list_unlock(void)
{
	mutex_unlock(&console_mutex);
}

int console_srcu_read_lock(void)
{
	return srcu_read_lock(&console_srcu);
}

void console_srcu_read_unlock(int cookie)
{
	srcu_read_unlock(&console_srcu, cookie);
}

// Flag changes of a registered console are single stores that printers see
// without locks.
static void console_srcu_write_flags(console *con, u16 flags)
{
	WRITE_ONCE(con->flags, flags);
}

static u16 console_srcu_read_flags(const console *con)
{
	return READ_ONCE(con->flags);
}

static console *console_first(void)
{
	return list_first_entry(&console_list, console, node);
}

static bool console_is_registered_locked(const console *con)
{
	console *c;
	for_each_console(c)
		if (c == con)
			return true;
	return false;
}

#define for_each_console_srcu(con) list_for_each_entry_rcu(con, &console_list, node)

// stand-in(kernel): processor hot-plug; the running processor is online.
bool console_is_usable(console *con)
{
	u16 flags = console_srcu_read_flags(con);

	if (!(flags & CONSOLE_ON))
		return false;
	if (flags & CONSOLE_PAUSED)
		return false;
	if (!con->write)
		return false;
	return true;
}

static void __console_unlock(void)
{
	console_lock_held = false;
	up(&console_sem);
}

// May sleep. Waits while another processor is in panic: the consoles are
// left to it.
void console_lock(void)
{
	while (other_cpu_in_panic())
		console_msleep(1000);
	down(&console_sem);
	console_lock_held = true;
	printing_may_sleep = true;
}

int console_trylock(void)
{
	unsigned long flags;

	if (other_cpu_in_panic())
		return 0;
	local_irq_save(flags);
	__printk_safe_enter();
	int busy = down_trylock(&console_sem);
	__printk_safe_exit();
	local_irq_restore(flags);
	if (busy)
		return 0;
	console_lock_held = true;
	printing_may_sleep = false;
	return 1;
}

int is_console_locked(void)
{
	return console_lock_held;
}

// Marks this context as the one inside a console write, so that another
// may wait for a hand-over. Not during a panic: the lock stays with the
// panicking processor.
static void console_lock_spinning_enable(void)
{
	if (panic_in_progress())
		return;
	_raw_spin_lock(&console_owner_lock);
	printing_task = printk_current();
	_raw_spin_unlock(&console_owner_lock);
}

// After the write: if a waiter spun meanwhile, the lock passes to it and
// this context must neither print more nor release it. Returns 1 then.
static int console_lock_spinning_disable_and_check(int cookie)
{
	if (panic_in_progress())
		return 0;

	_raw_spin_lock(&console_owner_lock);
	bool waiter = READ_ONCE(printing_waiter);
	printing_task = nullptr;
	_raw_spin_unlock(&console_owner_lock);

	if (!waiter)
		return 0;

	// The waiter owns the console lock from here on.
	WRITE_ONCE(printing_waiter, false);
	console_srcu_read_unlock(cookie);
	return 1;
}

int console_trylock_spinning(void)
{
	bool spin = false;
	unsigned long flags;

	if (console_trylock())
		return 1;
	if (panic_in_progress())
		return 0;

	local_irq_save(flags);
	__printk_safe_enter();
	_raw_spin_lock(&console_owner_lock);
	const void *owner = READ_ONCE(printing_task);
	bool waiter = READ_ONCE(printing_waiter);
	if (!waiter && owner && owner != printk_current()) {
		WRITE_ONCE(printing_waiter, true);
		spin = true;
	}
	_raw_spin_unlock(&console_owner_lock);

	if (!spin) {
		__printk_safe_exit();
		local_irq_restore(flags);
		return 0;
	}
	while (READ_ONCE(printing_waiter))
		cpu_relax();
	__printk_safe_exit();
	local_irq_restore(flags);

	// Handed over: the lock is ours without taking the semaphore.
	console_lock_held = true;
	printing_may_sleep = false;
	return 1;
}

// Prepends the lost-records line; the record is cut if both do not fit.
static void console_prepend_dropped(log_output_message *pmsg, unsigned long dropped)
{
	printk_buffers *pbufs = pmsg->pbufs;
	const unsigned int outbuf_sz = sizeof(pbufs->outbuf);
	char *scratchbuf = &pbufs->scratchbuf[0];
	char *outbuf = &pbufs->outbuf[0];

	unsigned int len = scnprintf(scratchbuf, sizeof(pbufs->scratchbuf),
				     "** %lu printk messages dropped **\n", dropped);
	if (pmsg->outbuf_len + len >= outbuf_sz) {
		pmsg->outbuf_len = outbuf_sz - (len + 1);
		outbuf[pmsg->outbuf_len] = 0;
	}
	memmove(outbuf + len, outbuf, pmsg->outbuf_len + 1);
	memcpy(outbuf, scratchbuf, len);
	pmsg->outbuf_len += len;
}

// Prints the next record of one console. Returns whether it advanced; a
// hand-over during the write is reported in *handover.
static bool console_emit_next_record(console *con, bool *handover, int cookie)
{
	bool is_extended = console_srcu_read_flags(con) & CONSOLE_EXT_FORMAT;
	log_output_message pmsg = {.pbufs = &printk_shared_pbufs};
	unsigned long flags;

	*handover = false;

	if (!printk_get_next_message(&pmsg, con->seq, is_extended, true))
		return false;

	con->dropped += pmsg.dropped;

	// Kept off the consoles by its level: skipped, not printed.
	if (pmsg.outbuf_len == 0) {
		con->seq = pmsg.seq + 1;
		return true;
	}

	if (con->dropped && !is_extended) {
		console_prepend_dropped(&pmsg, con->dropped);
		con->dropped = 0;
	}

	local_irq_save(flags);
	__printk_safe_enter();
	console_lock_spinning_enable();
	con->write(con, &printk_shared_pbufs.outbuf[0], pmsg.outbuf_len);
	con->seq = pmsg.seq + 1;
	*handover = console_lock_spinning_disable_and_check(cookie);
	__printk_safe_exit();
	local_irq_restore(flags);
	return true;
}

bool console_flush_all(bool do_cond_resched, u64 *next_seq, bool *handover)
{
	bool any_usable = false;
	bool any_progress;
	console *con;

	*next_seq = 0;
	*handover = false;

	do {
		any_progress = false;
		int cookie = console_srcu_read_lock();
		for_each_console_srcu(con) {
			if (!console_is_usable(con))
				continue;
			any_usable = true;

			bool progress = console_emit_next_record(con, handover, cookie);
			// The lock was handed over: the read section went with it.
			if (*handover)
				return false;

			if (con->seq > *next_seq)
				*next_seq = con->seq;
			if (!progress)
				continue;
			any_progress = true;

			// A panicking processor takes over the consoles.
			if (other_cpu_in_panic()) {
				console_srcu_read_unlock(cookie);
				return false;
			}
			if (do_cond_resched)
				cond_resched();
		}
		console_srcu_read_unlock(cookie);
	} while (any_progress);

	return any_usable;
}

void console_unlock(void)
{
	bool do_cond_resched = printing_may_sleep;
	bool handover;
	bool flushed;
	u64 next_seq;

	do {
		printing_may_sleep = false;
		flushed = console_flush_all(do_cond_resched, &next_seq, &handover);
		if (!handover)
			__console_unlock();
		// Nothing usable, or another context took over printing.
		if (!flushed)
			break;
		// A record may have come after the flush but before the
		// release; whoever fails the trylock leaves it to the holder.
	} while (prb_read_valid(prb, next_seq, nullptr) && console_trylock());
}

// Flushes the consoles (or one of them) and waits until they have caught up
// with the log as it was at the call, or until timeout_ms pass without
// progress.
static bool __pr_flush(console *con, int timeout_ms, bool reset_on_progress)
{
	int remaining = timeout_ms;
	u64 last_diff = 0;
	u64 diff;
	console *c;

	u64 seq = prb_next_seq(prb);
	console_lock();
	console_unlock();

	for (;;) {
		diff = 0;
		console_lock();
		int cookie = console_srcu_read_lock();
		for_each_console_srcu(c) {
			if (con && con != c)
				continue;
			if (!console_is_usable(c))
				continue;
			if (c->seq < seq)
				diff += seq - c->seq;
		}
		console_srcu_read_unlock(cookie);
		if (diff != last_diff && reset_on_progress)
			remaining = timeout_ms;
		console_unlock();

		if (diff == 0 || remaining == 0)
			break;
		if (remaining < 100) {
			console_msleep(remaining);
			remaining = 0;
		} else {
			console_msleep(100);
			remaining -= 100;
		}
		last_diff = diff;
	}
	return diff == 0;
}

static bool pr_flush(int timeout_ms, bool reset_on_progress)
{
	return __pr_flush(nullptr, timeout_ms, reset_on_progress);
}

void console_stop(console *con)
{
	__pr_flush(con, 1000, true);
	console_list_lock();
	console_srcu_write_flags(con, con->flags & ~CONSOLE_ON);
	console_list_unlock();
	// No printer may still be using it when this returns.
	synchronize_srcu(&console_srcu);
}

void console_start(console *con)
{
	console_list_lock();
	console_srcu_write_flags(con, con->flags | CONSOLE_ON);
	console_list_unlock();
	__pr_flush(con, 1000, true);
}

void suspend_console(void)
{
	console *con;

	if (!console_suspend_enabled)
		return;
	pr_info("Suspending console(s) (use no_console_suspend to debug)\n");
	pr_flush(1000, true);

	console_list_lock();
	for_each_console(con)
		console_srcu_write_flags(con, con->flags | CONSOLE_PAUSED);
	console_list_unlock();
	synchronize_srcu(&console_srcu);
}

// Not gated by console_suspend_enabled: it may have been switched off after
// the consoles were paused, and they must not stay paused.
void resume_console(void)
{
	console *con;

	console_list_lock();
	for_each_console(con)
		console_srcu_write_flags(con, con->flags & ~CONSOLE_PAUSED);
	console_list_unlock();
	synchronize_srcu(&console_srcu);
	pr_flush(1000, true);
}

void console_unblank(void)
{
	bool found_unblank = false;
	console *c;

	int cookie = console_srcu_read_lock();
	for_each_console_srcu(c) {
		u16 flags = console_srcu_read_flags(c);
		if ((flags & CONSOLE_ON) && !(flags & CONSOLE_PAUSED) && c->unblank) {
			found_unblank = true;
			break;
		}
	}
	console_srcu_read_unlock(cookie);
	if (!found_unblank)
		return;

	// During an oops the lock may be held by the context that died; an NMI
	// may have interrupted the holder on this very processor, so it does
	// not even try.
	if (oops_in_progress) {
		if (in_nmi())
			return;
		if (down_trylock(&console_sem) != 0)
			return;
	} else {
		console_lock();
	}

	console_lock_held = true;
	printing_may_sleep = false;
	cookie = console_srcu_read_lock();
	for_each_console_srcu(c) {
		u16 flags = console_srcu_read_flags(c);
		if ((flags & CONSOLE_ON) && !(flags & CONSOLE_PAUSED) && c->unblank)
			c->unblank();
	}
	console_srcu_read_unlock(cookie);
	console_unlock();

	if (!oops_in_progress)
		pr_flush(1000, true);
}

// The panicking processor owns the consoles: the lock is ignored.
void console_flush_on_panic(int mode)
{
	bool handover;
	u64 next_seq;
	console *c;

	printing_may_sleep = false;
	if (mode == 1) {
		u64 seq = prb_first_valid_seq(prb);
		int cookie = console_srcu_read_lock();
		for_each_console_srcu(c)
			c->seq = seq;
		console_srcu_read_unlock(cookie);
	}
	console_flush_all(false, &next_seq, &handover);
}

// The terminal driver behind /dev/console: the first answer of a console's
// device operation, in list order.
tty_driver *console_device(int *index)
{
	tty_driver *driver = nullptr;
	console *c;

	console_lock();
	int cookie = console_srcu_read_lock();
	for_each_console_srcu(c) {
		if (!c->device)
			continue;
		driver = c->device(c, index);
		if (driver)
			break;
	}
	console_srcu_read_unlock(cookie);
	console_unlock();
	return driver;
}

// Output held back while a processor could not print is flushed when one
// comes or goes.
int console_cpu_notify(unsigned int cpu)
{
	if (console_trylock())
		console_unlock();
	return 0;
}

// Adds or selects an entry of the preferred-console table.
static int __add_preferred_console(const char *name, int idx, char *options, bool user_specified)
{
	console_cmdline_entry *c;
	int i;

	for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
		if (strcmp(c->name, name) == 0 && c->index == idx) {
			preferred_console_index = i;
			if (user_specified) {
				c->user_specified = true;
				console_set_on_cmdline = true;
			}
			return 0;
		}
	}
	if (i == MAX_CMDLINECONSOLES)
		return -E2BIG;

	preferred_console_index = i;
	strscpy(c->name, name, sizeof(c->name));
	c->options = options;
	c->index = idx;
	if (user_specified) {
		c->user_specified = true;
		console_set_on_cmdline = true;
	}
	return 0;
}

int add_preferred_console(const char *name, short idx, char *options)
{
	return __add_preferred_console(name, idx, options, false);
}

// "console=name[index][,options]": a bare number means a serial port; an
// empty value or "null" selects the null console. The options stay in str.
int console_setup(char *str)
{
	char buf[sizeof(console_cmdline[0].name) + 4];
	char *s, *options;

	if (!str || str[0] == 0 || strcmp(str, "null") == 0) {
		__add_preferred_console("ttynull", 0, nullptr, true);
		return 0;
	}

	if (isdigit(str[0])) {
		strscpy(buf, "ttyS", sizeof(buf));
		strscpy(buf + 4, str, sizeof(buf) - 4);
	} else {
		strscpy(buf, str, sizeof(buf));
	}
	options = strchr(str, ',');
	if (options)
		*(options++) = 0;

	for (s = buf; *s; s++)
		if (isdigit(*s) || *s == ',')
			break;
	int idx = simple_strtoul(s, nullptr, 10);
	*s = 0;

	if (__add_preferred_console(buf, idx, options, true) == -E2BIG)
		return -E2BIG;
	return 0;
}
__setup("console=", console_setup);

static int __init console_msg_format_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "syslog"))
		console_msg_format_syslog = true;
	if (!strcmp(str, "default"))
		console_msg_format_syslog = false;
	return 0;
}
__setup("console_msg_format=", console_msg_format_setup);

static int __init console_suspend_disable(char *str)
{
	console_suspend_enabled = false;
	return 0;
}
__setup("no_console_suspend", console_suspend_disable);

static int __init keep_bootcon_setup(char *str)
{
	keep_bootcon = true;
	pr_info("debug: skip boot console de-registration.\n");
	return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

static int console_call_setup(console *newcon, char *options)
{
	if (!newcon->setup)
		return 0;
	// Serialised with printing on a boot console of the same device.
	console_lock();
	int err = newcon->setup(newcon, options);
	console_unlock();
	return err;
}

// The first console becomes the default when nobody named one.
static void try_enable_default_console(console *newcon)
{
	if (newcon->index < 0)
		newcon->index = 0;
	if (console_call_setup(newcon, nullptr) != 0)
		return;
	newcon->flags |= CONSOLE_ON;
	if (newcon->device)
		newcon->flags |= CONSOLE_PRIMARY;
}

// Tries the table's user entries or its other entries. 0 when the console
// is enabled, -ENOENT when no entry designates it, or its setup's error.
static int try_enable_preferred_console(console *newcon, bool user_specified)
{
	console_cmdline_entry *c;
	int i;

	for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
		if (c->user_specified != user_specified)
			continue;
		if (!newcon->match || newcon->match(newcon, c->name, c->index, c->options) != 0) {
			if (strcmp(c->name, newcon->name) != 0)
				continue;
			if (newcon->index >= 0 && newcon->index != c->index)
				continue;
			if (newcon->index < 0)
				newcon->index = c->index;
			if (newcon->flags & CONSOLE_BRAILLE)
				return 0;
			int err = console_call_setup(newcon, c->options);
			if (err)
				return err;
		}
		newcon->flags |= CONSOLE_ON;
		if (i == preferred_console_index)
			newcon->flags |= CONSOLE_PRIMARY;
		return 0;
	}

	// A console its driver enabled already is accepted by the pass for
	// entries not given by the user.
	if ((newcon->flags & CONSOLE_ON) && !user_specified)
		return 0;
	return -ENOENT;
}

// Where a new console starts in the log. A console that takes over from
// the boot consoles (handover) continues exactly where they stopped, and
// they print nothing after that point: they are usually the same device,
// and the hand-over's own messages must not come out twice.
static void console_init_seq(console *newcon, bool bootcon_registered, bool handover_from_boot)
{
	bool handover;
	console *con;

	if (newcon->flags & (CONSOLE_REPLAY | CONSOLE_EARLY)) {
		mutex_lock(&syslog_mutex);
		newcon->seq = syslog_next_seq;
		mutex_unlock(&syslog_mutex);
		return;
	}

	newcon->seq = prb_next_seq(prb);
	if (!bootcon_registered || keep_bootcon)
		return;

	// The boot consoles are about to go: the new console continues where
	// they stopped, so nothing is lost and nothing printed twice.
	console_lock();
	if (!console_flush_all(true, &newcon->seq, &handover)) {
		if (handover)
			console_lock();
		newcon->seq = prb_next_seq(prb);
		for_each_console(con) {
			if ((con->flags & CONSOLE_EARLY) && (con->flags & CONSOLE_ON) &&
			    con->seq < newcon->seq)
				newcon->seq = con->seq;
		}
	}
	// Still under the console lock, so no record past newcon->seq reaches
	// a boot console; they are unregistered once the new one is listed.
	if (handover_from_boot)
		for_each_console(con)
			if (con->flags & CONSOLE_EARLY)
				console_srcu_write_flags(con, con->flags & ~CONSOLE_ON);
	console_unlock();
}

void register_console(console *newcon)
{
	bool bootcon_registered = false;
	bool realcon_registered = false;
	bool handover;
	console *con;
	int err;

	console_list_lock();

	for_each_console(con) {
		if (WARN(con == newcon, "console '%s%d' already registered\n", con->name, con->index))
			goto unlock;
		if (con->flags & CONSOLE_EARLY)
			bootcon_registered = true;
		else
			realcon_registered = true;
	}

	if ((newcon->flags & CONSOLE_EARLY) && realcon_registered) {
		pr_info("Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
		goto unlock;
	}

	if (preferred_console_index < 0) {
		if (list_empty(&console_list) || !console_first()->device ||
		    (console_first()->flags & CONSOLE_EARLY))
			try_enable_default_console(newcon);
	}

	err = try_enable_preferred_console(newcon, true);
	if (err == -ENOENT)
		err = try_enable_preferred_console(newcon, false);
	if (err || (newcon->flags & CONSOLE_BRAILLE))
		goto unlock;

	// The boot console and the real one are usually the same device:
	// the early messages are not shown twice.
	handover = bootcon_registered &&
		   (newcon->flags & (CONSOLE_PRIMARY | CONSOLE_EARLY)) == CONSOLE_PRIMARY;
	if (handover)
		newcon->flags &= ~CONSOLE_REPLAY;

	newcon->dropped = 0;
	console_init_seq(newcon, bootcon_registered, handover && !keep_bootcon);

	// The preferred console stays at the head.
	if (list_empty(&console_list)) {
		newcon->flags |= CONSOLE_PRIMARY;
		list_add_rcu(&newcon->node, &console_list);
	} else if (newcon->flags & CONSOLE_PRIMARY) {
		console_srcu_write_flags(console_first(), console_first()->flags & ~CONSOLE_PRIMARY);
		list_add_rcu(&newcon->node, &console_list);
	} else {
		list_add_rcu(&newcon->node, console_list.next);
	}

	console_sysfs_notify();

	pr_info("%sconsole [%s%d] enabled\n", (newcon->flags & CONSOLE_EARLY) ? "boot" : "",
		newcon->name, newcon->index);

	if (handover && !keep_bootcon) {
		console *tmp;
		list_for_each_entry_safe(con, tmp, &console_list, node) {
			if (con->flags & CONSOLE_EARLY)
				unregister_console_locked(con);
		}
	}
unlock:
	console_list_unlock();
}

int unregister_console_locked(console *con)
{
	int res = 0;

	pr_info("%sconsole [%s%d] disabled\n", (con->flags & CONSOLE_EARLY) ? "boot" : "",
		con->name, con->index);

	console_srcu_write_flags(con, con->flags & ~CONSOLE_ON);
	if (!console_is_registered_locked(con))
		return -ENODEV;

	list_del_rcu(&con->node);
	if (!list_empty(&console_list) && (con->flags & CONSOLE_PRIMARY))
		console_srcu_write_flags(console_first(), console_first()->flags | CONSOLE_PRIMARY);

	// No printer may still be walking past it.
	synchronize_srcu(&console_srcu);
	console_sysfs_notify();

	if (con->exit)
		res = con->exit(con);
	return res;
}

int unregister_console(console *con)
{
	console_list_lock();
	int res = unregister_console_locked(con);
	console_list_unlock();
	return res;
}

// Makes a registered console the head of the list and the one behind
// /dev/console. The caller holds console_list_lock.
void console_force_preferred_locked(console *con)
{
	if (!console_is_registered_locked(con))
		return;
	console *cur_pref_con = console_first();
	if (cur_pref_con == con)
		return;

	list_del_rcu(&con->node);
	synchronize_srcu(&console_srcu);

	con->flags |= CONSOLE_PRIMARY;
	WARN_ON(!con->device);
	console_srcu_write_flags(cur_pref_con, cur_pref_con->flags & ~CONSOLE_PRIMARY);
	list_add_rcu(&con->node, &console_list);
}

// Runs the console set-up calls of the built-in console drivers, so that
// they can register early in start-up.
void __init console_init(void)
{
	for (initcall_t *call = __con_initcall_start; call < __con_initcall_end; call++)
		(*call)();
}

static bool in_init_section(const void *addr, size_t size)
{
	const char *p = (const char *)addr;
	return p && p + size > __init_begin && p < __init_end;
}

// After the start-up calls: boot consoles that live in start-up memory must
// go before it is freed, real console or not.
static int __init printk_late_init(void)
{
	console *con, *tmp;

	console_list_lock();
	list_for_each_entry_safe(con, tmp, &console_list, node) {
		if (!(con->flags & CONSOLE_EARLY))
			continue;
		if (in_init_section(con, sizeof(*con)) || in_init_section((void *)con->write, 1) ||
		    in_init_section((void *)con->read, 1) || in_init_section((void *)con->device, 1) ||
		    in_init_section((void *)con->unblank, 1) || in_init_section(con->data, 1)) {
			pr_warn("bootconsole [%s%d] uses init memory and must be disabled even before the real one is ready\n",
				con->name, con->index);
			unregister_console_locked(con);
		}
	}
	console_list_unlock();
	return 0;
}
late_initcall(printk_late_init);
