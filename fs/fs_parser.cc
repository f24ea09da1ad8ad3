// The generic parameter parser of mount contexts: matches one parameter
// against a file system's table and checks and converts its value.
#include <omvek/fs_parser.h>
#include <omvek/fs_context.h>
#include <omvek/dcache.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/kstrtox.h>
#include <omvek/namei.h>
#include <omvek/fs_struct.h>
#include <omvek/string.h>

namespace {

// The boolean names every parser accepts.
constexpr constant_table bool_names[] = {
	{"0", false}, {"1", true}, {"false", false}, {"no", false}, {"true", true}, {"yes", true},
	{nullptr, 0},
};

__printf(2, 3) int inval_plog(param_log *log, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vlogfc(log->ring, log->prefix, 'e', fmt, args);
	va_end(args);
	return -EINVAL;
}

int fs_param_bad_value(param_log *log, mount_param *param)
{
	return inval_plog(log, "Bad value for '%s'", param->param_key);
}

// Whether a string parameter is empty and its row allows that.
bool empty_allowed(const fs_param_spec *p, const mount_param *param)
{
	return (p->spec_flags & fs_param_can_be_empty) && param->string && !*param->string;
}

const fs_param_spec *fs_lookup_key(const fs_param_spec *desc, mount_param *param, bool *negated)
{
	const fs_param_spec *other = nullptr;
	bool want_flag = param->value_type == fs_value_is_flag;
	*negated = false;
	for (const fs_param_spec *p = desc; p->param_name; p++) {
		if (strcmp(p->param_name, param->param_key))
			continue;
		if (!p->type_check == want_flag)
			return p;
		if (!other)
			other = p;
	}
	const char *key = param->param_key;
	if (want_flag && key[0] == 'n' && key[1] == 'o' && key[2]) {
		for (const fs_param_spec *p = desc; p->param_name; p++) {
			if (!strcmp(p->param_name, key + 2) && (p->spec_flags & fs_param_neg_with_no)) {
				*negated = true;
				return p;
			}
		}
	}
	return other;
}

} // namespace

int lookup_constant(const constant_table *table, const char *name, int not_found)
{
	for (const constant_table *p = table; p->name; p++)
		if (!strcmp(name, p->name))
			return p->value;
	return not_found;
}

int __fs_parse(param_log *log, const fs_param_spec *desc, mount_param *param,
	       param_result *result)
{
	*result = {};
	bool negated;
	const fs_param_spec *p = fs_lookup_key(desc, param, &negated);
	if (!p)
		return -ENOPARAM;
	result->inverted = negated;
	if (p->spec_flags & fs_param_deprecated)
		logfc(log->ring, log->prefix, 'w', "Deprecated parameter '%s'", param->param_key);
	if (!p->type_check) {
		if (param->value_type != fs_value_is_flag)
			return inval_plog(log, "Unexpected value for '%s'", param->param_key);
		result->boolean = !result->inverted;
	} else {
		int ret = p->type_check(log, p, param, result);
		if (ret)
			return ret;
	}
	return p->result_code;
}

int fs_parse(fs_context *fc, const fs_param_spec *desc, mount_param *param, param_result *result)
{
	param_log log = {fc->log_prefix, fc->log_ring};
	return __fs_parse(&log, desc, param, result);
}

int fs_param_is_bool(param_log *log, const fs_param_spec *p, mount_param *param,
		     param_result *result)
{
	if (param->value_type != fs_value_is_string)
		return fs_param_bad_value(log, param);
	if (empty_allowed(p, param))
		return 0;
	int b = lookup_constant(bool_names, param->string, -1);
	if (b == -1)
		return fs_param_bad_value(log, param);
	result->boolean = b;
	return 0;
}

int fs_param_is_u32(param_log *log, const fs_param_spec *p, mount_param *param,
		    param_result *result)
{
	unsigned int base = (unsigned int)p->extra.base;
	if (param->value_type != fs_value_is_string)
		return fs_param_bad_value(log, param);
	if (empty_allowed(p, param))
		return 0;
	if (kstrtouint(param->string, base, &result->uint_32) < 0)
		return fs_param_bad_value(log, param);
	return 0;
}

