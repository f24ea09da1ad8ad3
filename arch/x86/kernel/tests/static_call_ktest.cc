// Static calls: trampolines follow their target through updates, a call
// without a target returns, and rewriting refuses what is not a trampoline.
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/ktest.h>
#include <omvek/moduleparam.h>
#include <omvek/string.h>
#include <omvek/static_call.h>
#include <asm/static_call.h>
#include <asm/text-patching.h>

namespace {

int sc_add_one(int x) { return x + 1; }
int sc_times_three(int x) { return x * 3; }

int void_calls;
int void_last;
void sc_note(int x)
{
	void_calls++;
	void_last = x;
}

long sc_answer(int) { return 42; }

} // namespace

DEFINE_STATIC_CALL(ktest_sc_math, sc_add_one);
DEFINE_STATIC_CALL_NULL(ktest_sc_hook, sc_note);
DEFINE_STATIC_CALL_RET0(ktest_sc_ret0, sc_answer);
// Rewritten by hand in the cases below, never through its key.
DEFINE_STATIC_CALL(ktest_sc_scratch, sc_add_one);

namespace {

struct tramp_bytes {
	u8 b[STATIC_CALL_TRAMP_SIZE];
};

tramp_bytes read_tramp(const void *tramp)
{
	tramp_bytes t;
	memcpy(t.b, tramp, sizeof(t.b));
	return t;
}

// The displacement a jump at insn of length len needs to reach target.
s32 rel_to(const void *insn, size_t len, const void *target)
{
	return (s32)((unsigned long)target - ((unsigned long)insn + len));
}

s32 read_rel32(const u8 *p)
{
	s32 v;
	memcpy(&v, p, sizeof(v));
	return v;
}

bool has_signature(const u8 *t)
{
	return t[5] == 0x0f && t[6] == 0xb9 && t[7] == 0xcc;
}

void test_trampoline_follows_updates(ktest *t)
{
	const u8 *tramp = (const u8 *)&STATIC_CALL_TRAMP(ktest_sc_math);
	KEXPECT_EQ(t, static_call(ktest_sc_math)(4), 5);
	KEXPECT_EQ(t, tramp[0], JMP32_INSN_OPCODE);
	KEXPECT_EQ(t, read_rel32(tramp + 1), rel_to(tramp, 5, (void *)&sc_add_one));
	KEXPECT_TRUE(t, has_signature(tramp));

	static_call_update(ktest_sc_math, &sc_times_three);
	KEXPECT_EQ(t, static_call(ktest_sc_math)(4), 12);
	KEXPECT_TRUE(t, static_call_query(ktest_sc_math) == &sc_times_three);
	KEXPECT_EQ(t, read_rel32(tramp + 1), rel_to(tramp, 5, (void *)&sc_times_three));
	KEXPECT_TRUE(t, has_signature(tramp));

	static_call_update(ktest_sc_math, &sc_add_one);
	KEXPECT_EQ(t, static_call(ktest_sc_math)(4), 5);
}

// While the system is still booting nothing else runs the code, so the
// trampoline is written directly rather than through the breakpoint
// protocol (which would synchronise processors).
void test_boot_time_update(ktest *t)
{
	unsigned long syncs = text_poke_counters.syncs;
	int during;
	{
		ktest_restore booting(&system_state, SYSTEM_BOOTING);
		static_call_update(ktest_sc_math, &sc_times_three);
		during = static_call(ktest_sc_math)(5);
		static_call_update(ktest_sc_math, &sc_add_one);
	}
	KEXPECT_EQ(t, during, 15);
	KEXPECT_EQ(t, static_call(ktest_sc_math)(5), 6);
	KEXPECT_EQ(t, text_poke_counters.syncs, syncs);
}

// Once running, a change takes the three synchronised rounds; the target
// it already has takes none.
void test_same_target_writes_nothing(ktest *t)
{
	unsigned long syncs = text_poke_counters.syncs;
	unsigned long pokes = text_poke_counters.pokes;
	static_call_update(ktest_sc_math, &sc_add_one);
	KEXPECT_EQ(t, text_poke_counters.syncs, syncs);
	KEXPECT_EQ(t, text_poke_counters.pokes, pokes);

	static_call_update(ktest_sc_math, &sc_times_three);
	KEXPECT_EQ(t, text_poke_counters.syncs, syncs + 3);
	KEXPECT_EQ(t, static_call(ktest_sc_math)(5), 15);
	static_call_update(ktest_sc_math, &sc_add_one);
}

void test_null_target_returns(ktest *t)
{
	const u8 *tramp = (const u8 *)&STATIC_CALL_TRAMP(ktest_sc_hook);
	static const u8 ret_form[5] = {0xc3, 0xcc, 0xcc, 0xcc, 0xcc};

	void_calls = 0;
	KEXPECT_TRUE(t, !memcmp(tramp, ret_form, 5));
	static_call_cond(ktest_sc_hook)(1);
	KEXPECT_EQ(t, void_calls, 0);

	static_call_update(ktest_sc_hook, &sc_note);
	static_call_cond(ktest_sc_hook)(7);
	KEXPECT_EQ(t, void_calls, 1);
	KEXPECT_EQ(t, void_last, 7);

	static_call_update(ktest_sc_hook, nullptr);
	KEXPECT_TRUE(t, !memcmp(tramp, ret_form, 5));
	KEXPECT_TRUE(t, has_signature(tramp));
	KEXPECT_TRUE(t, static_call_query(ktest_sc_hook) == nullptr);
	static_call_cond(ktest_sc_hook)(9);
	KEXPECT_EQ(t, void_calls, 1);
}

void test_ret0(ktest *t)
{
	KEXPECT_EQ(t, static_call(ktest_sc_ret0)(5), 0);
	static_call_update(ktest_sc_ret0, &sc_answer);
	KEXPECT_EQ(t, static_call(ktest_sc_ret0)(5), 42);
	// The shared return-0 target fits every call type that returns a value
	// (the caller drops the arguments), so it goes in untyped.
	__static_call_update(&STATIC_CALL_KEY(ktest_sc_ret0), (void *)&STATIC_CALL_TRAMP(ktest_sc_ret0),
			     (void *)&__static_call_return0);
	KEXPECT_EQ(t, static_call(ktest_sc_ret0)(5), 0);
}

void test_update_early(ktest *t)
{
	void *tramp = (void *)&STATIC_CALL_TRAMP(ktest_sc_scratch);
	int after;
	{
		ktest_restore booting(&system_state, SYSTEM_BOOTING);
		__static_call_update_early(tramp, (void *)&sc_times_three);
		after = static_call(ktest_sc_scratch)(2);
		__static_call_update_early(tramp, (void *)&sc_add_one);
	}
	KEXPECT_EQ(t, after, 6);
	KEXPECT_EQ(t, static_call(ktest_sc_scratch)(2), 3);
}

} // namespace

