// Process tracing: the tracer-tracee link, the access check that decides
// whether one task may inspect another, the ptrace requests and the stops
// a traced task makes for its tracer.
//
// Lock order: the target's cred_guard_mutex, its alloc_lock (access check
// only), tasklist_lock, the target's siglock.
#pragma once

#include <omvek/types.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>

struct entry_register_frame;
struct cred;
struct list_head;

// task_struct::ptrace bits; the tracer's options sit above them, << 3.
#define PT_PTRACED 0x00000001u
#define PT_SEIZED 0x00010000u
#define PT_OPT_FLAG_SHIFT 3
#define PT_TRACESYSGOOD (1u << (PT_OPT_FLAG_SHIFT + 0))
#define PT_EXITKILL (0x100000u << PT_OPT_FLAG_SHIFT)

// Requests.
#define PTRACE_TRACEME 0
#define PTRACE_PEEKTEXT 1
#define PTRACE_PEEKDATA 2
#define PTRACE_PEEKUSR 3
#define PTRACE_POKETEXT 4
#define PTRACE_POKEDATA 5
#define PTRACE_POKEUSR 6
#define PTRACE_CONT 7
#define PTRACE_KILL 8
#define PTRACE_SINGLESTEP 9
#define PTRACE_GETREGS 12
#define PTRACE_SETREGS 13
#define PTRACE_GETFPREGS 14
#define PTRACE_SETFPREGS 15
#define PTRACE_ATTACH 16
#define PTRACE_DETACH 17
#define PTRACE_GETFPXREGS 18
#define PTRACE_SETFPXREGS 19
#define PTRACE_OLDSETOPTIONS 21
#define PTRACE_SYSCALL 24
#define PTRACE_GET_THREAD_AREA 25
#define PTRACE_SET_THREAD_AREA 26
#define PTRACE_SYSEMU 31
#define PTRACE_SYSEMU_SINGLESTEP 32
#define PTRACE_SINGLEBLOCK 33
#define PTRACE_SETOPTIONS 0x4200
#define PTRACE_GETEVENTMSG 0x4201
#define PTRACE_GETSIGINFO 0x4202
#define PTRACE_SETSIGINFO 0x4203
#define PTRACE_GETREGSET 0x4204
#define PTRACE_SETREGSET 0x4205
#define PTRACE_SEIZE 0x4206
#define PTRACE_INTERRUPT 0x4207
#define PTRACE_LISTEN 0x4208
#define PTRACE_PEEKSIGINFO 0x4209
#define PTRACE_GETSIGMASK 0x420a
#define PTRACE_SETSIGMASK 0x420b
#define PTRACE_SECCOMP_GET_FILTER 0x420c
#define PTRACE_SECCOMP_GET_METADATA 0x420d
#define PTRACE_GET_SYSCALL_INFO 0x420e
#define PTRACE_SET_SYSCALL_USER_DISPATCH_CONFIG 0x4210
#define PTRACE_GET_SYSCALL_USER_DISPATCH_CONFIG 0x4211

// Options (PTRACE_SETOPTIONS, SEIZE's data).
#define PTRACE_O_TRACESYSGOOD 0x1u
#define PTRACE_O_TRACEFORK 0x2u
#define PTRACE_O_TRACEVFORK 0x4u
#define PTRACE_O_TRACECLONE 0x8u
#define PTRACE_O_TRACEEXEC 0x10u
#define PTRACE_O_TRACEVFORKDONE 0x20u
#define PTRACE_O_TRACEEXIT 0x40u
#define PTRACE_O_TRACESECCOMP 0x80u
#define PTRACE_O_EXITKILL 0x100000u
#define PTRACE_O_SUSPEND_SECCOMP 0x200000u
#define PTRACE_O_MASK 0x001000ffu
#define PTRACE_SEIZE_OPTIONS 0x003000ffu

// Events (the other event numbers are in sched/task.h).
#define PTRACE_EVENT_EXEC 4
#define PTRACE_EVENT_EXIT 6
#define PTRACE_EVENT_SECCOMP 7
#define PTRACE_EVENT_STOP 128

// The system-call stop a tracer looks at (ptrace_message).
#define PTRACE_EVENTMSG_SYSCALL_ENTRY 1
#define PTRACE_EVENTMSG_SYSCALL_EXIT 2

