// Costs of the attribute calls: uname, getrusage of the process, a
// prlimit64 read and a getpriority of the caller. Under -icount shift=0 the
// figures are instruction counts per call.
#include "../lib/u.h"
#include "../lib/bench.h"

namespace {

utsname_rec names;
rusage_rec usage;
rlimit64_rec limit;

void report(const char *what, u64 n, bool last)
{
	put(what);
	put(" ");
	put_num((long)n);
	put(last ? " instructions (best of 200 calls each)\n" : ", ");
}

} // namespace

int main(int, char **)
{
	u64 uname = best_of(200, [] { u_newuname(&names); });
	u64 rusage = best_of(200, [] { u_getrusage(0, &usage); });
	u64 prlimit = best_of(200, [] { u_prlimit64(0, RLIMIT_NOFILE, nullptr, &limit); });
	u64 prio = best_of(200, [] { u_getpriority(0, 0); });
	put("BENCH user.attrs: ");
	report("uname", uname, false);
	report("getrusage", rusage, false);
	report("prlimit64 read", prlimit, false);
	report("getpriority", prio, true);
	return 0;
}