int fs_param_is_s32(param_log *log, const fs_param_spec *p, mount_param *param,
		    param_result *result)
{
	if (param->value_type != fs_value_is_string)
		return fs_param_bad_value(log, param);
	if (empty_allowed(p, param))
		return 0;
	if (kstrtoint(param->string, 0, &result->int_32) < 0)
		return fs_param_bad_value(log, param);
	return 0;
}

int fs_param_is_u64(param_log *log, const fs_param_spec *p, mount_param *param,
		    param_result *result)
{
	if (param->value_type != fs_value_is_string)
		return fs_param_bad_value(log, param);
	if (empty_allowed(p, param))
		return 0;
	unsigned long long v;
	if (kstrtoull(param->string, 0, &v) < 0)
		return fs_param_bad_value(log, param);
	result->uint_64 = v;
	return 0;
}

int fs_param_is_enum(param_log *log, const fs_param_spec *p, mount_param *param,
		     param_result *result)
{
	if (param->value_type != fs_value_is_string)
		return fs_param_bad_value(log, param);
	if (empty_allowed(p, param))
		return 0;
	for (const constant_table *c = p->extra.table; c->name; c++) {
		if (!strcmp(c->name, param->string)) {
			result->uint_32 = (unsigned int)c->value;
			return 0;
		}
	}
	return fs_param_bad_value(log, param);
}

int fs_param_is_string(param_log *log, const fs_param_spec *p, mount_param *param,
		       param_result *)
{
	if (param->value_type != fs_value_is_string ||
	    (!*param->string && !(p->spec_flags & fs_param_can_be_empty)))
		return fs_param_bad_value(log, param);
	return 0;
}

int fs_param_is_blob(param_log *log, const fs_param_spec *, mount_param *param, param_result *)
{
	if (param->value_type != fs_value_is_blob)
		return fs_param_bad_value(log, param);
	return 0;
}

int fs_param_is_fd(param_log *log, const fs_param_spec *p, mount_param *param,
		   param_result *result)
{
	switch (param->value_type) {
	case fs_value_is_string:
		if (empty_allowed(p, param))
			return 0;
		if (!*param->string || kstrtouint(param->string, 0, &result->uint_32) < 0)
			break;
		if (result->uint_32 <= 0x7fffffffu)
			return 0;
		break;
	case fs_value_is_file:
		result->uint_32 = (unsigned int)param->dir_fd;
		if (result->uint_32 <= 0x7fffffffu)
			return 0;
		break;
	default:
		break;
	}
	return fs_param_bad_value(log, param);
}

int fs_param_is_blockdev(param_log *, const fs_param_spec *, mount_param *, param_result *)
{
	return 0;
}

int fs_param_is_path(param_log *, const fs_param_spec *, mount_param *, param_result *)
{
	return 0;
}

int fs_lookup_param(fs_context *fc, mount_param *param, bool want_bdev, unsigned int flags,
		    path *out)
{
	path_name *name;
	bool put_name = true;
	switch (param->value_type) {
	case fs_value_is_string:
		name = getname_kernel(param->string);
		if (IS_ERR(name))
			return (int)PTR_ERR(name);
		break;
	case fs_value_is_filename:
		name = param->name;
		put_name = false;
		break;
	default:
		errorfc(fc, "%s: not usable as path", param->param_key);
		return -EINVAL;
	}
	int ret = filename_lookup(param->dir_fd, name, flags, out, nullptr);
	if (ret < 0) {
		errorfc(fc, "%s: Lookup failure for '%s'", param->param_key, name->text);
		goto out;
	}
	if (want_bdev && !S_ISBLK(d_inode(out->dentry)->i_mode)) {
		path_put(out);
		out->dentry = nullptr;
		out->mnt = nullptr;
		errorfc(fc, "%s: Non-blockdev passed as '%s'", param->param_key, name->text);
		ret = -ENOTBLK;
	}
out:
	if (put_name)
		putname(name);
	return ret;
}
