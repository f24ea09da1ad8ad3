// The cost of execve from user mode: the program execs its own copy (a
// small static program) again and again, handing on through its arguments
// the time-stamp counter read just before the call; the new image reads
// the counter at the start of main. Under -icount shift=0 the counter
// counts instructions. Prints the best of 20 as a BENCH line.
#include "../lib/u.h"
#include "../lib/bench.h"
#include "../lib/exec_util.h"

namespace {

constexpr int rounds = 20;

u64 parse(const char *s)
{
	u64 v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (u64)(*s++ - '0');
	return v;
}

void format(char *out, u64 v)
{
	char buf[24];
	int n = 0;
	do {
		buf[n++] = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	while (n)
		*out++ = buf[--n];
	*out = 0;
}

// argv: name, round, best so far, counter before the call.
long exec_round(u64 round, u64 best)
{
	static char r[24], b[24], t[24];
	format(r, round);
	format(b, best);
	const char *const args[] = {"bench_exec", r, b, t, nullptr};
	format(t, rdtsc());
	return exec_util::execve("/bench_exec/self", args, args + 4);
}

} // namespace

int main(int argc, char **argv)
{
	u64 now = rdtsc();
	if (argc == 1) {
		exec_util::make_dir("/bench_exec");
		long err = exec_util::write_self("/bench_exec/self");
		if (err)
			return 100 + (int)-err;
		return 100 + (int)-exec_round(0, ~0ull >> 1);
	}
	if (argc != 4)
		return 99;
	u64 round = parse(argv[1]), best = parse(argv[2]), d = now - parse(argv[3]);
	if (round > 0 && d < best)
		best = d; // round 0 warms the page cache and the allocator
	if (round < rounds)
		return 100 + (int)-exec_round(round + 1, best);
	put("BENCH user.execve: ");
	put_num((long)best);
	put(" instructions from execve of a small static program to its main (best of ");
	put_num(rounds);
	put(")\n");
	return 0;
}
