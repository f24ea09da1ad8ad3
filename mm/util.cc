// Small helpers on kmalloc'd memory.
#include <omvek/slab.h>
#include <omvek/string.h>

// stand-in(mm): the kernel's read-only-data bounds, so every string is copied;
// kfree_const frees what this made.
const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strlen(s) + 1;
	char *p = (char *)__kmalloc(len, gfp);
	if (p)
		memcpy(p, s, len);
	return p;
}

void kfree_const(const void *p)
{
	kfree(p);
}
