// Mount contexts: creation, duplication and release, the parameters every
// context understands before its file system sees them, option-text
// splitting, the legacy context for types without a context constructor,
// and the message ring of fsopen and fspick descriptors.
#include <omvek/fs_context.h>
#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/rwsem.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/user_namespace.h>

namespace {

struct sb_flag_name {
	const char *name;
	unsigned int flag;
};

// Superblock flags named as parameters of any context.
constexpr sb_flag_name sb_set_flags[] = {
	{"dirsync", 0x80}, {"lazytime", 0x2000000}, {"mand", 0x40}, {"ro", 0x1}, {"sync", 0x10},
};
constexpr sb_flag_name sb_clear_flags[] = {
	{"async", 0x10}, {"nolazytime", 0x2000000}, {"nomand", 0x40}, {"rw", 0x1},
};


template <size_t N> unsigned int find_flag(const sb_flag_name (&table)[N], const char *key)
{
	for (const sb_flag_name &f : table)
		if (!strcmp(f.name, key))
			return f.flag;
	return 0;
}

char *dup_nul(const char *s, size_t len)
{
	char *p = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (p) {
		memcpy(p, s, len);
		p[len] = 0;
	}
	return p;
}

constexpr const char oom_message[] = "OOM: Can't store error string";

// Legacy contexts keep the option text for the type's legacy_mount.
constexpr size_t legacy_max_text = 4096;
enum : u8 { LEGACY_MODE_UNSET = 0, LEGACY_MODE_MONOLITHIC = 1, LEGACY_MODE_INDIVIDUAL = 2 };
struct legacy_params {
	char *option_text;
	size_t data_len;
	u8 mode;
};

int legacy_init_fs_context(fs_context *fc);

// Messages of the generic code carry no prefix.
__printf(2, 3) void plain_error(fs_context *fc, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vlogfc(fc->log_ring, nullptr, 'e', fmt, args);
	va_end(args);
}

} // namespace

// ---- Messages --------------------------------------------------------------------

void vlogfc(context_log *ring, const char *prefix, char level, const char *fmt, va_list args)
{
	va_list copy;
	va_copy(copy, args);
	va_format_record vaf = {fmt, &copy};
	if (!ring) {
		const char *sep = prefix ? ": " : "";
		switch (level) {
		case 'e':
			printk(KERN_ERR "%s%s%pV\n", prefix ?: "", sep, &vaf);
			break;
		case 'w':
			printk(KERN_WARNING "%s%s%pV\n", prefix ?: "", sep, &vaf);
			break;
		default:
			printk(KERN_NOTICE "%s%s%pV\n", prefix ?: "", sep, &vaf);
			break;
		}
		va_end(copy);
		return;
	}
	char *text = kasprintf(GFP_KERNEL, "%c %s%s%pV\n", level, prefix ?: "", prefix ? ": " : "",
			       &vaf);
	va_end(copy);
	unsigned int slot = ring->put_index & 7;
	if ((u8)(ring->put_index - ring->take_index) == 8) {
		unsigned int oldest = ring->take_index & 7;
		if (ring->owned_mask & (1u << oldest))
			kfree(ring->messages[oldest]);
		ring->messages[oldest] = nullptr;
		ring->owned_mask &= (u8)~(1u << oldest);
		ring->take_index++;
	}
	if (text) {
		ring->messages[slot] = text;
		ring->owned_mask |= (u8)(1u << slot);
	} else {
		ring->messages[slot] = const_cast<char *>(oom_message);
		ring->owned_mask &= (u8)~(1u << slot);
	}
	ring->put_index++;
}

void logfc(context_log *ring, const char *prefix, char level, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vlogfc(ring, prefix, level, fmt, args);
	va_end(args);
}

void errorf(fs_context *fc, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vlogfc(fc ? fc->log_ring : nullptr, fc ? fc->log_prefix : nullptr, 'e', fmt, args);
	va_end(args);
}

