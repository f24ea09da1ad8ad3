// Uevents: the KEY=value environment of an object's event, its sequence
// number, delivery to the user-mode helper, and synthetic events written
// to "uevent" files.
#include <omvek/kobject.h>

#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/mutex.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/umh.h>
#include <omvek/uuid.h>

u64 uevent_seqnum;
char uevent_helper[UEVENT_HELPER_PATH_LEN] = "/sbin/hotplug";

namespace {

// Held from taking a sequence number until that event's broadcast is done,
// so listeners see events in order.
DEFINE_MUTEX(uevent_sock_mutex);

const char *const kobject_actions[] = {
	[KOBJ_ADD] = "add",	    [KOBJ_REMOVE] = "remove", [KOBJ_CHANGE] = "change",
	[KOBJ_MOVE] = "move",	    [KOBJ_ONLINE] = "online", [KOBJ_OFFLINE] = "offline",
	[KOBJ_BIND] = "bind",	    [KOBJ_UNBIND] = "unbind",
};

// stand-in(net/netlink): the per-namespace kernel-uevent sockets; until
// netlink sockets exist nobody listens on group 1, so no message is built
// and the result is 0.
int kobject_uevent_net_broadcast(kobject *, kobj_uevent_env *, const char *, const char *) { return 0; }

void zap_modalias_env(kobj_uevent_env *env)
{
	static const char modalias_prefix[] = "MODALIAS=";
	for (int i = 0; i < env->envp_idx;) {
		if (strncmp(env->envp[i], modalias_prefix, sizeof(modalias_prefix) - 1)) {
			i++;
			continue;
		}
		size_t len = strlen(env->envp[i]) + 1;
		if (i != env->envp_idx - 1) {
			// Close up the buffer and the key list behind it.
			memmove(env->envp[i], env->envp[i + 1], env->buflen - (env->envp[i + 1] - env->buf));
			for (int j = i; j < env->envp_idx - 1; j++)
				env->envp[j] = env->envp[j + 1] - len;
		}
		env->envp_idx--;
		env->buflen -= (int)len;
	}
}

int init_uevent_argv(kobj_uevent_env *env, const char *subsystem)
{
	int buffer_size = (int)sizeof(env->buf) - env->buflen;
	int len = (int)strlcpy(&env->buf[env->buflen], subsystem, buffer_size);
	if (len >= buffer_size) {
		printk(KERN_WARNING "init_uevent_argv: buffer size of %d too small, needed %d\n", buffer_size, len);
		return -ENOMEM;
	}
	env->argv[0] = uevent_helper;
	env->argv[1] = &env->buf[env->buflen];
	env->argv[2] = nullptr;
	env->buflen += len + 1;
	return 0;
}

void cleanup_uevent_env(umh_request *info) { kfree(info->data); }

// Whether kobj is seen from the initial namespace of its tag type.
bool kobj_usermode_filter(kobject *kobj)
{
	const kobj_ns_type_operations *ops = kobj_ns_ops(kobj);
	if (ops) {
		const void *init_ns = ops->initial_ns ? ops->initial_ns() : nullptr;
		const void *ns = kobj->ktype->ns ? kobj->ktype->ns(kobj) : nullptr;
		return ns != init_ns;
	}
	return false;
}

} // namespace

u64 uevent_next_seqnum(void)
{
	mutex_guard g(&uevent_sock_mutex);
	return ++uevent_seqnum;
}

int add_uevent_var(kobj_uevent_env *env, const char *format, ...)
{
	if (env->envp_idx >= (int)ARRAY_SIZE(env->envp) - 1) {
		printk(KERN_WARNING "add_uevent_var: too many keys\n");
		return -ENOMEM;
	}
	va_list args;
	va_start(args, format);
	int len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - env->buflen, format, args);
	va_end(args);
	if (len >= (int)sizeof(env->buf) - env->buflen) {
		printk(KERN_WARNING "add_uevent_var: buffer size too small\n");
		// Leave the buffer as it was.
		env->buf[env->buflen] = 0;
		return -ENOMEM;
	}
	env->envp[env->envp_idx++] = &env->buf[env->buflen];
	env->buflen += len + 1;
	return 0;
}

