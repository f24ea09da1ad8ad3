// ext4 mount options: the parameter table, how each option changes a
// request's context, the checks against the volume, applying a request and
// showing the options again.
#include "ext4.h"

#include <omvek/bug.h>
#include <omvek/cred.h>
#include <omvek/dcache.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/fs_context.h>
#include <omvek/fs_parser.h>
#include <omvek/fs_struct.h>
#include <omvek/namei.h>
#include <omvek/printk.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/user_namespace.h>

namespace {

enum : u8 {
	Opt_bsd_df, Opt_minix_df, Opt_grpid, Opt_nogrpid, Opt_resgid, Opt_resuid, Opt_sb, Opt_errors,
	Opt_nouid32, Opt_debug, Opt_removed, Opt_user_xattr, Opt_acl, Opt_noload, Opt_commit,
	Opt_min_batch_time, Opt_max_batch_time, Opt_journal_dev, Opt_journal_path, Opt_journal_checksum,
	Opt_nojournal_checksum, Opt_journal_async_commit, Opt_abort, Opt_data, Opt_data_err,
	Opt_usrjquota, Opt_grpjquota, Opt_jqfmt, Opt_grpquota, Opt_quota, Opt_noquota, Opt_usrquota,
	Opt_prjquota, Opt_barrier, Opt_nobarrier, Opt_dax, Opt_dax_type, Opt_stripe, Opt_delalloc,
	Opt_nodelalloc, Opt_warn_on_error, Opt_nowarn_on_error, Opt_want_extra_isize, Opt_block_validity,
	Opt_noblock_validity, Opt_inode_readahead_blks, Opt_journal_ioprio, Opt_auto_da_alloc,
	Opt_noauto_da_alloc, Opt_dioread_nolock, Opt_dioread_lock, Opt_discard, Opt_nodiscard,
	Opt_init_itable, Opt_noinit_itable, Opt_max_dir_size_kb, Opt_test_dummy_encryption,
	Opt_inlinecrypt, Opt_nombcache, Opt_no_prefetch_block_bitmaps, Opt_mb_optimize_scan,
};

constexpr constant_table ext4_param_errors[] = {
	{"continue", EXT4_MOUNT_ERRORS_CONT},
	{"panic", EXT4_MOUNT_ERRORS_PANIC},
	{"remount-ro", EXT4_MOUNT_ERRORS_RO},
	{nullptr, 0},
};

constexpr constant_table ext4_param_data[] = {
	{"journal", EXT4_MOUNT_JOURNAL_DATA},
	{"ordered", EXT4_MOUNT_ORDERED_DATA},
	{"writeback", EXT4_MOUNT_WRITEBACK_DATA},
	{nullptr, 0},
};

constexpr constant_table ext4_param_data_err[] = {
	{"abort", 1},
	{"ignore", 0},
	{nullptr, 0},
};

constexpr constant_table ext4_param_jqfmt[] = {
	{"vfsold", 1},
	{"vfsv0", 2},
	{"vfsv1", 4},
	{nullptr, 0},
};

constexpr constant_table ext4_param_dax[] = {
	{"always", 1},
	{"inode", 2},
	{"never", 3},
	{nullptr, 0},
};

constexpr fs_param_spec fsparam_string_empty(const char *name, u8 opt)
{
	return {name, fs_param_is_string, opt, fs_param_can_be_empty, {.base = 0}};
}


// Flag-table flags.
enum : u32 {
	MOPT_SET = 1u << 0,
	MOPT_CLEAR = 1u << 1,
	MOPT_NOSUPPORT = 1u << 2,
	MOPT_EXPLICIT = 1u << 3,
	MOPT_NO_EXT2 = 1u << 4,
	MOPT_NO_EXT3 = 1u << 5,
	MOPT_2 = 1u << 6, // the flag lives in the second option word
	MOPT_EXT4_ONLY = MOPT_NO_EXT2 | MOPT_NO_EXT3,
};

struct mount_opts_row {
	u8 token;
	u32 mount_opt;
	u32 flags;
};

// Also the order in which flag options are shown.
constexpr mount_opts_row ext4_mount_opts[] = {
	{Opt_minix_df, EXT4_MOUNT_MINIX_DF, MOPT_SET},
	{Opt_bsd_df, EXT4_MOUNT_MINIX_DF, MOPT_CLEAR},
	{Opt_grpid, EXT4_MOUNT_GRPID, MOPT_SET},
	{Opt_nogrpid, EXT4_MOUNT_GRPID, MOPT_CLEAR},
	{Opt_block_validity, EXT4_MOUNT_BLOCK_VALIDITY, MOPT_SET},
	{Opt_noblock_validity, EXT4_MOUNT_BLOCK_VALIDITY, MOPT_CLEAR},
	{Opt_dioread_nolock, EXT4_MOUNT_DIOREAD_NOLOCK, MOPT_EXT4_ONLY | MOPT_SET},
	{Opt_dioread_lock, EXT4_MOUNT_DIOREAD_NOLOCK, MOPT_EXT4_ONLY | MOPT_CLEAR},
	{Opt_discard, EXT4_MOUNT_DISCARD, MOPT_SET},
	{Opt_nodiscard, EXT4_MOUNT_DISCARD, MOPT_CLEAR},
	{Opt_delalloc, EXT4_MOUNT_DELALLOC, MOPT_EXT4_ONLY | MOPT_SET | MOPT_EXPLICIT},
	{Opt_nodelalloc, EXT4_MOUNT_DELALLOC, MOPT_EXT4_ONLY | MOPT_CLEAR},
	{Opt_warn_on_error, EXT4_MOUNT_WARN_ON_ERROR, MOPT_SET},
	{Opt_nowarn_on_error, EXT4_MOUNT_WARN_ON_ERROR, MOPT_CLEAR},
	{Opt_commit, 0, MOPT_NO_EXT2},
	{Opt_nojournal_checksum, EXT4_MOUNT_JOURNAL_CHECKSUM, MOPT_EXT4_ONLY | MOPT_CLEAR},
	{Opt_journal_checksum, EXT4_MOUNT_JOURNAL_CHECKSUM, MOPT_EXT4_ONLY | MOPT_SET | MOPT_EXPLICIT},
	{Opt_journal_async_commit, EXT4_MOUNT_JOURNAL_ASYNC_COMMIT | EXT4_MOUNT_JOURNAL_CHECKSUM,
	 MOPT_EXT4_ONLY | MOPT_SET | MOPT_EXPLICIT},
	{Opt_noload, EXT4_MOUNT_NOLOAD, MOPT_NO_EXT2 | MOPT_SET},
	{Opt_data_err, EXT4_MOUNT_DATA_ERR_ABORT, MOPT_NO_EXT2},
	{Opt_barrier, EXT4_MOUNT_BARRIER, MOPT_SET},
	{Opt_nobarrier, EXT4_MOUNT_BARRIER, MOPT_CLEAR},
	{Opt_noauto_da_alloc, EXT4_MOUNT_NO_AUTO_DA_ALLOC, MOPT_SET},
	{Opt_auto_da_alloc, EXT4_MOUNT_NO_AUTO_DA_ALLOC, MOPT_CLEAR},
	{Opt_noinit_itable, EXT4_MOUNT_INIT_INODE_TABLE, MOPT_CLEAR},
	{Opt_dax_type, 0, MOPT_EXT4_ONLY},
	{Opt_journal_dev, 0, MOPT_NO_EXT2},
	{Opt_journal_path, 0, MOPT_NO_EXT2},
	{Opt_journal_ioprio, 0, MOPT_NO_EXT2},
	{Opt_data, 0, MOPT_NO_EXT2},
	{Opt_user_xattr, EXT4_MOUNT_XATTR_USER, MOPT_SET},
	{Opt_acl, EXT4_MOUNT_POSIX_ACL, MOPT_SET},
	{Opt_nouid32, EXT4_MOUNT_NO_UID32, MOPT_SET},
	{Opt_debug, EXT4_MOUNT_DEBUG, MOPT_SET},
	{Opt_quota, 0, MOPT_NOSUPPORT},
	{Opt_usrquota, 0, MOPT_NOSUPPORT},
	{Opt_prjquota, 0, MOPT_NOSUPPORT},
	{Opt_grpquota, 0, MOPT_NOSUPPORT},
	{Opt_noquota, 0, MOPT_NOSUPPORT},
	{Opt_usrjquota, 0, MOPT_NOSUPPORT},
	{Opt_grpjquota, 0, MOPT_NOSUPPORT},
	{Opt_jqfmt, 0, MOPT_NOSUPPORT},
	{Opt_nombcache, EXT4_MOUNT_NO_MBCACHE, MOPT_SET},
	{Opt_no_prefetch_block_bitmaps, EXT4_MOUNT_NO_PREFETCH_BLOCK_BITMAPS, MOPT_SET},
	{Opt_abort, EXT4_MOUNT2_ABORT, MOPT_SET | MOPT_2},
};

constexpr u32 EXT4_MAX_COMMIT_INTERVAL_S = 21474836; // seconds whose ticks fit an int

const mount_opts_row *find_mount_opt(u8 token)
{
	for (const mount_opts_row &m : ext4_mount_opts)
		if (m.token == token)
			return &m;
	return nullptr;
}

ext4_option_ctx *option_ctx(fs_context *fc)
{
	return static_cast<ext4_option_ctx *>(fc->fs_info);
}

void ctx_set_opt(ext4_option_ctx *ctx, u32 flag)
{
	ctx->vals_opts |= flag;
	ctx->mask_opts |= flag;
}

void ctx_clear_opt(ext4_option_ctx *ctx, u32 flag)
{
	ctx->vals_opts &= ~flag;
	ctx->mask_opts |= flag;
}

void ctx_set_opt2(ext4_option_ctx *ctx, u32 flag)
{
	ctx->vals_opts2 |= flag;
	ctx->mask_opts2 |= flag;
}

void ctx_clear_opt2(ext4_option_ctx *ctx, u32 flag)
{
	ctx->vals_opts2 &= ~flag;
	ctx->mask_opts2 |= flag;
}

bool is_reconfigure(const fs_context *fc)
{
	return fc->intent == FS_CONTEXT_FOR_RECONFIGURE;
}

// The name the mount table shows for a flag row: the first bare name of
// the parameter table that selects it.
const char *token_name(u8 token)
{
	for (const fs_param_spec *p = ext4_param_specs; p->param_name; p++)
		if (p->result_code == token && !p->type_check)
			return p->param_name;
	return "??";
}

} // namespace

