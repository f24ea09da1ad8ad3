// Character device regions and the cdev records behind character-device
// nodes. A driver reserves minors under a major (fixed or dynamic), then
// adds a cdev for them to the device map; the first open of a node looks
// its number up there, keeps the cdev in the inode and takes the driver's
// operations.
#include <omvek/bug.h>
#include <omvek/cdev.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/kobj_map.h>
#include <omvek/module.h>
#include <omvek/mutex.h>
#include <omvek/panic.h>
#include <omvek/printk.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>

namespace {

constexpr unsigned int CHRDEV_HASH_SIZE = 255;

struct chrdev_region {
	chrdev_region *bucket_next;
	unsigned int region_major;
	unsigned int first_minor;
	int minor_count;
	char region_name[64];
	cdev *region_cdev;
};

DEFINE_MUTEX(chrdevs_lock);
chrdev_region *chrdevs[CHRDEV_HASH_SIZE];

// Guards every cdev's inode list and every inode's pointer to its cdev.
DEFINE_SPINLOCK(cdev_lock);

kobj_domain *cdev_map;

constexpr unsigned int major_to_index(unsigned int major) { return major % CHRDEV_HASH_SIZE; }

int find_dynamic_major(void)
{
	for (unsigned int i = 254; i >= CHRDEV_MAJOR_DYN_END; i--)
		if (!chrdevs[i])
			return (int)i;
	for (unsigned int i = CHRDEV_MAJOR_DYN_EXT_START; i >= CHRDEV_MAJOR_DYN_EXT_END; i--) {
		chrdev_region *cd = chrdevs[major_to_index(i)];
		while (cd && cd->region_major < i)
			cd = cd->bucket_next;
		if (!cd || cd->region_major != i)
			return (int)i;
	}
	return -EBUSY;
}

chrdev_region *__register_chrdev_region(unsigned int major, unsigned int baseminor, int minorct, const char *name)
{
	if (major >= CHRDEV_MAJOR_MAX) {
		pr_err("CHRDEV \"%s\" major requested (%u) is greater than the maximum (%u)\n", name, major,
		       CHRDEV_MAJOR_MAX - 1);
		return (chrdev_region *)ERR_PTR(-EINVAL);
	}
	if ((unsigned int)minorct > MINORMASK + 1 - baseminor) {
		pr_err("CHRDEV \"%s\" minor range requested (%u-%u) is out of range of maximum range (%u-%u) for a single major\n",
		       name, baseminor, baseminor + minorct - 1, 0, MINORMASK);
		return (chrdev_region *)ERR_PTR(-EINVAL);
	}
	chrdev_region *cd = (chrdev_region *)kzalloc(sizeof(*cd), GFP_KERNEL);
	if (!cd)
		return (chrdev_region *)ERR_PTR(-ENOMEM);

	mutex_guard g(&chrdevs_lock);
	if (major == 0) {
		int ret = find_dynamic_major();
		if (ret < 0) {
			pr_err("CHRDEV \"%s\" dynamic allocation region is full\n", name);
			kfree(cd);
			return (chrdev_region *)ERR_PTR(ret);
		}
		major = (unsigned int)ret;
	}
	chrdev_region **cp = &chrdevs[major_to_index(major)];
	for (chrdev_region *curr = *cp; curr; cp = &curr->bucket_next, curr = *cp) {
		if (curr->region_major < major)
			continue;
		if (curr->region_major > major)
			break;
		if (curr->first_minor + (unsigned int)curr->minor_count <= baseminor)
			continue;
		if (curr->first_minor >= baseminor + (unsigned int)minorct)
			break;
		kfree(cd);
		return (chrdev_region *)ERR_PTR(-EBUSY);
	}
	cd->region_major = major;
	cd->first_minor = baseminor;
	cd->minor_count = minorct;
	strscpy(cd->region_name, name, sizeof(cd->region_name));
	cd->bucket_next = *cp;
	*cp = cd;
	return cd;
}

chrdev_region *__unregister_chrdev_region(unsigned int major, unsigned int baseminor, int minorct)
{
	mutex_guard g(&chrdevs_lock);
	for (chrdev_region **cp = &chrdevs[major_to_index(major)]; *cp; cp = &(*cp)->bucket_next) {
		chrdev_region *cd = *cp;
		if (cd->region_major == major && cd->first_minor == baseminor && cd->minor_count == minorct) {
			*cp = cd->bucket_next;
			return cd;
		}
	}
	return nullptr;
}

// ---- cdev records ---------------------------------------------------------

void cdev_purge(cdev *p)
{
	spin_lock_guard g(&cdev_lock);
	while (!list_empty(&p->inodes)) {
		inode *ino = list_entry(p->inodes.next, inode, cdev_link);
		list_del_init(&ino->cdev_link);
		ino->special = nullptr;
	}
}

// Releases drop the parent that cdev_add took.
void cdev_default_release(kobject *kobj)
{
	cdev *p = container_of(kobj, cdev, kobj);
	kobject *parent = kobj->parent;
	cdev_purge(p);
	kobject_put(parent);
}

void cdev_dynamic_release(kobject *kobj)
{
	cdev *p = container_of(kobj, cdev, kobj);
	kobject *parent = kobj->parent;
	cdev_purge(p);
	kfree(p);
	kobject_put(parent);
}

const kobj_type ktype_cdev_default = {.release = cdev_default_release};
const kobj_type ktype_cdev_dynamic = {.release = cdev_dynamic_release};

// A reference on the cdev and its owner, unless either is going away.
cdev *cdev_get(cdev *p)
{
	module *owner = p->owner_module;
	if (owner && !try_module_get(owner))
		return nullptr;
	if (!kobject_get_unless_zero(&p->kobj)) {
		module_put(owner);
		return nullptr;
	}
	return p;
}

void *exact_match(u32, int *, void *data)
{
	cdev *p = (cdev *)data;
	return cdev_get(p) ? p : nullptr;
}

int exact_lock(u32, void *data)
{
	return cdev_get((cdev *)data) ? 0 : -1;
}

} // namespace

