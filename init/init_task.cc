// The boot task: the first task, made by the compiler rather than by
// copy_process, which becomes the boot processor's idle task. Its process
// record, signal actions and pid are static too.
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/sched/signal.h>
#include <omvek/pid.h>
#include <omvek/cred.h>
#include <omvek/fdtable.h>
#include <omvek/file.h>
#include <omvek/fs_struct.h>
#include <omvek/mm_types.h>
#include <omvek/nsproxy.h>
#include <asm/page_32.h>
#include <asm/stacktrace.h>

#define INIT_LIMITS {RLIM_INFINITY, RLIM_INFINITY}
// Open files: a finite hard limit lets a program lower its own limit and a
// shell's "ulimit -n" work; the soft limit keeps select()'s 1024-bit sets
// sufficient by default. The hard limit stays far below nr_open.
#define INIT_NOFILE_LIMITS {1024, 4096}
static_assert(4096 <= NR_OPEN_DEFAULT_MAX);

static sighand init_sighand = {
	.count = REFCOUNT_INIT(1),
	.signalfd_wqh = {{0}, {&init_sighand.signalfd_wqh.head, &init_sighand.signalfd_wqh.head}},
	.action = {},
	.siglock = __SPIN_LOCK_UNLOCKED(init_sighand.siglock),
};

// stand-in(kernel): the boot values of the other resource limits come with
// resource limits; the process-count and pending-signal limits are set by
// fork_init.
static group_signal_state init_signals = {
	.sigcnt = REFCOUNT_INIT(1),
	.live = ATOMIC_INIT(1),
	.nr_threads = 1,
	.thread_head = {&init_task.thread_node, &init_task.thread_node},
	.curr_target = &init_task,
	.shared_pending = 0,
	.multiprocess = {nullptr},
	.flags = 0,
	.has_child_subreaper = false,
	.is_child_subreaper = false,
	.pids = {&init_struct_pid, &init_struct_pid, &init_struct_pid, &init_struct_pid},
	.tty = nullptr,
	.rlim = {INIT_LIMITS, INIT_LIMITS, INIT_LIMITS, INIT_LIMITS, INIT_LIMITS, INIT_LIMITS,
		 {0, 0}, INIT_NOFILE_LIMITS, INIT_LIMITS, INIT_LIMITS, INIT_LIMITS, {0, 0},
		 INIT_LIMITS, INIT_LIMITS, INIT_LIMITS, INIT_LIMITS},
	.oom_score_adj = 0,
	.oom_score_adj_min = 0,
	.queue = {&init_signals.queue, &init_signals.queue},
	.wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
	.cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
	.exec_update_lock = __RWSEM_INITIALIZER(init_signals.exec_update_lock),
	.posix_timers = {&init_signals.posix_timers, &init_signals.posix_timers},
	.posix_cputimers = CPU_TIMER_SET_INIT,
};

task_struct init_task __aligned(128) = {
	.run_state = TASK_RUNNING,
	.flags = PF_KTHREAD,
	.usage = REFCOUNT_INIT(2),
	.rcu_users = REFCOUNT_INIT(2),
	.stack_refcount = REFCOUNT_INIT(1),
	.stack = init_stack,
	.stack_canary = 0,
	.exit_state = 0,
	.exit_code = 0,
	.exit_signal = 0,
	.pdeath_signal = 0,
	.ptrace = 0,
	.pid = 0,
	.tgid = 0,
	.real_parent = &init_task,
	.parent = &init_task,
	.children = LIST_HEAD_INIT(init_task.children),
	.sibling = LIST_HEAD_INIT(init_task.sibling),
	.traced_list = LIST_HEAD_INIT(init_task.traced_list),
	.trace_link = LIST_HEAD_INIT(init_task.trace_link),
	.group_leader = &init_task,
	.thread_node = {&init_signals.thread_head, &init_signals.thread_head},
	.tasks = LIST_HEAD_INIT(init_task.tasks),
	.thread_pid = &init_struct_pid,
	.pid_links = {{nullptr, &init_struct_pid.tasks[PIDTYPE_PID].first},
		      {nullptr, &init_struct_pid.tasks[PIDTYPE_TGID].first},
		      {nullptr, &init_struct_pid.tasks[PIDTYPE_PGID].first},
		      {nullptr, &init_struct_pid.tasks[PIDTYPE_SID].first}},
	.vfork_done = nullptr,
	.set_child_tid = nullptr,
	.clear_child_tid = nullptr,
	.utime = 0,
	.stime = 0,
	.gtime = 0,
	.start_time = 0,
	.start_boottime = 0,
	.parent_exec_id = 0,
	.self_exec_id = 0,
	.timer_slack_ns = 50000,
	.default_timer_slack_ns = 50000,
	.restart_block = {.arch_data = 0, .fn = do_no_restart_syscall, .nanosleep = {}},
	.pi_state_list = LIST_HEAD_INIT(init_task.pi_state_list),
	.futex_exit_mutex = __MUTEX_INITIALIZER(init_task.futex_exit_mutex),
	.nr_dirtied = 0,
	.nr_dirtied_pause = 0,
	.alloc_lock = __SPIN_LOCK_UNLOCKED(init_task.alloc_lock),
	.objective_cred = &init_cred,
	.subjective_cred = &init_cred,
	.fs = &init_fs,
	.files = &init_files,
	.mm = nullptr,
	.active_mm = &init_mm,
	.sighand = &init_sighand,
	.signal = &init_signals,
	.nsproxy = &init_nsproxy,
	.sysvsem_undo = nullptr,
	.sysvshm_list = LIST_HEAD_INIT(init_task.sysvshm_list),
	.blocked = 0,
	.pending = 0,
	.worker_private = nullptr,
	.rcu = {},
	.posix_cputimers = CPU_TIMER_SET_INIT,
	.comm = "swapper",
	.thread = INIT_THREAD,
};