// In lookup order: where a name has a bare and a valued row, the parser
// takes the row whose kind fits the parameter.
constinit const fs_param_spec ext4_param_specs[] = {
	fsparam_flag("bsddf", Opt_bsd_df),
	fsparam_flag("minixdf", Opt_minix_df),
	fsparam_flag("grpid", Opt_grpid),
	fsparam_flag("bsdgroups", Opt_grpid),
	fsparam_flag("nogrpid", Opt_nogrpid),
	fsparam_flag("sysvgroups", Opt_nogrpid),
	fsparam_u32("resgid", Opt_resgid),
	fsparam_u32("resuid", Opt_resuid),
	fsparam_u32("sb", Opt_sb),
	fsparam_enum("errors", Opt_errors, ext4_param_errors),
	fsparam_flag("nouid32", Opt_nouid32),
	fsparam_flag("debug", Opt_debug),
	fsparam_flag("oldalloc", Opt_removed),
	fsparam_flag("orlov", Opt_removed),
	fsparam_flag("user_xattr", Opt_user_xattr),
	fsparam_flag("acl", Opt_acl),
	fsparam_flag("norecovery", Opt_noload),
	fsparam_flag("noload", Opt_noload),
	fsparam_flag("bh", Opt_removed),
	fsparam_flag("nobh", Opt_removed),
	fsparam_u32("commit", Opt_commit),
	fsparam_u32("min_batch_time", Opt_min_batch_time),
	fsparam_u32("max_batch_time", Opt_max_batch_time),
	fsparam_u32("journal_dev", Opt_journal_dev),
	fsparam_bdev("journal_path", Opt_journal_path),
	fsparam_flag("journal_checksum", Opt_journal_checksum),
	fsparam_flag("nojournal_checksum", Opt_nojournal_checksum),
	fsparam_flag("journal_async_commit", Opt_journal_async_commit),
	fsparam_flag("abort", Opt_abort),
	fsparam_enum("data", Opt_data, ext4_param_data),
	fsparam_enum("data_err", Opt_data_err, ext4_param_data_err),
	fsparam_string_empty("usrjquota", Opt_usrjquota),
	fsparam_string_empty("grpjquota", Opt_grpjquota),
	fsparam_enum("jqfmt", Opt_jqfmt, ext4_param_jqfmt),
	fsparam_flag("grpquota", Opt_grpquota),
	fsparam_flag("quota", Opt_quota),
	fsparam_flag("noquota", Opt_noquota),
	fsparam_flag("usrquota", Opt_usrquota),
	fsparam_flag("prjquota", Opt_prjquota),
	fsparam_flag("barrier", Opt_barrier),
	fsparam_u32("barrier", Opt_barrier),
	fsparam_flag("nobarrier", Opt_nobarrier),
	fsparam_flag("i_version", Opt_removed),
	fsparam_flag("dax", Opt_dax),
	fsparam_enum("dax", Opt_dax_type, ext4_param_dax),
	fsparam_u32("stripe", Opt_stripe),
	fsparam_flag("delalloc", Opt_delalloc),
	fsparam_flag("nodelalloc", Opt_nodelalloc),
	fsparam_flag("warn_on_error", Opt_warn_on_error),
	fsparam_flag("nowarn_on_error", Opt_nowarn_on_error),
	fsparam_u32("debug_want_extra_isize", Opt_want_extra_isize),
	fsparam_flag("mblk_io_submit", Opt_removed),
	fsparam_flag("nomblk_io_submit", Opt_removed),
	fsparam_flag("block_validity", Opt_block_validity),
	fsparam_flag("noblock_validity", Opt_noblock_validity),
	fsparam_u32("inode_readahead_blks", Opt_inode_readahead_blks),
	fsparam_u32("journal_ioprio", Opt_journal_ioprio),
	fsparam_u32("auto_da_alloc", Opt_auto_da_alloc),
	fsparam_flag("auto_da_alloc", Opt_auto_da_alloc),
	fsparam_flag("noauto_da_alloc", Opt_noauto_da_alloc),
	fsparam_flag("dioread_nolock", Opt_dioread_nolock),
	fsparam_flag("nodioread_nolock", Opt_dioread_lock),
	fsparam_flag("dioread_lock", Opt_dioread_lock),
	fsparam_flag("discard", Opt_discard),
	fsparam_flag("nodiscard", Opt_nodiscard),
	fsparam_u32("init_itable", Opt_init_itable),
	fsparam_flag("init_itable", Opt_init_itable),
	fsparam_flag("noinit_itable", Opt_noinit_itable),
	fsparam_u32("max_dir_size_kb", Opt_max_dir_size_kb),
	fsparam_flag("test_dummy_encryption", Opt_test_dummy_encryption),
	fsparam_string("test_dummy_encryption", Opt_test_dummy_encryption),
	fsparam_flag("inlinecrypt", Opt_inlinecrypt),
	fsparam_flag("nombcache", Opt_nombcache),
	fsparam_flag("no_mbcache", Opt_nombcache),
	fsparam_flag("prefetch_block_bitmaps", Opt_removed),
	fsparam_flag("no_prefetch_block_bitmaps", Opt_no_prefetch_block_bitmaps),
	fsparam_s32("mb_optimize_scan", Opt_mb_optimize_scan),
	fsparam_string("check", Opt_removed),
	fsparam_flag("nocheck", Opt_removed),
	fsparam_flag("reservation", Opt_removed),
	fsparam_flag("noreservation", Opt_removed),
	fsparam_u32("journal", Opt_removed),
	fsparam_end(),
};

