// Program execution: an embedded user program written to a file on the
// root file system is executed with arguments and environment from a fresh
// user-mode process, and bad files fail with their errors before the old
// image is touched.
#include <omvek/binfmts.h>
#include <omvek/elf.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/fs.h>
#include <omvek/init_syscalls.h>
#include <omvek/ktest.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/vmalloc.h>
#include <asm/msr.h>
#include "../../arch/x86/entry/tests/user_loader.h"

namespace {

const char dir[] = "/exec_ktest";
const char program[] = "/exec_ktest/exec_args";

bool write_file(const char *name, const void *data, size_t len, umode_t mode = 0755)
{
	file *f = filp_open(name, O_CREAT | O_WRONLY | O_TRUNC, mode);
	if (IS_ERR(f))
		return false;
	loff_t pos = 0;
	ssize_t n = kernel_write(f, data, len, &pos);
	filp_close(f, nullptr);
	ktest_flush_fput();
	return n == (ssize_t)len;
}

// The directory with the test program and the files made from it; all of
// it goes again at the end.
struct exec_fixture {
	bool ok = false;
	const user_program_image *img = nullptr;
	static constexpr const char *extra[] = {
		"/exec_ktest/text",   "/exec_ktest/class64", "/exec_ktest/bigendian", "/exec_ktest/phnum0",
		"/exec_ktest/s1",     "/exec_ktest/s2",      "/exec_ktest/s3",        "/exec_ktest/s4",
		"/exec_ktest/s5",     "/exec_ktest/s6",      "/exec_ktest/phnum129", "/exec_ktest/minimal",
		"/exec_ktest/i_ok",   "/exec_ktest/i_short", "/exec_ktest/i_unterminated", "/exec_ktest/i_missing",
		"/exec_ktest/i_text",
	};
	explicit exec_fixture(ktest *t)
	{
		img = user_program_find("exec_args");
		if (!KEXPECT_TRUE(t, img))
			return;
		if (!KEXPECT_EQ(t, init_mkdir(dir, 0755), 0))
			return;
		ok = write_file(program, img->start, (size_t)(img->end - img->start));
	}
	// A copy of the program with one header byte changed.
	bool write_patched(const char *name, unsigned int offset, const void *bytes, size_t n)
	{
		size_t len = (size_t)(img->end - img->start);
		u8 *copy = (u8 *)vmalloc(len);
		if (!copy)
			return false;
		memcpy(copy, img->start, len);
		memcpy(copy + offset, bytes, n);
		bool ret = write_file(name, copy, len);
		vfree(copy);
		return ret;
	}
	// A copy of prog whose stack-marker program header becomes a PT_INTERP
	// naming the len bytes of path, appended to the file.
	bool write_with_interp(const user_program_image *prog, const char *name, const char *path, size_t len)
	{
		size_t size = (size_t)(prog->end - prog->start);
		u8 *copy = (u8 *)vmalloc(size + len);
		if (!copy)
			return false;
		memcpy(copy, prog->start, size);
		memcpy(copy + size, path, len);
		const elf32_hdr *eh = (const elf32_hdr *)copy;
		bool found = false;
		for (unsigned int i = 0; i < eh->e_phnum && !found; i++) {
			elf32_phdr *ph = (elf32_phdr *)(copy + eh->e_phoff) + i;
			if (ph->p_type == 0x6474e551) {
				*ph = {3, (u32)size, 0, 0, (u32)len, 0, 4, 1};
				found = true;
			}
		}
		bool ret = found && write_file(name, copy, size + len);
		vfree(copy);
		return ret;
	}
	~exec_fixture()
	{
		for (const char *name : extra)
			(void)init_unlink(name);
		(void)init_unlink(program);
		(void)init_rmdir(dir);
	}
};

struct exec_request {
	const char *name;
	const char *const *argv;
	const char *const *envp;
	int err;
	task_struct *task;
};

int exec_thread(void *arg)
{
	exec_request *r = (exec_request *)arg;
	r->task = get_task_struct(current);
	int err = kernel_execve(r->name, r->argv, r->envp);
	WRITE_ONCE(r->err, err);
	if (err)
		do_exit(0x7f << 8);
	return 0;
}

// Runs the exec in a new process and waits for it: the exec's error, and
// the exit status in *status.
int run_exec(const char *name, const char *const *argv, const char *const *envp, int *status)
{
	exec_request r = {name, argv, envp, 1, nullptr};
	pid_t pid = user_mode_thread(exec_thread, &r, SIGCHLD);
	if (pid < 0)
		return pid;
	pid_t got;
	while ((got = kernel_wait(pid, status)) == -ERESTARTSYS)
		schedule();
	task_struct *p = r.task;
	while (READ_ONCE(p->run_state) != TASK_DEAD || READ_ONCE(p->running_now))
		schedule();
	put_task_struct(p);
	return got < 0 ? (int)got : r.err;
}

const char *const args[] = {"exec_args", "one", "two words", nullptr};
const char *const env[] = {"HOME=/", "EXECFN=/exec_ktest/exec_args", nullptr};

void tc_program_reads_back_its_arguments_environment_and_auxv(ktest *t)
{
	exec_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	int status = -1;
	KEXPECT_EQ(t, run_exec(program, args, env, &status), 0);
	// Exit status 0: every check of the program held.
	KEXPECT_EQ(t, status, 0);
	// The same through execve from user mode, with the arrays and strings
	// in user memory.
	const char *const again[] = {"exec_args", "again", nullptr};
	status = -1;
	KEXPECT_EQ(t, run_exec(program, again, env, &status), 0);
	KEXPECT_EQ(t, status, 0);
}

void tc_file_open_for_writing_is_busy(ktest *t)
{
	exec_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	file *f = filp_open(program, O_WRONLY, 0);
	KASSERT_TRUE(t, !IS_ERR(f));
	int status = -1;
	KEXPECT_EQ(t, run_exec(program, args, env, &status), -ETXTBSY);
	filp_close(f, nullptr);
	ktest_flush_fput();
	KEXPECT_EQ(t, run_exec(program, args, env, &status), 0);
	KEXPECT_EQ(t, status, 0);
}

void tc_bad_files_fail_before_the_old_image_goes(ktest *t)
{
	exec_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	const u8 class64 = 2, msb = 2;
	const u16 zero = 0, too_many = 129;
	KASSERT_TRUE(t, write_file("/exec_ktest/text", "plain text\n", 11));
	KASSERT_TRUE(t, fx.write_patched("/exec_ktest/class64", 4, &class64, 1));
	KASSERT_TRUE(t, fx.write_patched("/exec_ktest/bigendian", 5, &msb, 1));
	KASSERT_TRUE(t, fx.write_patched("/exec_ktest/phnum0", offsetof(elf32_hdr, e_phnum), &zero, 2));
	KASSERT_TRUE(t, fx.write_patched("/exec_ktest/phnum129", offsetof(elf32_hdr, e_phnum), &too_many, 2));
	struct error_case {
		const char *name;
		int err;
	};
	const error_case cases[] = {
		{"/exec_ktest/text", -ENOEXEC},
		{"/exec_ktest/class64", -ENOEXEC},
		{"/exec_ktest/bigendian", -ENOEXEC},
		{"/exec_ktest/phnum0", -ENOEXEC},
		{"/exec_ktest/phnum129", -ENOEXEC},
		{"/exec_ktest/missing", -ENOENT},
		{"/exec_ktest", -EACCES},
	};
	for (const error_case &c : cases) {
		int status = -1;
		if (!KEXPECT_EQ(t, run_exec(c.name, args, env, &status), c.err))
			pr_info("exec of %s\n", c.name);
		// The process was still the old one and ended by itself.
		KEXPECT_EQ(t, status, 0x7f << 8);
	}
}

void tc_string_limit(ktest *t)
{
	exec_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	char *big = (char *)vmalloc(MAX_ARG_STRLEN + 1);
	KASSERT_TRUE(t, big);
	memset(big, 'x', MAX_ARG_STRLEN);
	big[MAX_ARG_STRLEN] = '\0';
	const char *const argv[] = {"exec_args", big, nullptr};
	int status = -1;
	// 131072 characters and the terminator: one byte too many.
	KEXPECT_EQ(t, run_exec(program, argv, env, &status), -E2BIG);
	KEXPECT_EQ(t, status, 0x7f << 8);
	// One character fewer fits: the program runs and sees two arguments
	// (its check of the count fails once).
	big[MAX_ARG_STRLEN - 1] = '\0';
	KEXPECT_EQ(t, run_exec(program, argv, env, &status), 0);
	KEXPECT_EQ(t, status, 1 << 8);
	vfree(big);
}

void tc_script_chains(ktest *t)
{
	exec_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	// s1 names the program, each further one the script before it.
	char line[64];
	for (int i = 1; i <= 6; i++) {
		if (i == 1)
			snprintf(line, sizeof(line), "#!%s\n", program);
		else
			snprintf(line, sizeof(line), "#! /exec_ktest/s%d  \n", i - 1);
		KASSERT_TRUE(t, write_file(exec_fixture::extra[3 + i], line, strlen(line)));
	}
	int status = -1;
	// Five scripts and the program: six passes. The program sees the
	// script names among its arguments, so its count check fails once.
	KEXPECT_EQ(t, run_exec("/exec_ktest/s5", args, env, &status), 0);
	KEXPECT_EQ(t, status, 1 << 8);
	KEXPECT_EQ(t, run_exec("/exec_ktest/s6", args, env, &status), -ELOOP);
	KEXPECT_EQ(t, status, 0x7f << 8);
}

void tc_program_interpreter(ktest *t)
{
	exec_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	const user_program_image *img = user_program_find("exit_status");
	KASSERT_TRUE(t, img);
	// Longer than an ELF header, so its header is read whole.
	const char text[] = "plain text, long enough to fill an ELF header of 52 bytes and more\n";
	KASSERT_TRUE(t, write_file("/exec_ktest/text", text, sizeof(text) - 1));
	struct interp_case {
		const char *name;
		const char *path;
		size_t len;
		int err;
	};
	const interp_case cases[] = {
		{"/exec_ktest/i_ok", program, sizeof(program), 0},
		{"/exec_ktest/i_short", "", 1, -ENOEXEC},
		{"/exec_ktest/i_unterminated", program, sizeof(program) - 1, -ENOEXEC},
		{"/exec_ktest/i_missing", "/exec_ktest/nothing", 20, -ENOENT},
		{"/exec_ktest/i_text", "/exec_ktest/text", 17, -ELIBBAD},
	};
	const char *const argv[] = {"minimal", nullptr};
	for (const interp_case &c : cases) {
		KASSERT_TRUE(t, fx.write_with_interp(img, c.name, c.path, c.len));
		int status = -1;
		if (!KEXPECT_EQ(t, run_exec(c.name, argv, env, &status), c.err))
			pr_info("exec of %s\n", c.name);
		// The interpreter runs, not the program: exec_args sees one
		// argument where it wants three.
		KEXPECT_EQ(t, status, c.err ? 0x7f << 8 : 1 << 8);
	}
}

// A whole exec of a minimal static program (it only exits) from a fresh
// process: the new stack, the handler pass, the mapping, the start and the
// exit, with the wait for it.
void bench_exec_minimal_program(ktest *t)
{
	exec_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	const user_program_image *img = user_program_find("exit_status");
	KASSERT_TRUE(t, img);
	KASSERT_TRUE(t, write_file("/exec_ktest/minimal", img->start, (size_t)(img->end - img->start)));
	const char *const argv[] = {"minimal", nullptr};
	constexpr int rounds = 8;
	u64 best = ~0ull;
	for (int i = 0; i < rounds; i++) {
		int status = -1;
		u64 start = rdtsc_ordered();
		int err = run_exec("/exec_ktest/minimal", argv, nullptr, &status);
		u64 took = rdtsc_ordered() - start;
		if (!KEXPECT_EQ(t, err, 0) || !KEXPECT_EQ(t, status, 44 << 8))
			return;
		best = min(best, took);
	}
	ktest_bench_report(t, "exec and exit of a minimal static program: %llu ticks (best of %d)", best, rounds);
}

} // namespace

KTEST_SUITE(exec, KTEST_CASE(tc_program_reads_back_its_arguments_environment_and_auxv),
	    KTEST_CASE(tc_bad_files_fail_before_the_old_image_goes), KTEST_CASE(tc_file_open_for_writing_is_busy),
	    KTEST_CASE(tc_string_limit),
	    KTEST_CASE(tc_script_chains), KTEST_CASE(tc_program_interpreter), KTEST_BENCH(bench_exec_minimal_program));