void warnf(fs_context *fc, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vlogfc(fc ? fc->log_ring : nullptr, fc ? fc->log_prefix : nullptr, 'w', fmt, args);
	va_end(args);
}

void infof(fs_context *fc, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vlogfc(fc ? fc->log_ring : nullptr, fc ? fc->log_prefix : nullptr, 'i', fmt, args);
	va_end(args);
}

void errorfc(fs_context *fc, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vlogfc(fc ? fc->log_ring : nullptr, nullptr, 'e', fmt, args);
	va_end(args);
}

char *context_log_take(context_log *ring, bool *owned)
{
	if (ring->put_index == ring->take_index)
		return nullptr;
	unsigned int slot = ring->take_index & 7;
	char *text = ring->messages[slot];
	*owned = ring->owned_mask & (1u << slot);
	ring->messages[slot] = nullptr;
	ring->owned_mask &= (u8)~(1u << slot);
	ring->take_index++;
	return text;
}

void put_context_log(context_log *ring)
{
	if (!ring || --ring->refs)
		return;
	for (unsigned int i = 0; i < 8; i++)
		if (ring->owned_mask & (1u << i))
			kfree(ring->messages[i]);
	kfree(ring);
}

// ---- Parameters ----------------------------------------------------------------

int vfs_parse_fs_param_source(fs_context *fc, mount_param *param)
{
	if (strcmp(param->param_key, "source"))
		return -ENOPARAM;
	if (param->value_type != fs_value_is_string) {
		plain_error(fc, "Non-string source");
		return -EINVAL;
	}
	if (fc->source_text) {
		plain_error(fc, "Multiple sources");
		return -EINVAL;
	}
	fc->source_text = param->string;
	param->string = nullptr;
	return 0;
}

int vfs_parse_fs_param(fs_context *fc, mount_param *param)
{
	if (!param->param_key) {
		plain_error(fc, "Unnamed parameter\n");
		return -EINVAL;
	}
	if (unsigned int flag = find_flag(sb_set_flags, param->param_key)) {
		fc->super_flags |= flag;
		fc->super_flags_mask |= flag;
		return 0;
	}
	if (unsigned int flag = find_flag(sb_clear_flags, param->param_key)) {
		fc->super_flags &= ~flag;
		fc->super_flags_mask |= flag;
		return 0;
	}
	if (fc->ctx_ops && fc->ctx_ops->parse_param) {
		int ret = fc->ctx_ops->parse_param(fc, param);
		if (ret != -ENOPARAM)
			return ret;
	}
	int ret = vfs_parse_fs_param_source(fc, param);
	if (ret != -ENOPARAM)
		return ret;
	plain_error(fc, "%s: Unknown parameter '%s'", fc->fs_type_ref->type_name, param->param_key);
	return -EINVAL;
}

int vfs_parse_fs_string(fs_context *fc, const char *key, const char *value, size_t len)
{
	mount_param param = {};
	param.param_key = key;
	param.value_type = fs_value_is_flag;
	param.dir_fd = -1;
	if (value) {
		param.string = dup_nul(value, len);
		if (!param.string)
			return -ENOMEM;
		param.value_type = fs_value_is_string;
		param.value_len = len;
	}
	int ret = vfs_parse_fs_param(fc, &param);
	kfree(param.string);
	return ret;
}

char *vfs_parse_comma_sep(char **s) { return strsep(s, ","); }

int vfs_parse_monolithic_sep(fs_context *fc, void *data, monolithic_sep_fn sep)
{
	char *options = (char *)data;
	if (!options)
		return 0;
	while (char *key = sep(&options)) {
		if (!*key)
			continue;
		size_t len = 0;
		char *value = strchr(key, '=');
		if (value) {
			if (value == key)
				continue;
			*value++ = 0;
			len = strlen(value);
		}
		int ret = vfs_parse_fs_string(fc, key, value, len);
		if (ret < 0)
			return ret;
	}
	return 0;
}

