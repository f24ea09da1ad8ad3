// N_TTY and the settings code on a loop-back fake driver: what the
// discipline writes lands in a captured wire, input is fed as the flip
// buffers would feed it, and sleeping readers move a fake clock to the next
// scheduled arrival or the end of their time-out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

// The C library's signal and descriptor headers, which the test framework
// pulls in, name some of the kernel's constants and functions too: the
// kernel's own definitions win inside the code under test.
#undef BUS_ADRERR
#undef CLD_CONTINUED
#undef CLD_DUMPED
#undef CLD_EXITED
#undef CLD_KILLED
#undef CLD_STOPPED
#undef CLD_TRAPPED
#undef CLOSE_RANGE_CLOEXEC
#undef CLOSE_RANGE_UNSHARE
#undef MINSIGSTKSZ
#undef POLL_ERR
#undef POLL_HUP
#undef POLL_IN
#undef POLL_MSG
#undef POLL_OUT
#undef POLL_PRI
#undef SA_NOCLDSTOP
#undef SA_NOCLDWAIT
#undef SA_NODEFER
#undef SA_ONSTACK
#undef SA_RESETHAND
#undef SA_RESTART
#undef SA_SIGINFO
#undef SEGV_ACCERR
#undef SEGV_MAPERR
#undef SIGIO
#undef SIGRTMAX
#undef SIGRTMIN
#undef SIG_DFL
#undef SIG_IGN
#undef SI_ASYNCIO
#undef SI_KERNEL
#undef SI_QUEUE
#undef SI_TIMER
#undef SI_TKILL
#undef SI_USER
#undef SS_DISABLE
#undef SS_ONSTACK
#undef _NSIG
#undef sigmask
#define sigmask omvek_sigmask
#define sigqueue omvek_sigqueue

#include "drivers/tty/n_tty.cc"
#include "drivers/tty/tty_baudrate.cc"

// Every caller may change locked settings here.
bool capable(int)
{
	return true;
}

#include "drivers/tty/tty_ioctl.cc"

namespace {

// ---- The fake terminal ------------------------------------------------------

struct arrival {
	unsigned long at;	// tick
	std::string bytes;
};

struct fake_line {
	std::string wire;		// what the discipline wrote
	unsigned int room = 4096;	// write room the driver offers
	int starts = 0, stops = 0;
	std::vector<arrival> schedule;	// input still to come, in time order
	bool would_block_forever = false;
};

fake_line *line;
tty_struct *the_tty;

ssize_t fake_write(tty_struct *, const u8 *buf, size_t n)
{
	if (n > line->room)
		n = line->room;
	line->wire.append((const char *)buf, n);
	line->room -= (unsigned int)n;
	return (ssize_t)n;
}

unsigned int fake_write_room(tty_struct *)
{
	return line->room;
}

void fake_stop(tty_struct *)
{
	line->stops++;
}

void fake_start(tty_struct *)
{
	line->starts++;
}

const tty_driver_ops fake_ops = {
	.write = fake_write,
	.write_room = fake_write_room,
	.stop = fake_stop,
	.start = fake_start,
};

void feed(const std::string &s, const u8 *flags = nullptr)
{
	n_tty_receive_buf2(the_tty, (const u8 *)s.data(), flags, s.size());
}

} // namespace

// ---- What the discipline calls outside this file --------------------------------

void __init_rwsem(rw_semaphore *, const char *, lock_class_key *)
{
}
void down_read(rw_semaphore *)
{
}
void up_read(rw_semaphore *)
{
}
void down_write(rw_semaphore *)
{
}
void up_write(rw_semaphore *)
{
}
int mutex_lock_interruptible(mutex *lock)
{
	mutex_lock(lock);
	return 0;
}

int woken_wake_function(wait_entry *, unsigned int, int, void *)
{
	return 1;
}

