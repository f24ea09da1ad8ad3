// The break and the stack from user mode: brk grows the heap with zeroed
// pages and shrinks it again (the pages above the new break fault); the
// stack grows downwards on an access below its lowest page, but not into
// the guard gap above another mapping.
#include "../lib/u.h"

static int touch(ulong addr)
{
	*(volatile u32 *)addr = 1;
	return 0;
}

static int read_back(ulong addr)
{
	return (int)*(volatile u32 *)addr;
}

static void brk_grows_and_shrinks(void)
{
	ulong start = brk(0);
	CHECK_EQ(start != 0, 1);
	ulong base = (start + PAGE - 1) & ~(PAGE - 1);
	CHECK_EQ(brk(base + 3 * PAGE), base + 3 * PAGE);
	ulong nonzero = 0;
	for (ulong off = start; off < base + 3 * PAGE; off += 4)
		nonzero += *(volatile u32 *)off != 0;
	CHECK_EQ(nonzero, 0);
	for (ulong i = 0; i < 3; i++)
		*(volatile u32 *)(base + i * PAGE) = 40 + (u32)i;
	CHECK_EQ(in_child(read_back, base + 2 * PAGE), exited_with(42));
	// Shrinking takes the pages above the break away.
	CHECK_EQ(brk(base + PAGE), base + PAGE);
	CHECK_EQ(in_child(touch, base + PAGE), killed_by(SIGSEGV));
	CHECK_EQ(*(volatile u32 *)base, 40);
	// Growing again brings fresh zeroed pages.
	CHECK_EQ(brk(base + 3 * PAGE), base + 3 * PAGE);
	CHECK_EQ(*(volatile u32 *)(base + 2 * PAGE), 0);
	// A break below the start is refused and leaves the break where it is.
	CHECK_EQ(brk(start - 64 * PAGE), base + 3 * PAGE);
	CHECK_EQ(brk(start), start);
}

static ulong stack_page(void)
{
	ulong sp;
	__asm__ __volatile__("movl %%esp, %0" : "=r"(sp));
	return sp & ~(PAGE - 1);
}

static void stack_grows_down_to_the_gap(void)
{
	ulong s = stack_page();
	// Well below the pages used so far: the stack region grows.
	CHECK_EQ(in_child(touch, s - 64 * PAGE), exited_with(0));
	// Another mapping 4 MiB down: the stack may grow to 1 MiB above it,
	// not closer.
	ulong g = s - 1024 * PAGE;
	CHECK_EQ(mmap_anon(g, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED_NOREPLACE), (long)g);
	CHECK_EQ(in_child(touch, g + PAGE + 512 * PAGE), exited_with(0));
	CHECK_EQ(in_child(touch, g + PAGE + 128 * PAGE), killed_by(SIGSEGV));
	CHECK_EQ(in_child(touch, g + PAGE), killed_by(SIGSEGV));
	CHECK_EQ(in_child(touch, g), exited_with(0));
	CHECK_EQ(munmap(g, PAGE), 0);
}

int main(int, char **)
{
	brk_grows_and_shrinks();
	stack_grows_down_to_the_gap();
	return failures;
}
