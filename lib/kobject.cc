// kobjects and ksets: naming, paths, adding to the hierarchy with a sysfs
// directory, reference counting with release in a fixed order, rename and
// move, kset membership, and the registry of namespace types.
#include <omvek/kobject.h>

#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/kernfs.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/sysfs.h>

namespace {

DEFINE_SPINLOCK(kobj_ns_type_lock);
const kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES];

ssize_t kobj_attr_show(kobject *kobj, attribute *attr, char *buf)
{
	kobj_attribute *kattr = container_of(attr, kobj_attribute, attr);
	return kattr->show ? kattr->show(kobj, kattr, buf) : -EIO;
}

ssize_t kobj_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
	kobj_attribute *kattr = container_of(attr, kobj_attribute, attr);
	return kattr->store ? kattr->store(kobj, kattr, buf, count) : -EIO;
}

void dynamic_kobj_release(kobject *kobj) { kfree(kobj); }

void kset_release(kobject *kobj) { kfree(container_of(kobj, kset, kobj)); }

void kset_get_ownership(const kobject *kobj, u32 *uid, u32 *gid)
{
	if (kobj->parent)
		kobject_get_ownership(kobj->parent, uid, gid);
}

void kobject_init_internal(kobject *kobj)
{
	refcount_set(&kobj->kref, 1);
	INIT_LIST_HEAD(&kobj->entry);
	kobj->state_in_sysfs = 0;
	kobj->state_add_uevent_sent = 0;
	kobj->state_remove_uevent_sent = 0;
	kobj->state_initialized = 1;
}

void kobj_kset_join(kobject *kobj)
{
	if (!kobj->kset)
		return;
	kobject_get(&kobj->kset->kobj);
	spin_lock(&kobj->kset->list_lock);
	list_add_tail(&kobj->entry, &kobj->kset->list);
	spin_unlock(&kobj->kset->list_lock);
}

void kobj_kset_leave(kobject *kobj)
{
	if (!kobj->kset)
		return;
	spin_lock(&kobj->kset->list_lock);
	list_del_init(&kobj->entry);
	spin_unlock(&kobj->kset->list_lock);
	kobject_put(&kobj->kset->kobj);
}

int create_dir(kobject *kobj)
{
	const kobj_type *ktype = kobj->ktype;
	int error = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
	if (error)
		return error;
	if (ktype) {
		error = sysfs_create_groups(kobj, ktype->default_groups);
		if (error) {
			sysfs_remove_dir(kobj);
			return error;
		}
	}
	// The directory node outlives the link the object keeps to it.
	kernfs_get(kobj->sd);
	const kobj_ns_type_operations *ops = kobj_child_ns_ops(kobj);
	if (ops) {
		BUG_ON(ops->type <= KOBJ_NS_TYPE_NONE || ops->type >= KOBJ_NS_TYPES);
		BUG_ON(!kobj_ns_type_registered(ops->type));
		kobj->sd->flags |= KERNFS_NS;
	}
	return 0;
}

int kobject_add_internal(kobject *kobj)
{
	if (!kobj)
		return -ENOENT;
	if (!kobj->name || !kobj->name[0]) {
		WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
		return -EINVAL;
	}
	kobject *parent = kobject_get(kobj->parent);
	if (kobj->kset) {
		if (!parent)
			parent = kobject_get(&kobj->kset->kobj);
		kobj_kset_join(kobj);
		kobj->parent = parent;
	}
	int error = create_dir(kobj);
	if (error) {
		kobj_kset_leave(kobj);
		kobject_put(parent);
		kobj->parent = nullptr;
		if (error == -EEXIST)
			printk(KERN_ERR "kobject: %s failed for %s with -EEXIST, don't try to register things "
					"with the same name in the same directory.\n",
			       "kobject_add_internal", kobject_name(kobj));
		else
			printk(KERN_ERR "kobject: %s failed for %s (error: %d parent: %s)\n", "kobject_add_internal",
			       kobject_name(kobj), error, parent ? kobject_name(parent) : "'none'");
		return error;
	}
	kobj->state_in_sysfs = 1;
	return 0;
}

int kobject_add_varg(kobject *kobj, kobject *parent, const char *fmt, va_list vargs)
{
	int retval = kobject_set_name_vargs(kobj, fmt, vargs);
	if (retval) {
		printk(KERN_ERR "kobject: can not set name properly!\n");
		return retval;
	}
	kobj->parent = parent;
	return kobject_add_internal(kobj);
}

