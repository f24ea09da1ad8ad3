// Boot and module parameters: parsing argument strings and the standard
// parameter types.
//
// stand-in(kernel/modules): the /sys/module directories and their parameter
// files wait for the module record's directory object; per-module parameter
// locks too (every parameter uses the global lock).
#include <omvek/moduleparam.h>
#include <omvek/cmdline.h>
#include <omvek/err.h>
#include <omvek/export.h>
#include <omvek/init.h>
#include <omvek/irqflags.h>
#include <omvek/kernel.h>
#include <omvek/kstrtox.h>
#include <omvek/list.h>
#include <omvek/mutex.h>
#include <omvek/panic.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/string_helpers.h>

// Guards every parameter's value while it is set or read.
static DEFINE_MUTEX(param_lock);

void kernel_param_lock(module *mod)
{
	mutex_lock(&param_lock);
}

void kernel_param_unlock(module *mod)
{
	mutex_unlock(&param_lock);
}

bool parameqn(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		char ca = a[i] == '-' ? '_' : a[i];
		char cb = b[i] == '-' ? '_' : b[i];
		if (ca != cb)
			return false;
	}
	return true;
}

bool parameq(const char *a, const char *b)
{
	return parameqn(a, b, strlen(a) + 1);
}

// Setting a parameter flagged unsafe taints the kernel.
static void param_check_unsafe(const kernel_param *kp)
{
	if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
		pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
		add_taint(TAINT_USER, LOCKDEP_STILL_OK);
	}
}

static int parse_one(char *param, char *val, const char *doing, const kernel_param *params,
		     unsigned int num_params, s16 min_level, s16 max_level, void *arg,
		     int (*handle_unknown)(char *param, char *val, const char *doing, void *arg))
{
	for (unsigned int i = 0; i < num_params; i++) {
		if (!parameq(param, params[i].name))
			continue;
		if (params[i].level < min_level || params[i].level > max_level)
			return 0;
		if (!val && !(params[i].ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
			return -EINVAL;
		kernel_param_lock(params[i].mod);
		param_check_unsafe(&params[i]);
		int err = params[i].ops->set(val, &params[i]);
		kernel_param_unlock(params[i].mod);
		return err;
	}

	if (handle_unknown)
		return handle_unknown(param, val, doing, arg);
	return -ENOENT;
}

char *parse_args(const char *doing, char *args, const kernel_param *params,
			    unsigned int num, s16 min_level, s16 max_level, void *arg,
			    int (*unknown)(char *param, char *val, const char *doing, void *arg))
{
	char *param, *val, *err = nullptr;

	args = skip_spaces(args);
	while (*args) {
		args = next_arg(args, &param, &val);
		// A lone "--" ends the kernel's part; the rest is the caller's.
		if (!val && strcmp(param, "--") == 0)
			return err ?: args;

		bool irq_was_disabled = irqs_disabled();
		int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg,
				    unknown);
		if (irq_was_disabled && !irqs_disabled())
			pr_warn("%s: option '%s' enabled irq's!\n", doing, param);

		switch (ret) {
		case 0:
			continue;
		case -ENOENT:
			pr_err("%s: Unknown parameter `%s'\n", doing, param);
			break;
		case -ENOSPC:
			pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ?: "", param);
			break;
		default:
			pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ?: "", param);
			break;
		}
		err = (char *)ERR_PTR(ret);
	}
	return err;
}

// Integers of every width: any base prefix on input.
#define STANDARD_PARAM_DEF(name, type, format, strtolfn) \
	int param_set_##name(const char *val, const kernel_param *kp) \
	{ \
		return strtolfn(val, 0, (type *)kp->arg); \
	} \
	int param_get_##name(char *buffer, const kernel_param *kp) \
	{ \
		return scnprintf(buffer, PAGE_SIZE, format "\n", *((type *)kp->arg)); \
	} \
	const kernel_param_ops_table param_ops_##name = { \
		.flags = 0, \
		.set = param_set_##name, \
		.get = param_get_##name, \
		.free = nullptr, \
	};

STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8)
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16)
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16)
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint)
EXPORT_SYMBOL(param_ops_int);
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint)
STANDARD_PARAM_DEF(long, long, "%li", kstrtol)
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", kstrtoul)
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull)
STANDARD_PARAM_DEF(hexint, unsigned int, "%#08x", kstrtouint)

