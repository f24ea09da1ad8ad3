// The system-name calls: the three record forms, the host and domain name
// rules, getcpu, sysinfo and times.
#include "../lib/u.h"

namespace {

bool field_is(const char *field, ulong size, const char *want)
{
	ulong n = u_strlen(want);
	if (n >= size || !u_same(field, want, n))
		return false;
	for (ulong i = n; i < size; i++)
		if (field[i])
			return false;
	return true;
}

void three_forms()
{
	utsname_rec u;
	for (ulong i = 0; i < sizeof(u); i++)
		((char *)&u)[i] = 'x';
	CHECK_EQ(u_newuname(&u), 0);
	CHECK_EQ(u_streq(u.sysname, "Omvek"), 1);
	CHECK_EQ(u_streq(u.release, "6.6.159"), 1);
	CHECK_EQ(u_streq(u.machine, "i386"), 1);
	CHECK_EQ(u_streq(u.domainname, "(none)"), 1);
	CHECK_EQ(u.version[0], '#');
	// The strings come NUL-padded to the whole field.
	CHECK_EQ(field_is(u.sysname, 65, "Omvek"), 1);
	CHECK_EQ(u_newuname((utsname_rec *)0xc0000000), -EFAULT);

	// The old form: the first five fields only.
	char old[6 * 65];
	for (char &c : old)
		c = 'x';
	CHECK_EQ(sys(NR_uname, (long)old), 0);
	CHECK_EQ(u_streq(old, "Omvek"), 1);
	CHECK_EQ(u_streq(old + 2 * 65, "6.6.159"), 1);
	CHECK_EQ(old[5 * 65], 'x');
	CHECK_EQ(sys(NR_uname, 0), -EFAULT);

	// The oldest form: 8 characters and a NUL per field.
	char oldest[46];
	for (char &c : oldest)
		c = 'x';
	CHECK_EQ(sys(NR_olduname, (long)oldest), 0);
	CHECK_EQ(field_is(oldest, 9, "Omvek"), 1);
	CHECK_EQ(field_is(oldest + 2 * 9, 9, "6.6.159"), 1);
	CHECK_EQ(u_same(oldest + 3 * 9, u.version, 8), 1);
	CHECK_EQ(oldest[3 * 9 + 8], 0);
	CHECK_EQ(field_is(oldest + 4 * 9, 9, "i386"), 1);
	CHECK_EQ(oldest[45], 'x');
	CHECK_EQ(sys(NR_olduname, 0), -EFAULT);
}

void host_and_domain_names()
{
	utsname_rec u;
	CHECK_EQ(u_newuname(&u), 0);
	char saved[65];
	for (int i = 0; i < 65; i++)
		saved[i] = u.nodename[i];

	char long_name[70];
	for (char &c : long_name)
		c = 'h';
	CHECK_EQ(u_sethostname(long_name, 65), -EINVAL);
	CHECK_EQ(u_sethostname(long_name, -1), -EINVAL);
	CHECK_EQ(u_sethostname((const char *)0xc0000000, 4), -EFAULT);
	// 64 bytes fill the field; the 65th stays the terminator.
	CHECK_EQ(u_sethostname(long_name, 64), 0);
	CHECK_EQ(u_newuname(&u), 0);
	CHECK_EQ(u_strlen(u.nodename), 64);
	// A shorter name clears what the longer one left behind.
	CHECK_EQ(u_sethostname("box", 3), 0);
	CHECK_EQ(u_newuname(&u), 0);
	CHECK_EQ(field_is(u.nodename, 65, "box"), 1);
	CHECK_EQ(u_sethostname("", 0), 0);
	CHECK_EQ(u_newuname(&u), 0);
	CHECK_EQ(field_is(u.nodename, 65, ""), 1);

	CHECK_EQ(sys(NR_setdomainname, (long)"example.org", 11), 0);
	CHECK_EQ(u_newuname(&u), 0);
	CHECK_EQ(field_is(u.domainname, 65, "example.org"), 1);
	CHECK_EQ(sys(NR_setdomainname, (long)long_name, 65), -EINVAL);

	// Without privilege both are refused.
	long child = fork();
	if (child == 0) {
		u_become(1000);
		exit(u_sethostname("nope", 4) == -EPERM && sys(NR_setdomainname, (long)"nope", 4) == -EPERM ? 0 : 1);
	}
	CHECK_EQ(wait_for(child), exited_with(0));
	CHECK_EQ(u_newuname(&u), 0);
	CHECK_EQ(field_is(u.nodename, 65, ""), 1);

	CHECK_EQ(u_sethostname(saved, (long)u_strlen(saved)), 0);
	CHECK_EQ(sys(NR_setdomainname, (long)"(none)", 6), 0);
}

struct sysinfo_rec {
	long uptime;
	ulong loads[3];
	ulong totalram, freeram, sharedram, bufferram, totalswap, freeswap;
	unsigned short procs, pad;
	ulong totalhigh, freehigh, mem_unit;
	char f[8];
};
static_assert(sizeof(sysinfo_rec) == 64);

void processor_and_statistics()
{
	unsigned int cpu = 99, node = 99;
	CHECK_EQ(sys(NR_getcpu, (long)&cpu, (long)&node, 0), 0);
	CHECK_EQ(cpu < 4, 1);
	CHECK_EQ(node, 0);
	CHECK_EQ(sys(NR_getcpu, 0, 0, 0), 0);
	CHECK_EQ(sys(NR_getcpu, 0xc0000000, 0, 0), -EFAULT);

	sysinfo_rec si;
	for (ulong i = 0; i < sizeof(si); i++)
		((char *)&si)[i] = 0x55;
	CHECK_EQ(sys(NR_sysinfo, (long)&si), 0);
	CHECK_EQ(si.uptime >= 1, 1);
	// Memory under 4 GiB is reported in bytes.
	CHECK_EQ(si.mem_unit, 1);
	CHECK_EQ(si.totalram > 16u << 20, 1);
	CHECK_EQ(si.freeram > 0 && si.freeram < si.totalram, 1);
	CHECK_EQ(si.freeram % 4096, 0);
	CHECK_EQ(si.procs >= 2, 1);
	CHECK_EQ(si.pad, 0);
	for (char c : si.f)
		CHECK_EQ(c, 0);
	CHECK_EQ(sys(NR_sysinfo, 0), -EFAULT);

	// Process times: the tick counter (100 per second) moves forward over
	// 50 ms of sleep.
	long tms[4] = {-1, -1, -1, -1};
	ulong t0 = (ulong)sys(NR_times, (long)tms);
	CHECK_EQ(tms[0] >= 0 && tms[1] >= 0 && tms[2] >= 0 && tms[3] >= 0, 1);
	nanosleep_ms(50);
	ulong t1 = (ulong)sys(NR_times, 0);
	CHECK_EQ(t1 - t0 >= 4 && t1 - t0 < 100, 1);
	CHECK_EQ(sys(NR_times, 0xc0000000), -EFAULT);
}

} // namespace

int main(int, char **)
{
	three_forms();
	host_and_domain_names();
	processor_and_statistics();
	return failures;
}