void __kobject_del(kobject *kobj)
{
	kernfs_node *sd = kobj->sd;
	const kobj_type *ktype = kobj->ktype;
	if (ktype)
		sysfs_remove_groups(kobj, ktype->default_groups);
	// An object that announced itself also announces its going.
	if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent)
		(void)kobject_uevent(kobj, KOBJ_REMOVE);
	sysfs_remove_dir(kobj);
	kernfs_put(sd);
	kobj->state_in_sysfs = 0;
	kobj_kset_leave(kobj);
	kobj->parent = nullptr;
}

void kobject_cleanup(kobject *kobj)
{
	const kobj_type *t = kobj->ktype;
	const char *name = kobj->name;
	kobject *parent = kobj->parent;
	bool drop_parent = false;
	if (kobj->state_in_sysfs) {
		__kobject_del(kobj);
		drop_parent = true;
	}
	if (t && t->release)
		t->release(kobj);
	kfree_const(name);
	if (drop_parent)
		kobject_put(parent);
}

void kobject_init_dump(kobject *kobj, const char *err)
{
	printk(KERN_ERR "kobject: kobject (%p): %s\n", kobj, err);
	dump_stack_lvl(KERN_ERR);
}

// Length of the path of kobj, or 0 when a name is missing.
size_t get_kobj_path_length(const kobject *kobj)
{
	size_t length = 1;
	const kobject *parent = kobj;
	do {
		if (!kobject_name(parent))
			return 0;
		length += strlen(kobject_name(parent)) + 1;
		parent = parent->parent;
	} while (parent);
	return length;
}

// Fills the path from the end; false when the names grew meanwhile.
bool fill_kobj_path(const kobject *kobj, char *path, size_t length)
{
	long pos = (long)length - 1;
	for (const kobject *parent = kobj; parent; parent = parent->parent) {
		long cur = (long)strlen(kobject_name(parent));
		pos -= cur;
		if (pos <= 0)
			return false;
		memcpy(path + pos, kobject_name(parent), cur);
		path[--pos] = '/';
	}
	return true;
}

const kobj_type kset_ktype = {
	.release = kset_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.get_ownership = kset_get_ownership,
};

} // namespace

const sysfs_ops kobj_sysfs_ops = {
	.show = kobj_attr_show,
	.store = kobj_attr_store,
};

const kobj_type dynamic_kobj_ktype = {
	.release = dynamic_kobj_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

void kobject_init(kobject *kobj, const kobj_type *ktype)
{
	const char *err;
	if (!kobj) {
		err = "invalid kobject pointer!";
		goto error;
	}
	if (!ktype) {
		err = "must have a ktype to be initialized properly!\n";
		goto error;
	}
	if (kobj->state_initialized) {
		printk(KERN_ERR "kobject: kobject (%p): tried to init an initialized object, something is "
				"seriously wrong.\n",
		       kobj);
		dump_stack_lvl(KERN_ERR);
	}
	kobject_init_internal(kobj);
	kobj->ktype = ktype;
	return;
error:
	kobject_init_dump(kobj, err);
}

int kobject_set_name_vargs(kobject *kobj, const char *fmt, va_list vargs)
{
	if (kobj->name && !fmt)
		return 0;
	const char *s = kvasprintf_const(GFP_KERNEL, fmt, vargs);
	if (!s)
		return -ENOMEM;
	// A "/" would split the sysfs path: store it as "!".
	if (strchr(s, '/')) {
		char *t = kstrdup(s, GFP_KERNEL);
		kfree_const(s);
		if (!t)
			return -ENOMEM;
		for (char *p = t; (p = strchr(p, '/'));)
			*p = '!';
		s = t;
	}
	kfree_const(kobj->name);
	kobj->name = s;
	return 0;
}

int kobject_set_name(kobject *kobj, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	int retval = kobject_set_name_vargs(kobj, fmt, vargs);
	va_end(vargs);
	return retval;
}

int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...)
{
	if (!kobj)
		return -EINVAL;
	if (!kobj->state_initialized) {
		printk(KERN_ERR "kobject: kobject '%s' (%p): tried to add an uninitialized object, something is "
				"seriously wrong.\n",
		       kobject_name(kobj), kobj);
		dump_stack_lvl(KERN_ERR);
		return -EINVAL;
	}
	va_list args;
	va_start(args, fmt);
	int retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}

int kobject_init_and_add(kobject *kobj, const kobj_type *ktype, kobject *parent, const char *fmt, ...)
{
	kobject_init(kobj, ktype);
	va_list args;
	va_start(args, fmt);
	int retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}

