// Runs the in-kernel test suites linked into a test build.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/kmsg_dump.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>

extern "C" void ktest_fail(ktest *t, const char *file, int line, const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	t->failed = true;
	pr_err("FAIL %s.%s: %s:%d: %s\n", t->suite, t->name, file, line, buf);
}

extern "C" u64 ktest_log_mark(void)
{
	log_dump_iter it;
	kmsg_dump_rewind(&it);
	return it.next_seq;
}

extern "C" int ktest_log_count(u64 mark, const char *text)
{
	static char line[1024];
	log_dump_iter it;
	size_t len;
	int n = 0;

	kmsg_dump_rewind(&it);
	if (it.cur_seq < mark)
		it.cur_seq = mark;
	while (kmsg_dump_get_line(&it, false, line, sizeof(line) - 1, &len)) {
		line[len] = 0;
		if (strstr(line, text))
			n++;
	}
	return n;
}

extern "C" int ktest_run_all(unsigned int *passed, unsigned int *failed)
{
	*passed = *failed = 0;
	for (const ktest_suite *s = __start_ktest_suites; s < __stop_ktest_suites; s++) {
		unsigned int ok = 0, bad = 0;
		for (unsigned int i = 0; i < s->count; i++) {
			ktest t = {s->name, s->cases[i].name, false, 0};
			s->cases[i].run(&t);
			if (t.failed)
				bad++;
			else
				ok++;
		}
		pr_info("ktest: %s: %u passed, %u failed\n", s->name, ok, bad);
		*passed += ok;
		*failed += bad;
	}
	return *failed;
}
