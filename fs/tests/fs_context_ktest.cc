// Mount contexts: the generic parameter parser against a table of every
// kind of row (with bad values and the messages they log), the flags every
// context understands, the message ring, the legacy context's option text,
// ramfs's "mode" option, statistics of a ramfs instance, kernel file
// reading with its size limits, and mount id mappings.
#include <omvek/ktest.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/fs_context.h>
#include <omvek/fs_parser.h>
#include <omvek/init_syscalls.h>
#include <omvek/kernel_read_file.h>
#include <omvek/mnt_idmapping.h>
#include <omvek/mount.h>
#include <omvek/ramfs.h>
#include <omvek/slab.h>
#include <omvek/statfs.h>
#include <omvek/string.h>
#include <omvek/user_namespace.h>
#include <omvek/vmalloc.h>

namespace {

// A ring that the case empties (and frees) when it ends.
struct ring_fixture {
	context_log ring = {};
	ring_fixture() { ring.refs = 1; }
	~ring_fixture()
	{
		bool owned;
		while (char *m = context_log_take(&ring, &owned))
			if (owned)
				kfree(m);
	}
	// The oldest message, or "" when none; freed by the fixture later.
	const char *take()
	{
		static char last[128];
		bool owned;
		char *m = context_log_take(&ring, &owned);
		if (!m)
			return "";
		strscpy(last, m, sizeof(last));
		if (owned)
			kfree(m);
		return last;
	}
};

enum { Opt_flag, Opt_neg, Opt_bool, Opt_oct, Opt_s32, Opt_u64, Opt_enum, Opt_str, Opt_maybe,
       Opt_old, Opt_valued };

constexpr constant_table colours[] = {{"red", 1}, {"green", 2}, {nullptr, 0}};

constexpr fs_param_spec test_params[] = {
	fsparam_flag("flag", Opt_flag),
	fsparam_flag_no("atime", Opt_neg),
	fsparam_bool("bool", Opt_bool),
	fsparam_u32oct("mode", Opt_oct),
	fsparam_s32("s32", Opt_s32),
	fsparam_u64("u64", Opt_u64),
	fsparam_enum("colour", Opt_enum, colours),
	fsparam_string("str", Opt_str),
	{"maybe", fs_param_is_string, Opt_maybe, fs_param_can_be_empty, {.base = 0}},
	{"old", nullptr, Opt_old, fs_param_deprecated, {.base = 0}},
	fsparam_u32("valued", Opt_valued),
	fsparam_end(),
};

struct parse_case {
	const char *key;
	const char *value; // null: a flag parameter
	int result;	   // the row's code or a negative error
	bool inverted;
	long long value_out;
	const char *message; // the one logged, or ""
};

constexpr parse_case parse_cases[] = {
	{"flag", nullptr, Opt_flag, false, 1, ""},
	{"flag", "x", -EINVAL, false, 0, "e tfs: Unexpected value for 'flag'\n"},
	{"noatime", nullptr, Opt_neg, true, 0, ""},
	{"atime", nullptr, Opt_neg, false, 1, ""},
	{"noflag", nullptr, -ENOPARAM, false, 0, ""},
	{"no", nullptr, -ENOPARAM, false, 0, ""},
	{"bool", "yes", Opt_bool, false, 1, ""},
	{"bool", "0", Opt_bool, false, 0, ""},
	{"bool", "maybe", -EINVAL, false, 0, "e tfs: Bad value for 'bool'\n"},
	{"mode", "755", Opt_oct, false, 0755, ""},
	{"mode", "8", -EINVAL, false, 0, "e tfs: Bad value for 'mode'\n"},
	{"mode", "", -EINVAL, false, 0, "e tfs: Bad value for 'mode'\n"},
	{"s32", "-12", Opt_s32, false, -12, ""},
	{"s32", "0x10", Opt_s32, false, 16, ""},
	{"s32", "2147483648", -EINVAL, false, 0, "e tfs: Bad value for 's32'\n"},
	{"u64", "0x100000000", Opt_u64, false, 0x100000000ll, ""},
	{"colour", "green", Opt_enum, false, 2, ""},
	{"colour", "blue", -EINVAL, false, 0, "e tfs: Bad value for 'colour'\n"},
	{"str", "text", Opt_str, false, 0, ""},
	{"str", "", -EINVAL, false, 0, "e tfs: Bad value for 'str'\n"},
	{"maybe", "", Opt_maybe, false, 0, ""},
	{"old", nullptr, Opt_old, false, 1, "w tfs: Deprecated parameter 'old'\n"},
	// A flag given for a row that wants a value reaches its type check.
	{"valued", nullptr, -EINVAL, false, 0, "e tfs: Bad value for 'valued'\n"},
	{"valued", "4294967295", Opt_valued, false, 0xffffffffll, ""},
	{"valued", "4294967296", -EINVAL, false, 0, "e tfs: Bad value for 'valued'\n"},
	{"unknown", "1", -ENOPARAM, false, 0, ""},
};

long long result_value(int code, const param_result &r)
{
	switch (code) {
	case Opt_s32:
		return r.int_32;
	case Opt_u64:
		return (long long)r.uint_64;
	case Opt_oct:
	case Opt_enum:
	case Opt_valued:
		return r.uint_32;
	default:
		return r.boolean;
	}
}

void tc_parse_table(ktest *t)
{
	ring_fixture rf;
	param_log log = {"tfs", &rf.ring};
	for (const parse_case &c : parse_cases) {
		char value[32] = {};
		mount_param p = {};
		p.param_key = c.key;
		p.dir_fd = -1;
		if (c.value) {
			strscpy(value, c.value, sizeof(value));
			p.value_type = fs_value_is_string;
			p.string = value;
			p.value_len = strlen(value);
		} else {
			p.value_type = fs_value_is_flag;
		}
		param_result r;
		int ret = __fs_parse(&log, test_params, &p, &r);
		if (!KEXPECT_EQ(t, ret, c.result))
			ktest_fail(t, __FILE__, __LINE__, "case %s=%s", c.key, c.value ?: "(flag)");
		if (ret >= 0) {
			KEXPECT_EQ(t, r.inverted, c.inverted);
			KEXPECT_EQ(t, result_value(ret, r), c.value_out);
		}
		KEXPECT_STREQ(t, rf.take(), c.message);
		KEXPECT_STREQ(t, rf.take(), "");
	}
}

// A type whose context has no parse_param: every unknown key is refused.
int plain_get_tree(fs_context *) { return -EINVAL; }
const fs_context_ops_table plain_ops = {.get_tree = plain_get_tree};
int plain_init(fs_context *fc)
{
	fc->ctx_ops = &plain_ops;
	return 0;
}
fs_type plain_type = {.type_name = "ktplain", .init_context = plain_init};

void tc_context_flags_source_and_unknown(ktest *t)
{
	fs_context *fc = fs_context_for_mount(&plain_type, 0);
	KASSERT_TRUE(t, !IS_ERR(fc));
	ring_fixture rf;
	fc->log_ring = &rf.ring;
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "ro", nullptr, 0), 0);
	KEXPECT_EQ(t, fc->super_flags & 1, 1);
	KEXPECT_EQ(t, fc->super_flags_mask & 1, 1);
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "rw", nullptr, 0), 0);
	KEXPECT_EQ(t, fc->super_flags & 1, 0);
	KEXPECT_EQ(t, fc->super_flags_mask & 1, 1);
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "lazytime", nullptr, 0), 0);
	KEXPECT_EQ(t, fc->super_flags, 0x2000000);
	char opts[] = "source=dev0,,=skipped,dirsync";
	KEXPECT_EQ(t, generic_parse_monolithic(fc, opts), 0);
	KEXPECT_STREQ(t, fc->source_text, "dev0");
	KEXPECT_EQ(t, fc->super_flags & 0x80, 0x80);
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "source", "dev1", 4), -EINVAL);
	KEXPECT_STREQ(t, rf.take(), "e Multiple sources\n");
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "size", "1", 1), -EINVAL);
	KEXPECT_STREQ(t, rf.take(), "e ktplain: Unknown parameter 'size'\n");
	mount_param unnamed = {};
	KEXPECT_EQ(t, vfs_parse_fs_param(fc, &unnamed), -EINVAL);
	KEXPECT_STREQ(t, rf.take(), "e Unnamed parameter\n\n");
	fc->log_ring = nullptr;
	put_fs_context(fc);
}