int kobject_uevent_env(kobject *kobj, kobject_action action, char *envp_ext[])
{
	if (action == KOBJ_REMOVE)
		kobj->state_remove_uevent_sent = 1;

	kobject *top_kobj = kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	if (!top_kobj->kset)
		return -EINVAL;
	kset *k = top_kobj->kset;
	const kset_uevent_ops *uevent_ops = k->uevent_ops;

	if (kobj->uevent_suppress)
		return 0;
	if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kobj))
		return 0;
	const char *subsystem = uevent_ops && uevent_ops->name ? uevent_ops->name(kobj) : kobject_name(&k->kobj);
	if (!subsystem)
		return 0;

	kobj_uevent_env *env = (kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
	if (!env)
		return -ENOMEM;
	int retval;
	char *devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath) {
		retval = -ENOENT;
		goto exit;
	}
	retval = add_uevent_var(env, "ACTION=%s", kobject_actions[action]);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "DEVPATH=%s", devpath);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
	if (retval)
		goto exit;
	if (envp_ext) {
		for (int i = 0; envp_ext[i]; i++) {
			retval = add_uevent_var(env, "%s", envp_ext[i]);
			if (retval)
				goto exit;
		}
	}
	if (uevent_ops && uevent_ops->uevent) {
		retval = uevent_ops->uevent(kobj, env);
		if (retval)
			goto exit;
	}
	if (action == KOBJ_ADD)
		kobj->state_add_uevent_sent = 1;
	else if (action == KOBJ_UNBIND)
		zap_modalias_env(env);

	mutex_lock(&uevent_sock_mutex);
	retval = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)++uevent_seqnum);
	if (retval) {
		mutex_unlock(&uevent_sock_mutex);
		goto exit;
	}
	retval = kobject_uevent_net_broadcast(kobj, env, kobject_actions[action], devpath);
	mutex_unlock(&uevent_sock_mutex);

	if (uevent_helper[0] && !kobj_usermode_filter(kobj)) {
		retval = add_uevent_var(env, "HOME=/");
		if (retval)
			goto exit;
		retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
		if (retval)
			goto exit;
		retval = init_uevent_argv(env, subsystem);
		if (retval)
			goto exit;
		retval = -ENOMEM;
		umh_request *info = call_usermodehelper_setup(env->argv[0], env->argv, env->envp, GFP_KERNEL,
							      nullptr, cleanup_uevent_env, env);
		if (info) {
			retval = call_usermodehelper_exec(info, UMH_NO_WAIT);
			// The helper owns the environment now.
			env = nullptr;
		}
	}
exit:
	kfree(devpath);
	kfree(env);
	return retval;
}

int kobject_uevent(kobject *kobj, kobject_action action) { return kobject_uevent_env(kobj, action, nullptr); }

namespace {

int kobject_action_type(const char *buf, size_t count, kobject_action *type, const char **args)
{
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == 0))
		count--;
	if (!count)
		return -EINVAL;
	size_t count_first = 0;
	while (count_first < count && buf[count_first] != ' ')
		count_first++;
	if (count_first < count)
		*args = buf + count_first + 1;
	else
		*args = nullptr;
	for (int action = KOBJ_ADD; action <= KOBJ_UNBIND; action++) {
		const char *name = kobject_actions[action];
		if (strlen(name) == count_first && !strncmp(name, buf, count_first)) {
			*type = (kobject_action)action;
			return 0;
		}
	}
	return -EINVAL;
}

bool is_alnum_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int kobject_synth_uevent_args(kobj_uevent_env *env, const char *buf, size_t count)
{
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == 0))
		count--;
	if (!count || count < 36)
		return -EINVAL;
	char uuid[37];
	memcpy(uuid, buf, 36);
	uuid[36] = 0;
	if (!uuid_is_valid(uuid))
		return -EINVAL;
	if (add_uevent_var(env, "SYNTH_UUID=%.*s", 36, buf))
		return -ENOMEM;
	const char *p = buf + 36, *end = buf + count;
	while (p < end) {
		if (*p != ' ')
			return -EINVAL;
		p++;
		const char *key = p;
		while (p < end && is_alnum_char(*p))
			p++;
		int key_len = (int)(p - key);
		if (!key_len || p >= end || *p != '=')
			return -EINVAL;
		p++;
		const char *val = p;
		while (p < end && is_alnum_char(*p))
			p++;
		int val_len = (int)(p - val);
		if (!val_len)
			return -EINVAL;
		if (add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", key_len, key, val_len, val))
			return -ENOMEM;
	}
	return 0;
}

} // namespace

int kobject_synth_uevent(kobject *kobj, const char *buf, size_t count)
{
	const char *msg = nullptr;
	kobject_action action;
	const char *action_args;
	int r = kobject_action_type(buf, count, &action, &action_args);
	if (r) {
		msg = "unknown uevent action string";
		goto out;
	}
	if (!action_args) {
		char synth[] = "SYNTH_UUID=0";
		char *envp[] = {synth, nullptr};
		r = kobject_uevent_env(kobj, action, envp);
		goto out;
	}
	{
		kobj_uevent_env *env = (kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
		if (!env)
			return -ENOMEM;
		r = kobject_synth_uevent_args(env, action_args, count - (size_t)(action_args - buf));
		if (r == -EINVAL) {
			msg = "incorrect uevent action arguments";
		} else if (!r) {
			// The keys are copied again into the event's own environment.
			env->envp[env->envp_idx] = nullptr;
			r = kobject_uevent_env(kobj, action, env->envp);
		}
		kfree(env);
	}
out:
	if (r) {
		char *devpath = kobject_get_path(kobj, GFP_KERNEL);
		printk(KERN_WARNING "synth uevent: %s: %s\n", devpath ? devpath : "unknown device",
		       msg ? msg : "failed to send uevent");
		kfree(devpath);
	}
	return r;
}
