// Propagation: a mount below a shared mount appears at the same place in its
// peers and slaves, not in private mounts, and goes away with them; a slave
// sends nothing back; a busy copy keeps an unmount from happening; the
// propagation fields of mountinfo; unbindable mounts; and the same rules
// across mount namespaces made with unshare(CLONE_NEWNS).
#include "../lib/mount.h"

static char text[16384];

static long field_of(const char *mp, const char *key)
{
	// The number after key in mp's mountinfo line, 0 without it, -1 when
	// the line is missing.
	if (get_file("/mp/p/self/mountinfo", text, sizeof(text)) <= 0)
		return -1;
	char line[512];
	if (!listing_line(text, 4, mp, line, sizeof(line)))
		return -1;
	long klen = str_len(key);
	for (const char *p = line; *p; p++) {
		bool match = true;
		for (long i = 0; match && i < klen; i++)
			match = p[i] == key[i];
		if (match && p[-1] == ' ') {
			p += klen;
			return take_num(p);
		}
	}
	return 0;
}

static bool mounted_with_marker(const char *marker) { return exists(marker) == 0; }

static void setup()
{
	static const char *const dirs[] = {"/mp", "/mp/p", "/mp/s", "/mp/peer", "/mp/slave", "/mp/priv",
					   "/mp/u", "/mp/m"};
	for (const char *d : dirs)
		CHECK_EQ(sys(NR_mkdir, (long)d, 0755), 0);
	CHECK_EQ(mount("proc", "/mp/p", "proc", 0), 0);
	CHECK_EQ(mount("none", "/mp/s", "ramfs", 0), 0);
	static const char *const subdirs[] = {"/mp/s/x", "/mp/s/y", "/mp/s/z", "/mp/s/w"};
	for (const char *d : subdirs)
		CHECK_EQ(sys(NR_mkdir, (long)d, 0755), 0);
	CHECK_EQ(mount(0, "/mp/s", 0, MS_SHARED), 0);
	CHECK_EQ(mount("/mp/s", "/mp/peer", 0, MS_BIND), 0);
	CHECK_EQ(mount("/mp/s", "/mp/slave", 0, MS_BIND), 0);
	CHECK_EQ(mount(0, "/mp/slave", 0, MS_SLAVE), 0);
	CHECK_EQ(mount("/mp/s", "/mp/priv", 0, MS_BIND), 0);
	CHECK_EQ(mount(0, "/mp/priv", 0, MS_PRIVATE), 0);
}

static void within_one_namespace()
{
	long group = field_of("/mp/s", "shared:");
	CHECK_EQ(group > 0, true);
	CHECK_EQ(field_of("/mp/peer", "shared:"), group);
	CHECK_EQ(field_of("/mp/slave", "shared:"), 0);
	CHECK_EQ(field_of("/mp/slave", "master:"), group);
	CHECK_EQ(field_of("/mp/priv", "shared:"), 0);
	CHECK_EQ(field_of("/mp/priv", "master:"), 0);

	// Down to peers and slaves, not to private mounts.
	CHECK_EQ(mount("none", "/mp/s/x", "ramfs", 0), 0);
	CHECK_EQ(put_file("/mp/s/x/mark", "m"), 1);
	CHECK_EQ(mounted_with_marker("/mp/peer/x/mark"), true);
	CHECK_EQ(mounted_with_marker("/mp/slave/x/mark"), true);
	CHECK_EQ(mounted_with_marker("/mp/priv/x/mark"), false);
	// The new mount and its copy in the peer form a new group; the
	// slave's copy follows it.
	long newgroup = field_of("/mp/s/x", "shared:");
	CHECK_EQ(newgroup > 0 && newgroup != group, true);
	CHECK_EQ(field_of("/mp/peer/x", "shared:"), newgroup);
	CHECK_EQ(field_of("/mp/slave/x", "master:"), newgroup);
	CHECK_EQ(field_of("/mp/priv/x", "shared:"), -1);

	// Moving a mount whose parent is shared would leave its copies.
	CHECK_EQ(mount("/mp/s/x", "/mp/m", 0, MS_MOVE), -EINVAL);

	// A slave sends nothing back.
	CHECK_EQ(mount("none", "/mp/slave/y", "ramfs", 0), 0);
	CHECK_EQ(put_file("/mp/slave/y/mark", "m"), 1);
	CHECK_EQ(mounted_with_marker("/mp/s/y/mark"), false);
	CHECK_EQ(mounted_with_marker("/mp/peer/y/mark"), false);
	CHECK_EQ(umount2("/mp/slave/y", 0), 0);

	// Unmounts propagate the same way.
	CHECK_EQ(umount2("/mp/peer/x", 0), 0);
	CHECK_EQ(mounted_with_marker("/mp/s/x/mark"), false);
	CHECK_EQ(mounted_with_marker("/mp/slave/x/mark"), false);
	CHECK_EQ(field_of("/mp/slave/x", "master:"), -1);

	// A busy copy keeps the mount.
	CHECK_EQ(mount("none", "/mp/s/z", "ramfs", 0), 0);
	CHECK_EQ(put_file("/mp/s/z/f", "z"), 1);
	long fd = sys(NR_open, (long)"/mp/slave/z/f", O_RDONLY);
	CHECK_EQ(fd >= 0, true);
	CHECK_EQ(umount2("/mp/s/z", 0), -EBUSY);
	CHECK_EQ(mounted_with_marker("/mp/peer/z/f"), true);
	CHECK_EQ(sys(NR_close, fd), 0);
	CHECK_EQ(umount2("/mp/s/z", 0), 0);
	CHECK_EQ(mounted_with_marker("/mp/slave/z/f"), false);

	// Unbindable: shown, and refused as a bind source.
	CHECK_EQ(mount("none", "/mp/u", "ramfs", 0), 0);
	CHECK_EQ(mount(0, "/mp/u", 0, MS_UNBINDABLE), 0);
	char line[512];
	CHECK_EQ(get_file("/mp/p/self/mountinfo", text, sizeof(text)) > 0, true);
	CHECK_EQ(listing_line(text, 4, "/mp/u", line, sizeof(line)), true);
	CHECK_EQ(str_same(after_fields(line, 3), "/ /mp/u rw,relatime unbindable - ramfs none rw"), true);
	CHECK_EQ(mount("/mp/u", "/mp/m", 0, MS_BIND), -EINVAL);
	CHECK_EQ(umount2("/mp/u", 0), 0);
}

