// User namespaces: nesting down to the deepest level, the one-time writing
// of uid_map and gid_map with the rules for unprivileged owners (gid_map
// only after setgroups is denied), the credentials of the file's opener,
// the map text shown, and the errors of bad map text.
#include "../lib/ns.h"

namespace {

// NS_PROC "/<pid><tail>".
void pid_path(char *out, long pid, const char *tail)
{
	const char *head = NS_PROC "/";
	ulong n = 0;
	for (ulong i = 0; head[i]; i++)
		out[n++] = head[i];
	n += (ulong)proc_utoa((ulong)pid, out + n);
	for (ulong i = 0; tail[i]; i++)
		out[n++] = tail[i];
	out[n] = 0;
}

// Maps root of each new level to root of the one above, from inside.
long map_root_here()
{
	long r = ns_write(NS_PROC "/self/setgroups", "deny");
	if (r < 0)
		return r;
	r = ns_write(NS_PROC "/self/uid_map", "0 0 1\n");
	if (r < 0)
		return r;
	return ns_write(NS_PROC "/self/gid_map", "0 0 1\n");
}

int nest(ulong)
{
	// Levels 1 .. 33 can be made; a 34th cannot.
	for (int level = 1; level <= 33; level++) {
		long r = u_unshare(CLONE_NEWUSER);
		if (r)
			return level;
		if (map_root_here() < 0)
			return 100 + level;
	}
	return u_unshare(CLONE_NEWUSER) == -ENOSPC_NS ? 0 : 99;
}

int owner_maps_itself(ulong)
{
	CHECK_EQ(u_become(1000), 0);
	CHECK_EQ(u_unshare(CLONE_NEWUSER), 0);
	const char *uid_map = NS_PROC "/self/uid_map";
	// Bad text leaves the map unwritten.
	static const char *const bad[] = {
		"0 1000\n", "a b c\n", "0 1000 0\n", "4294967295 1000 1\n", "0 4294967295 1\n",
		"0 1000 1 7\n", "", "4294967295 1 2\n",
	};
	for (const char *text : bad)
		CHECK_EQ(ns_write(uid_map, text), -EINVAL);
	// Overlapping lower ranges.
	CHECK_EQ(ns_write(uid_map, "0 1000 1\n1 1000 1\n"), -EINVAL);
	// Not position 0.
	long fd = u_open(uid_map, 2);
	CHECK_EQ(u_lseek(fd, 1, 0) >= 0 ? u_write(fd, "0 1000 1", 8) : -EINVAL, -EINVAL);
	u_close(fd);
	// More than one id, or someone else's id, needs privilege.
	CHECK_EQ(ns_write(uid_map, "0 1000 2\n"), -EPERM);
	CHECK_EQ(ns_write(uid_map, "0 1001 1\n"), -EPERM);
	CHECK_EQ(ns_write(uid_map, "0 1000 1\n"), 9);
	CHECK_EQ(ns_write(uid_map, "0 1000 1\n"), -EPERM);	// written once
	// Read from inside, the lower ids are the parent's.
	CHECK_EQ(ns_file_is(uid_map, "         0       1000          1\n"), 1);

	const char *gid_map = NS_PROC "/self/gid_map";
	CHECK_EQ(ns_file_is(NS_PROC "/self/setgroups", "allow\n"), 1);
	CHECK_EQ(ns_write(gid_map, "0 1000 1\n"), -EPERM);
	CHECK_EQ(ns_write(NS_PROC "/self/setgroups", "maybe"), -EINVAL);
	CHECK_EQ(ns_write(NS_PROC "/self/setgroups", "deny\n"), 5);
	CHECK_EQ(ns_write(NS_PROC "/self/setgroups", "allow"), -EPERM);
	CHECK_EQ(ns_write(gid_map, "0 1000 1\n"), 9);
	CHECK_EQ(ns_write(NS_PROC "/self/setgroups", "deny"), -EPERM);
	CHECK_EQ(ns_file_is(NS_PROC "/self/setgroups", "deny\n"), 1);
	// Inside, the ids are now 0.
	CHECK_EQ(sys(NR_geteuid32), 0);
	return failures;
}

int hold_namespace(ulong)
{
	if (u_become(1000) || u_unshare(CLONE_NEWUSER))
		return 1;
	nanosleep_ms(400);
	return 0;
}

void opener_credentials()
{
	long holder = fork();
	if (holder == 0)
		exit(hold_namespace(0));
	nanosleep_ms(100);
	char path[64];
	pid_path(path, holder, "/uid_map");
	long c = fork();
	if (c == 0) {
		// Opened by root, written by the owner: the opener is not the
		// owner, so the single-id rule does not apply.
		long fd = u_open(path, 2);
		if (fd < 0 || u_become(1000))
			exit(1);
		if (ns_write_fd(fd, "0 1000 1\n") != -EPERM)
			exit(2);
		// Opened and written by the owner: allowed.
		exit(ns_write(path, "0 1000 1\n") == 9 ? 0 : 3);
	}
	CHECK_EQ(wait_for(c), exited_with(0));
	// The parent reads the same lower ids.
	CHECK_EQ(ns_file_is(path, "         0       1000          1\n"), 1);
	CHECK_EQ(wait_for(holder), exited_with(0));
}

int hold_root_namespace(ulong)
{
	if (u_unshare(CLONE_NEWUSER))
		return 1;
	nanosleep_ms(400);
	return 0;
}

// Lines "i*10 i*10 1" for i below lines.
ulong map_text(char *text, int lines)
{
	ulong n = 0;
	for (int i = 0; i < lines; i++) {
		char num[12];
		proc_utoa((ulong)i * 10, num);
		for (int k = 0; k < 2; k++) {
			for (ulong j = 0; num[j]; j++)
				text[n++] = num[j];
			text[n++] = ' ';
		}
		text[n++] = '1';
		text[n++] = '\n';
	}
	text[n] = 0;
	return n;
}

void many_extents()
{
	long holder = fork();
	if (holder == 0)
		exit(hold_root_namespace(0));
	nanosleep_ms(100);
	char path[64];
	pid_path(path, holder, "/uid_map");
	static char text[4096];
	map_text(text, 341);
	CHECK_EQ(ns_write(path, text), -EINVAL);
	ulong n = map_text(text, 340);
	CHECK_EQ(ns_write(path, text), (long)n);
	// The sorted form reads back in order of the first ids.
	static char back[12000];
	long fd = u_open(path, 0);
	long got = 0, r;
	while ((r = u_read(fd, back + got, sizeof(back) - 1 - (ulong)got)) > 0)
		got += r;
	u_close(fd);
	CHECK_EQ(got, 340 * 33);
	back[33] = 0;
	CHECK_EQ(u_streq(back, "         0          0          1\n"), 1);
	CHECK_EQ(u_streq(back + 339 * 33, "      3390       3390          1\n"), 1);
	CHECK_EQ(wait_for(holder), exited_with(0));
}

} // namespace

int main(int, char **)
{
	ns_mount_proc();
	CHECK_EQ(in_child(nest, 0), exited_with(0));
	CHECK_EQ(in_child(owner_maps_itself, 0), exited_with(0));
	opener_credentials();
	many_extents();
	return failures;
}
