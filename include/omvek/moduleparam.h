// Boot and module parameters: named variables whose type is given by an
// operations table. Built-in parameters are set from the kernel command
// line ("component.name=value", or the bare name for core parameters); a
// module's from its load arguments; both are shown under
// /sys/module/<component>/parameters.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>

struct module;
struct kernel_param;

// The type of a parameter; one constant table per type, shared by all of
// them.
struct kernel_param_ops_table {
	unsigned int flags;	// KERNEL_PARAM_OPS_FL_*
	// 0 or a negative error; val is null for a bare "name".
	int (*set)(const char *val, const kernel_param *kp);
	// The length written to buffer (at most a page).
	int (*get)(char *buffer, const kernel_param *kp);
	void (*free)(void *arg);
};

// The value may be omitted, as in a bare "name".
#define KERNEL_PARAM_OPS_FL_NOARG (1 << 0)

// Setting it taints the kernel; it describes hardware.
#define KERNEL_PARAM_FL_UNSAFE (1 << 0)
#define KERNEL_PARAM_FL_HWPARAM (1 << 1)

// A string copied into a fixed buffer.
struct kparam_string {
	unsigned int maxlen;	// buffer size, terminating zero included
	char *string;
};

// An array set from comma-separated values.
struct kparam_array {
	unsigned int max;
	unsigned int elemsize;
	unsigned int *num;	// where the count of elements set goes, or null
	const kernel_param_ops_table *ops;
	void *elem;
};

struct kernel_param {
	const char *name;	// "component." prefix included for built-ins
	module *mod;		// null for built-in parameters
	const kernel_param_ops_table *ops;
	u16 perm;		// 0: no sysfs file
	s8 level;		// start-up parses levels in order; -1 first
	u8 flags;		// KERNEL_PARAM_FL_*
	union {
		void *arg;
		const kparam_string *str;
		const kparam_array *arr;
	};
};
static_assert(sizeof(kernel_param) == 20);
static_assert(offsetof(kernel_param, perm) == 12);
static_assert(offsetof(kernel_param, level) == 14);
static_assert(offsetof(kernel_param, flags) == 15);
static_assert(offsetof(kernel_param, arg) == 16);

// The prefix of built-in parameter names; a file defines it (for example
// "printk.") before declaring its parameters.
#ifndef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX ""
#endif

#define __param_unique(prefix) __param_cat(prefix, __COUNTER__)
#define __param_cat(a, b) __param_cat2(a, b)
#define __param_cat2(a, b) a##b

// One entry of the built-in parameter table (the "__param" section).
#define __module_param_call(prefix_, name_, ops_, argp_, perm_, level_, flags_) \
	static const char __param_str_##name_[] = prefix_ #name_; \
	static const kernel_param __param_##name_ __used __section("__param") __aligned(4) = { \
		.name = __param_str_##name_, \
		.mod = nullptr, \
		.ops = (ops_), \
		.perm = (perm_), \
		.level = (level_), \
		.flags = (flags_), \
		.arg = (void *)(argp_), \
	}

#define module_param_cb(name, ops, arg, perm) \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, 0)
#define module_param_cb_unsafe(name, ops, arg, perm) \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, KERNEL_PARAM_FL_UNSAFE)
#define __level_param_cb(name, ops, arg, perm, level) \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, level, 0)
#define core_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 1)
#define postcore_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 2)
#define arch_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 3)
#define subsys_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 4)
#define fs_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 5)
#define device_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 6)
#define late_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 7)

