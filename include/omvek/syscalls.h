// System-call handlers that take the saved user registers: each reads its
// arguments from bx, cx, dx, si, di and bp and returns a result or a
// negative error number.
#pragma once

#include <omvek/types.h>

struct entry_register_frame;

long __ia32_sys_ni_syscall(entry_register_frame *regs);
long __ia32_sys_getpid(entry_register_frame *regs);
long __ia32_sys_getppid(entry_register_frame *regs);
long __ia32_sys_gettid(entry_register_frame *regs);
long __ia32_sys_write(entry_register_frame *regs);
long __ia32_sys_exit(entry_register_frame *regs);
long __ia32_sys_exit_group(entry_register_frame *regs);

// Credentials, capabilities and identity (kernel/capability.cc, kernel/sys.cc).
long __ia32_sys_capget(entry_register_frame *regs);
long __ia32_sys_capset(entry_register_frame *regs);
long __ia32_sys_getuid(entry_register_frame *regs);
long __ia32_sys_geteuid(entry_register_frame *regs);
long __ia32_sys_getgid(entry_register_frame *regs);
long __ia32_sys_getegid(entry_register_frame *regs);
long __ia32_sys_setuid(entry_register_frame *regs);
long __ia32_sys_setgid(entry_register_frame *regs);
long __ia32_sys_setreuid(entry_register_frame *regs);
long __ia32_sys_setregid(entry_register_frame *regs);
long __ia32_sys_setresuid(entry_register_frame *regs);
long __ia32_sys_setresgid(entry_register_frame *regs);
long __ia32_sys_getresuid(entry_register_frame *regs);
long __ia32_sys_getresgid(entry_register_frame *regs);
long __ia32_sys_setfsuid(entry_register_frame *regs);
long __ia32_sys_setfsgid(entry_register_frame *regs);
long __ia32_sys_getgroups(entry_register_frame *regs);
long __ia32_sys_setgroups(entry_register_frame *regs);
long __ia32_sys_getuid16(entry_register_frame *regs);
long __ia32_sys_geteuid16(entry_register_frame *regs);
long __ia32_sys_getgid16(entry_register_frame *regs);
long __ia32_sys_getegid16(entry_register_frame *regs);
long __ia32_sys_setuid16(entry_register_frame *regs);
long __ia32_sys_setgid16(entry_register_frame *regs);
long __ia32_sys_setreuid16(entry_register_frame *regs);
long __ia32_sys_setregid16(entry_register_frame *regs);
long __ia32_sys_setresuid16(entry_register_frame *regs);
long __ia32_sys_setresgid16(entry_register_frame *regs);
long __ia32_sys_getresuid16(entry_register_frame *regs);
long __ia32_sys_getresgid16(entry_register_frame *regs);
long __ia32_sys_setfsuid16(entry_register_frame *regs);
long __ia32_sys_setfsgid16(entry_register_frame *regs);
long __ia32_sys_getgroups16(entry_register_frame *regs);
long __ia32_sys_setgroups16(entry_register_frame *regs);
long __ia32_sys_reboot(entry_register_frame *regs);

// Process groups, sessions, process control and waiting (kernel/sys.cc,
// kernel/exit.cc).
long ksys_setpgid(pid_t pid, pid_t pgid);
long ksys_setsid(void);
long __ia32_sys_setpgid(entry_register_frame *regs);
long __ia32_sys_getpgid(entry_register_frame *regs);
long __ia32_sys_getpgrp(entry_register_frame *regs);
long __ia32_sys_getsid(entry_register_frame *regs);
long __ia32_sys_setsid(entry_register_frame *regs);
long __ia32_sys_prctl(entry_register_frame *regs);
long __ia32_sys_waitid(entry_register_frame *regs);