// A reader's sleep: the clock moves to the next arrival (which is fed in)
// or to the end of the time-out.
long wait_woken(wait_entry *, unsigned int, long timeout)
{
	if (!line->schedule.empty()) {
		arrival next = line->schedule.front();
		unsigned long now = jiffies;
		if (timeout == MAX_SCHEDULE_TIMEOUT || next.at <= now + (unsigned long)timeout) {
			line->schedule.erase(line->schedule.begin());
			jiffies = next.at > now ? next.at : now;
			feed(next.bytes);
			return timeout == MAX_SCHEDULE_TIMEOUT ? timeout : timeout - (long)(jiffies - now);
		}
	}
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		line->would_block_forever = true;
		return 0;
	}
	jiffies = jiffies + (unsigned long)timeout;
	return 0;
}

// Settings changes that drain output are not exercised here.
long prepare_to_wait_event(waitqueue_head *, wait_entry *, int)
{
	return 0;
}

void kill_fasync(notify_entry **, int, int)
{
}
int kill_pgrp(pid *, int, int)
{
	return 0;
}
void put_pid(pid *)
{
}
pid *tty_get_pgrp(tty_struct *)
{
	return nullptr;
}
int __tty_check_change(tty_struct *, int)
{
	return 0;
}
int tty_check_change(tty_struct *)
{
	return 0;
}
bool tty_hung_up_p(const file *)
{
	return false;
}
bool tty_file_is_console(const file *)
{
	return false;
}
void tty_buffer_restart_work(tty_port *)
{
}
void tty_buffer_flush_work(tty_port *)
{
}
void tty_wakeup(tty_struct *)
{
}
int tty_put_char(tty_struct *tty, u8 c)
{
	return (int)tty->ops->write(tty, &c, 1);
}
void __stop_tty(tty_struct *tty)
{
	if (tty->stopped)
		return;
	tty->stopped = true;
	tty->ops->stop(tty);
}
void __start_tty(tty_struct *tty)
{
	if (!tty->stopped || tty->stopped_by_request)
		return;
	tty->stopped = false;
	tty->ops->start(tty);
}
void stop_tty(tty_struct *tty)
{
	__stop_tty(tty);
}
void start_tty(tty_struct *tty)
{
	__start_tty(tty);
}
int tty_send_xchar(tty_struct *, u8)
{
	return 0;
}
int tty_write_lock(tty_struct *, bool)
{
	return 0;
}
void tty_write_unlock(tty_struct *)
{
}
tty_ldisc *tty_ldisc_ref(tty_struct *)
{
	return nullptr;
}
tty_ldisc *tty_ldisc_ref_wait(tty_struct *)
{
	return nullptr;
}
void tty_ldisc_deref(tty_ldisc *)
{
}
int tty_register_ldisc(const line_discipline_ops *)
{
	return 0;
}
const char *tty_name(const tty_struct *)
{
	return "fake0";
}
const char *tty_driver_name(const tty_struct *)
{
	return "fake";
}

namespace {

// One open terminal on the fake driver with the given settings changes.
class n_tty : public ::testing::Test {
protected:
	void SetUp() override
	{
		line = &fl;
		jiffies = 1000;
		driver.ops = &fake_ops;
		driver.flags = TTYDRV_REAL_RAW;
		driver.initial_termios = tty_std_termios;
		tty.driver = &driver;
		tty.ops = &fake_ops;
		tty.port = &port;
		port.back_terminal = &tty;
		tty.termios = tty_std_termios;
		mutex_init(&tty.throttle_mutex);
		mutex_init(&tty.atomic_write_lock);
		init_waitqueue_head(&tty.read_wait);
		init_waitqueue_head(&tty.write_wait);
		filp.status_flags = 0;
		the_tty = &tty;
		ASSERT_EQ(n_tty_ops.open(&tty), 0);
	}

	void TearDown() override
	{
		n_tty_ops.close(&tty);
	}