void tc_ring_keeps_last_eight(ktest *t)
{
	ring_fixture rf;
	for (int i = 0; i < 9; i++)
		logfc(&rf.ring, i == 8 ? "pfx" : nullptr, "ewi"[i % 3], "m%d", i);
	// The ninth message pushed the first out.
	KEXPECT_STREQ(t, rf.take(), "w m1\n");
	for (int i = 2; i < 8; i++)
		rf.take();
	KEXPECT_STREQ(t, rf.take(), "i pfx: m8\n");
	KEXPECT_STREQ(t, rf.take(), "");
	KEXPECT_EQ(t, rf.ring.owned_mask, 0);
}

// A type without a context constructor gets the legacy context, which
// builds the old comma-separated option text.
char legacy_seen[64];
dentry *legacy_mount(fs_type *, int, const char *, void *data)
{
	strscpy(legacy_seen, data ? (const char *)data : "(none)", sizeof(legacy_seen));
	return (dentry *)ERR_PTR(-ENOMEM);
}
fs_type legacy_type = {.type_name = "ktlegacy", .legacy_mount = legacy_mount};

void tc_legacy_option_text(ktest *t)
{
	fs_context *fc = fs_context_for_mount(&legacy_type, 0);
	KASSERT_TRUE(t, !IS_ERR(fc));
	KEXPECT_TRUE(t, fs_context_is_legacy(fc));
	ring_fixture rf;
	fc->log_ring = &rf.ring;
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "a", nullptr, 0), 0);
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "b", "c", 1), 0);
	// "ro" is a superblock flag, never option text.
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "ro", nullptr, 0), 0);
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "d", "e,f", 3), -EINVAL);
	KEXPECT_STREQ(t, rf.take(), "e VFS: Legacy: Option 'd' contained comma\n");
	char mono[] = "x=y";
	KEXPECT_EQ(t, parse_monolithic_mount_data(fc, mono), -EINVAL);
	KEXPECT_EQ(t, vfs_get_tree(fc), -ENOMEM);
	KEXPECT_STREQ(t, legacy_seen, "a,b=c");
	KEXPECT_EQ(t, fc->super_flags, 1);

	fs_context *dup = vfs_dup_fs_context(fc);
	KASSERT_TRUE(t, !IS_ERR(dup));
	KEXPECT_EQ(t, vfs_get_tree(dup), -ENOMEM);
	KEXPECT_STREQ(t, legacy_seen, "a,b=c");
	KEXPECT_EQ(t, rf.ring.refs, 2);
	dup->log_ring = nullptr;
	rf.ring.refs--;
	put_fs_context(dup);
	fc->log_ring = nullptr;
	put_fs_context(fc);
}

