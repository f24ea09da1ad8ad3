// A fatal signal cuts a long write short: a process killed while it
// writes 64 MiB into a RAM file system file dies at once, leaving the file
// shorter, instead of finishing the write first.
#include "../lib/u.h"

namespace {

const char path[] = "/write_killed_file";
constexpr ulong size = 64ul << 20;

long long file_size()
{
	stat64 st;
	return u_stat64(path, &st) == 0 ? (long long)st.size : -1;
}

} // namespace

int main(int, char **)
{
	long fd = u_open(path, O_CREAT | O_TRUNC | O_WRONLY, 0600);
	CHECK_EQ(fd >= 0, 1);
	long buf = mmap_anon(0, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	CHECK_EQ(buf > 0, 1);
	long child = fork();
	if (child == 0)
		exit(u_write(fd, (const void *)buf, size) == (long)size ? 0 : 1);
	CHECK_EQ(child > 0, 1);
	// Kill it once the write is under way.
	for (int i = 0; i < 1000000 && file_size() <= 0; i++)
		sys(NR_sched_yield_);
	CHECK_EQ(kill(child, SIGKILL), 0);
	CHECK_EQ(wait_for(child), killed_by(SIGKILL));
	long long left = file_size();
	CHECK_EQ(left > 0, 1);
	CHECK_EQ(left < (long long)size, 1);
	u_close(fd);
	CHECK_EQ(u_unlink(path), 0);
	return failures;
}