// Access-check modes.
#define PTRACE_MODE_READ 0x01u
#define PTRACE_MODE_ATTACH 0x02u
#define PTRACE_MODE_NOAUDIT 0x04u
// PTRACE_MODE_FSCREDS (0x08) is in security.h.
#define PTRACE_MODE_REALCREDS 0x10u
#define PTRACE_MODE_READ_REALCREDS (PTRACE_MODE_READ | PTRACE_MODE_REALCREDS)
#define PTRACE_MODE_ATTACH_REALCREDS (PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS)

// Syscall-work bits of thread_struct::syscall_work.
#define SYSCALL_WORK_SYSCALL_TRACE 0x4ul
#define SYSCALL_WORK_SYSCALL_EMU 0x8ul

// PTRACE_GET_SYSCALL_INFO's record.
#define PTRACE_SYSCALL_INFO_NONE 0
#define PTRACE_SYSCALL_INFO_ENTRY 1
#define PTRACE_SYSCALL_INFO_EXIT 2
#define PTRACE_SYSCALL_INFO_SECCOMP 3
#define AUDIT_ARCH_I386 0x40000003u

struct ptrace_syscall_info {
	u8 op;
	u8 pad[3];
	u32 arch;
	u64 instruction_pointer;
	u64 stack_pointer;
	union {
		struct {
			u64 nr;
			u64 args[6];
		} entry;
		struct {
			s64 rval;
			u8 is_error;
		} exit;
		struct {
			u64 nr;
			u64 args[6];
			u32 ret_data;
		} seccomp;
	};
} __attribute__((packed, aligned(8)));
static_assert(__builtin_offsetof(ptrace_syscall_info, arch) == 4);
static_assert(__builtin_offsetof(ptrace_syscall_info, entry.nr) == 24);
static_assert(__builtin_offsetof(ptrace_syscall_info, entry.args) == 32);
static_assert(__builtin_offsetof(ptrace_syscall_info, exit.is_error) == 32);
static_assert(__builtin_offsetof(ptrace_syscall_info, seccomp.ret_data) == 80);
static_assert(sizeof(ptrace_syscall_info) == 88);

// PTRACE_PEEKSIGINFO's argument.
struct ptrace_peeksiginfo_args {
	u64 off;
	u32 flags;
	s32 nr;
};
static_assert(sizeof(ptrace_peeksiginfo_args) == 16);
#define PTRACE_PEEKSIGINFO_SHARED 1u

// A register set: how ptrace's GETREGSET/SETREGSET and core dumps move one
// kind of a stopped task's state. get fills at most size bytes of buf and
// returns the room left (or an error); set takes count bytes at byte pos.
struct register_set;
using regset_get_fn = int (*)(task_struct *target, const register_set *set, void *buf, unsigned int size);
using regset_set_fn = int (*)(task_struct *target, const register_set *set, unsigned int pos, unsigned int count,
			      const void *kbuf, const void __user *ubuf);
using regset_active_fn = int (*)(task_struct *target, const register_set *set);
using regset_writeback_fn = int (*)(task_struct *target, const register_set *set, int immediate);

struct register_set {
	regset_get_fn get;
	regset_set_fn set;
	regset_active_fn active;
	regset_writeback_fn writeback;
	unsigned int n;
	unsigned int size;
	unsigned int align;
	unsigned int bias;
	unsigned int core_note_type;
};

// An architecture's view: its register sets and ELF machine.
struct user_regset_view {
	const char *name;
	const register_set *regsets;
	unsigned int n;
	u32 e_flags;
	u16 e_machine;
	u8 ei_osabi;
};

// --- Generic half (kernel/ptrace.cc) -------------------------------------------

// Whether the current task may look at task in mode (one of the creds
// bits required): true when allowed. Takes task's alloc_lock.
bool ptrace_may_access(task_struct *task, unsigned int mode);
// The same with alloc_lock held: 0 or -EPERM.
[[nodiscard]] int __ptrace_may_access(task_struct *task, unsigned int mode);
// Links child to new_parent as its tracer (tasklist_lock written).
void __ptrace_link(task_struct *child, task_struct *new_parent, const cred *ptracer_cred);
// Undoes the link (tasklist_lock written).
void __ptrace_unlink(task_struct *child);
// Detaches every tracee of the exiting tracer; dead ones go on dead
// (linked through sibling) for the caller to release. tasklist_lock written.
void exit_ptrace(task_struct *tracer, list_head *dead);
// A new task's tracing state at fork: linked to the caller's tracer when
// trace is set and the caller is traced. tasklist_lock written.
void ptrace_init_task(task_struct *child, bool trace);
// A reaped tracee leaves its tracer first (tasklist_lock written).
static inline void ptrace_release_task(task_struct *p)
{
	if (unlikely(p->ptrace))
		__ptrace_unlink(p);
}

