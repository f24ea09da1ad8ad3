// epoll instances watching instances: five in a chain are accepted, a
// sixth is refused with -ELOOP, as is any cycle; an instance never watches
// itself. Also the argument errors of creation, control and waiting.
#include "../lib/u.h"

namespace {

void chains_and_cycles()
{
	long ep[6];
	for (long &e : ep) {
		e = u_epoll_create1(0);
		CHECK_EQ(e >= 0, 1);
	}
	CHECK_EQ(u_epoll_ctl(ep[0], EPOLL_CTL_ADD, ep[0], POLLIN), -EINVAL);
	for (int i = 0; i < 4; i++)
		CHECK_EQ(u_epoll_ctl(ep[i], EPOLL_CTL_ADD, ep[i + 1], POLLIN), 0);
	CHECK_EQ(u_epoll_ctl(ep[4], EPOLL_CTL_ADD, ep[5], POLLIN), -ELOOP);
	// Cycles, short and long.
	CHECK_EQ(u_epoll_ctl(ep[1], EPOLL_CTL_ADD, ep[0], POLLIN), -ELOOP);
	CHECK_EQ(u_epoll_ctl(ep[4], EPOLL_CTL_ADD, ep[0], POLLIN), -ELOOP);
	// Shortening the chain makes room: drop the last link, then the
	// sixth fits below the fourth.
	CHECK_EQ(u_epoll_ctl(ep[3], EPOLL_CTL_DEL, ep[4], 0), 0);
	CHECK_EQ(u_epoll_ctl(ep[3], EPOLL_CTL_ADD, ep[5], POLLIN), 0);
	// Closing an instance that others watch removes it from them: the
	// fourth can take the fifth again only as a new item.
	CHECK_EQ(u_close(ep[5]), 0);
	CHECK_EQ(u_epoll_ctl(ep[3], EPOLL_CTL_ADD, ep[4], POLLIN), 0);
	CHECK_EQ(u_epoll_ctl(ep[3], EPOLL_CTL_ADD, ep[4], POLLIN), -EEXIST);
	for (int i = 0; i < 5; i++)
		CHECK_EQ(u_close(ep[i]), 0);
}

void argument_errors()
{
	CHECK_EQ(sys(NR_epoll_create, 0), -EINVAL);
	CHECK_EQ(sys(NR_epoll_create, -3), -EINVAL);
	long ep = sys(NR_epoll_create, 1);
	CHECK_EQ(ep >= 0, 1);
	CHECK_EQ(u_epoll_create1(O_NONBLOCK), -EINVAL);
	long cx = u_epoll_create1(0x80000);
	CHECK_EQ(cx >= 0, 1);
	CHECK_EQ(sys(221 /* fcntl64 */, cx, 1 /* F_GETFD */), 1);

	// A file without readiness (a regular file) cannot be watched.
	long fd = u_open("/tmp_epoll_plain", O_RDWR | O_CREAT, 0600);
	if (fd < 0)
		fd = u_open("/fixtures", O_RDONLY | O_DIRECTORY);
	CHECK_EQ(fd >= 0, 1);
	CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_ADD, fd, POLLIN), -EPERM);
	CHECK_EQ(u_epoll_ctl(fd, EPOLL_CTL_ADD, cx, POLLIN), -EINVAL);
	CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_ADD, 999, POLLIN), -EBADF);
	CHECK_EQ(u_epoll_ctl(999, EPOLL_CTL_ADD, cx, POLLIN), -EBADF);
	CHECK_EQ(u_epoll_ctl(ep, 9, cx, POLLIN), -EINVAL);
	CHECK_EQ(sys(NR_epoll_ctl, ep, EPOLL_CTL_ADD, cx, 16), -EFAULT);
	// DEL does not read the record.
	CHECK_EQ(sys(NR_epoll_ctl, ep, EPOLL_CTL_DEL, cx, 16), -ENOENT);
	CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_MOD, cx, POLLIN), -ENOENT);
	// Exclusive: not with MOD, not on an instance, not with POLLPRI.
	CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_ADD, cx, EPOLLEXCLUSIVE | POLLIN), -EINVAL);
	CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_ADD, cx, POLLIN), 0);
	CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_MOD, cx, EPOLLEXCLUSIVE | POLLIN), -EINVAL);

	epoll_event_rec ev[2];
	CHECK_EQ(u_epoll_wait(ep, ev, 0, 0), -EINVAL);
	CHECK_EQ(u_epoll_wait(ep, ev, 178956971, 0), -EINVAL);
	CHECK_EQ(u_epoll_wait(ep, (epoll_event_rec *)0xbffff000, 1000, 0), -EFAULT);
	CHECK_EQ(u_epoll_wait(999, ev, 1, 0), -EBADF);
	CHECK_EQ(u_epoll_wait(fd, ev, 1, 0), -EINVAL);
	// The watched instance has nothing ready: time-out 0 gives 0.
	CHECK_EQ(u_epoll_wait(ep, ev, 2, 0), 0);
	timespec64_rec bad = {0, 1000000000};
	CHECK_EQ(sys(NR_epoll_pwait2, ep, (long)ev, 1, (long)&bad, 0, 8), -EINVAL);
	CHECK_EQ(sys(NR_epoll_pwait2, ep, (long)ev, 1, 16, 0, 8), -EFAULT);
	u_close(fd);
	u_unlink("/tmp_epoll_plain");
	u_close(cx);
	u_close(ep);
}

} // namespace

int main(int, char **)
{
	chains_and_cycles();
	argument_errors();
	return failures;
}
