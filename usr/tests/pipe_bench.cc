// One byte there and back between two processes over two pipes. Under
// -icount shift=0 the time-stamp counter counts instructions, so the
// figure is the instructions of one round trip (both processes, both
// switches).
#include "../lib/u.h"
#include "../lib/bench.h"

namespace {
int down[2], up[2];
}

int main(int, char **)
{
	if (u_pipe2(down, 0) || u_pipe2(up, 0))
		return 1;
	long child = fork();
	if (child == 0) {
		// Its own copy of the write end would keep end of file away.
		u_close(down[1]);
		u_close(up[0]);
		char c;
		while (u_read(down[0], &c, 1) == 1)
			if (u_write(up[1], &c, 1) != 1)
				exit(1);
		exit(0);
	}
	u_close(down[0]);
	u_close(up[1]);
	char c = 'x';
	bool ok = true;
	u64 best = best_of(200, [&] {
		if (u_write(down[1], &c, 1) != 1 || u_read(up[0], &c, 1) != 1)
			ok = false;
	});
	u_close(down[1]);
	if (wait_for(child) != exited_with(0) || !ok)
		return 2;
	put("BENCH user.pipe_round_trip: ");
	put_num((long)best);
	put(" instructions per 1-byte round trip between two processes (best of 200)\n");
	return 0;
}
