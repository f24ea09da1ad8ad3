// eventfd, timerfd and signalfd: their read sizes and flags, the eventfd
// semaphore and saturation rules, timerfd overruns and disarming, the
// signalfd record of a kill and of a queued real-time signal, and all
// three kinds waking one epoll set.
#include "../lib/u.h"
#include "../lib/notify.h"

namespace {

void eventfd_cases()
{
	CHECK_EQ(u_eventfd2(0, 0x2), -EINVAL);
	long fd = u_eventfd2(5, (long)EFD_SEMAPHORE | O_NONBLOCK_);
	CHECK_EQ(fd >= 0, 1);
	u64 v = 0;
	for (int i = 0; i < 5; i++) {
		CHECK_EQ(u_efd_read(fd, &v), 8);
		CHECK_EQ((long)v, 1);
	}
	CHECK_EQ(u_efd_read(fd, &v), -EAGAIN);
	char small[7];
	CHECK_EQ(u_read(fd, small, 7), -EINVAL);
	CHECK_EQ(u_write(fd, small, 7), -EINVAL);
	u_close(fd);

	// Writes stop one short of the all-ones count.
	fd = u_eventfd2(0, O_NONBLOCK_);
	CHECK_EQ(u_efd_write(fd, ~0ull), -EINVAL);
	CHECK_EQ(u_efd_write(fd, 0xfffffffffffffffeull), 8);
	CHECK_EQ(u_efd_write(fd, 1), -EAGAIN);
	pollfd_rec p = {(int)fd, (short)(POLLIN | POLLOUT), 0};
	CHECK_EQ(u_poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents, POLLIN);
	CHECK_EQ(u_efd_read(fd, &v), 8);
	CHECK_EQ(v == 0xfffffffffffffffeull, 1);
	CHECK_EQ(u_efd_read(fd, &v), -EAGAIN);

	// Nameless files share one inode; only O_NONBLOCK of the open flags
	// reaches the file, close-on-exec the descriptor.
	long other = u_eventfd2(0, O_CLOEXEC_);
	stat64 a, b;
	CHECK_EQ(u_fstat64(fd, &a), 0);
	CHECK_EQ(u_fstat64(other, &b), 0);
	CHECK_EQ(a.ino == b.ino && a.dev == b.dev, true);
	CHECK_EQ(u_fcntl(fd, 3, 0) & (O_NONBLOCK_ | O_CLOEXEC_), O_NONBLOCK_);
	CHECK_EQ(u_fcntl(fd, 1, 0), 0);
	CHECK_EQ(u_fcntl(other, 1, 0), 1);
	u_close(other);
	u_close(fd);
}

void timerfd_cases()
{
	CHECK_EQ(u_timerfd_create(CLOCK_MONOTONIC_, 1), -EINVAL);
	CHECK_EQ(u_timerfd_create(3, 0), -EINVAL);
	long fd = u_timerfd_create(CLOCK_MONOTONIC_, O_NONBLOCK_);
	CHECK_EQ(fd >= 0, 1);
	itimerspec64_rec old = {};
	itimerspec64_rec bad = {0, 0, 0, 1000000000};
	CHECK_EQ(u_timerfd_settime(fd, 0, &bad, nullptr), -EINVAL);
	itimerspec64_rec ms = {0, 1000000, 0, 1000000};
	CHECK_EQ(u_timerfd_settime(fd, 4, &ms, nullptr), -EINVAL);
	u64 ticks = 0;
	CHECK_EQ(u_read(fd, &ticks, 7), -EINVAL);
	CHECK_EQ(u_read(fd, &ticks, 8), -EAGAIN);

	// A 1 ms period read after 10 ms counts the periods that passed.
	CHECK_EQ(u_timerfd_settime(fd, 0, &ms, nullptr), 0);
	nanosleep_ms(10);
	CHECK_EQ(u_read(fd, &ticks, 8), 8);
	CHECK_EQ(ticks >= 9 && ticks <= 12, 1);
	CHECK_EQ(u_read(fd, &ticks, 8), -EAGAIN);

	// A zero value hands back the old one and disarms.
	itimerspec64_rec zero = {};
	CHECK_EQ(u_timerfd_settime(fd, 0, &zero, &old), 0);
	CHECK_EQ(old.interval_nsec, 1000000);
	CHECK_EQ(old.value_sec == 0 && old.value_nsec > 0 && old.value_nsec <= 1000000, 1);
	nanosleep_ms(3);
	CHECK_EQ(u_read(fd, &ticks, 8), -EAGAIN);
	itimerspec64_rec now = {};
	CHECK_EQ(u_timerfd_gettime(fd, &now), 0);
	CHECK_EQ(now.value_sec | now.value_nsec | now.interval_sec | now.interval_nsec, 0);
	CHECK_EQ(u_timerfd_gettime(0, &now), -EINVAL);
	u_close(fd);
}

// Setting the real-time clock cancels an absolute real-time timer that
// asked for it, once; a timer without the flag keeps running.
void timerfd_cancel_on_set()
{
	long cfd = u_timerfd_create(CLOCK_REALTIME_, O_NONBLOCK_);
	long pfd = u_timerfd_create(CLOCK_REALTIME_, O_NONBLOCK_);
	timespec_rec now;
	CHECK_EQ(sys(NR_clock_gettime, CLOCK_REALTIME_, (long)&now), 0);
	itimerspec64_rec later = {0, 0, now.sec + 1000, 0};
	CHECK_EQ(u_timerfd_settime(cfd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &later, nullptr), 0);
	CHECK_EQ(u_timerfd_settime(pfd, TFD_TIMER_ABSTIME, &later, nullptr), 0);
	u64 ticks;
	CHECK_EQ(u_read(cfd, &ticks, 8), -EAGAIN);
	CHECK_EQ(sys(NR_clock_gettime, CLOCK_REALTIME_, (long)&now), 0);
	now.sec += 1;
	CHECK_EQ(sys(NR_clock_settime32, CLOCK_REALTIME_, (long)&now), 0);
	pollfd_rec p[2] = {{(int)cfd, (short)POLLIN, 0}, {(int)pfd, (short)POLLIN, 0}};
	CHECK_EQ(u_poll(p, 2, 0), 1);
	CHECK_EQ(p[0].revents, POLLIN);
	CHECK_EQ(u_read(cfd, &ticks, 8), -ECANCELED);
	CHECK_EQ(u_read(cfd, &ticks, 8), -EAGAIN);
	CHECK_EQ(u_read(pfd, &ticks, 8), -EAGAIN);
	itimerspec64_rec left = {};
	CHECK_EQ(u_timerfd_gettime(pfd, &left), 0);
	CHECK_EQ(left.value_sec > 900, 1);
	u_close(cfd);
	u_close(pfd);

	// Alarm clocks need the wake-alarm capability.
	long afd = u_timerfd_create(CLOCK_REALTIME_ALARM_, 0);
	CHECK_EQ(afd >= 0, 1);
	u_close(afd);
	CHECK_EQ(u_setresuid(1000, 1000, 0), 0);
	CHECK_EQ(u_timerfd_create(CLOCK_REALTIME_ALARM_, 0), -EPERM);
	CHECK_EQ(u_setresuid(0, 0, 0), 0);
}

void signalfd_cases()
{
	u64 mask = sigbit(SIGUSR1) | sigbit(SIGKILL) | sigbit(40);
	CHECK_EQ(u_signalfd4(-1, &mask, 7, 0), -EINVAL);
	CHECK_EQ(u_signalfd4(-1, &mask, 8, 1), -EINVAL);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &mask, nullptr), 0);
	long fd = u_signalfd4(-1, &mask, 8, O_NONBLOCK_);
	CHECK_EQ(fd >= 0, 1);
	static signalfd_siginfo_rec rec[3];
	CHECK_EQ(u_read(fd, rec, 127), -EINVAL);
	CHECK_EQ(u_read(fd, rec, 300), -EAGAIN);

	CHECK_EQ(kill(getpid(), SIGUSR1), 0);
	// Room for two, one pending: one record without waiting.
	CHECK_EQ(u_read(fd, rec, 300), 128);
	CHECK_EQ(rec[0].ssi_signo, SIGUSR1);
	CHECK_EQ(rec[0].ssi_code, 0);
	CHECK_EQ(rec[0].ssi_pid, getpid());
	CHECK_EQ(rec[0].ssi_uid, sys(NR_getuid32));
	CHECK_EQ(rec[0].ssi_int, 0);

	siginfo_rec q = {};
	q.signo = 40;
	q.code = -1;	// queued by a program
	q.pid = (int)getpid();
	q.uid = (u32)sys(NR_getuid32);
	q.status = -5;
	CHECK_EQ(sys_int80(NR_rt_sigqueueinfo, getpid(), 40, (long)&q), 0);
	CHECK_EQ(u_read(fd, rec, sizeof(rec)), 128);
	CHECK_EQ(rec[0].ssi_signo, 40);
	CHECK_EQ(rec[0].ssi_code, -1);
	CHECK_EQ(rec[0].ssi_int, -5);
	CHECK_EQ(rec[0].ssi_ptr == 0xfffffffffffffffbull, 1);
	CHECK_EQ(u_signalfd4(0, &mask, 8, 0), -EINVAL);
	CHECK_EQ(u_signalfd4(fd, &mask, 8, 0), fd);
	u_close(fd);
	CHECK_EQ(sigprocmask(SIG_UNBLOCK, &mask, nullptr), 0);
}

