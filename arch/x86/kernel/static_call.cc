// Rewriting static-call trampolines. This kernel uses trampolines only:
// call sites always call the trampoline, and only the trampoline's first
// instruction changes.
#include <omvek/kernel.h>
#include <omvek/init.h>
#include <omvek/bug.h>
#include <omvek/extable.h>
#include <omvek/printk.h>
#include <omvek/string.h>
#include <omvek/mutex.h>
#include <omvek/static_call.h>
#include <asm/text-patching.h>
#include <asm/sync_core.h>

// A return followed by int3: the target of a conditional trampoline whose
// call was cleared, so that taking the branch returns.
__asm__(".pushsection .text, \"ax\"\n\t"
	".globl __static_call_return\n\t"
	".type __static_call_return, @function\n"
	"__static_call_return:\n\t"
	"ret\n\t"
	"int3\n\t"
	".size __static_call_return, . - __static_call_return\n\t"
	".popsection");

static const u8 tramp_sig[3] = {0x0f, 0xb9, 0xcc};
static const u8 ret_form[5] = {RET_INSN_OPCODE, 0xcc, 0xcc, 0xcc, 0xcc};

static bool is_jcc32(const u8 *insn)
{
	return insn[0] == 0x0f && (insn[1] & 0xf0) == 0x80;
}

static void put_rel32(u8 *p, const void *target, const void *next)
{
	s32 disp = (s32)((unsigned long)target - (unsigned long)next);
	memcpy(p, &disp, sizeof(disp));
}

// Builds the instruction the kind asks for and writes it only if it differs
// from what is there: directly while nothing else can run the code, else
// through the breakpoint protocol so that every intermediate state is valid.
void __static_call_transform(void *insn, enum static_call_insn_type type, void *func,
			     bool modinit)
{
	u8 *site = (u8 *)insn;
	u8 code[JCC32_INSN_SIZE];
	size_t size;

	if ((type == SC_INSN_JMP || type == SC_INSN_RET) && is_jcc32(site)) {
		// A conditional trampoline stays conditional.
		code[0] = 0x0f;
		code[1] = site[1];
		put_rel32(code + 2, func ? func : (void *)__static_call_return, site + JCC32_INSN_SIZE);
		size = JCC32_INSN_SIZE;
	} else if (type == SC_INSN_RET) {
		// No return thunks on this 32-bit kernel: a plain return.
		memcpy(code, ret_form, sizeof(ret_form));
		size = sizeof(ret_form);
	} else {
		code[0] = JMP32_INSN_OPCODE;
		put_rel32(code + 1, func, site + JMP32_INSN_SIZE);
		size = JMP32_INSN_SIZE;
	}

	if (!memcmp(site, code, size))
		return;

	if (system_state == SYSTEM_BOOTING || modinit) {
		text_poke_early(site, code, size);
		return;
	}
	text_poke_bp(site, code, size, nullptr);
}

// Checks that tramp really is a trampoline before rewriting it: a corrupted
// one would otherwise be "fixed" into a jump from random bytes.
void arch_static_call_transform(void *site, void *tramp, void *func, bool tail)
{
	(void)site; // no inline call sites in this configuration
	(void)tail;
	mutex_guard guard(&code_patch_mutex);

	if (!tramp)
		return;
	const u8 *t = (const u8 *)tramp;
	if (memcmp(t + STATIC_CALL_TRAMP_SIG_OFFSET, tramp_sig, sizeof(tramp_sig))) {
		pr_err("trampoline signature fail\n");
		BUG();
	}
	if (t[0] != JMP32_INSN_OPCODE && t[0] != RET_INSN_OPCODE && !is_jcc32(t)) {
		pr_err("unexpected static_call insn opcode 0x%x at %pS\n", t[0], tramp);
		BUG();
	}
	__static_call_transform(tramp, func ? SC_INSN_JMP : SC_INSN_RET, func, false);
}

// Boot-time rewrite before the patching machinery is usable: nothing else
// runs, so a direct write and a serialising instruction suffice.
void __static_call_update_early(void *tramp, void *func)
{
	BUG_ON(system_state != SYSTEM_BOOTING);
	u8 code[JMP32_INSN_SIZE];
	code[0] = JMP32_INSN_OPCODE;
	put_rel32(code + 1, func, (u8 *)tramp + JMP32_INSN_SIZE);
	memcpy(tramp, code, sizeof(code));
	sync_core();
}

// Asked while return instructions are being redirected at start-up: a
// trampoline holding a return is re-emitted in the current return form so
// that trampolines written earlier stay consistent. Returns whether tramp
// is a trampoline at all.
bool __static_call_fixup(void *tramp, u8 op, void *dest)
{
	unsigned long start = (unsigned long)tramp;
	unsigned long last = start + STATIC_CALL_TRAMP_SIZE - 1;

	// Reading past the end of a page is only safe within kernel text.
	if ((start & PAGE_MASK) != (last & PAGE_MASK) && !core_kernel_text(last))
		return false;
	if (memcmp((const u8 *)tramp + STATIC_CALL_TRAMP_SIG_OFFSET, tramp_sig, sizeof(tramp_sig)))
		return false;

	mutex_guard guard(&code_patch_mutex);
	// Without return thunks only a plain return can be the current form.
	(void)dest;
	if (op == RET_INSN_OPCODE)
		__static_call_transform(tramp, SC_INSN_RET, nullptr, true);
	return true;
}