// A conditional jump site: returns 7 unless the flag is 0, in which case it
// jumps to whatever its target is.
extern "C" {
int ktest_sc_flag;
int ktest_sc_jcc_site(void);
int ktest_sc_jcc_target(void);
extern u8 ktest_sc_jcc_insn[];
}
__asm__(".pushsection .text, \"ax\"\n\t"
	".globl ktest_sc_jcc_site\n"
	"ktest_sc_jcc_site:\n\t"
	"cmpl $0, ktest_sc_flag\n\t"
	".globl ktest_sc_jcc_insn\n"
	"ktest_sc_jcc_insn:\n\t"
	".byte 0x0f, 0x84\n\t"
	".long __static_call_return - (. + 4)\n\t"
	"movl $7, %eax\n\t"
	"ret\n\t"
	".globl ktest_sc_jcc_target\n"
	"ktest_sc_jcc_target:\n\t"
	"movl $42, %eax\n\t"
	"ret\n\t"
	".popsection");

namespace {

void test_conditional_site_stays_conditional(ktest *t)
{
	mutex_lock(&code_patch_mutex);
	__static_call_transform(ktest_sc_jcc_insn, SC_INSN_JMP, (void *)&ktest_sc_jcc_target, false);
	mutex_unlock(&code_patch_mutex);
	KEXPECT_EQ(t, ktest_sc_jcc_insn[0], 0x0f);
	KEXPECT_EQ(t, ktest_sc_jcc_insn[1], 0x84);
	KEXPECT_EQ(t, read_rel32(ktest_sc_jcc_insn + 2),
		   rel_to(ktest_sc_jcc_insn, 6, (void *)&ktest_sc_jcc_target));
	ktest_sc_flag = 0;
	KEXPECT_EQ(t, ktest_sc_jcc_site(), 42);
	ktest_sc_flag = 1;
	KEXPECT_EQ(t, ktest_sc_jcc_site(), 7);

	// Cleared: the branch leads to a plain return.
	mutex_lock(&code_patch_mutex);
	__static_call_transform(ktest_sc_jcc_insn, SC_INSN_RET, nullptr, false);
	mutex_unlock(&code_patch_mutex);
	KEXPECT_EQ(t, ktest_sc_jcc_insn[1], 0x84);
	KEXPECT_EQ(t, read_rel32(ktest_sc_jcc_insn + 2),
		   rel_to(ktest_sc_jcc_insn, 6, __static_call_return));
	KEXPECT_EQ(t, __static_call_return[0], 0xc3);
	KEXPECT_EQ(t, __static_call_return[1], 0xcc);
	ktest_sc_flag = 1;
	KEXPECT_EQ(t, ktest_sc_jcc_site(), 7);
}

void test_fixup_recognises_trampolines(ktest *t)
{
	void *hook = (void *)&STATIC_CALL_TRAMP(ktest_sc_hook);
	tramp_bytes before = read_tramp(hook);
	KEXPECT_TRUE(t, __static_call_fixup(hook, RET_INSN_OPCODE, nullptr));
	tramp_bytes after = read_tramp(hook);
	KEXPECT_TRUE(t, !memcmp(before.b, after.b, sizeof(before.b)));

	// Ordinary code is not a trampoline and is left alone.
	tramp_bytes code = read_tramp((void *)&ktest_sc_jcc_target);
	KEXPECT_FALSE(t, __static_call_fixup((void *)&ktest_sc_jcc_target, RET_INSN_OPCODE, nullptr));
	tramp_bytes code_after = read_tramp((void *)&ktest_sc_jcc_target);
	KEXPECT_TRUE(t, !memcmp(code.b, code_after.b, sizeof(code.b)));
}

} // namespace

