// The console registry and printing. Each case runs on an empty registry
// and a private log: the registered consoles, the preferred-console table
// and the log are set aside and put back afterwards (the boot console then
// prints whatever the real log got meanwhile). Checks are made after that,
// so that failures reach the real log.
#include "../internal.h"

#include <omvek/console.h>
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/irqflags.h>
#include <omvek/panic.h>
#include <omvek/preempt.h>
#include <omvek/string.h>
#include <omvek/sprintf.h>

namespace {

struct test_console {
	console con;
	char out[2048];
	unsigned int len;
	int setups;
	char options[32];
};

void tc_write(console *con, const char *text, unsigned int count)
{
	test_console *tc = container_of(con, test_console, con);
	unsigned int room = sizeof(tc->out) - 1 - tc->len;
	count = min(count, room);
	memcpy(tc->out + tc->len, text, count);
	tc->len += count;
	tc->out[tc->len] = 0;
}

int tc_setup(console *con, char *options)
{
	test_console *tc = container_of(con, test_console, con);
	tc->setups++;
	strscpy(tc->options, options ? options : "(none)", sizeof(tc->options));
	return 0;
}

tty_driver *tc_device(console *con, int *index)
{
	*index = con->index;
	return (tty_driver *)con;	// any non-null terminal driver
}

void tc_init(test_console *tc, const char *name, u16 flags, bool with_device = true)
{
	memset(tc, 0, sizeof(*tc));
	strscpy(tc->con.name, name, sizeof(tc->con.name));
	tc->con.write = tc_write;
	tc->con.setup = tc_setup;
	tc->con.device = with_device ? tc_device : nullptr;
	tc->con.flags = flags;
	tc->con.index = -1;
}

struct log_ring {
	printk_ringbuffer rb;
	prb_desc descs[16];
	printk_info infos[16];
	char text[1 << 11] __aligned(4);
};

// Everything a case sets aside.
struct saved_state {
	list_head consoles;
	console_cmdline_entry cmdline[MAX_CMDLINECONSOLES];
	int preferred;
	bool set_on_cmdline;
	printk_ringbuffer *prb;
	u64 syslog_next_seq;
	bool time;
	log_ring ring;
};
saved_state saved;

void begin_private(void)
{
	INIT_LIST_HEAD(&saved.consoles);
	console_list_lock();
	while (!list_empty(&console_list)) {
		console *con = list_first_entry(&console_list, console, node);
		list_del(&con->node);
		list_add_tail(&con->node, &saved.consoles);
	}
	memcpy(saved.cmdline, console_cmdline, sizeof(saved.cmdline));
	memset(console_cmdline, 0, sizeof(console_cmdline));
	saved.preferred = preferred_console_index;
	preferred_console_index = -1;
	saved.set_on_cmdline = console_set_on_cmdline;
	console_list_unlock();

	prb_init(&saved.ring.rb, saved.ring.text, 11, saved.ring.descs, 4, saved.ring.infos);
	saved.prb = prb;
	prb = &saved.ring.rb;
	saved.syslog_next_seq = syslog_next_seq;
	syslog_next_seq = 0;
	saved.time = printk_time;
	printk_time = false;
}

void end_private(void)
{
	console_list_lock();
	while (!list_empty(&console_list))
		list_del_init(console_list.next);
	while (!list_empty(&saved.consoles)) {
		console *con = list_first_entry(&saved.consoles, console, node);
		list_del(&con->node);
		list_add_tail(&con->node, &console_list);
	}
	memcpy(console_cmdline, saved.cmdline, sizeof(saved.cmdline));
	preferred_console_index = saved.preferred;
	console_set_on_cmdline = saved.set_on_cmdline;
	console_list_unlock();

	prb = saved.prb;
	syslog_next_seq = saved.syslog_next_seq;
	printk_time = saved.time;
}

// The private state for a scope: end() puts the real one back early, the
// destructor however the case leaves.
struct private_consoles {
	bool on = true;
	private_consoles() { begin_private(); }
	~private_consoles() { end(); }
	void end(void)
	{
		if (on)
			end_private();
		on = false;
	}
};

bool registered(console *con)
{
	console *c;
	for_each_console(c)
		if (c == con)
			return true;
	return false;
}

test_console tc1, tc2;

// With nobody named on the command line the first console becomes the
// default: enabled, primary (it has a terminal), index 0, set up without
// options, and it prints the whole log when it asks for a replay.
void test_first_console_is_default(ktest *t)
{
	tc_init(&tc1, "tst", CONSOLE_REPLAY);
	private_consoles priv;
	pr_info("alpha\n");
	pr_warn("beta\n");
	register_console(&tc1.con);
	bool is_registered = registered(&tc1.con);
	unregister_console(&tc1.con);
	priv.end();

	KEXPECT_TRUE(t, is_registered);
	KEXPECT_EQ(t, tc1.con.index, 0);
	KEXPECT_EQ(t, tc1.setups, 1);
	KEXPECT_STREQ(t, tc1.options, "(none)");
	KEXPECT_EQ(t, tc1.con.flags, CONSOLE_REPLAY | CONSOLE_PRIMARY);	// ON went at unregister
	KEXPECT_STREQ(t, tc1.out,
		      "alpha\nbeta\nprintk: console [tst0] enabled\nprintk: console [tst0] disabled\n");
}

// "console=ttyS0,115200" designates a "ttyS" console of any index: it gets
// index 0 and the options; a console of another name is not listed.
void test_console_option_matches(ktest *t)
{
	char opt[] = "ttyS0,115200";
	tc_init(&tc1, "ttyS", 0);
	tc_init(&tc2, "other", 0);
	private_consoles priv;
	int err = console_setup(opt);
	register_console(&tc2.con);
	register_console(&tc1.con);
	bool other_registered = registered(&tc2.con);
	bool ttys_registered = registered(&tc1.con);
	bool on_cmdline = console_set_on_cmdline;
	unregister_console(&tc1.con);
	priv.end();

	KEXPECT_EQ(t, err, 0);
	KEXPECT_TRUE(t, on_cmdline);
	KEXPECT_FALSE(t, other_registered);
	KEXPECT_TRUE(t, ttys_registered);
	KEXPECT_EQ(t, tc1.con.index, 0);
	KEXPECT_STREQ(t, tc1.options, "115200");
	KEXPECT_TRUE(t, tc1.con.flags & CONSOLE_PRIMARY);
	KEXPECT_STREQ(t, tc1.out, "printk: console [ttyS0] enabled\nprintk: console [ttyS0] disabled\n");
}

// The table takes eight entries: a ninth is refused and the others still
// designate their consoles; a repeated entry selects the existing one.
void test_console_table_limit(ktest *t)
{
	static char opts[10][12];
	int errs[10];
	tc_init(&tc1, "ttyS", 0);
	tc1.con.index = 6;
	tc_init(&tc2, "ttyS", 0);
	tc2.con.index = 3;
	private_consoles priv;
	for (int i = 0; i < 9; i++) {
		snprintf(opts[i], sizeof(opts[i]), "ttyS%d", i);
		errs[i] = console_setup(opts[i]);
	}
	snprintf(opts[9], sizeof(opts[9]), "%d,9600", 3);	// "3" is "ttyS3"
	errs[9] = console_setup(opts[9]);
	int preferred = preferred_console_index;
	register_console(&tc2.con);
	register_console(&tc1.con);
	bool ttys6 = registered(&tc1.con);
	bool ttys3_head = list_first_entry(&console_list, console, node) == &tc2.con;
	unregister_console(&tc1.con);
	unregister_console(&tc2.con);
	priv.end();

	for (int i = 0; i < 8; i++)
		KEXPECT_EQ(t, errs[i], 0);
	KEXPECT_EQ(t, errs[8], -E2BIG);
	KEXPECT_EQ(t, errs[9], 0);
	KEXPECT_EQ(t, preferred, 3);
	KEXPECT_TRUE(t, ttys6);
	KEXPECT_TRUE(t, ttys3_head);
	// A repeated entry is selected as it was: its options do not change.
	KEXPECT_STREQ(t, tc2.options, "(none)");
	KEXPECT_TRUE(t, tc2.con.flags & CONSOLE_PRIMARY);
	KEXPECT_FALSE(t, tc1.con.flags & CONSOLE_PRIMARY);	// entry 6 is not the preferred one
}

// A real primary console replaces the boot console: it starts where the
// boot console stopped (no replay), and the boot console stops there too,
// so the hand-over's own lines come out once, on the real console.
void test_real_console_replaces_boot_console(ktest *t)
{
	tc_init(&tc1, "boot", CONSOLE_EARLY | CONSOLE_REPLAY, false);
	tc_init(&tc2, "real", CONSOLE_REPLAY);
	private_consoles priv;
	register_console(&tc1.con);
	pr_info("one\n");
	register_console(&tc2.con);
	bool boot_left = registered(&tc1.con);
	bool real_primary = registered(&tc2.con) && list_first_entry(&console_list, console, node) == &tc2.con;
	pr_info("two\n");
	unregister_console(&tc2.con);
	priv.end();

	KEXPECT_FALSE(t, boot_left);
	KEXPECT_TRUE(t, real_primary);
	KEXPECT_FALSE(t, tc1.con.flags & CONSOLE_ON);
	KEXPECT_STREQ(t, tc1.out, "printk: bootconsole [boot0] enabled\none\n");
	KEXPECT_STREQ(t, tc2.out,
		      "printk: console [real0] enabled\nprintk: bootconsole [boot0] disabled\ntwo\n"
		      "printk: console [real0] disabled\n");
}

// A message written in NMI context is only stored: the interrupted code may
// hold a console, or the lock of the port under it. The next message from an
// ordinary context prints both, in order.
void test_nmi_message_is_deferred(ktest *t)
{
	tc_init(&tc1, "tst", 0);
	private_consoles priv;
	register_console(&tc1.con);
	unsigned long flags;
	local_irq_save(flags);
	__preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
	pr_info("from nmi\n");
	__preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
	local_irq_restore(flags);
	bool printed_in_nmi = strstr(tc1.out, "from nmi") != nullptr;
	pr_info("after\n");
	unregister_console(&tc1.con);
	priv.end();

	KEXPECT_FALSE(t, printed_in_nmi);
	KEXPECT_STREQ(t, tc1.out,
		      "printk: console [tst0] enabled\nfrom nmi\nafter\nprintk: console [tst0] disabled\n");
}

// Refusals: a boot console after a real one, and a console registered twice.
void test_refusals(ktest *t)
{
	tc_init(&tc1, "real", 0);
	tc_init(&tc2, "boot", CONSOLE_EARLY);
	private_consoles priv;
	register_console(&tc1.con);
	register_console(&tc2.con);
	bool boot_registered = registered(&tc2.con);
	register_console(&tc1.con);
	unsigned int count = 0;
	console *c;
	for_each_console(c)
		count++;
	unregister_console(&tc1.con);
	int again = unregister_console(&tc1.con);
	priv.end();

	KEXPECT_FALSE(t, boot_registered);
	KEXPECT_EQ(t, count, 1);
	KEXPECT_EQ(t, again, -ENODEV);
	KEXPECT_TRUE(t, strstr(tc1.out, "printk: Too late to register bootconsole boot-1\n") != nullptr);
	KEXPECT_TRUE(t, strstr(tc1.out, "console 'real0' already registered\n") != nullptr);
	KEXPECT_TRUE(t, strstr(tc1.out, "WARNING: CPU: 0 PID: 1 at ") != nullptr);
}

// A stopped console loses nothing that is still in the log: started again
// it prints what it missed. One that fell behind by more than the log holds
// says how many records it lost.
void test_stop_start_and_dropped(ktest *t)
{
	tc_init(&tc1, "tst", 0);
	private_consoles priv;
	register_console(&tc1.con);
	console_stop(&tc1.con);
	pr_info("missed\n");
	bool missed_while_stopped = strstr(tc1.out, "missed") != nullptr;
	console_start(&tc1.con);
	bool printed_missed = strstr(tc1.out, "missed\n") != nullptr;

	console_stop(&tc1.con);
	u64 stopped_at = tc1.con.seq;
	tc1.len = 0;
	tc1.out[0] = 0;
	for (int i = 0; i < 40; i++)
		pr_info("line %d\n", i);
	u64 first = prb_first_valid_seq(prb);
	console_start(&tc1.con);
	unregister_console(&tc1.con);
	priv.end();

	KEXPECT_TRUE(t, printed_missed);
	KEXPECT_FALSE(t, missed_while_stopped);
	char expect[64];
	snprintf(expect, sizeof(expect), "** %llu printk messages dropped **\nline ", first - stopped_at);
	KEXPECT_TRUE(t, first > stopped_at);
	KEXPECT_EQ(t, strncmp(tc1.out, expect, strlen(expect)), 0);
	KEXPECT_TRUE(t, strstr(tc1.out, "line 39\n") != nullptr);
}

// Records whose level is not below the console level stay off the
// consoles, unless "ignore_loglevel".
void test_console_loglevel(ktest *t)
{
	tc_init(&tc1, "tst", 0);
	private_consoles priv;
	{
		ktest_restore level(&console_loglevel);
		ktest_restore ignore(&ignore_loglevel);
		register_console(&tc1.con);
		console_loglevel = 4;
		pr_warn("hidden\n");
		pr_err("shown\n");
		ignore_loglevel = true;
		pr_debug("debug\n");
	}
	unregister_console(&tc1.con);
	priv.end();

	KEXPECT_STREQ(t, tc1.out,
		      "printk: console [tst0] enabled\nshown\ndebug\nprintk: console [tst0] disabled\n");
}

// A private registry and log for one case, with the suspend switch and the
// oops count put back too, whatever the case did.
struct private_registry {
	bool suspend_enabled = console_suspend_enabled;
	int oops = oops_in_progress;

