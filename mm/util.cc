// Small helpers on kmalloc'd memory.
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <asm/sections.h>

// Strings in the kernel's read-only data live as long as the kernel, so
// kstrdup_const hands them out without a copy.
static bool is_kernel_rodata(const void *p)
{
	return (const char *)p >= __start_rodata && (const char *)p < __end_rodata;
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	if (is_kernel_rodata(s))
		return s;
	size_t len = strlen(s) + 1;
	char *p = (char *)__kmalloc(len, gfp);
	if (p)
		memcpy(p, s, len);
	return p;
}

void kfree_const(const void *p)
{
	if (!is_kernel_rodata(p))
		kfree(p);
}

void *memdup_user_nul(const void *src, size_t len)
{
	char *p = (char *)__kmalloc(len + 1, GFP_KERNEL);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, (const void __user *)src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	p[len] = '\0';
	return p;
}