int register_chrdev_region(u32 from, unsigned int count, const char *name)
{
	u32 to = from + count;
	u32 n;
	for (n = from; n < to; n = MKDEV(MAJOR(n) + 1, 0)) {
		u32 next = MKDEV(MAJOR(n) + 1, 0);
		if (next > to)
			next = to;
		chrdev_region *cd = __register_chrdev_region(MAJOR(n), MINOR(n), (int)(next - n), name);
		if (IS_ERR(cd)) {
			to = n;
			for (n = from; n < to; n = next) {
				next = MKDEV(MAJOR(n) + 1, 0);
				kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), (int)(next - n)));
			}
			return (int)PTR_ERR(cd);
		}
	}
	return 0;
}

int alloc_chrdev_region(u32 *dev, unsigned int baseminor, unsigned int count, const char *name)
{
	chrdev_region *cd = __register_chrdev_region(0, baseminor, (int)count, name);
	if (IS_ERR(cd))
		return (int)PTR_ERR(cd);
	*dev = MKDEV(cd->region_major, cd->first_minor);
	return 0;
}

void unregister_chrdev_region(u32 from, unsigned int count)
{
	u32 to = from + count;
	for (u32 n = from, next; n < to; n = next) {
		next = MKDEV(MAJOR(n) + 1, 0);
		if (next > to)
			next = to;
		kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), (int)(next - n)));
	}
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
		      const file_ops_table *fops)
{
	chrdev_region *cd = __register_chrdev_region(major, baseminor, (int)count, name);
	if (IS_ERR(cd))
		return (int)PTR_ERR(cd);
	int err = -ENOMEM;
	cdev *p = cdev_alloc();
	if (p) {
		p->owner_module = fops->owner;
		p->driver_ops = fops;
		(void)kobject_set_name(&p->kobj, "%s", name);
		err = cdev_add(p, MKDEV(cd->region_major, baseminor), count);
		if (err)
			kobject_put(&p->kobj);
	}
	if (err) {
		kfree(__unregister_chrdev_region(cd->region_major, baseminor, (int)count));
		return err;
	}
	cd->region_cdev = p;
	return major ? 0 : (int)cd->region_major;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *)
{
	chrdev_region *cd = __unregister_chrdev_region(major, baseminor, (int)count);
	if (cd && cd->region_cdev)
		cdev_del(cd->region_cdev);
	kfree(cd);
}

