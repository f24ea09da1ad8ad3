// Requests the kernel refuses with a clear error at once: a fixed mapping
// off a page boundary (EINVAL, even near the top of the address space where
// the address looks like an error number) and a module image of a size no
// allocation can hold (ENOMEM, without an allocation-failure report in the
// kernel's log). A shared anonymous mapping, once refused, now works: its
// first touch does not fault and a child's writes reach the parent.
#include "../lib/u.h"

namespace {

enum : int { SYSLOG_READ_ALL = 3, SYSLOG_SIZE_BUFFER = 10 };
constexpr long anon = MAP_ANONYMOUS;

// How often text appears in the kernel's log buffer (-1 if unreadable).
long log_count(const char *text)
{
	long size = u_syslog(SYSLOG_SIZE_BUFFER);
	if (size <= 0)
		return -1;
	ulong len = ((ulong)size + PAGE - 1) & ~(PAGE - 1);
	long buf = mmap_anon(0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	if (buf < 0)
		return -1;
	long n = u_syslog(SYSLOG_READ_ALL, (char *)buf, size);
	long count = 0, m = (long)u_strlen(text);
	for (long i = 0; i + m <= n; i++)
		if (u_same((const char *)buf + i, text, (ulong)m))
			count++;
	munmap((ulong)buf, len);
	return n < 0 ? -1 : count;
}

} // namespace

int main(int, char **)
{
	struct {
		ulong addr;
		long flags;
		long want;
	} cases[] = {
		{0xfffff001, MAP_PRIVATE | MAP_FIXED, -EINVAL},
		{0xfffff001, MAP_PRIVATE | MAP_FIXED_NOREPLACE, -EINVAL},
		{0xbffff801, MAP_PRIVATE | MAP_FIXED, -EINVAL},
		{0x50000001, MAP_PRIVATE | MAP_FIXED, -EINVAL},
	};
	for (auto &c : cases)
		CHECK_EQ((long)u_mmap((void *)c.addr, PAGE, PROT_READ | PROT_WRITE, anon | c.flags, -1, 0), c.want);
	// Nothing of the refused fixed request was mapped.
	CHECK_EQ(mmap_anon(0x50000000, PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED_NOREPLACE), 0x50000000);

	long shared = (long)u_mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, anon | MAP_SHARED, -1, 0);
	CHECK_EQ(shared > 0, 1);
	if (shared > 0) {
		volatile u32 *word = (volatile u32 *)shared;
		CHECK_EQ(*word, 0u);
		long pid = fork();
		if (pid == 0) {
			*word = 0x5eed;
			exit(0);
		}
		int status = -1;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECK_EQ(status, 0);
		CHECK_EQ(*word, 0x5eedu);
		CHECK_EQ(munmap((ulong)shared, PAGE), 0);
	}

	const char report[] = "vmalloc error";
	long before = log_count(report);
	CHECK_EQ(before >= 0, 1);
	static const u8 image[64] = {0x7f, 'E', 'L', 'F'};
	CHECK_EQ(u_init_module(image, 0x7ffff000, ""), -ENOMEM);
	CHECK_EQ(log_count(report), before);
	return failures;
}
