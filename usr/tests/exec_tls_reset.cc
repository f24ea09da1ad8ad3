// An exec starts the new image without the old one's thread-local storage
// entries: a chain of execs, each taking an entry as a C library's start-up
// does, never runs out of the three entries.
#include "../lib/u.h"
#include "../lib/exec_util.h"

namespace {

enum : long { NR_set_thread_area = 243, NR_get_thread_area = 244 };

struct user_desc {
	s32 entry_number;
	u32 base_addr;
	u32 limit;
	u32 flags; // seg_32bit 1, contents 2, read_exec_only 1, limit_in_pages 1, not_present 1, useable 1
};
static_assert(sizeof(user_desc) == 16);
constexpr u32 SEG_32BIT = 1, LIMIT_IN_PAGES = 1 << 4, USEABLE = 1 << 6;
// More images than there are entries.
constexpr int IMAGES = 5;

u32 tls_word;

} // namespace

int main(int argc, char **argv)
{
	// Every entry of a new image is empty.
	for (s32 entry = 6; entry <= 8; entry++) {
		user_desc d = {entry, 1, 1, 1};
		CHECK_EQ(sys(NR_get_thread_area, (long)&d), 0);
		CHECK_EQ(d.base_addr | d.limit, 0);
	}
	user_desc d = {-1, (u32)(ulong)&tls_word, 0xfffff, SEG_32BIT | LIMIT_IN_PAGES | USEABLE};
	CHECK_EQ(sys(NR_set_thread_area, (long)&d), 0);
	if (failures || argc >= IMAGES)
		return failures;
	const char *self = (const char *)exec_util::aux_value(argv, argc, 31);
	const char *args[IMAGES + 1] = {};
	for (int i = 0; i < argc; i++)
		args[i] = argv[i];
	args[argc] = "again";
	const char *const env[] = {nullptr};
	long err = exec_util::execve(self, args, env);
	CHECK_EQ(err, 0);
	return failures;
}
