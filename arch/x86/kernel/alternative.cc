// Start-up patching of kernel code for the processor found: paravirtual
// sites, alternative instruction sequences chosen by capability bits, and
// the lock prefixes a single-processor machine does not need. Modules'
// tables go through the same functions when they are loaded.
#define pr_fmt(fmt) "SMP alternatives: " fmt

#include <stdarg.h>
#include <omvek/kernel.h>
#include <omvek/bug.h>
#include <omvek/init.h>
#include <omvek/irqflags.h>
#include <omvek/kstrtox.h>
#include <omvek/list.h>
#include <omvek/mm.h>
#include <omvek/module.h>
#include <omvek/mutex.h>
#include <omvek/nmi.h>
#include <omvek/percpu.h>
#include <omvek/preempt.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/insn.h>
#include <asm/sections.h>
#include <asm/sync_core.h>
#include <asm/text-patching.h>


int alternatives_patched;
bool lock_prefixes_removed;

namespace {

// "debug-alternative" bits: alternative sites, lock-site ranges.
constexpr unsigned int DA_ALT = 1u << 0;
constexpr unsigned int DA_SMP = 1u << 4;
constexpr unsigned int DA_ALL = ~0u;

unsigned int debug_alternative;
bool noreplace_smp;

// Pages handed back from the image are filled with int3, so that a stray
// jump into them traps at once.
constexpr int POISON_FREE_INITMEM = 0xcc;

constexpr u8 LOCK_PREFIX_BYTE = 0xf0;
// A DS segment override: a harmless prefix of the same length.
constexpr u8 DS_PREFIX_BYTE = 0x3e;

constexpr unsigned int NOP_MAX = ASM_NOP_MAX;

// One registered code range whose lock prefixes were removed and must be
// put back when a second processor starts.
struct lock_site_module {
	module *mod;		// null for the core kernel
	const char *name;
	const s32 *locks, *locks_end;
	u8 *text, *text_end;
	list_head next;		// in lock_site_modules, under code_patch_mutex
};

LIST_HEAD(lock_site_modules);

#define DPRINTK(type, fmt, ...) \
	do { \
		if (unlikely(debug_alternative & (type))) \
			pr_debug(fmt "\n", ##__VA_ARGS__); \
	} while (0)

// One debug line: the header, then the bytes as blank-separated pairs of
// hex digits.
__printf(3, 4) noinline void dump_bytes_line(const u8 *buf, unsigned int len, const char *fmt, ...)
{
	char head[64], hex[MAX_PATCH_LEN * 3 + 1];
	va_list args;
	unsigned int pos = 0;

	if (!len)
		return;
	va_start(args, fmt);
	vsnprintf(head, sizeof(head), fmt, args);
	va_end(args);
	for (unsigned int j = 0; j < len && j < MAX_PATCH_LEN; j++)
		pos += snprintf(hex + pos, sizeof(hex) - pos, j + 1 < len ? "%02hhx " : "%02hhx", buf[j]);
	hex[pos] = '\0';
	pr_debug("%s%s\n", head, hex);
}

#define DUMP_BYTES(type, buf, len, fmt, ...) \
	do { \
		if (unlikely(debug_alternative & (type))) \
			dump_bytes_line(buf, len, fmt, ##__VA_ARGS__); \
	} while (0)

int __init debug_alt_setup(char *str)
{
	// A bare "debug-alternative" means every message.
	if (!str || !*str) {
		debug_alternative = DA_ALL;
		return 0;
	}
	unsigned int mask;
	if (kstrtouint(str, 0, &mask))
		return -EINVAL;
	debug_alternative = mask;
	return 0;
}
__setup("debug-alternative", debug_alt_setup);

int __init setup_noreplace_smp(char *str)
{
	noreplace_smp = true;
	return 0;
}
__setup("noreplace-smp", setup_noreplace_smp);

// Fills len bytes with the table NOP of that length, or, for longer runs,
// with a jump over them followed by int3 bytes nothing should reach.
void add_nop(u8 *buf, unsigned int len)
{
	unsigned int i;

	if (!len)
		return;
	if (len <= NOP_MAX) {
		memcpy(buf, x86_nops[len], len);
		return;
	}
	if (len < 128) {
		buf[0] = JMP8_INSN_OPCODE;
		buf[1] = (u8)(len - JMP8_INSN_SIZE);
		i = JMP8_INSN_SIZE;
	} else {
		s32 disp = (s32)(len - JMP32_INSN_SIZE);
		buf[0] = JMP32_INSN_OPCODE;
		memcpy(buf + 1, &disp, sizeof(disp));
		i = JMP32_INSN_SIZE;
	}
	memset(buf + i, INT3_INSN_OPCODE, len - i);
}

// Table NOPs in pieces of at most NOP_MAX bytes: straight-line padding that
// never jumps.
void add_nops(u8 *buf, unsigned int len)
{
	while (len) {
		unsigned int n = len < NOP_MAX ? len : NOP_MAX;
		memcpy(buf, x86_nops[n], n);
		buf += n;
		len -= n;
	}
}

// Decodes the instruction at buf[off] without reading past buf[len].
bool decode_at(insn *in, const u8 *buf, unsigned int off, unsigned int len)
{
	return insn_decode(in, buf + off, (int)(len - off), INSN_MODE_KERN) == 0;
}

// 0x90 is PAUSE behind a REP prefix, which is no NOP to remove.
bool insn_is_nop(insn *in)
{
	u8 op = in->opcode.bytes[0];

	if (op == 0x90) {
		for (int k = 0; k < 4 && k < in->prefixes.nbytes; k++)
			if (in->prefixes.bytes[k] == 0xf3)
				return false;
		return true;
	}
	return op == 0x0f && in->opcode.bytes[1] == 0x1f;
}

unsigned int skip_nops(const u8 *buf, unsigned int off, unsigned int len)
{
	while (off < len) {
		insn in;
		if (!decode_at(&in, buf, off, len) || !insn_is_nop(&in))
			break;
		off += in.length;
	}
	return off;
}

// What the NOP pass remembers of the last unconditional jump: a run of
// NOPs that ends where it lands swallows the jump too.
struct nop_state {
	int jmp_at = -1;
	long target = -1;
};

// Looks at the instruction at [at, *next) of buf (the bytes for the site
// `instr`). A NOP starts a run that is rewritten at once; *next is moved
// past it and true returned.
bool __optimize_nops(const u8 *instr, u8 *buf, unsigned int len, insn *in, unsigned int at,
		     unsigned int *next, nop_state *st)
{
	u8 op = in->opcode.bytes[0];

	if (op == JMP8_INSN_OPCODE || op == JMP32_INSN_OPCODE) {
		st->jmp_at = (int)at;
		st->target = (long)*next + in->immediate.value;
		return false;
	}
	if (insn_is_nop(in)) {
		unsigned int start = at;

		*next = skip_nops(buf, *next, len);
		if (st->target >= 0 && st->target == (long)*next)
			start = (unsigned int)st->jmp_at;
		add_nop(buf + start, *next - start);
		DUMP_BYTES(DA_ALT, buf, len, "%px: [%d:%d) optimized NOPs: ", instr, (int)start, (int)*next);
		return true;
	}
	st->target = -1;
	return false;
}

void optimize_nops(const u8 *instr, u8 *buf, unsigned int len)
{
	nop_state st;

	for (unsigned int next, i = 0; i < len; i = next) {
		insn in;
		if (!decode_at(&in, buf, i, len))
			return;
		next = i + in.length;
		__optimize_nops(instr, buf, len, &in, i, &next, &st);
	}
}

// Tidies the padding of a site that keeps its original code. The site may
// be running code, so nothing may interrupt the rewrite, and the processor
// must serialise before it runs the new bytes.
void optimize_nops_inplace(u8 *instr, unsigned int len)
{
	unsigned long flags;

	local_irq_save(flags);
	optimize_nops(instr, instr, len);
	sync_core();
	local_irq_restore(flags);
}

// Adds diff to the n-byte displacement at p; a short displacement that no
// longer reaches is a broken table.
s32 apply_reloc(unsigned int n, u8 *p, long diff)
{
	switch (n) {
	case 1: {
		long v = (s8)p[0] + diff;
		BUG_ON(v < -128 || v > 127);
		p[0] = (u8)(s8)v;
		return (s32)v;
	}
	case 2: {
		s16 old;
		memcpy(&old, p, sizeof(old));
		long v = old + diff;
		BUG_ON(v < -32768 || v > 32767);
		s16 nv = (s16)v;
		memcpy(p, &nv, sizeof(nv));
		return nv;
	}
	case 4: {
		// 32-bit displacements wrap with the address space.
		s32 old;
		memcpy(&old, p, sizeof(old));
		s32 nv = (s32)((u32)old + (u32)diff);
		memcpy(p, &nv, sizeof(nv));
		return nv;
	}
	default:
		BUG();
	}
}

bool is_relative_branch(const insn *in)
{
	u8 op = in->opcode.bytes[0];

	if (op == 0x0f)
		return in->opcode.bytes[1] >= 0x80 && in->opcode.bytes[1] <= 0x8f;
	return (op >= 0x70 && op <= 0x7f) || op == JMP8_INSN_OPCODE || op == JMP32_INSN_OPCODE ||
	       op == CALL_INSN_OPCODE;
}

// Makes buf (len bytes, copied from src of which src_len bytes are the
// replacement proper) right for running at dest: branches that leave the
// replacement keep their targets, NOP runs are tidied, and a jump that now
// reaches its target with a byte displacement gets the short form.
void apply_relocation(u8 *buf, unsigned int len, u8 *dest, const u8 *src, unsigned int src_len)
{
	nop_state st;
	long diff = (long)((unsigned long)src - (unsigned long)dest);

	for (unsigned int next, i = 0; i < len; i = next) {
		insn in;
		if (!decode_at(&in, buf, i, len)) {
			WARN_ONCE(1, "cannot decode replacement for %px at offset %u\n", dest, i);
			return;
		}
		next = i + in.length;
		if (__optimize_nops(dest, buf, len, &in, i, &next, &st))
			continue;
		if (!is_relative_branch(&in))
			continue;

		s32 disp = in.immediate.value;
		unsigned long target = (unsigned long)src + next + disp;
		if (target < (unsigned long)src || target > (unsigned long)src + src_len)
			disp = apply_reloc(in.immediate.nbytes, buf + i + insn_offset_immediate(&in), diff);

		if (buf[i] == JMP32_INSN_OPCODE && in.length == JMP32_INSN_SIZE) {
			s32 short_disp = disp + (JMP32_INSN_SIZE - JMP8_INSN_SIZE);
			if (short_disp >= -128 && short_disp <= 127) {
				buf[i] = JMP8_INSN_OPCODE;
				buf[i + 1] = (u8)(s8)short_disp;
				memset(buf + i + JMP8_INSN_SIZE, INT3_INSN_OPCODE,
				       JMP32_INSN_SIZE - JMP8_INSN_SIZE);
			}
		}
	}
}

// Module text is not executable until loading is done, so no processor can
// be running it.
bool in_module_text(const void *addr)
{
	preempt_disable();
	bool ret = is_module_text_address((unsigned long)addr);
	preempt_enable();
	return ret;
}

// Rewrites every recorded lock prefix of one range that lies inside its
// text and still holds `from`. Caller holds code_patch_mutex.
void rewrite_lock_sites(const s32 *locks, const s32 *locks_end, u8 *text, u8 *text_end, u8 from,
			u8 to)
{
	for (const s32 *p = locks; p < locks_end; p++) {
		if (!*p)
			continue;
		u8 *site = (u8 *)p + *p;
		if (site < text || site >= text_end)
			continue;
		if (*site == from)
			text_poke(site, &to, 1);
	}
}

// Checks that a replacement's call to a function outside it survives being
// copied: an unrelocated call would land in freed start-up memory or
// wherever its displacement now points.
int alt_reloc_selftest_data __initdata;

noinline void alt_reloc_selftest_target(int *arg)
{
	WARN(arg != &alt_reloc_selftest_data, "alternatives relocation self-test: got %px\n", arg);
}

noinline void __init alt_reloc_selftest(void)
{
	__asm__ __volatile__(ALTERNATIVE("", "pushl %[arg]\n\tcall %P[fn]\n\taddl $4, %%esp", "%c[ft]")
			     :
			     : [arg] "i"(&alt_reloc_selftest_data), [fn] "i"(alt_reloc_selftest_target),
			       [ft] "i"((unsigned int)cap_always)
			     : "eax", "ecx", "edx", "memory", "cc");
}

} // namespace

// Writes code that no other processor can be running: before the others
// start, or module text not yet executable. Returns addr.
void *text_poke_early(void *addr, const void *opcode, size_t len)
{
	if (boot_cpu_has(cap_nx) && in_module_text(addr)) {
		memcpy(addr, opcode, len);
	} else {
		unsigned long flags;

		local_irq_save(flags);
		memcpy(addr, opcode, len);
		sync_core();
		local_irq_restore(flags);
	}
	return addr;
}

// Applies an alternative table in order (a later entry for the same site
// wins): sites whose feature test holds get their replacement, the others
// only have their padding tidied. A malformed entry stops the kernel.
void apply_alternatives(alt_instr *start, alt_instr *end)
{
	u8 insn_buff[MAX_PATCH_LEN];

	DPRINTK(DA_ALT, "alt table %px, -> %px", start, end);
	for (alt_instr *a = start; a < end; a++) {
		u8 *instr = (u8 *)a + __builtin_offsetof(alt_instr, instr_offset) + a->instr_offset;
		u8 *repl = (u8 *)a + __builtin_offsetof(alt_instr, repl_offset) + a->repl_offset;
		unsigned int len = a->instrlen;

		BUG_ON(len > MAX_PATCH_LEN);
		BUG_ON(a->cpuid >= ALT_MAX_FEATURE);
		// A replacement longer than its site would overwrite the code
		// after it.
		BUG_ON(a->replacementlen > len);

		if (boot_cpu_has(a->cpuid) == !!(a->flags & ALT_FLAG_NOT)) {
			optimize_nops_inplace(instr, len);
			continue;
		}

		DPRINTK(DA_ALT, "feat: %s%d*32+%d, old: (%pS (%px) len: %d), repl: (%px, len: %d)",
			(a->flags & ALT_FLAG_NOT) ? "!" : "", a->cpuid >> 5, a->cpuid & 0x1f, instr, instr,
			(int)len, repl, (int)a->replacementlen);
		DUMP_BYTES(DA_ALT, instr, len, "%px:   old_insn: ", instr);
		DUMP_BYTES(DA_ALT, repl, a->replacementlen, "%px:   rpl_insn: ", repl);

		memcpy(insn_buff, repl, a->replacementlen);
		memset(insn_buff + a->replacementlen, 0x90, len - a->replacementlen);
		apply_relocation(insn_buff, len, instr, repl, a->replacementlen);

		DUMP_BYTES(DA_ALT, insn_buff, len, "%px: final_insn: ", instr);
		text_poke_early(instr, insn_buff, len);
	}
}

// Applies a paravirtual-site table: each site gets the paravirtual layer's
// code for its type, padded with NOPs.
void apply_paravirt(paravirt_patch_site *start, paravirt_patch_site *end)
{
	u8 insn_buff[MAX_PATCH_LEN];

	for (paravirt_patch_site *p = start; p < end; p++) {
		BUG_ON(p->len > MAX_PATCH_LEN);
		memcpy(insn_buff, p->instr, p->len);
		unsigned int used = paravirt_patch(p->type, insn_buff, (unsigned long)p->instr, p->len);
		BUG_ON(used > p->len);
		add_nops(insn_buff + used, p->len - used);
		text_poke_early(p->instr, insn_buff, p->len);
	}
}

// There for modules: a 32-bit kernel has no retpoline, return-thunk, ENDBR
// or CFI sites to rewrite.
void apply_retpolines(s32 *start, s32 *end) {}
void apply_returns(s32 *start, s32 *end) {}
void apply_seal_endbr(s32 *start, s32 *end) {}
void apply_fineibt(s32 *start_retpoline, s32 *end_retpoline, s32 *start_cfi, s32 *end_cfi) {}

// Registers a code range and removes its lock prefixes while the machine
// runs on one processor. Takes code_patch_mutex. Without memory for the
// record the range keeps its locked code, which is always safe.
void alternatives_smp_module_add(module *mod, char *name, void *locks, void *locks_end, void *text,
				 void *text_end)
{
	mutex_guard guard(&code_patch_mutex);

	if (!lock_prefixes_removed)
		return;
	// With one possible processor the prefixes never come back, so the
	// range need not be remembered.
	if (num_possible_cpus() > 1) {
		auto *smp = (lock_site_module *)kzalloc(sizeof(lock_site_module), GFP_KERNEL);
		if (!smp)
			return;
		smp->mod = mod;
		smp->name = name;
		smp->locks = (const s32 *)locks;
		smp->locks_end = (const s32 *)locks_end;
		smp->text = (u8 *)text;
		smp->text_end = (u8 *)text_end;
		DPRINTK(DA_SMP, "locks %p -> %p, text %p -> %p, name %s", locks, locks_end, text, text_end,
			name);
		list_add_tail(&smp->next, &lock_site_modules);
	}
	rewrite_lock_sites((const s32 *)locks, (const s32 *)locks_end, (u8 *)text, (u8 *)text_end,
			   LOCK_PREFIX_BYTE, DS_PREFIX_BYTE);
}

// Forgets a module's range (its code goes away with it). Takes
// code_patch_mutex.
void alternatives_smp_module_del(module *mod)
{
	mutex_guard guard(&code_patch_mutex);
	lock_site_module *item;

	list_for_each_entry(item, &lock_site_modules, next) {
		if (item->mod != mod)
			continue;
		list_del(&item->next);
		kfree(item);
		break;
	}
}

// Called before a second processor starts: puts every removed lock prefix
// back, once. Takes code_patch_mutex.
void alternatives_enable_smp(void)
{
	// Nobody should switch to SMP code on a machine that cannot run it.
	BUG_ON(num_possible_cpus() == 1);

	mutex_guard guard(&code_patch_mutex);
	if (!lock_prefixes_removed)
		return;
	pr_info("switching to SMP code\n");
	BUG_ON(num_online_cpus() != 1);
	clear_cap_bit(boot_cpu_data.caps, cap_up);
	clear_cap_bit(cpu_data(0).caps, cap_up);
	lock_site_module *mod;
	list_for_each_entry(mod, &lock_site_modules, next)
		rewrite_lock_sites(mod->locks, mod->locks_end, mod->text, mod->text_end, DS_PREFIX_BYTE,
				   LOCK_PREFIX_BYTE);
	lock_prefixes_removed = false;
}

// Whether a recorded lock site lies in [start, end): such bytes may still
// be rewritten, so nobody else may patch them. Caller holds
// code_patch_mutex.
int alternatives_text_reserved(void *start, void *end)
{
	u8 *text = (u8 *)start, *text_end = (u8 *)end;
	lock_site_module *mod;

	list_for_each_entry(mod, &lock_site_modules, next) {
		if (mod->text >= text_end || mod->text_end <= text)
			continue;
		for (const s32 *p = mod->locks; p < mod->locks_end; p++) {
			if (!*p)
				continue;
			const u8 *site = (const u8 *)p + *p;
			if (site >= text && site < text_end)
				return 1;
		}
	}
	return 0;
}

// Start-up patching of the core kernel, on the boot processor before any
// other runs.
void __init alternative_instructions(void)
{
	int3_selftest();
	stop_nmi();

	paravirt_set_cap();
	apply_paravirt(__parainstructions, __parainstructions_end);
	apply_alternatives(__alt_instructions, __alt_instructions_end);

	if (!noreplace_smp && (num_present_cpus() == 1 || setup_max_cpus <= 1)) {
		lock_prefixes_removed = true;
		alternatives_smp_module_add(nullptr, (char *)"core kernel", __smp_locks, __smp_locks_end,
					    _text, _etext);
	}
	// The table is needed only while prefixes may still have to come back.
	if (!lock_prefixes_removed || num_possible_cpus() == 1)
		free_reserved_area(__smp_locks, __smp_locks_end, POISON_FREE_INITMEM, "SMP alternatives");

	restart_nmi();
	alternatives_patched = 1;
	alt_reloc_selftest();
}
