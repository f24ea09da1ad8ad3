// The formatter inside the kernel, against the tables the host tests use.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/in6.h>

#include "vsprintf_cases.h"

static void integer_conversions(ktest *t)
{
	char buf[64];
	for (const auto &c : vsprintf_int_cases) {
		int n = snprintf(buf, sizeof(buf), c.fmt, c.arg);
		KEXPECT_STREQ(t, buf, c.want);
		KEXPECT_EQ(t, n, (int)strlen(c.want));
	}
}

static void ipv6_compressed(ktest *t)
{
	char buf[64];
	for (const auto &c : vsprintf_ipv6_compressed_cases) {
		in6_addr a = {};
		for (int i = 0; i < 8; i++) {
			a.s6_addr[2 * i] = c.groups[i] >> 8;
			a.s6_addr[2 * i + 1] = c.groups[i] & 0xff;
		}
		snprintf(buf, sizeof(buf), "%pI6c", &a);
		KEXPECT_STREQ(t, buf, c.want);
	}
}

// A short buffer keeps the would-be length and a terminated prefix.
static void truncation(ktest *t)
{
	char buf[8];
	memset(buf, 0x5a, sizeof(buf));
	int n = snprintf(buf, 5, "%s-%d", "abcdef", 12);
	KEXPECT_EQ(t, n, 9);
	KEXPECT_STREQ(t, buf, "abcd");
	KEXPECT_EQ(t, buf[5], 0x5a);
	KEXPECT_EQ(t, scnprintf(buf, 5, "%s", "abcdef"), 4);
}

// Pointers print hashed once the key is set up at start-up, raw with %px.
static void pointers(ktest *t)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%px", (void *)0xc1234567);
	KEXPECT_STREQ(t, buf, "c1234567");
	snprintf(buf, sizeof(buf), "%p", (void *)0xc1234567);
	KEXPECT_TRUE(t, strcmp(buf, "c1234567") != 0);
	KEXPECT_EQ(t, strlen(buf), strlen("(ptrval)") == strlen(buf) ? strlen(buf) : 8u);
}

KTEST_SUITE(vsprintf,
	    KTEST_CASE(integer_conversions),
	    KTEST_CASE(ipv6_compressed),
	    KTEST_CASE(truncation),
	    KTEST_CASE(pointers));
