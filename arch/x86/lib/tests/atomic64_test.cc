#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include <omvek/types.h>
#include <asm/atomic64_32.h>

static_assert(sizeof(atomic64_t) == 8 && alignof(atomic64_t) == 8);

namespace {

// Values whose halves exercise carries and borrows between the words.
const s64 interesting[] = {
	0, 1, -1, 0xffffffffll, 0x100000000ll, -0x100000000ll, 0x7fffffffffffffffll,
	(s64)0x8000000000000000ull, 0x12345678ffffffffll, -2,
};

// A register image around one call of a routine: in, out, and the routine.
struct call_block {
	u32 ebx, esi, edi, ebp;
	u32 out_ebx, out_esi, out_edi, out_ebp;
	void (*fn)(void);
};

// Calls fn with EBX, ESI, EDI and EBP from the block, EDX:EAX zero and ECX
// as given, and records the four registers and ECX afterwards.
u32 call_with_registers(call_block *blk, u32 ecx)
{
	__asm__ __volatile__("pushl %%ebp\n\t"
			     "pushl %%eax\n\t"
			     "movl 0(%%eax), %%ebx\n\t"
			     "movl 4(%%eax), %%esi\n\t"
			     "movl 8(%%eax), %%edi\n\t"
			     "movl 12(%%eax), %%ebp\n\t"
			     "pushl 32(%%eax)\n\t"
			     "xorl %%eax, %%eax\n\t"
			     "xorl %%edx, %%edx\n\t"
			     "call *(%%esp)\n\t"
			     "addl $4, %%esp\n\t"
			     "xchgl %%ebp, (%%esp)\n\t"
			     "movl %%ebx, 16(%%ebp)\n\t"
			     "movl %%esi, 20(%%ebp)\n\t"
			     "movl %%edi, 24(%%ebp)\n\t"
			     "popl 28(%%ebp)\n\t"
			     "popl %%ebp\n\t"
			     : "+a"(blk), "+c"(ecx)
			     :
			     : "ebx", "edx", "esi", "edi", "memory", "cc");
	return ecx;
}

} // namespace

TEST(atomic64, read_set_xchg_keep_both_halves)
{
	atomic64_t v = ATOMIC64_INIT(0);
	for (s64 x : interesting) {
		atomic64_set(&v, x);
		EXPECT_EQ(x, v.counter);
		EXPECT_EQ(x, atomic64_read(&v));
		EXPECT_EQ(x, atomic64_xchg(&v, ~x));
		EXPECT_EQ(~x, atomic64_read(&v));
	}
	// A read whose guess happens to match writes back the same value.
	atomic64_set(&v, 0);
	EXPECT_EQ(0, atomic64_read(&v));
	EXPECT_EQ(0, v.counter);
}

// Every arithmetic operation against 64-bit arithmetic, over values whose
// low words carry or borrow into the high words.
TEST(atomic64, arithmetic_matches_model)
{
	atomic64_t v;
	for (s64 a : interesting) {
		for (s64 b : interesting) {
			atomic64_set(&v, a);
			EXPECT_EQ((s64)((u64)a + (u64)b), atomic64_add_return(b, &v));
			EXPECT_EQ((s64)((u64)a + (u64)b), v.counter);
			atomic64_set(&v, a);
			EXPECT_EQ((s64)((u64)a - (u64)b), atomic64_sub_return(b, &v));
			atomic64_set(&v, a);
			EXPECT_EQ(a, atomic64_fetch_add(b, &v));
			atomic64_set(&v, a);
			EXPECT_EQ(a, atomic64_fetch_and(b, &v));
			EXPECT_EQ(a & b, v.counter);
			atomic64_set(&v, a);
			atomic64_or(b, &v);
			EXPECT_EQ(a | b, v.counter);
			atomic64_set(&v, a);
			atomic64_xor(b, &v);
			EXPECT_EQ(a ^ b, v.counter);
		}
		atomic64_set(&v, a);
		EXPECT_EQ((s64)((u64)a + 1), atomic64_inc_return(&v));
		EXPECT_EQ((s64)((u64)a + 1), v.counter);
		atomic64_set(&v, a);
		EXPECT_EQ((s64)((u64)a - 1), atomic64_dec_return(&v));
		EXPECT_EQ((s64)((u64)a - 1), v.counter);
	}
}

