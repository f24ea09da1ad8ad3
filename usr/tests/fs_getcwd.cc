// getcwd: the name of the working directory with its length (NUL
// included), ERANGE for a buffer one byte short, EFAULT for a bad one,
// and ENOENT once the directory was removed.
#include "../lib/u.h"

namespace {

enum : long { NR_getcwd = 183 };
enum : long { ERANGE = 34 };

long getcwd(char *buf, ulong size) { return sys(NR_getcwd, (long)buf, (long)size); }

} // namespace

int main(int, char **)
{
	CHECK_EQ(u_mkdir("/getcwd_a", 0755), 0);
	CHECK_EQ(u_mkdir("/getcwd_a/bc", 0755), 0);
	struct {
		const char *dir;
		const char *name;
	} cases[] = {
		{"/", "/"},
		{"/getcwd_a", "/getcwd_a"},
		{"bc", "/getcwd_a/bc"},
		{"..", "/getcwd_a"},
	};
	for (auto &c : cases) {
		CHECK_EQ(u_chdir(c.dir), 0);
		char buf[64] = {};
		long n = (long)u_strlen(c.name) + 1;
		CHECK_EQ(getcwd(buf, sizeof(buf)), n);
		CHECK_EQ(u_streq(buf, c.name), 1);
		CHECK_EQ(getcwd(buf, (ulong)n - 1), -ERANGE);
		CHECK_EQ(getcwd(buf, (ulong)n), n);
		CHECK_EQ(getcwd((char *)0xc0001000, sizeof(buf)), -EFAULT);
	}
	CHECK_EQ(u_chdir("/getcwd_a/bc"), 0);
	CHECK_EQ(u_rmdir("/getcwd_a/bc"), 0);
	char buf[64];
	CHECK_EQ(getcwd(buf, sizeof(buf)), -ENOENT);
	CHECK_EQ(u_chdir("/"), 0);
	CHECK_EQ(u_rmdir("/getcwd_a"), 0);
	return failures;
}