static long pipe_fds[2][2];

static void say(int which) { sys(NR_write, pipe_fds[which][1], (long)"!", 1); }
static void hear(int which)
{
	char c;
	sys(NR_read, pipe_fds[which][0], (long)&c, 1);
}

static void across_namespaces()
{
	// A shared mount copied into a new namespace stays a peer: mounts
	// cross in both directions.
	long r = in_child([] {
		int bad = 0;
		if (sys(NR_unshare, CLONE_NEWNS) != 0)
			return 100;
		if (mount("none", "/mp/s/x", "ramfs", 0) != 0 || put_file("/mp/s/x/child", "c") != 1)
			bad++;
		// Private mounts are the namespace's own.
		if (mount("none", "/mp/priv/y", "ramfs", 0) != 0 || put_file("/mp/priv/y/child", "c") != 1)
			bad++;
		return bad;
	});
	CHECK_EQ(r, 0);
	CHECK_EQ(mounted_with_marker("/mp/s/x/child"), true);
	CHECK_EQ(mounted_with_marker("/mp/peer/x/child"), true);
	CHECK_EQ(mounted_with_marker("/mp/priv/y/child"), false);
	CHECK_EQ(umount2("/mp/s/x", 0), 0);

	// Made a slave in the new namespace: it receives but does not send.
	CHECK_EQ(sys(NR_pipe, (long)pipe_fds[0]), 0);
	CHECK_EQ(sys(NR_pipe, (long)pipe_fds[1]), 0);
	long pid = fork();
	if (pid == 0) {
		int bad = 0;
		if (sys(NR_unshare, CLONE_NEWNS) != 0)
			exit(100);
		long group = field_of("/mp/peer", "shared:");
		if (mount(0, "/mp/s", 0, MS_SLAVE) != 0)
			bad++;
		// The master is the group the parent's mounts still form.
		if (field_of("/mp/s", "master:") != group || field_of("/mp/s", "shared:") != 0)
			bad++;
		if (mount("none", "/mp/s/y", "ramfs", 0) != 0 || put_file("/mp/s/y/child", "c") != 1)
			bad++;
		say(0);
		hear(1);
		if (!mounted_with_marker("/mp/s/w/parent"))
			bad++;
		exit(bad);
	}
	hear(0);
	CHECK_EQ(mounted_with_marker("/mp/s/y/child"), false);
	CHECK_EQ(mount("none", "/mp/s/w", "ramfs", 0), 0);
	CHECK_EQ(put_file("/mp/s/w/parent", "p"), 1);
	say(1);
	int status = -1;
	CHECK_EQ(wait4(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(umount2("/mp/s/w", 0), 0);
	for (auto &p : pipe_fds) {
		sys(NR_close, p[0]);
		sys(NR_close, p[1]);
	}
}

int main(int, char **)
{
	setup();
	within_one_namespace();
	across_namespaces();
	static const char *const undo[] = {"/mp/priv", "/mp/slave", "/mp/peer", "/mp/s", "/mp/p"};
	for (const char *d : undo)
		CHECK_EQ(umount2(d, 0), 0);
	return failures;
}
