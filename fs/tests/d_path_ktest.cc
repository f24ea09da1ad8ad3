// In-kernel tests of path names: d_path across mounts and for deleted
// entries, names relative to a root, entry names inside a file system,
// getcwd, the mode-to-type tables, and the root and working-directory
// record.
#include "walk_fixture.h"

namespace {

void tc_names_across_mounts_and_roots(ktest *t)
{
	walk_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	char buf[64];
	path f = {fx.A, fx.f}, x = {fx.B, fx.x}, z = {fx.C, fx.z}, root = {fx.A, fx.A->root};
	path a = {fx.A, fx.a}, b = {fx.A, fx.b};
	KEXPECT_STREQ(t, d_path(&f, buf, sizeof(buf)), "/a/b/c/f");
	KEXPECT_STREQ(t, d_path(&root, buf, sizeof(buf)), "/");
	KEXPECT_STREQ(t, d_path(&z, buf, sizeof(buf)), "/mnt/x/m2/z");
	KEXPECT_STREQ(t, d_absolute_path(&x, buf, sizeof(buf)), "/mnt/x");
	KEXPECT_STREQ(t, __d_path(&f, &a, buf, sizeof(buf)), "/b/c/f");
	KEXPECT_STREQ(t, __d_path(&b, &b, buf, sizeof(buf)), "/");
	KEXPECT_TRUE(t, __d_path(&x, &b, buf, sizeof(buf)) == nullptr);
	// Outside the caller's root the name is the one from the global root.
	fx.set_root(fx.A, fx.a);
	KEXPECT_STREQ(t, d_path(&f, buf, sizeof(buf)), "/b/c/f");
	KEXPECT_STREQ(t, d_path(&x, buf, sizeof(buf)), "/mnt/x");

	// Sizes: "/a/b/c/f" needs 9 bytes.
	KEXPECT_STREQ(t, d_path(&f, buf + 64 - 9, 9), "/b/c/f");
	fx.set_root(fx.A, fx.A->root);
	KEXPECT_STREQ(t, d_path(&f, buf, 9), "/a/b/c/f");
	KEXPECT_EQ(t, PTR_ERR(d_path(&f, buf, 8)), -ENAMETOOLONG);
	KEXPECT_EQ(t, PTR_ERR(d_path(&f, buf, 1)), -ENAMETOOLONG);

	// A mount in no namespace has no absolute name.
	path cz = {fx.C, fx.z};
	fx.detach(fx.C);
	KEXPECT_EQ(t, PTR_ERR(d_absolute_path(&cz, buf, sizeof(buf))), -EINVAL);
	KEXPECT_STREQ(t, dentry_path_raw(fx.z, buf, sizeof(buf)), "/z");
	fx.attach(fx.C, fx.B, fx.m2);
}

void tc_deleted_entries_and_raw_names(ktest *t)
{
	walk_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	char buf[64];
	KEXPECT_STREQ(t, dentry_path_raw(fx.A->root, buf, sizeof(buf)), "/");
	KEXPECT_STREQ(t, dentry_path_raw(fx.f, buf, sizeof(buf)), "/a/b/c/f");
	KEXPECT_STREQ(t, dentry_path(fx.x, buf, sizeof(buf)), "/x");
	KEXPECT_EQ(t, PTR_ERR(dentry_path_raw(fx.f, buf, 8)), -ENAMETOOLONG);

	path g = {fx.A, fx.gone};
	KEXPECT_STREQ(t, d_path(&g, buf, sizeof(buf)), "/a/gone");
	d_drop(fx.gone);
	KEXPECT_STREQ(t, d_path(&g, buf, sizeof(buf)), "/a/gone (deleted)");
	KEXPECT_STREQ(t, dentry_path(fx.gone, buf, sizeof(buf)), "/a/gone//deleted");
	KEXPECT_STREQ(t, dentry_path_raw(fx.gone, buf, sizeof(buf)), "/a/gone");
	KEXPECT_STREQ(t, simple_dname(fx.gone, buf, sizeof(buf)), "/gone (deleted)");
	d_rehash(fx.gone);
}

void tc_getcwd(ktest *t)
{
	walk_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	char buf[64];
	fx.set_pwd(fx.B, fx.x);
	// "/mnt/x" with its NUL.
	KEXPECT_EQ(t, kernel_getcwd(buf, sizeof(buf)), 7);
	KEXPECT_STREQ(t, buf, "/mnt/x");
	KEXPECT_EQ(t, kernel_getcwd(buf, 7), 7);
	KEXPECT_EQ(t, kernel_getcwd(buf, 6), -ERANGE);
	KEXPECT_EQ(t, do_getcwd((char __user *)buf, sizeof(buf)), -EFAULT);

	// Outside a changed root.
	fx.set_root(fx.A, fx.a);
	KEXPECT_EQ(t, kernel_getcwd(buf, sizeof(buf)), 20);
	KEXPECT_STREQ(t, buf, "(unreachable)/mnt/x");
	fx.set_pwd(fx.A, fx.b);
	KEXPECT_EQ(t, kernel_getcwd(buf, sizeof(buf)), 3);
	KEXPECT_STREQ(t, buf, "/b");

	fx.set_pwd(fx.A, fx.gone);
	d_drop(fx.gone);
	KEXPECT_EQ(t, kernel_getcwd(buf, sizeof(buf)), -ENOENT);
	d_rehash(fx.gone);
}

void tc_mode_type_tables(ktest *t)
{
	static const struct {
		umode_t mode;
		u8 ftype, dtype;
	} rows[] = {
		{0, 0, 0},	      {S_IFIFO, 5, 1}, {S_IFCHR, 3, 2},  {S_IFDIR, 2, 4},
		{S_IFBLK, 4, 6},      {S_IFREG, 1, 8}, {S_IFLNK, 7, 10}, {S_IFSOCK, 6, 12},
		{0x3000 | 0644, 0, 0}, {0xe000, 0, 0},
	};
	for (auto &r : rows) {
		KEXPECT_EQ(t, fs_umode_to_ftype(r.mode), r.ftype);
		KEXPECT_EQ(t, fs_umode_to_dtype(r.mode), r.dtype);
	}
	KEXPECT_EQ(t, fs_ftype_to_dtype(8), 0);
}

void tc_chroot_refs_move_exact_matches(ktest *t)
{
	walk_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	fx.set_pwd(fx.A, fx.a);
	path old_root = {fx.A, fx.A->root}, new_root = {fx.A, fx.b};
	int before = fx.b->ref_count;
	chroot_fs_refs(&old_root, &new_root);
	path r, p;
	get_fs_root(current->fs, &r);
	get_fs_pwd(current->fs, &p);
	KEXPECT_TRUE(t, path_equal(&r, &new_root));
	KEXPECT_TRUE(t, p.dentry == fx.a);
	// One reference per replaced path; a task sharing the record counts
	// once, one with a copy of it counts again.
	KEXPECT_TRUE(t, fx.b->ref_count >= before + 1);
	path_put(&r);
	path_put(&p);
	chroot_fs_refs(&new_root, &old_root);
	KEXPECT_EQ(t, fx.b->ref_count, before);
}

} // namespace

KTEST_SUITE(d_path, KTEST_CASE(tc_names_across_mounts_and_roots),
	    KTEST_CASE(tc_deleted_entries_and_raw_names), KTEST_CASE(tc_getcwd),
	    KTEST_CASE(tc_mode_type_tables), KTEST_CASE(tc_chroot_refs_move_exact_matches));
