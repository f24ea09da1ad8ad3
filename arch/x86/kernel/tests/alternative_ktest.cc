// Start-up code patching: alternative sites chosen for this processor,
// padding and relocation of replacements, NOP tidying, and the lock-prefix
// ranges. The fixtures below are real code in .text; tables for them are
// built by hand and applied with apply_alternatives.
#include <omvek/bug.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/kmsg_dump.h>
#include <omvek/ktest.h>
#include <omvek/moduleparam.h>
#include <omvek/mutex.h>
#include <omvek/percpu.h>
#include <omvek/string.h>
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/idtentry.h>
#include <asm/text-patching.h>

// Fixtures. Each *_site is patched by a test with its *_repl; the call and
// jump replacements reach code outside themselves, so only a correctly
// relocated copy still gets there.
asm(R"(
	.pushsection .text, "ax"
	.p2align 4
alt_ktest_call_fn:
alt_ktest_call_site:
	.fill 7, 1, 0x90
	ret
alt_ktest_call_repl:
	call alt_ktest_callee
alt_ktest_call_repl_end:
	int3
alt_ktest_callee:
	movl $0x5a17, %eax
	ret

	.p2align 4
alt_ktest_jmp_fn:
	movl $1, %eax
alt_ktest_jmp_site:
	.fill 5, 1, 0x90
	movl $99, %eax
	ret
alt_ktest_jmp_target:
	movl $7, %eax
	ret
alt_ktest_jmp_repl:
	.byte 0xe9
	.long alt_ktest_jmp_target - (. + 4)
alt_ktest_jmp_repl_end:

	.p2align 4
alt_ktest_locked_inc:
	movl 4(%esp), %eax
)" LOCK_PREFIX R"(incl (%eax)
	ret

	.p2align 4
alt_ktest_lock_text:
	.byte 0xf0, 0xff, 0x00
	.byte 0xf0, 0xff, 0x00
	.byte 0x90
	.byte 0xf0, 0xff, 0x00
alt_ktest_lock_text_end:
	.byte 0xf0, 0xff, 0x00
	.popsection
)");

extern "C" {
extern u8 alt_ktest_call_site[], alt_ktest_call_repl[], alt_ktest_call_repl_end[], alt_ktest_callee[];
extern u8 alt_ktest_jmp_site[], alt_ktest_jmp_repl[], alt_ktest_jmp_repl_end[];
extern u8 alt_ktest_locked_inc[];
extern u8 alt_ktest_lock_text[], alt_ktest_lock_text_end[];
int alt_ktest_mem;
int alt_ktest_call_fn(void);
int alt_ktest_jmp_fn(void);
}

