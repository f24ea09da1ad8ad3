// The string helpers that reach into tasks, files, devices and user memory.
// They live apart from the pure text helpers so that code using only those
// (the formatter among it) does not pull in these services.
#include <omvek/string_helpers.h>
#include <omvek/cmdline.h>
#include <omvek/device.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>

namespace {

constexpr int any_node = -1;
// Room for a path of the longest length and some slack for its decoration.
constexpr size_t path_buf_size = 4096 + 11;

char *dup_text(const char *s, gfp_t gfp)
{
	size_t len = strlen(s) + 1;
	char *p = (char *)kmalloc(len, gfp);

	if (p)
		memcpy(p, s, len);
	return p;
}

struct strarray {
	char **array;
	size_t n;
};

void devm_kfree_strarray(device *dev, void *res)
{
	strarray *a = (strarray *)res;

	kfree_strarray(a->array, a->n);
}

} // namespace

char *kstrdup_quotable_cmdline(task_struct *task, gfp_t gfp)
{
	char *buffer = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);

	if (!buffer)
		return nullptr;

	int res = get_cmdline(task, buffer, PAGE_SIZE - 1);
	if (res < 0)
		res = 0;
	if (res > (int)PAGE_SIZE - 1)
		res = PAGE_SIZE - 1;

	// The arguments are NUL-separated and the area may end in several
	// NULs: drop those, then join the arguments with spaces.
	while (res > 0 && buffer[res - 1] == '\0')
		res--;
	for (int i = 0; i < res; i++)
		if (buffer[i] == '\0')
			buffer[i] = ' ';
	buffer[res] = '\0';

	char *quoted = kstrdup_quotable(buffer, gfp);
	kfree(buffer);
	return quoted;
}

char *kstrdup_quotable_file(file *file, gfp_t gfp)
{
	if (!file)
		return dup_text("<unknown>", gfp);

	char *temp = (char *)kmalloc(path_buf_size, GFP_KERNEL);
	if (!temp)
		return dup_text("<no_memory>", gfp);

	char *pathname = file_path(file, temp, path_buf_size);
	char *quoted;
	if (IS_ERR(pathname))
		quoted = dup_text("<too_long>", gfp);
	else
		quoted = kstrdup_quotable(pathname, gfp);
	kfree(temp);
	return quoted;
}

char **devm_kasprintf_strarray(device *dev, const char *prefix, size_t n)
{
	strarray *ptr = (strarray *)__devres_alloc_node(devm_kfree_strarray, sizeof(*ptr),
							GFP_KERNEL, any_node,
							"devm_kfree_strarray");
	if (!ptr)
		return (char **)ERR_PTR(-ENOMEM);

	ptr->array = kasprintf_strarray(GFP_KERNEL, prefix, n);
	if (!ptr->array) {
		devres_free(ptr);
		return (char **)ERR_PTR(-ENOMEM);
	}
	ptr->n = n;
	devres_add(dev, ptr);
	return ptr->array;
}

int parse_int_array_user(const char __user *from, size_t count, int **array)
{
	// count + 1 must not wrap to an allocation too small for the NUL.
	if (count + 1 == 0)
		return -ENOMEM;
	char *buf = (char *)kmalloc(count + 1, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	if (copy_from_user(buf, from, count)) {
		kfree(buf);
		return -EFAULT;
	}
	buf[count] = '\0';

	int nints = 0;
	get_options(buf, 0, &nints);
	int ret = 0;
	if (nints <= 0) {
		ret = -ENOENT;
	} else {
		int *ints = (int *)kcalloc(nints + 1, sizeof(int), GFP_KERNEL);
		if (!ints) {
			ret = -ENOMEM;
		} else {
			get_options(buf, nints + 1, ints);
			*array = ints;
		}
	}
	kfree(buf);
	return ret;
}
