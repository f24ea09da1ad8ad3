// A task's three thread-local-storage descriptors, and the segment-register
// loads that go with them.
#pragma once

#include <omvek/compiler.h>
#include <omvek/sched.h>
#include <omvek/uaccess.h>
#include <asm/desc.h>
#include <asm/extable.h>
#include <asm/processor.h>

// Loads a selector into GS; a selector that faults loads the null selector
// instead.
static inline void load_gs_index(unsigned int sel)
{
	__asm__ __volatile__("1:	movl %k0, %%gs\n"
			     _ASM_EXTABLE_TYPE_REG(1b, 1b, EX_TYPE_ZERO_REG, %k0)
			     : "+r"(sel) : : "memory");
}

static inline unsigned int read_gs_index(void)
{
	unsigned int sel;
	__asm__ __volatile__("movl %%gs, %0" : "=r"(sel));
	return sel & 0xffff;
}

// Copies the task's slots into this processor's GDT entries 6-8.
static inline void load_TLS(const thread_struct *t, unsigned int cpu)
{
	desc_struct *gdt = get_cpu_gdt_rw(cpu) + GDT_ENTRY_TLS_MIN;

	for (unsigned int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
		gdt[i] = t->tls_array[i];
}

// set_thread_area for task: installs the record at user address u_info in
// GDT entry idx (-1: the record's entry number; with can_allocate and an
// entry number of -1, the first free slot, written back to the record).
// 0, -EFAULT, -EINVAL (bad record or entry) or -ESRCH (no free slot).
[[nodiscard]] int do_set_thread_area(task_struct *p, int idx, user_desc __user *u_info, int can_allocate);
// The same for a record already in kernel memory; the chosen entry is
// written back into info.
[[nodiscard]] int set_thread_area_desc(task_struct *p, int idx, user_desc *info, int can_allocate);
// get_thread_area for task: the decoded entry idx (-1: the record's entry
// number) into the user record. 0, -EFAULT or -EINVAL.
[[nodiscard]] int do_get_thread_area(task_struct *p, int idx, user_desc __user *u_info);
// Writes n records into consecutive slots from GDT entry idx on.
void set_tls_desc(task_struct *p, int idx, const user_desc *info, int n);
// The record that describes descriptor desc in GDT entry idx.
void fill_user_desc(user_desc *info, int idx, const desc_struct *desc);
// Whether a record passes the checks of set_thread_area.
bool tls_desc_okay(const user_desc *info);

// The TLS register set of ptrace: slots up to the last used one, and reading
// or writing them as user records (pos and count in bytes, multiples of 16).
int regset_tls_active(task_struct *target);
[[nodiscard]] int regset_tls_get(task_struct *target, unsigned int pos, unsigned int count, user_desc *buf);
[[nodiscard]] int regset_tls_set(task_struct *target, unsigned int pos, unsigned int count,
				 const void *kbuf, const void __user *ubuf);
