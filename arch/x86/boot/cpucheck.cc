// The processor check: does this processor have the level and the features
// the kernel was built for? Some processors hide features that a vendor
// switch or a model-specific register brings back; those are tried before
// giving up.
#include "boot.h"
#include "cpuflags.h"

#define REQUIRED_LEVEL 6

// Features the kernel cannot run without, by feature word.
static constexpr u32 req_flags[NCAPINTS] = {
	(1u << 0) | (1u << 6) | (1u << 8) | (1u << 15), // word 0: CPUID 1 EDX
};
static_assert(req_flags[0] == 0x8141);

struct cpu_feature_name {
	u8 word, bit;
	const char *name;
};

// Names of the required features; the last entry ends the table.
static const cpu_feature_name x86_cap_names[] = {
	{ 0, 0, "fpu" },
	{ 0, 6, "pae" },
	{ 0, 8, "cx8" },
	{ 0, 15, "cmov" },
	{ 21, 31, "" },
};

static u32 err_flags[NCAPINTS];

static bool is_vendor(const char *name) { return !memcmp(cpu_vendor, name, 12); }

// Compares the present features with the required ones; returns a mask of
// the feature words with missing bits (bit n for word n).
static u32 check_cpuflags()
{
	u32 err = 0;

	for (int i = 0; i < NCAPINTS; i++) {
		err_flags[i] = req_flags[i] & ~cpu.flags[i];
		if (err_flags[i])
			err |= 1u << i;
	}
	return err;
}

static void clear_cpu_record()
{
	memset(cpu.flags, 0, sizeof(cpu.flags));
	memset(cpu_vendor, 0, sizeof(cpu_vendor));
	cpu.level = 3;
	if (has_eflag(X86_EFLAGS_AC))
		cpu.level = 4;
}

// Detects the processor again after a vendor switch was flipped.
static u32 redetect()
{
	clear_cpu_record();
	get_cpuflags();
	if (cpu_has(X86_FEATURE_LM))
		cpu.level = 64;
	return check_cpuflags();
}

// Returns the (new) mask of words with missing features.
static u32 try_vendor_workarounds(u32 err)
{
	u32 lo, hi;

	if (is_vendor("AuthenticAMD") && !(err_flags[0] & ~((1u << 25) | (1u << 26)))) {
		// Some BIOSes hide SSE and SSE2 behind this switch.
		rdmsr(0xc0010015, &lo, &hi);
		lo &= ~(1u << 15);
		wrmsr(0xc0010015, lo, hi);
		return redetect();
	}
	if (is_vendor("CentaurHauls") && err_flags[0] == (1u << 8) && cpu.model > 5) {
		// These processors can do CMPXCHG8B but need it switched on,
		// after which they report it. A model that borrows the vendor
		// name without the switch still lacks it: detecting again lets
		// the required-features message say so, where the kernel's entry
		// head could only stop.
		rdmsr(0x1107, &lo, &hi);
		lo |= (1u << 1) | (1u << 7);
		wrmsr(0x1107, lo, hi);
		return redetect();
	}
	if (is_vendor("GenuineTMx86")) {
		// The feature mask register hides what the processor can do.
		u32 eax, ebx, ecx;

		rdmsr(0x80860004, &lo, &hi);
		wrmsr(0x80860004, ~0u, hi);
		cpuid_count(1, 0, &eax, &ebx, &ecx, &cpu.flags[CPUID_1_EDX]);
		wrmsr(0x80860004, lo, hi);
		return check_cpuflags();
	}
	if (is_vendor("GenuineIntel") && err_flags[0] == (1u << 6) && cpu.family == 6 &&
	    (cpu.model == 9 || cpu.model == 13)) {
		// Pentium M processors have PAE but do not announce it.
		if (cmdline_has_flag("forcepae")) {
			boot_puts("WARNING: Forcing PAE in CPU flags\n");
			set_cpu_flag(X86_FEATURE_PAE);
			return check_cpuflags();
		}
		boot_puts("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
	}
	return err;
}

// Runs the detection and the comparison; 0 when the processor is good
// enough, -1 otherwise (cpu.level and err_flags tell what is missing).
static int check_cpu()
{
	cpu.req_level = REQUIRED_LEVEL;
	u32 err = redetect();

	if (err == 0x01)
		err = try_vendor_workarounds(err);

	return (err || cpu.level < cpu.req_level) ? -1 : 0;
}

static const char *cpu_name(int level)
{
	static char buf[6];

	if (level == 64)
		return "x86-64";
	if (level == 15)
		level = 6;
	boot_snprintf(buf, sizeof(buf), "i%d86", level);
	return buf;
}

static void show_cap_strs(const u32 *err)
{
	for (int i = 0; i < NCAPINTS; i++) {
		for (int j = 0; j < 32; j++) {
			if (!(err[i] & (1u << j)))
				continue;
			const cpu_feature_name *n = x86_cap_names;
			while (n->name[0] && !(n->word == i && n->bit == j))
				n++;
			if (n->name[0])
				boot_printf("%s ", n->name);
			else
				boot_printf("%d:%d ", i, j);
		}
	}
}

int validate_cpu()
{
	if (!check_cpu())
		return 0;

	if (cpu.level < cpu.req_level) {
		boot_printf("This kernel requires an %s CPU, ", cpu_name(cpu.req_level));
		boot_printf("but only detected an %s CPU.\n", cpu_name(cpu.level));
	}
	bool missing = false;
	for (int i = 0; i < NCAPINTS; i++)
		missing |= err_flags[i] != 0;
	if (missing) {
		boot_puts("This kernel requires the following features not present on the CPU:\n");
		show_cap_strs(err_flags);
		boot_putchar('\n');
	}
	return -1;
}
