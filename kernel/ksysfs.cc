// /sys/kernel: the uevent counter and hotplug program, crash-kernel state, RCU
// update controls, and what user space asks about the kernel's build.
#include <omvek/ksysfs.h>
#include <omvek/crash_core.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/kobject.h>
#include <omvek/kstrtox.h>
#include <omvek/rcupdate.h>
#include <omvek/security.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/sysfs.h>
#include <asm/page_32.h>

namespace {

constexpr size_t page_bytes = PAGE_SIZE;
// The crash-dump information note: its header, the padded name
// "VMCOREINFO" and the text page, closed by an empty note header.
constexpr unsigned int vmcoreinfo_note_size = 12 + 12 + VMCOREINFO_BYTES + 12;
static_assert(vmcoreinfo_note_size == 4132);

ssize_t uevent_seqnum_show(char *buf)
{
	return scnprintf(buf, page_bytes, "%llu\n", (unsigned long long)READ_ONCE(uevent_seqnum));
}

ssize_t uevent_helper_show(char *buf)
{
	return scnprintf(buf, page_bytes, "%s\n", uevent_helper);
}

ssize_t uevent_helper_store(const char *buf, size_t count)
{
	if (count + 1 > UEVENT_HELPER_PATH_LEN)
		return -ENOENT;
	memcpy(uevent_helper, buf, count);
	uevent_helper[count] = 0;
	if (count && uevent_helper[count - 1] == '\n')
		uevent_helper[count - 1] = 0;
	return (ssize_t)count;
}

// stand-in(kernel): loading kernel images for switching and crash kernels;
// until then neither is ever loaded.
ssize_t kexec_loaded_show(char *buf) { return scnprintf(buf, page_bytes, "%d\n", 0); }
ssize_t kexec_crash_loaded_show(char *buf) { return scnprintf(buf, page_bytes, "%d\n", 0); }

ssize_t kexec_crash_size_show(char *buf)
{
	return scnprintf(buf, page_bytes, "%zd\n", (ssize_t)crash_get_memory_size());
}

ssize_t kexec_crash_size_store(const char *buf, size_t count)
{
	char text[24];
	size_t n = count < sizeof(text) - 1 ? count : sizeof(text) - 1;
	memcpy(text, buf, n);
	text[n] = 0;
	unsigned long size;
	if (kstrtoul(text, 0, &size))
		return -EINVAL;
	int err = crash_shrink_memory(size);
	return err ? err : (ssize_t)count;
}

ssize_t vmcoreinfo_show(char *buf)
{
	phys_addr_t addr = __pa(vmcoreinfo_data);
	return scnprintf(buf, page_bytes, "%pa %x\n", &addr, vmcoreinfo_note_size);
}

ssize_t fscaps_show(char *buf) { return scnprintf(buf, page_bytes, "%d\n", file_caps_enabled ? 1 : 0); }

ssize_t rcu_expedited_show(char *buf)
{
	return scnprintf(buf, page_bytes, "%d\n", READ_ONCE(rcu_expedited));
}

// An integer, as the attribute files take it: base 0, one trailing newline.
int parse_int(const char *buf, size_t count, int *val)
{
	char text[24];
	if (count > sizeof(text) - 1)
		return -EINVAL;
	memcpy(text, buf, count);
	text[count] = 0;
	return kstrtoint(text, 0, val) ? -EINVAL : 0;
}

ssize_t rcu_expedited_store(const char *buf, size_t count)
{
	int val;
	if (parse_int(buf, count, &val))
		return -EINVAL;
	WRITE_ONCE(rcu_expedited, val);
	return (ssize_t)count;
}

ssize_t rcu_normal_show(char *buf) { return scnprintf(buf, page_bytes, "%d\n", READ_ONCE(rcu_normal)); }

ssize_t rcu_normal_store(const char *buf, size_t count)
{
	int val;
	if (parse_int(buf, count, &val))
		return -EINVAL;
	WRITE_ONCE(rcu_normal, val);
	return (ssize_t)count;
}

ssize_t address_bits_show(char *buf)
{
	return scnprintf(buf, page_bytes, "%zu\n", sizeof(void *) * 8);
}

ssize_t cpu_byteorder_show(char *buf) { return scnprintf(buf, page_bytes, "%s\n", "little"); }

constexpr kernel_attribute kernel_attrs[] = {
	{"uevent_seqnum", 0444, uevent_seqnum_show, nullptr},
	{"uevent_helper", 0644, uevent_helper_show, uevent_helper_store},
	{"kexec_loaded", 0444, kexec_loaded_show, nullptr},
	{"kexec_crash_loaded", 0444, kexec_crash_loaded_show, nullptr},
	{"kexec_crash_size", 0644, kexec_crash_size_show, kexec_crash_size_store},
	{"vmcoreinfo", 0444, vmcoreinfo_show, nullptr},
	{"fscaps", 0444, fscaps_show, nullptr},
	{"rcu_expedited", 0644, rcu_expedited_show, rcu_expedited_store},
	{"rcu_normal", 0644, rcu_normal_show, rcu_normal_store},
	{"address_bits", 0444, address_bits_show, nullptr},
	{"cpu_byteorder", 0444, cpu_byteorder_show, nullptr},
};

} // namespace

