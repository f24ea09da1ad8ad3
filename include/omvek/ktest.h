// In-kernel test suites. Test builds of kernbody link suites into a section;
// the runner runs them all after start-up and prints each failing check with
// file, line and expression, then "N passed, N failed".
//
// A case passes when it made at least one check and none failed; a case
// that made no check fails. A benchmark (KTEST_BENCH) reports its figures
// through ktest_bench_report and counts as neither passed nor failed unless
// one of its checks fails. A case that does not apply to the boot it runs
// in (a path the command line or the firmware did not take) says so with
// KTEST_SKIP and counts as skipped. Cases that change shared state (free
// lists, global options, hooks, patched text) undo the change from a
// destructor - a fixture object or ktest_restore - so that an assertion
// leaving the case early fails that case alone.
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>

struct ktest {
	const char *suite;
	const char *name;
	bool failed;
	unsigned int checks;
	const char *skipped;	// why the case does not apply to this boot
};

struct ktest_case {
	const char *name;
	void (*run)(ktest *t);
	bool bench;
};

struct ktest_suite {
	const char *name;
	const ktest_case *cases;
	unsigned int count;
};

// The suites the linker script gathers from ".ktest_suites".
extern const ktest_suite __start_ktest_suites[], __stop_ktest_suites[];

void ktest_fail(ktest *t, const char *file, int line, const char *fmt, ...) __printf(4, 5);
// Marks the case as not applying to this boot; KTEST_SKIP also leaves it.
void ktest_skip(ktest *t, const char *why);
// Prints one figure of a benchmark as "BENCH suite.case: text"; under
// QEMU's -icount shift=0 the time stamp counter counts instructions.
void ktest_bench_report(ktest *t, const char *fmt, ...) __printf(2, 3);
// Runs every linked suite; returns the number of failed cases. Weak: only
// test builds link the runner.
int ktest_run_all(unsigned int *passed, unsigned int *failed) __weak;
// Completes the releases of the files whose last reference the case
// dropped: those deferred to the running task's return to user mode and
// those on the workqueue's list.
void ktest_flush_fput(void);
// The sequence number the next kernel-log record will get, and how many
// records from mark on contain text: what a case logged.
u64 ktest_log_mark(void);
int ktest_log_count(u64 mark, const char *text);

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

template <typename T> struct ktest_identity { using type = T; };

// Puts a value back on every exit from the scope that made the guard; the
// two-argument form also sets a new value for the scope.
template <typename T>
struct ktest_restore {
	T *var;
	T saved;
	explicit ktest_restore(T *v) : var(v), saved(*v) {}
	ktest_restore(T *v, typename ktest_identity<T>::type value) : var(v), saved(*v) { *v = value; }
	~ktest_restore() { *var = saved; }
	ktest_restore(const ktest_restore &) = delete;
	ktest_restore &operator=(const ktest_restore &) = delete;
};

#define KTEST_CASE(fn) {#fn, fn, false}
#define KTEST_BENCH(fn) {#fn, fn, true}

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

#define KTEST_SKIP(t, why) do { ktest_skip(t, why); return; } while (0)

// Stops the case at the first failure.
#define KASSERT_TRUE(t, cond) do { if (!KEXPECT_TRUE(t, cond)) return; } while (0)
#define KASSERT_EQ(t, a, b) do { if (!KEXPECT_EQ(t, a, b)) return; } while (0)