// Signals (kernel/signal.cc, arch/x86/kernel/signal.cc).
long __ia32_sys_kill(entry_register_frame *regs);
long __ia32_sys_tkill(entry_register_frame *regs);
long __ia32_sys_tgkill(entry_register_frame *regs);
long __ia32_sys_rt_sigqueueinfo(entry_register_frame *regs);
long __ia32_sys_rt_tgsigqueueinfo(entry_register_frame *regs);
long __ia32_sys_rt_sigaction(entry_register_frame *regs);
long __ia32_sys_sigaction(entry_register_frame *regs);
long __ia32_sys_signal(entry_register_frame *regs);
long __ia32_sys_rt_sigprocmask(entry_register_frame *regs);
long __ia32_sys_sigprocmask(entry_register_frame *regs);
long __ia32_sys_rt_sigpending(entry_register_frame *regs);
long __ia32_sys_sigpending(entry_register_frame *regs);
long __ia32_sys_rt_sigsuspend(entry_register_frame *regs);
long __ia32_sys_sigsuspend(entry_register_frame *regs);
long __ia32_sys_pause(entry_register_frame *regs);
long __ia32_sys_rt_sigtimedwait(entry_register_frame *regs);
long __ia32_sys_rt_sigtimedwait_time32(entry_register_frame *regs);
long __ia32_sys_sigaltstack(entry_register_frame *regs);
long __ia32_sys_sigreturn(entry_register_frame *regs);
long __ia32_sys_rt_sigreturn(entry_register_frame *regs);
// Files: opening, closing, names, modes and owners.
long __ia32_sys_open(entry_register_frame *regs);
long __ia32_sys_openat(entry_register_frame *regs);
long __ia32_sys_openat2(entry_register_frame *regs);
long __ia32_sys_creat(entry_register_frame *regs);
long __ia32_sys_close(entry_register_frame *regs);
long __ia32_sys_truncate(entry_register_frame *regs);
long __ia32_sys_truncate64(entry_register_frame *regs);
long __ia32_sys_ftruncate(entry_register_frame *regs);
long __ia32_sys_ftruncate64(entry_register_frame *regs);
long __ia32_sys_fallocate(entry_register_frame *regs);
long __ia32_sys_access(entry_register_frame *regs);
long __ia32_sys_faccessat(entry_register_frame *regs);
long __ia32_sys_faccessat2(entry_register_frame *regs);
long __ia32_sys_chdir(entry_register_frame *regs);
long __ia32_sys_fchdir(entry_register_frame *regs);
long __ia32_sys_chroot(entry_register_frame *regs);
long __ia32_sys_chmod(entry_register_frame *regs);
long __ia32_sys_fchmod(entry_register_frame *regs);
long __ia32_sys_fchmodat(entry_register_frame *regs);
long __ia32_sys_fchmodat2(entry_register_frame *regs);
long __ia32_sys_umask(entry_register_frame *regs);
long __ia32_sys_chown(entry_register_frame *regs);
long __ia32_sys_lchown(entry_register_frame *regs);
long __ia32_sys_fchown(entry_register_frame *regs);
long __ia32_sys_fchownat(entry_register_frame *regs);
// Files: reading, writing and seeking.
long __ia32_sys_read(entry_register_frame *regs);
long __ia32_sys_pread64(entry_register_frame *regs);
long __ia32_sys_pwrite64(entry_register_frame *regs);
long __ia32_sys_readv(entry_register_frame *regs);
long __ia32_sys_writev(entry_register_frame *regs);
long __ia32_sys_preadv(entry_register_frame *regs);
long __ia32_sys_pwritev(entry_register_frame *regs);
long __ia32_sys_preadv2(entry_register_frame *regs);
long __ia32_sys_pwritev2(entry_register_frame *regs);
long __ia32_sys_lseek(entry_register_frame *regs);
long __ia32_sys_llseek(entry_register_frame *regs);
long __ia32_sys_sendfile(entry_register_frame *regs);
long __ia32_sys_sendfile64(entry_register_frame *regs);
long __ia32_sys_copy_file_range(entry_register_frame *regs);
// Files: status.
long __ia32_sys_stat(entry_register_frame *regs);
long __ia32_sys_lstat(entry_register_frame *regs);
long __ia32_sys_fstat(entry_register_frame *regs);
long __ia32_sys_newstat(entry_register_frame *regs);
long __ia32_sys_newlstat(entry_register_frame *regs);
long __ia32_sys_newfstat(entry_register_frame *regs);
long __ia32_sys_stat64(entry_register_frame *regs);
long __ia32_sys_lstat64(entry_register_frame *regs);
long __ia32_sys_fstat64(entry_register_frame *regs);
long __ia32_sys_fstatat64(entry_register_frame *regs);
long __ia32_sys_statx(entry_register_frame *regs);
long __ia32_sys_readlink(entry_register_frame *regs);
long __ia32_sys_readlinkat(entry_register_frame *regs);
// Files: directory changes.
long __ia32_sys_mknod(entry_register_frame *regs);
long __ia32_sys_mknodat(entry_register_frame *regs);
long __ia32_sys_mkdir(entry_register_frame *regs);
long __ia32_sys_mkdirat(entry_register_frame *regs);
long __ia32_sys_rmdir(entry_register_frame *regs);
long __ia32_sys_unlink(entry_register_frame *regs);
long __ia32_sys_unlinkat(entry_register_frame *regs);
long __ia32_sys_symlink(entry_register_frame *regs);
long __ia32_sys_symlinkat(entry_register_frame *regs);
long __ia32_sys_link(entry_register_frame *regs);
long __ia32_sys_linkat(entry_register_frame *regs);
long __ia32_sys_rename(entry_register_frame *regs);
long __ia32_sys_renameat(entry_register_frame *regs);
long __ia32_sys_renameat2(entry_register_frame *regs);
// Files: directory reading.
long __ia32_sys_readdir(entry_register_frame *regs);
long __ia32_sys_getdents(entry_register_frame *regs);
long __ia32_sys_getdents64(entry_register_frame *regs);
// Files: the sync family.
long __ia32_sys_sync(entry_register_frame *regs);
long __ia32_sys_fsync(entry_register_frame *regs);
long __ia32_sys_fdatasync(entry_register_frame *regs);
long __ia32_sys_ia32_sync_file_range(entry_register_frame *regs);
long __ia32_sys_syncfs(entry_register_frame *regs);
long __ia32_sys_name_to_handle_at(entry_register_frame *regs);
long __ia32_sys_open_by_handle_at(entry_register_frame *regs);
long __ia32_sys_restart_syscall(entry_register_frame *regs);
long __ia32_sys_nanosleep_time32(entry_register_frame *regs);
// Scheduling policies (kernel/sched/syscalls.cc).
long __ia32_sys_sched_setparam(entry_register_frame *regs);
long __ia32_sys_sched_getparam(entry_register_frame *regs);
long __ia32_sys_sched_setscheduler(entry_register_frame *regs);
long __ia32_sys_sched_getscheduler(entry_register_frame *regs);
long __ia32_sys_sched_yield(entry_register_frame *regs);
long __ia32_sys_sched_get_priority_max(entry_register_frame *regs);
long __ia32_sys_sched_get_priority_min(entry_register_frame *regs);
long __ia32_sys_sched_rr_get_interval_time32(entry_register_frame *regs);
long __ia32_sys_sched_rr_get_interval(entry_register_frame *regs);
long __ia32_sys_time32(entry_register_frame *regs);
long __ia32_sys_stime32(entry_register_frame *regs);
long __ia32_sys_gettimeofday(entry_register_frame *regs);
long __ia32_sys_settimeofday(entry_register_frame *regs);
long __ia32_sys_adjtimex_time32(entry_register_frame *regs);
long __ia32_sys_clock_gettime(entry_register_frame *regs);
long __ia32_sys_clock_gettime32(entry_register_frame *regs);
long __ia32_sys_clock_settime(entry_register_frame *regs);
long __ia32_sys_clock_settime32(entry_register_frame *regs);
long __ia32_sys_clock_getres(entry_register_frame *regs);
long __ia32_sys_clock_getres_time32(entry_register_frame *regs);
long __ia32_sys_clock_adjtime(entry_register_frame *regs);
long __ia32_sys_clock_adjtime32(entry_register_frame *regs);
long __ia32_sys_clock_nanosleep(entry_register_frame *regs);
long __ia32_sys_clock_nanosleep_time32(entry_register_frame *regs);
long __ia32_sys_timer_create(entry_register_frame *regs);
long __ia32_sys_timer_settime(entry_register_frame *regs);
long __ia32_sys_timer_settime32(entry_register_frame *regs);
long __ia32_sys_timer_gettime(entry_register_frame *regs);
long __ia32_sys_timer_gettime32(entry_register_frame *regs);
long __ia32_sys_timer_getoverrun(entry_register_frame *regs);
long __ia32_sys_timer_delete(entry_register_frame *regs);
long __ia32_sys_getitimer(entry_register_frame *regs);
long __ia32_sys_setitimer(entry_register_frame *regs);
long __ia32_sys_alarm(entry_register_frame *regs);

