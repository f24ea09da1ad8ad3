// The crash-dump information note.
//
// stand-in(kernel): the ELF note around the text, the release and build-id
// lines, the crash-time lines and the per-processor notes; the kernel log
// publishes its layout here already.
#include <omvek/crash_core.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>

char vmcoreinfo_data[VMCOREINFO_BYTES];
unsigned int vmcoreinfo_size;

void vmcoreinfo_append_str(const char *fmt, ...)
{
	char buf[0x50];
	va_list args;

	va_start(args, fmt);
	unsigned int r = vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);

	r = min(r, VMCOREINFO_BYTES - vmcoreinfo_size);
	memcpy(&vmcoreinfo_data[vmcoreinfo_size], buf, r);
	vmcoreinfo_size += r;
	WARN_ONCE(vmcoreinfo_size == VMCOREINFO_BYTES,
		  "vmcoreinfo data exceeds allocated size, truncating");
}

static int __init crash_save_vmcoreinfo_init(void)
{
	log_buf_vmcoreinfo_setup();
	return 0;
}
subsys_initcall(crash_save_vmcoreinfo_init);