const kernel_attribute *kernel_attribute_find(const char *name)
{
	for (const kernel_attribute &a : kernel_attrs)
		if (!strcmp(a.name, name))
			return &a;
	return nullptr;
}

// stand-in(kernel): the image is linked without its ELF note section, so
// the notes file is empty.
ssize_t kernel_notes_read(char *, loff_t, size_t)
{
	return 0;
}

// stand-in(kernel): the "crashkernel=" reservation; none is ever made, so
// the reserved size is 0 and only a shrink to 0 succeeds.
size_t crash_get_memory_size(void)
{
	return 0;
}

int crash_shrink_memory(unsigned long new_size)
{
	unsigned long old_size = crash_get_memory_size();
	new_size = (new_size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
	if (new_size == old_size)
		return 0;
	return -EINVAL;
}

kobject *kernel_kobj;

namespace {

// The kobject attributes forward to the table above, found by name.
ssize_t kernel_kobj_show(kobject *, kobj_attribute *attr, char *buf)
{
	const kernel_attribute *a = kernel_attribute_find(attr->attr.name);
	return a && a->show ? a->show(buf) : -EIO;
}

ssize_t kernel_kobj_store(kobject *, kobj_attribute *attr, const char *buf, size_t count)
{
	const kernel_attribute *a = kernel_attribute_find(attr->attr.name);
	return a && a->store ? a->store(buf, count) : -EIO;
}

constexpr size_t nr_kernel_attrs = sizeof(kernel_attrs) / sizeof(kernel_attrs[0]);

kobj_attribute kernel_kobj_attrs[nr_kernel_attrs];
attribute *kernel_attr_list[nr_kernel_attrs + 1];

ssize_t notes_read(file *, kobject *, bin_attribute *, char *buf, loff_t off, size_t count)
{
	return kernel_notes_read(buf, off, count);
}

bin_attribute notes_attr = {
	.attr = {.name = "notes", .mode = 0444},
	.read = notes_read,
};

const attribute_group kernel_attr_group = {
	.attrs = kernel_attr_list,
};

int __init ksysfs_init(void)
{
	for (size_t i = 0; i < nr_kernel_attrs; i++) {
		kobj_attribute &k = kernel_kobj_attrs[i];
		k.attr = {kernel_attrs[i].name, kernel_attrs[i].mode};
		k.show = kernel_kobj_show;
		k.store = kernel_attrs[i].store ? kernel_kobj_store : nullptr;
		kernel_attr_list[i] = &k.attr;
	}
	kernel_kobj = kobject_create_and_add("kernel", nullptr);
	if (!kernel_kobj)
		return -ENOMEM;
	int error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
	if (!error)
		error = sysfs_create_bin_file(kernel_kobj, &notes_attr);
	if (error) {
		sysfs_remove_group(kernel_kobj, &kernel_attr_group);
		kobject_put(kernel_kobj);
		kernel_kobj = nullptr;
	}
	return error;
}
core_initcall(ksysfs_init);

} // namespace
