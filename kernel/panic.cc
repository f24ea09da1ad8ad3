// Panic and warning reports.
//
// Still missing: taint flags, notifier chains, the "panic=" delay with
// reboot, stopping the other processors and the full warning report with
// registers and stack; until they exist a panic prints its reason and halts,
// and a warning prints its site and returns.
#include <omvek/kernel.h>
#include <omvek/sprintf.h>

extern "C" __noreturn void panic(const char *fmt, ...)
{
	static char buf[1024];
	va_list args;
	va_start(args, fmt);
	int len = vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	if (len && buf[len - 1] == '\n')
		buf[len - 1] = '\0';
	pr_emerg("Kernel panic - not syncing: %s\n", buf);
	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", buf);
	for (;;)
		__asm__ __volatile__("cli; hlt");
}

extern "C" void __warn_printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

extern "C" void __warn(const char *file, int line, void *caller, unsigned taint)
{
	if (file)
		pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", 0, 0, file, line, caller);
	else
		pr_warn("WARNING: CPU: %d PID: %d at %pS\n", 0, 0, caller);
	pr_warn("---[ end trace %016llx ]---\n", 0ull);
}

extern "C" __noreturn void __bug(const char *file, int line)
{
	pr_crit("kernel BUG at %s:%d!\n", file, line);
	panic("Fatal exception");
}
