// Per-process entries of processes that exit under the reader: four workers
// on four processors look at short-lived children through /proc (the exe,
// cwd and root links, the directory and its task list) while they exit and
// are reaped. Every answer is the entry or "gone" (-ENOENT, -ESRCH), never
// anything else and never a crash; a directory kept open past the reaping
// lists nothing but -ENOENT. Also: readlink of /proc/self/exe, timed.
#include "../lib/bench.h"
#include "../lib/procfs.h"

namespace {

const char M[] = "/proc-race";
constexpr int workers = 4;
constexpr int rounds = 120;

bool gone_or_ok(long r) { return r >= 0 || r == -ENOENT || r == -ESRCH_; }

int worker(ulong seed)
{
	char num[12], path[64], buf[128];
	int bad = 0;
	for (int i = 0; i < rounds; i++) {
		long child = fork();
		if (child == 0) {
			for (ulong k = 0; k < (seed + i) % 4; k++)
				sys(158 /* sched_yield */);
			exit(0);
		}
		if (child < 0)
			return 100;
		proc_utoa((ulong)child, num);
		long dirfd = u_open(proc_path(path, M, "/", num), O_RDONLY | O_DIRECTORY);
		bad += !gone_or_ok(dirfd);
		const char *const links[] = {"/exe", "/cwd", "/root", "/task"};
		for (const char *l : links) {
			char p2[64];
			proc_path(p2, M, "/", num);
			long n = u_readlink(proc_path(path, p2, l), buf, sizeof(buf));
			// "task" is a directory: not a link.
			bad += !(gone_or_ok(n) || (l[1] == 't' && n == -EINVAL));
		}
		proc_path(path, M, "/", num);
		long taskfd = u_open(proc_path(buf, path, "/task"), O_RDONLY | O_DIRECTORY);
		bad += !gone_or_ok(taskfd);
		if (taskfd >= 0) {
			bad += !gone_or_ok(u_getdents64(taskfd, buf, sizeof(buf)));
			u_close(taskfd);
		}
		int status;
		if (waitpid(child, &status, 0) != child)
			bad++;
		if (dirfd >= 0) {
			// Reaped: the open directory lists nothing more.
			bad += u_getdents64(dirfd, buf, sizeof(buf)) != -ENOENT;
			u_close(dirfd);
		}
		stat64 st;
		bad += u_stat64(path, &st) != -ENOENT;
	}
	return bad > 99 ? 99 : bad;
}

} // namespace

int main(int, char **)
{
	CHECK_EQ(proc_mount(M, nullptr), 0);
	long pids[workers];
	for (int w = 0; w < workers; w++) {
		pids[w] = fork();
		if (pids[w] == 0)
			exit(worker((ulong)w));
	}
	for (int w = 0; w < workers; w++)
		CHECK_EQ(wait_for(pids[w]), exited_with(0));

	char buf[128];
	u64 best = best_of(200, [&] { u_readlink("/proc-race/self/exe", buf, sizeof(buf)); });
	put("BENCH user.proc_readlink: readlink of /proc/self/exe ");
	put_num((long)best);
	put(" instructions (best of 200)\n");

	CHECK_EQ(proc_umount(M), 0);
	return failures;
}
