// Code that start-up rewrites once the processor is known: alternative
// instruction sequences chosen by a capability bit, and the lock prefixes a
// single-processor machine can do without.
//
// An alternative site assembles the original instructions padded with 0x90
// bytes up to the longer of the two sequences (start-up patching turns the
// padding into proper NOPs); the replacement goes to .altinstr_replacement,
// which is start-up memory, and a 14-byte entry in .altinstructions ties
// the two together: self-relative offsets of site and replacement, the
// feature number, the flags and both lengths.
//
// LOCK_PREFIX records the address of its lock byte, as an offset relative
// to its own slot, in .smp_locks. The compiler's __atomic builtins emit
// their lock prefixes without such a record, so those prefixes simply stay
// on a single-processor machine: correct, only slightly slower.
#pragma once

// Entry flag: patch when the feature is absent.
#define ALT_FLAG_NOT 0x0001
// A feature argument may carry flags in its upper half: ALT_NOT(cap_x)
// patches when cap_x is missing.
#define ALT_FLAGS_SHIFT 16
#define ALT_NOT(feature) ((ALT_FLAG_NOT << ALT_FLAGS_SHIFT) | (feature))

#ifdef __ASSEMBLY__

#include <asm/cpufeatures.h>

// Assembler names for the capability numbers: .Lcap_<name> is cap_<name>.
// Local symbols, so nothing reaches the object's symbol table.
#define ALT_ASM_CAP_SET(w, b, id, name) .set .Lcap_##id, (w) * 32 + (b);
X86_CAP_LIST(ALT_ASM_CAP_SET)
#undef ALT_ASM_CAP_SET

// Records the lock prefix that follows (write "LOCK_PREFIX lock incl ...").
.macro LOCK_PREFIX_HERE
	.pushsection .smp_locks, "a"
	.balign 4
	.long 671f - .
	.popsection
671:
.endm

// ALTERNATIVE "original", "replacement", feature: the quoted arguments may
// hold several instructions separated by ";".
.macro ALTERNATIVE oldinstr, newinstr, ft_flags
140:
	\oldinstr
141:
	.skip -(((144f - 143f) - (141b - 140b)) > 0) * ((144f - 143f) - (141b - 140b)), 0x90
142:
	.pushsection .altinstructions, "a"
	.long 140b - .
	.long 143f - .
	.word (\ft_flags) & 0xffff
	.word ((\ft_flags) >> 16) & 0xffff
	.byte 142b - 140b
	.byte 144f - 143f
	.popsection
	.pushsection .altinstr_replacement, "ax"
143:
	\newinstr
144:
	.popsection
.endm

#else // !__ASSEMBLY__

#define LOCK_PREFIX_HERE \
	".pushsection .smp_locks,\"a\"\n\t" \
	".balign 4\n\t" \
	".long 671f - .\n\t" \
	".popsection\n" \
	"671:"

// Put in front of a hand-written locked instruction: LOCK_PREFIX "orl ...".
#define LOCK_PREFIX LOCK_PREFIX_HERE "\n\tlock "

// The pieces of a site. GAS answers -1 for a true comparison, hence the
// negations: "-(x > 0) * x" is max(x, 0), and ALT_MAX picks the larger of
// two lengths without branching.
#define ALT_RLEN(n) "(665" #n "f - 664" #n "f)"
#define ALT_SLEN "(662b - 661b)"
#define ALT_MAX(a, b) "((" a ") ^ (((" a ") ^ (" b ")) & -(-((" a ") < (" b ")))))"

#define ALT_OLDINSTR(oldinstr, rlen) \
	"661:\n\t" oldinstr "\n662:\n\t" \
	".skip -((" rlen " - " ALT_SLEN ") > 0) * (" rlen " - " ALT_SLEN "), 0x90\n" \
	"663:\n\t"

#define ALT_ENTRY(ft_flags, n) \
	".long 661b - .\n\t" \
	".long 664" #n "f - .\n\t" \
	".word (" ft_flags ") & 0xffff\n\t" \
	".word ((" ft_flags ") >> 16) & 0xffff\n\t" \
	".byte 663b - 661b\n\t" \
	".byte " ALT_RLEN(n) "\n\t"

