// The first program of the test initial RAM file system: runs every user
// test program under /tests, each in a child of its own (fork, execve,
// wait4), judges how each ended and prints one verdict line per program,
//     USER <name>: ok (<how it ended>)
//     USER <name>: FAILED: <how it ended>, expected <what it must show>
// then a summary line, and powers the machine off.
//
// A program passes by exiting with status 0 unless the table below says
// otherwise: some must die of a signal, some run as several copies at
// once. A "[log: TEXT]" at the end of a verdict asks the test runner to
// find TEXT in the kernel's log between the previous verdict and this one.
#include "sys.h"

using namespace init_sys;

namespace {

constexpr int SIGTRAP = 5, SIGILL = 4, SIGFPE = 8, SIGSEGV = 11;
// The exit status of a program that must tell whether it has a vDSO.
constexpr int vdso_status = -2;
constexpr int killed = -1;

struct expectation {
	const char *name;
	int exit_status;	// killed: must die of signal sig
	int sig;
	const char *log;	// a text the kernel logs meanwhile, or null
	int copies;
	bool needs_vdso;
	bool helper;		// started by other tests with their own arguments
};

constexpr expectation table[] = {
	{"exit_status", 44, 0, nullptr, 1, false, false},
	{"trap_ud2", killed, SIGILL, "trap invalid opcode ip:", 1, false, false},
	{"trap_divide", killed, SIGFPE, "trap divide error ip:", 1, false, false},
	{"trap_int3", killed, SIGTRAP, "trap int3 ip:", 1, false, false},
	{"trap_gp", killed, SIGSEGV, "general protection fault ip:", 1, false, false},
	{"trap_null", killed, SIGSEGV, nullptr, 1, false, false},
	{"trap_step", killed, SIGTRAP, nullptr, 1, false, false},
	{"sysenter_step", killed, SIGTRAP, nullptr, 1, true, false},
	{"vdso_presence", vdso_status, 0, nullptr, 1, false, false},
	{"user_memory", 0, 0, nullptr, 8, false, false},
	{"syscall_paths", 0, 0, nullptr, 4, false, false},
	{"exec_args", 0, 0, nullptr, 1, false, true},
	{"kmod_helper", 0, 0, nullptr, 1, false, true},
	{"mm_oom_hog", 0, 0, nullptr, 1, false, true},
	{"mm_oom_idle", 0, 0, nullptr, 1, false, true},
};

constexpr expectation plain = {nullptr, 0, 0, nullptr, 1, false, false};
constexpr int max_copies = 8;

const char *const environment[] = {"HOME=/", "TERM=omvek", nullptr};

bool same(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

int compare(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return (int)(u8)*a - (int)(u8)*b;
}

const expectation &expected_of(const char *name)
{
	for (const expectation &e : table)
		if (same(e.name, name))
			return e;
	return plain;
}

// The programs' names, sorted.
constexpr int max_programs = 256;
char names[max_programs][64];
int program_count;

void collect_programs()
{
	long fd = u_open("/tests", O_RDONLY | O_DIRECTORY);
	if (fd < 0) {
		put("test init: cannot open /tests (error ");
		put_num(fd);
		put(")\n");
		return;
	}
	static char buf[4096];
	long n;
	while ((n = u_getdents64(fd, buf, sizeof(buf))) > 0) {
		for (long off = 0; off < n;) {
			const char *rec = buf + off;
			unsigned short reclen = (unsigned short)((u8)rec[16] | (u8)rec[17] << 8);
			const char *name = rec + 19;
			off += reclen;
			if (name[0] == '.' || program_count == max_programs)
				continue;
			int len = 0;
			while (name[len] && len < 63) {
				names[program_count][len] = name[len];
				len++;
			}
			names[program_count][len] = 0;
			// Insertion keeps the list sorted.
			for (int i = program_count; i > 0 && compare(names[i - 1], names[i]) > 0; i--) {
				char tmp[64];
				for (int k = 0; k < 64; k++)
					tmp[k] = names[i][k], names[i][k] = names[i - 1][k], names[i - 1][k] = tmp[k];
			}
			program_count++;
		}
	}
	u_close(fd);
}

// Starts /tests/<name> in a child: its pid, or a negative error.
long start(const char *name)
{
	static char path[80];
	const char prefix[] = "/tests/";
	int i = 0;
	for (; prefix[i]; i++)
		path[i] = prefix[i];
	for (int k = 0; name[k] && i < 79; k++)
		path[i++] = name[k];
	path[i] = 0;
	long pid = fork();
	if (pid != 0)
		return pid;
	const char *const argv[] = {name, nullptr};
	long err = execve(path, argv, environment);
	put("test init: cannot execute ");
	put(path);
	put(" (error ");
	put_num(err);
	put(")\n");
	exit(127);
}

void put_ending(int status)
{
	if ((status & 0x7f) == 0) {
		put("exit status ");
		put_num((status >> 8) & 0xff);
	} else {
		put("killed by signal ");
		put_num(status & 0x7f);
	}
}

// Runs one program (all its copies at once) and prints its verdict.
bool run_and_judge(const char *name)
{
	const expectation &e = expected_of(name);
	if (e.helper || (e.needs_vdso && !vdso_base))
		return true;
	int want = e.exit_status == vdso_status ? (vdso_base ? 1 : 0) : e.exit_status;
	// The kernel messages this program causes must follow the verdict
	// lines before it.
	init_sys::drain_output();

	long pids[max_copies];
	int started = 0;
	long err = 0;
	for (; started < e.copies; started++) {
		pids[started] = start(name);
		if (pids[started] < 0) {
			err = pids[started];
			break;
		}
	}
	// Every copy must end the same way; the first that does not is the one
	// reported.
	int status = 0;
	bool first = true, differ = false;
	for (int i = 0; i < started; i++) {
		int s = 0;
		long got = wait4(pids[i], &s, 0);
		if (got != pids[i] && !err)
			err = got < 0 ? got : -1;
		if (first)
			status = s, first = false;
		else if (s != status && !differ)
			status = s, differ = true;
	}

	bool ok;
	if ((status & 0x7f) == 0)
		ok = want >= 0 && ((status >> 8) & 0xff) == want;
	else
		ok = want == killed && (status & 0x7f) == e.sig;
	ok = ok && !err && !differ;

	put("USER ");
	put(name);
	put(ok ? ": ok (" : ": FAILED: ");
	if (err && !started) {
		put("could not start it (error ");
		put_num(err);
		put(")");
	} else {
		put_ending(status);
		if (differ)
			put(", and the copies ended differently");
		if (err) {
			put(", could not start or wait for every copy (error ");
			put_num(err);
			put(")");
		}
	}
	if (e.copies > 1) {
		put(", ");
		put_num(e.copies);
		put(" copies at once");
	}
	if (!ok) {
		put(", expected ");
		if (want >= 0) {
			put("exit status ");
			put_num(want);
		} else {
			put("signal ");
			put_num(e.sig);
		}
	} else {
		put(")");
	}
	if (e.log) {
		put(" [log: ");
		put(e.log);
		put("]");
	}
	put("\n");
	return ok;
}

} // namespace

int main(int, char **)
{
	// The first thing the first program does: under -icount shift=0 the
	// counter holds the instructions executed since the machine started.
	u64 tsc = rdtsc();
	put("BENCH boot.to_first_program: ");
	put_u64(tsc);
	put(" instructions from reset to the first program's main\n");

	collect_programs();
	// Programs whose verdict needs a kernel log line go first: the lines
	// of unhandled signals are rate-limited, and the other programs'
	// faults would use up the allowance.
	int failed = 0;
	for (int pass = 0; pass < 2; pass++)
		for (int i = 0; i < program_count; i++)
			if ((expected_of(names[i]).log != nullptr) == (pass == 0) && !run_and_judge(names[i]))
				failed++;
	put("test init: ");
	put_num(program_count);
	put(" programs, ");
	put_num(failed);
	put(" failed\n");
	long ret = power_off();
	put("test init: could not power off (error ");
	put_num(ret);
	put(")\n");
	return 1;
}
