// Unpacking the initial RAM file system at start-up: the built-in archive
// (/dev, /dev/console, /root) first, then the boot loader's initrd, as one
// asynchronous job that runs while the other initcalls go on.
#include <omvek/async.h>
#include <omvek/crc32.h>
#include <omvek/export.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/init.h>
#include <omvek/init_syscalls.h>
#include <omvek/initrd.h>
#include <omvek/kstrtox.h>
#include <omvek/mm.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/test_hooks.h>
#include <omvek/vmalloc.h>
#include <asm/pgtable.h>

unsigned long phys_initrd_start;
unsigned long phys_initrd_size;

// The cookie of the unpacking job; 0 until it has been scheduled.
u64 initramfs_unpack_handle;
static ASYNC_DOMAIN_EXCLUSIVE(initramfs_domain);

static bool initramfs_async = true;
static int __init initramfs_async_setup(char *str)
{
	return kstrtobool(str, &initramfs_async) == 0;
}
__setup("initramfs_async=", initramfs_async_setup);

// ---- The built-in archive, made by the compiler ---------------------------

namespace {

struct builtin_member {
	const char *name;
	u32 mode;
	u32 rdev_major, rdev_minor;
};

constexpr builtin_member builtin_members[] = {
	{"dev", S_IFDIR | 0755, 0, 0},
	{"dev/console", S_IFCHR | 0600, 5, 1},
	{"root", S_IFDIR | 0700, 0, 0},
	{"TRAILER!!!", 0, 0, 0},
};

constexpr unsigned long cstr_len(const char *s)
{
	unsigned long n = 0;
	while (s[n])
		n++;
	return n;
}

constexpr unsigned long align4(unsigned long n) { return (n + 3) & ~3ul; }

constexpr unsigned long builtin_size()
{
	unsigned long n = 0;
	for (const builtin_member &m : builtin_members)
		n = align4(n + 110 + cstr_len(m.name) + 1);
	return n;
}

struct builtin_archive {
	u8 bytes[builtin_size()];
};

constexpr void put_hex8(u8 *p, u32 v)
{
	for (int i = 7; i >= 0; i--) {
		const u32 d = v & 15;
		p[i] = (u8)(d < 10 ? '0' + d : 'a' + d - 10);
		v >>= 4;
	}
}

constexpr builtin_archive make_builtin_archive()
{
	builtin_archive a{};
	unsigned long pos = 0;
	u32 ino = 1;
	for (const builtin_member &m : builtin_members) {
		u8 *h = a.bytes + pos;
		const char magic[] = "070701";
		for (int i = 0; i < 6; i++)
			h[i] = (u8)magic[i];
		const unsigned long name_len = cstr_len(m.name) + 1;
		const u32 fields[13] = {m.mode ? ino++ : 0, m.mode, 0, 0, S_ISDIR(m.mode) ? 2u : 1u, 0, 0, 0, 0,
					m.rdev_major, m.rdev_minor, (u32)name_len, 0};
		for (int i = 0; i < 13; i++)
			put_hex8(h + 6 + i * 8, fields[i]);
		for (unsigned long i = 0; i < name_len; i++)
			h[110 + i] = (u8)m.name[i];	// the terminating zero included
		pos = align4(pos + 110 + name_len);
	}
	return a;
}

constexpr builtin_archive builtin_initramfs = make_builtin_archive();
static_assert(builtin_initramfs.bytes[0] == '0' && builtin_initramfs.bytes[5] == '1');

// ---- The unpacker's calls into the file system ----------------------------

int op_mkdir(const char *path, umode_t mode) { return init_mkdir(path, mode); }

int op_mknod(const char *path, umode_t mode, u32 major, u32 minor)
{
	return init_mknod(path, mode, major, minor);
}

int op_symlink(const char *target, const char *path) { return init_symlink(target, path); }
int op_link(const char *oldpath, const char *path) { return init_link(oldpath, path); }
int op_unlink(const char *path) { return init_unlink(path); }
int op_rmdir(const char *path) { return init_rmdir(path); }
int op_lstat_mode(const char *path, umode_t *mode) { return init_lstat_mode(path, mode); }
int op_lchown(const char *path, uid_t uid, gid_t gid) { return init_lchown(path, uid, gid); }
int op_chmod(const char *path, umode_t mode) { return init_chmod(path, mode); }

int op_set_mtime(const char *path, s64 mtime)
{
	timespec64 t[2] = {{mtime, 0}, {mtime, 0}};
	return init_utimes(path, t);
}

void *op_create(const char *path, umode_t mode, bool truncate, int *error)
{
	return init_open_write(path, mode, truncate, error);
}

long op_write(void *f, const void *buf, unsigned long len, u64 pos) { return init_write((file *)f, buf, len, pos); }
void op_close(void *f) { init_close((file *)f); }

} // namespace