namespace {

// ---- Sites patched at start-up ---------------------------------------------

noinline int site_always(void)
{
	int r;
	alternative_io("movl $1, %0", "movl $2, %0", cap_always, "=r"(r));
	return r;
}

noinline int site_not_always(void)
{
	int r;
	alternative_io("movl $1, %0", "movl $2, %0", ALT_NOT(cap_always), "=r"(r));
	return r;
}

noinline int site_both_true(void)
{
	int r;
	alternative_io_2("movl $1, %0", "movl $2, %0", cap_always, "movl $3, %0", cap_always, "=r"(r));
	return r;
}

noinline int site_first_true(void)
{
	int r;
	alternative_io_2("movl $1, %0", "movl $2, %0", cap_always, "movl $3, %0", ALT_NOT(cap_always),
			 "=r"(r));
	return r;
}

// An input operand keeps its number ahead of the feature operand.
noinline int site_input(int x)
{
	int r = x;
	alternative_io("addl %1, %0", "subl %1, %0", cap_always, "+r"(r), "r"(5));
	return r;
}

// The operand-free and input-only forms.
noinline int site_plain(void)
{
	alternative("movl $1, alt_ktest_mem", "movl $2, alt_ktest_mem", cap_always);
	return READ_ONCE(alt_ktest_mem);
}

noinline void site_store(int *p)
{
	alternative_input("movl $1, (%0)", "movl $2, (%0)", ALT_NOT(cap_always), "r"(p));
}

void tc_boot_sites_run_chosen_code(ktest *t)
{
	static const struct {
		const char *name;
		int (*fn)(void);
		int want;
	} cases[] = {
		{"feature present", site_always, 2},
		{"absent flag on a present feature", site_not_always, 1},
		{"two true entries: the later wins", site_both_true, 3},
		{"only the first entry true", site_first_true, 2},
	};
	for (const auto &c : cases)
		if (!KEXPECT_EQ(t, c.fn(), c.want))
			ktest_fail(t, __FILE__, __LINE__, "case: %s", c.name);
	KEXPECT_EQ(t, site_input(10), 5);
	KEXPECT_EQ(t, site_plain(), 2);
	static int stored;
	site_store(&stored);
	KEXPECT_EQ(t, READ_ONCE(stored), 1);
	KEXPECT_EQ(t, alternatives_patched, 1);
}

// The exception stubs begin with the AC-clearing site.
void tc_clac_site(ktest *t)
{
	static const u8 clac[] = {0x0f, 0x01, 0xca}, nop3[] = {0x8d, 0x76, 0x00};
	const u8 *want = boot_cpu_has(cap_smap) ? clac : nop3;
	KEXPECT_EQ(t, memcmp((const void *)asm_exc_divide_error, want, 3), 0);
}

// ---- Hand-built tables -------------------------------------------------------

void make_entry(alt_instr *a, u8 *site, unsigned int site_len, const u8 *repl,
		unsigned int repl_len, unsigned int feature, unsigned int flags)
{
	a->instr_offset = (s32)((unsigned long)site - (unsigned long)a);
	a->repl_offset = (s32)((unsigned long)repl - ((unsigned long)a + 4));
	a->cpuid = (u16)feature;
	a->flags = (u16)flags;
	a->instrlen = (u8)site_len;
	a->replacementlen = (u8)repl_len;
}

unsigned int absent_feature(void)
{
	for (unsigned int bit = 0; bit < NCAPBITS; bit++)
		if (!boot_cpu_has(bit))
			return bit;
	return NCAPBITS - 1;
}

void dump_mismatch(ktest *t, const char *name, const u8 *got, const u8 *want, unsigned int len)
{
	for (unsigned int i = 0; i < len; i++) {
		if (got[i] != want[i]) {
			ktest_fail(t, __FILE__, __LINE__, "%s: byte %u is %02x, want %02x", name, i, got[i],
				   want[i]);
			return;
		}
	}
}

void tc_padding_and_nops(ktest *t)
{
	struct pad_case {
		const char *name;
		bool patch;
		u8 len;
		u8 site[16];
		u8 repl_len;
		u8 repl[8];
		u8 want[16];
	};
	static const pad_case cases[] = {
		{"3 bytes into 12: short jump and int3", true, 12, {}, 3, {0x40, 0x40, 0x40},
		 {0x40, 0x40, 0x40, 0xeb, 0x07, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc}},
		{"3 bytes into 10: 7-byte NOP", true, 10, {}, 3, {0x40, 0x40, 0x40},
		 {0x40, 0x40, 0x40, 0x8d, 0xb4, 0x26, 0x00, 0x00, 0x00, 0x00}},
		{"internal jmp rel32 shortened", true, 7, {}, 7, {0xe9, 0x01, 0x00, 0x00, 0x00, 0x40, 0x41},
		 {0xeb, 0x04, 0xcc, 0xcc, 0xcc, 0x40, 0x41}},
		{"kept site: padding after code", false, 7, {0x40, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90}, 0, {},
		 {0x40, 0x8d, 0xb6, 0x00, 0x00, 0x00, 0x00}},
		{"kept site: jump over NOPs absorbed", false, 5, {0xeb, 0x03, 0x90, 0x90, 0x90}, 0, {},
		 {0x3e, 0x8d, 0x74, 0x26, 0x00}},
		{"kept site: jump past code kept", false, 6, {0xeb, 0x03, 0x90, 0x90, 0x40, 0x41}, 0, {},
		 {0xeb, 0x03, 0x89, 0xf6, 0x40, 0x41}},
		{"kept site: PAUSE is no NOP", false, 4, {0xf3, 0x90, 0x90, 0x90}, 0, {},
		 {0xf3, 0x90, 0x89, 0xf6}},
		{"kept site: nopl becomes the table NOP", false, 3, {0x0f, 0x1f, 0x00}, 0, {},
		 {0x8d, 0x76, 0x00}},
		{"kept site: 8 NOPs", false, 8, {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90}, 0, {},
		 {0x3e, 0x8d, 0xb4, 0x26, 0x00, 0x00, 0x00, 0x00}},
	};
	static u8 site[16];
	static alt_instr entry;

	for (const pad_case &c : cases) {
		if (c.patch)
			memset(site, 0x90, c.len);
		else
			memcpy(site, c.site, c.len);
		site[c.len] = 0x5a;
		make_entry(&entry, site, c.len, c.repl, c.repl_len, cap_always, c.patch ? 0 : ALT_FLAG_NOT);
		apply_alternatives(&entry, &entry + 1);
		dump_mismatch(t, c.name, site, c.want, c.len);
		t->checks++;
		if (site[c.len] != 0x5a)
			ktest_fail(t, __FILE__, __LINE__, "%s: byte after the site changed", c.name);
	}

	// A run longer than a short jump reaches: jmp rel32 and int3 bytes.
	static u8 big[130];
	memset(big, 0x90, sizeof(big));
	make_entry(&entry, big, sizeof(big), big, 0, cap_always, ALT_FLAG_NOT);
	apply_alternatives(&entry, &entry + 1);
	static const u8 head[] = {0xe9, 0x7d, 0x00, 0x00, 0x00};
	KEXPECT_EQ(t, memcmp(big, head, sizeof(head)), 0);
	KEXPECT_EQ(t, memchr_inv(big + 5, 0xcc, sizeof(big) - 5), nullptr);
}

// Which combinations of feature bit and absent flag patch the site; a
// later entry for the same site overrides an earlier one.
void tc_feature_test_and_order(ktest *t)
{
	unsigned int absent = absent_feature();
	static u8 site[1];
	static const u8 repl[2] = {0x41, 0x42};
	static alt_instr entries[2];
	const struct {
		unsigned int feature, flags;
		bool patched;
	} cases[] = {
		{cap_always, 0, true},
		{cap_always, ALT_FLAG_NOT, false},
		{absent, 0, false},
		{absent, ALT_FLAG_NOT, true},
	};

	KASSERT_TRUE(t, !boot_cpu_has(absent));
	for (const auto &c : cases) {
		site[0] = 0x40;
		make_entry(&entries[0], site, 1, repl, 1, c.feature, c.flags);
		apply_alternatives(&entries[0], &entries[1]);
		if (!KEXPECT_EQ(t, site[0], c.patched ? 0x41 : 0x40))
			ktest_fail(t, __FILE__, __LINE__, "feature %u flags %u", c.feature, c.flags);
	}

	site[0] = 0x40;
	make_entry(&entries[0], site, 1, &repl[0], 1, cap_always, 0);
	make_entry(&entries[1], site, 1, &repl[1], 1, cap_always, 0);
	apply_alternatives(&entries[0], &entries[2]);
	KEXPECT_EQ(t, site[0], 0x42);
}

// A replacement's call to a function outside it still calls that function
// from the site.
void tc_relocated_call_runs(ktest *t)
{
	static alt_instr entry;
	make_entry(&entry, alt_ktest_call_site, 7, alt_ktest_call_repl,
		   alt_ktest_call_repl_end - alt_ktest_call_repl, cap_always, 0);
	apply_alternatives(&entry, &entry + 1);

	KEXPECT_EQ(t, alt_ktest_call_site[0], 0xe8);
	s32 disp;
	memcpy(&disp, alt_ktest_call_site + 1, 4);
	KEXPECT_TRUE(t, alt_ktest_call_site + 5 + disp == alt_ktest_callee);
	static const u8 nop2[] = {0x89, 0xf6};
	KEXPECT_EQ(t, memcmp(alt_ktest_call_site + 5, nop2, 2), 0);
	KEXPECT_EQ(t, alt_ktest_call_fn(), 0x5a17);
}

// A jmp rel32 whose target is near the site becomes jmp rel8 and int3s.
void tc_jump_shortened_runs(ktest *t)
{
	static alt_instr entry;
	KEXPECT_EQ(t, alt_ktest_jmp_fn(), 99);
	make_entry(&entry, alt_ktest_jmp_site, 5, alt_ktest_jmp_repl,
		   alt_ktest_jmp_repl_end - alt_ktest_jmp_repl, cap_always, 0);
	apply_alternatives(&entry, &entry + 1);

	static const u8 want[] = {0xeb, 0x09, 0xcc, 0xcc, 0xcc};
	KEXPECT_EQ(t, memcmp(alt_ktest_jmp_site, want, sizeof(want)), 0);
	KEXPECT_EQ(t, alt_ktest_jmp_fn(), 7);
}

// On this kernel the paravirtual layer is native: sites keep their bytes.
void tc_paravirt_native(ktest *t)
{
	static u8 site[6] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45};
	static const u8 want[6] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45};
	static paravirt_patch_site p;
	p.instr = site;
	p.type = 3;
	p.len = 5;
	apply_paravirt(&p, &p + 1);
	KEXPECT_EQ(t, memcmp(site, want, sizeof(want)), 0);
}

