// epoll on pipes: level-triggered items are reported again, edge-triggered
// ones only after new readiness, one-shot ones never until re-armed; with
// maxevents 1 two ready items alternate; a sleeping epoll_wait is woken by a
// forked writer; 1,000 watched descriptors; a descriptor closed while a
// duplicate keeps the file open stays watched; an instance watching an
// instance sees it become ready.
#include "../lib/u.h"

namespace {

constexpr long long MS = 1000000;

void level_edge_oneshot()
{
	int lv[2], et[2], os[2];
	CHECK_EQ(u_pipe2(lv, 0) | u_pipe2(et, 0) | u_pipe2(os, 0), 0);
	long ep = u_epoll_create1(0);
	CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_ADD, lv[0], POLLIN, 1), 0);
	CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_ADD, et[0], POLLIN | EPOLLET, 2), 0);
	CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_ADD, os[0], POLLIN | EPOLLONESHOT, 3), 0);
	epoll_event_rec ev[4];
	CHECK_EQ(u_epoll_wait(ep, ev, 4, 0), 0);
	int *all[3] = {lv, et, os};
	for (int *p : all)
		CHECK_EQ(u_write(p[1], "ab", 2), 2);
	CHECK_EQ(u_epoll_wait(ep, ev, 4, 0), 3);
	// Reported in the order they became ready, with the caller's data.
	CHECK_EQ((long)ev[0].data, 1);
	CHECK_EQ((long)ev[1].data, 2);
	CHECK_EQ((long)ev[2].data, 3);
	CHECK_EQ(ev[0].events, POLLIN);
	// Nothing was read: only the level-triggered item comes again.
	CHECK_EQ(u_epoll_wait(ep, ev, 4, 0), 1);
	CHECK_EQ((long)ev[0].data, 1);
	// New data: the edge-triggered item fires once more, the one-shot
	// item stays disarmed.
	CHECK_EQ(u_write(et[1], "c", 1), 1);
	CHECK_EQ(u_write(os[1], "c", 1), 1);
	CHECK_EQ(u_epoll_wait(ep, ev, 4, 0), 2);
	CHECK_EQ((long)(ev[0].data + ev[1].data), 3);
	CHECK_EQ(u_epoll_wait(ep, ev, 4, 0), 1);
	// Re-armed by MOD: reported at once since data is waiting.
	CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_MOD, os[0], POLLIN | EPOLLONESHOT, 33), 0);
	CHECK_EQ(u_epoll_wait(ep, ev, 4, 0), 2);
	CHECK_EQ((long)(ev[0].data + ev[1].data), 34);
	// Drained: the level item goes away by itself.
	char buf[8];
	CHECK_EQ(u_read(lv[0], buf, sizeof(buf)), 2);
	CHECK_EQ(u_epoll_wait(ep, ev, 4, 0), 0);
	// POLLHUP comes without being asked for.
	CHECK_EQ(u_close(lv[1]), 0);
	CHECK_EQ(u_epoll_wait(ep, ev, 4, 0), 1);
	CHECK_EQ(ev[0].events, POLLHUP);
	for (int *p : all) {
		u_close(p[0]);
		u_close(p[1]);
	}
	u_close(ep);
}

void maxevents_one_alternates()
{
	int a[2], b[2];
	CHECK_EQ(u_pipe2(a, 0) | u_pipe2(b, 0), 0);
	long ep = u_epoll_create1(0);
	CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_ADD, a[0], POLLIN, 10), 0);
	CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_ADD, b[0], POLLIN, 20), 0);
	CHECK_EQ(u_write(a[1], "x", 1), 1);
	CHECK_EQ(u_write(b[1], "x", 1), 1);
	epoll_event_rec ev;
	long seen[4] = {};
	for (long &s : seen) {
		CHECK_EQ(u_epoll_wait(ep, &ev, 1, 0), 1);
		s = (long)ev.data;
	}
	CHECK_EQ(seen[0], 10);
	CHECK_EQ(seen[1], 20);
	CHECK_EQ(seen[2], 10);
	CHECK_EQ(seen[3], 20);
	// The same (file, descriptor) twice is refused; another descriptor of
	// the same file is a second item.
	CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_ADD, a[0], POLLIN), -EEXIST);
	long dup = sys(41 /* dup */, a[0]);
	CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_ADD, dup, POLLIN, 30), 0);
	epoll_event_rec evs[4];
	CHECK_EQ(u_epoll_wait(ep, evs, 4, 0), 3);
	// Closing one descriptor while another keeps the file open leaves
	// its item in place.
	CHECK_EQ(u_close(a[0]), 0);
	CHECK_EQ(u_epoll_wait(ep, evs, 4, 0), 3);
	CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_DEL, dup, 0), 0);
	CHECK_EQ(u_epoll_wait(ep, evs, 4, 0), 2);
	u_close(dup);
	u_close(a[1]);
	u_close(b[0]);
	u_close(b[1]);
	u_close(ep);
}

