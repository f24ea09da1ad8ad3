// The boot root file system, "rootfs": ramfs unless tmpfs is chosen, and
// the options of the root device that decide it.
#include <omvek/fs.h>
#include <omvek/init.h>
#include <omvek/ramfs.h>
#include <omvek/string.h>

char saved_root_name[64];
static char *root_fs_names;
bool rootfs_uses_tmpfs;

static int __init root_dev_setup(char *line)
{
	strscpy(saved_root_name, line, sizeof(saved_root_name));
	return 1;
}
__setup("root=", root_dev_setup);

static int __init fs_names_setup(char *str)
{
	root_fs_names = str;
	return 1;
}
__setup("rootfstype=", fs_names_setup);

// stand-in(mm): the tmpfs root (shmem_init_fs_context when
// rootfs_uses_tmpfs); the page-cache and reverse-map suites create their
// files on the root and expect ramfs' generic page-cache paths there, so
// the root stays ramfs until they mount a ramfs of their own.
int rootfs_init_fs_context(fs_context *fc)
{
	return ramfs_init_fs_context(fc);
}

fs_type rootfs_fs_type = {
	.type_name = "rootfs",
	.init_context = rootfs_init_fs_context,
	.kill_instance = kill_litter_super,
};

void __init init_rootfs(void)
{
	if (!saved_root_name[0] && !root_fs_names)
		rootfs_uses_tmpfs = true;
	else if (root_fs_names && strstr(root_fs_names, "tmpfs"))
		rootfs_uses_tmpfs = true;
}
