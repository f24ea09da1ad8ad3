// Page-table isolation: user code runs on a second, minimal directory.
#pragma once

#include <omvek/types.h>

// Chooses isolation from the boot options and the processor's flaw
// ("pti=", "nopti", "mitigations=off") and logs the choice; true when it
// is to be on. pti_check_boottime_disable applies it to the boot
// command line and sets the isolation feature.
bool pti_choose(const char *cmdline, bool has_meltdown);
void pti_check_boottime_disable(void);
// Start-up with isolation on: the report and the user view's clones.
void pti_init(void);
// After the kernel image became read-only: the late clones.
void pti_finalize(void);

// The user view of a directory: the page after it.
u64 *pti_user_pgd(u64 *pgd);
// A top entry stored at pgdp: entries for user space are mirrored into the
// user view; returns the entry the kernel view stores.
u64 __pti_set_user_pgtbl(u64 *pgdp, u64 entry);
// A new directory's user view: its user entries and the shared kernel part.
void pti_pgd_ctor(u64 *pgd);
// The user view's middle entry for a kernel address (null for a user one).
u64 *pti_user_pagetable_walk_pmd(unsigned long address);
// The entry mapping address in pgd's user view (a 2 MiB entry or a 4 KiB
// one), 0 when unmapped; the kernel's own 4 KiB entry for a kernel address.
u64 pti_user_view_entry(u64 *pgd, unsigned long address);
u64 pti_kernel_view_entry(unsigned long address);
