// Attribute changes and the open-flag rules beside them: what chown and
// truncate strip from set-id files for an unprivileged owner and for root, mode masking, descriptor-based changes, and the creation
// rules for dots, trailing slashes and directories opened for writing.
#include "../lib/u.h"

namespace {

enum : long { O_PATH = 0x200000 };
constexpr long me = 1000, my_group = 100;

void make(const char *name, long mode, long uid, long gid)
{
	long fd = u_open(name, O_CREAT | O_WRONLY | O_TRUNC, 0600);
	CHECK_EQ(fd >= 0, 1);
	CHECK_EQ(u_write(fd, "data", 4), 4);
	u_close(fd);
	CHECK_EQ(u_chown(name, uid, gid), 0);
	CHECK_EQ(u_chmod(name, mode), 0);
}

long mode_of(const char *name)
{
	stat64 st;
	long r = u_lstat64(name, &st);
	return r ? r : (long)(st.mode & 07777);
}

void set_id_stripping()
{
	// Root keeps the bits through a truncation, but a chown strips them
	// whoever makes it.
	make("/fsa/rs", 06755, 0, 0);
	CHECK_EQ(u_truncate("/fsa/rs", 1), 0);
	CHECK_EQ(mode_of("/fsa/rs"), 06755);
	CHECK_EQ(u_chown("/fsa/rs", -1, -1), 0);
	CHECK_EQ(mode_of("/fsa/rs"), 0755);
	CHECK_EQ(u_chmod("/fsa/rs", 02745), 0);
	CHECK_EQ(u_chown("/fsa/rs", me, my_group), 0);
	CHECK_EQ(mode_of("/fsa/rs"), 02745);
	// Mode bits beyond 07777 are not part of a mode change.
	CHECK_EQ(u_chmod("/fsa/rs", 0170644), 0);
	CHECK_EQ(mode_of("/fsa/rs"), 0644);
	stat64 st;
	CHECK_EQ(u_stat64("/fsa/rs", &st), 0);
	CHECK_EQ(st.mode & S_IFMT, S_IFREG);

	make("/fsa/us", 06755, me, my_group);	// set-gid with group execute
	make("/fsa/ut", 04755, me, my_group);
	make("/fsa/ug", 02745, me, my_group);	// set-gid without group execute
	CHECK_EQ(u_mkdir("/fsa/ud", 0755), 0);
	CHECK_EQ(u_chown("/fsa/ud", me, my_group), 0);
	CHECK_EQ(u_chmod("/fsa/ud", 06755), 0);
	CHECK_EQ(u_setresgid(my_group, my_group, 0), 0);
	CHECK_EQ(u_setresuid(me, me, 0), 0);
	// chown(-1, -1) by the owner strips set-uid, and set-gid where the
	// group can execute; a directory keeps both.
	CHECK_EQ(u_chown("/fsa/us", -1, -1), 0);
	CHECK_EQ(mode_of("/fsa/us"), 0755);
	CHECK_EQ(u_chown("/fsa/ug", -1, -1), 0);
	CHECK_EQ(mode_of("/fsa/ug"), 02745);
	CHECK_EQ(u_chown("/fsa/ud", -1, -1), 0);
	CHECK_EQ(mode_of("/fsa/ud"), 06755);
	// Truncation by the owner strips set-uid too.
	CHECK_EQ(u_truncate("/fsa/ut", 1), 0);
	CHECK_EQ(mode_of("/fsa/ut"), 0755);
	// A read-only descriptor is enough for fchmod and fchown; a path-only
	// one is not.
	long fd = u_open("/fsa/ug", O_RDONLY);
	CHECK_EQ(u_fchmod(fd, 0640), 0);
	CHECK_EQ(u_fchown(fd, me, -1), 0);
	u_close(fd);
	CHECK_EQ(mode_of("/fsa/ug"), 0640);
	fd = u_open("/fsa/ug", O_PATH);
	CHECK_EQ(fd >= 0, 1);
	CHECK_EQ(u_fchmod(fd, 0600), -EBADF);
	CHECK_EQ(u_fchown(fd, me, -1), -EBADF);
	u_close(fd);
	// O_TRUNC needs write permission, also of the owner.
	CHECK_EQ(u_chmod("/fsa/ug", 0444), 0);
	CHECK_EQ(u_open("/fsa/ug", O_RDONLY | O_TRUNC), -EACCES);
	CHECK_EQ(u_size_of("/fsa/ug"), 4);
	CHECK_EQ(u_setresuid(0, 0, 0), 0);
	CHECK_EQ(u_setresgid(0, 0, 0), 0);
	const char *const names[] = {"/fsa/rs", "/fsa/us", "/fsa/ut", "/fsa/ug"};
	for (const char *n : names)
		CHECK_EQ(u_unlink(n), 0);
	CHECK_EQ(u_rmdir("/fsa/ud"), 0);
}

void creation_rules()
{
	CHECK_EQ(u_mkdir("/fsa/.", 0755), -EEXIST);
	CHECK_EQ(u_mkdir("/fsa/..", 0755), -EEXIST);
	CHECK_EQ(u_mkdir("/fsa", 0755), -EEXIST);
	CHECK_EQ(u_mkdir("/fsa/none/x", 0755), -ENOENT);
	make("/fsa/f", 0644, 0, 0);
	// A new name with a trailing slash: only mkdir may create it.
	CHECK_EQ(u_link("/fsa/f", "/fsa/g/"), -ENOENT);
	CHECK_EQ(u_symlink("f", "/fsa/s/"), -ENOENT);
	CHECK_EQ(u_link("/fsa/f", "/fsa/f"), -EEXIST);
	CHECK_EQ(u_symlink("x", "/fsa/f"), -EEXIST);
	// Directories open for reading only, and never with O_CREAT.
	CHECK_EQ(u_open("/fsa", O_WRONLY), -EISDIR);
	CHECK_EQ(u_open("/fsa", O_RDONLY | O_CREAT, 0644), -EISDIR);
	CHECK_EQ(u_open("/fsa/d", O_RDONLY | O_CREAT | O_DIRECTORY, 0644), -EINVAL);
	long fd = u_open("/fsa", O_RDONLY | O_DIRECTORY);
	CHECK_EQ(fd >= 0, 1);
	char b[4];
	CHECK_EQ(u_read(fd, b, 4), -EISDIR);
	CHECK_EQ(u_write(fd, b, 4), -EBADF);
	u_close(fd);
	CHECK_EQ(u_unlink("/fsa/f"), 0);
}

} // namespace

int main(int, char **)
{
	CHECK_EQ(u_mkdir("/fsa", 0755), 0);
	set_id_stripping();
	creation_rules();
	CHECK_EQ(u_rmdir("/fsa"), 0);
	return failures;
}
