// /proc/self/mounts, mountinfo and mountstats for a table of mounts whose
// names need escaping (space, tab, newline, backslash, "#"), with their
// flags, options and bind roots; mount and parent ids and device numbers
// agree with the tree and with stat; a mount-only read-only flag shows in
// mountinfo's first flag field alone; a reader polling the listing learns
// of each change once.
#include "../lib/mount.h"

static char text[16384];

static long listing(const char *name)
{
	return get_file(name, text, sizeof(text));
}

struct mount_case {
	const char *dir, *src;
	ulong flags;
	const char *opts;
	const char *mounts, *mountinfo, *mountstats; // mountinfo from its fourth field
};

static const mount_case cases[] = {
	{"/ml/a b", "src one", 0, 0,
	 "src\\040one /ml/a\\040b ramfs rw,relatime 0 0",
	 "/ /ml/a\\040b rw,relatime - ramfs src\\040one rw",
	 "device src\\040one mounted on /ml/a\\040b with fstype ramfs"},
	{"/ml/t\tab", "h#x", MS_NOSUID | MS_NOEXEC | MS_NOATIME, "mode=700",
	 "h\\043x /ml/t\\011ab ramfs rw,nosuid,noexec,noatime,mode=700 0 0",
	 "/ /ml/t\\011ab rw,nosuid,noexec,noatime - ramfs h\\043x rw,mode=700",
	 "device h\\043x mounted on /ml/t\\011ab with fstype ramfs"},
	{"/ml/back\\slash", "none", MS_RDONLY | MS_NODEV, 0,
	 "none /ml/back\\134slash ramfs ro,nodev,relatime 0 0",
	 "/ /ml/back\\134slash ro,nodev,relatime - ramfs none ro",
	 "device none mounted on /ml/back\\134slash with fstype ramfs"},
	{"/ml/new\nline", "a\\b", 0, 0,
	 "a\\134b /ml/new\\012line ramfs rw,relatime 0 0",
	 "/ /ml/new\\012line rw,relatime - ramfs a\\134b rw",
	 "device a\\134b mounted on /ml/new\\012line with fstype ramfs"},
	// A bind of a subdirectory: its root inside the file system.
	{"/ml/bind", "/ml/a b/sub dir", MS_BIND, 0,
	 "src\\040one /ml/bind ramfs rw,relatime 0 0",
	 "/sub\\040dir /ml/bind rw,relatime - ramfs src\\040one rw",
	 "device src\\040one mounted on /ml/bind with fstype ramfs"},
};

// The listing line of mount point mp (escaped), field `field` of the line.
static bool line_of(const char *file, int field, const char *mp, char *out)
{
	if (listing(file) <= 0)
		return false;
	return listing_line(text, field, mp, out, 512);
}

static void check_lines(const mount_case &c)
{
	char line[512];
	// The escaped mount point is the second field of "mounts".
	const char *mp = after_fields(c.mounts, 1);
	char want_mp[128];
	long n = 0;
	while (mp[n] && mp[n] != ' ')
		want_mp[n] = mp[n], n++;
	want_mp[n] = 0;

	bool found = line_of("/ml/p/self/mounts", 1, want_mp, line);
	CHECK_EQ(found, true);
	CHECK_EQ(found && str_same(line, c.mounts), true);
	if (found && !str_same(line, c.mounts))
		put(line), put("\n");

	found = line_of("/ml/p/self/mountinfo", 4, want_mp, line);
	CHECK_EQ(found, true);
	const char *tail = after_fields(line, 3);
	CHECK_EQ(found && str_same(tail, c.mountinfo), true);
	if (found && !str_same(tail, c.mountinfo))
		put(line), put("\n");
	// The device field is the one stat reports for the mount's files.
	const char *p = after_fields(line, 2);
	long major = take_num(p);
	CHECK_EQ(*p, ':');
	p++;
	long minor = take_num(p);
	u32 st[24];
	CHECK_EQ(sys(NR_stat64, (long)c.dir, (long)st), 0);
	u32 dev = st[0];
	CHECK_EQ(major, (long)((dev >> 8) & 0xfff));
	CHECK_EQ(minor, (long)((dev & 0xff) | ((dev >> 12) & 0xfff00)));

	found = line_of("/ml/p/self/mountstats", 4, want_mp, line);
	CHECK_EQ(found, true);
	CHECK_EQ(found && str_same(line, c.mountstats), true);
	if (found && !str_same(line, c.mountstats))
		put(line), put("\n");
}

