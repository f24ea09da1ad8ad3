// Copies to and from memory-mapped I/O space. The device side is brought to
// a 32-bit boundary with at most one byte and one 16-bit access, then moved
// a double word at a time, so devices that only decode aligned accesses
// see nothing else.
#include <asm/iomem_copy.h>
#include <omvek/string.h>

namespace {

inline void rep_movsl(void *to, const volatile void *from, size_t words)
{
	int d0, d1, d2;
	__asm__ __volatile__("rep movsl"
			     : "=&c"(d0), "=&D"(d1), "=&S"(d2)
			     : "0"(words), "1"(to), "2"(from)
			     : "memory");
}

} // namespace

// Copies n bytes from device memory at from into to.
void memcpy_fromio(void *to, const volatile void *from, size_t n)
{
	u8 *d = (u8 *)to;
	const volatile u8 *s = (const volatile u8 *)from;

	if (!n)
		return;
	if ((unsigned long)s & 1) {
		*d = *s;
		d++;
		s++;
		n--;
	}
	if (n > 1 && ((unsigned long)s & 2)) {
		u16 v = *(const volatile u16 *)s;
		__builtin_memcpy(d, &v, 2);
		d += 2;
		s += 2;
		n -= 2;
	}
	rep_movsl(d, s, n / 4);
	d += n & ~3UL;
	s += n & ~3UL;
	if (n & 2) {
		u16 v = *(const volatile u16 *)s;
		__builtin_memcpy(d, &v, 2);
		d += 2;
		s += 2;
	}
	if (n & 1)
		*d = *s;
}

// Copies n bytes from from into device memory at to.
void memcpy_toio(volatile void *to, const void *from, size_t n)
{
	volatile u8 *d = (volatile u8 *)to;
	const u8 *s = (const u8 *)from;

	if (!n)
		return;
	if ((unsigned long)d & 1) {
		*d = *s;
		d++;
		s++;
		n--;
	}
	if (n > 1 && ((unsigned long)d & 2)) {
		u16 v;
		__builtin_memcpy(&v, s, 2);
		*(volatile u16 *)d = v;
		d += 2;
		s += 2;
		n -= 2;
	}
	rep_movsl((void *)d, s, n / 4);
	d += n & ~3UL;
	s += n & ~3UL;
	if (n & 2) {
		u16 v;
		__builtin_memcpy(&v, s, 2);
		*(volatile u16 *)d = v;
		d += 2;
		s += 2;
	}
	if (n & 1)
		*d = *s;
}

// Fills device memory with the byte c.
void memset_io(volatile void *addr, int c, size_t n)
{
	memset((void *)addr, c, n);
}