// ramfs's "mode" through the whole option path, and its statistics.
void tc_ramfs_mode_option_and_statfs(ktest *t)
{
	struct {
		const char *options;
		int result;
		umode_t mode;
	} cases[] = {
		{"mode=1777", 0, 01777},
		{"mode=0700,size=10m", 0, 0700}, // unknown options are ignored
		{nullptr, 0, 0755},
		{"mode=17777", 0, 07777},
		{"mode=9", -EINVAL, 0},
		{"mode", -EINVAL, 0},
	};
	for (auto &c : cases) {
		char opts[32] = {};
		if (c.options)
			strscpy(opts, c.options, sizeof(opts));
		mount_handle *m = vfs_kern_mount(&ramfs_fs_type, 0, "ktram", c.options ? opts : nullptr);
		if (c.result) {
			KEXPECT_EQ(t, PTR_ERR_OR_ZERO(m), c.result);
			continue;
		}
		KASSERT_TRUE(t, !IS_ERR(m));
		KEXPECT_EQ(t, m->root->inode->i_mode, S_IFDIR | c.mode);
		kstatfs st;
		path p = {m, m->root};
		KEXPECT_EQ(t, vfs_statfs(&p, &st), 0);
		KEXPECT_EQ(t, (u32)st.f_type, RAMFS_MAGIC);
		KEXPECT_EQ(t, st.f_bsize, 4096);
		KEXPECT_EQ(t, st.f_frsize, 4096);
		KEXPECT_EQ(t, st.f_namelen, 255);
		KEXPECT_EQ(t, st.f_flags, ST_VALID);
		KEXPECT_EQ(t, st.f_blocks, 0);
		kern_unmount(m);
	}
}

