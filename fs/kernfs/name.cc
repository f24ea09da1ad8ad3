// kernfs name hashing and sibling order: the keys of a directory's
// children tree, also the positions of a directory listing.
#include <omvek/kernfs.h>

u32 kernfs_name_hash(const char *name, const void *ns)
{
	u32 hash = (u32)(unsigned long)ns;
	for (const unsigned char *c = (const unsigned char *)name; *c; c++)
		hash = (hash + ((u32)*c << 4) + ((u32)*c >> 4)) * 11;
	hash *= 0x61C88647u;
	hash &= 0x7fffffffu;
	// Positions 0, 1 and the end belong to ".", ".." and the listing's end.
	if (hash < 2)
		hash += 2;
	if (hash >= 0x7fffffffu)
		hash = 0x7ffffffeu;
	return hash;
}

int kernfs_name_compare(u32 hash, const char *name, const void *ns, const kernfs_node *kn)
{
	if (hash < kn->hash)
		return -1;
	if (hash > kn->hash)
		return 1;
	if ((unsigned long)ns < (unsigned long)kn->ns)
		return -1;
	if ((unsigned long)ns > (unsigned long)kn->ns)
		return 1;
	const unsigned char *a = (const unsigned char *)name, *b = (const unsigned char *)kn->name;
	while (*a && *a == *b)
		a++, b++;
	return (int)*a - (int)*b;
}