int ext4_parse_param(fs_context *fc, mount_param *param)
{
	ext4_option_ctx *ctx = option_ctx(fc);
	param_result result;

	int token = fs_parse(fc, ext4_param_specs, param, &result);
	if (token < 0)
		return token;
	const mount_opts_row *m = find_mount_opt((u8)token);
	if (m) {
		ctx->opt_flags |= m->flags;
		if (m->flags & MOPT_EXPLICIT) {
			if (m->mount_opt & EXT4_MOUNT_DELALLOC)
				ctx_set_opt2(ctx, EXT4_MOUNT2_EXPLICIT_DELALLOC);
			else if (m->mount_opt & EXT4_MOUNT_JOURNAL_CHECKSUM)
				ctx_set_opt2(ctx, EXT4_MOUNT2_EXPLICIT_JOURNAL_CHECKSUM);
			else
				return -EINVAL;
		}
		if (m->flags & MOPT_NOSUPPORT) {
			ext4_msg(nullptr, KERN_ERR, "%s option not supported", param->param_key);
			return 0;
		}
	}

	switch (token) {
	case Opt_removed:
		ext4_msg(nullptr, KERN_WARNING, "Ignoring removed %s option", param->param_key);
		return 0;
	case Opt_inlinecrypt:
		ext4_msg(nullptr, KERN_ERR, "inline encryption not supported");
		return 0;
	case Opt_errors:
		ctx->vals_opts = (ctx->vals_opts & ~EXT4_MOUNT_ERRORS_MASK) | result.uint_32;
		ctx->mask_opts |= EXT4_MOUNT_ERRORS_MASK;
		return 0;
	case Opt_abort:
		ctx_set_opt2(ctx, EXT4_MOUNT2_ABORT);
		return 0;
	case Opt_sb:
		if (is_reconfigure(fc)) {
			ext4_msg(nullptr, KERN_WARNING, "Ignoring %s option on remount", param->param_key);
			return 0;
		}
		ctx->sb_location = result.uint_32;
		ctx->given |= EXT4_SPEC_SB;
		return 0;
	case Opt_commit: {
		u32 secs = result.uint_32 ? result.uint_32 : EXT4_DEF_COMMIT_INTERVAL_S;
		if (secs > EXT4_MAX_COMMIT_INTERVAL_S) {
			ext4_msg(nullptr, KERN_ERR, "Invalid commit interval %d, must be smaller than %d", (int)secs,
				 (int)EXT4_MAX_COMMIT_INTERVAL_S);
			return -EINVAL;
		}
		ctx->commit_interval = (unsigned long)secs * EXT4_HZ;
		ctx->given |= EXT4_SPEC_COMMIT;
		return 0;
	}
	case Opt_want_extra_isize:
		if (result.uint_32 <= 3 || (result.uint_32 & 1)) {
			ext4_msg(nullptr, KERN_ERR, "Invalid want_extra_isize %d", (int)result.uint_32);
			return -EINVAL;
		}
		ctx->want_extra_isize = result.uint_32;
		ctx->given |= EXT4_SPEC_WANT_EXTRA_ISIZE;
		return 0;
	case Opt_max_batch_time:
		ctx->max_batch_time = result.uint_32;
		ctx->given |= EXT4_SPEC_MAX_BATCH_TIME;
		return 0;
	case Opt_min_batch_time:
		ctx->min_batch_time = result.uint_32;
		ctx->given |= EXT4_SPEC_MIN_BATCH_TIME;
		return 0;
	case Opt_inode_readahead_blks: {
		u32 v = result.uint_32;
		if (v && (v > (1u << 30) || (v & (v - 1)))) {
			ext4_msg(nullptr, KERN_ERR,
				 "inode_readahead_blks must be 0 or a power of 2 smaller than 2^31");
			return -EINVAL;
		}
		ctx->inode_readahead_blks = v;
		ctx->given |= EXT4_SPEC_INODE_READAHEAD;
		return 0;
	}
	case Opt_init_itable:
		ctx_set_opt(ctx, EXT4_MOUNT_INIT_INODE_TABLE);
		ctx->li_wait_mult = param->value_type == fs_value_is_flag ? EXT4_DEF_LI_WAIT_MULT : result.uint_32;
		ctx->given |= EXT4_SPEC_INIT_ITABLE;
		return 0;
	case Opt_max_dir_size_kb:
		ctx->max_dir_size_kb = result.uint_32;
		ctx->given |= EXT4_SPEC_MAX_DIR_SIZE;
		return 0;
	case Opt_stripe:
		ctx->stripe = result.uint_32;
		ctx->given |= EXT4_SPEC_STRIPE;
		return 0;
	case Opt_resuid: {
		kuid_t uid = make_kuid(current_user_ns(), result.uint_32);
		if (!uid_valid(uid)) {
			ext4_msg(nullptr, KERN_ERR, "Invalid uid value %d", (int)result.uint_32);
			return -EINVAL;
		}
		ctx->reserve_uid = uid;
		ctx->given |= EXT4_SPEC_RESUID;
		return 0;
	}
	case Opt_resgid: {
		kgid_t gid = make_kgid(current_user_ns(), result.uint_32);
		if (!gid_valid(gid)) {
			ext4_msg(nullptr, KERN_ERR, "Invalid gid value %d", (int)result.uint_32);
			return -EINVAL;
		}
		ctx->reserve_gid = gid;
		ctx->given |= EXT4_SPEC_RESGID;
		return 0;
	}
	case Opt_journal_dev:
		if (is_reconfigure(fc)) {
			ext4_msg(nullptr, KERN_ERR, "Cannot specify journal on remount");
			return -EINVAL;
		}
		ctx->journal_devnum = result.uint_32;
		ctx->given |= EXT4_SPEC_JOURNAL_DEV;
		return 0;
	case Opt_journal_path: {
		if (is_reconfigure(fc)) {
			ext4_msg(nullptr, KERN_ERR, "Cannot specify journal on remount");
			return -EINVAL;
		}
		path p;
		if (fs_lookup_param(fc, param, true, WALK_FOLLOW_LAST, &p)) {
			ext4_msg(nullptr, KERN_ERR, "error: could not find journal device path");
			return -EINVAL;
		}
		ctx->journal_devnum = d_inode(p.dentry)->rdev;
		path_put(&p);
		ctx->given |= EXT4_SPEC_JOURNAL_DEV;
		return 0;
	}
	case Opt_journal_ioprio:
		if (result.uint_32 > 7) {
			ext4_msg(nullptr, KERN_ERR, "Invalid journal IO priority (must be 0-7)");
			return -EINVAL;
		}
		ctx->journal_ioprio = (EXT4_IOPRIO_CLASS_BE << EXT4_IOPRIO_CLASS_SHIFT) | result.uint_32;
		ctx->given |= EXT4_SPEC_JOURNAL_IOPRIO;
		return 0;
	case Opt_test_dummy_encryption:
		ext4_msg(nullptr, KERN_WARNING, "test_dummy_encryption option not supported");
		return -EINVAL;
	case Opt_dax:
	case Opt_dax_type:
		ext4_msg(nullptr, KERN_INFO, "dax option not supported");
		return -EINVAL;
	case Opt_data_err:
		if (result.uint_32)
			ctx_set_opt(ctx, EXT4_MOUNT_DATA_ERR_ABORT);
		else
			ctx_clear_opt(ctx, EXT4_MOUNT_DATA_ERR_ABORT);
		return 0;
	case Opt_data:
		ctx->vals_opts = (ctx->vals_opts & ~EXT4_MOUNT_DATA_FLAGS) | result.uint_32;
		ctx->mask_opts |= EXT4_MOUNT_DATA_FLAGS;
		ctx->given |= EXT4_SPEC_DATAJ;
		return 0;
	case Opt_mb_optimize_scan:
		if (result.int_32 != 0 && result.int_32 != 1) {
			ext4_msg(nullptr, KERN_WARNING, "mb_optimize_scan should be set to 0 or 1.");
			return -EINVAL;
		}
		if (result.int_32)
			ctx_set_opt2(ctx, EXT4_MOUNT2_MB_OPTIMIZE_SCAN);
		else
			ctx_clear_opt2(ctx, EXT4_MOUNT2_MB_OPTIMIZE_SCAN);
		ctx->given |= EXT4_SPEC_MB_OPTIMIZE_SCAN;
		return 0;
	}

	// Plain flags: on as a bare name or with a non-zero number, off with 0.
	if (!m || !(m->flags & (MOPT_SET | MOPT_CLEAR))) {
		ext4_msg(nullptr, KERN_WARNING, "buggy handling of option %s", param->param_key);
		WARN_ON(1);
		return -EINVAL;
	}
	bool on = param->value_type == fs_value_is_flag || result.uint_32 != 0;
	if (m->flags & MOPT_CLEAR)
		on = !on;
	if (m->flags & MOPT_2) {
		if (on)
			ctx_set_opt2(ctx, m->mount_opt);
		else
			ctx_clear_opt2(ctx, m->mount_opt);
	} else {
		if (on)
			ctx_set_opt(ctx, m->mount_opt);
		else
			ctx_clear_opt(ctx, m->mount_opt);
	}
	return 0;
}