// A file of size bytes on the root, removed at the end of the case.
struct rootfs_file {
	const char *name;
	bool ok = false;
	rootfs_file(const char *n, size_t size) : name(n)
	{
		file *f = filp_open(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
		if (IS_ERR(f))
			return;
		static char chunk[256];
		for (size_t i = 0; i < sizeof(chunk); i++)
			chunk[i] = (char)i;
		loff_t pos = 0;
		ok = true;
		while ((size_t)pos < size)
			ok &= kernel_write(f, chunk, min(sizeof(chunk), size - (size_t)pos), &pos) > 0;
		fput(f);
		ktest_flush_fput();
	}
	~rootfs_file() { (void)init_unlink(name); }
};

void tc_kernel_read_file_limits(ktest *t)
{
	rootfs_file empty("/ktest-krf-empty", 0), small("/ktest-krf-100", 100);
	KASSERT_TRUE(t, empty.ok && small.ok);
	char buf[128];
	void *p = buf;
	size_t size = 0;
	KEXPECT_EQ(t, kernel_read_file_from_path("/ktest-krf-empty", 0, &p, sizeof(buf), nullptr,
						 READING_FIRMWARE), -EINVAL);
	KEXPECT_EQ(t, kernel_read_file_from_path("", 0, &p, sizeof(buf), nullptr, READING_FIRMWARE),
		   -EINVAL);
	KEXPECT_EQ(t, kernel_read_file_from_path("/ktest-krf-none", 0, &p, sizeof(buf), nullptr,
						 READING_FIRMWARE), -ENOENT);
	KEXPECT_EQ(t, kernel_read_file_from_path("/ktest-krf-100", 4096, &p, sizeof(buf), nullptr,
						 READING_FIRMWARE), -EINVAL);
	KEXPECT_EQ(t, kernel_read_file_from_path("/ktest-krf-100", 0, &p, 64, nullptr,
						 READING_FIRMWARE), -EFBIG);
	KEXPECT_EQ(t, kernel_read_file_from_path("/ktest-krf-100", 0, &p, 64, &size,
						 READING_FIRMWARE), 64);
	KEXPECT_EQ(t, size, 100);
	KEXPECT_EQ(t, buf[63], 63);
	// The next chunk from offset 64.
	KEXPECT_EQ(t, kernel_read_file_from_path("/ktest-krf-100", 64, &p, 64, &size,
						 READING_FIRMWARE), 36);
	KEXPECT_EQ(t, buf[0], 64);
	KEXPECT_EQ(t, buf[35], 99);

	// With no buffer one of the file's size is allocated.
	void *whole = nullptr;
	KEXPECT_EQ(t, kernel_read_file_from_path("/ktest-krf-100", 0, &whole, 1 << 20, nullptr,
						 READING_MODULE), 100);
	KASSERT_TRUE(t, whole != nullptr);
	KEXPECT_EQ(t, ((char *)whole)[99], 99);
	vfree(whole);

	// Open for writing: the reader is refused, and while a reader holds
	// the file writers are.
	file *w = filp_open("/ktest-krf-100", O_WRONLY, 0);
	KASSERT_TRUE(t, !IS_ERR(w));
	KEXPECT_EQ(t, kernel_read_file_from_path("/ktest-krf-100", 0, &p, sizeof(buf), nullptr,
						 READING_FIRMWARE), -ETXTBSY);
	fput(w);
	ktest_flush_fput();
	file *r = filp_open("/ktest-krf-100", O_RDONLY, 0);
	KASSERT_TRUE(t, !IS_ERR(r));
	KEXPECT_EQ(t, kernel_read_file(r, 0, &p, sizeof(buf), nullptr, READING_FIRMWARE), 100);
	KEXPECT_EQ(t, atomic_read(&file_inode(r)->write_count), 0);
	fput(r);
	ktest_flush_fput();
}

void tc_idmapping_table(ktest *t)
{
	// A namespace whose ids 0..65535 are the global ids 100000...
	static user_namespace child = {};
	child.uid_map.nr_extents = 1;
	child.uid_map.extent[0] = {0, 100000, 65536};
	child.gid_map.nr_extents = 1;
	child.gid_map.extent[0] = {0, 200000, 65536};
	child.parent = &init_user_ns;
	child.level = 1;
	refcount_set(&child.count, 1);
	mnt_idmap mapped = {&child, REFCOUNT_INIT(1)};

	struct {
		const mnt_idmap *idmap;
		const user_namespace *fs_ns;
		u32 stored, seen;
	} uid_cases[] = {
		{nullptr, nullptr, 5, 5},
		{&nop_mnt_idmap, &child, 100005, 100005},
		{&mapped, nullptr, 5, 100005},	      // the initial namespace's 5 is the child's 5
		{&mapped, nullptr, 70000, INVALID_UID}, // no value in the child
		{&mapped, &child, 100007, 100007},    // the file system's own namespace
	};
	for (auto &c : uid_cases) {
		vfsuid_t v = make_vfsuid(c.idmap, c.fs_ns, c.stored);
		KEXPECT_EQ(t, v, c.seen);
		if (vfsuid_valid(v))
			KEXPECT_EQ(t, from_vfsuid(c.idmap, c.fs_ns, v), c.stored);
	}
	KEXPECT_EQ(t, make_vfsgid(&mapped, nullptr, 3), 200003);
	KEXPECT_EQ(t, from_vfsgid(&mapped, nullptr, 200003), 3);
	KEXPECT_EQ(t, from_vfsuid(&mapped, nullptr, 5), INVALID_UID);

	// Counting: the identity is never counted; others free at zero.
	KEXPECT_TRUE(t, mnt_idmap_get(&nop_mnt_idmap) == &nop_mnt_idmap);
	mnt_idmap_put(&nop_mnt_idmap);
	KEXPECT_EQ(t, refcount_read(&nop_mnt_idmap.count), 1);
	mnt_idmap *m = alloc_mnt_idmap(&init_user_ns);
	KASSERT_TRUE(t, !IS_ERR(m));
	KEXPECT_TRUE(t, mnt_idmap_get(m) == m);
	KEXPECT_EQ(t, refcount_read(&m->count), 2);
	mnt_idmap_put(m);
	mnt_idmap_put(m);
}

} // namespace

KTEST_SUITE(fs_context,
	KTEST_CASE(tc_parse_table),
	KTEST_CASE(tc_context_flags_source_and_unknown),
	KTEST_CASE(tc_ring_keeps_last_eight),
	KTEST_CASE(tc_legacy_option_text),
	KTEST_CASE(tc_ramfs_mode_option_and_statfs),
	KTEST_CASE(tc_kernel_read_file_limits),
	KTEST_CASE(tc_idmapping_table));