TEST(atomic64, conditional_operations)
{
	atomic64_t v;
	static const struct {
		s64 start;
		s64 ret;
		s64 stored;
	} dec_cases[] = {
		{0, -1, 0},
		{1, 0, 0},
		{0x100000000ll, 0xffffffffll, 0xffffffffll},
		{-5, -6, -5},
	};
	for (const auto &c : dec_cases) {
		atomic64_set(&v, c.start);
		EXPECT_EQ(c.ret, atomic64_dec_if_positive(&v)) << c.start;
		EXPECT_EQ(c.stored, v.counter) << c.start;
	}

	// add_unless compares both halves of the forbidden value.
	static const struct {
		s64 start, add, unless;
		bool added;
	} unless_cases[] = {
		{5, 3, 5, false},
		{5, 3, 6, true},
		{0x100000005ll, 3, 5, true},
		{5, 3, 0x100000005ll, true},
		{0x100000005ll, -0x100000006ll, 0x100000005ll, false},
		{-1, 1, 0xffffffffll, true},
	};
	for (const auto &c : unless_cases) {
		atomic64_set(&v, c.start);
		EXPECT_EQ(c.added, atomic64_add_unless(&v, c.add, c.unless)) << c.start << " " << c.unless;
		EXPECT_EQ(c.added ? (s64)((u64)c.start + (u64)c.add) : c.start, v.counter);
	}

	static const struct {
		s64 start;
		bool added;
	} nz_cases[] = {{0, false}, {1, true}, {0x100000000ll, true}, {-1, true}};
	for (const auto &c : nz_cases) {
		atomic64_set(&v, c.start);
		EXPECT_EQ(c.added, atomic64_inc_not_zero(&v)) << c.start;
		EXPECT_EQ(c.added ? c.start + 1 : c.start, v.counter);
	}
}

TEST(atomic64, cmpxchg_compares_both_halves)
{
	atomic64_t v;
	atomic64_set(&v, 0x100000001ll);
	EXPECT_EQ(0x100000001ll, atomic64_cmpxchg(&v, 1, 7));
	EXPECT_EQ(0x100000001ll, v.counter);
	EXPECT_EQ(0x100000001ll, atomic64_cmpxchg(&v, 0x100000001ll, -7));
	EXPECT_EQ(-7, v.counter);
	s64 expected = 3;
	EXPECT_FALSE(atomic64_try_cmpxchg(&v, &expected, 9));
	EXPECT_EQ(-7, expected);
	EXPECT_TRUE(atomic64_try_cmpxchg(&v, &expected, 9));
	EXPECT_EQ(9, v.counter);
}

// The routines run with values in fixed registers; every register they do
// not return in must come back unchanged.
TEST(atomic64, routines_preserve_registers)
{
	static atomic64_t v = ATOMIC64_INIT(0x1234);
	static const struct {
		const char *name;
		void (*fn)(void);
		bool pointer_in_ecx; // else in ESI
		bool ecx_is_output;
	} routines[] = {
		{"read", atomic64_read_cx8, true, false},
		{"add_return", atomic64_add_return_cx8, true, true},
		{"sub_return", atomic64_sub_return_cx8, true, true},
		{"set", atomic64_set_cx8, false, false},
		{"xchg", atomic64_xchg_cx8, false, false},
		{"inc_return", atomic64_inc_return_cx8, false, false},
		{"dec_return", atomic64_dec_return_cx8, false, false},
		{"dec_if_positive", atomic64_dec_if_positive_cx8, false, false},
		{"add_unless", atomic64_add_unless_cx8, false, false},
		{"inc_not_zero", atomic64_inc_not_zero_cx8, false, false},
	};
	for (const auto &r : routines) {
		call_block blk = {0x11111111, (u32)&v, 0x33333333, 0x44444444, 0, 0, 0, 0, r.fn};
		u32 ecx_in = r.pointer_in_ecx ? (u32)&v : 0x22222222;
		u32 ecx_out = call_with_registers(&blk, ecx_in);
		EXPECT_EQ(0x11111111u, blk.out_ebx) << r.name;
		EXPECT_EQ((u32)&v, blk.out_esi) << r.name;
		EXPECT_EQ(0x33333333u, blk.out_edi) << r.name;
		EXPECT_EQ(0x44444444u, blk.out_ebp) << r.name;
		if (!r.ecx_is_output) {
			EXPECT_EQ(ecx_in, ecx_out) << r.name;
		}
		atomic64_set(&v, 0x1234);
	}
}
