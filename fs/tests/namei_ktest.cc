// In-kernel tests of path walk: components, ".", ".." and slashes, symlink
// chains and nesting, mount crossing, the scoping flags and the fallback
// from the lockless walk to the counted one.
#include "walk_fixture.h"
#include <omvek/test_hooks.h>
#include <asm/msr.h>

namespace {

struct walk_case {
	const char *name;
	unsigned int flags;
	int err;	  // expected error, or 0
	mount_handle *mnt; // expected result on success
	dentry *d;
};

// An expected entry of null stands for other.
void check_cases(ktest *t, const walk_case *cases, int n, dentry *other = nullptr)
{
	for (int i = 0; i < n; i++) {
		const walk_case &w = cases[i];
		path p = {};
		int err = kern_path(w.name, w.flags, &p);
		if (!KEXPECT_EQ(t, err, w.err))
			ktest_fail(t, __FILE__, __LINE__, "case \"%s\" flags %#x", w.name, w.flags);
		if (err)
			continue;
		if (!KEXPECT_TRUE(t, p.mnt == w.mnt && p.dentry == (w.d ? w.d : other)))
			ktest_fail(t, __FILE__, __LINE__, "case \"%s\" ends at %s", w.name,
				   p.dentry->name.name);
		path_put(&p);
	}
}

void tc_dots_slashes_and_components(ktest *t)
{
	walk_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	mount_handle *A = fx.A;
	const walk_case cases[] = {
		{"/a/b/c", 0, 0, A, fx.c},
		{"a/b/c", 0, 0, A, fx.c},
		{"/a//b///c", 0, 0, A, fx.c},
		{"/a/b/c/", 0, 0, A, fx.c},
		{"/a/b/../b/./c/.", 0, 0, A, fx.c},
		{"////", 0, 0, A, A->root},
		{"/..", 0, 0, A, A->root},
		{"/../../a", 0, 0, A, fx.a},
		{"/a/b/c/f", 0, 0, A, fx.f},
		{"/a/b/c/f/", 0, -ENOTDIR, nullptr, nullptr},
		{"/a/b/c/f/..", 0, -ENOTDIR, nullptr, nullptr},
		{"/a/b/c/f", WALK_WANT_DIR, -ENOTDIR, nullptr, nullptr},
		{"/a/nope", 0, -ENOENT, nullptr, nullptr},
		{"/a/nope/c", 0, -ENOENT, nullptr, nullptr},
		{"", 0, -ENOENT, nullptr, nullptr},
		// The last link is followed only on request, or with a slash after.
		{"/a/b/dotlink", 0, 0, A, nullptr},
		{"/a/b/dotlink", WALK_FOLLOW_LAST, 0, A, fx.c},
		{"/a/b/dotlink/", 0, 0, A, fx.c},
		{"/a/b/dotlink/f", 0, 0, A, fx.f},
		{"/abs/c", 0, 0, A, fx.c},
		// Three levels of nesting grow the link stack.
		{"/p2/f", 0, 0, A, fx.f},
		{"/magic", WALK_FOLLOW_LAST, 0, A, fx.b},
		{"/magic/c", 0, 0, A, fx.c},
	};
	// The unfollowed link itself.
	path self;
	KASSERT_EQ(t, kern_path("/a/b/dotlink", 0, &self), 0);
	KEXPECT_STREQ(t, (const char *)self.dentry->name.name, "dotlink");
	KEXPECT_TRUE(t, self.dentry->parent == fx.b);
	check_cases(t, cases, ARRAY_SIZE(cases), self.dentry);
	path_put(&self);
}

void tc_forty_links_resolve_and_the_41st_loops(ktest *t)
{
	walk_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	path p;
	// s39 takes 40 links to reach /a, s40 takes 41.
	KASSERT_EQ(t, kern_path("/s39", WALK_FOLLOW_LAST, &p), 0);
	KEXPECT_TRUE(t, p.dentry == fx.a);
	path_put(&p);
	KEXPECT_EQ(t, kern_path("/s40", WALK_FOLLOW_LAST, &p), -ELOOP);
	KEXPECT_EQ(t, kern_path("/s39/b", 0, &p), 0);
	KEXPECT_TRUE(t, p.dentry == fx.b);
	path_put(&p);
	KEXPECT_EQ(t, kern_path("/s40/b", 0, &p), -ELOOP);
	// Without following, the link is the result.
	KASSERT_EQ(t, kern_path("/s40", 0, &p), 0);
	KEXPECT_TRUE(t, p.dentry == fx.s[40]);
	path_put(&p);
}

void tc_mounts_are_crossed_both_ways(ktest *t)
{
	walk_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	const walk_case cases[] = {
		{"/mnt", 0, 0, fx.B, fx.B->root},
		{"/mnt/x", 0, 0, fx.B, fx.x},
		{"/mnt/x/m2/z", 0, 0, fx.C, fx.z},
		{"/mnt/x/m2", 0, 0, fx.C, fx.C->root},
		{"/mnt/x/m2/..", 0, 0, fx.B, fx.x},
		{"/mnt/x/m2/../..", 0, 0, fx.B, fx.B->root},
		{"/mnt/..", 0, 0, fx.A, fx.A->root},
		{"/mnt/x/m2/../../../a", 0, 0, fx.A, fx.a},
	};
	check_cases(t, cases, ARRAY_SIZE(cases));

	path at = {fx.A, fx.mnt};
	mount_handle *found = lookup_mnt(&at);
	KEXPECT_TRUE(t, found == fx.B);
	mntput(found);
	char buf[64];
	path x = {fx.B, fx.x};
	KEXPECT_STREQ(t, d_path(&x, buf, sizeof(buf)), "/mnt/x");
	path z = {fx.C, fx.z};
	KEXPECT_STREQ(t, d_path(&z, buf, sizeof(buf)), "/mnt/x/m2/z");
}

void tc_scoped_walks_refuse_to_leave(ktest *t)
{
	walk_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	fx.set_pwd(fx.A, fx.a);
	mount_handle *A = fx.A;
	const walk_case cases[] = {
		{"b/c", WALK_BENEATH, 0, A, fx.c},
		{"b/../b/c", WALK_BENEATH, 0, A, fx.c},
		{"..", WALK_BENEATH, -EXDEV, nullptr, nullptr},
		{"b/../..", WALK_BENEATH, -EXDEV, nullptr, nullptr},
		{"/a/b", WALK_BENEATH, -EXDEV, nullptr, nullptr},
		{"absb", WALK_BENEATH | WALK_FOLLOW_LAST, -EXDEV, nullptr, nullptr},
		// The start acts as the root.
		{"..", WALK_IN_ROOT, 0, A, fx.a},
		{"b/../../..", WALK_IN_ROOT, 0, A, fx.a},
		{"/b/c", WALK_IN_ROOT, 0, A, fx.c},
		{"absb/c", WALK_IN_ROOT, 0, A, fx.c},
		{"/mnt/x", WALK_NO_XDEV, -EXDEV, nullptr, nullptr},
		{"/a/b", WALK_NO_XDEV, 0, A, fx.b},
		{"/s0", WALK_NO_SYMLINKS | WALK_FOLLOW_LAST, -ELOOP, nullptr, nullptr},
		{"/s0/b", WALK_NO_SYMLINKS, -ELOOP, nullptr, nullptr},
		{"/s0", WALK_NO_SYMLINKS, 0, A, fx.s[0]},
		{"/magic/c", WALK_NO_MAGIC_LINKS, -ELOOP, nullptr, nullptr},
		{"b/c", WALK_CACHED_ONLY, 0, A, fx.c},
		// A name the cache does not know needs the file system.
		{"b/unknown", WALK_CACHED_ONLY, -EAGAIN, nullptr, nullptr},
	};
	check_cases(t, cases, ARRAY_SIZE(cases));
}

void tc_lockless_walk_falls_back_on_a_sequence_change(ktest *t)
{
	if constexpr (!test_hooks)
		KTEST_SKIP(t, "needs the test hooks");
	walk_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	ktest_restore<int> forced(&namei_force_seq_change, 0);
	path p;
	unsigned long before = namei_ref_walks;
	KASSERT_EQ(t, kern_path("/a/b/c", 0, &p), 0);
	path_put(&p);
	KEXPECT_EQ(t, namei_ref_walks, before);

	// One step sees its entry change under it: the walk starts again
	// counted and still ends in the right place.
	namei_force_seq_change = 1;
	KASSERT_EQ(t, kern_path("/a/b/c", 0, &p), 0);
	KEXPECT_TRUE(t, p.dentry == fx.c && p.mnt == fx.A);
	path_put(&p);
	KEXPECT_EQ(t, namei_ref_walks, before + 1);
	KEXPECT_EQ(t, namei_force_seq_change, 0);

	// The same across mounts and links.
	namei_force_seq_change = 1;
	KASSERT_EQ(t, kern_path("/mnt/x/m2/z", 0, &p), 0);
	KEXPECT_TRUE(t, p.dentry == fx.z && p.mnt == fx.C);
	path_put(&p);
	namei_force_seq_change = 1;
	KASSERT_EQ(t, kern_path("/p2/f", 0, &p), 0);
	KEXPECT_TRUE(t, p.dentry == fx.f);
	path_put(&p);
	KEXPECT_EQ(t, namei_ref_walks, before + 3);
}

void bench_cached_three_components(ktest *t)
{
	walk_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	constexpr int rounds = 1000;
	path p;
	unsigned long before = 0;
	if constexpr (test_hooks)
		before = namei_ref_walks;
	u64 start = rdtsc();
	for (int i = 0; i < rounds; i++) {
		if (kern_path("/a/b/c", 0, &p))
			break;
		path_put(&p);
	}
	u64 total = rdtsc() - start;
	if constexpr (test_hooks)
		KEXPECT_EQ(t, namei_ref_walks, before);
	ktest_bench_report(t, "lookup of \"/a/b/c\" (lockless, cached, with path_put): %llu instructions",
			   total / rounds);
}

} // namespace

KTEST_SUITE(namei, KTEST_CASE(tc_dots_slashes_and_components),
	    KTEST_CASE(tc_forty_links_resolve_and_the_41st_loops),
	    KTEST_CASE(tc_mounts_are_crossed_both_ways), KTEST_CASE(tc_scoped_walks_refuse_to_leave),
	    KTEST_CASE(tc_lockless_walk_falls_back_on_a_sequence_change),
	    KTEST_BENCH(bench_cached_three_components));
