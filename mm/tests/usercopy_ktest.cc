// Fault-tolerant kernel reads and writes, the page-fault-disable count, and
// the copies the hardened user-copy check lets through. The copies it
// refuses stop the kernel: the boot cases beside this file show those.
#include <omvek/ktest.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/moduleparam.h>
#include <omvek/panic.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <omvek/usercopy.h>
#include <omvek/vmalloc.h>
#include <asm/sections.h>

namespace {

void tc_kernel_nofault(ktest *t)
{
	static const char text[] = "0123456789";
	char dst[16];
	memset(dst, 'x', sizeof(dst));
	KEXPECT_EQ(t, strncpy_from_kernel_nofault(dst, text, 4), 4);
	KEXPECT_STREQ(t, dst, "012");
	KEXPECT_EQ(t, strncpy_from_kernel_nofault(dst, text, 16), 11);
	KEXPECT_STREQ(t, dst, text);
	KEXPECT_EQ(t, strncpy_from_kernel_nofault(dst, text, 0), 0);

	// A user address is refused before anything is read or written.
	memset(dst, 'x', sizeof(dst));
	KEXPECT_EQ(t, copy_from_kernel_nofault(dst, (const void *)0x1000, 4), -ERANGE);
	KEXPECT_EQ(t, strncpy_from_kernel_nofault(dst, (const void *)0x1000, 4), -ERANGE);
	KEXPECT_EQ(t, dst[0], 'x');

	// The guard page behind a vmalloc area is never mapped.
	char *area = (char *)vmalloc(PAGE_SIZE);
	KASSERT_TRUE(t, area != nullptr);
	memcpy(area + PAGE_SIZE - 4, "wxyz", 4);
	u32 word = 0;
	KEXPECT_EQ(t, copy_from_kernel_nofault(&word, area + PAGE_SIZE - 4, 4), 0);
	KEXPECT_EQ(t, word, 0x7a797877u);
	KEXPECT_EQ(t, copy_from_kernel_nofault(dst, area + PAGE_SIZE - 4, 8), -EFAULT);
	KEXPECT_EQ(t, copy_to_kernel_nofault(area + PAGE_SIZE - 2, "ab", 4), -EFAULT);
	KEXPECT_EQ(t, copy_to_kernel_nofault(area, "ab", 3), 0);
	KEXPECT_STREQ(t, area, "ab");
	// The terminator is written where the copy stopped.
	KEXPECT_EQ(t, strncpy_from_kernel_nofault(dst, area + PAGE_SIZE - 4, 8), -EFAULT);
	KEXPECT_EQ(t, dst[4], 0);
	vfree(area);
	KEXPECT_FALSE(t, pagefault_disabled());
}

void tc_pagefault_disable_nests(ktest *t)
{
	KEXPECT_FALSE(t, faulthandler_disabled());
	pagefault_disable();
	pagefault_disable();
	KEXPECT_TRUE(t, pagefault_disabled());
	pagefault_enable();
	KEXPECT_TRUE(t, faulthandler_disabled());
	pagefault_enable();
	KEXPECT_FALSE(t, pagefault_disabled());
}

// Copies inside one object pass, whatever the object: a stack buffer of
// this frame, a slab object's window, a vmalloc area, a page block, data.
void tc_checked_copies_that_pass(ktest *t)
{
	char local[64];
	memset(local, 1, sizeof(local));
	check_object_size(local, sizeof(local), true);
	check_object_size(local + 8, 8, false);
	check_object_size(nullptr, 0, true);	// nothing to copy, nothing checked

	char *obj = (char *)kmalloc(100, GFP_KERNEL);
	KASSERT_TRUE(t, obj != nullptr);
	check_object_size(obj, 100, true);
	check_object_size(obj + 50, ksize(obj) - 50, false);
	kfree(obj);

	char *v = (char *)vmalloc(3 * PAGE_SIZE);
	KASSERT_TRUE(t, v != nullptr);
	check_object_size(v + 10, 3 * PAGE_SIZE - 10, true);
	vfree(v);

	page *pg = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
	KASSERT_TRUE(t, pg != nullptr);
	check_object_size((char *)page_address(pg) + PAGE_SIZE, 3 * PAGE_SIZE, true);
	__free_pages(pg, 2);

	static char data[32];
	check_object_size(data, sizeof(data), true);
	KEXPECT_TRUE(t, true);	// reaching here is the check: a refusal stops the kernel
}

} // namespace

KTEST_SUITE(usercopy, KTEST_CASE(tc_kernel_nofault), KTEST_CASE(tc_pagefault_disable_nests),
	    KTEST_CASE(tc_checked_copies_that_pass));

// Boot cases: "ktest_usercopy=<kind>" makes one copy the check must refuse
// once start-up is done; the kernel must stop before the line after it.
static char *ktest_usercopy;
core_param(ktest_usercopy, ktest_usercopy, charp, 0444);

struct usercopy_abuse {
	const char *kind;
	void (*run)(void);
};

// A 16-byte copy out of an object whose user window is its 12 bytes.
static void abuse_slab(void)
{
	kmem_cache *c = kmem_cache_create_usercopy("ktest_uc12", 12, 0, 0, 0, 12, nullptr);
	char *obj = c ? (char *)kmem_cache_alloc(c, GFP_KERNEL) : nullptr;
	if (obj)
		check_object_size(obj, 16, true);
}

// A buffer of this frame and the bytes above it: the saved frame pointer
// and return address.
static noinline void abuse_stack(void)
{
	char buf[16];
	memset(buf, 0, sizeof(buf));
	check_object_size(buf, 64, true);
	__asm__ __volatile__("" : : "r"(buf) : "memory");
}

static void abuse_text(void)
{
	check_object_size(_stext + 16, 32, true);
}

static void abuse_null(void)
{
	check_object_size((const void *)8, 4, false);
}

static constexpr usercopy_abuse abuses[] = {
	{"slab", abuse_slab}, {"stack", abuse_stack}, {"text", abuse_text}, {"null", abuse_null},
};

static int __init ktest_usercopy_abuse(void)
{
	if (!ktest_usercopy)
		return 0;
	for (const usercopy_abuse &a : abuses) {
		if (strcmp(a.kind, ktest_usercopy))
			continue;
		a.run();
		// Ends the boot either way, for the case that turned checks off.
		panic("ktest_usercopy: %s copy not stopped", a.kind);
	}
	return 0;
}
late_initcall_sync(ktest_usercopy_abuse);
