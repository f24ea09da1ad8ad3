// ext4 mount options: a table of good options with their effect on the
// volume's option words and fields and what the mount table then shows, a
// table of refused options with their messages, the ext2 and ext3
// restrictions, the reconfigure-only rules and the "options" file.
#include <omvek/ktest.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/fs_context.h>
#include <omvek/printk.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>

#include "../ext4.h"

namespace {

constexpr u32 kDefaults = EXT4_MOUNT_XATTR_USER | EXT4_MOUNT_POSIX_ACL | EXT4_MOUNT_BLOCK_VALIDITY |
			  EXT4_MOUNT_INIT_INODE_TABLE | EXT4_MOUNT_BARRIER | EXT4_MOUNT_DELALLOC |
			  EXT4_MOUNT_ORDERED_DATA | EXT4_MOUNT_ERRORS_RO;

// A volume as the mount leaves it before the caller's options: the
// default option words and fields, a 4 KiB block, 256-byte inodes. Kept
// off the stack: the superblock record alone is 1 KiB.
struct volume_fixture {
	struct parts {
		superblock sb;
		ext4_sb_info sbi;
		ext4_disk_super es;
	} *p;
	superblock *sb = nullptr;
	ext4_sb_info *sbi = nullptr;
	volume_fixture()
	{
		p = static_cast<parts *>(kzalloc(sizeof(parts), GFP_KERNEL));
		if (!p)
			return;
		sb = &p->sb;
		sbi = &p->sbi;
		strscpy(sb->s_ident, "vdz", sizeof(sb->s_ident));
		sb->s_block_size = 4096;
		sb->s_fs_private = sbi;
		p->es.error_policy = EXT4_ERRORS_RO;
		sbi->vfs_sb = sb;
		sbi->disk_super = &p->es;
		sbi->sb_location = 1;
		sbi->group_count = 8;
		sbi->inode_size = 256;
		sbi->mount_opts = sbi->default_mount_opts = kDefaults;
		sbi->commit_interval = EXT4_DEF_COMMIT_INTERVAL_S * EXT4_HZ;
		sbi->max_batch_time = EXT4_DEF_MAX_BATCH_TIME;
		sbi->inode_readahead_blks = EXT4_DEF_INODE_READAHEAD_BLKS;
		sbi->li_wait_mult = EXT4_DEF_LI_WAIT_MULT;
	}
	~volume_fixture() { kfree(p); }
};

// One request: parses "a,b=c,..." in a context of the given type; the
// first failing option's error is kept.
struct request {
	fs_context *fc;
	int err = 0;
	request(fs_type *type, const char *options, bool reconfigure = false)
	{
		fc = fs_context_for_mount(type, 0);
		if (IS_ERR(fc)) {
			err = PTR_ERR(fc);
			fc = nullptr;
			return;
		}
		if (reconfigure)
			fc->intent = FS_CONTEXT_FOR_RECONFIGURE;
		char *buf = kstrdup(options, GFP_KERNEL);
		if (!buf) {
			err = -ENOMEM;
			return;
		}
		char *rest = buf;
		while (char *item = strsep(&rest, ",")) {
			if (!*item)
				continue;
			char *value = strchr(item, '=');
			if (value)
				*value++ = 0;
			err = vfs_parse_fs_string(fc, item, value, value ? strlen(value) : 0);
			if (err)
				break;
		}
		kfree(buf);
	}
	~request()
	{
		if (fc) {
			fc->intent = FS_CONTEXT_FOR_MOUNT;
			put_fs_context(fc);
		}
	}
	ext4_option_ctx *ctx() { return static_cast<ext4_option_ctx *>(fc->fs_info); }
};

// What a volume shows: the text _ext4_show_options writes.
struct shown {
	static constexpr size_t size = 512;
	char *text;
	shown(superblock *sb, bool nodefs, bool file = false)
	{
		text = static_cast<char *>(kzalloc(size, GFP_KERNEL));
		if (!text)
			return;
		seq_file m = {};
		m.buffer = text;
		m.size = size - 1;
		m.private_data = sb;
		if (file)
			(void)ext4_seq_options_show(&m);
		else
			(void)_ext4_show_options(&m, sb, nodefs);
		text[m.count] = 0;
	}
	~shown() { kfree(text); }
};

void tc_good_options_apply_and_show(ktest *t)
{
	struct row {
		const char *options;
		u32 set, cleared;	// option-word bits on and off afterwards
		const char *shows;	// the mount table's text
	};
	const row rows[] = {
		{"", 0, 0, ""},
		{"minixdf", EXT4_MOUNT_MINIX_DF, 0, ",minixdf"},
		{"minixdf,bsddf", 0, EXT4_MOUNT_MINIX_DF, ""},
		{"bsdgroups", EXT4_MOUNT_GRPID, 0, ",grpid"},
		{"grpid,sysvgroups", 0, EXT4_MOUNT_GRPID, ""},
		{"noblock_validity", 0, EXT4_MOUNT_BLOCK_VALIDITY, ",noblock_validity"},
		{"dioread_nolock", EXT4_MOUNT_DIOREAD_NOLOCK, 0, ",dioread_nolock"},
		{"discard,nodelalloc", EXT4_MOUNT_DISCARD, EXT4_MOUNT_DELALLOC, ",discard,nodelalloc"},
		{"nobarrier", 0, EXT4_MOUNT_BARRIER, ",nobarrier"},
		{"barrier=0", 0, EXT4_MOUNT_BARRIER, ",nobarrier"},
		{"barrier=0,barrier", EXT4_MOUNT_BARRIER, 0, ""},
		{"auto_da_alloc=0", EXT4_MOUNT_NO_AUTO_DA_ALLOC, 0, ",noauto_da_alloc"},
		{"noauto_da_alloc,auto_da_alloc", 0, EXT4_MOUNT_NO_AUTO_DA_ALLOC, ""},
		{"noload", EXT4_MOUNT_NOLOAD, 0, ",norecovery"},
		{"journal_async_commit", EXT4_MOUNT_JOURNAL_CHECKSUM | EXT4_MOUNT_JOURNAL_ASYNC_COMMIT, 0,
		 ",journal_checksum,journal_async_commit"},
		{"nouid32,debug,nombcache", EXT4_MOUNT_NO_UID32 | EXT4_MOUNT_DEBUG | EXT4_MOUNT_NO_MBCACHE, 0,
		 ",nouid32,debug,nombcache"},
		{"no_mbcache,no_prefetch_block_bitmaps", EXT4_MOUNT_NO_MBCACHE | EXT4_MOUNT_NO_PREFETCH_BLOCK_BITMAPS,
		 0, ",nombcache,no_prefetch_block_bitmaps"},
		{"errors=continue", EXT4_MOUNT_ERRORS_CONT, EXT4_MOUNT_ERRORS_RO | EXT4_MOUNT_ERRORS_PANIC,
		 ",errors=continue"},
		{"errors=panic,errors=remount-ro", EXT4_MOUNT_ERRORS_RO, EXT4_MOUNT_ERRORS_PANIC, ""},
		{"data=journal", EXT4_MOUNT_JOURNAL_DATA, EXT4_MOUNT_ORDERED_DATA, ",data=journal"},
		{"data=writeback", EXT4_MOUNT_WRITEBACK_DATA, 0, ",data=writeback"},
		{"data_err=abort", EXT4_MOUNT_DATA_ERR_ABORT, 0, ",data_err=abort"},
		{"data_err=abort,data_err=ignore", 0, EXT4_MOUNT_DATA_ERR_ABORT, ""},
		{"commit=0", 0, 0, ""},
		{"commit=30,min_batch_time=7,max_batch_time=9", 0, 0, ",commit=30,min_batch_time=7,max_batch_time=9"},
		{"stripe=16,inode_readahead_blks=0,max_dir_size_kb=100", 0, 0,
		 ",stripe=16,inode_readahead_blks=0,max_dir_size_kb=100"},
		{"init_itable=0", EXT4_MOUNT_INIT_INODE_TABLE, 0, ",init_itable=0"},
		{"noinit_itable", 0, EXT4_MOUNT_INIT_INODE_TABLE, ",noinit_itable"},
		{"resuid=5,resgid=6", 0, 0, ",resuid=5,resgid=6"},
		{"mb_optimize_scan=1", 0, 0, ",mb_optimize_scan=1"},
		{"quota,usrjquota=,jqfmt=vfsv1,inlinecrypt,orlov,journal=3,check=none", 0, 0, ""},
		{"user_xattr,acl,block_validity,barrier=1,delalloc", 0, 0, ""},
	};
	for (const row &r : rows) {
		volume_fixture v;
		KASSERT_TRUE(t, v.sb);
		request q(&ext4_fs_type, r.options);
		KASSERT_TRUE(t, q.fc);
		if (!KEXPECT_EQ(t, q.err, 0) || !KEXPECT_EQ(t, ext4_check_opt_consistency(q.fc, v.sb), 0)) {
			printk("case: %s\n", r.options);
			continue;
		}
		ext4_apply_options(q.fc, v.sbi, v.sb);
		bool ok = KEXPECT_EQ(t, v.sbi->mount_opts & r.set, r.set);
		ok &= KEXPECT_EQ(t, v.sbi->mount_opts & r.cleared, 0u);
		shown s(v.sb, false);
		ok &= KEXPECT_STREQ(t, s.text, r.shows);
		if (!ok)
			printk("case: %s\n", r.options);
	}
}

void tc_value_options_reach_their_fields(ktest *t)
{
	volume_fixture v;
	KASSERT_TRUE(t, v.sb);
	request q(&ext4_fs_type, "commit=0,stripe=3,max_batch_time=1,min_batch_time=2,debug_want_extra_isize=32,"
				  "inode_readahead_blks=1073741824,max_dir_size_kb=9,init_itable,resuid=7,resgid=8,"
				  "journal_ioprio=5,journal_dev=2049,sb=8193");
	KASSERT_EQ(t, q.err, 0);
	KEXPECT_EQ(t, q.ctx()->journal_ioprio, (2u << 13) | 5);
	KEXPECT_EQ(t, q.ctx()->journal_devnum, 2049u);
	KEXPECT_EQ(t, q.ctx()->sb_location, 8193ull);
	KASSERT_EQ(t, ext4_check_opt_consistency(q.fc, v.sb), 0);
	ext4_apply_options(q.fc, v.sbi, v.sb);
	KEXPECT_EQ(t, v.sbi->commit_interval, 500ul);
	KEXPECT_EQ(t, v.sbi->stripe, 3ul);
	KEXPECT_EQ(t, v.sbi->max_batch_time, 1u);
	KEXPECT_EQ(t, v.sbi->min_batch_time, 2u);
	KEXPECT_EQ(t, v.sbi->want_extra_isize, 32u);
	KEXPECT_EQ(t, v.sbi->inode_readahead_blks, 1u << 30);
	KEXPECT_EQ(t, v.sbi->max_dir_size_kb, 9u);
	KEXPECT_EQ(t, v.sbi->li_wait_mult, 10u);
	KEXPECT_EQ(t, v.sbi->reserve_uid, 7u);
	KEXPECT_EQ(t, v.sbi->reserve_gid, 8u);

	// Options not given leave the fields alone.
	request none(&ext4_fs_type, "discard");
	KASSERT_EQ(t, none.err, 0);
	ext4_apply_options(none.fc, v.sbi, v.sb);
	KEXPECT_EQ(t, v.sbi->stripe, 3ul);
	KEXPECT_EQ(t, v.sbi->reserve_uid, 7u);
}

void tc_bad_options_fail_with_their_messages(ktest *t)
{
	struct row {
		const char *options;
		int err;
		const char *message;
	};
	const row rows[] = {
		{"frobnicate", -EINVAL, nullptr},
		{"commit=21474837", -EINVAL, "Invalid commit interval 21474837, must be smaller than 21474836"},
		{"debug_want_extra_isize=3", -EINVAL, "Invalid want_extra_isize 3"},
		{"debug_want_extra_isize=33", -EINVAL, "Invalid want_extra_isize 33"},
		{"inode_readahead_blks=3", -EINVAL, "inode_readahead_blks must be 0 or a power of 2 smaller than 2^31"},
		{"inode_readahead_blks=2147483648", -EINVAL, "inode_readahead_blks must be 0 or a power of 2"},
		{"journal_ioprio=8", -EINVAL, "Invalid journal IO priority (must be 0-7)"},
		{"dax", -EINVAL, "dax option not supported"},
		{"dax=always", -EINVAL, "dax option not supported"},
		{"test_dummy_encryption", -EINVAL, "test_dummy_encryption option not supported"},
		{"mb_optimize_scan=2", -EINVAL, "mb_optimize_scan should be set to 0 or 1."},
		{"errors=ignore", -EINVAL, nullptr},
		{"data=fast", -EINVAL, nullptr},
		{"commit=abc", -EINVAL, nullptr},
		{"resuid=4294967295", -EINVAL, "Invalid uid value -1"},
		{"resgid=4294967295", -EINVAL, "Invalid gid value -1"},
		{"journal_path=/no/such/device", -EINVAL, "error: could not find journal device path"},
		{"user_xattr=1", -EINVAL, nullptr},
	};
	for (const row &r : rows) {
		u64 mark = ktest_log_mark();
		request q(&ext4_fs_type, r.options);
		bool ok = KEXPECT_EQ(t, q.err, r.err);
		if (r.message)
			ok &= KEXPECT_TRUE(t, ktest_log_has(mark, r.message));
		if (!ok)
			printk("case: %s\n", r.options);
	}
	// Ignored options still say why.
	struct note {
		const char *options;
		const char *message;
	};
	const note notes[] = {
		{"grpquota", "grpquota option not supported"},
		{"usrjquota=", "usrjquota option not supported"},
		{"inlinecrypt", "inline encryption not supported"},
		{"nobh", "Ignoring removed nobh option"},
		{"journal=7", "Ignoring removed journal option"},
	};
	for (const note &n : notes) {
		u64 mark = ktest_log_mark();
		request q(&ext4_fs_type, n.options);
		KEXPECT_EQ(t, q.err, 0);
		KEXPECT_TRUE(t, ktest_log_has(mark, n.message));
	}
}

void tc_ext2_and_ext3_refuse_ext4_options(ktest *t)
{
	struct row {
		fs_type *type;
		const char *options;
		int err;
	};
	const row rows[] = {
		{&ext3_fs_type, "delalloc", -EINVAL},
		{&ext3_fs_type, "nodelalloc", -EINVAL},
		{&ext3_fs_type, "journal_checksum", -EINVAL},
		{&ext3_fs_type, "dioread_nolock", -EINVAL},
		{&ext3_fs_type, "noload,data=journal,commit=9,journal_ioprio=1", 0},
		{&ext2_fs_type, "noload", -EINVAL},
		{&ext2_fs_type, "data=ordered", -EINVAL},
		{&ext2_fs_type, "commit=5", -EINVAL},
		{&ext2_fs_type, "data_err=abort", -EINVAL},
		{&ext2_fs_type, "journal_dev=3", -EINVAL},
		{&ext2_fs_type, "grpid,discard,nobarrier,errors=continue", 0},
		{&ext4_fs_type, "delalloc,noload,data=journal,journal_async_commit", 0},
	};
	for (const row &r : rows) {
		volume_fixture v;
		KASSERT_TRUE(t, v.sb);
		u64 mark = ktest_log_mark();
		request q(r.type, r.options);
		KASSERT_EQ(t, q.err, 0);
		bool ok = KEXPECT_EQ(t, ext4_check_opt_consistency(q.fc, v.sb), r.err);
		if (r.err) {
			char want[64];
			snprintf(want, sizeof(want), "Mount option(s) incompatible with %s", r.type->type_name);
			ok &= KEXPECT_TRUE(t, ktest_log_has(mark, want));
		}
		if (!ok)
			printk("case: %s on %s\n", r.options, r.type->type_name);
	}

	// A small block with dioread_nolock only warns.
	volume_fixture v;
	KASSERT_TRUE(t, v.sb);
	v.sb->s_block_size = 1024;
	u64 mark = ktest_log_mark();
	request q(&ext4_fs_type, "dioread_nolock");
	KASSERT_EQ(t, q.err, 0);
	KEXPECT_EQ(t, ext4_check_opt_consistency(q.fc, v.sb), 0);
	KEXPECT_TRUE(t, ktest_log_has(mark, "experimental mount option 'dioread_nolock' for blocksize < PAGE_SIZE"));
}

void tc_reconfigure_rules(ktest *t)
{
	volume_fixture v;
	KASSERT_TRUE(t, v.sb);

	u64 mark = ktest_log_mark();
	request sb_moved(&ext4_fs_type, "sb=8193", true);
	KEXPECT_EQ(t, sb_moved.err, 0);
	KEXPECT_TRUE(t, ktest_log_has(mark, "Ignoring sb option on remount"));
	KEXPECT_FALSE(t, sb_moved.ctx()->given & EXT4_SPEC_SB);

	mark = ktest_log_mark();
	request dev(&ext4_fs_type, "journal_dev=5", true);
	KEXPECT_EQ(t, dev.err, -EINVAL);
	KEXPECT_TRUE(t, ktest_log_has(mark, "Cannot specify journal on remount"));

	// Without a journal the data options are dropped with a warning.
	mark = ktest_log_mark();
	request data(&ext4_fs_type, "data=journal,data_err=abort,discard", true);
	KASSERT_EQ(t, data.err, 0);
	KEXPECT_EQ(t, ext4_check_opt_consistency(data.fc, v.sb), 0);
	KEXPECT_TRUE(t, ktest_log_has(mark, "Remounting file system with no journal so ignoring journalled data option"));
	KEXPECT_TRUE(t, ktest_log_has(mark, "Remounting fs w/o journal so ignoring data_err option"));
	ext4_apply_options(data.fc, v.sbi, v.sb);
	KEXPECT_EQ(t, v.sbi->mount_opts & EXT4_MOUNT_DATA_FLAGS, (u32)EXT4_MOUNT_ORDERED_DATA);
	KEXPECT_EQ(t, v.sbi->mount_opts & EXT4_MOUNT_DATA_ERR_ABORT, 0u);
	KEXPECT_TRUE(t, v.sbi->mount_opts & EXT4_MOUNT_DISCARD);

	// With a journal a different data mode is refused, the same one taken.
	v.sbi->journal = reinterpret_cast<jbd2_journal *>(&v);
	mark = ktest_log_mark();
	request change(&ext4_fs_type, "data=writeback", true);
	KASSERT_EQ(t, change.err, 0);
	KEXPECT_EQ(t, ext4_check_opt_consistency(change.fc, v.sb), -EINVAL);
	KEXPECT_TRUE(t, ktest_log_has(mark, "Cannot change data mode on remount"));
	request same(&ext4_fs_type, "data=ordered", true);
	KASSERT_EQ(t, same.err, 0);
	KEXPECT_EQ(t, ext4_check_opt_consistency(same.fc, v.sb), 0);
}

void tc_options_file_lists_everything(ktest *t)
{
	volume_fixture v;
	KASSERT_TRUE(t, v.sb);
	v.sbi->sb_location = 8193;
	v.sbi->group_count = 20;
	request q(&ext4_fs_type, "errors=panic,nobarrier,stripe=4");
	KASSERT_EQ(t, q.err, 0);
	KASSERT_EQ(t, ext4_check_opt_consistency(q.fc, v.sb), 0);
	ext4_apply_options(q.fc, v.sbi, v.sb);

	shown table(v.sb, false);
	KEXPECT_STREQ(t, table.text, ",sb=8193,nobarrier,errors=panic,stripe=4,mb_optimize_scan=0");

	v.sb->s_mount_flags |= SB_RDONLY;
	shown file(v.sb, true, true);
	KEXPECT_STREQ(t, file.text,
		      "ro\nsb=8193\nbsddf\nnogrpid\nblock_validity\nnodioread_nolock\nnodiscard\ndelalloc\n"
		      "nowarn_on_error\nnojournal_checksum\nnobarrier\nauto_da_alloc\nuser_xattr\nacl\nerrors=panic\n"
		      "commit=5\nmin_batch_time=0\nmax_batch_time=15000\nstripe=4\ndata=ordered\n"
		      "inode_readahead_blks=32\ninit_itable=10\nmax_dir_size_kb=0\nmb_optimize_scan=0\n");
}

void tc_types_are_registered(ktest *t)
{
	const char *const names[] = {"ext4", "ext3", "ext2"};
	for (const char *name : names) {
		fs_type *type = get_fs_type(name);
		if (!KEXPECT_TRUE(t, type))
			continue;
		KEXPECT_TRUE(t, type->type_flags & FS_REQUIRES_DEV);
		KEXPECT_TRUE(t, type->init_context == ext4_init_fs_context);
		put_filesystem(type);
	}
}

} // namespace

KTEST_SUITE(ext4_options,
	KTEST_CASE(tc_good_options_apply_and_show),
	KTEST_CASE(tc_value_options_reach_their_fields),
	KTEST_CASE(tc_bad_options_fail_with_their_messages),
	KTEST_CASE(tc_ext2_and_ext3_refuse_ext4_options),
	KTEST_CASE(tc_reconfigure_rules),
	KTEST_CASE(tc_options_file_lists_everything),
	KTEST_CASE(tc_types_are_registered));
