// Calls of the ABI that this build leaves out answer -ENOSYS whatever
// their arguments, and so do numbers past the table's end.
#include "../lib/u.h"

int main(int, char **)
{
	const long rows[] = {51,  68,  69,  86,  113, 123, 131, 135, 166, 253, 274, 275, 276, 294, 317, 347,
			     348, 374, 380, 381, 382, 386, 425, 426, 427, 443, 444, 445, 446, 447, 450, 451};
	for (long nr : rows) {
		long ret = sys_int80(nr, -1, 0x1000, 3, 4, 5, 6);
		if (ret != -ENOSYS) {
			put("row ");
			put_num(nr);
			put(":\n");
		}
		CHECK_EQ(ret, -ENOSYS);
	}
	CHECK_EQ(sys_int80(NR_syscalls), -ENOSYS);
	CHECK_EQ(sys_int80(0x7fffffff), -ENOSYS);
	return failures;
}