int ptrace_access_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);
[[nodiscard]] int ptrace_readdata(task_struct *tsk, unsigned long src, char __user *dst, int len);
[[nodiscard]] int ptrace_writedata(task_struct *tsk, const char __user *src, unsigned long dst, int len);
[[nodiscard]] int generic_ptrace_peekdata(task_struct *tsk, unsigned long addr, unsigned long data);
[[nodiscard]] int generic_ptrace_pokedata(task_struct *tsk, unsigned long addr, unsigned long data);
// The generic requests, for arch_ptrace's fall-through.
[[nodiscard]] long ptrace_request(task_struct *child, long request, unsigned long addr, unsigned long data);
[[nodiscard]] long ptrace_get_syscall_info(task_struct *child, unsigned long user_size, void __user *datavp);

// Register sets: bytes produced, or an error.
[[nodiscard]] int regset_get(task_struct *target, const register_set *set, unsigned int size, void *data);
[[nodiscard]] int regset_get_alloc(task_struct *target, const register_set *set, unsigned int size, void **data);
[[nodiscard]] int copy_regset_to_user(task_struct *target, const user_regset_view *view, unsigned int setno,
				      unsigned int offset, unsigned int size, void __user *data);
[[nodiscard]] int copy_regset_from_user(task_struct *target, const user_regset_view *view, unsigned int setno,
					unsigned int offset, unsigned int size, const void __user *data);

// --- Stops for the tracer --------------------------------------------------------

// Stops the current task for its tracer with exit_code (SIGTRAP in the low
// seven bits, an event above) and message; takes and drops the siglock.
// Returns the signal the tracer handed back (0: none).
int ptrace_notify(int exit_code, unsigned long message);
// The event stop for event when the tracer asked for it; message is the
// event's message. Otherwise, for exec only, a plain SIGTRAP.
void ptrace_event(int event, unsigned long message);
// The fork, vfork and clone events, with the new task's pid as the tracer sees it.
void ptrace_event_pid(int event, struct pid *pid);
// A stop for the tracer, siglock held (dropped and taken again around
// the sleep); returns the code the tracer left.
int ptrace_stop(int exit_code, int why, unsigned long message, signal_info_record *info);
// get_signal's look at a dequeued signal on behalf of the tracer: the
// signal to act on, 0 when the tracer cancelled it. siglock held.
int ptrace_signal(int signr, signal_info_record *info, enum pid_type type);
// The trap stop of a seized tracee (JOBCTL_TRAP_*), siglock held.
void do_jobctl_trap(void);
// A seized tracee learns of a job-control change; siglock held.
void ptrace_trap_notify(task_struct *t);
// The entry and exit stops of PTRACE_SYSCALL: the entry returns true when
// the call is to be skipped.
bool ptrace_report_syscall_entry(entry_register_frame *regs);
void ptrace_report_syscall_exit(entry_register_frame *regs, int step);
// Whether the tracer of task asked for the stop of event.
static inline bool ptrace_event_enabled_for(const task_struct *task, int event)
{
	return task->ptrace & (1u << (PT_OPT_FLAG_SHIFT + event));
}

// --- Architecture half (arch/x86/kernel/ptrace.cc) -------------------------------

[[nodiscard]] long arch_ptrace(task_struct *child, long request, unsigned long addr, unsigned long data);
// Tracing ends: drop the architecture's stepping state.
void ptrace_disable(task_struct *child);
const user_regset_view *task_user_regset_view(task_struct *task);
unsigned long getreg(task_struct *child, unsigned long offset);
[[nodiscard]] int putreg(task_struct *child, unsigned long offset, unsigned long value);
// Tracing tools' register names: the frame offset, or -EINVAL.
int regs_query_register_offset(const char *name);
const char *regs_query_register_name(unsigned int offset);
// SIGTRAP for a debug event of the current task.
void send_sigtrap(entry_register_frame *regs, int error_code, int si_code);
void user_single_step_report(entry_register_frame *regs);

// The system call a task is in: nr -1 when it is in none (the arguments
// are then 0).
struct syscall_info {
	u64 sp;
	u64 instruction_pointer;
	struct {
		int nr;
		u64 args[6];
	} data;
};

// Fills info for target: 0, or -EAGAIN when target is another task that
// is running or ran while it was read.
[[nodiscard]] int task_current_syscall(task_struct *target, syscall_info *info);
