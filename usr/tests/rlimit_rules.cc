// Resource limits: the pair rules, the open-file ceiling, privilege for
// raising a hard limit, the 64-bit and old forms, another process's
// limits, and a lowered limit that the open path enforces.
#include "../lib/u.h"

namespace {

constexpr ulong inf = ~0ul;

void pair_rules()
{
	rlimit_rec r = {};
	CHECK_EQ(u_getrlimit(RLIMIT_STACK, &r), 0);
	CHECK_EQ(r.cur <= r.max, 1);
	// A table of bad requests: soft above hard, an unknown resource, and
	// a hard open-file value above the ceiling (refused even for root).
	struct {
		int res;
		rlimit_rec value;
		long err;
	} bad[] = {
		{RLIMIT_DATA, {200, 100}, -EINVAL},
		{16, {1, 1}, -EINVAL},
		{RLIMIT_NOFILE, {10, 2000000}, -EPERM},
	};
	for (auto &b : bad)
		CHECK_EQ(u_setrlimit(b.res, &b.value), b.err);
	CHECK_EQ(u_getrlimit(16, &r), -EINVAL);
	CHECK_EQ(u_getrlimit(RLIMIT_DATA, (rlimit_rec *)0xc0001000), -EFAULT);
	CHECK_EQ(u_setrlimit(RLIMIT_DATA, (rlimit_rec *)0), -EFAULT);
	// The ceiling itself is accepted.
	rlimit_rec nofile = {64, 1048576};
	CHECK_EQ(u_setrlimit(RLIMIT_NOFILE, &nofile), 0);
	CHECK_EQ(u_getrlimit(RLIMIT_NOFILE, &r), 0);
	CHECK_EQ(r.cur, 64);
	CHECK_EQ(r.max, 1048576);
}

// In a child without privilege: lowering the hard limit works once, raising
// it back is refused; the soft value moves freely below the hard one.
int unprivileged_hard_limit(ulong)
{
	rlimit_rec r = {1000, 2000};
	CHECK_EQ(u_setrlimit(RLIMIT_DATA, &r), 0);
	CHECK_EQ(u_become(1000), 0);
	r = {500, 1500};
	CHECK_EQ(u_setrlimit(RLIMIT_DATA, &r), 0);
	r = {500, 2000};
	CHECK_EQ(u_setrlimit(RLIMIT_DATA, &r), -EPERM);
	r = {1500, 1500};
	CHECK_EQ(u_setrlimit(RLIMIT_DATA, &r), 0);
	rlimit_rec got = {};
	CHECK_EQ(u_getrlimit(RLIMIT_DATA, &got), 0);
	CHECK_EQ(got.cur, 1500);
	CHECK_EQ(got.max, 1500);
	return failures;
}

void sixty_four_bit_and_old_forms()
{
	// 2^32 and above mean infinity; infinity reads back as all 64 bits.
	rlimit64_rec n = {1ull << 32, ~0ull}, o = {};
	CHECK_EQ(u_prlimit64(0, RLIMIT_CPU, &n, &o), 0);
	CHECK_EQ(u_prlimit64(0, RLIMIT_CPU, nullptr, &o), 0);
	CHECK_EQ(o.cur == ~0ull, 1);
	CHECK_EQ(o.max == ~0ull, 1);
	rlimit_rec r = {};
	CHECK_EQ(u_getrlimit(RLIMIT_CPU, &r), 0);
	CHECK_EQ(r.cur, inf);
	// The old call clips to the largest signed value.
	CHECK_EQ(sys(NR_old_getrlimit, RLIMIT_CPU, (long)&r), 0);
	CHECK_EQ(r.cur, 0x7fffffff);
	CHECK_EQ(r.max, 0x7fffffff);
	// Finite values pass unchanged; the old pair comes back in the same call.
	n = {4000, 5000};
	CHECK_EQ(u_prlimit64(0, RLIMIT_DATA, &n, nullptr), 0);
	rlimit64_rec n2 = {3000, 5000};
	CHECK_EQ(u_prlimit64(0, RLIMIT_DATA, &n2, &o), 0);
	CHECK_EQ((long)o.cur, 4000);
	CHECK_EQ((long)o.max, 5000);
	CHECK_EQ(u_prlimit64(0, 16, nullptr, &o), -EINVAL);
	CHECK_EQ(u_prlimit64(0x7ffffff0, RLIMIT_DATA, nullptr, &o), -ESRCH);
	rlimit64_rec back = {inf, inf};
	CHECK_EQ(u_prlimit64(0, RLIMIT_DATA, &back, nullptr), 0);
}

// Another process: its owner (same real ids) and root may read and set
// its limits; a different user may not.
void other_process()
{
	long child = fork();
	if (child == 0) {
		CHECK_EQ(u_become(1000), 0);
		for (;;)
			sys_int80(NR_pause);
	}
	nanosleep_ms(20);
	rlimit64_rec n = {77, 88}, o = {};
	CHECK_EQ(u_prlimit64(child, RLIMIT_DATA, &n, nullptr), 0);
	CHECK_EQ(u_prlimit64(child, RLIMIT_DATA, nullptr, &o), 0);
	CHECK_EQ((long)o.cur, 77);
	long probe = fork();
	if (probe == 0) {
		u_become(2000);
		rlimit64_rec p = {};
		exit(u_prlimit64(child, RLIMIT_DATA, nullptr, &p) == -EPERM ? 0 : 1);
	}
	CHECK_EQ(wait_for(probe), exited_with(0));
	long same = fork();
	if (same == 0) {
		u_become(1000);
		rlimit64_rec p = {};
		long r = u_prlimit64(child, RLIMIT_DATA, nullptr, &p);
		exit(r == 0 && p.cur == 77 ? 0 : 1);
	}
	CHECK_EQ(wait_for(same), exited_with(0));
	CHECK_EQ(kill(child, SIGKILL), 0);
	CHECK_EQ(wait_for(child), killed_by(SIGKILL));
}

// The open-file limits every process starts with: 1024, and up to 4096 by
// its own choice. Without privilege a program lowers the soft limit and
// keeps the hard one (what a shell's "ulimit -n 10" asks), cannot open an
// eleventh file then, and may go back up to the hard limit but not beyond.
int initial_open_file_limits(ulong)
{
	rlimit_rec r = {};
	CHECK_EQ(u_getrlimit(RLIMIT_NOFILE, &r), 0);
	CHECK_EQ(r.cur, 1024);
	CHECK_EQ(r.max, 4096);
	CHECK_EQ(u_become(1000), 0);
	rlimit64_rec ten = {10, r.max};
	CHECK_EQ(u_prlimit64(0, RLIMIT_NOFILE, &ten, nullptr), 0);
	long last = 0;
	for (int i = 0; i < 16; i++) {
		last = u_open("/", O_RDONLY | O_DIRECTORY);
		if (last < 0)
			break;
		CHECK_EQ(last < 10, 1);
	}
	CHECK_EQ(last, -EMFILE);
	struct {
		rlimit64_rec value;
		long err;
	} changes[] = {
		{{4096, 4096}, 0},
		{{4096, 4097}, -EPERM},
		{{10, ~0ull}, -EPERM},
		{{64, 2048}, 0},
		{{64, 4096}, -EPERM},
	};
	for (auto &c : changes)
		CHECK_EQ(u_prlimit64(0, RLIMIT_NOFILE, &c.value, nullptr), c.err);
	return failures;
}

// A soft open-file limit of 5 leaves descriptors 0-4: the next open fails.
int open_file_limit(ulong)
{
	rlimit_rec r = {5, 1024};
	CHECK_EQ(u_setrlimit(RLIMIT_NOFILE, &r), 0);
	long fds[8];
	int opened = 0;
	long last = 0;
	for (int i = 0; i < 8; i++) {
		last = u_open("/", O_RDONLY | O_DIRECTORY);
		if (last < 0)
			break;
		fds[opened++] = last;
	}
	CHECK_EQ(last, -EMFILE);
	for (int i = 0; i < opened; i++)
		CHECK_EQ(fds[i] < 5, 1);
	return failures;
}

} // namespace

int main(int, char **)
{
	CHECK_EQ(in_child(initial_open_file_limits, 0), exited_with(0));
	pair_rules();
	CHECK_EQ(in_child(unprivileged_hard_limit, 0), exited_with(0));
	sixty_four_bit_and_old_forms();
	other_process();
	CHECK_EQ(in_child(open_file_limit, 0), exited_with(0));
	return failures;
}
