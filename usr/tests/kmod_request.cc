// A module request from user space's side: mounting a file-system type
// nobody registered asks the module-loading program (/sbin/modprobe, the
// kmod_helper program in the test file system) for "fs-<type>", waits for
// it, and still fails with -ENODEV. The program ran with the request's
// arguments and environment, as root with umask 022.
#include "../lib/u.h"

enum : long { NR_mount = 21 };
enum : long { ENODEV = 19 };

namespace {

const char log_path[] = "/kmod_helper.log";
const char expected[] =
	"/sbin/modprobe\n-q\n--\nfs-kmodreqfs\n"
	"HOME=/\nTERM=omvek\nPATH=/sbin:/usr/sbin:/bin:/usr/bin\n"
	"umask=022\nuid=0\n\n";

bool contains(const char *hay, const char *needle)
{
	for (; *hay; hay++) {
		ulong i = 0;
		while (needle[i] && hay[i] == needle[i])
			i++;
		if (!needle[i])
			return true;
	}
	return false;
}

char text[4096];

} // namespace

int main(int, char **)
{
	u_unlink(log_path);
	u_mkdir("/kmod-request-test", 0755);
	// A file-creation mask of our own must not reach the program.
	u_umask(077);
	CHECK_EQ(sys(NR_mount, (long)"none", (long)"/kmod-request-test", (long)"kmodreqfs.sub", 0, 0),
		 -ENODEV);
	u_umask(022);

	long fd = u_open(log_path, O_RDONLY);
	CHECK_EQ(fd >= 0, true);
	if (fd >= 0) {
		long n = u_read(fd, text, sizeof(text) - 1);
		u_close(fd);
		CHECK_EQ(n > 0, true);
		text[n > 0 ? n : 0] = 0;
		CHECK_EQ(contains(text, expected), true);
		if (!contains(text, expected)) {
			put("log: ");
			put(text);
		}
	}
	u_unlink(log_path);
	u_rmdir("/kmod-request-test");
	return failures;
}