// ---- Lock prefixes -------------------------------------------------------------

bool noreplace_smp_given(void)
{
	return saved_command_line && strstr(saved_command_line, "noreplace-smp");
}

// The kernel's own LOCK_PREFIX sites lost their lock on this one-processor
// boot unless "noreplace-smp" kept them; the instruction works either way.
void tc_kernel_lock_site(ktest *t)
{
	bool kept = noreplace_smp_given();
	KEXPECT_EQ(t, lock_prefixes_removed, !kept);
	KEXPECT_EQ(t, alt_ktest_locked_inc[4], kept ? 0xf0 : 0x3e);
	unsigned int counter = 41;
	((void (*)(unsigned int *))alt_ktest_locked_inc)(&counter);
	KEXPECT_EQ(t, counter, 42);
}

// The fixture range: three lock sites inside the text, one just past its
// end (never touched) and an empty slot (skipped).
s32 fixture_locks[5];
u8 *const fixture_sites[] = {alt_ktest_lock_text, alt_ktest_lock_text + 3, alt_ktest_lock_text + 7};

void build_fixture_locks(void)
{
	for (int i = 0; i < 3; i++)
		fixture_locks[i] = (s32)((unsigned long)fixture_sites[i] - (unsigned long)&fixture_locks[i]);
	fixture_locks[3] = 0;
	fixture_locks[4] = (s32)((unsigned long)alt_ktest_lock_text_end - (unsigned long)&fixture_locks[4]);
}

