// Closing watched files while other processes that share the descriptor
// table run epoll_wait and epoll_ctl on them, on four processors: the last
// reference of a watched file can then be dropped by epoll itself, with the
// instance's mutex held, and the release that follows must not wait for that
// mutex. Every worker must finish within the deadline, and afterwards the
// instance watches nothing.
#include "../lib/u.h"

namespace {

enum : ulong { CLONE_FILES = 0x400 };
constexpr int rounds = 1500;
constexpr long deadline_ms = 60000;

long ep;

// Read ends of pipes that always hold a byte.
constexpr int nr_ready = 8;
int ready[nr_ready];

// Keeps a ring of watched inner instances (each watching the ready pipes)
// and watched pipes, replacing the oldest each round. Polling an inner
// instance takes a while, and whatever the waiter holds when its processor
// is switched away is soon closed by a closer.
int closer(int)
{
	constexpr int ring = 12;
	long inners[ring], pipes[ring][2];
	for (int k = 0; k < ring; k++)
		inners[k] = pipes[k][0] = pipes[k][1] = -1;
	for (int i = 0; i < rounds; i++) {
		int k = i % ring;
		if (inners[k] >= 0) {
			u_close(inners[k]);
			u_close(pipes[k][0]);
			u_close(pipes[k][1]);
		}
		long inner = u_epoll_create1(0);
		int p[2];
		if (inner < 0 || u_pipe2(p, 0))
			return 1;
		for (int fd : ready)
			(void)u_epoll_ctl(inner, EPOLL_CTL_ADD, fd, POLLIN);
		(void)u_epoll_ctl(ep, EPOLL_CTL_ADD, inner, POLLIN, (u64)inner);
		(void)u_write(p[1], "x", 1);
		(void)u_epoll_ctl(ep, EPOLL_CTL_ADD, p[0], POLLIN, (u64)p[0]);
		inners[k] = inner;
		pipes[k][0] = p[0];
		pipes[k][1] = p[1];
	}
	for (int k = 0; k < ring; k++) {
		u_close(inners[k]);
		u_close(pipes[k][0]);
		u_close(pipes[k][1]);
	}
	return 0;
}

// Collects events, which polls every ready item.
int waiter(int)
{
	epoll_event_rec evs[16];
	for (int i = 0; i < rounds * 2; i++)
		if (u_epoll_wait(ep, evs, 16, 0) < 0)
			return 1;
	return 0;
}

// Changes and removes whatever descriptors are watched now, and changes
// the items of whatever inner instances are open: that holds their mutex,
// so the waiter polling one sleeps with its reference taken while the
// closers run.
int controller(int)
{
	for (int i = 0; i < rounds; i++)
		for (long fd = 3; fd < 128; fd++) {
			(void)u_epoll_ctl(ep, (i + fd) & 1 ? EPOLL_CTL_MOD : EPOLL_CTL_DEL, fd,
					  POLLIN | POLLOUT);
			(void)u_epoll_ctl(fd, EPOLL_CTL_MOD, ready[(i + fd) % nr_ready], POLLIN);
		}
	return 0;
}

long wait_deadline(long pid, long ms)
{
	for (long waited = 0; waited <= ms; waited += 20) {
		int status = 0;
		long r = wait4(pid, &status, WNOHANG);
		if (r == pid)
			return status;
		if (r < 0)
			return -1;
		nanosleep_ms(20);
	}
	return -1;
}

} // namespace

int main(int, char **)
{
	ep = u_epoll_create1(0);
	CHECK_EQ(ep >= 0, 1);
	if (ep < 0)
		return failures;
	for (int &fd : ready) {
		int p[2];
		CHECK_EQ(u_pipe2(p, 0), 0);
		CHECK_EQ(u_write(p[1], "x", 1), 1);
		fd = p[0];
	}
	int (*const workers[])(int) = {closer, closer, waiter, controller};
	long pids[4];
	for (int i = 0; i < 4; i++) {
		pids[i] = u_clone_process(CLONE_FILES);
		if (pids[i] == 0)
			exit(workers[i](i));
		CHECK_EQ(pids[i] > 0, 1);
	}
	for (long pid : pids) {
		long status = wait_deadline(pid, deadline_ms);
		if (status < 0) {
			put("epoll_close_stress: a worker did not finish\n");
			failures++;
		} else {
			CHECK_EQ(status, 0);
		}
	}
	if (failures)
		return failures;
	// Every watched file was closed: no item is left to report.
	epoll_event_rec evs[4];
	CHECK_EQ(u_epoll_wait(ep, evs, 4, 0), 0);
	// And the instance still works.
	int p[2];
	CHECK_EQ(u_pipe2(p, 0), 0);
	CHECK_EQ(u_write(p[1], "x", 1), 1);
	CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_ADD, p[0], POLLIN), 0);
	CHECK_EQ(u_epoll_wait(ep, evs, 4, 0), 1);
	CHECK_EQ(u_close(p[0]), 0);
	CHECK_EQ(u_close(p[1]), 0);
	CHECK_EQ(u_epoll_wait(ep, evs, 4, 0), 0);
	u_close(ep);
	return failures;
}
