// dnotify: fcntl(F_NOTIFY) on a directory signals its owner; a single-shot
// watch fires once, a multishot one each time, the zero argument removes
// it, and a rename inside the directory or moving entries in and out reach
// the rename, create and delete bits. SIGIO is blocked and read through a
// signalfd.
#include "../lib/u.h"
#include "../lib/notify.h"

namespace {

constexpr int SIGIO_ = 29;
long sfd;

// How many SIGIO records are pending now (0 or 1: a classic signal is
// pending at most once).
long sigio_count()
{
	static signalfd_siginfo_rec rec[2];
	long r = u_read(sfd, rec, sizeof(rec));
	if (r == -EAGAIN)
		return 0;
	if (r < 0)
		return r;
	return rec[0].ssi_signo == SIGIO_ ? r / 128 : -1;
}

long touch(const char *path)
{
	long fd = u_open(path, O_CREAT | O_WRONLY, 0644);
	if (fd < 0)
		return fd;
	return u_close(fd);
}

} // namespace

int main(int, char **)
{
	u64 mask = sigbit(SIGIO_);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &mask, nullptr), 0);
	sfd = u_signalfd4(-1, &mask, 8, O_NONBLOCK_);
	CHECK_EQ(u_mkdir("/dn", 0755), 0);
	CHECK_EQ(u_mkdir("/dn2", 0755), 0);
	long dir = u_open("/dn", O_RDONLY | O_DIRECTORY);
	CHECK_EQ(dir >= 0, 1);

	// Single shot: the first creation only.
	CHECK_EQ(u_fcntl(dir, F_NOTIFY, DN_CREATE), 0);
	CHECK_EQ(sigio_count(), 0);
	CHECK_EQ(touch("/dn/a"), 0);
	CHECK_EQ(sigio_count(), 1);
	CHECK_EQ(touch("/dn/b"), 0);
	CHECK_EQ(sigio_count(), 0);

	// Multishot: every creation; moving an entry in counts as one.
	CHECK_EQ(u_fcntl(dir, F_NOTIFY, DN_CREATE | DN_MULTISHOT), 0);
	CHECK_EQ(touch("/dn/c"), 0);
	CHECK_EQ(sigio_count(), 1);
	CHECK_EQ(touch("/dn2/m"), 0);
	CHECK_EQ(u_rename("/dn2/m", "/dn/m"), 0);
	CHECK_EQ(sigio_count(), 1);
	// Not asked for: deletion.
	CHECK_EQ(u_unlink("/dn/c"), 0);
	CHECK_EQ(sigio_count(), 0);

	// A second call on the same descriptor adds its bits to the entry.
	CHECK_EQ(u_fcntl(dir, F_NOTIFY, DN_DELETE | DN_RENAME | DN_MULTISHOT), 0);
	CHECK_EQ(u_rename("/dn/m", "/dn2/m"), 0);
	CHECK_EQ(sigio_count(), 1);
	CHECK_EQ(u_rename("/dn/a", "/dn/a2"), 0);
	CHECK_EQ(sigio_count(), 1);
	CHECK_EQ(touch("/dn/d"), 0);
	CHECK_EQ(sigio_count(), 1);

	// DN_MULTISHOT alone removes the watch.
	CHECK_EQ(u_fcntl(dir, F_NOTIFY, DN_MULTISHOT), 0);
	CHECK_EQ(touch("/dn/e"), 0);
	CHECK_EQ(sigio_count(), 0);

	// Closing any descriptor of the directory drops the owner's entry.
	CHECK_EQ(u_fcntl(dir, F_NOTIFY, DN_CREATE | DN_MULTISHOT), 0);
	long dir2 = u_open("/dn", O_RDONLY | O_DIRECTORY);
	CHECK_EQ(u_close(dir2), 0);
	CHECK_EQ(touch("/dn/f"), 0);
	CHECK_EQ(sigio_count(), 1);
	CHECK_EQ(u_close(dir), 0);
	CHECK_EQ(touch("/dn/g"), 0);
	CHECK_EQ(sigio_count(), 0);

	long plain = u_open("/dn/b", O_RDONLY);
	CHECK_EQ(u_fcntl(plain, F_NOTIFY, DN_CREATE), -ENOTDIR);
	u_close(plain);

	const char *left[] = {"/dn/a2", "/dn/b", "/dn/d", "/dn/e", "/dn/f", "/dn/g", "/dn2/m"};
	for (const char *p : left)
		CHECK_EQ(u_unlink(p), 0);
	CHECK_EQ(u_rmdir("/dn"), 0);
	CHECK_EQ(u_rmdir("/dn2"), 0);
	u_close(sfd);
	CHECK_EQ(sigprocmask(SIG_UNBLOCK, &mask, nullptr), 0);
	return failures;
}
