// The architecture's bits in a task's thread-flag word (thread_info.flags):
// other processors (ptrace, signals, the speculation controls) change them
// too, so every change is a locked operation and every read is lock-free.
#pragma once

#include <omvek/sched.h>

enum : unsigned int {
	tf_single_step = 4,	    // single-stepping is armed
	tf_ssbd = 5,		    // speculative store bypass disabled
	tf_spec_ib = 9,		    // indirect-branch speculation restricted
	tf_user_return_notify = 11, // a user-return notifier is armed
	tf_need_fpu_load = 14,	    // FPU registers must be loaded before user mode
	tf_no_cpuid = 15,	    // CPUID faults in user mode
	tf_no_tsc = 16,		    // RDTSC faults in user mode
	tf_io_bitmap = 22,	    // an I/O bitmap or emulated I/O privilege
	tf_spec_force_update = 23,  // recompute speculation flags at the next switch
	tf_forced_tf = 24,	    // the kernel, not the task, set the trap flag
	tf_block_step = 25,	    // branch-trap stepping wanted
};

#define _TF(bit) (1ul << (bit))

// Flags that make a context switch do the extra work of __switch_to_xtra:
// any of the first set on either task, the second only on the outgoing one.
#define _TF_WORK_CTXSW                                                                   \
	(_TF(tf_ssbd) | _TF(tf_spec_ib) | _TF(tf_no_cpuid) | _TF(tf_no_tsc) |                \
	 _TF(tf_spec_force_update) | _TF(tf_block_step))
#define _TF_WORK_CTXSW_PREV (_TF_WORK_CTXSW | _TF(tf_user_return_notify) | _TF(tf_io_bitmap))

static inline unsigned long read_task_thread_flags(const task_struct *t)
{
	return READ_ONCE(t->thread_info.flags);
}
// Sets or clears bit and says whether it was set before.
static inline bool test_and_set_tsk_thread_flag(task_struct *t, int bit)
{
	return (__atomic_fetch_or(&t->thread_info.flags, 1ul << bit, __ATOMIC_SEQ_CST) >> bit) & 1;
}
static inline bool test_and_clear_tsk_thread_flag(task_struct *t, int bit)
{
	return (__atomic_fetch_and(&t->thread_info.flags, ~(1ul << bit), __ATOMIC_SEQ_CST) >> bit) & 1;
}
static inline bool test_thread_flag(int bit) { return test_tsk_thread_flag(current, bit); }
static inline void set_thread_flag(int bit) { set_tsk_thread_flag(current, bit); }
static inline void clear_thread_flag(int bit) { clear_tsk_thread_flag(current, bit); }
