// epoll_wait returning one ready event: a pipe holding a byte, watched
// level-triggered, so every call finds it ready. Under -icount shift=0 the
// time-stamp counter counts instructions. poll of the same descriptor for
// comparison.
#include "../lib/u.h"
#include "../lib/bench.h"

int main(int, char **)
{
	int p[2];
	if (u_pipe2(p, 0))
		return 1;
	long ep = u_epoll_create1(0);
	CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_ADD, p[0], POLLIN, 1), 0);
	CHECK_EQ(u_write(p[1], "x", 1), 1);
	static epoll_event_rec ev;
	static long got;
	u64 wait = best_of(200, [&] { got = sys_int80(NR_epoll_wait, ep, (long)&ev, 1, 0); });
	CHECK_EQ(got, 1);
	static pollfd_rec r;
	r = {p[0], (short)POLLIN, 0};
	u64 poll1 = best_of(200, [&] { got = sys_int80(NR_poll, (long)&r, 1, 0); });
	CHECK_EQ(got, 1);
	put("BENCH user.epoll_wait: one ready event ");
	put_num((long)wait);
	put(" instructions; poll of one ready descriptor ");
	put_num((long)poll1);
	put(" instructions (best of 200 calls each)\n");
	return failures;
}
