// FIFOs: the open rules for each access mode with and without O_NONBLOCK,
// a blocking open that waits for its partner or is cut short by a signal,
// data discarded when the last file closes, and read/write through a
// name.
#include "../lib/u.h"

namespace {

constexpr long ENXIO_ = 6;
const char fifo[] = "/pipe_fifo.tmp";

volatile int alarms;
void on_alarm(int, siginfo_rec *, void *) { alarms = alarms + 1; }

// A child that sends this process SIGALRM after ms milliseconds.
long alarm_in_ms(long ms)
{
	long parent = getpid();
	long child = fork();
	if (child == 0) {
		nanosleep_ms(ms);
		kill(parent, SIGALRM);
		exit(0);
	}
	return child;
}

void open_rules()
{
	// No reader: a non-blocking writer is refused, a non-blocking reader
	// is not.
	CHECK_EQ(u_open(fifo, O_WRONLY | O_NONBLOCK), -ENXIO_);
	long r = u_open(fifo, O_RDONLY | O_NONBLOCK);
	CHECK_EQ(r >= 0, true);
	char b[8];
	// Nobody has written yet: no data and no end of file reported as an
	// error, just 0.
	CHECK_EQ(u_read(r, b, sizeof(b)), 0);
	// With a reader present the non-blocking writer gets in.
	long w = u_open(fifo, O_WRONLY | O_NONBLOCK);
	CHECK_EQ(w >= 0, true);
	CHECK_EQ(u_write(w, "fifo", 4), 4);
	CHECK_EQ(u_read(r, b, sizeof(b)), 4);
	CHECK_EQ(u_same(b, "fifo", 4), true);
	CHECK_EQ(u_read(r, b, sizeof(b)), -EAGAIN);
	u_close(w);
	CHECK_EQ(u_read(r, b, sizeof(b)), 0);
	u_close(r);

	// Opened both ways the file never waits.
	long rw = u_open(fifo, O_RDWR);
	CHECK_EQ(rw >= 0, true);
	CHECK_EQ(u_write(rw, "xy", 2), 2);
	CHECK_EQ(u_read(rw, b, 2), 2);
	// Data left when the last file closes is dropped.
	CHECK_EQ(u_write(rw, "lost", 4), 4);
	u_close(rw);
	rw = u_open(fifo, O_RDWR | O_NONBLOCK);
	CHECK_EQ(u_read(rw, b, sizeof(b)), -EAGAIN);
	u_close(rw);
}

// A blocking reader waits until a writer opens.
void blocking_partner()
{
	long child = fork();
	if (child == 0) {
		nanosleep_ms(20);
		long w = u_open(fifo, O_WRONLY);
		if (w < 0)
			exit(1);
		u_write(w, "hello", 5);
		u_close(w);
		exit(0);
	}
	long r = u_open(fifo, O_RDONLY);
	CHECK_EQ(r >= 0, true);
	char b[8] = {};
	long got = 0;
	for (;;) {
		long n = u_read(r, b + got, sizeof(b) - (ulong)got);
		if (n <= 0)
			break;
		got += n;
	}
	CHECK_EQ(got, 5);
	CHECK_EQ(u_same(b, "hello", 5), true);
	u_close(r);
	CHECK_EQ(wait_for(child), exited_with(0));
}

// A signal ends a blocking open that nobody answers; with a handler that
// does not restart, the open fails with -EINTR.
void interrupted_open()
{
	CHECK_EQ(sigaction3(SIGALRM, on_alarm), 0);
	alarms = 0;
	long sender = alarm_in_ms(30);
	CHECK_EQ(u_open(fifo, O_RDONLY), -EINTR);
	CHECK_EQ(alarms, 1);
	CHECK_EQ(wait_for(sender), exited_with(0));
	sender = alarm_in_ms(30);
	CHECK_EQ(u_open(fifo, O_WRONLY), -EINTR);
	CHECK_EQ(alarms, 2);
	CHECK_EQ(wait_for(sender), exited_with(0));
	CHECK_EQ(sigaction3(SIGALRM, nullptr), 0);
	// Nothing was left counted: a non-blocking writer still sees no reader.
	CHECK_EQ(u_open(fifo, O_WRONLY | O_NONBLOCK), -ENXIO_);
}

} // namespace

int main(int, char **)
{
	u_unlink(fifo);
	CHECK_EQ(u_mknod(fifo, S_IFIFO | 0600, 0), 0);
	stat64 st;
	CHECK_EQ(u_stat64(fifo, &st), 0);
	CHECK_EQ(st.mode & 0xf000, S_IFIFO);
	open_rules();
	blocking_partner();
	interrupted_open();
	CHECK_EQ(u_unlink(fifo), 0);
	return failures;
}