int ext4_check_opt_consistency(fs_context *fc, superblock *sb)
{
	ext4_option_ctx *ctx = option_ctx(fc);
	ext4_sb_info *sbi = EXT4_SB(sb);
	const char *type = fc->fs_type_ref ? fc->fs_type_ref->type_name : "ext4";

	if (!strcmp(type, "ext2") && (ctx->opt_flags & MOPT_NO_EXT2)) {
		ext4_msg(nullptr, KERN_ERR, "Mount option(s) incompatible with ext2");
		return -EINVAL;
	}
	if (!strcmp(type, "ext3") && (ctx->opt_flags & MOPT_NO_EXT3)) {
		ext4_msg(nullptr, KERN_ERR, "Mount option(s) incompatible with ext3");
		return -EINVAL;
	}
	if ((ctx->given & EXT4_SPEC_WANT_EXTRA_ISIZE) &&
	    ctx->want_extra_isize > sbi->inode_size - EXT4_GOOD_OLD_INODE_SIZE) {
		ext4_msg(nullptr, KERN_ERR, "Invalid want_extra_isize %d", (int)ctx->want_extra_isize);
		return -EINVAL;
	}
	if ((ctx->vals_opts & EXT4_MOUNT_DIOREAD_NOLOCK) && sb->s_block_size < 4096)
		ext4_msg(nullptr, KERN_WARNING,
			 "Warning: mounting with an experimental mount option 'dioread_nolock' for blocksize < PAGE_SIZE");

	if (!is_reconfigure(fc))
		return 0;
	if (ctx->given & EXT4_SPEC_DATAJ) {
		if (sbi->journal) {
			if ((ctx->vals_opts & EXT4_MOUNT_DATA_FLAGS) != (sbi->mount_opts & EXT4_MOUNT_DATA_FLAGS)) {
				ext4_msg(nullptr, KERN_ERR, "Cannot change data mode on remount");
				return -EINVAL;
			}
		} else {
			ext4_msg(nullptr, KERN_WARNING,
				 "Remounting file system with no journal so ignoring journalled data option");
			ctx->vals_opts &= ~EXT4_MOUNT_DATA_FLAGS;
			ctx->mask_opts &= ~EXT4_MOUNT_DATA_FLAGS;
			ctx->given &= ~EXT4_SPEC_DATAJ;
		}
	}
	if (!sbi->journal && (ctx->vals_opts & EXT4_MOUNT_DATA_ERR_ABORT)) {
		ext4_msg(nullptr, KERN_WARNING, "Remounting fs w/o journal so ignoring data_err option");
		ctx->vals_opts &= ~EXT4_MOUNT_DATA_ERR_ABORT;
		ctx->mask_opts &= ~EXT4_MOUNT_DATA_ERR_ABORT;
	}
	return 0;
}