kobject *kobject_create_and_add(const char *name, kobject *parent)
{
	kobject *kobj = (kobject *)kzalloc(sizeof(*kobj), GFP_KERNEL);
	if (!kobj)
		return nullptr;
	kobject_init(kobj, &dynamic_kobj_ktype);
	int retval = kobject_add(kobj, parent, "%s", name);
	if (retval) {
		printk(KERN_WARNING "kobject: %s: kobject_add error: %d\n", "kobject_create_and_add", retval);
		kobject_put(kobj);
		return nullptr;
	}
	return kobj;
}

char *kobject_get_path(const kobject *kobj, gfp_t gfp)
{
	for (;;) {
		size_t len = get_kobj_path_length(kobj);
		if (len == 0)
			return nullptr;
		char *path = (char *)kzalloc(len, gfp);
		if (!path)
			return nullptr;
		if (fill_kobj_path(kobj, path, len))
			return path;
		kfree(path);
	}
}

kobject *kobject_get(kobject *kobj)
{
	if (kobj) {
		if (!kobj->state_initialized)
			WARN(1, KERN_WARNING "kobject: '%s' (%p): is not initialized, yet kobject_get() is being "
					     "called.\n",
			     kobject_name(kobj), kobj);
		refcount_inc(&kobj->kref);
	}
	return kobj;
}

kobject *kobject_get_unless_zero(kobject *kobj)
{
	if (!kobj)
		return nullptr;
	return refcount_inc_not_zero(&kobj->kref) ? kobj : nullptr;
}

void kobject_put(kobject *kobj)
{
	if (!kobj)
		return;
	if (!kobj->state_initialized)
		WARN(1, KERN_WARNING "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
		     kobject_name(kobj), kobj);
	if (refcount_dec_and_test(&kobj->kref))
		kobject_cleanup(kobj);
}

void kobject_del(kobject *kobj)
{
	if (!kobj)
		return;
	kobject *parent = kobj->parent;
	__kobject_del(kobj);
	kobject_put(parent);
}

int kobject_rename(kobject *kobj, const char *new_name)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	if (!kobj->parent) {
		kobject_put(kobj);
		return -EINVAL;
	}
	int error = -ENOMEM;
	char *devpath = kobject_get_path(kobj, GFP_KERNEL);
	char *devpath_string = nullptr;
	const char *name = nullptr;
	if (!devpath)
		goto out;
	devpath_string = (char *)kmalloc(strlen(devpath) + 15, GFP_KERNEL);
	if (!devpath_string)
		goto out;
	sprintf(devpath_string, "DEVPATH_OLD=%s", devpath);
	name = kstrdup_const(new_name, GFP_KERNEL);
	if (!name)
		goto out;
	error = sysfs_rename_dir_ns(kobj, new_name, kobject_namespace(kobj));
	if (error)
		goto out;
	{
		const char *old = kobj->name;
		kobj->name = name;
		name = old;
		char *envp[2] = {devpath_string, nullptr};
		(void)kobject_uevent_env(kobj, KOBJ_MOVE, envp);
	}
out:
	kfree_const(name);
	kfree(devpath_string);
	kfree(devpath);
	kobject_put(kobj);
	return error;
}

int kobject_move(kobject *kobj, kobject *new_parent)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	new_parent = kobject_get(new_parent);
	if (!new_parent && kobj->kset)
		new_parent = kobject_get(&kobj->kset->kobj);
	int error = -ENOMEM;
	char *devpath = kobject_get_path(kobj, GFP_KERNEL);
	char *devpath_string = nullptr;
	if (!devpath)
		goto out;
	devpath_string = (char *)kmalloc(strlen(devpath) + 15, GFP_KERNEL);
	if (!devpath_string)
		goto out;
	sprintf(devpath_string, "DEVPATH_OLD=%s", devpath);
	error = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
	if (error)
		goto out;
	{
		kobject *old_parent = kobj->parent;
		kobj->parent = new_parent;
		new_parent = old_parent;
		char *envp[2] = {devpath_string, nullptr};
		(void)kobject_uevent_env(kobj, KOBJ_MOVE, envp);
	}
out:
	kobject_put(new_parent);
	kobject_put(kobj);
	kfree(devpath_string);
	kfree(devpath);
	return error;
}

const void *kobject_namespace(const kobject *kobj)
{
	const kobj_ns_type_operations *ns_ops = kobj_ns_ops(kobj);
	if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE)
		return nullptr;
	return kobj->ktype->ns(kobj);
}

void kobject_get_ownership(const kobject *kobj, u32 *uid, u32 *gid)
{
	*uid = 0;
	*gid = 0;
	if (kobj->ktype && kobj->ktype->get_ownership)
		kobj->ktype->get_ownership(kobj, uid, gid);
}

