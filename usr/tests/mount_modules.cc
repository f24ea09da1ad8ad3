// Asking for an unknown file-system type loads the module "fs-<type>" for
// a system administrator only: from inside a user namespace of its own the
// same request fails with -ENODEV without running the module loader.
#include "../lib/mount.h"

enum : ulong { CLONE_NEWUSER = 0x10000000 };

static const char log_path[] = "/kmod_helper.log";
static char text[4096];

static bool logged(const char *needle)
{
	if (get_file(log_path, text, sizeof(text)) <= 0)
		return false;
	for (const char *hay = text; *hay; hay++) {
		long i = 0;
		while (needle[i] && hay[i] == needle[i])
			i++;
		if (!needle[i])
			return true;
	}
	return false;
}

int main(int, char **)
{
	sys(NR_unlink, (long)log_path);
	long r = in_child([] {
		if (sys(NR_unshare, (long)CLONE_NEWUSER | (long)CLONE_NEWNS) != 0)
			return 100;
		// Mount administration of the new namespace is ours...
		long fd = sys(NR_fsopen, (long)"ramfs", 0);
		if (fd < 0)
			return 101;
		sys(NR_close, fd);
		// ...but no module is loaded for a name we chose.
		return sys(NR_fsopen, (long)"kmodnsfs", 0) == -ENODEV ? 0 : 1;
	});
	CHECK_EQ(r, 0);
	CHECK_EQ(logged("fs-kmodnsfs"), false);

	// The administrator of the initial namespace gets the request made.
	CHECK_EQ(sys(NR_fsopen, (long)"kmodnsfs", 0), -ENODEV);
	CHECK_EQ(logged("fs-kmodnsfs"), true);
	sys(NR_unlink, (long)log_path);
	return failures;
}