void set_fixture_sites(u8 value)
{
	mutex_guard guard(&code_patch_mutex);
	for (u8 *site : fixture_sites)
		text_poke(site, &value, 1);
}

bool fixture_sites_hold(u8 value)
{
	for (u8 *site : fixture_sites)
		if (*site != value)
			return false;
	return true;
}

int reserved(void *start, void *end)
{
	mutex_guard guard(&code_patch_mutex);
	return alternatives_text_reserved(start, end);
}

void add_fixture(module *mod)
{
	alternatives_smp_module_add(mod, (char *)"ktest", fixture_locks, fixture_locks + 5,
				    alt_ktest_lock_text, alt_ktest_lock_text_end);
}

// With one possible processor a range loses its prefixes and is not
// remembered; with "noreplace-smp" nothing changes.
void tc_lock_range_single_cpu(ktest *t)
{
	build_fixture_locks();
	add_fixture(nullptr);
	KEXPECT_TRUE(t, fixture_sites_hold(lock_prefixes_removed ? 0x3e : 0xf0));
	KEXPECT_EQ(t, alt_ktest_lock_text_end[0], 0xf0);
	KEXPECT_EQ(t, alt_ktest_lock_text[6], 0x90);
	KEXPECT_EQ(t, reserved(alt_ktest_lock_text, alt_ktest_lock_text_end), 0);
	set_fixture_sites(0xf0);
	KEXPECT_TRUE(t, fixture_sites_hold(0xf0));
}

