// Boot case: "ktest_nx_exec" makes the kernel jump into a page of data once
// start-up is done. With no-execute the fetch faults with the NX report
// and an oops; without it the page's return instruction runs and the
// kernel stops with a panic that says so.
#include <omvek/kernel.h>
#include <omvek/gfp.h>
#include <omvek/init.h>
#include <omvek/mm.h>
#include <omvek/moduleparam.h>
#include <omvek/panic.h>
#include <omvek/printk.h>
#include <omvek/string.h>
#include <omvek/vmalloc.h>
#include <asm/pgtable.h>

static bool ktest_nx_exec;
core_param(ktest_nx_exec, ktest_nx_exec, bool, 0444);

static int __init ktest_nx_exec_run(void)
{
	if (!ktest_nx_exec)
		return 0;
	// A vmalloc page: mapped as data, never sharing a large mapping with
	// the kernel's code.
	u8 *code = (u8 *)vmalloc(PAGE_SIZE);
	if (!code)
		panic("ktest_nx_exec: no page");
	// mov $0x6e78, %eax; ret
	static const u8 insns[] = {0xb8, 0x78, 0x6e, 0x00, 0x00, 0xc3};
	memcpy(code, insns, sizeof(insns));
	pr_info("ktest_nx_exec: jumping to %px (no-execute %s)\n", code,
		(__supported_pte_mask & _PAGE_NX) ? "on" : "off");
	int ret = ((int (*)(void))(void *)code)();
	panic("ktest_nx_exec: data page executed (%#x)", ret);
}
late_initcall_sync(ktest_nx_exec_run);
