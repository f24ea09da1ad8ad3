// The time-outs of select, poll, pselect6, ppoll and epoll_wait: never
// early, zero returns at once, the remaining time written back into the
// caller's record (and a read-only record not failing the call), invalid
// records refused, none written back with the STICKY_TIMEOUTS personality;
// plus the argument errors that need no other file.
#include "../lib/u.h"

namespace {

constexpr long long MS = 1000000;

// Each form of the same 30 ms wait with nothing to wait for.
long wait_select(long ms)
{
	timeval_rec tv = {0, ms * 1000};
	return u_select(0, nullptr, nullptr, nullptr, &tv);
}
long wait_old_select(long ms)
{
	timeval_rec tv = {0, ms * 1000};
	long block[5] = {0, 0, 0, 0, (long)&tv};
	return sys(NR_old_select, (long)block);
}
long wait_poll(long ms) { return u_poll(nullptr, 0, ms); }
long wait_ppoll(long ms)
{
	timespec64_rec ts = {0, ms * MS};
	return sys(NR_ppoll, 0, 0, (long)&ts, 0, 8);
}
long wait_ppoll32(long ms)
{
	timespec_rec ts = {0, ms * (long)MS};
	return sys(NR_ppoll_time32, 0, 0, (long)&ts, 0, 8);
}
long wait_pselect(long ms)
{
	timespec64_rec ts = {0, ms * MS};
	return sys(NR_pselect6, 0, 0, 0, 0, (long)&ts, 0);
}
long wait_pselect32(long ms)
{
	timespec_rec ts = {0, ms * (long)MS};
	return sys(NR_pselect6_time32, 0, 0, 0, 0, (long)&ts, 0);
}
long wait_epoll(long ms)
{
	long ep = u_epoll_create1(0);
	epoll_event_rec ev;
	long r = u_epoll_wait(ep, &ev, 1, ms);
	u_close(ep);
	return r;
}
long wait_epoll_pwait2(long ms)
{
	long ep = u_epoll_create1(0);
	epoll_event_rec ev;
	timespec64_rec ts = {0, ms * MS};
	long r = sys(NR_epoll_pwait2, ep, (long)&ev, 1, (long)&ts, 0, 8);
	u_close(ep);
	return r;
}

struct form {
	const char *name;
	long (*wait)(long ms);
};
const form forms[] = {
	{"select", wait_select},	{"old_select", wait_old_select}, {"poll", wait_poll},
	{"ppoll", wait_ppoll},		{"ppoll_time32", wait_ppoll32},	 {"pselect6", wait_pselect},
	{"pselect6_time32", wait_pselect32}, {"epoll_wait", wait_epoll}, {"epoll_pwait2", wait_epoll_pwait2},
};

void never_early()
{
	for (const form &f : forms) {
		static const long lengths[] = {1, 30};
		for (long ms : lengths) {
			long long start = u_now_ns();
			long r = f.wait(ms);
			long long took = u_now_ns() - start;
			CHECK_EQ(r, 0);
			if (took < ms * MS) {
				put(f.name);
				put(": woke early after ");
				put_num((long)took / 1000);
				put(" us\n");
				failures++;
			}
			// Not absurdly late either (slack is 0.1 % plus 50 us).
			CHECK_EQ(took < ms * MS + 20 * MS, 1);
		}
		// A zero time-out returns at once.
		long long start = u_now_ns();
		CHECK_EQ(f.wait(0), 0);
		CHECK_EQ(u_now_ns() - start < 5 * MS, 1);
	}
}

void remaining_time_written_back()
{
	// Nothing to wait for: the whole time passes and none is left.
	timeval_rec tv = {0, 20000};
	CHECK_EQ(u_select(0, nullptr, nullptr, nullptr, &tv), 0);
	CHECK_EQ(tv.sec, 0);
	CHECK_EQ(tv.usec, 0);
	// A ready descriptor: returns at once with nearly all of it left.
	u32 wr = 1u << 1;	// the console is always writable
	tv = {5, 0};
	CHECK_EQ(u_select(2, nullptr, &wr, nullptr, &tv), 1);
	CHECK_EQ(wr, 1u << 1);
	CHECK_EQ(tv.sec == 4 || tv.sec == 5, 1);
	// 1500000 microseconds is 1.5 s.
	tv = {0, 1500000};
	wr = 1u << 1;
	CHECK_EQ(u_select(2, nullptr, &wr, nullptr, &tv), 1);
	CHECK_EQ(tv.sec, 1);
	CHECK_EQ(tv.usec > 400000 && tv.usec <= 500000, 1);
	// ppoll writes its own format back.
	timespec64_rec ts = {3, 0};
	pollfd_rec p = {1, (short)POLLOUT, 0};
	CHECK_EQ(sys(NR_ppoll, (long)&p, 1, (long)&ts, 0, 8), 1);
	CHECK_EQ(ts.sec == 2 || ts.sec == 3, 1);
	// A read-only record cannot be written: the count still comes back.
	static const timeval_rec ro = {1, 0};
	wr = 1u << 1;
	CHECK_EQ(u_select(2, nullptr, &wr, nullptr, (timeval_rec *)&ro), 1);
	CHECK_EQ(ro.sec, 1);
}

// With the STICKY_TIMEOUTS personality flag the caller's time-out record
// is never written back.
void sticky_time_outs_untouched()
{
	enum : long { NR_personality = 136, STICKY_TIMEOUTS = 0x4000000, PERSONALITY_QUERY = -1 };
	long old = sys(NR_personality, PERSONALITY_QUERY);
	CHECK_EQ(sys(NR_personality, old | STICKY_TIMEOUTS), old);
	timeval_rec tv = {0, 20000};
	CHECK_EQ(u_select(0, nullptr, nullptr, nullptr, &tv), 0);
	CHECK_EQ(tv.sec, 0);
	CHECK_EQ(tv.usec, 20000);
	u32 wr = 1u << 1;
	tv = {5, 0};
	CHECK_EQ(u_select(2, nullptr, &wr, nullptr, &tv), 1);
	CHECK_EQ(tv.sec, 5);
	CHECK_EQ(tv.usec, 0);
	CHECK_EQ(sys(NR_personality, old), old | STICKY_TIMEOUTS);
}

void invalid_time_outs()
{
	// A negative microsecond count that does not carry into the seconds.
	timeval_rec tv = {1, -1};
	CHECK_EQ(u_select(0, nullptr, nullptr, nullptr, &tv), -EINVAL);
	tv = {-1, 0};
	CHECK_EQ(u_select(0, nullptr, nullptr, nullptr, &tv), -EINVAL);
	// -1000000 us carries one second away: from 0 s that is negative.
	tv = {0, 1000000 * -1};
	CHECK_EQ(u_select(0, nullptr, nullptr, nullptr, &tv), -EINVAL);
	timespec64_rec ts = {0, 1000000000};
	CHECK_EQ(sys(NR_ppoll, 0, 0, (long)&ts, 0, 8), -EINVAL);
	CHECK_EQ(sys(NR_pselect6, 0, 0, 0, 0, (long)&ts, 0), -EINVAL);
	CHECK_EQ(sys(NR_ppoll, 0, 0, 16, 0, 8), -EFAULT);
	CHECK_EQ(u_select(0, nullptr, nullptr, nullptr, (timeval_rec *)16), -EFAULT);
	// Only the low 32 bits of the nanoseconds count.
	ts = {0, (1ll << 32) + 1000};
	CHECK_EQ(sys(NR_ppoll, 0, 0, (long)&ts, 0, 8), 0);
}

void argument_errors()
{
	CHECK_EQ(u_select(-1, nullptr, nullptr, nullptr, nullptr), -EINVAL);
	// A bit for a descriptor that is not open.
	u32 rd = 1u << 20;
	timeval_rec tv = {0, 0};
	CHECK_EQ(u_select(21, &rd, nullptr, nullptr, &tv), -EBADF);
	// ...but bits at or above n are not part of the request.
	rd = 1u << 20;
	CHECK_EQ(u_select(3, &rd, nullptr, nullptr, &tv), 0);
	CHECK_EQ(u_select(3, (u32 *)16, nullptr, nullptr, &tv), -EFAULT);
	// poll: not open gives POLLNVAL and counts; negative is ignored; the
	// console's readiness is reported only for events asked for.
	pollfd_rec p[3] = {{200, (short)POLLIN, 77}, {-5, (short)POLLIN, 77}, {1, 0, 77}};
	CHECK_EQ(u_poll(p, 3, 0), 1);
	CHECK_EQ(p[0].revents, (short)POLLNVAL);
	CHECK_EQ(p[1].revents, 0);
	CHECK_EQ(p[2].revents, 0);
	CHECK_EQ(u_poll((pollfd_rec *)16, 1, 0), -EFAULT);
	// Signal-mask sizes other than 8.
	u64 mask = 0;
	CHECK_EQ(sys(NR_ppoll, 0, 0, 0, (long)&mask, 4), -EINVAL);
	long argpack[2] = {(long)&mask, 4};
	timespec64_rec ts = {0, 0};
	CHECK_EQ(sys(NR_pselect6, 0, 0, 0, 0, (long)&ts, (long)argpack), -EINVAL);
	CHECK_EQ(sys(NR_pselect6, 0, 0, 0, 0, (long)&ts, 16), -EFAULT);
	epoll_event_rec ev;
	CHECK_EQ(sys(NR_epoll_pwait, u_epoll_create1(0), (long)&ev, 1, 0, (long)&mask, 4), -EINVAL);
}

volatile int handled;
void on_usr2(int, siginfo_rec *, void *) { handled = handled + 1; }

// pselect6, ppoll and epoll_pwait with a mask that lets a pending signal
// through: -EINTR, the handler runs, and the mask from before the call is
// back afterwards; with a mask that keeps it blocked, a plain time-out.
void temporary_signal_masks()
{
	CHECK_EQ(sigaction3(SIGUSR2, on_usr2), 0);
	u64 block = sigbit(SIGUSR2), old = 0, none = 0;
	CHECK_EQ(sigprocmask(SIG_BLOCK, &block, &old), 0);
	long ep = u_epoll_create1(0);
	epoll_event_rec ev;
	for (int form = 0; form < 3; form++) {
		CHECK_EQ(kill(getpid(), SIGUSR2), 0);
		int before = handled;
		for (int pass = 0; pass < 2; pass++) {
			const u64 *mask = pass ? &none : &block;
			long argpack[2] = {(long)mask, 8};
			timespec64_rec ts = {0, 5 * MS};
			long r = form == 0 ? sys(NR_epoll_pwait, ep, (long)&ev, 1, pass ? 5000 : 5, (long)mask, 8)
				 : form == 1 ? sys(NR_pselect6, 0, 0, 0, 0, (long)&ts, (long)argpack)
					     : sys(NR_ppoll, 0, 0, (long)&ts, (long)mask, 8);
			CHECK_EQ(r, pass ? -EINTR : 0);
			CHECK_EQ(handled, before + pass);
			u64 now = 0;
			CHECK_EQ(sigprocmask(SIG_BLOCK, nullptr, &now), 0);
			CHECK_EQ(now & block, block);
		}
	}
	CHECK_EQ(sigprocmask(SIG_SETMASK, &old, nullptr), 0);
	u_close(ep);

	// A handler interrupting plain poll and select: -EINTR.
	long parent = getpid();
	for (int form = 0; form < 2; form++) {
		long pid = fork();
		if (pid == 0) {
			nanosleep_ms(10);
			kill(parent, SIGUSR2);
			exit(0);
		}
		int before = handled;
		timeval_rec tv = {10, 0};
		long r = form ? u_poll(nullptr, 0, 10000) : u_select(0, nullptr, nullptr, nullptr, &tv);
		CHECK_EQ(r, -EINTR);
		CHECK_EQ(handled, before + 1);
		CHECK_EQ(wait_for(pid), 0);
	}
}

// A stop and continue in the middle of a poll interrupts it without a
// handler; the restart keeps the first attempt's end instead of starting
// the whole time-out again.
void restart_keeps_the_end()
{
	long parent = getpid();
	long pid = fork();
	if (pid == 0) {
		nanosleep_ms(10);
		kill(parent, SIGSTOP);
		nanosleep_ms(20);
		kill(parent, SIGCONT);
		exit(0);
	}
	long long start = u_now_ns();
	CHECK_EQ(u_poll(nullptr, 0, 60), 0);
	long long took = u_now_ns() - start;
	CHECK_EQ(took >= 60 * MS, 1);
	CHECK_EQ(took < 75 * MS, 1);
	CHECK_EQ(wait_for(pid), 0);
}

} // namespace

int main(int, char **)
{
	never_early();
	remaining_time_written_back();
	sticky_time_outs_untouched();
	invalid_time_outs();
	argument_errors();
	restart_keeps_the_end();
	temporary_signal_masks();
	return failures;
}