void sleeper_woken_by_writer()
{
	int p[2];
	CHECK_EQ(u_pipe2(p, 0), 0);
	long ep = u_epoll_create1(0);
	CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_ADD, p[0], POLLIN | EPOLLET, 5), 0);
	long pid = fork();
	if (pid == 0) {
		nanosleep_ms(20);
		u_write(p[1], "w", 1);
		exit(0);
	}
	epoll_event_rec ev;
	long long start = u_now_ns();
	CHECK_EQ(u_epoll_wait(ep, &ev, 1, -1), 1);
	CHECK_EQ(u_now_ns() - start >= 20 * MS, 1);
	CHECK_EQ((long)ev.data, 5);
	CHECK_EQ(wait_for(pid), 0);
	// A nested instance sees the inner one become ready.
	long outer = u_epoll_create1(0);
	CHECK_EQ(u_epoll_ctl(outer, EPOLL_CTL_ADD, ep, POLLIN, 7), 0);
	CHECK_EQ(u_epoll_wait(outer, &ev, 1, 0), 0);
	pid = fork();
	if (pid == 0) {
		nanosleep_ms(10);
		u_write(p[1], "v", 1);
		exit(0);
	}
	CHECK_EQ(u_epoll_wait(outer, &ev, 1, 3000), 1);
	CHECK_EQ((long)ev.data, 7);
	CHECK_EQ(ev.events, POLLIN);
	CHECK_EQ(wait_for(pid), 0);
	u_close(outer);
	u_close(ep);
	u_close(p[0]);
	u_close(p[1]);
}

constexpr int PIPES = 500;
int ends[PIPES][2];
epoll_event_rec out[2 * PIPES];

void a_thousand_descriptors()
{
	long ep = u_epoll_create1(0);
	int opened = 0;
	for (; opened < PIPES; opened++)
		if (u_pipe2(ends[opened], 0))
			break;
	CHECK_EQ(opened, PIPES);
	for (int i = 0; i < opened; i++) {
		CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_ADD, ends[i][0], POLLIN, (u64)i), 0);
		CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_ADD, ends[i][1], POLLOUT, (u64)(1000 + i)), 0);
	}
	CHECK_EQ(u_epoll_wait(ep, out, 2 * PIPES, 0), opened);
	// The write ends stay ready (level-triggered); take them out.
	for (int i = 0; i < opened; i++)
		CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_DEL, ends[i][1], 0), 0);
	CHECK_EQ(u_epoll_wait(ep, out, 2 * PIPES, 0), 0);
	CHECK_EQ(u_write(ends[123][1], "q", 1), 1);
	CHECK_EQ(u_write(ends[456][1], "q", 1), 1);
	CHECK_EQ(u_epoll_wait(ep, out, 2 * PIPES, 0), 2);
	CHECK_EQ((long)out[0].data, 123);
	CHECK_EQ((long)out[1].data, 456);
	// Closing watched files removes their items.
	for (int i = 0; i < opened; i++) {
		u_close(ends[i][0]);
		u_close(ends[i][1]);
	}
	CHECK_EQ(u_epoll_wait(ep, out, 2 * PIPES, 0), 0);
	u_close(ep);
}

} // namespace

int main(int, char **)
{
	level_edge_oneshot();
	maxevents_one_alternates();
	sleeper_woken_by_writer();
	a_thousand_descriptors();
	return failures;
}