	// Changes the settings as TCSETS would.
	void set(u32 iflag_on, u32 lflag_off, u32 lflag_on = 0, u32 oflag_on = 0)
	{
		ktermios old = tty.termios;
		tty.termios.c_iflag |= iflag_on;
		tty.termios.c_lflag = (tty.termios.c_lflag & ~lflag_off) | lflag_on;
		tty.termios.c_oflag |= oflag_on;
		n_tty_ops.set_termios(&tty, &old);
	}

	void raw(u8 vmin, u8 vtime)
	{
		tty.termios.c_cc[VMIN] = vmin;
		tty.termios.c_cc[VTIME] = vtime;
		set(0, ICANON | ECHO | ISIG);
	}

	// One read of up to n bytes as the file layer makes it, following
	// the discipline's continuations.
	std::string read(size_t n, ssize_t *result = nullptr)
	{
		std::string out;
		void *cookie = nullptr;
		ssize_t r = 0;
		do {
			u8 buf[64];
			size_t want = n - out.size() < sizeof(buf) ? n - out.size() : sizeof(buf);
			r = n_tty_ops.read(&tty, &filp, buf, want, &cookie, out.size());
			if (r > 0)
				out.append((const char *)buf, (size_t)r);
		} while (cookie);
		if (result)
			*result = r < 0 ? r : (ssize_t)out.size();
		return out;
	}

