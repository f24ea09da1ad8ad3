// Loading and removing modules: init_module with an image in memory and
// finit_module with a descriptor run the module's init (which reports
// through its result and its parameters), a second module resolves the
// first's export and pins it, delete_module follows the reference rules,
// and the calls check privilege, flags and names.
#include "../lib/u.h"

namespace {

enum : long { E2BIG = 7, ENODEV = 19, EDOM = 33, EWOULDBLOCK = EAGAIN };

u8 image_a[64 * 1024], image_b[64 * 1024];
long len_a, len_b;

void init_runs_with_parameters()
{
	CHECK_EQ(u_delete_module("modtest_a"), -ENOENT);
	// The init function's result is the call's: it saw the parameter.
	CHECK_EQ(u_init_module(image_a, (ulong)len_a, "init_ret=-19"), -ENODEV);
	// A failed init leaves nothing: the name is free, the load works.
	CHECK_EQ(u_delete_module("modtest_a"), -ENOENT);
	CHECK_EQ(u_init_module(image_a, (ulong)len_a, "bogus=1 init_ret=0"), 0);
	CHECK_EQ(u_init_module(image_a, (ulong)len_a, ""), -EEXIST);
	CHECK_EQ(u_delete_module("modtest_a"), 0);
	CHECK_EQ(u_delete_module("modtest_a"), -ENOENT);
	// A positive result is a success (with a warning in the log).
	CHECK_EQ(u_init_module(image_a, (ulong)len_a, "init_ret=1"), 0);
	CHECK_EQ(u_delete_module("modtest_a"), 0);
	// A value the parameter's type refuses fails the load.
	CHECK_EQ(u_init_module(image_a, (ulong)len_a, "init_ret=abc"), -EINVAL);
	CHECK_EQ(u_delete_module("modtest_a"), -ENOENT);
}

void exports_pin_their_module()
{
	long fd = u_open("/fixtures/modules/modtest_a.ko", O_RDONLY);
	CHECK_EQ(fd >= 0, 1);
	CHECK_EQ(u_finit_module(fd, "value=42", 0), 0);
	CHECK_EQ(u_finit_module(fd, "", 0), -EEXIST);
	u_close(fd);
	// modtest_b's init reads modtest_a's value through the export.
	CHECK_EQ(u_init_module(image_b, (ulong)len_b, "expect=41"), -EDOM);
	CHECK_EQ(u_init_module(image_b, (ulong)len_b, "expect=42"), 0);
	CHECK_EQ(u_delete_module("modtest_a"), -EWOULDBLOCK);
	CHECK_EQ(u_delete_module("modtest_b"), 0);
	CHECK_EQ(u_delete_module("modtest_a"), 0);
	// Without its exporter the user cannot load.
	CHECK_EQ(u_init_module(image_b, (ulong)len_b, ""), -ENOENT);
}

void finit_flags_and_descriptors()
{
	long fd = u_open("/fixtures/modules/modtest_a.ko", O_RDONLY);
	CHECK_EQ(u_finit_module(fd, "", 8), -EINVAL);
	// Symbol-version and magic flags change nothing; compression has no
	// decompressor.
	CHECK_EQ(u_finit_module(fd, "", 4), -EOPNOTSUPP);
	CHECK_EQ(u_finit_module(fd, "", 3), 0);
	CHECK_EQ(u_delete_module("modtest_a"), 0);
	u_close(fd);
	CHECK_EQ(u_finit_module(fd, "", 0), -EBADF);
	fd = u_open("/fixtures/modules/modtest_a.ko", O_WRONLY);
	CHECK_EQ(fd >= 0, 1);
	CHECK_EQ(u_finit_module(fd, "", 0), -EBADF);
	u_close(fd);
}

// Two processes load the same file at once: one of them loads it, the
// other gets the same result, or finds the module there when it asked
// only after the load ended. Never two loads, never another error.
void same_file_at_once()
{
	for (int round = 0; round < 5; round++) {
		long pids[2];
		for (long &pid : pids) {
			pid = fork();
			if (pid == 0) {
				long fd = u_open("/fixtures/modules/modtest_a.ko", O_RDONLY);
				long r = u_finit_module(fd, "", 0);
				exit(r == 0 ? 0 : r == -EEXIST ? 1 : 2);
			}
		}
		int ok = 0, exists = 0;
		for (long pid : pids) {
			int status = -1;
			CHECK_EQ(waitpid(pid, &status, 0), pid);
			int code = (status >> 8) & 0xff;
			ok += code == 0;
			exists += code == 1;
		}
		CHECK_EQ(ok >= 1 && ok + exists == 2, 1);
		CHECK_EQ(u_delete_module("modtest_a"), 0);
		CHECK_EQ(u_delete_module("modtest_a"), -ENOENT);
	}
}

void permanent_module_stays()
{
	static u8 image[64 * 1024];
	long len = u_read_file("/fixtures/modules/modtest_perm.ko", image, sizeof(image));
	CHECK_EQ(len > 0, 1);
	CHECK_EQ(u_init_module(image, (ulong)len, ""), 0);
	// An init function without an exit function: never removable.
	CHECK_EQ(u_delete_module("modtest_perm"), -EBUSY);
	CHECK_EQ(u_init_module(image, (ulong)len, ""), -EEXIST);
}

void names()
{
	char name[64];
	for (int i = 0; i < 60; i++)
		name[i] = 'm';
	name[60] = 0;
	CHECK_EQ(u_delete_module(name), -ENOENT);
	CHECK_EQ(u_delete_module(""), -ENOENT);
	CHECK_EQ(u_delete_module((const char *)8), -EFAULT);
	CHECK_EQ(u_init_module((const void *)8, (ulong)len_a, ""), -EFAULT);
	CHECK_EQ(u_init_module(image_a, (ulong)len_a, (const char *)8), -EFAULT);
	CHECK_EQ(u_delete_module("modtest_a"), -ENOENT);
}

struct cap_header {
	u32 version;
	int pid;
};
struct cap_data {
	u32 effective, permitted, inheritable;
};
constexpr int CAP_SYS_MODULE = 16;

void privilege()
{
	long pid = fork();
	if (pid == 0) {
		cap_header h = {0x20080522, 0};
		cap_data d[2] = {};
		if (sys_int80(NR_capget, (long)&h, (long)d))
			exit(10);
		d[0].effective &= ~(1u << CAP_SYS_MODULE);
		if (sys_int80(NR_capset, (long)&h, (long)d))
			exit(11);
		if (u_init_module(image_a, (ulong)len_a, "") != -EPERM)
			exit(12);
		long fd = u_open("/fixtures/modules/modtest_a.ko", O_RDONLY);
		if (u_finit_module(fd, "", 0) != -EPERM)
			exit(13);
		if (u_delete_module("modtest_perm") != -EPERM)
			exit(14);
		exit(0);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
}

} // namespace

int main(int, char **)
{
	len_a = u_read_file("/fixtures/modules/modtest_a.ko", image_a, sizeof(image_a));
	len_b = u_read_file("/fixtures/modules/modtest_b.ko", image_b, sizeof(image_b));
	CHECK_EQ(len_a > 0 && len_a < (long)sizeof(image_a), 1);
	CHECK_EQ(len_b > 0 && len_b < (long)sizeof(image_b), 1);
	if (failures)
		return failures;
	init_runs_with_parameters();
	exports_pin_their_module();
	finit_flags_and_descriptors();
	same_file_at_once();
	permanent_module_stays();
	names();
	privilege();
	return failures;
}