	private_registry() { begin_private(); }
	~private_registry()
	{
		oops_in_progress = oops;
		console_suspend_enabled = suspend_enabled;
		end_private();
	}
};

// Only suspending is gated by the switch: consoles paused while it was on
// come back even when it has been switched off since.
void test_resume_after_suspend_switched_off(ktest *t)
{
	u16 suspended, resumed;
	bool printed;
	tc_init(&tc1, "tst", 0);
	{
		private_registry r;
		register_console(&tc1.con);
		console_suspend_enabled = true;
		suspend_console();
		suspended = READ_ONCE(tc1.con.flags);
		console_suspend_enabled = false;
		resume_console();
		resumed = READ_ONCE(tc1.con.flags);
		pr_info("after resume\n");
		printed = strstr(tc1.out, "after resume\n") != nullptr;
		unregister_console(&tc1.con);
	}
	KEXPECT_TRUE(t, suspended & CONSOLE_PAUSED);
	KEXPECT_FALSE(t, resumed & CONSOLE_PAUSED);
	KEXPECT_TRUE(t, printed);
}

int unblanks;
void tc_unblank(void) { unblanks++; }

// During an oops an NMI may have interrupted the lock holder on this very
// processor: unblanking from NMI context must not touch the consoles.
void test_unblank_during_oops(ktest *t)
{
	static const struct {
		int oops;
		bool nmi;
		int unblanks;
	} cases[] = {
		{0, false, 1},
		{1, false, 1},
		{1, true, 0},
	};
	for (const auto &c : cases) {
		tc_init(&tc1, "tst", 0);
		tc1.con.unblank = tc_unblank;
		unblanks = 0;
		{
			private_registry r;
			register_console(&tc1.con);
			oops_in_progress = c.oops;
			unsigned long flags;
			local_irq_save(flags);
			if (c.nmi)
				__preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
			console_unblank();
			if (c.nmi)
				__preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
			local_irq_restore(flags);
			oops_in_progress = r.oops;
			unregister_console(&tc1.con);
		}
		KEXPECT_EQ(t, unblanks, c.unblanks);
	}
}

} // namespace

KTEST_SUITE(console,
	    KTEST_CASE(test_first_console_is_default),
	    KTEST_CASE(test_console_option_matches),
	    KTEST_CASE(test_console_table_limit),
	    KTEST_CASE(test_real_console_replaces_boot_console),
	    KTEST_CASE(test_nmi_message_is_deferred),
	    KTEST_CASE(test_refusals),
	    KTEST_CASE(test_stop_start_and_dropped),
	    KTEST_CASE(test_console_loglevel),
	    KTEST_CASE(test_resume_after_suspend_switched_off),
	    KTEST_CASE(test_unblank_during_oops));