	fake_line fl;
	tty_driver driver{};
	tty_port port{};
	tty_struct tty{};
	file filp{};
};

TEST(termios, user_layouts_and_defaults)
{
	static_assert(sizeof(ktermios) == 44 && sizeof(termios) == 36 && sizeof(termio) == 18);
	static_assert(offsetof(ktermios, c_line) == 16 && offsetof(ktermios, c_ospeed) == 40);
	static_assert(offsetof(termio, c_line) == 8);
	EXPECT_EQ(tty_std_termios.c_iflag, 0x500u);
	EXPECT_EQ(tty_std_termios.c_oflag, 0x5u);
	EXPECT_EQ(tty_std_termios.c_cflag, 0x4bfu);
	EXPECT_EQ(tty_std_termios.c_lflag, 0x8a3bu);
}

TEST(termios, baud_encoding)
{
	struct {
		u32 cflag_in;	// codes given before encoding
		u32 ibaud, obaud;
		u32 codes;	// CSPEED and input-code bits after encoding
		u32 ospeed;
	} const cases[] = {
		{0, 110000, 110000, CSPEEDOTHER, 110000},	// no code within 2 %
		{0, 115000, 115000, 0x1002, 115000},		// 115200 within 2300
		{0, 115200, 115200, 0x1002, 115200},		// no input code of its own
		{0, 9600, 19200, 14 | (13u << CISPEEDSHIFT), 19200},
		{CSPEEDOTHER, 115200, 115200, 0x1002 | CSPEEDOTHER, 115200},
		{0, 0, 0, 0, 0},				// hang-up speed
	};
	for (const auto &c : cases) {
		ktermios t = tty_std_termios;
		t.c_cflag = (t.c_cflag & ~(CSPEED | (CSPEED << CISPEEDSHIFT))) | c.cflag_in;
		tty_termios_encode_baud_rate(&t, c.ibaud, c.obaud);
		EXPECT_EQ(t.c_cflag & (CSPEED | (CSPEED << CISPEEDSHIFT)), c.codes) << c.obaud;
		EXPECT_EQ(t.c_ospeed, c.ospeed) << c.obaud;
	}
	ktermios t = tty_std_termios;
	t.c_cflag = (t.c_cflag & ~CSPEED) | 0x1002;
	EXPECT_EQ(tty_termios_baud_rate(&t), 115200u);
	t.c_cflag = (t.c_cflag & ~CSPEED) | CSPEEDOTHER;
	t.c_ospeed = 123456;
	EXPECT_EQ(tty_termios_baud_rate(&t), 123456u);
	EXPECT_EQ(tty_termios_input_baud_rate(&t), 123456u);
}

TEST_F(n_tty, canonical_editing)
{
	struct {
		const char *typed;
		const char *line;
		const char *echo;
	} const cases[] = {
		{"ab\x7f" "c\n", "ac\n", "ab\b \bc\r\n"},
		{"abc\x15" "d\n", "d\n", "abc\b \b\b \b\b \bd\r\n"},
		{"foo bar\x17" "x\n", "foo x\n", "foo bar\b \b\b \b\b \bx\r\n"},
		{"\x7f" "z\n", "z\n", "z\r\n"},	// nothing to erase
	};
	for (const auto &c : cases) {
		fl.wire.clear();
		feed(c.typed);
		EXPECT_EQ(read(64), c.line) << c.typed;
		EXPECT_EQ(fl.wire, c.echo) << c.typed;
	}
}

TEST_F(n_tty, end_of_file)
{
	feed("\x04");
	ssize_t r = -1;
	EXPECT_EQ(read(64, &r), "");
	EXPECT_EQ(r, 0);
	feed("xy\x04");
	u32 avail = 0;
	EXPECT_EQ(n_tty_ops.ioctl(&tty, FIONREAD, (unsigned long)&avail), 0);
	EXPECT_EQ(avail, 2u);	// the marker does not count
	EXPECT_EQ(read(64), "xy");
}

TEST_F(n_tty, tab_expansion_and_erase)
{
	// TAB3 expands to the next stop; without it the byte goes out and the
	// column still moves there.
	tty.termios.c_oflag |= TAB3;
	ASSERT_EQ(n_tty_ops.write(&tty, &filp, (const u8 *)"abc\tz", 5), 5);
	EXPECT_EQ(fl.wire, "abc     z");
	tty.termios.c_oflag &= ~TABDLY;
	fl.wire.clear();
	ASSERT_EQ(n_tty_ops.write(&tty, &filp, (const u8 *)"\n\t", 2), 2);
	EXPECT_EQ(fl.wire, "\r\n\t");
	// Erasing a tab typed after three letters backs up five columns.
	fl.wire.clear();
	n_tty_ops.write(&tty, &filp, (const u8 *)"\n", 1);
	fl.wire.clear();
	feed("abc\t\x7f");
	EXPECT_EQ(fl.wire, "abc\t\b\b\b\b\b");
}

TEST_F(n_tty, parity_marks)
{
	raw(1, 0);
	set(INPCK | PARMRK, 0);
	const u8 flags[] = {FLAG_PARITY, FLAG_NORMAL, FLAG_BREAK};
	feed(std::string("A\xff" "B", 3), flags);
	EXPECT_EQ(read(64), std::string("\xff\x00" "A" "\xff\xff" "\xff\x00\x00", 8));
	// Without PARMRK a parity error reads as NUL, and IGNPAR drops it.
	tty.termios.c_iflag &= ~PARMRK;
	feed("A", flags);
	EXPECT_EQ(read(64), std::string("\x00", 1));
	set(IGNPAR, 0);
	const u8 first_bad[] = {FLAG_PARITY, FLAG_NORMAL};
	feed("AC", first_bad);
	EXPECT_EQ(read(64), "C");
}

TEST_F(n_tty, flow_control_characters)
{
	feed("\x13");
	EXPECT_TRUE(tty.stopped);
	feed("q");	// no IXANY: any byte other than VSTART leaves it stopped
	EXPECT_TRUE(tty.stopped);
	feed("\x11");
	EXPECT_FALSE(tty.stopped);
	set(IXANY, ISIG);
	feed("\x13");
	EXPECT_TRUE(tty.stopped);
	feed("q");
	EXPECT_FALSE(tty.stopped);
	// A request stop (TCOOFF) is not undone by IXANY.
	feed("\x13");
	tty.stopped_by_request = true;
	feed("q");
	EXPECT_TRUE(tty.stopped);
	EXPECT_EQ(fl.stops, 3);
}

TEST_F(n_tty, vmin_vtime_on_the_clock)
{
	struct {
		u8 vmin, vtime;
		const char *ready;		// input before the read
		unsigned long next_at;		// ticks after the start, 0: none
		const char *next;
		const char *got;
		unsigned long elapsed;
	} const cases[] = {
		{0, 0, "", 0, "", "", 0},		// poll: nothing, at once
		{0, 5, "", 0, "", "", 50},		// overall timer of 0.5 s
		{0, 5, "", 20, "k", "k", 20},		// a byte ends it early
		{3, 0, "ab", 100, "c", "abc", 100},	// waits for the third
		{2, 1, "a", 30, "b", "a", 10},		// inter-byte timer fires
		{2, 5, "a", 30, "b", "ab", 30},		// byte within the timer
	};
	for (const auto &c : cases) {
		raw(c.vmin, c.vtime);
		fl.schedule.clear();
		fl.would_block_forever = false;
		unsigned long start = jiffies;
		feed(c.ready);
		if (c.next_at)
			fl.schedule.push_back({start + c.next_at, c.next});
		EXPECT_EQ(read(64), c.got) << (int)c.vmin << "/" << (int)c.vtime << " " << c.ready;
		EXPECT_EQ(jiffies - start, c.elapsed) << (int)c.vmin << "/" << (int)c.vtime << " " << c.ready;
		EXPECT_FALSE(fl.would_block_forever);
		n_tty_ops.flush_buffer(&tty);
	}
}

TEST_F(n_tty, long_line_keeps_its_end)
{
	// A canonical line longer than the ring: the ring keeps 4095 bytes
	// and later ones overwrite the last until the newline ends the line.
	set(0, ECHO);
	std::string big(5000, 'a');
	for (size_t i = 0; i < big.size(); i += 1000)
		EXPECT_EQ(n_tty_receive_buf2(&tty, (const u8 *)big.data() + i, nullptr, 1000), 1000u);
	feed("\n");
	std::string got = read(8192);
	ASSERT_EQ(got.size(), 4096u);
	EXPECT_EQ(got.substr(0, 4095), std::string(4095, 'a'));
	EXPECT_EQ(got.back(), '\n');
	// Erase still works on the full line.
	feed(std::string(5000, 'b') + "\x7f\n");
	got = read(8192);
	EXPECT_EQ(got.size(), 4095u);
	EXPECT_EQ(got.back(), '\n');
}

TEST_F(n_tty, output_translation)
{
	struct {
		u32 oflag;
		const char *in;
		const char *out;
	} const cases[] = {
		{OPOST | ONLCR, "a\nb", "a\r\nb"},
		{OPOST | ONOCR, "\rx\r", "x\r"},		// no CR at column 0
		{OPOST | OCRNL | ONLRET, "ab\r", "ab\n"},
		{OPOST | OUPPERMAP, "ab1", "AB1"},
		{0, "a\n\t", "a\n\t"},
	};
	for (const auto &c : cases) {
		tty.termios.c_oflag = c.oflag;
		fl.wire.clear();
		ldata_of(&tty)->out_column = 0;
		size_t n = strlen(c.in);
		EXPECT_EQ(n_tty_ops.write(&tty, &filp, (const u8 *)c.in, n), (ssize_t)n) << c.in;
		EXPECT_EQ(fl.wire, c.out) << c.in;
	}
	// With room for one byte the CR LF of a newline waits; a non-blocking
	// writer gets what fitted.
	tty.termios.c_oflag = OPOST | ONLCR;
	fl.wire.clear();
	fl.room = 1;
	filp.status_flags = O_NONBLOCK;
	EXPECT_EQ(n_tty_ops.write(&tty, &filp, (const u8 *)"a\nb", 3), 1);
	EXPECT_EQ(fl.wire, "a");
}

TEST_F(n_tty, caret_echo_of_control_characters)
{
	set(0, ISIG);
	feed("\x03");
	EXPECT_EQ(fl.wire, "^C");
}

} // namespace