// Waiting for children (kernel/exit.cc).
long __ia32_sys_wait4(entry_register_frame *regs);
long __ia32_sys_waitpid(entry_register_frame *regs);
long __ia32_sys_mount(entry_register_frame *regs);
long __ia32_sys_umount(entry_register_frame *regs);
long __ia32_sys_oldumount(entry_register_frame *regs);
long __ia32_sys_statfs(entry_register_frame *regs);
long __ia32_sys_fstatfs(entry_register_frame *regs);
long __ia32_sys_statfs64(entry_register_frame *regs);
long __ia32_sys_fstatfs64(entry_register_frame *regs);
long __ia32_sys_ustat(entry_register_frame *regs);
long __ia32_sys_utime32(entry_register_frame *regs);
long __ia32_sys_utimes_time32(entry_register_frame *regs);
long __ia32_sys_futimesat_time32(entry_register_frame *regs);
long __ia32_sys_utimensat_time32(entry_register_frame *regs);
long __ia32_sys_utimensat(entry_register_frame *regs);
long __ia32_sys_fsopen(entry_register_frame *regs);
long __ia32_sys_fsconfig(entry_register_frame *regs);
long __ia32_sys_fspick(entry_register_frame *regs);
long __ia32_sys_pivot_root(entry_register_frame *regs);
long __ia32_sys_open_tree(entry_register_frame *regs);
long __ia32_sys_move_mount(entry_register_frame *regs);
long __ia32_sys_fsmount(entry_register_frame *regs);
long __ia32_sys_mount_setattr(entry_register_frame *regs);
// Files: descriptors and locks (fs/file.cc, fs/fcntl.cc, fs/locks.cc).
long __ia32_sys_dup(entry_register_frame *regs);
long __ia32_sys_dup2(entry_register_frame *regs);
long __ia32_sys_dup3(entry_register_frame *regs);
long __ia32_sys_fcntl(entry_register_frame *regs);
long __ia32_sys_ioctl(entry_register_frame *regs);
long __ia32_sys_fcntl64(entry_register_frame *regs);
long __ia32_sys_flock(entry_register_frame *regs);