int generic_parse_monolithic(fs_context *fc, void *data)
{
	return vfs_parse_monolithic_sep(fc, data, vfs_parse_comma_sep);
}

int parse_monolithic_mount_data(fs_context *fc, void *data)
{
	if (fc->ctx_ops && fc->ctx_ops->parse_monolithic)
		return fc->ctx_ops->parse_monolithic(fc, data);
	return generic_parse_monolithic(fc, data);
}

// ---- Creation and release -----------------------------------------------------

namespace {

fs_context *alloc_fs_context(fs_type *type, struct dentry *reference, unsigned int sb_flags,
			     unsigned int sb_flags_mask, u8 intent)
{
	fs_context *fc = (fs_context *)kzalloc(sizeof(*fc), GFP_KERNEL_ACCOUNT);
	if (!fc)
		return (fs_context *)ERR_PTR(-ENOMEM);
	fc->intent = intent;
	fc->super_flags = sb_flags;
	fc->super_flags_mask = sb_flags_mask;
	fc->fs_type_ref = get_filesystem(type);
	fc->caller_cred = get_cred(current_cred());
	// stand-in(net): network namespaces; caller_net_ns stays null.
	fc->log_prefix = type->type_name;
	mutex_init(&fc->uapi_mutex);

	user_namespace *owner;
	switch (intent) {
	case FS_CONTEXT_FOR_MOUNT:
		owner = fc->caller_cred->user_namespace;
		break;
	case FS_CONTEXT_FOR_SUBMOUNT:
		owner = reference->super->s_owner_ns;
		break;
	default: // reconfiguration
		owner = reference->super->s_owner_ns;
		atomic_inc(&reference->super->s_active_refs);
		fc->root_dentry = dget(reference);
		break;
	}
	// The initial namespace is the null owner throughout the super blocks.
	fc->owner_user_ns = owner && owner != &init_user_ns ? get_user_ns(owner) : nullptr;

	int ret = type->init_context ? type->init_context(fc) : legacy_init_fs_context(fc);
	if (ret < 0) {
		put_fs_context(fc);
		return (fs_context *)ERR_PTR(ret);
	}
	fc->needs_free = true;
	return fc;
}

} // namespace

fs_context *fs_context_for_mount(fs_type *type, unsigned int sb_flags)
{
	return alloc_fs_context(type, nullptr, sb_flags, 0, FS_CONTEXT_FOR_MOUNT);
}

fs_context *fs_context_for_reconfigure(struct dentry *dentry, unsigned int sb_flags,
				       unsigned int sb_flags_mask)
{
	return alloc_fs_context(dentry->super->s_fs_type, dentry, sb_flags, sb_flags_mask,
				FS_CONTEXT_FOR_RECONFIGURE);
}

fs_context *fs_context_for_submount(fs_type *type, struct dentry *reference)
{
	return alloc_fs_context(type, reference, 0, 0, FS_CONTEXT_FOR_SUBMOUNT);
}

user_namespace *fc_owner_ns(const fs_context *fc) { return fc->owner_user_ns ?: &init_user_ns; }

bool mount_capable(fs_context *fc)
{
	if (!(fc->fs_type_ref->type_flags & FS_USERNS_MOUNT))
		return capable(CAP_SYS_ADMIN);
	return ns_capable(fc_owner_ns(fc), CAP_SYS_ADMIN);
}

