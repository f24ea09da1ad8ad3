// Character devices: regions of device numbers reserved by drivers, and the
// cdev records that serve them.
#pragma once

#include <omvek/kobject.h>

#include <omvek/kdev_t.h>
#include <omvek/list.h>
#include <omvek/refcount.h>
#include <omvek/types.h>

struct file;
struct file_ops_table;
struct inode;
struct module;
struct seq_file;

constexpr unsigned int CHRDEV_MAJOR_MAX = 512;
// Dynamic majors: 254 down to 234, then 511 down to 384.
constexpr unsigned int CHRDEV_MAJOR_DYN_END = 234;
constexpr unsigned int CHRDEV_MAJOR_DYN_EXT_START = 511;
constexpr unsigned int CHRDEV_MAJOR_DYN_EXT_END = 384;

struct cdev {
	kobject kobj;	// count, name, release and the parent held while added
	module *owner_module;
	const file_ops_table *driver_ops;
	list_head inodes;	// inodes whose special points here, under the cdev lock
	u32 first_dev;
	unsigned int dev_count;
};

[[nodiscard]] int register_chrdev_region(u32 from, unsigned int count, const char *name);
[[nodiscard]] int alloc_chrdev_region(u32 *dev, unsigned int baseminor, unsigned int count, const char *name);
void unregister_chrdev_region(u32 from, unsigned int count);
[[nodiscard]] int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
				    const char *name, const file_ops_table *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);

void cdev_init(cdev *p, const file_ops_table *fops);
cdev *cdev_alloc(void);
[[nodiscard]] int cdev_add(cdev *p, u32 dev, unsigned int count);
void cdev_del(cdev *p);
void cdev_put(cdev *p);
void cd_forget(inode *ino);

int chrdev_open(inode *ino, file *filp);
void chrdev_show(seq_file *f, unsigned int major);
void *base_probe(u32 dev, int *index, void *data);

// The operations every character-device inode starts with.
extern const file_ops_table def_chr_fops;

void chrdev_init(void);
