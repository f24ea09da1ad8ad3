// The entry head and the first start-up steps, checked from inside the
// running kernel.
#include <omvek/ktest.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/string.h>
#include <omvek/bootparam.h>
#include <asm/cpuid.h>
#include <asm/page_32.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <asm/setup.h>

static void head_identifies_processor(ktest *t)
{
	u32 a, b, c, d;
	cpuid(0, &a, &b, &c, &d);
	KEXPECT_EQ(t, head_cpuid_level, a);
	KEXPECT_EQ(t, 0, memcmp(head_x86_vendor_id, &b, 4));
	KEXPECT_EQ(t, 0, memcmp(head_x86_vendor_id + 4, &d, 4));
	KEXPECT_EQ(t, 0, memcmp(head_x86_vendor_id + 8, &c, 4));
	cpuid(1, &a, &b, &c, &d);
	KEXPECT_EQ(t, head_x86_family, (a >> 8) & 0xf);
	KEXPECT_EQ(t, head_x86_model, (a >> 4) & 0xf);
	KEXPECT_EQ(t, head_x86_stepping, a & 0xf);
	KEXPECT_EQ(t, head_x86_capability0, d);
}

static void head_copies_command_line(ktest *t)
{
	u32 ptr = boot_params.hdr.cmd_line_ptr;
	KASSERT_TRUE(t, ptr != 0);
	// The early mapping still covers low memory, where loaders put it.
	KASSERT_TRUE(t, ptr < (max_pfn_mapped << PAGE_SHIFT));
	const char *orig = (const char *)__va(ptr);
	KEXPECT_EQ(t, 0, strncmp(orig, boot_command_line, COMMAND_LINE_SIZE - 1));
	KEXPECT_STREQ(t, saved_command_line, boot_command_line);
}

static void early_mapping_covers_image(ktest *t)
{
	KEXPECT_TRUE(t, (max_pfn_mapped << PAGE_SHIFT) >= __pa(_end));
	KEXPECT_TRUE(t, _brk_end >= (unsigned long)_end - 1024 * 1024);
	KEXPECT_TRUE(t, _brk_end <= (unsigned long)_end);
	// The head's identity view shared the kernel's middle directory;
	// start-up has removed it since.
	KEXPECT_EQ(t, head_identity_entry, initial_page_table[3]);
	KEXPECT_EQ(t, head_identity_entry & 1, 1);
	KEXPECT_EQ(t, initial_page_table[0], 0ull);
	// PAE is on: CR4 bit 5.
	KEXPECT_TRUE(t, cr4_shadow & 0x20);
}

static void bss_was_cleared(ktest *t)
{
	static u32 zero_initialised[64];
	for (u32 v : zero_initialised)
		KEXPECT_EQ(t, v, 0);
	KEXPECT_TRUE(t, (char *)zero_initialised >= __bss_start);
	KEXPECT_TRUE(t, (char *)zero_initialised < __bss_stop);
}

// A dirty record: every kept range must survive, everything else is zeroed,
// and a clean record is left alone.
static void sanitize_keeps_listed_ranges(ktest *t)
{
	static struct boot_params bp;
	static const struct {
		u16 off;
		bool kept;
	} probes[] = {
		{0x000, true}, {0x03f, true}, {0x054, false}, {0x070, false}, {0x0c0, false},
		{0x0cc, false}, {0x13c, true}, {0x140, false}, {0x1c0, true}, {0x1e4, true},
		{0x1ec, true}, {0x1ed, false}, {0x1ef, false}, {0x1f1, true}, {0x26b, true},
		{0x290, true}, {0x2d0, true}, {0xccf, true}, {0xcd0, false}, {0xd00, true},
		{0xeeb, true}, {0xeec, false}, {0xfff, false},
	};
	memset(&bp, 0xa5, sizeof(bp));
	sanitize_boot_params(&bp);
	for (const auto &p : probes)
		KEXPECT_EQ(t, ((u8 *)&bp)[p.off], p.kept ? 0xa5 : 0);

	memset(&bp, 0x5a, sizeof(bp));
	bp.sentinel = 0;
	sanitize_boot_params(&bp);
	KEXPECT_EQ(t, ((u8 *)&bp)[0x070], 0x5a);
	KEXPECT_EQ(t, ((u8 *)&bp)[0xfff], 0x5a);
}

static char probe_value[32];
static int probe_calls;

static int __init ktest_probe_option(char *val)
{
	probe_calls++;
	strscpy(probe_value, val ? val : "(none)", sizeof(probe_value));
	return 0;
}
early_param("ktest_probe-opt", ktest_probe_option);

// Early options: dashes and underscores match each other, quotes keep blanks
// inside a value, and nothing after "--" is an option.
static void early_options_are_found(ktest *t)
{
	static const struct {
		const char *line;
		int calls;
		const char *value;
	} cases[] = {
		{"quiet ktest_probe_opt=1 root=/dev/sda", 1, "1"},
		{"ktest-probe-opt=\"a b\" x", 1, "a b"},
		{"ktest_probe_opt", 1, "(none)"},
		{"foo=ktest_probe_opt=3", 0, ""},
		{"-- ktest_probe_opt=4", 0, ""},
		{"ktest_probe_opt=5 ktest_probe_opt=6", 2, "6"},
	};
	for (const auto &c : cases) {
		char line[128];
		strscpy(line, c.line, sizeof(line));
		probe_calls = 0;
		probe_value[0] = 0;
		parse_early_options(line);
		KEXPECT_EQ(t, probe_calls, c.calls);
		KEXPECT_STREQ(t, probe_value, c.value);
	}
}

static int blacklisted_ran;
static int __init blacklisted_fn(void)
{
	blacklisted_ran++;
	return 7;
}

static void initcall_result_is_returned(ktest *t)
{
	KEXPECT_EQ(t, do_one_initcall(blacklisted_fn), 7);
	KEXPECT_EQ(t, blacklisted_ran, 1);
}

KTEST_SUITE(x86_head,
	    KTEST_CASE(head_identifies_processor),
	    KTEST_CASE(head_copies_command_line),
	    KTEST_CASE(early_mapping_covers_image),
	    KTEST_CASE(bss_was_cleared),
	    KTEST_CASE(sanitize_keeps_listed_ranges),
	    KTEST_CASE(early_options_are_found),
	    KTEST_CASE(initcall_result_is_returned));
