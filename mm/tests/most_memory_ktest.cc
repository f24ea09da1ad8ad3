// Most of the free memory in user pages at once (usr/tests/mm_most_memory.cc):
// with RAM above 4 GiB those pages, and the tables that map them, come
// from every part of memory the processor can address.
#include <omvek/errno.h>
#include <omvek/ktest.h>
#include "../../arch/x86/entry/tests/user_loader.h"

namespace {

void workers_fill_and_read_back_most_of_memory(ktest *t)
{
	const user_program_image *img = user_program_find("mm_most_memory");
	if (!KEXPECT_TRUE(t, img))
		return;
	user_program_result res;
	KEXPECT_EQ(t, user_program_run(img, &res), 0);
	KEXPECT_EQ(t, res.status, 0);
}

} // namespace

KTEST_SUITE(mm_most_memory, KTEST_CASE(workers_fill_and_read_back_most_of_memory));
