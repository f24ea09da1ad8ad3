// The information files of /sys/module/<name> of a loaded module: their
// names, modes and contents.
//
// stand-in(kernel/modules): the module's directory, its "holders",
// "sections" and "notes" directories and the uevent need the directory
// object in the module record, which has no room for it yet; until then
// the files' contents are produced through module_sysfs_show.
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/module.h>
#include <omvek/panic.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include "internal.h"

namespace {

unsigned int module_initsize(const module *mod)
{
	return mod->mem[MOD_INIT_TEXT].size + mod->mem[MOD_INIT_DATA].size +
	       mod->mem[MOD_INIT_RODATA].size;
}

unsigned int module_coresize(const module *mod)
{
	return mod->mem[MOD_TEXT].size + mod->mem[MOD_DATA].size + mod->mem[MOD_RODATA].size +
	       mod->mem[MOD_RO_AFTER_INIT].size;
}

ssize_t show_modinfo_version(module *mod, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%s\n", mod->version);
}

ssize_t show_modinfo_srcversion(module *mod, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%s\n", mod->srcversion);
}

bool modinfo_version_exists(module *mod)
{
	return mod->version != nullptr;
}

bool modinfo_srcversion_exists(module *mod)
{
	return mod->srcversion != nullptr;
}

ssize_t show_taint(module *mod, char *buf)
{
	int n = module_flags_taint(mod->taints, buf);
	buf[n++] = '\n';
	buf[n] = 0;
	return n;
}

ssize_t show_initsize(module *mod, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%u\n", module_initsize(mod));
}

ssize_t show_coresize(module *mod, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%u\n", module_coresize(mod));
}

ssize_t show_initstate(module *mod, char *buf)
{
	const char *state = "unknown";
	switch (mod->state) {
	case MODULE_STATE_LIVE:
		state = "live";
		break;
	case MODULE_STATE_COMING:
		state = "coming";
		break;
	case MODULE_STATE_GOING:
		state = "going";
		break;
	default:
		break;
	}
	return scnprintf(buf, PAGE_SIZE, "%s\n", state);
}

ssize_t show_refcnt(module *mod, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%i\n", module_refcount(mod));
}

struct module_sysfs_attribute {
	const char *name;
	u16 mode;
	ssize_t (*show)(module *mod, char *buf);
	bool (*test)(module *mod);	// null: always present
};

// "uevent" (0200) only takes writes: it has no content here.
constexpr module_sysfs_attribute modinfo_attrs[] = {
	{"version", 0444, show_modinfo_version, modinfo_version_exists},
	{"srcversion", 0444, show_modinfo_srcversion, modinfo_srcversion_exists},
	{"taint", 0444, show_taint, nullptr},
	{"initsize", 0444, show_initsize, nullptr},
	{"coresize", 0444, show_coresize, nullptr},
	{"initstate", 0444, show_initstate, nullptr},
	{"refcnt", 0444, show_refcnt, nullptr},
};

} // namespace

ssize_t module_sysfs_show(module *mod, const char *attr, char *buf)
{
	for (const module_sysfs_attribute &a : modinfo_attrs) {
		if (strcmp(a.name, attr))
			continue;
		if (a.test && !a.test(mod))
			return -ENOENT;
		return a.show(mod, buf);
	}
	return -ENOENT;
}

ssize_t module_sect_show(unsigned long addr, bool show_addrs, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "0x%px\n", show_addrs ? (void *)addr : nullptr);
}
