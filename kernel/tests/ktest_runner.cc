// Runs the in-kernel test suites linked into a test build.
#include <omvek/ktest.h>
#include <omvek/file.h>
#include <omvek/task_work.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/kmsg_dump.h>
#include <omvek/sched.h>
#include <omvek/might_sleep.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/delay.h>
#include <omvek/rculist.h>
#include <omvek/sched/task.h>
#include <omvek/workqueue.h>

void ktest_fail(ktest *t, const char *file, int line, const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	t->failed = true;
	pr_err("FAIL %s.%s: %s:%d: %s\n", t->suite, t->name, file, line, buf);
}

void ktest_skip(ktest *t, const char *why)
{
	t->skipped = why;
}

void ktest_bench_report(ktest *t, const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	pr_info("BENCH %s.%s: %s\n", t->suite, t->name, buf);
}

u64 ktest_log_mark(void)
{
	log_dump_iter it;
	kmsg_dump_rewind(&it);
	return it.next_seq;
}

int ktest_log_count(u64 mark, const char *text)
{
	static char line[1024];
	log_dump_iter it;
	size_t len;
	int n = 0;

	kmsg_dump_rewind(&it);
	if (it.cur_seq < mark)
		it.cur_seq = mark;
	while (kmsg_dump_get_line(&it, false, line, sizeof(line) - 1, &len)) {
		line[len] = 0;
		if (strstr(line, text))
			n++;
	}
	return n;
}

// "ktest_suites=a,b" runs only the named suites: a boot case that checks
// one subsystem under unusual options need not wait for all the others.
static const char *ktest_only;

static int ktest_suites_setup(char *str)
{
	if (!str || !*str)
		return -EINVAL;
	ktest_only = str;
	return 0;
}
__setup("ktest_suites=", ktest_suites_setup);

static bool ktest_suite_wanted(const char *name)
{
	if (!ktest_only)
		return true;
	size_t len = strlen(name);
	for (const char *p = ktest_only; *p;) {
		const char *end = strchrnul(p, ',');
		if ((size_t)(end - p) == len && !strncmp(p, name, len))
			return true;
		p = *end ? end + 1 : end;
	}
	return false;
}

// A benchmark that failed a check is a failed case; one that did not is
// reported apart, and so is a skipped case. A test that made no check and
// did not say why tested nothing: it fails.
void ktest_flush_fput(void)
{
	// The cases run in the first process before it ever reaches user mode,
	// so its task work would otherwise wait for the end of the run.
	task_work_run();
	flush_delayed_fput();
}

// Every uevent sent while booting starts a user-mode helper; the cases
// count pages and time, so they start once those processes are gone and
// freed (or after five seconds, should one hang).
static void wait_for_boot_helpers(void)
{
	flush_workqueue(system_unbound_wq);
	for (int tries = 0; tries < 500; tries++) {
		int helpers = 0;
		rcu_read_lock();
		task_struct *p;
		list_for_each_entry_rcu(p, &init_task.tasks, tasks)
			if (p != current && !(p->flags & PF_KTHREAD))
				helpers++;
		rcu_read_unlock();
		if (!helpers)
			break;
		msleep(10);
	}
	// Their stacks and records are freed after a grace period.
	rcu_barrier();
}

int ktest_run_all(unsigned int *passed, unsigned int *failed)
{
	unsigned int benches = 0, skips = 0;

	wait_for_boot_helpers();

	*passed = *failed = 0;
	// A boot with no command line at all comes from a firmware boot
	// manager starting the image off a disk: nothing reads a console
	// there, only the exit device, so the firmware-boot suite alone runs.
	if (!ktest_only && !boot_command_line[0])
		ktest_only = "efi_boot";
	for (const ktest_suite *s = __start_ktest_suites; s < __stop_ktest_suites; s++) {
		unsigned int ok = 0, bad = 0, bench = 0, skip = 0;
		if (!ktest_suite_wanted(s->name))
			continue;
		// The runner splits the suites over several boots by what each
		// took last time: under -icount the clock counts instructions.
		u64 start = local_clock();
		for (unsigned int i = 0; i < s->count; i++) {
			const ktest_case *c = &s->cases[i];
			ktest t = {s->name, c->name, false, 0, nullptr};
			// A case that forges a lock's state (taking it by hand,
			// dropping a copy) skews the held-spinlock count; that
			// stays with the case.
			int held = this_cpu_read(spinlocks_held);
			c->run(&t);
			this_cpu_ptr_of(spinlocks_held)[0] = held;
			if (!t.failed && !t.checks && !t.skipped && !c->bench) {
				t.failed = true;
				pr_err("FAIL %s.%s: made no check\n", s->name, c->name);
			}
			if (t.failed) {
				bad++;
			} else if (t.skipped) {
				skip++;
				pr_info("SKIP %s.%s: %s\n", s->name, c->name, t.skipped);
			} else if (c->bench) {
				bench++;
			} else {
				ok++;
			}
		}
		char extra[64] = "";
		int n = 0;
		if (skip)
			n += scnprintf(extra + n, sizeof(extra) - n, ", %u skipped", skip);
		if (bench)
			scnprintf(extra + n, sizeof(extra) - n, ", %u benchmark%s", bench, bench == 1 ? "" : "s");
		pr_info("ktest: %s: %u passed, %u failed%s (%llu us)\n", s->name, ok, bad, extra,
			(unsigned long long)((local_clock() - start) / 1000));
		*passed += ok;
		*failed += bad;
		benches += bench;
		skips += skip;
	}
	pr_info("ktest: %u skipped\n", skips);
	pr_info("ktest: %u benchmark%s run\n", benches, benches == 1 ? "" : "s");
	return *failed;
}
