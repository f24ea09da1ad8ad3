// select and poll on pipes: readiness for reading, writing and hang-up,
// a sleeper woken by a forked writer, 1,000 descriptors in one call (stack
// buffers overflowing into allocated chunks and entry pages).
#include "../lib/u.h"

namespace {

constexpr long long MS = 1000000;

void readiness_and_hangup()
{
	int p[2];
	CHECK_EQ(u_pipe2(p, 0), 0);
	pollfd_rec r[2] = {{p[0], (short)(POLLIN | POLLOUT), 0}, {p[1], (short)(POLLIN | POLLOUT), 0}};
	// Empty: the write end is writable, the read end nothing.
	CHECK_EQ(u_poll(r, 2, 0), 1);
	CHECK_EQ(r[0].revents, 0);
	CHECK_EQ(r[1].revents, (short)POLLOUT);
	CHECK_EQ(u_write(p[1], "x", 1), 1);
	CHECK_EQ(u_poll(r, 2, 0), 2);
	CHECK_EQ(r[0].revents, (short)POLLIN);
	// select sees the same, one bit per (descriptor, set).
	u32 rd = (1u << p[0]) | (1u << p[1]), wr = rd;
	timeval_rec tv = {0, 0};
	CHECK_EQ(u_select(p[1] + 1, &rd, &wr, nullptr, &tv), 2);
	CHECK_EQ(rd, 1u << p[0]);
	CHECK_EQ(wr, 1u << p[1]);
	// The writer goes: POLLHUP is reported although nobody asked.
	CHECK_EQ(u_close(p[1]), 0);
	r[0].events = 0;
	CHECK_EQ(u_poll(r, 1, 0), 1);
	CHECK_EQ(r[0].revents, (short)POLLHUP);
	char c;
	CHECK_EQ(u_read(p[0], &c, 1), 1);
	r[0].events = (short)POLLIN;
	CHECK_EQ(u_poll(r, 1, 0), 1);
	CHECK_EQ(r[0].revents, (short)POLLHUP);
	// A closed descriptor in a set is -EBADF; in poll POLLNVAL.
	rd = 1u << p[1];
	CHECK_EQ(u_select(p[1] + 1, &rd, nullptr, nullptr, &tv), -EBADF);
	u_close(p[0]);
}

void woken_by_a_forked_writer()
{
	int p[2];
	CHECK_EQ(u_pipe2(p, 0), 0);
	long pid = fork();
	if (pid == 0) {
		nanosleep_ms(20);
		u_write(p[1], "abc", 3);
		exit(0);
	}
	long long start = u_now_ns();
	pollfd_rec r = {p[0], (short)POLLIN, 0};
	CHECK_EQ(u_poll(&r, 1, 5000), 1);
	long long took = u_now_ns() - start;
	CHECK_EQ(r.revents, (short)POLLIN);
	CHECK_EQ(took >= 20 * MS && took < 2000 * MS, 1);
	CHECK_EQ(wait_for(pid), 0);

	// The same through select with an infinite time-out.
	char buf[8];
	CHECK_EQ(u_read(p[0], buf, sizeof(buf)), 3);
	pid = fork();
	if (pid == 0) {
		nanosleep_ms(10);
		u_close(p[1]);
		exit(0);
	}
	u_close(p[1]);
	u32 rd = 1u << p[0];
	CHECK_EQ(u_select(p[0] + 1, &rd, nullptr, nullptr, nullptr), 1);
	CHECK_EQ(rd, 1u << p[0]);
	CHECK_EQ(u_read(p[0], buf, sizeof(buf)), 0);
	CHECK_EQ(wait_for(pid), 0);
	u_close(p[0]);
}

constexpr int PIPES = 500;
int ends[PIPES][2];
pollfd_rec many[2 * PIPES];
u32 rdset[64], wrset[64];

void a_thousand_descriptors()
{
	int opened = 0;
	for (; opened < PIPES; opened++)
		if (u_pipe2(ends[opened], 0))
			break;
	CHECK_EQ(opened, PIPES);
	// Read ends only: nothing ready, then one writer far down the list.
	for (int i = 0; i < opened; i++)
		many[i] = {ends[i][0], (short)POLLIN, 0};
	CHECK_EQ(u_poll(many, (ulong)opened, 0), 0);
	long pid = fork();
	if (pid == 0) {
		nanosleep_ms(10);
		u_write(ends[opened - 3][1], "z", 1);
		exit(0);
	}
	CHECK_EQ(u_poll(many, (ulong)opened, 3000), 1);
	CHECK_EQ(many[opened - 3].revents, (short)POLLIN);
	CHECK_EQ(many[0].revents, 0);
	CHECK_EQ(wait_for(pid), 0);

	// All 1,000 ends at once: every write end is ready, plus the one
	// read end with a byte.
	for (int i = 0; i < opened; i++) {
		many[2 * i] = {ends[i][0], (short)POLLIN, 0};
		many[2 * i + 1] = {ends[i][1], (short)POLLOUT, 0};
	}
	CHECK_EQ(u_poll(many, 2ul * (ulong)opened, 0), opened + 1);

	// select over the same descriptors (heap-allocated sets).
	int maxfd = 0;
	for (int i = 0; i < opened; i++) {
		rdset[ends[i][0] / 32] |= 1u << (ends[i][0] % 32);
		maxfd = ends[i][1] > maxfd ? ends[i][1] : maxfd;
	}
	timeval_rec tv = {1, 0};
	CHECK_EQ(u_select(maxfd + 1, rdset, nullptr, nullptr, &tv), 1);
	int fd = ends[opened - 3][0];
	CHECK_EQ(rdset[fd / 32], 1u << (fd % 32));
	for (int i = 0; i < opened; i++)
		wrset[ends[i][1] / 32] |= 1u << (ends[i][1] % 32);
	CHECK_EQ(u_select(maxfd + 1, nullptr, wrset, nullptr, &tv), opened);
	for (int i = 0; i < opened; i++) {
		u_close(ends[i][0]);
		u_close(ends[i][1]);
	}
}

} // namespace

int main(int, char **)
{
	readiness_and_hangup();
	woken_by_a_forked_writer();
	a_thousand_descriptors();
	return failures;
}