int param_set_uint_minmax(const char *val, const kernel_param *kp, unsigned int min,
			  unsigned int max)
{
	unsigned int num;

	if (!val)
		return -EINVAL;
	int ret = kstrtouint(val, 0, &num);
	if (ret)
		return ret;
	if (num < min || num > max)
		return -EINVAL;
	*((unsigned int *)kp->arg) = num;
	return 0;
}

// Copies of charp values made once the allocator is up; only these are
// ever freed (earlier values point into the command line).
struct kmalloced_param {
	list_head list;
	char val[];
};
static LIST_HEAD(kmalloced_params);
static DEFINE_SPINLOCK(kmalloced_params_lock);

// stand-in(mm): the allocator's own "ready" flag; start-up values point into
// the command line, whose buffer is kept for good.
static bool param_alloc_ready(void)
{
	return system_state != SYSTEM_BOOTING;
}

static char *kmalloc_parameter(unsigned int size)
{
	kmalloced_param *p = (kmalloced_param *)kmalloc(sizeof(*p) + size, GFP_KERNEL);
	if (!p)
		return nullptr;
	spin_lock(&kmalloced_params_lock);
	list_add(&p->list, &kmalloced_params);
	spin_unlock(&kmalloced_params_lock);
	return p->val;
}

// Frees a value only if it is one of the copies.
static void maybe_kfree_parameter(void *param)
{
	kmalloced_param *p;

	spin_lock(&kmalloced_params_lock);
	list_for_each_entry(p, &kmalloced_params, list) {
		if (p->val == param) {
			list_del(&p->list);
			kfree(p);
			break;
		}
	}
	spin_unlock(&kmalloced_params_lock);
}

int param_set_charp(const char *val, const kernel_param *kp)
{
	const size_t maxlen = 1024;

	if (!val)
		return -EINVAL;
	size_t len = strnlen(val, maxlen + 1);
	if (len == maxlen + 1) {
		pr_err("%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}

	maybe_kfree_parameter(*(char **)kp->arg);

	if (param_alloc_ready()) {
		char *copy = kmalloc_parameter(len + 1);
		if (!copy) {
			*(char **)kp->arg = nullptr;
			return -ENOMEM;
		}
		memcpy(copy, val, len + 1);
		*(char **)kp->arg = copy;
	} else {
		*(const char **)kp->arg = val;
	}
	return 0;
}

int param_get_charp(char *buffer, const kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%s\n", *((char **)kp->arg));
}

void param_free_charp(void *arg)
{
	maybe_kfree_parameter(*((char **)arg));
}

const kernel_param_ops_table param_ops_charp = {
	.flags = 0,
	.set = param_set_charp,
	.get = param_get_charp,
	.free = param_free_charp,
};

// A bare "name" means true.
int param_set_bool(const char *val, const kernel_param *kp)
{
	if (!val)
		val = "1";
	return kstrtobool(val, (bool *)kp->arg);
}

int param_get_bool(char *buffer, const kernel_param *kp)
{
	return sprintf(buffer, "%c\n", *(bool *)kp->arg ? 'Y' : 'N');
}

const kernel_param_ops_table param_ops_bool = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG,
	.set = param_set_bool,
	.get = param_get_bool,
	.free = nullptr,
};

// Once set, it stays set.
int param_set_bool_enable_only(const char *val, const kernel_param *kp)
{
	bool orig_value = *(bool *)kp->arg;
	bool new_value;
	kernel_param dummy_kp = *kp;

	dummy_kp.arg = &new_value;
	int err = param_set_bool(val, &dummy_kp);
	if (err)
		return err;
	if (!new_value && orig_value)
		return -EROFS;
	if (new_value)
		err = param_set_bool(val, kp);
	return err;
}

const kernel_param_ops_table param_ops_bool_enable_only = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG,
	.set = param_set_bool_enable_only,
	.get = param_get_bool,
	.free = nullptr,
};

int param_set_invbool(const char *val, const kernel_param *kp)
{
	bool boolval;
	kernel_param dummy = *kp;

	dummy.arg = &boolval;
	int ret = param_set_bool(val, &dummy);
	if (ret == 0)
		*(bool *)kp->arg = !boolval;
	return ret;
}

