// The 32-bit system-call table and its dispatch. Dispatch is a binary tree
// of comparisons over the call number, built at compile time, whose leaves
// call each row's handler directly: no indirect branch through a table.
#include <omvek/binfmts.h>
#include <omvek/compiler.h>
#include <omvek/errno.h>
#include <omvek/futex.h>
#include <omvek/ipc.h>
#include <omvek/kernel.h>
#include <omvek/file.h>
#include <omvek/mm.h>
#include <omvek/mqueue.h>
#include <omvek/namei.h>
#include <omvek/nsproxy.h>
#include <omvek/pid.h>
#include <omvek/sched/task.h>
#include <omvek/shmem_fs.h>
#include <omvek/syscalls.h>
#include <asm/syscall.h>
#include <asm/tls.h>
#include <omvek/sched.h>

namespace {

// Row names in number order; null marks an empty row.
constexpr const char *syscall_names[NR_syscalls] = {
	/*   0 */ "restart_syscall", "exit", "fork", "read", "write", "open",
	/*   6 */ "close", "waitpid", "creat", "link", "unlink", "execve",
	/*  12 */ "chdir", "time32", "mknod", "chmod", "lchown16", nullptr,
	/*  18 */ "stat", "lseek", "getpid", "mount", "oldumount", "setuid16",
	/*  24 */ "getuid16", "stime32", "ptrace", "alarm", "fstat", "pause",
	/*  30 */ "utime32", nullptr, nullptr, "access", "nice", nullptr,
	/*  36 */ "sync", "kill", "rename", "mkdir", "rmdir", "dup",
	/*  42 */ "pipe", "times", nullptr, "brk", "setgid16", "getgid16",
	/*  48 */ "signal", "geteuid16", "getegid16", "acct", "umount", nullptr,
	/*  54 */ "ioctl", "fcntl", nullptr, "setpgid", nullptr, "olduname",
	/*  60 */ "umask", "chroot", "ustat", "dup2", "getppid", "getpgrp",
	/*  66 */ "setsid", "sigaction", "sgetmask", "ssetmask", "setreuid16", "setregid16",
	/*  72 */ "sigsuspend", "sigpending", "sethostname", "setrlimit", "old_getrlimit", "getrusage",
	/*  78 */ "gettimeofday", "settimeofday", "getgroups16", "setgroups16", "old_select", "symlink",
	/*  84 */ "lstat", "readlink", "uselib", "swapon", "reboot", "old_readdir",
	/*  90 */ "old_mmap", "munmap", "truncate", "ftruncate", "fchmod", "fchown16",
	/*  96 */ "getpriority", "setpriority", nullptr, "statfs", "fstatfs", "ioperm",
	/* 102 */ "socketcall", "syslog", "setitimer", "getitimer", "newstat", "newlstat",
	/* 108 */ "newfstat", "uname", "iopl", "vhangup", nullptr, "vm86old",
	/* 114 */ "wait4", "swapoff", "sysinfo", "ipc", "fsync", "sigreturn",
	/* 120 */ "clone", "setdomainname", "newuname", "modify_ldt", "adjtimex_time32", "mprotect",
	/* 126 */ "sigprocmask", nullptr, "init_module", "delete_module", nullptr, "quotactl",
	/* 132 */ "getpgid", "fchdir", nullptr, "sysfs", "personality", nullptr,
	/* 138 */ "setfsuid16", "setfsgid16", "llseek", "getdents", "select", "flock",
	/* 144 */ "msync", "readv", "writev", "getsid", "fdatasync", nullptr,
	/* 150 */ "mlock", "munlock", "mlockall", "munlockall", "sched_setparam", "sched_getparam",
	/* 156 */ "sched_setscheduler", "sched_getscheduler", "sched_yield", "sched_get_priority_max", "sched_get_priority_min", "sched_rr_get_interval_time32",
	/* 162 */ "nanosleep_time32", "mremap", "setresuid16", "getresuid16", "vm86", nullptr,
	/* 168 */ "poll", nullptr, "setresgid16", "getresgid16", "prctl", "rt_sigreturn",
	/* 174 */ "rt_sigaction", "rt_sigprocmask", "rt_sigpending", "rt_sigtimedwait_time32", "rt_sigqueueinfo", "rt_sigsuspend",
	/* 180 */ "ia32_pread64", "ia32_pwrite64", "chown16", "getcwd", "capget", "capset",
	/* 186 */ "sigaltstack", "sendfile", nullptr, nullptr, "vfork", "getrlimit",
	/* 192 */ "mmap_pgoff", "ia32_truncate64", "ia32_ftruncate64", "stat64", "lstat64", "fstat64",
	/* 198 */ "lchown", "getuid", "getgid", "geteuid", "getegid", "setreuid",
	/* 204 */ "setregid", "getgroups", "setgroups", "fchown", "setresuid", "getresuid",
	/* 210 */ "setresgid", "getresgid", "chown", "setuid", "setgid", "setfsuid",
	/* 216 */ "setfsgid", "pivot_root", "mincore", "madvise", "getdents64", "fcntl64",
	/* 222 */ nullptr, nullptr, "gettid", "ia32_readahead", "setxattr", "lsetxattr",
	/* 228 */ "fsetxattr", "getxattr", "lgetxattr", "fgetxattr", "listxattr", "llistxattr",
	/* 234 */ "flistxattr", "removexattr", "lremovexattr", "fremovexattr", "tkill", "sendfile64",
	/* 240 */ "futex_time32", "sched_setaffinity", "sched_getaffinity", "set_thread_area", "get_thread_area", "io_setup",
	/* 246 */ "io_destroy", "io_getevents_time32", "io_submit", "io_cancel", "ia32_fadvise64", nullptr,
	/* 252 */ "exit_group", "lookup_dcookie", "epoll_create", "epoll_ctl", "epoll_wait", "remap_file_pages",
	/* 258 */ "set_tid_address", "timer_create", "timer_settime32", "timer_gettime32", "timer_getoverrun", "timer_delete",
	/* 264 */ "clock_settime32", "clock_gettime32", "clock_getres_time32", "clock_nanosleep_time32", "statfs64", "fstatfs64",
	/* 270 */ "tgkill", "utimes_time32", "ia32_fadvise64_64", nullptr, "mbind", "get_mempolicy",
	/* 276 */ "set_mempolicy", "mq_open", "mq_unlink", "mq_timedsend_time32", "mq_timedreceive_time32", "mq_notify",
	/* 282 */ "mq_getsetattr", "kexec_load", "waitid", nullptr, "add_key", "request_key",
	/* 288 */ "keyctl", "ioprio_set", "ioprio_get", "inotify_init", "inotify_add_watch", "inotify_rm_watch",
	/* 294 */ "migrate_pages", "openat", "mkdirat", "mknodat", "fchownat", "futimesat_time32",
	/* 300 */ "fstatat64", "unlinkat", "renameat", "linkat", "symlinkat", "readlinkat",
	/* 306 */ "fchmodat", "faccessat", "pselect6_time32", "ppoll_time32", "unshare", "set_robust_list",
	/* 312 */ "get_robust_list", "splice", "ia32_sync_file_range", "tee", "vmsplice", "move_pages",
	/* 318 */ "getcpu", "epoll_pwait", "utimensat_time32", "signalfd", "timerfd_create", "eventfd",
	/* 324 */ "ia32_fallocate", "timerfd_settime32", "timerfd_gettime32", "signalfd4", "eventfd2", "epoll_create1",
	/* 330 */ "dup3", "pipe2", "inotify_init1", "preadv", "pwritev", "rt_tgsigqueueinfo",
	/* 336 */ "perf_event_open", "recvmmsg_time32", "fanotify_init", "fanotify_mark", "prlimit64", "name_to_handle_at",
	/* 342 */ "open_by_handle_at", "clock_adjtime32", "syncfs", "sendmmsg", "setns", "process_vm_readv",
	/* 348 */ "process_vm_writev", "kcmp", "finit_module", "sched_setattr", "sched_getattr", "renameat2",
	/* 354 */ "seccomp", "getrandom", "memfd_create", "bpf", "execveat", "socket",
	/* 360 */ "socketpair", "bind", "connect", "listen", "accept4", "getsockopt",
	/* 366 */ "setsockopt", "getsockname", "getpeername", "sendto", "sendmsg", "recvfrom",
	/* 372 */ "recvmsg", "shutdown", "userfaultfd", "membarrier", "mlock2", "copy_file_range",
	/* 378 */ "preadv2", "pwritev2", "pkey_mprotect", "pkey_alloc", "pkey_free", "statx",
	/* 384 */ "arch_prctl", "io_pgetevents_time32", "rseq", nullptr, nullptr, nullptr,
	/* 390 */ nullptr, nullptr, nullptr, "semget", "semctl", "shmget",
	/* 396 */ "shmctl", "shmat", "shmdt", "msgget", "msgsnd", "msgrcv",
	/* 402 */ "msgctl", "clock_gettime", "clock_settime", "clock_adjtime", "clock_getres", "clock_nanosleep",
	/* 408 */ "timer_gettime", "timer_settime", "timerfd_gettime", "timerfd_settime", "utimensat", "pselect6",
	/* 414 */ "ppoll", nullptr, "io_pgetevents", "recvmmsg", "mq_timedsend", "mq_timedreceive",
	/* 420 */ "semtimedop", "rt_sigtimedwait", "futex", "sched_rr_get_interval", "pidfd_send_signal", "io_uring_setup",
	/* 426 */ "io_uring_enter", "io_uring_register", "open_tree", "move_mount", "fsopen", "fsconfig",
	/* 432 */ "fsmount", "fspick", "pidfd_open", "clone3", "close_range", "openat2",
	/* 438 */ "pidfd_getfd", "faccessat2", "process_madvise", "epoll_pwait2", "mount_setattr", "quotactl_fd",
	/* 444 */ "landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self", "memfd_secret", "process_mrelease", "futex_waitv",
	/* 450 */ "set_mempolicy_home_node", "cachestat", "fchmodat2",
};
static_assert(sizeof(syscall_names) / sizeof(syscall_names[0]) == NR_syscalls);

// Rows whose call is not built into this configuration: they return
// -ENOSYS like an empty row.
constexpr unsigned short not_built_rows[] = {51, 68, 69, 86, 113, 123, 131, 135, 166, 253, 274, 275, 276, 294, 317, 347, 348, 374, 380, 381, 382, 386, 425, 426, 427, 443, 444, 445, 446, 447, 450, 451};

constexpr bool is_not_built(unsigned int nr)
{
	for (unsigned short r : not_built_rows)
		if (r == nr)
			return true;
	return false;
}
static_assert(is_not_built(451) && !is_not_built(452));
static_assert(syscall_names[20][3] == 'p' && !syscall_names[17] && syscall_names[452][0] == 'f');

// The handler of one row. Rows without a handler in the tree yet answer
// -ENOSYS through the empty-row handler until their owners wire them.
template <unsigned int Nr>
inline long sys_row(entry_register_frame *regs)
{
	return __ia32_sys_ni_syscall(regs);
}

#define SYS_ROW(nr, body) \
	template <> inline long sys_row<nr>(entry_register_frame *regs) \
	{ \
		static_assert(!is_not_built(nr) && syscall_names[nr]); \
		body; \
	}

SYS_ROW(0, return __ia32_sys_restart_syscall(regs))
SYS_ROW(1, return __ia32_sys_exit(regs))
SYS_ROW(2, (void)regs; return __ia32_sys_fork())
SYS_ROW(4, return __ia32_sys_write(regs))
SYS_ROW(7, return __ia32_sys_waitpid((pid_t)regs->bx, (int __user *)regs->cx, (int)regs->dx))
SYS_ROW(13, return __ia32_sys_time32(regs))
SYS_ROW(20, return __ia32_sys_getpid(regs))
SYS_ROW(25, return __ia32_sys_stime32(regs))
SYS_ROW(27, return __ia32_sys_alarm(regs))
SYS_ROW(45, return __ia32_sys_brk(regs))
SYS_ROW(64, return __ia32_sys_getppid(regs))
SYS_ROW(78, return __ia32_sys_gettimeofday(regs))
SYS_ROW(79, return __ia32_sys_settimeofday(regs))
SYS_ROW(90, return __ia32_sys_old_mmap(regs))
SYS_ROW(91, return __ia32_sys_munmap(regs))
SYS_ROW(125, return __ia32_sys_mprotect(regs))
SYS_ROW(163, return __ia32_sys_mremap(regs))
SYS_ROW(144, return __ia32_sys_msync(regs))
SYS_ROW(150, return __ia32_sys_mlock(regs))
SYS_ROW(151, return __ia32_sys_munlock(regs))
SYS_ROW(152, return __ia32_sys_mlockall(regs))
SYS_ROW(153, return __ia32_sys_munlockall(regs))
SYS_ROW(218, return __ia32_sys_mincore(regs))
SYS_ROW(219, return __ia32_sys_madvise(regs))
SYS_ROW(225, return __ia32_sys_ia32_readahead(regs))
SYS_ROW(250, return __ia32_sys_ia32_fadvise64(regs))
SYS_ROW(272, return __ia32_sys_ia32_fadvise64_64(regs))
SYS_ROW(440, return __ia32_sys_process_madvise(regs))
SYS_ROW(356, return __ia32_sys_memfd_create(regs))
SYS_ROW(376, return __ia32_sys_mlock2(regs))
SYS_ROW(103, return __ia32_sys_syslog(regs))
SYS_ROW(104, return __ia32_sys_setitimer(regs))
SYS_ROW(105, return __ia32_sys_getitimer(regs))
SYS_ROW(114, return __ia32_sys_wait4((pid_t)regs->bx, (int __user *)regs->cx, (int)regs->dx,
				     (rusage __user *)regs->si))
SYS_ROW(120, return __ia32_sys_clone(regs->bx, regs->cx, (int __user *)regs->dx, regs->si,
				     (int __user *)regs->di))
SYS_ROW(124, return __ia32_sys_adjtimex_time32(regs))
SYS_ROW(154, return __ia32_sys_sched_setparam(regs))
SYS_ROW(155, return __ia32_sys_sched_getparam(regs))
SYS_ROW(156, return __ia32_sys_sched_setscheduler(regs))
SYS_ROW(157, return __ia32_sys_sched_getscheduler(regs))
SYS_ROW(158, return __ia32_sys_sched_yield(regs))
SYS_ROW(159, return __ia32_sys_sched_get_priority_max(regs))
SYS_ROW(160, return __ia32_sys_sched_get_priority_min(regs))
SYS_ROW(161, return __ia32_sys_sched_rr_get_interval_time32(regs))
SYS_ROW(162, return __ia32_sys_nanosleep_time32(regs))
SYS_ROW(190, (void)regs; return __ia32_sys_vfork())
SYS_ROW(192, return __ia32_sys_mmap_pgoff(regs))
SYS_ROW(224, return __ia32_sys_gettid(regs))
SYS_ROW(243, return do_set_thread_area(current, -1, (user_desc __user *)regs->bx, 1))
SYS_ROW(244, return do_get_thread_area(current, -1, (user_desc __user *)regs->bx))
SYS_ROW(252, return __ia32_sys_exit_group(regs))
SYS_ROW(258, return __ia32_sys_set_tid_address((int __user *)regs->bx))
SYS_ROW(259, return __ia32_sys_timer_create(regs))
SYS_ROW(260, return __ia32_sys_timer_settime32(regs))
SYS_ROW(261, return __ia32_sys_timer_gettime32(regs))
SYS_ROW(262, return __ia32_sys_timer_getoverrun(regs))
SYS_ROW(263, return __ia32_sys_timer_delete(regs))
SYS_ROW(264, return __ia32_sys_clock_settime32(regs))
SYS_ROW(265, return __ia32_sys_clock_gettime32(regs))
SYS_ROW(266, return __ia32_sys_clock_getres_time32(regs))
SYS_ROW(267, return __ia32_sys_clock_nanosleep_time32(regs))
SYS_ROW(343, return __ia32_sys_clock_adjtime32(regs))
SYS_ROW(403, return __ia32_sys_clock_gettime(regs))
SYS_ROW(404, return __ia32_sys_clock_settime(regs))
SYS_ROW(405, return __ia32_sys_clock_adjtime(regs))
SYS_ROW(406, return __ia32_sys_clock_getres(regs))
SYS_ROW(407, return __ia32_sys_clock_nanosleep(regs))
SYS_ROW(408, return __ia32_sys_timer_gettime(regs))
SYS_ROW(409, return __ia32_sys_timer_settime(regs))
SYS_ROW(423, return __ia32_sys_sched_rr_get_interval(regs))
SYS_ROW(434, return __ia32_sys_pidfd_open((pid_t)regs->bx, (unsigned int)regs->cx))
SYS_ROW(435, return __ia32_sys_clone3((const clone3_args __user *)regs->bx, (size_t)regs->cx))
SYS_ROW(3, return __ia32_sys_read(regs))
SYS_ROW(5, return __ia32_sys_open(regs))
SYS_ROW(6, return __ia32_sys_close(regs))
SYS_ROW(8, return __ia32_sys_creat(regs))
SYS_ROW(12, return __ia32_sys_chdir(regs))
SYS_ROW(15, return __ia32_sys_chmod(regs))
SYS_ROW(18, return __ia32_sys_stat(regs))
SYS_ROW(19, return __ia32_sys_lseek(regs))
SYS_ROW(28, return __ia32_sys_fstat(regs))
SYS_ROW(33, return __ia32_sys_access(regs))
SYS_ROW(60, return __ia32_sys_umask(regs))
SYS_ROW(61, return __ia32_sys_chroot(regs))
SYS_ROW(84, return __ia32_sys_lstat(regs))
SYS_ROW(85, return __ia32_sys_readlink(regs))
SYS_ROW(92, return __ia32_sys_truncate(regs))
SYS_ROW(93, return __ia32_sys_ftruncate(regs))
SYS_ROW(94, return __ia32_sys_fchmod(regs))
SYS_ROW(106, return __ia32_sys_newstat(regs))
SYS_ROW(107, return __ia32_sys_newlstat(regs))
SYS_ROW(108, return __ia32_sys_newfstat(regs))
SYS_ROW(133, return __ia32_sys_fchdir(regs))
SYS_ROW(140, return __ia32_sys_llseek(regs))
SYS_ROW(145, return __ia32_sys_readv(regs))
SYS_ROW(146, return __ia32_sys_writev(regs))
SYS_ROW(180, return __ia32_sys_pread64(regs))
SYS_ROW(181, return __ia32_sys_pwrite64(regs))
SYS_ROW(187, return __ia32_sys_sendfile(regs))
SYS_ROW(193, return __ia32_sys_truncate64(regs))
SYS_ROW(194, return __ia32_sys_ftruncate64(regs))
SYS_ROW(195, return __ia32_sys_stat64(regs))
SYS_ROW(196, return __ia32_sys_lstat64(regs))
SYS_ROW(197, return __ia32_sys_fstat64(regs))
SYS_ROW(198, return __ia32_sys_lchown(regs))
SYS_ROW(207, return __ia32_sys_fchown(regs))
SYS_ROW(212, return __ia32_sys_chown(regs))
SYS_ROW(239, return __ia32_sys_sendfile64(regs))
SYS_ROW(295, return __ia32_sys_openat(regs))
SYS_ROW(298, return __ia32_sys_fchownat(regs))
SYS_ROW(300, return __ia32_sys_fstatat64(regs))
SYS_ROW(305, return __ia32_sys_readlinkat(regs))
SYS_ROW(306, return __ia32_sys_fchmodat(regs))
SYS_ROW(307, return __ia32_sys_faccessat(regs))
SYS_ROW(333, return __ia32_sys_preadv(regs))
SYS_ROW(334, return __ia32_sys_pwritev(regs))
SYS_ROW(377, return __ia32_sys_copy_file_range(regs))
SYS_ROW(378, return __ia32_sys_preadv2(regs))
SYS_ROW(379, return __ia32_sys_pwritev2(regs))
SYS_ROW(383, return __ia32_sys_statx(regs))
SYS_ROW(437, return __ia32_sys_openat2(regs))
SYS_ROW(439, return __ia32_sys_faccessat2(regs))
SYS_ROW(452, return __ia32_sys_fchmodat2(regs))
SYS_ROW(9, return __ia32_sys_link(regs))
SYS_ROW(10, return __ia32_sys_unlink(regs))
SYS_ROW(11, return __ia32_sys_execve(regs))
SYS_ROW(358, return __ia32_sys_execveat(regs))
SYS_ROW(14, return __ia32_sys_mknod(regs))
SYS_ROW(38, return __ia32_sys_rename(regs))
SYS_ROW(39, return __ia32_sys_mkdir(regs))
SYS_ROW(40, return __ia32_sys_rmdir(regs))
SYS_ROW(83, return __ia32_sys_symlink(regs))
SYS_ROW(296, return __ia32_sys_mkdirat(regs))
SYS_ROW(297, return __ia32_sys_mknodat(regs))
SYS_ROW(301, return __ia32_sys_unlinkat(regs))
SYS_ROW(302, return __ia32_sys_renameat(regs))
SYS_ROW(303, return __ia32_sys_linkat(regs))
SYS_ROW(304, return __ia32_sys_symlinkat(regs))
SYS_ROW(353, return __ia32_sys_renameat2(regs))
SYS_ROW(89, return __ia32_sys_readdir(regs))
SYS_ROW(141, return __ia32_sys_getdents(regs))
SYS_ROW(220, return __ia32_sys_getdents64(regs))
SYS_ROW(324, return __ia32_sys_fallocate(regs))
SYS_ROW(36, return __ia32_sys_sync(regs))
SYS_ROW(118, return __ia32_sys_fsync(regs))
SYS_ROW(148, return __ia32_sys_fdatasync(regs))
SYS_ROW(314, return __ia32_sys_ia32_sync_file_range(regs))
SYS_ROW(344, return __ia32_sys_syncfs(regs))
SYS_ROW(341, return __ia32_sys_name_to_handle_at(regs))
SYS_ROW(342, return __ia32_sys_open_by_handle_at(regs))
SYS_ROW(41, return __ia32_sys_dup(regs))
SYS_ROW(54, return __ia32_sys_ioctl(regs))
SYS_ROW(55, return __ia32_sys_fcntl(regs))
SYS_ROW(63, return __ia32_sys_dup2(regs))
SYS_ROW(143, return __ia32_sys_flock(regs))
SYS_ROW(221, return __ia32_sys_fcntl64(regs))
SYS_ROW(330, return __ia32_sys_dup3(regs))

// Signals, credentials, identity and reboot.
SYS_ROW(23, return __ia32_sys_setuid16(regs))
SYS_ROW(24, return __ia32_sys_getuid16(regs))
SYS_ROW(29, return __ia32_sys_pause(regs))
SYS_ROW(37, return __ia32_sys_kill(regs))
SYS_ROW(46, return __ia32_sys_setgid16(regs))
SYS_ROW(47, return __ia32_sys_getgid16(regs))
SYS_ROW(48, return __ia32_sys_signal(regs))
SYS_ROW(49, return __ia32_sys_geteuid16(regs))
SYS_ROW(50, return __ia32_sys_getegid16(regs))
SYS_ROW(67, return __ia32_sys_sigaction(regs))
SYS_ROW(70, return __ia32_sys_setreuid16(regs))
SYS_ROW(71, return __ia32_sys_setregid16(regs))
SYS_ROW(72, return __ia32_sys_sigsuspend(regs))
SYS_ROW(73, return __ia32_sys_sigpending(regs))
SYS_ROW(80, return __ia32_sys_getgroups16(regs))
SYS_ROW(81, return __ia32_sys_setgroups16(regs))
SYS_ROW(88, return __ia32_sys_reboot(regs))
SYS_ROW(119, return __ia32_sys_sigreturn(regs))
SYS_ROW(126, return __ia32_sys_sigprocmask(regs))
SYS_ROW(138, return __ia32_sys_setfsuid16(regs))
SYS_ROW(139, return __ia32_sys_setfsgid16(regs))
SYS_ROW(164, return __ia32_sys_setresuid16(regs))
SYS_ROW(165, return __ia32_sys_getresuid16(regs))
SYS_ROW(170, return __ia32_sys_setresgid16(regs))
SYS_ROW(171, return __ia32_sys_getresgid16(regs))
SYS_ROW(173, return __ia32_sys_rt_sigreturn(regs))
SYS_ROW(174, return __ia32_sys_rt_sigaction(regs))
SYS_ROW(175, return __ia32_sys_rt_sigprocmask(regs))
SYS_ROW(176, return __ia32_sys_rt_sigpending(regs))
SYS_ROW(177, return __ia32_sys_rt_sigtimedwait_time32(regs))
SYS_ROW(178, return __ia32_sys_rt_sigqueueinfo(regs))
SYS_ROW(179, return __ia32_sys_rt_sigsuspend(regs))
SYS_ROW(184, return __ia32_sys_capget(regs))
SYS_ROW(185, return __ia32_sys_capset(regs))
SYS_ROW(186, return __ia32_sys_sigaltstack(regs))
SYS_ROW(199, return __ia32_sys_getuid(regs))
SYS_ROW(200, return __ia32_sys_getgid(regs))
SYS_ROW(201, return __ia32_sys_geteuid(regs))
SYS_ROW(202, return __ia32_sys_getegid(regs))
SYS_ROW(203, return __ia32_sys_setreuid(regs))
SYS_ROW(204, return __ia32_sys_setregid(regs))
SYS_ROW(205, return __ia32_sys_getgroups(regs))
SYS_ROW(206, return __ia32_sys_setgroups(regs))
SYS_ROW(208, return __ia32_sys_setresuid(regs))
SYS_ROW(209, return __ia32_sys_getresuid(regs))
SYS_ROW(210, return __ia32_sys_setresgid(regs))
SYS_ROW(211, return __ia32_sys_getresgid(regs))
SYS_ROW(213, return __ia32_sys_setuid(regs))
SYS_ROW(214, return __ia32_sys_setgid(regs))
SYS_ROW(215, return __ia32_sys_setfsuid(regs))
SYS_ROW(216, return __ia32_sys_setfsgid(regs))
SYS_ROW(238, return __ia32_sys_tkill(regs))
SYS_ROW(270, return __ia32_sys_tgkill(regs))
SYS_ROW(335, return __ia32_sys_rt_tgsigqueueinfo(regs))
SYS_ROW(421, return __ia32_sys_rt_sigtimedwait(regs))
SYS_ROW(57, return __ia32_sys_setpgid(regs))
SYS_ROW(65, return __ia32_sys_getpgrp(regs))
SYS_ROW(66, return __ia32_sys_setsid(regs))
SYS_ROW(132, return __ia32_sys_getpgid(regs))
SYS_ROW(147, return __ia32_sys_getsid(regs))
SYS_ROW(172, return __ia32_sys_prctl(regs))
SYS_ROW(284, return __ia32_sys_waitid(regs))

SYS_ROW(21, return __ia32_sys_mount(regs))
SYS_ROW(22, return __ia32_sys_oldumount(regs))
SYS_ROW(30, return __ia32_sys_utime32(regs))
SYS_ROW(52, return __ia32_sys_umount(regs))
SYS_ROW(62, return __ia32_sys_ustat(regs))
SYS_ROW(99, return __ia32_sys_statfs(regs))
SYS_ROW(100, return __ia32_sys_fstatfs(regs))
SYS_ROW(268, return __ia32_sys_statfs64(regs))
SYS_ROW(269, return __ia32_sys_fstatfs64(regs))
SYS_ROW(271, return __ia32_sys_utimes_time32(regs))
SYS_ROW(299, return __ia32_sys_futimesat_time32(regs))
SYS_ROW(320, return __ia32_sys_utimensat_time32(regs))
SYS_ROW(412, return __ia32_sys_utimensat(regs))
SYS_ROW(430, return __ia32_sys_fsopen(regs))
SYS_ROW(431, return __ia32_sys_fsconfig(regs))
SYS_ROW(433, return __ia32_sys_fspick(regs))
SYS_ROW(217, return __ia32_sys_pivot_root(regs))
SYS_ROW(428, return __ia32_sys_open_tree(regs))
SYS_ROW(429, return __ia32_sys_move_mount(regs))
SYS_ROW(432, return __ia32_sys_fsmount(regs))
SYS_ROW(442, return __ia32_sys_mount_setattr(regs))
// Readiness: select, poll and epoll.
SYS_ROW(82, return __ia32_sys_old_select(regs))
SYS_ROW(142, return __ia32_sys_select(regs))
SYS_ROW(168, return __ia32_sys_poll(regs))
SYS_ROW(254, return __ia32_sys_epoll_create(regs))
SYS_ROW(255, return __ia32_sys_epoll_ctl(regs))
SYS_ROW(256, return __ia32_sys_epoll_wait(regs))
SYS_ROW(308, return __ia32_sys_pselect6_time32(regs))
SYS_ROW(309, return __ia32_sys_ppoll_time32(regs))
SYS_ROW(319, return __ia32_sys_epoll_pwait(regs))
SYS_ROW(329, return __ia32_sys_epoll_create1(regs))
SYS_ROW(413, return __ia32_sys_pselect6(regs))
SYS_ROW(414, return __ia32_sys_ppoll(regs))
SYS_ROW(441, return __ia32_sys_epoll_pwait2(regs))
// Event descriptors.
SYS_ROW(321, return __ia32_sys_signalfd(regs))
SYS_ROW(322, return __ia32_sys_timerfd_create(regs))
SYS_ROW(323, return __ia32_sys_eventfd(regs))
SYS_ROW(325, return __ia32_sys_timerfd_settime32(regs))
SYS_ROW(326, return __ia32_sys_timerfd_gettime32(regs))
SYS_ROW(327, return __ia32_sys_signalfd4(regs))
SYS_ROW(328, return __ia32_sys_eventfd2(regs))
SYS_ROW(410, return __ia32_sys_timerfd_gettime(regs))
SYS_ROW(411, return __ia32_sys_timerfd_settime(regs))
// Notification.
SYS_ROW(291, return __ia32_sys_inotify_init(regs))
SYS_ROW(292, return __ia32_sys_inotify_add_watch(regs))
SYS_ROW(293, return __ia32_sys_inotify_rm_watch(regs))
SYS_ROW(332, return __ia32_sys_inotify_init1(regs))
SYS_ROW(338, return __ia32_sys_fanotify_init(regs))
SYS_ROW(339, return __ia32_sys_fanotify_mark(regs))
SYS_ROW(42, return __ia32_sys_pipe(regs))
SYS_ROW(331, return __ia32_sys_pipe2(regs))
SYS_ROW(313, return __ia32_sys_splice(regs))
SYS_ROW(315, return __ia32_sys_tee(regs))
SYS_ROW(316, return __ia32_sys_vmsplice(regs))

SYS_ROW(34, return __ia32_sys_nice(regs))
SYS_ROW(43, return __ia32_sys_times(regs))
SYS_ROW(59, return __ia32_sys_olduname(regs))
SYS_ROW(74, return __ia32_sys_sethostname(regs))
SYS_ROW(75, return __ia32_sys_setrlimit(regs))
SYS_ROW(76, return __ia32_sys_old_getrlimit(regs))
SYS_ROW(77, return __ia32_sys_getrusage(regs))
SYS_ROW(96, return __ia32_sys_getpriority(regs))
SYS_ROW(97, return __ia32_sys_setpriority(regs))
SYS_ROW(109, return __ia32_sys_uname(regs))
SYS_ROW(116, return __ia32_sys_sysinfo(regs))
SYS_ROW(121, return __ia32_sys_setdomainname(regs))
SYS_ROW(122, return __ia32_sys_newuname(regs))
SYS_ROW(191, return __ia32_sys_getrlimit(regs))
SYS_ROW(310, return __ia32_sys_unshare(regs))
SYS_ROW(318, return __ia32_sys_getcpu(regs))
SYS_ROW(340, return __ia32_sys_prlimit64(regs))
SYS_ROW(346, return __ia32_sys_setns(regs))
SYS_ROW(26, return __ia32_sys_ptrace(regs))
SYS_ROW(136, return __ia32_sys_personality(regs))
SYS_ROW(349, return __ia32_sys_kcmp(regs))
SYS_ROW(128, return __ia32_sys_init_module(regs))
SYS_ROW(129, return __ia32_sys_delete_module(regs))
SYS_ROW(350, return __ia32_sys_finit_module(regs))
SYS_ROW(355, return __ia32_sys_getrandom(regs))
SYS_ROW(183, return __ia32_sys_getcwd((char __user *)regs->bx, regs->cx))
SYS_ROW(436, return __close_range((unsigned int)regs->bx, (unsigned int)regs->cx, (unsigned int)regs->dx))
// Futexes and robust lists.
SYS_ROW(240, return __ia32_sys_futex_time32(regs))
SYS_ROW(311, return __ia32_sys_set_robust_list(regs))
SYS_ROW(312, return __ia32_sys_get_robust_list(regs))
SYS_ROW(422, return __ia32_sys_futex(regs))

// System V IPC.
SYS_ROW(117, return __ia32_sys_ipc(regs))
SYS_ROW(393, return __ia32_sys_semget(regs))
SYS_ROW(394, return __ia32_sys_semctl(regs))
SYS_ROW(395, return __ia32_sys_shmget(regs))
SYS_ROW(396, return __ia32_sys_shmctl(regs))
SYS_ROW(397, return __ia32_sys_shmat(regs))
SYS_ROW(398, return __ia32_sys_shmdt(regs))
SYS_ROW(399, return __ia32_sys_msgget(regs))
SYS_ROW(400, return __ia32_sys_msgsnd(regs))
SYS_ROW(401, return __ia32_sys_msgrcv(regs))
SYS_ROW(402, return __ia32_sys_msgctl(regs))
SYS_ROW(420, return __ia32_sys_semtimedop(regs))
SYS_ROW(449, return __ia32_sys_futex_waitv(regs))
// POSIX message queues.
SYS_ROW(277, return __ia32_sys_mq_open(regs))
SYS_ROW(278, return __ia32_sys_mq_unlink(regs))
SYS_ROW(279, return __ia32_sys_mq_timedsend_time32(regs))
SYS_ROW(280, return __ia32_sys_mq_timedreceive_time32(regs))
SYS_ROW(281, return __ia32_sys_mq_notify(regs))
SYS_ROW(282, return __ia32_sys_mq_getsetattr(regs))
SYS_ROW(418, return __ia32_sys_mq_timedsend(regs))
SYS_ROW(419, return __ia32_sys_mq_timedreceive(regs))

#undef SYS_ROW

// Rows [Lo, Hi): halve the range until one row is left.
template <unsigned int Lo, unsigned int Hi>
inline long sys_dispatch(entry_register_frame *regs, unsigned int nr)
{
	if constexpr (Hi - Lo == 1) {
		return sys_row<Lo>(regs);
	} else {
		constexpr unsigned int mid = Lo + (Hi - Lo) / 2;
		if (nr < mid)
			return sys_dispatch<Lo, mid>(regs, nr);
		return sys_dispatch<mid, Hi>(regs, nr);
	}
}

} // namespace

long __ia32_sys_ni_syscall(entry_register_frame *regs)
{
	(void)regs;
	return -ENOSYS;
}

long ia32_sys_call(entry_register_frame *regs, unsigned int nr)
{
	if (nr >= NR_syscalls)
		return __ia32_sys_ni_syscall(regs);
	return sys_dispatch<0, NR_syscalls>(regs, nr);
}

const char *syscall_name(unsigned int nr)
{
	if (nr >= NR_syscalls || is_not_built(nr))
		return nullptr;
	return syscall_names[nr];
}