void kset_init(kset *k)
{
	kobject_init_internal(&k->kobj);
	INIT_LIST_HEAD(&k->list);
	spin_lock_init(&k->list_lock);
}

int kset_register(kset *k)
{
	if (!k)
		return -EINVAL;
	if (!k->kobj.ktype) {
		printk(KERN_ERR "kobject: must have a ktype to be initialized properly!\n");
		return -EINVAL;
	}
	kset_init(k);
	int err = kobject_add_internal(&k->kobj);
	if (err) {
		kfree_const(k->kobj.name);
		k->kobj.name = nullptr;
		return err;
	}
	(void)kobject_uevent(&k->kobj, KOBJ_ADD);
	return 0;
}

void kset_unregister(kset *k)
{
	if (!k)
		return;
	kobject_del(&k->kobj);
	kobject_put(&k->kobj);
}

kset *kset_create_and_add(const char *name, const kset_uevent_ops *uevent_ops, kobject *parent_kobj)
{
	kset *k = (kset *)kzalloc(sizeof(*k), GFP_KERNEL);
	if (!k)
		return nullptr;
	if (kobject_set_name(&k->kobj, "%s", name)) {
		kfree(k);
		return nullptr;
	}
	k->uevent_ops = uevent_ops;
	k->kobj.parent = parent_kobj;
	k->kobj.ktype = &kset_ktype;
	k->kobj.kset = nullptr;
	if (kset_register(k)) {
		kfree_const(k->kobj.name);
		kfree(k);
		return nullptr;
	}
	return k;
}

kobject *kset_find_obj(kset *k, const char *name)
{
	kobject *ret = nullptr;
	spin_lock(&k->list_lock);
	list_head *pos;
	list_for_each(pos, &k->list) {
		kobject *kobj = container_of(pos, kobject, entry);
		if (kobject_name(kobj) && !strcmp(kobject_name(kobj), name)) {
			ret = kobject_get_unless_zero(kobj);
			break;
		}
	}
	spin_unlock(&k->list_lock);
	return ret;
}

int kobj_ns_type_register(const kobj_ns_type_operations *ops)
{
	spin_lock_guard g(&kobj_ns_type_lock);
	if (ops->type != KOBJ_NS_TYPE_NET)
		return -EINVAL;
	if (kobj_ns_ops_tbl[ops->type])
		return -EBUSY;
	kobj_ns_ops_tbl[ops->type] = ops;
	return 0;
}

bool kobj_ns_type_registered(kobj_ns_type type)
{
	spin_lock_guard g(&kobj_ns_type_lock);
	return type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES && kobj_ns_ops_tbl[type];
}

const kobj_ns_type_operations *kobj_child_ns_ops(const kobject *parent)
{
	if (parent && parent->ktype && parent->ktype->child_ns_type)
		return parent->ktype->child_ns_type(parent);
	return nullptr;
}

const kobj_ns_type_operations *kobj_ns_ops(const kobject *kobj) { return kobj_child_ns_ops(kobj->parent); }

bool kobj_ns_current_may_mount(kobj_ns_type type)
{
	spin_lock_guard g(&kobj_ns_type_lock);
	if (type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES && kobj_ns_ops_tbl[type])
		return kobj_ns_ops_tbl[type]->current_may_mount();
	return true;
}

void *kobj_ns_grab_current(kobj_ns_type type)
{
	spin_lock_guard g(&kobj_ns_type_lock);
	if (type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES && kobj_ns_ops_tbl[type])
		return kobj_ns_ops_tbl[type]->grab_current_ns();
	return nullptr;
}

const void *kobj_ns_netlink(kobj_ns_type type, sock *sk)
{
	spin_lock_guard g(&kobj_ns_type_lock);
	if (type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES && kobj_ns_ops_tbl[type])
		return kobj_ns_ops_tbl[type]->netlink_ns(sk);
	return nullptr;
}

const void *kobj_ns_initial(kobj_ns_type type)
{
	spin_lock_guard g(&kobj_ns_type_lock);
	if (type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES && kobj_ns_ops_tbl[type])
		return kobj_ns_ops_tbl[type]->initial_ns();
	return nullptr;
}

void kobj_ns_drop(kobj_ns_type type, void *ns)
{
	spin_lock_guard g(&kobj_ns_type_lock);
	if (type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES && kobj_ns_ops_tbl[type] &&
	    kobj_ns_ops_tbl[type]->drop_ns)
		kobj_ns_ops_tbl[type]->drop_ns(ns);
}