// The three kinds in one epoll set: none ready at first, then each one
// reported with its own data once it has something to read.
void epoll_cases()
{
	u64 mask = sigbit(SIGUSR2);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &mask, nullptr), 0);
	long efd = u_eventfd2(0, O_NONBLOCK_);
	long tfd = u_timerfd_create(CLOCK_MONOTONIC_, O_NONBLOCK_);
	long sfd = u_signalfd4(-1, &mask, 8, O_NONBLOCK_);
	long ep = u_epoll_create1(0);
	CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_ADD, efd, POLLIN, 1), 0);
	CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_ADD, tfd, POLLIN, 2), 0);
	CHECK_EQ(u_epoll_ctl(ep, EPOLL_CTL_ADD, sfd, POLLIN, 3), 0);
	epoll_event_rec ev[4];
	CHECK_EQ(u_epoll_wait(ep, ev, 4, 0), 0);

	CHECK_EQ(u_efd_write(efd, 3), 8);
	CHECK_EQ(kill(getpid(), SIGUSR2), 0);
	u32 seen = 0;
	long n = u_epoll_wait(ep, ev, 4, 1000);
	for (long i = 0; i < n; i++)
		seen |= 1u << (u32)ev[i].data;
	CHECK_EQ(seen, 0xa);
	u64 v;
	CHECK_EQ(u_efd_read(efd, &v), 8);
	CHECK_EQ((long)v, 3);
	static signalfd_siginfo_rec rec;
	CHECK_EQ(u_read(sfd, &rec, sizeof(rec)), 128);
	CHECK_EQ(rec.ssi_signo, SIGUSR2);

	// The timer wakes the sleeping wait by itself.
	itimerspec64_rec one = {0, 0, 0, 2000000};
	CHECK_EQ(u_timerfd_settime(tfd, 0, &one, nullptr), 0);
	CHECK_EQ(u_epoll_wait(ep, ev, 4, 1000), 1);
	CHECK_EQ((long)ev[0].data, 2);
	CHECK_EQ(u_read(tfd, &v, 8), 8);
	CHECK_EQ((long)v, 1);
	CHECK_EQ(u_epoll_wait(ep, ev, 4, 0), 0);
	u_close(ep);
	u_close(efd);
	u_close(tfd);
	u_close(sfd);
	CHECK_EQ(sigprocmask(SIG_UNBLOCK, &mask, nullptr), 0);
}

} // namespace

int main(int, char **)
{
	eventfd_cases();
	timerfd_cases();
	timerfd_cancel_on_set();
	signalfd_cases();
	epoll_cases();
	return failures;
}