// With more possible processors the range is remembered, its sites are
// reserved, and switching to SMP code puts every prefix back.
void tc_lock_range_switch_to_smp(ktest *t)
{
	static int fake_module;
	module *mod = (module *)&fake_module;
	unsigned long possible = cpu_possible_bits;
	bool removed = lock_prefixes_removed;
	bool up_boot = boot_cpu_has(cap_up), up_cpu0 = cpu_has(&cpu_data(0), cap_up);

	if (!removed) {
		// Nothing was removed at start-up: ranges stay locked.
		build_fixture_locks();
		add_fixture(mod);
		KEXPECT_TRUE(t, fixture_sites_hold(0xf0));
		KEXPECT_EQ(t, reserved(alt_ktest_lock_text, alt_ktest_lock_text_end), 0);
		return;
	}

	cpu_possible_bits = 3;
	set_cap_bit(boot_cpu_data.caps, cap_up);
	set_cap_bit(cpu_data(0).caps, cap_up);
	build_fixture_locks();
	add_fixture(mod);
	KEXPECT_TRUE(t, fixture_sites_hold(0x3e));

	u8 *text = alt_ktest_lock_text;
	KEXPECT_EQ(t, reserved(text, text + 1), 1);
	KEXPECT_EQ(t, reserved(text + 7, text + 8), 1);
	KEXPECT_EQ(t, reserved(text + 1, text + 3), 0);
	KEXPECT_EQ(t, reserved(text + 6, text + 7), 0);

	u64 mark = ktest_log_mark();
	alternatives_enable_smp();
	KEXPECT_TRUE(t, ktest_log_has(mark, "SMP alternatives: switching to SMP code"));
	KEXPECT_TRUE(t, fixture_sites_hold(0xf0));
	KEXPECT_FALSE(t, lock_prefixes_removed);
	KEXPECT_FALSE(t, boot_cpu_has(cap_up));
	KEXPECT_FALSE(t, cpu_has(&cpu_data(0), cap_up));
	// A second call finds nothing left to do.
	mark = ktest_log_mark();
	alternatives_enable_smp();
	KEXPECT_FALSE(t, ktest_log_has(mark, "switching to SMP code"));

	alternatives_smp_module_del(mod);
	KEXPECT_EQ(t, reserved(text, text + 1), 0);

	lock_prefixes_removed = removed;
	cpu_possible_bits = possible;
	if (!up_boot)
		clear_cap_bit(boot_cpu_data.caps, cap_up);
	if (!up_cpu0)
		clear_cap_bit(cpu_data(0).caps, cap_up);
}

KTEST_SUITE(alternative,
	    KTEST_CASE(tc_boot_sites_run_chosen_code),
	    KTEST_CASE(tc_clac_site),
	    KTEST_CASE(tc_padding_and_nops),
	    KTEST_CASE(tc_feature_test_and_order),
	    KTEST_CASE(tc_relocated_call_runs),
	    KTEST_CASE(tc_jump_shortened_runs),
	    KTEST_CASE(tc_paravirt_native),
	    KTEST_CASE(tc_kernel_lock_site),
	    KTEST_CASE(tc_lock_range_single_cpu),
	    KTEST_CASE(tc_lock_range_switch_to_smp));

} // namespace

// Boot case: a table entry whose replacement is longer than its site
// ("ktest_alt=longrepl") must stop the kernel, never overwrite the code
// after the site.
static char *ktest_alt;
core_param(ktest_alt, ktest_alt, charp, 0444);

static int __init ktest_alt_damage(void)
{
	static u8 site[4] = {0x90, 0x90, 0x90, 0x5a};
	static const u8 repl[4] = {0x40, 0x41, 0x42, 0x43};
	static alt_instr entry;

	if (!ktest_alt || strcmp(ktest_alt, "longrepl"))
		return 0;
	make_entry(&entry, site, 3, repl, 4, cap_always, 0);
	apply_alternatives(&entry, &entry + 1);
	pr_err("ktest_alt: site overrun, byte after it is %02x\n", site[3]);
	return 0;
}
late_initcall(ktest_alt_damage);
