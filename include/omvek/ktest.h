// In-kernel test suites. Test builds of kernbody link suites into a section;
// the runner runs them all after start-up and prints each failing check with
// file, line and expression, then "N passed, N failed".
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>

struct ktest {
	const char *suite;
	const char *name;
	bool failed;
	unsigned int checks;
};

struct ktest_case {
	const char *name;
	void (*run)(ktest *t);
};

struct ktest_suite {
	const char *name;
	const ktest_case *cases;
	unsigned int count;
};

// The suites the linker script gathers from ".ktest_suites".
extern const ktest_suite __start_ktest_suites[], __stop_ktest_suites[];

extern "C" {
void ktest_fail(ktest *t, const char *file, int line, const char *fmt, ...) __printf(4, 5);
// Runs every linked suite; returns the number of failed cases. Weak: only
// test builds link the runner.
int ktest_run_all(unsigned int *passed, unsigned int *failed) __weak;
// The sequence number the next kernel-log record will get, and how many
// records from mark on contain text: what a case logged.
u64 ktest_log_mark(void);
int ktest_log_count(u64 mark, const char *text);
}

static inline bool ktest_log_has(u64 mark, const char *text) { return ktest_log_count(mark, text) > 0; }

// A small deterministic generator (xorshift32), so that a failing random
// test can be replayed from its seed.
struct ktest_rng {
	u32 s;
	u32 next()
	{
		s ^= s << 13;
		s ^= s >> 17;
		s ^= s << 5;
		return s;
	}
	u32 below(u32 n) { return next() % n; }
};

#define KTEST_CASE(fn) {#fn, fn}

#define KTEST_SUITE(sname, ...) \
	static const ktest_case __ktest_cases_##sname[] = {__VA_ARGS__}; \
	static const ktest_suite __ktest_suite_##sname __used __section(".ktest_suites") \
		__aligned(4) = {#sname, __ktest_cases_##sname, ARRAY_SIZE(__ktest_cases_##sname)}

#define KEXPECT_TRUE(t, cond) ({ \
	(t)->checks++; \
	bool __ok = !!(cond); \
	if (!__ok) \
		ktest_fail(t, __FILE__, __LINE__, "expected %s", #cond); \
	__ok; \
})
#define KEXPECT_FALSE(t, cond) KEXPECT_TRUE(t, !(cond))

#define KEXPECT_EQ(t, a, b) ({ \
	(t)->checks++; \
	long long __a = (long long)(a), __b = (long long)(b); \
	bool __ok = __a == __b; \
	if (!__ok) \
		ktest_fail(t, __FILE__, __LINE__, "expected %s == %s (%lld vs %lld)", #a, #b, __a, __b); \
	__ok; \
})
#define KEXPECT_NE(t, a, b) KEXPECT_TRUE(t, (a) != (b))

#define KEXPECT_STREQ(t, a, b) ({ \
	(t)->checks++; \
	const char *__a = (a), *__b = (b); \
	bool __ok = __a && __b && !strcmp(__a, __b); \
	if (!__ok) \
		ktest_fail(t, __FILE__, __LINE__, "expected %s == %s (\"%s\" vs \"%s\")", #a, #b, \
			   __a ? __a : "(null)", __b ? __b : "(null)"); \
	__ok; \
})

// Stops the case at the first failure.
#define KASSERT_TRUE(t, cond) do { if (!KEXPECT_TRUE(t, cond)) return; } while (0)
#define KASSERT_EQ(t, a, b) do { if (!KEXPECT_EQ(t, a, b)) return; } while (0)