// Niceness, system names, limits, usage and statistics (kernel/sys.cc).
long __ia32_sys_setpriority(entry_register_frame *regs);
long __ia32_sys_getpriority(entry_register_frame *regs);
long __ia32_sys_nice(entry_register_frame *regs);
long __ia32_sys_newuname(entry_register_frame *regs);
long __ia32_sys_uname(entry_register_frame *regs);
long __ia32_sys_olduname(entry_register_frame *regs);
long __ia32_sys_sethostname(entry_register_frame *regs);
long __ia32_sys_setdomainname(entry_register_frame *regs);
long __ia32_sys_getcpu(entry_register_frame *regs);
long __ia32_sys_sysinfo(entry_register_frame *regs);
long __ia32_sys_times(entry_register_frame *regs);
long __ia32_sys_getrlimit(entry_register_frame *regs);
long __ia32_sys_old_getrlimit(entry_register_frame *regs);
long __ia32_sys_setrlimit(entry_register_frame *regs);
long __ia32_sys_prlimit64(entry_register_frame *regs);
long __ia32_sys_getrusage(entry_register_frame *regs);
// select, poll and epoll.
long __ia32_sys_old_select(entry_register_frame *regs);
long __ia32_sys_select(entry_register_frame *regs);
long __ia32_sys_poll(entry_register_frame *regs);
long __ia32_sys_pselect6_time32(entry_register_frame *regs);
long __ia32_sys_ppoll_time32(entry_register_frame *regs);
long __ia32_sys_pselect6(entry_register_frame *regs);
long __ia32_sys_ppoll(entry_register_frame *regs);
long __ia32_sys_epoll_create(entry_register_frame *regs);
long __ia32_sys_epoll_create1(entry_register_frame *regs);
long __ia32_sys_epoll_ctl(entry_register_frame *regs);
long __ia32_sys_epoll_wait(entry_register_frame *regs);
long __ia32_sys_epoll_pwait(entry_register_frame *regs);
long __ia32_sys_epoll_pwait2(entry_register_frame *regs);
// Event descriptors (fs/eventfd.cc, fs/timerfd.cc, fs/signalfd.cc).
long __ia32_sys_eventfd(entry_register_frame *regs);
long __ia32_sys_eventfd2(entry_register_frame *regs);
long __ia32_sys_timerfd_create(entry_register_frame *regs);
long __ia32_sys_timerfd_settime(entry_register_frame *regs);
long __ia32_sys_timerfd_gettime(entry_register_frame *regs);
long __ia32_sys_timerfd_settime32(entry_register_frame *regs);
long __ia32_sys_timerfd_gettime32(entry_register_frame *regs);
long __ia32_sys_signalfd(entry_register_frame *regs);
long __ia32_sys_signalfd4(entry_register_frame *regs);
// Notification (fs/notify).
long __ia32_sys_inotify_init(entry_register_frame *regs);
long __ia32_sys_inotify_init1(entry_register_frame *regs);
long __ia32_sys_inotify_add_watch(entry_register_frame *regs);
long __ia32_sys_inotify_rm_watch(entry_register_frame *regs);
long __ia32_sys_fanotify_init(entry_register_frame *regs);
long __ia32_sys_fanotify_mark(entry_register_frame *regs);
// Random bytes (drivers/char/random.cc): buffer, count, GRND_* flags.
long __ia32_sys_getrandom(entry_register_frame *regs);
// Pipes (fs/pipe.cc).
long __ia32_sys_pipe(entry_register_frame *regs);
long __ia32_sys_pipe2(entry_register_frame *regs);
// Splicing (fs/splice.cc).
long __ia32_sys_splice(entry_register_frame *regs);
long __ia32_sys_tee(entry_register_frame *regs);
long __ia32_sys_vmsplice(entry_register_frame *regs);
// Tracing and process comparison (kernel/ptrace.cc, kernel/exec_domain.cc,
// kernel/kcmp.cc).
long __ia32_sys_ptrace(entry_register_frame *regs);
long __ia32_sys_personality(entry_register_frame *regs);
long __ia32_sys_kcmp(entry_register_frame *regs);

// Loadable modules (kernel/modules/main.cc).
long __ia32_sys_init_module(entry_register_frame *regs);
long __ia32_sys_finit_module(entry_register_frame *regs);
long __ia32_sys_delete_module(entry_register_frame *regs);
// The kernel log (kernel/printk/syslog.cc).
long __ia32_sys_syslog(entry_register_frame *regs);