// A parameter "prefix.name" bound to variable value of a standard type.
#define module_param_named(name, value, type, perm) \
	module_param_cb(name, &param_ops_##type, &(value), perm)
#define module_param_named_unsafe(name, value, type, perm) \
	module_param_cb_unsafe(name, &param_ops_##type, &(value), perm)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define module_param_unsafe(name, type, perm) module_param_named_unsafe(name, name, type, perm)

// A core parameter: its name has no prefix.
#define core_param(name, var, type, perm) \
	__module_param_call("", name, &param_ops_##type, &(var), perm, -1, 0)
#define core_param_unsafe(name, var, type, perm) \
	__module_param_call("", name, &param_ops_##type, &(var), perm, -1, KERNEL_PARAM_FL_UNSAFE)

// A string copied into char string[len].
#define module_param_string(name, string, len, perm) \
	static const kparam_string __param_string_##name = {len, string}; \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_ops_string, &__param_string_##name, \
			    perm, -1, 0)

// An array of up to ARRAY_SIZE(array) elements; *nump gets the count.
#define module_param_array_named(name, array, type, nump, perm) \
	static const kparam_array __param_arr_##name = {ARRAY_SIZE(array), sizeof(array[0]), \
							nump, &param_ops_##type, array}; \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_array_ops, &__param_arr_##name, \
			    perm, -1, 0)
#define module_param_array(name, type, nump, perm) \
	module_param_array_named(name, name, type, nump, perm)

extern const kernel_param __start___param[], __stop___param[];

extern const kernel_param_ops_table param_ops_byte, param_ops_short, param_ops_ushort,
	param_ops_int, param_ops_uint, param_ops_long, param_ops_ulong, param_ops_ullong,
	param_ops_hexint, param_ops_charp, param_ops_string, param_ops_bool, param_ops_invbool,
	param_ops_bint, param_ops_bool_enable_only, param_array_ops;

// Parses args in place: each "name=value" or "name" sets the parameter of
// that name whose level is within [min_level, max_level]; others go to
// unknown (or count as -ENOENT). Returns null, the text after a lone "--",
// or the last error as an ERR_PTR.
char *parse_args(const char *doing, char *args, const kernel_param *params, unsigned int num,
		 s16 min_level, s16 max_level, void *arg,
		 int (*unknown)(char *param, char *val, const char *doing, void *arg));

// Names compare equal when they differ only in "-" against "_".
bool parameqn(const char *a, const char *b, size_t n);
bool parameq(const char *a, const char *b);

void kernel_param_lock(module *mod);
void kernel_param_unlock(module *mod);

int param_set_byte(const char *val, const kernel_param *kp);
int param_get_byte(char *buffer, const kernel_param *kp);
int param_set_short(const char *val, const kernel_param *kp);
int param_get_short(char *buffer, const kernel_param *kp);
int param_set_ushort(const char *val, const kernel_param *kp);
int param_get_ushort(char *buffer, const kernel_param *kp);
int param_set_int(const char *val, const kernel_param *kp);
int param_get_int(char *buffer, const kernel_param *kp);
int param_set_uint(const char *val, const kernel_param *kp);
int param_get_uint(char *buffer, const kernel_param *kp);
int param_set_long(const char *val, const kernel_param *kp);
int param_get_long(char *buffer, const kernel_param *kp);
int param_set_ulong(const char *val, const kernel_param *kp);
int param_get_ulong(char *buffer, const kernel_param *kp);
int param_set_ullong(const char *val, const kernel_param *kp);
int param_get_ullong(char *buffer, const kernel_param *kp);
int param_set_hexint(const char *val, const kernel_param *kp);
int param_get_hexint(char *buffer, const kernel_param *kp);
int param_set_uint_minmax(const char *val, const kernel_param *kp, unsigned int min,
			  unsigned int max);
int param_set_charp(const char *val, const kernel_param *kp);
int param_get_charp(char *buffer, const kernel_param *kp);
void param_free_charp(void *arg);
int param_set_bool(const char *val, const kernel_param *kp);
int param_get_bool(char *buffer, const kernel_param *kp);
int param_set_bool_enable_only(const char *val, const kernel_param *kp);
int param_set_invbool(const char *val, const kernel_param *kp);
int param_get_invbool(char *buffer, const kernel_param *kp);
int param_set_bint(const char *val, const kernel_param *kp);
int param_set_copystring(const char *val, const kernel_param *kp);
int param_get_string(char *buffer, const kernel_param *kp);
int param_array_set(const char *val, const kernel_param *kp);
int param_array_get(char *buffer, const kernel_param *kp);
void param_array_free(void *arg);

// Calls each parameter's free operation (module unload).
void module_destroy_params(const kernel_param *params, unsigned int num);
