// Module requests: the kernel starts the module-loading program with the
// name of what it misses, at most 50 at once, and (when asked) waits for it.
#include <omvek/kmod.h>
#include <omvek/async.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/semaphore.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/umh.h>

char modprobe_program_path[KMOD_PATH_LEN] = "/sbin/modprobe";

namespace {

constexpr long kmod_timeout = 5 * HZ;
// Room for the module name with its terminator.
constexpr int module_name_room = 60;

DEFINE_SEMAPHORE(kmod_concurrent_max, MAX_KMOD_CONCURRENT);

// The argument vector's slots: path, "-q", "--", the name, end.
constexpr int argv_slots = 5;

void free_modprobe_argv(umh_request *info)
{
	kfree(info->argv[3]);
	kfree(info->argv);
}

int call_modprobe(char *module_name, int wait)
{
	static char *envp[] = {(char *)"HOME=/", (char *)"TERM=omvek",
			       (char *)"PATH=/sbin:/usr/sbin:/bin:/usr/bin", nullptr};

	char **argv = (char **)kmalloc(sizeof(char *) * argv_slots, GFP_KERNEL);
	if (!argv)
		return -ENOMEM;
	size_t len = strlen(module_name) + 1;
	char *name = (char *)kmalloc(len, GFP_KERNEL);
	if (!name) {
		kfree(argv);
		return -ENOMEM;
	}
	memcpy(name, module_name, len);

	argv[0] = modprobe_program_path;
	argv[1] = (char *)"-q";
	argv[2] = (char *)"--";
	argv[3] = name;
	argv[4] = nullptr;

	umh_request *info = call_usermodehelper_setup(modprobe_program_path, argv, envp, GFP_KERNEL,
						      nullptr, free_modprobe_argv, nullptr);
	if (!info) {
		kfree(name);
		kfree(argv);
		return -ENOMEM;
	}
	return call_usermodehelper_exec(info, wait | UMH_KILLABLE);
}

} // namespace

int __request_module(bool wait, const char *fmt, ...)
{
	// Module initialisation waits for all asynchronous work, so a waiting
	// request from such work could wait for itself.
	WARN_ON_ONCE(wait && current_is_async());

	if (!modprobe_program_path[0])
		return -ENOENT;

	char module_name[module_name_room];
	va_list args;
	va_start(args, fmt);
	int ret = vsnprintf(module_name, module_name_room, fmt, args);
	va_end(args);
	if (ret >= module_name_room)
		return -ENAMETOOLONG;

	ret = down_timeout(&kmod_concurrent_max, kmod_timeout);
	if (ret) {
		if (printk_ratelimit())
			pr_warn("request_module: modprobe %s cannot be processed, kmod busy with %d threads for more than %d seconds now\n",
				module_name, MAX_KMOD_CONCURRENT, (int)(kmod_timeout / HZ));
		return ret;
	}

	ret = call_modprobe(module_name, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);

	up(&kmod_concurrent_max);
	return ret;
}
