// Parameters of mount contexts and the generic parser that matches them
// against a file system's table of parameter specifications.
#pragma once

#include <omvek/types.h>

struct context_log;
struct path_name;
struct file;
struct path;
struct fs_context;

#include <omvek/errno.h> // ENOPARAM: not the file system's parameter

// mount_param.value_type.
enum : u8 {
	fs_value_is_undefined = 0,
	fs_value_is_flag = 1,
	fs_value_is_string = 2,
	fs_value_is_blob = 3,
	fs_value_is_filename = 4,
	fs_value_is_file = 5,
};

// One parameter handed to the parsers; a parser that keeps the value takes
// it by clearing the pointer.
struct mount_param {
	const char *param_key;
	u8 value_type;
	union {
		char *string;
		void *blob;
		path_name *name;
		file *value_file;
	};
	size_t value_len;
	int dir_fd;
};

// Where a parser's messages go: the ring (or the kernel log when null),
// after the prefix when there is one.
struct param_log {
	const char *prefix;
	context_log *ring;
};

struct param_result {
	bool inverted; // a "no" prefix matched
	union {
		bool boolean;
		int int_32;
		unsigned int uint_32;
		u64 uint_64;
		file *result_file;
	};
};

struct fs_param_spec;
typedef int fs_param_type(param_log *log, const fs_param_spec *p, mount_param *param,
			  param_result *result);

// fs_param_spec.spec_flags.
constexpr u16 fs_param_neg_with_no = 0x2;
constexpr u16 fs_param_can_be_empty = 0x4;
constexpr u16 fs_param_deprecated = 0x8;

struct constant_table {
	const char *name;
	int value;
};

// One row of a file system's table; the table ends with a null name.
struct fs_param_spec {
	const char *param_name;
	fs_param_type *type_check; // null: a flag parameter
	u8 result_code;
	u16 spec_flags;
	union {
		unsigned long base;	     // of an unsigned 32-bit number (0: by prefix)
		const constant_table *table; // of an enumeration
	} extra;
};

fs_param_type fs_param_is_bool, fs_param_is_u32, fs_param_is_s32, fs_param_is_u64,
	fs_param_is_enum, fs_param_is_string, fs_param_is_blob, fs_param_is_blockdev,
	fs_param_is_path, fs_param_is_fd;

// Row builders for the tables.
constexpr fs_param_spec fsparam_flag(const char *name, u8 opt)
{
	return {name, nullptr, opt, 0, {.base = 0}};
}
constexpr fs_param_spec fsparam_flag_no(const char *name, u8 opt)
{
	return {name, nullptr, opt, fs_param_neg_with_no, {.base = 0}};
}
constexpr fs_param_spec fsparam_bool(const char *name, u8 opt)
{
	return {name, fs_param_is_bool, opt, 0, {.base = 0}};
}
constexpr fs_param_spec fsparam_u32(const char *name, u8 opt)
{
	return {name, fs_param_is_u32, opt, 0, {.base = 0}};
}
constexpr fs_param_spec fsparam_u32oct(const char *name, u8 opt)
{
	return {name, fs_param_is_u32, opt, 0, {.base = 8}};
}
constexpr fs_param_spec fsparam_u32hex(const char *name, u8 opt)
{
	return {name, fs_param_is_u32, opt, 0, {.base = 16}};
}
constexpr fs_param_spec fsparam_s32(const char *name, u8 opt)
{
	return {name, fs_param_is_s32, opt, 0, {.base = 0}};
}
constexpr fs_param_spec fsparam_u64(const char *name, u8 opt)
{
	return {name, fs_param_is_u64, opt, 0, {.base = 0}};
}
constexpr fs_param_spec fsparam_enum(const char *name, u8 opt, const constant_table *table)
{
	return {name, fs_param_is_enum, opt, 0, {.table = table}};
}
constexpr fs_param_spec fsparam_string(const char *name, u8 opt)
{
	return {name, fs_param_is_string, opt, 0, {.base = 0}};
}
constexpr fs_param_spec fsparam_blob(const char *name, u8 opt)
{
	return {name, fs_param_is_blob, opt, 0, {.base = 0}};
}
constexpr fs_param_spec fsparam_bdev(const char *name, u8 opt)
{
	return {name, fs_param_is_blockdev, opt, 0, {.base = 0}};
}
constexpr fs_param_spec fsparam_path(const char *name, u8 opt)
{
	return {name, fs_param_is_path, opt, 0, {.base = 0}};
}
constexpr fs_param_spec fsparam_fd(const char *name, u8 opt)
{
	return {name, fs_param_is_fd, opt, 0, {.base = 0}};
}
constexpr fs_param_spec fsparam_end() { return {nullptr, nullptr, 0, 0, {.base = 0}}; }

// The value of name in table, or not_found.
int lookup_constant(const constant_table *table, const char *name, int not_found);

// Matches param against the table: the matching row's result_code,
// -ENOPARAM when no row has the name, or -EINVAL (logged) for a bad value.
int __fs_parse(param_log *log, const fs_param_spec *desc, mount_param *param,
	       param_result *result);
int fs_parse(fs_context *fc, const fs_param_spec *desc, mount_param *param, param_result *result);

// Resolves a path-valued parameter from its dir_fd; 0, the lookup error,
// -EINVAL for a value that names no path, -ENOTBLK when a block device was
// wanted and the path is none.
[[nodiscard]] int fs_lookup_param(fs_context *fc, mount_param *param, bool want_bdev,
				  unsigned int flags, path *out);