const initramfs_ops rootfs_initramfs_ops = {
	op_mkdir, op_mknod, op_symlink, op_link, op_unlink, op_rmdir, op_lstat_mode,
	op_lchown, op_chmod, op_set_mtime, op_create, op_write, op_close,
};

#ifdef OMVEK_TEST_HOOKS
u32 initrd_crc_before_free;
#endif

namespace {

// The initrd where the kernel can read it: in the direct map when it lies
// in low memory, otherwise mapped page by page.
const u8 *map_initrd(bool *vmapped)
{
	const unsigned long first = phys_initrd_start >> PAGE_SHIFT;
	const unsigned long last = (phys_initrd_start + phys_initrd_size - 1) >> PAGE_SHIFT;
	*vmapped = false;
	if (last < max_low_pfn)
		return (const u8 *)__va(phys_initrd_start);
	const unsigned int count = (unsigned int)(last - first + 1);
	page **pages = (page **)kvmalloc(count * sizeof(*pages), GFP_KERNEL);
	if (!pages)
		return nullptr;
	for (unsigned int i = 0; i < count; i++)
		pages[i] = pfn_to_page(first + i);
	u8 *base = (u8 *)vmap(pages, count, VM_MAP, __PAGE_KERNEL & ~(pteval_t)_PAGE_RW);
	kvfree(pages);
	if (!base)
		return nullptr;
	*vmapped = true;
	return base + (phys_initrd_start & ~PAGE_MASK);
}

// The initrd's pages go back to the allocator once unpacked.
void free_initrd_mem(void)
{
	const unsigned long first = phys_initrd_start >> PAGE_SHIFT;
	const unsigned long end = (phys_initrd_start + phys_initrd_size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long pages = 0;
	for (unsigned long pfn = first; pfn < end; pfn++, pages++) {
		if (pfn < max_low_pfn)
			(void)free_reserved_area(__va(pfn << PAGE_SHIFT), __va((pfn + 1) << PAGE_SHIFT), -1, nullptr);
		else
			free_highmem_page(pfn_to_page(pfn));
	}
	pr_info("Freeing initrd memory: %luK\n", pages << (PAGE_SHIFT - 10));
}

void __init do_populate_rootfs_images(void)
{
	const char *err = unpack_to_rootfs(&rootfs_initramfs_ops, builtin_initramfs.bytes, sizeof(builtin_initramfs.bytes));
	if (err)
		panic("%s", err);
	if (!phys_initrd_start || !phys_initrd_size)
		return;
	pr_info("Trying to unpack rootfs image as initramfs...\n");
	bool vmapped;
	const u8 *image = map_initrd(&vmapped);
	if (!image) {
		pr_emerg("Initramfs unpacking failed: %s\n", "can't map the initrd");
		return;
	}
	if constexpr (test_hooks)
		initrd_crc_before_free = crc32_le(~0u, image, phys_initrd_size) ^ ~0u;
	err = unpack_to_rootfs(&rootfs_initramfs_ops, image, phys_initrd_size);
	if (err)
		pr_emerg("Initramfs unpacking failed: %s\n", err);
	if (vmapped)
		vunmap((void *)((unsigned long)image & PAGE_MASK));
	free_initrd_mem();
	phys_initrd_start = phys_initrd_size = 0;
}

void __init do_populate_rootfs(void *, async_cookie_t)
{
	do_populate_rootfs_images();
	// The unpacked files were closed from this kernel thread, so their
	// releases wait on the workqueue; end them (and their write access)
	// before the first program runs.
	flush_delayed_fput();
}

} // namespace

void wait_for_initramfs(void)
{
	if (!initramfs_unpack_handle) {
		pr_warn_once("wait_for_initramfs() called before rootfs_initcalls\n");
		return;
	}
	async_synchronize_cookie_domain(initramfs_unpack_handle + 1, &initramfs_domain);
}
EXPORT_SYMBOL_GPL(wait_for_initramfs);

static int __init populate_rootfs(void)
{
	initramfs_unpack_handle = async_schedule_domain(do_populate_rootfs, nullptr, &initramfs_domain);
	if (!initramfs_async)
		wait_for_initramfs();
	return 0;
}
rootfs_initcall(populate_rootfs);
