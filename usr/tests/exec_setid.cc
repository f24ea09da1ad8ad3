// Set-user-id and set-group-id files run by an ordinary user: the
// effective ids change to the file's owner and group (set-group-id only
// with group execute permission), the real ids stay, and the auxiliary
// vector says so (AT_UID..AT_EGID, AT_SECURE). The program writes its own
// copies with those modes, re-executes itself from one so that it can
// fork, and runs each case in a child that has dropped to uid and gid
// 1000. Exits 0 when every check held.
#include "../lib/u.h"
#include "../lib/exec_util.h"

using exec_util::same;

namespace {

constexpr long NR_getgid32 = 200, NR_getegid32 = 202;
constexpr ulong AT_UID = 11, AT_EUID = 12, AT_GID = 13, AT_EGID = 14, AT_SECURE = 23;
constexpr long user = 1000;

struct setid_case {
	const char *path;
	long mode;
	long euid, egid, secure;	// what the program must see
};

const setid_case cases[] = {
	{"/exec_setid/plain", 0755, user, user, 0},
	{"/exec_setid/suid", 04755, 0, user, 1},
	{"/exec_setid/sgid", 02755, user, 0, 1},
	{"/exec_setid/sgid_nox", 02745, user, user, 0},	// no group execute: no set-group-id
};

long parse(const char *s)
{
	long v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

// In the executed copy: argv[2..4] are the expected euid, egid, AT_SECURE.
int check(int argc, char **argv)
{
	CHECK_EQ(argc, 5);
	if (argc != 5)
		return failures;
	long euid = parse(argv[2]), egid = parse(argv[3]), secure = parse(argv[4]);
	CHECK_EQ(sys_int80(NR_getuid32), user);
	CHECK_EQ(sys_int80(NR_getgid32), user);
	CHECK_EQ(sys_int80(NR_geteuid32), euid);
	CHECK_EQ(sys_int80(NR_getegid32), egid);
	CHECK_EQ(exec_util::aux_value(argv, argc, AT_UID), user);
	CHECK_EQ(exec_util::aux_value(argv, argc, AT_GID), user);
	CHECK_EQ(exec_util::aux_value(argv, argc, AT_EUID), euid);
	CHECK_EQ(exec_util::aux_value(argv, argc, AT_EGID), egid);
	CHECK_EQ(exec_util::aux_value(argv, argc, AT_SECURE), secure);
	return failures;
}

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

int run_cases(void)
{
	for (const setid_case &c : cases) {
		long pid = sys_int80(NR_fork);
		if (pid == 0) {
			char e[16], g[16], s[16];
			format(e, c.euid);
			format(g, c.egid);
			format(s, c.secure);
			const char *const args[] = {"exec_setid", "check", e, g, s, nullptr};
			long err = sys_int80(NR_setresgid32, user, user, user);
			if (!err)
				err = sys_int80(NR_setresuid32, user, user, user);
			if (!err)
				err = exec_util::execve(c.path, args, args + 5);
			sys_int80(NR_exit_group, 100 + (-err & 0xff));
		}
		int status = -1;
		CHECK_EQ(sys_int80(NR_wait4, pid, (long)&status, 0, 0), pid);
		if (status) {
			put(c.path);
			put(": ");
		}
		CHECK_EQ(status, 0);
	}
	return failures;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc >= 2 && same(argv[1], "check"))
		return check(argc, argv);
	if (argc == 2 && same(argv[1], "cases"))
		return run_cases();
	exec_util::make_dir("/exec_setid");
	for (const setid_case &c : cases) {
		long err = exec_util::write_self(c.path);
		if (!err)
			err = sys_int80(NR_chmod, (long)c.path, c.mode);
		if (err)
			return 100 + (int)-err;
	}
	const char *const args[] = {"exec_setid", "cases", nullptr};
	return 100 + (int)-exec_util::execve("/exec_setid/plain", args, args + 2);
}