fs_context *vfs_dup_fs_context(fs_context *src)
{
	if (!src->ctx_ops || !src->ctx_ops->dup)
		return (fs_context *)ERR_PTR(-EOPNOTSUPP);
	fs_context *fc = (fs_context *)kmalloc(sizeof(*fc), GFP_KERNEL_ACCOUNT);
	if (!fc)
		return (fs_context *)ERR_PTR(-ENOMEM);
	memcpy((void *)fc, (const void *)src, sizeof(*fc));
	mutex_init(&fc->uapi_mutex);
	fc->type_private = nullptr;
	fc->fs_info = nullptr;
	fc->source_text = nullptr;
	fc->security_data = nullptr;
	get_filesystem(fc->fs_type_ref);
	if (fc->owner_user_ns)
		get_user_ns(fc->owner_user_ns);
	get_cred(fc->caller_cred);
	if (fc->log_ring)
		fc->log_ring->refs++;
	if (fc->root_dentry) {
		atomic_inc(&fc->root_dentry->super->s_active_refs);
		dget(fc->root_dentry);
	}
	int ret = fc->ctx_ops->dup(fc, src);
	if (ret < 0) {
		put_fs_context(fc);
		return (fs_context *)ERR_PTR(ret);
	}
	return fc;
}

void put_fs_context(fs_context *fc)
{
	if (fc->root_dentry) {
		superblock *sb = fc->root_dentry->super;
		dput(fc->root_dentry);
		fc->root_dentry = nullptr;
		deactivate_super(sb);
	}
	if (fc->needs_free && fc->ctx_ops && fc->ctx_ops->free)
		fc->ctx_ops->free(fc);
	put_user_ns(fc->owner_user_ns);
	if (fc->caller_cred)
		put_cred(fc->caller_cred);
	put_context_log(fc->log_ring);
	if (fc->fs_type_ref)
		put_filesystem(fc->fs_type_ref);
	kfree(fc->source_text);
	kfree(fc);
}

void vfs_clean_context(fs_context *fc)
{
	if (fc->needs_free && fc->ctx_ops && fc->ctx_ops->free)
		fc->ctx_ops->free(fc);
	fc->needs_free = false;
	fc->type_private = nullptr;
	fc->fs_info = nullptr;
	fc->super_flags = 0;
	kfree(fc->source_text);
	fc->source_text = nullptr;
	fc->exclusive_sb = false;
	fc->intent = FS_CONTEXT_FOR_RECONFIGURE;
	fc->stage = FS_CONTEXT_AWAITING_RECONF;
}

int finish_clean_context(fs_context *fc)
{
	if (fc->stage != FS_CONTEXT_AWAITING_RECONF)
		return 0;
	fs_type *type = fc->fs_type_ref;
	int error = type->init_context ? type->init_context(fc) : legacy_init_fs_context(fc);
	if (unlikely(error)) {
		fc->stage = FS_CONTEXT_FAILED;
		return error;
	}
	fc->needs_free = true;
	fc->stage = FS_CONTEXT_RECONF_PARAMS;
	return 0;
}

void fc_drop_locked(fs_context *fc)
{
	superblock *sb = fc->root_dentry->super;
	dput(fc->root_dentry);
	fc->root_dentry = nullptr;
	deactivate_locked_super(sb);
}

// ---- The legacy context ----------------------------------------------------------