KTEST_SUITE(static_call,
	    KTEST_CASE(test_trampoline_follows_updates),
	    KTEST_CASE(test_boot_time_update),
	    KTEST_CASE(test_same_target_writes_nothing),
	    KTEST_CASE(test_null_target_returns),
	    KTEST_CASE(test_ret0),
	    KTEST_CASE(test_update_early),
	    KTEST_CASE(test_conditional_site_stays_conditional),
	    KTEST_CASE(test_fixup_recognises_trampolines));

// Boot cases: a damaged trampoline must stop the kernel rather than be
// rewritten. "ktest_static_call=badsig" breaks the signature,
// "ktest_static_call=badop" the first instruction.
static char *ktest_static_call;
core_param(ktest_static_call, ktest_static_call, charp, 0444);

static int __init ktest_static_call_damage(void)
{
	if (!ktest_static_call)
		return 0;
	u8 *tramp = (u8 *)&STATIC_CALL_TRAMP(ktest_sc_scratch);
	u8 bad;
	if (!strcmp(ktest_static_call, "badsig")) {
		bad = 0x90;
		text_poke_early(tramp + 7, &bad, 1);
	} else if (!strcmp(ktest_static_call, "badop")) {
		bad = 0x90;
		text_poke_early(tramp, &bad, 1);
	}
	static_call_update(ktest_sc_scratch, &sc_times_three);
	return 0;
}
late_initcall(ktest_static_call_damage);
