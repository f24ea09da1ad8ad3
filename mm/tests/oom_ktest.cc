// The out-of-memory killer with real processes: the badness score and its
// oom_score_adj shift, the choice of a victim, and a program that touches
// memory past RAM dying of SIGKILL (never SIGBUS) while its parent and a
// protected process live on.
#include <omvek/delay.h>
#include <omvek/errno.h>
#include <omvek/ktest.h>
#include <omvek/mm.h>
#include <omvek/oom.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include "../../arch/x86/entry/tests/user_loader.h"

namespace {

// A started helper program; stopped and reaped when the test is done.
struct helper {
	user_program_handle h;
	bool started;
};

long anon_pages(task_struct *p)
{
	task_struct *t = find_lock_task_mm(p);
	if (!t)
		return -1;
	long n = atomic_long_read(&t->mm->rss_counters[MM_ANONPAGES]);
	spin_unlock(&t->alloc_lock);
	return n;
}

// Starts an idle program and waits until it holds its 64 pages.
bool start_idle(ktest *t, helper *hp, short adj)
{
	const user_program_image *img = user_program_find("mm_oom_idle");
	hp->started = false;
	if (!KEXPECT_TRUE(t, img) || !KEXPECT_EQ(t, user_program_start(img, &hp->h), 0))
		return false;
	hp->started = true;
	// The new process records its task itself before it executes.
	for (int i = 0; i < 2000 && !READ_ONCE(hp->h.task); i++)
		msleep(5);
	if (!KEXPECT_TRUE(t, READ_ONCE(hp->h.task)))
		return false;
	for (int i = 0; i < 2000 && anon_pages(hp->h.task) < 64; i++)
		msleep(5);
	hp->h.task->signal->oom_score_adj = adj;
	return KEXPECT_TRUE(t, anon_pages(hp->h.task) >= 64);
}

bool alive(helper *hp) { return hp->h.task && !READ_ONCE(hp->h.task->exit_state) && !(hp->h.task->flags & PF_EXITING); }

// Kills the helper if it still runs and returns its wait status.
int finish(helper *hp)
{
	if (!hp->started)
		return -1;
	while (!READ_ONCE(hp->h.task))
		msleep(5);
	if (alive(hp))
		(void)do_send_sig_info(SIGKILL, SEND_SIG_PRIV, hp->h.task, PIDTYPE_TGID);
	user_program_result res{};
	hp->started = false;
	return user_program_wait(&hp->h, &res) ? -1 : res.status;
}

bool run_oom(void)
{
	oom_request r = {.zonelist = nullptr, .nodemask = nullptr, .memcg = nullptr, .gfp = GFP_KERNEL, .order = 0};
	mutex_lock(&oom_lock);
	bool ret = out_of_memory(&r);
	mutex_unlock(&oom_lock);
	return ret;
}

// The score is the resident pages plus page tables, moved by oom_score_adj
// in steps of a thousandth of memory; -1000 is never eligible.
void badness_and_score_adjustment(ktest *t)
{
	helper a;
	if (start_idle(t, &a, 0)) {
		const unsigned long total = totalram_pages();
		const long step = (long)(total / 1000);
		long base = oom_badness(a.h.task, total);
		KEXPECT_TRUE(t, base >= 64 && base < 64 + 200);
		static const struct {
			short adj;
			long add;	// in thousandths of memory, or LONG_MIN
		} cases[] = {{OOM_SCORE_ADJ_MIN, LONG_MIN}, {-999, -999}, {-1, -1}, {500, 500}, {OOM_SCORE_ADJ_MAX, 1000}};
		for (const auto &c : cases) {
			a.h.task->signal->oom_score_adj = c.adj;
			long want = c.add == LONG_MIN ? LONG_MIN : base + c.add * step;
			KEXPECT_EQ(t, oom_badness(a.h.task, total), want);
		}
		// Kernel threads and the first process are never weighed.
		KEXPECT_EQ(t, oom_badness(current, total), LONG_MIN);
	}
	finish(&a);
}

// With equal footprints, +1000 picks a process and -1000 spares one; the
// victim dies of SIGKILL and the others keep running.
void score_adjustment_picks_and_spares_the_victim(ktest *t)
{
	helper a, b, c;
	bool ok = start_idle(t, &a, 0) && start_idle(t, &b, OOM_SCORE_ADJ_MAX) && start_idle(t, &c, 0);
	if (ok) {
		KEXPECT_TRUE(t, run_oom());
		KEXPECT_EQ(t, finish(&b), SIGKILL);
		KEXPECT_TRUE(t, alive(&a) && alive(&c));

		// c is the only eligible process once a is protected.
		a.h.task->signal->oom_score_adj = OOM_SCORE_ADJ_MIN;
		KEXPECT_TRUE(t, run_oom());
		KEXPECT_EQ(t, finish(&c), SIGKILL);
		KEXPECT_TRUE(t, alive(&a));
	}
	KEXPECT_EQ(t, finish(&a), SIGKILL);
	finish(&b);
	finish(&c);
}

// A program touching memory past RAM gets no SIGBUS from its failed fault:
// the allocator's call to the killer ends it with SIGKILL, and a process
// with -1000 and its parent (this suite) are left alone.
void memory_hog_is_killed_not_its_parent(ktest *t)
{
	helper keep;
	if (!start_idle(t, &keep, OOM_SCORE_ADJ_MIN)) {
		finish(&keep);
		return;
	}
	const user_program_image *img = user_program_find("mm_oom_hog");
	user_program_result res{};
	KEXPECT_TRUE(t, img && user_program_run(img, &res) == 0);
	KEXPECT_EQ(t, res.status, SIGKILL);
	KEXPECT_TRUE(t, alive(&keep));
	KEXPECT_EQ(t, finish(&keep), SIGKILL);
}

// The reaper's teardown frees a victim's private memory while it still
// lives, so that a victim stuck in the kernel gives its memory back.
void reaper_frees_private_memory(ktest *t)
{
	helper victim;
	if (!start_idle(t, &victim, 0)) {
		finish(&victim);
		return;
	}
	task_struct *tm = find_lock_task_mm(victim.h.task);
	if (KEXPECT_TRUE(t, tm)) {
		mm_struct *mm = tm->mm;
		mmgrab(mm);
		spin_unlock(&tm->alloc_lock);
		down_read(&mm->mmap_lock);
		KEXPECT_TRUE(t, __oom_reap_task_mm(mm));
		up_read(&mm->mmap_lock);
		KEXPECT_EQ(t, atomic_long_read(&mm->rss_counters[MM_ANONPAGES]), 0);
		KEXPECT_TRUE(t, test_bit(MMF_OOM_UNSTABLE, &mm->mm_flags));
		mmdrop(mm);
	}
	KEXPECT_EQ(t, finish(&victim), SIGKILL);
}

} // namespace

KTEST_SUITE(oom, KTEST_CASE(reaper_frees_private_memory), KTEST_CASE(badness_and_score_adjustment),
	    KTEST_CASE(score_adjustment_picks_and_spares_the_victim),
	    KTEST_CASE(memory_hog_is_killed_not_its_parent));