int param_get_invbool(char *buffer, const kernel_param *kp)
{
	return sprintf(buffer, "%c\n", (*(bool *)kp->arg) ? 'N' : 'Y');
}

const kernel_param_ops_table param_ops_invbool = {
	.flags = 0,
	.set = param_set_invbool,
	.get = param_get_invbool,
	.free = nullptr,
};

// A boolean kept in an int (0 or 1).
int param_set_bint(const char *val, const kernel_param *kp)
{
	bool v;
	kernel_param dummy = *kp;

	dummy.arg = &v;
	int ret = param_set_bool(val, &dummy);
	if (ret == 0)
		*(int *)kp->arg = v;
	return ret;
}

const kernel_param_ops_table param_ops_bint = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG,
	.set = param_set_bint,
	.get = param_get_int,
	.free = nullptr,
};

int param_set_copystring(const char *val, const kernel_param *kp)
{
	const kparam_string *kps = kp->str;

	if (!val)
		return -EINVAL;
	if (strnlen(val, kps->maxlen) + 1 > kps->maxlen) {
		pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
		return -ENOSPC;
	}
	strcpy(kps->string, val);
	return 0;
}

int param_get_string(char *buffer, const kernel_param *kp)
{
	const kparam_string *kps = kp->str;
	return scnprintf(buffer, PAGE_SIZE, "%s\n", kps->string);
}

const kernel_param_ops_table param_ops_string = {
	.flags = 0,
	.set = param_set_copystring,
	.get = param_get_string,
	.free = nullptr,
};

// Sets the elements from the comma-separated pieces of val, cutting val in
// place (string elements point into it). *num counts the elements set.
static int param_array(module *mod, const char *name, const char *val, unsigned int max,
		       void *elem, int elemsize,
		       int (*set)(const char *, const kernel_param *kp), s8 level,
		       unsigned int *num)
{
	kernel_param kp = {};
	char save;

	kp.name = name;
	kp.mod = mod;
	kp.arg = elem;
	kp.level = level;

	*num = 0;
	do {
		if (*num == max) {
			pr_err("%s: can only take %i arguments\n", name, max);
			return -EINVAL;
		}
		int len = strcspn(val, ",");
		save = val[len];
		((char *)val)[len] = '\0';
		int ret = set(val, &kp);
		if (ret != 0)
			return ret;
		kp.arg = (char *)kp.arg + elemsize;
		val += len + 1;
		(*num)++;
	} while (save == ',');
	return 0;
}

int param_array_set(const char *val, const kernel_param *kp)
{
	const kparam_array *arr = kp->arr;
	unsigned int temp_num;

	if (!val)
		return -EINVAL;
	return param_array(kp->mod, kp->name, val, arr->max, arr->elem, arr->elemsize, arr->ops->set,
			   kp->level, arr->num ?: &temp_num);
}

// The elements joined by commas, ending with the last one's newline.
int param_array_get(char *buffer, const kernel_param *kp)
{
	const kparam_array *arr = kp->arr;
	kernel_param p = *kp;
	int off = 0;

	for (unsigned int i = 0; i < (arr->num ? *arr->num : arr->max); i++) {
		if (i)
			buffer[off - 1] = ',';
		p.arg = (char *)arr->elem + arr->elemsize * i;
		int ret = arr->ops->get(buffer + off, &p);
		if (ret < 0)
			return ret;
		off += ret;
	}
	buffer[off] = '\0';
	return off;
}

void param_array_free(void *arg)
{
	const kparam_array *arr = (const kparam_array *)arg;

	if (arr->ops->free)
		for (unsigned int i = 0; i < (arr->num ? *arr->num : arr->max); i++)
			arr->ops->free((char *)arr->elem + arr->elemsize * i);
}

const kernel_param_ops_table param_array_ops = {
	.flags = 0,
	.set = param_array_set,
	.get = param_array_get,
	.free = param_array_free,
};

void module_destroy_params(const kernel_param *params, unsigned int num)
{
	for (unsigned int i = 0; i < num; i++)
		if (params[i].ops->free)
			params[i].ops->free(params[i].arg);
}
