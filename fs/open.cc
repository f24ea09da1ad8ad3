// Opening and closing files.
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/printk.h>

// stand-in(fs): the open paths; of closing only filp_close exists. It lacks
// the directory-notification and POSIX-lock removal, which come with
// dnotify and file locks.
int filp_close(file *filp, files_struct *id)
{
	int retval = 0;

	if (!file_count(filp)) {
		pr_warn("VFS: Close: file count is 0 (f_op=%ps)\n", filp->ops);
		return 0;
	}
	if (filp->ops && filp->ops->flush)
		retval = filp->ops->flush(filp, id);
	fput(filp);
	return retval;
}
