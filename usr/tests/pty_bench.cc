// One byte written to a pseudo-terminal master and read back from its
// slave in raw mode. Under -icount shift=0 the time-stamp counter counts
// instructions, so the figure is the instructions of the write, the
// delivery through the slave's input buffers and discipline, and the read.
#include "../lib/tty.h"
#include "../lib/bench.h"

int main(int, char **)
{
	if (!pty_setup())
		return 1;
	long n = -1;
	long m = pty_open_master(&n);
	if (m < 0)
		return 2;
	u32 lock = 0;
	u_ioctl(m, TIOCSPTLCK, (long)&lock);
	char path[32];
	pty_slave_path(path, n);
	long s = u_open(path, (long)O_RDWR | O_NOCTTY);
	if (s < 0)
		return 3;
	termios_rec t;
	u_ioctl(s, TCGETS, (long)&t);
	t.c_lflag &= ~(T_ICANON | T_ECHO | T_ISIG);
	t.c_cc[6] = 1;	// VMIN
	t.c_cc[5] = 0;	// VTIME
	if (u_ioctl(s, TCSETS, (long)&t))
		return 4;
	char c = 'x';
	bool ok = true;
	u64 best = best_of(200, [&] {
		if (u_write(m, &c, 1) != 1 || u_read(s, &c, 1) != 1)
			ok = false;
	});
	u_close(s);
	u_close(m);
	if (!ok)
		return 5;
	put("BENCH user.pty_round_trip: ");
	put_num((long)best);
	put(" instructions per 1-byte write to a pseudo-terminal master and read from its slave (best of 200)\n");
	return 0;
}
