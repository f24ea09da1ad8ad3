// Page-table isolation: whether the processor runs user code on a second
// page directory that maps only user space and the few kernel pages
// needed to enter and leave the kernel, so that a processor that leaks
// kernel memory through speculation (the Meltdown flaw) has nothing to
// leak.
//
// stand-in(arch/x86/entry): the user view itself (the directory page after
// the kernel's, its clones of the entry text and the per-processor entry
// area, the CR3 switch on entry and exit); choosing isolation sets the
// feature, makes kernel mappings non-global and reports, and nothing more.
#include <omvek/kernel.h>
#include <omvek/init.h>
#include <omvek/printk.h>
#include <omvek/string.h>
#include <asm/cmdline.h>
#include <asm/cpufeature.h>
#include <asm/cpuid.h>
#include <asm/pti.h>
#include <asm/setup.h>

#define PTI_PREFIX "Kernel/User page tables isolation: "

enum class pti_mode { autosel, force_off, force_on };

static pti_mode pti_chosen = pti_mode::autosel;

bool pti_choose(const char *cmdline, bool has_meltdown)
{
	pti_chosen = pti_mode::autosel;
	char arg[5];
	int len = cmdline_find_option(cmdline, "pti", arg, sizeof(arg));
	if (len > 0) {
		if (len == 3 && !strncmp(arg, "off", 3)) {
			pti_chosen = pti_mode::force_off;
			if (has_meltdown)
				pr_info(PTI_PREFIX "%s\n", "disabled on command line.");
			return false;
		}
		if (len == 2 && !strncmp(arg, "on", 2)) {
			pti_chosen = pti_mode::force_on;
			if (!has_meltdown)
				pr_info(PTI_PREFIX "%s\n", "force enabled on command line.");
			return true;
		}
		if (len == 4 && !strncmp(arg, "auto", 4))
			return has_meltdown;
	}
	// stand-in(kernel): the global switch of every processor-flaw
	// mitigation; the option "mitigations=off" is read here directly.
	char mit[4];
	bool mitigations_off = cmdline_find_option(cmdline, "mitigations", mit, sizeof(mit)) == 3 &&
			       !strncmp(mit, "off", 3);
	if (cmdline_find_option_bool(cmdline, "nopti") || mitigations_off) {
		pti_chosen = pti_mode::force_off;
		if (has_meltdown)
			pr_info(PTI_PREFIX "%s\n", "disabled on command line.");
		return false;
	}
	return has_meltdown;
}

void __init pti_check_boottime_disable(void)
{
	if (pti_choose(boot_command_line, boot_cpu_has_bug(bug_cpu_meltdown)))
		setup_force_cpu_cap(cap_pti);
}

static const char *const pcid_warning[] = {
	"************************************************************",
	"** WARNING! WARNING! WARNING! WARNING! WARNING! WARNING!  **",
	"**                                                        **",
	"** You are using 32-bit PTI on a 64-bit PCID-capable CPU. **",
	"** Your performance will increase dramatically if you     **",
	"** switch to a 64-bit kernel!                             **",
	"**                                                        **",
	"** WARNING! WARNING! WARNING! WARNING! WARNING! WARNING!  **",
	"************************************************************",
};

void __init pti_init(void)
{
	if (!boot_cpu_has(cap_pti))
		return;
	pr_info(PTI_PREFIX "enabled\n");
	u32 a, b, c, d;
	cpuid(1, &a, &b, &c, &d);
	if (c & (1u << 17)) {
		pr_warn("\n");
		for (const char *line : pcid_warning)
			pr_warn("%s\n", line);
	}
}

void pti_finalize(void)
{
	if (!boot_cpu_has(cap_pti))
		return;
	// Nothing to clone again until the user view exists.
}
