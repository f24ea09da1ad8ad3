#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <asm/checksum.h>
#include <omvek/extable.h>

namespace {

// RFC 1071 over 16-bit little-endian words at even offsets from the start,
// folded to 16 bits.
u16 model_fold(const unsigned char *p, size_t n, u32 start = 0)
{
	u64 sum = (start & 0xffff) + (start >> 16);
	for (size_t i = 0; i < n; i += 2) {
		u32 w = p[i];
		if (i + 1 < n)
			w |= p[i + 1] << 8;
		sum += w;
	}
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (u16)sum;
}

// The same fold of a 32-bit partial sum, without the final complement.
u16 fold(u32 sum) { return (u16)~csum_fold(sum); }

} // namespace

TEST(checksum, partial_sum_matches_rfc1071_at_any_address)
{
	alignas(16) unsigned char buf[600];
	std::mt19937 rng(12);
	for (auto &c : buf)
		c = rng();
	for (size_t off = 0; off < 8; off++) {
		for (size_t len = 0; len < 300; len += 1 + (len > 40) * 7) {
			for (u32 start : {0u, 0x1234u, 0xffffffffu}) {
				u32 s = csum_partial(buf + off, len, start);
				ASSERT_EQ(model_fold(buf + off, len, start), fold(s))
					<< "off " << off << " len " << len << " start " << start;
			}
		}
	}
	// The same bytes at an odd and an even address fold alike.
	unsigned char a[70], b[71];
	for (int i = 0; i < 70; i++)
		a[i] = b[i + 1] = rng();
	EXPECT_EQ(fold(csum_partial(a, 70, 0)), fold(csum_partial(b + 1, 70, 0)));
}

TEST(checksum, known_header)
{
	// An IPv4 header whose checksum field holds the right value sums to
	// all ones.
	const unsigned char hdr[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
				       0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
	EXPECT_EQ(0, csum_fold(csum_partial(hdr, 20, 0)));
}

TEST(checksum, copy_sums_what_it_copies)
{
	unsigned char src[300], dst[310];
	std::mt19937 rng(4);
	for (auto &c : src)
		c = rng();
	EXPECT_EQ(0xffffffffu, csum_partial_copy_generic(src, dst, 0));
	for (size_t len = 1; len < 300; len += 1 + (len > 70) * 13) {
		for (size_t doff = 0; doff < 4; doff++) {
			memset(dst, 0x77, sizeof(dst));
			u32 s = csum_partial_copy_generic(src + (len & 1), dst + doff, len);
			ASSERT_NE(0u, s);
			ASSERT_EQ(0, memcmp(dst + doff, src + (len & 1), len)) << len;
			ASSERT_EQ(0x77, dst[doff + len]);
			// Started from 0xffffffff, which is zero in ones' complement.
			ASSERT_EQ(model_fold(src + (len & 1), len), fold(s)) << len << " " << doff;
		}
	}
}

// A stand-in for the kernel's fault fix-up: a segmentation fault at an
// instruction listed in the exception table resumes at its fix-up address.

namespace {

int fixups;

void fixup_handler(int, siginfo_t *, void *ctx)
{
	ucontext_t *uc = (ucontext_t *)ctx;
	unsigned long ip = uc->uc_mcontext.gregs[REG_EIP];
	for (const s32 *e = (const s32 *)__start___ex_table; e < (const s32 *)__stop___ex_table; e += 3) {
		unsigned long insn = (unsigned long)&e[0] + e[0];
		if (insn == ip) {
			uc->uc_mcontext.gregs[REG_EIP] = (unsigned long)&e[1] + e[1];
			fixups++;
			return;
		}
	}
	signal(SIGSEGV, SIG_DFL); // not ours: die
}

} // namespace

TEST(checksum, copy_fault_returns_zero)
{
	ASSERT_NE(nullptr, __start___ex_table);
	const long page = 4096;
	char *area = (char *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
				  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(MAP_FAILED, (void *)area);
	ASSERT_EQ(0, mprotect(area + page, page, PROT_NONE));
	memset(area, 0x11, page);

	struct sigaction sa = {}, old;
	sa.sa_sigaction = fixup_handler;
	sa.sa_flags = SA_SIGINFO;
	ASSERT_EQ(0, sigaction(SIGSEGV, &sa, &old));

	unsigned char dst[512];
	fixups = 0;
	// Source running into the inaccessible page, in the bulk loop and in
	// the tail.
	EXPECT_EQ(0u, csum_partial_copy_generic(area + page - 200, dst, 400));
	EXPECT_EQ(0u, csum_partial_copy_generic(area + page - 2, dst, 3));
	// Destination running into it.
	EXPECT_EQ(0u, csum_partial_copy_generic(dst, area + page - 100, 300));
	EXPECT_EQ(3, fixups);
	// A copy that stays inside still works.
	EXPECT_NE(0u, csum_partial_copy_generic(area + page - 200, dst, 200));

	sigaction(SIGSEGV, &old, nullptr);
	munmap(area, 2 * page);
}
