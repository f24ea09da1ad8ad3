// An exec from a thread that is not the process's leader: the other
// threads are killed, and the new image runs with the leader's process id
// as both its process and thread id. The program first re-executes itself
// from a copy so that its threads share an address space made by the ELF
// loader. Exits 0 when every check held.
#include "../lib/u.h"
#include "../lib/exec_util.h"

using exec_util::same;


namespace {

constexpr unsigned long CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400, CLONE_SIGHAND = 0x800,
			    CLONE_THREAD = 0x10000;

alignas(16) u8 thread_stack[8192];
char leader_pid[16];

void format(char *out, long v)
{
	char buf[16];
	int n = 0;
	do {
		buf[n++] = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	while (n)
		*out++ = buf[--n];
	*out = 0;
}

long parse(const char *s)
{
	long v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

// The second thread: execs the program again, naming the leader's id.
void exec_from_thread(void)
{
	const char *const args[] = {"exec_thread", "after", leader_pid, nullptr};
	long err = exec_util::execve("/exec_thread/self", args, args + 3);
	sys_int80(NR_exit_group, 100 + (int)(-err & 0xff));
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 3 && same(argv[1], "after")) {
		long pid = sys_int80(NR_getpid);
		CHECK_EQ(pid, parse(argv[2]));
		CHECK_EQ(sys_int80(NR_gettid), pid);
		return failures;
	}
	if (argc == 2 && same(argv[1], "threads")) {
		format(leader_pid, sys_int80(NR_getpid));
		long tid = thread_spawn(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD,
					thread_stack + sizeof(thread_stack), exec_from_thread);
		CHECK_EQ(tid > 0, 1);
		if (tid <= 0)
			return failures;
		// The leader waits to be killed by the exec.
		for (;;)
			sys_int80(NR_pause);
	}
	exec_util::make_dir("/exec_thread");
	long err = exec_util::write_self("/exec_thread/self");
	if (err)
		return 100 + (int)-err;
	const char *const args[] = {"exec_thread", "threads", nullptr};
	return 100 + (int)-exec_util::execve("/exec_thread/self", args, args + 2);
}