int main(int, char **)
{
	CHECK_EQ(sys(NR_mkdir, (long)"/ml", 0755), 0);
	CHECK_EQ(sys(NR_mkdir, (long)"/ml/p", 0755), 0);
	CHECK_EQ(mount("proc", "/ml/p", "proc", 0), 0);
	for (auto &c : cases) {
		CHECK_EQ(sys(NR_mkdir, (long)c.dir, 0755), 0);
		CHECK_EQ(mount(c.src, c.dir, "ramfs", c.flags, c.opts), 0);
		if (c.flags == 0 && str_same(c.src, "src one"))
			CHECK_EQ(sys(NR_mkdir, (long)"/ml/a b/sub dir", 0755), 0);
	}
	for (auto &c : cases)
		check_lines(c);

	// Ids: the root names itself as parent; the mounts below name it.
	char line[512];
	CHECK_EQ(line_of("/ml/p/self/mountinfo", 4, "/", line), true);
	const char *p = line;
	long root_id = take_num(p);
	p++;
	CHECK_EQ(take_num(p), root_id);
	CHECK_EQ(line_of("/ml/p/self/mountinfo", 4, "/ml/a\\040b", line), true);
	p = line;
	long a_id = take_num(p);
	p++;
	CHECK_EQ(take_num(p), root_id);
	CHECK_EQ(a_id != root_id, true);

	// Read-only on the mount alone: "mounts" says ro, mountinfo says it
	// only for the mount and not for the super block.
	CHECK_EQ(mount(0, "/ml/bind", 0, MS_REMOUNT | MS_BIND | MS_RDONLY), 0);
	CHECK_EQ(line_of("/ml/p/self/mounts", 1, "/ml/bind", line), true);
	CHECK_EQ(str_same(line, "src\\040one /ml/bind ramfs ro,relatime 0 0"), true);
	CHECK_EQ(line_of("/ml/p/self/mountinfo", 4, "/ml/bind", line), true);
	CHECK_EQ(str_same(after_fields(line, 3), "/sub\\040dir /ml/bind ro,relatime - ramfs src\\040one rw"),
		 true);

	// The top-level link reads the same listing.
	long n = listing("/ml/p/mounts");
	CHECK_EQ(n > 0, true);
	CHECK_EQ(listing_line(text, 1, "/ml/bind", line, sizeof(line)), true);

	// Poll: readable; error and priority once after a change.
	long fd = sys(NR_open, (long)"/ml/p/self/mountinfo", O_RDONLY);
	CHECK_EQ(fd >= 0, true);
	struct {
		int fd;
		short events, revents;
	} pfd = {(int)fd, 0x43, 0};
	CHECK_EQ(sys(NR_poll, (long)&pfd, 1, 0), 1);
	CHECK_EQ(pfd.revents, 0x41);
	CHECK_EQ(umount2("/ml/bind", 0), 0);
	CHECK_EQ(sys(NR_poll, (long)&pfd, 1, 0), 1);
	CHECK_EQ(pfd.revents, 0x4b);
	CHECK_EQ(sys(NR_poll, (long)&pfd, 1, 0), 1);
	CHECK_EQ(pfd.revents, 0x41);
	CHECK_EQ(sys(NR_close, fd), 0);
	CHECK_EQ(line_of("/ml/p/self/mountinfo", 4, "/ml/bind", line), false);

	for (int i = (int)(sizeof(cases) / sizeof(cases[0])) - 2; i >= 0; i--)
		CHECK_EQ(umount2(cases[i].dir, 0), 0);
	CHECK_EQ(umount2("/ml/p", 0), 0);
	return failures;
}