void ext4_apply_options(fs_context *fc, ext4_sb_info *sbi, superblock *sb)
{
	ext4_option_ctx *ctx = option_ctx(fc);

	sbi->mount_opts = (sbi->mount_opts & ~ctx->mask_opts) | ctx->vals_opts;
	sbi->mount_opts2 = (sbi->mount_opts2 & ~ctx->mask_opts2) | ctx->vals_opts2;
	sb->s_mount_flags = (sb->s_mount_flags & ~ctx->mask_sb_flags) | ctx->vals_sb_flags;

	if (ctx->given & EXT4_SPEC_COMMIT)
		sbi->commit_interval = ctx->commit_interval;
	if (ctx->given & EXT4_SPEC_STRIPE)
		sbi->stripe = ctx->stripe;
	if (ctx->given & EXT4_SPEC_MAX_BATCH_TIME)
		sbi->max_batch_time = ctx->max_batch_time;
	if (ctx->given & EXT4_SPEC_MIN_BATCH_TIME)
		sbi->min_batch_time = ctx->min_batch_time;
	if (ctx->given & EXT4_SPEC_WANT_EXTRA_ISIZE)
		sbi->want_extra_isize = ctx->want_extra_isize;
	if (ctx->given & EXT4_SPEC_INODE_READAHEAD)
		sbi->inode_readahead_blks = ctx->inode_readahead_blks;
	if (ctx->given & EXT4_SPEC_MAX_DIR_SIZE)
		sbi->max_dir_size_kb = ctx->max_dir_size_kb;
	if (ctx->given & EXT4_SPEC_INIT_ITABLE)
		sbi->li_wait_mult = ctx->li_wait_mult;
	if (ctx->given & EXT4_SPEC_RESGID)
		sbi->reserve_gid = ctx->reserve_gid;
	if (ctx->given & EXT4_SPEC_RESUID)
		sbi->reserve_uid = ctx->reserve_uid;
}