namespace {

void legacy_fs_context_free(fs_context *fc)
{
	legacy_params *ctx = (legacy_params *)fc->type_private;
	if (ctx) {
		if (ctx->mode == LEGACY_MODE_INDIVIDUAL)
			kfree(ctx->option_text);
		kfree(ctx);
	}
}

int legacy_fs_context_dup(fs_context *fc, fs_context *src_fc)
{
	legacy_params *src = (legacy_params *)src_fc->type_private;
	legacy_params *ctx = (legacy_params *)kmalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	*ctx = *src;
	if (src->mode == LEGACY_MODE_INDIVIDUAL) {
		ctx->option_text = (char *)kmalloc(legacy_max_text, GFP_KERNEL);
		if (!ctx->option_text) {
			kfree(ctx);
			return -ENOMEM;
		}
		memcpy(ctx->option_text, src->option_text, src->data_len + 1);
	}
	fc->type_private = ctx;
	return 0;
}

int legacy_parse_param(fs_context *fc, mount_param *param)
{
	legacy_params *ctx = (legacy_params *)fc->type_private;
	int ret = vfs_parse_fs_param_source(fc, param);
	if (ret != -ENOPARAM)
		return ret;
	if (ctx->mode == LEGACY_MODE_MONOLITHIC) {
		errorfc(fc, "VFS: Legacy: Can't mix monolithic and individual options");
		return -EINVAL;
	}
	size_t len = 0;
	switch (param->value_type) {
	case fs_value_is_string:
		len = 1 + param->value_len;
		break;
	case fs_value_is_flag:
		break;
	default:
		errorfc(fc, "VFS: Legacy: Parameter type for '%s' not supported", param->param_key);
		return -EINVAL;
	}
	len += strlen(param->param_key);
	if (len > legacy_max_text - 2 - ctx->data_len) {
		errorfc(fc, "VFS: Legacy: Cumulative options too large");
		return -EINVAL;
	}
	if (strchr(param->param_key, ',') ||
	    (param->value_type == fs_value_is_string && memchr(param->string, ',', param->value_len))) {
		errorfc(fc, "VFS: Legacy: Option '%s' contained comma", param->param_key);
		return -EINVAL;
	}
	if (!ctx->option_text) {
		ctx->option_text = (char *)kmalloc(legacy_max_text, GFP_KERNEL);
		if (!ctx->option_text)
			return -ENOMEM;
	}
	char *text = ctx->option_text;
	if (ctx->data_len)
		text[ctx->data_len++] = ',';
	len = strlen(param->param_key);
	memcpy(text + ctx->data_len, param->param_key, len);
	ctx->data_len += len;
	if (param->value_type == fs_value_is_string) {
		text[ctx->data_len++] = '=';
		memcpy(text + ctx->data_len, param->string, param->value_len);
		ctx->data_len += param->value_len;
	}
	text[ctx->data_len] = 0;
	ctx->mode = LEGACY_MODE_INDIVIDUAL;
	return 0;
}

int legacy_parse_monolithic(fs_context *fc, void *data)
{
	legacy_params *ctx = (legacy_params *)fc->type_private;
	if (ctx->mode != LEGACY_MODE_UNSET) {
		pr_warn("fs_context: VFS: Can't mix monolithic and individual options\n");
		return -EINVAL;
	}
	ctx->option_text = (char *)data;
	ctx->mode = LEGACY_MODE_MONOLITHIC;
	return 0;
}

int legacy_get_tree(fs_context *fc)
{
	legacy_params *ctx = (legacy_params *)fc->type_private;
	fs_type *type = fc->fs_type_ref;
	if (!type->legacy_mount)
		return -ENODEV;
	struct dentry *root =
		type->legacy_mount(type, (int)fc->super_flags, fc->source_text, ctx->option_text);
	if (IS_ERR(root))
		return (int)PTR_ERR(root);
	BUG_ON(!root->super);
	fc->root_dentry = root;
	return 0;
}

int legacy_reconfigure(fs_context *fc)
{
	legacy_params *ctx = (legacy_params *)fc->type_private;
	superblock *sb = fc->root_dentry->super;
	if (!sb->s_ops->remount_fs)
		return 0;
	return sb->s_ops->remount_fs(sb, (int *)&fc->super_flags, ctx ? ctx->option_text : nullptr);
}

const fs_context_ops_table legacy_fs_context_ops = {
	.free = legacy_fs_context_free,
	.dup = legacy_fs_context_dup,
	.parse_param = legacy_parse_param,
	.parse_monolithic = legacy_parse_monolithic,
	.get_tree = legacy_get_tree,
	.reconfigure = legacy_reconfigure,
};

int legacy_init_fs_context(fs_context *fc)
{
	fc->type_private = kzalloc(sizeof(legacy_params), GFP_KERNEL_ACCOUNT);
	if (!fc->type_private)
		return -ENOMEM;
	fc->ctx_ops = &legacy_fs_context_ops;
	return 0;
}

} // namespace

bool fs_context_is_legacy(const fs_context *fc) { return fc->ctx_ops == &legacy_fs_context_ops; }
