// The FPU core: who owns the registers, saving and loading them, and the
// kernel's own use of the FPU.
#pragma once

#include <omvek/compiler.h>
#include <omvek/percpu.h>
#include <omvek/types.h>
#include <asm/fpu/types.h>

struct task_struct;

// kernel_fpu_begin_mask bits: FNINIT, and MXCSR to its reset value.
#define KFPU_387 0x1u
#define KFPU_MXCSR 0x2u
#define MXCSR_DEFAULT 0x1f80u

extern fpu_size_config fpu_config_kernel;
extern fpu_size_config fpu_config_user;
// The reset register values every task and the registers are reset to.
extern fpstate_record init_fpstate_image;
// The processor's MXCSR mask: bits a loaded MXCSR may have.
extern u32 mxcsr_feature_mask;

DECLARE_PER_CPU(bool, kernel_fpu_active);
// The context whose values are in this processor's registers, or null.
DECLARE_PER_CPU(fpu_context *, fpregs_owner);

// Borrowing the FPU in kernel code; not nestable, not preemptible.
void kernel_fpu_begin_mask(unsigned int kfpu_mask);
void kernel_fpu_end(void);
static inline void kernel_fpu_begin(void) { kernel_fpu_begin_mask(KFPU_387 | KFPU_MXCSR); }
bool irq_fpu_usable(void);

// The FPU register lock: the registers and their ownership change only
// with bottom halves off, as softirqs may borrow the FPU themselves.
void fpregs_lock(void);
void fpregs_unlock(void);

void save_fpregs_to_fpstate(fpu_context *fpu);
void restore_fpregs_from_fpstate(fpstate_record *fpstate, u64 mask);
void switch_fpu_return(void);
void fpregs_lock_and_load(void);
void fpregs_mark_activate(void);
void fpu_sync_fpstate(fpu_context *fpu);
void fpu__drop(fpu_context *fpu);
void fpu__clear_user_states(fpu_context *fpu);
void fpu_flush_thread(void);
void fpstate_reset(fpu_context *fpu);
void fpstate_init_user(fpstate_record *fpstate);
int fpu_clone(task_struct *dst, unsigned long clone_flags, bool minimal, unsigned long ssp);
// The SIGFPE code of an #MF (16) or #XM (19) trap; 0: spurious.
int fpu__exception_code(fpu_context *fpu, int trap_nr);
// The only part of the thread record that user copies may touch.
void fpu_thread_struct_whitelist(unsigned long *offset, unsigned long *size);

void fpu__init_cpu(void);
void fpu__init_system(void);

// Context-switch hook, for an outgoing task with user FPU state whose
// registers are live: saves them and records the processor. The registers
// stay loaded, so coming back without another FPU user needs no load.
void switch_fpu_prepare(task_struct *old, int cpu);

// Guest FPU state for the virtual-machine code.
#define FPU_GUEST_UABI_SIZE 4096u
[[nodiscard]] bool fpu_alloc_guest_fpstate(guest_fpu_context *gfpu);
void fpu_free_guest_fpstate(guest_fpu_context *gfpu);
[[nodiscard]] int fpu_enable_guest_xfd_features(guest_fpu_context *gfpu, u64 xfeatures);
int fpu_swap_kvm_fpstate(guest_fpu_context *gfpu, bool enter_guest);
void fpu_copy_guest_fpstate_to_uabi(guest_fpu_context *gfpu, void *buf, unsigned int size, u64 xfeatures,
				    u32 pkru);
[[nodiscard]] int fpu_copy_uabi_to_guest_fpstate(guest_fpu_context *gfpu, const void *buf, u64 xcr0,
						 u32 *vpkru);
u64 xstate_get_guest_group_perm(void);
// The arch_prctl requests about extended-state components.
#define ARCH_GET_XCOMP_SUPP 0x1021
#define ARCH_GET_XCOMP_PERM 0x1022
#define ARCH_REQ_XCOMP_PERM 0x1023
#define ARCH_GET_XCOMP_GUEST_PERM 0x1024
#define ARCH_REQ_XCOMP_GUEST_PERM 0x1025
[[nodiscard]] long fpu_xstate_prctl(int option, unsigned long arg2);