void cdev_init(cdev *p, const file_ops_table *fops)
{
	*p = {};
	INIT_LIST_HEAD(&p->inodes);
	kobject_init(&p->kobj, &ktype_cdev_default);
	p->driver_ops = fops;
}

cdev *cdev_alloc(void)
{
	cdev *p = (cdev *)kzalloc(sizeof(*p), GFP_KERNEL);
	if (p) {
		INIT_LIST_HEAD(&p->inodes);
		kobject_init(&p->kobj, &ktype_cdev_dynamic);
	}
	return p;
}

int cdev_add(cdev *p, u32 dev, unsigned int count)
{
	p->first_dev = dev;
	p->dev_count = count;
	int err = -EBUSY;
	if (!WARN_ON(dev == 0))
		err = kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
	if (err)
		return err;
	kobject_get(p->kobj.parent);
	return 0;
}

void cdev_del(cdev *p)
{
	kobj_unmap(cdev_map, p->first_dev, p->dev_count);
	kobject_put(&p->kobj);
}

void cdev_put(cdev *p)
{
	if (!p)
		return;
	module *owner = p->owner_module;
	kobject_put(&p->kobj);
	module_put(owner);
}

void cd_forget(inode *ino)
{
	spin_lock_guard g(&cdev_lock);
	if (!ino->special)
		return;
	list_del_init(&ino->cdev_link);
	ino->special = nullptr;
	ino->mapping = &ino->data;
}

int chrdev_open(inode *ino, file *filp)
{
	cdev *p, *spare = nullptr;
	int ret = 0;

	spin_lock(&cdev_lock);
	p = (cdev *)ino->special;
	if (!p) {
		spin_unlock(&cdev_lock);
		int idx;
		cdev *found = (cdev *)kobj_lookup(cdev_map, ino->rdev, &idx);
		if (!found)
			return -ENXIO;
		spin_lock(&cdev_lock);
		// Another open may have attached one meanwhile.
		p = (cdev *)ino->special;
		if (!p) {
			ino->special = p = found;
			list_add(&ino->cdev_link, &p->inodes);
		} else {
			spare = found;
			if (!cdev_get(p))
				ret = -ENXIO;
		}
	} else if (!cdev_get(p)) {
		ret = -ENXIO;
	}
	spin_unlock(&cdev_lock);
	cdev_put(spare);
	if (ret)
		return ret;

	const file_ops_table *fops = p->driver_ops;
	if (!fops || (fops->owner && !try_module_get(fops->owner))) {
		cdev_put(p);
		return -ENXIO;
	}
	// The file now pins the driver's module instead of the placeholder's.
	if (filp->ops)
		module_put(filp->ops->owner);
	filp->ops = fops;
	if (fops->open) {
		ret = fops->open(ino, filp);
		if (ret) {
			cdev_put(p);
			return ret;
		}
	}
	return 0;
}

void chrdev_show(seq_file *f, unsigned int major)
{
	mutex_guard g(&chrdevs_lock);
	for (chrdev_region *cd = chrdevs[major_to_index(major)]; cd; cd = cd->bucket_next)
		if (cd->region_major == major)
			seq_printf(f, "%3d %s\n", cd->region_major, cd->region_name);
}

// stand-in(kernel/modules): the module loader is asked for
// "char-major-<major>-<minor>" and then "char-major-<major>" once it can
// load modules; until then no driver arrives this way.
void *base_probe(u32, int *, void *)
{
	return nullptr;
}

const file_ops_table def_chr_fops = {
	.llseek = noop_llseek,
	.open = chrdev_open,
};

void __init chrdev_init(void)
{
	cdev_map = kobj_map_init(base_probe, &chrdevs_lock);
	if (!cdev_map)
		panic("chrdev_init: no memory for the device map");
}
