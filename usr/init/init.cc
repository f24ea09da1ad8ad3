// The first program of the production initial RAM file system: says that
// user space has been reached, with the time stamp counter it read as its
// first act, mounts /proc and powers the machine off. Given the argument "hold" (a bare
// word on the kernel command line) it first waits for a line on the
// console, so that the machine stays up for a look around.
#include "sys.h"

using namespace init_sys;

namespace {

bool same(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

void wait_for_line()
{
	put("Omvek: press Enter to power off\n");
	char c = 0;
	while (c != '\n' && u_read(0, &c, 1) == 1)
		;
}

} // namespace

int main(int argc, char **argv)
{
	u64 tsc = rdtsc();
	put("Omvek: /init running (time stamp counter ");
	put_u64(tsc);
	put(")\n");
	long err = mount_proc();
	if (err) {
		put("Omvek: /init could not mount /proc (error ");
		put_num(err);
		put(")\n");
	}
	for (int i = 1; i < argc; i++)
		if (same(argv[i], "hold"))
			wait_for_line();
	long ret = power_off();
	put("Omvek: /init could not power off (error ");
	put_num(ret);
	put(")\n");
	return 1;
}
