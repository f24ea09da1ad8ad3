// "#!" scripts from user mode: a file that is neither a script nor an
// ELF program fails with -ENOEXEC, a chain of six scripts with -ELOOP, and
// a chain of five runs: the program at its end (this one, written out as
// a file) sees the interpreter names, the script names and the caller's
// arguments in their order. Exits 0 when every check held.
#include "../lib/u.h"
#include "../lib/exec_util.h"

using exec_util::same;

namespace {

const char self_path[] = "/exec_scripts/self";

// s1 runs the program itself; s<n> runs s<n-1>.
long write_scripts(void)
{
	for (int i = 1; i <= 6; i++) {
		char name[] = "/exec_scripts/s0";
		name[sizeof(name) - 2] = (char)('0' + i);
		char text[64];
		ulong n = 0;
		const char *interp = self_path;
		char prev[] = "/exec_scripts/s0";
		if (i > 1) {
			prev[sizeof(prev) - 2] = (char)('0' + i - 1);
			interp = prev;
		}
		// Blanks around the name and before the end of the line are not
		// part of it.
		for (const char *p = "#! "; *p; p++)
			text[n++] = *p;
		for (const char *p = interp; *p; p++)
			text[n++] = *p;
		for (const char *p = " \t\necho never\n"; *p; p++)
			text[n++] = *p;
		long err = exec_util::write_file(name, text, n);
		if (err)
			return err;
	}
	return 0;
}

// The end of the chain: argv is the program, then s1..s5 in that order,
// then the caller's own arguments after its argument 0.
int check_chain(int argc, char **argv)
{
	CHECK_EQ(argc, 8);
	if (argc != 8)
		return failures;
	CHECK_EQ(same(argv[0], self_path), 1);
	for (int i = 1; i <= 5; i++) {
		char name[] = "/exec_scripts/s0";
		name[sizeof(name) - 2] = (char)('0' + i);
		CHECK_EQ(same(argv[i], name), 1);
	}
	CHECK_EQ(same(argv[6], "first"), 1);
	CHECK_EQ(same(argv[7], "second arg"), 1);
	CHECK_EQ((ulong)argv[8], 0);
	char **envp = argv + argc + 1;
	CHECK_EQ(same(envp[0], "CHAIN=5"), 1);
	// The executable name the program was given is the script's.
	const char *execfn = (const char *)exec_util::aux_value(argv, argc, 31);
	CHECK_EQ(execfn && same(execfn, "/exec_scripts/s5"), 1);
	return failures;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc > 1 && same(argv[1], "/exec_scripts/s1"))
		return check_chain(argc, argv);

	exec_util::make_dir("/exec_scripts");
	long err = exec_util::write_self(self_path);
	CHECK_EQ(err, 0);
	CHECK_EQ(write_scripts(), 0);
	static const char text[] = "plain words, no interpreter line\n";
	CHECK_EQ(exec_util::write_file("/exec_scripts/text", text, sizeof(text) - 1), 0);
	static const char cut[] = "#!\n";
	CHECK_EQ(exec_util::write_file("/exec_scripts/empty_line", cut, sizeof(cut) - 1), 0);
	CHECK_EQ(exec_util::write_file("/exec_scripts/nomode", text, sizeof(text) - 1, 0644), 0);
	if (failures)
		return failures;

	const char *const args[] = {"caller-name", "first", "second arg", nullptr};
	const char *const env[] = {"CHAIN=5", nullptr};
	struct {
		const char *path;
		long err;
	} const refused[] = {
		{"/exec_scripts/text", -ENOEXEC},	// no "#!", no ELF magic
		{"/exec_scripts/empty_line", -ENOEXEC},	// "#!" without a name
		{"/exec_scripts/nomode", -EACCES},	// not executable
		{"/exec_scripts/missing", -ENOENT},
		{"/exec_scripts/s6", -ELOOP},		// six scripts, then the program
	};
	for (const auto &c : refused) {
		long got = exec_util::execve(c.path, args, env);
		if (got != c.err) {
			put(c.path);
			put(": ");
		}
		CHECK_EQ(got, c.err);
	}
	if (failures)
		return failures;
	// Five scripts: this program comes back as the end of the chain.
	err = exec_util::execve("/exec_scripts/s5", args, env);
	CHECK_EQ(err, 0);
	return 100 + failures;
}
