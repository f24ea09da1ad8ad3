// Shrinking a file that is mapped shared, by truncate and by ftruncate:
// the tail of the new last page reads as zeroes through the mapping and
// after the file grows back, and pages wholly beyond the new end are gone
// from the mapping (touching them gives SIGBUS).
#include "../lib/u.h"

namespace {

enum : int { SIGBUS = 7 };
constexpr const char *path = "/trunc/f";
volatile u8 *map;

int touch_page(ulong page)
{
	return map[page * PAGE];
}

void shrink_mapped(bool by_path, long new_size)
{
	long fd = u_open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
	CHECK_EQ(fd >= 0, 1);
	CHECK_EQ(u_ftruncate(fd, 4 * PAGE), 0);
	map = (volatile u8 *)u_mmap(nullptr, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK_EQ((long)map > 0, 1);
	for (ulong i = 0; i < 4 * PAGE; i++)
		map[i] = 0x5a;
	CHECK_EQ(by_path ? u_truncate(path, new_size) : u_ftruncate(fd, new_size), 0);
	const ulong last_page = (ulong)(new_size - 1) / PAGE;
	// Bytes before the end survive; the rest of the last page is zeroed.
	CHECK_EQ(map[new_size - 1], 0x5a);
	for (ulong i = (ulong)new_size; i < (last_page + 1) * PAGE; i++)
		if (map[i]) {
			CHECK_EQ(i, 0ul);
			break;
		}
	for (ulong page = last_page + 1; page < 4; page++)
		CHECK_EQ(in_child(touch_page, page), killed_by(SIGBUS));
	// Growing back shows zeroes, never the old data.
	CHECK_EQ(u_ftruncate(fd, 4 * PAGE), 0);
	for (ulong page = last_page + 1; page < 4; page++)
		CHECK_EQ(map[page * PAGE + 7], 0);
	CHECK_EQ(map[new_size], 0);
	u_munmap((void *)map, 4 * PAGE);
	u_close(fd);
}

} // namespace

int main(int, char **)
{
	u_mkdir("/trunc", 0755);
	static const struct {
		bool by_path;
		long size;
	} cases[] = {{false, PAGE + 100}, {true, PAGE + 100}, {false, 2 * PAGE}, {true, 1}};
	for (const auto &c : cases)
		shrink_mapped(c.by_path, c.size);
	u_unlink(path);
	return failures;
}
