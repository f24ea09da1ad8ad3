// The checks around cloning and deduplication, on files of the root
// (ramfs): the length 0 rule, block alignment and shortening, equal and
// different contents, and the file-type refusals.
#include <omvek/ktest.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/init_syscalls.h>
#include <omvek/kernel.h>
#include <omvek/remap_range.h>
#include <omvek/string.h>

namespace {

// An open file of the root with size bytes of pattern seed, removed at the
// end of the case.
struct remap_file {
	const char *name;
	file *f = nullptr;
	remap_file(const char *n, size_t size, int seed) : name(n)
	{
		f = filp_open(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
		if (IS_ERR(f)) {
			f = nullptr;
			return;
		}
		static char chunk[512];
		loff_t pos = 0;
		while ((size_t)pos < size) {
			for (size_t i = 0; i < sizeof(chunk); i++)
				chunk[i] = (char)(seed + (pos + (loff_t)i) / 7);
			if (kernel_write(f, chunk, min(sizeof(chunk), size - (size_t)pos), &pos) <= 0)
				break;
		}
	}
	~remap_file()
	{
		if (f)
			fput(f);
		(void)init_unlink(name);
	}
};

void tc_clone_length_rules(ktest *t)
{
	remap_file src("/ktest-remap-src", 100, 1), dst("/ktest-remap-dst", 0, 1);
	KASSERT_TRUE(t, src.f && dst.f);
	struct {
		loff_t pos_in, pos_out, len;
		unsigned int flags;
		int result;
		loff_t len_after;
	} cases[] = {
		{0, 0, 0, 0, 0, 100},	      // length 0: to the end of the source
		{100, 0, 0, 0, 0, 0},	      // from the end: nothing to do
		{200, 0, 0, 0, -EINVAL, 0},   // beyond the end
		{0, 0, 4096, 0, -EINVAL, 0},  // cut to the source's end, not allowed
		{0, 0, 4096, REMAP_FILE_CAN_SHORTEN, 0, 100},
		{1, 0, 10, 0, -EINVAL, 0},    // not block-aligned
		{0, 4096, 10, 0, -EINVAL, 0}, // a partial block in the middle of the source
	};
	for (auto &c : cases) {
		loff_t len = c.len;
		int ret = generic_remap_file_range_prep(src.f, c.pos_in, dst.f, c.pos_out, &len, c.flags);
		KEXPECT_EQ(t, ret, c.result);
		if (!ret)
			KEXPECT_EQ(t, len, c.len_after);
	}
	// Within one file the two extents may not overlap.
	loff_t len = 0;
	KEXPECT_EQ(t, generic_remap_file_range_prep(src.f, 0, src.f, 0, &len, 0), -EINVAL);
}

void tc_dedupe_compares_and_shortens(ktest *t)
{
	remap_file a("/ktest-dedupe-a", 8192, 3), b("/ktest-dedupe-b", 12288, 3),
		c("/ktest-dedupe-c", 12288, 4);
	KASSERT_TRUE(t, a.f && b.f && c.f);
	const unsigned int dedupe = REMAP_FILE_DEDUP | REMAP_FILE_CAN_SHORTEN;
	loff_t len = 8192;
	KEXPECT_EQ(t, generic_remap_file_range_prep(a.f, 0, b.f, 0, &len, dedupe), 0);
	KEXPECT_EQ(t, len, 8192);
	// Not block-aligned and ending before the destination's end: whole
	// blocks only.
	len = 5000;
	KEXPECT_EQ(t, generic_remap_file_range_prep(a.f, 0, b.f, 0, &len, dedupe), 0);
	KEXPECT_EQ(t, len, 4096);
	len = 5000;
	KEXPECT_EQ(t, generic_remap_file_range_prep(a.f, 0, b.f, 0, &len, REMAP_FILE_DEDUP), -EINVAL);
	len = 4096;
	KEXPECT_EQ(t, generic_remap_file_range_prep(a.f, 0, c.f, 0, &len, dedupe), -EBADE);
	// Deduplication ranges must lie inside both files.
	len = 4096;
	KEXPECT_EQ(t, generic_remap_file_range_prep(a.f, 8192, b.f, 0, &len, dedupe), -EINVAL);
	len = 0;
	KEXPECT_EQ(t, generic_remap_file_range_prep(a.f, 0, b.f, 0, &len, dedupe), 0);
	KEXPECT_EQ(t, len, 0);
}

void tc_refusals(ktest *t)
{
	remap_file a("/ktest-remap-reg", 4096, 5);
	KASSERT_TRUE(t, a.f);
	file *dir = filp_open("/", O_RDONLY, 0);
	KASSERT_TRUE(t, !IS_ERR(dir));
	loff_t len = 4096;
	KEXPECT_EQ(t, generic_remap_file_range_prep(a.f, 0, dir, 0, &len, 0), -EISDIR);
	KEXPECT_EQ(t, generic_remap_file_range_prep(dir, 0, a.f, 0, &len, 0), -EISDIR);
	// ramfs shares no blocks: no remap operation.
	KEXPECT_EQ(t, vfs_clone_file_range(a.f, 0, a.f, 0, 4096, 0), -EOPNOTSUPP);
	KEXPECT_EQ(t, vfs_dedupe_file_range_one(a.f, 0, a.f, 0, 4096, 0), -EINVAL);
	KEXPECT_EQ(t, vfs_dedupe_file_range_one(a.f, -1, a.f, 0, 4096, 0), -EINVAL);
	fput(dir);
}

} // namespace

KTEST_SUITE(remap_range,
	KTEST_CASE(tc_clone_length_rules),
	KTEST_CASE(tc_dedupe_compares_and_shortens),
	KTEST_CASE(tc_refusals));