#define ALT_REPLACEMENT(newinstr, n) "664" #n ":\n\t" newinstr "\n665" #n ":\n\t"

// ft_flags is an assembler expression in a string: a number in top-level
// asm, or "%c[operand]" for an "i" operand (the wrappers below).
#define ALTERNATIVE(oldinstr, newinstr, ft_flags) \
	ALT_OLDINSTR(oldinstr, ALT_RLEN(1)) \
	".pushsection .altinstructions,\"a\"\n\t" \
	ALT_ENTRY(ft_flags, 1) \
	".popsection\n\t" \
	".pushsection .altinstr_replacement,\"ax\"\n" \
	ALT_REPLACEMENT(newinstr, 1) \
	".popsection\n"

// Two replacements for one site; the entries are applied in order, so the
// second wins when both features test true.
#define ALTERNATIVE_2(oldinstr, newinstr1, ft_flags1, newinstr2, ft_flags2) \
	ALT_OLDINSTR(oldinstr, ALT_MAX(ALT_RLEN(1), ALT_RLEN(2))) \
	".pushsection .altinstructions,\"a\"\n\t" \
	ALT_ENTRY(ft_flags1, 1) \
	ALT_ENTRY(ft_flags2, 2) \
	".popsection\n\t" \
	".pushsection .altinstr_replacement,\"ax\"\n" \
	ALT_REPLACEMENT(newinstr1, 1) \
	ALT_REPLACEMENT(newinstr2, 2) \
	".popsection\n"

// Inline-asm forms. The feature (with ALT_NOT when wanted) travels as the
// last, named operand, so the caller's operands keep their numbers; being
// extended asm, register names are written "%%eax". `output` is one operand.
#define ALT_FT_OPERAND(name, ft) [name] "i"((unsigned int)(ft))

#define alternative(oldinstr, newinstr, ft_flags) \
	__asm__ __volatile__(ALTERNATIVE(oldinstr, newinstr, "%c[alt_ft]") \
			     : : ALT_FT_OPERAND(alt_ft, ft_flags) : "memory")

#define alternative_2(oldinstr, newinstr1, ft_flags1, newinstr2, ft_flags2) \
	__asm__ __volatile__(ALTERNATIVE_2(oldinstr, newinstr1, "%c[alt_ft1]", newinstr2, "%c[alt_ft2]") \
			     : : ALT_FT_OPERAND(alt_ft1, ft_flags1), ALT_FT_OPERAND(alt_ft2, ft_flags2) \
			     : "memory")

#define alternative_input(oldinstr, newinstr, ft_flags, ...) \
	__asm__ __volatile__(ALTERNATIVE(oldinstr, newinstr, "%c[alt_ft]") \
			     : : __VA_ARGS__ __VA_OPT__(,) ALT_FT_OPERAND(alt_ft, ft_flags))

#define alternative_io(oldinstr, newinstr, ft_flags, output, ...) \
	__asm__ __volatile__(ALTERNATIVE(oldinstr, newinstr, "%c[alt_ft]") \
			     : output : __VA_ARGS__ __VA_OPT__(,) ALT_FT_OPERAND(alt_ft, ft_flags))

#define alternative_io_2(oldinstr, newinstr1, ft_flags1, newinstr2, ft_flags2, output, ...) \
	__asm__ __volatile__(ALTERNATIVE_2(oldinstr, newinstr1, "%c[alt_ft1]", newinstr2, "%c[alt_ft2]") \
			     : output \
			     : __VA_ARGS__ __VA_OPT__(,) ALT_FT_OPERAND(alt_ft1, ft_flags1), \
			       ALT_FT_OPERAND(alt_ft2, ft_flags2))

// The paravirtual layer's side of start-up patching: the capability bits
// that select its variants, and the code for one site of patch type `type`
// written into buf (at most len bytes); returns the bytes used.
void paravirt_set_cap(void);
unsigned int paravirt_patch(unsigned char type, void *buf, unsigned long addr, unsigned int len);

#endif // __ASSEMBLY__