void ext4_fc_free(fs_context *fc)
{
	ext4_option_ctx *ctx = option_ctx(fc);
	if (!ctx)
		return;
	for (char *name : ctx->quota_names)
		kfree(name);
	kfree(ctx);
	fc->fs_info = nullptr;
}

int _ext4_show_options(seq_file *seq, superblock *sb, bool nodefs)
{
	ext4_sb_info *sbi = EXT4_SB(sb);
	const ext4_disk_super *es = sbi->disk_super;
	const char sep = nodefs ? '\n' : ',';

	if (sbi->sb_location != 1)
		seq_printf(seq, "%csb=%llu", sep, (unsigned long long)sbi->sb_location);

	for (const mount_opts_row &m : ext4_mount_opts) {
		if (!(m.flags & (MOPT_SET | MOPT_CLEAR)) || (m.flags & MOPT_NOSUPPORT))
			continue;
		u32 opts = m.flags & MOPT_2 ? sbi->mount_opts2 : sbi->mount_opts;
		u32 defs = m.flags & MOPT_2 ? sbi->default_mount_opts2 : sbi->default_mount_opts;
		if (!nodefs && !((opts ^ defs) & m.mount_opt))
			continue;
		if ((m.flags & MOPT_SET) && (opts & m.mount_opt) != m.mount_opt)
			continue;
		if ((m.flags & MOPT_CLEAR) && (opts & m.mount_opt))
			continue;
		seq_printf(seq, "%c%s", sep, token_name(m.token));
	}

	if (!nodefs && (sbi->reserve_uid != GLOBAL_ROOT_UID || es->reserve_uid))
		seq_printf(seq, "%cresuid=%u", sep, sbi->reserve_uid);
	if (!nodefs && (sbi->reserve_gid != GLOBAL_ROOT_GID || es->reserve_gid))
		seq_printf(seq, "%cresgid=%u", sep, sbi->reserve_gid);

	const u32 policy = es->error_policy;
	if ((sbi->mount_opts & EXT4_MOUNT_ERRORS_RO) && (nodefs || policy != EXT4_ERRORS_RO))
		seq_printf(seq, "%cerrors=remount-ro", sep);
	if ((sbi->mount_opts & EXT4_MOUNT_ERRORS_CONT) && (nodefs || policy != EXT4_ERRORS_CONTINUE))
		seq_printf(seq, "%cerrors=continue", sep);
	if ((sbi->mount_opts & EXT4_MOUNT_ERRORS_PANIC) && (nodefs || policy != EXT4_ERRORS_PANIC))
		seq_printf(seq, "%cerrors=panic", sep);
	if (nodefs || sbi->commit_interval != EXT4_DEF_COMMIT_INTERVAL_S * EXT4_HZ)
		seq_printf(seq, "%ccommit=%lu", sep, sbi->commit_interval / EXT4_HZ);
	if (nodefs || sbi->min_batch_time != EXT4_DEF_MIN_BATCH_TIME)
		seq_printf(seq, "%cmin_batch_time=%u", sep, sbi->min_batch_time);
	if (nodefs || sbi->max_batch_time != EXT4_DEF_MAX_BATCH_TIME)
		seq_printf(seq, "%cmax_batch_time=%u", sep, sbi->max_batch_time);
	if (nodefs || sbi->stripe)
		seq_printf(seq, "%cstripe=%lu", sep, sbi->stripe);

	u32 mode = sbi->mount_opts & EXT4_MOUNT_DATA_FLAGS;
	if (nodefs || mode != (sbi->default_mount_opts & EXT4_MOUNT_DATA_FLAGS)) {
		if (mode == EXT4_MOUNT_JOURNAL_DATA)
			seq_printf(seq, "%cdata=journal", sep);
		else if (mode == EXT4_MOUNT_ORDERED_DATA)
			seq_printf(seq, "%cdata=ordered", sep);
		else if (mode == EXT4_MOUNT_WRITEBACK_DATA)
			seq_printf(seq, "%cdata=writeback", sep);
	}
	if (nodefs || sbi->inode_readahead_blks != EXT4_DEF_INODE_READAHEAD_BLKS)
		seq_printf(seq, "%cinode_readahead_blks=%u", sep, sbi->inode_readahead_blks);
	if ((sbi->mount_opts & EXT4_MOUNT_INIT_INODE_TABLE) &&
	    (nodefs || sbi->li_wait_mult != EXT4_DEF_LI_WAIT_MULT))
		seq_printf(seq, "%cinit_itable=%u", sep, sbi->li_wait_mult);
	if (nodefs || sbi->max_dir_size_kb)
		seq_printf(seq, "%cmax_dir_size_kb=%u", sep, sbi->max_dir_size_kb);
	if (sbi->mount_opts & EXT4_MOUNT_DATA_ERR_ABORT)
		seq_printf(seq, "%cdata_err=abort", sep);

	// Inline encryption is never on: this system has none.
	bool scan = sbi->mount_opts2 & EXT4_MOUNT2_MB_OPTIMIZE_SCAN;
	if (scan && sbi->group_count < EXT4_MB_OPTIMIZE_MIN_GROUPS)
		seq_printf(seq, "%cmb_optimize_scan=1", sep);
	else if (!scan && sbi->group_count >= EXT4_MB_OPTIMIZE_MIN_GROUPS)
		seq_printf(seq, "%cmb_optimize_scan=0", sep);
	return 0;
}

int ext4_show_options(seq_file *seq, dentry *root)
{
	return _ext4_show_options(seq, root->super, false);
}

int ext4_seq_options_show(seq_file *seq)
{
	superblock *sb = static_cast<superblock *>(seq->private_data);
	seq_puts(seq, sb_rdonly(sb) ? "ro" : "rw");
	int rc = _ext4_show_options(seq, sb, true);
	seq_puts(seq, "\n");
	return rc;
}
