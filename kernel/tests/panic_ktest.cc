// Taint reports, the warning counter, the panic owner and log dumpers.
// (A panic itself ends the kernel: the boot tests force one.)
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/kmsg_dump.h>
#include <omvek/panic.h>
#include <omvek/string.h>

namespace {

void test_taint_text(ktest *t)
{
	static const struct {
		unsigned long mask;
		const char *text;
	} cases[] = {
		{0, "Not tainted"},
		{(1UL << TAINT_WARN) | (1UL << TAINT_OOT_MODULE), "Tainted: G        W  O      "},
		{1UL << TAINT_PROPRIETARY_MODULE, "Tainted: P                  "},
		{TAINT_FLAGS_MAX, "Tainted: PFSRMBUDAWCIOELKXTN"},
		{1UL << TAINT_TEST, "Tainted: G                 N"},
	};
	char buf[TAINT_TEXT_SIZE];

	for (const auto &c : cases) {
		KEXPECT_STREQ(t, taint_mask_text(c.mask, buf), c.text);
		if (c.mask)
			KEXPECT_EQ(t, strlen(buf), strlen("Tainted: ") + 19);
	}
}

// Taints are sticky and show in the report of the live kernel.
void test_add_taint(ktest *t)
{
	add_taint(TAINT_TEST, LOCKDEP_STILL_OK);
	KEXPECT_TRUE(t, test_taint(TAINT_TEST));
	KEXPECT_TRUE(t, get_taint() & (1UL << TAINT_TEST));
	const char *text = print_tainted();
	KEXPECT_EQ(t, strncmp(text, "Tainted: ", 9), 0);
	KEXPECT_EQ(t, text[9 + TAINT_TEST], 'N');
	// An impossible flag changes nothing.
	unsigned long before = get_taint();
	add_taint(TAINT_FLAGS_COUNT + 3, LOCKDEP_STILL_OK);
	KEXPECT_EQ(t, get_taint(), before);
}

// Without a limit warnings only count.
void test_warnings_count(ktest *t)
{
	unsigned int before = warn_count_read();
	KEXPECT_EQ(t, warn_limit, 0);
	for (int i = 0; i < 5; i++)
		check_panic_on_warn("kernel");
	KEXPECT_EQ(t, warn_count_read(), before + 5);
}

// nmi_panic on the processor that already owns the panic returns without
// doing anything.
void test_nmi_panic_on_owner_returns(ktest *t)
{
	int old = atomic_read(&panic_owner_cpu);
	atomic_set(&panic_owner_cpu, 0);
	nmi_panic(nullptr, "must not panic");
	int owner = atomic_read(&panic_owner_cpu);
	atomic_set(&panic_owner_cpu, old);
	KEXPECT_EQ(t, owner, 0);
	KEXPECT_EQ(t, old, PANIC_CPU_INVALID);
}

struct test_dumper {
	log_dumper dumper;
	int calls;
	enum kmsg_dump_reason last;
	char line[256];
	size_t line_len;
};

void test_dump(log_dumper *d, enum kmsg_dump_reason reason)
{
	test_dumper *td = container_of(d, test_dumper, dumper);
	log_dump_iter iter;

	td->calls++;
	td->last = reason;
	kmsg_dump_rewind(&iter);
	// The newest line of the log, fetched from the back.
	kmsg_dump_get_buffer(&iter, false, td->line, sizeof(td->line), &td->line_len);
}

void test_kmsg_dump(ktest *t)
{
	static test_dumper td;
	static test_dumper no_op;
	memset(&td, 0, sizeof(td));
	memset(&no_op, 0, sizeof(no_op));
	td.dumper.dump = test_dump;

	KEXPECT_EQ(t, kmsg_dump_register(&no_op.dumper), -EINVAL);
	KEXPECT_EQ(t, kmsg_dump_unregister(&td.dumper), -EINVAL);
	KASSERT_EQ(t, kmsg_dump_register(&td.dumper), 0);
	KEXPECT_EQ(t, kmsg_dump_register(&td.dumper), -EBUSY);

	pr_info("kmsg_dump test line\n");
	kmsg_dump(KMSG_DUMP_SHUTDOWN);
	int after_shutdown = td.calls;
	kmsg_dump(KMSG_DUMP_OOPS);
	int after_oops = td.calls;
	kmsg_dump(KMSG_DUMP_PANIC);
	KEXPECT_EQ(t, kmsg_dump_unregister(&td.dumper), 0);
	kmsg_dump(KMSG_DUMP_PANIC);

	// Maximum 0 means "oops": no shutdown dumps.
	KEXPECT_EQ(t, after_shutdown, 0);
	KEXPECT_EQ(t, after_oops, 1);
	KEXPECT_EQ(t, td.calls, 2);
	KEXPECT_EQ(t, td.last, KMSG_DUMP_PANIC);
	td.line[min(td.line_len, sizeof(td.line) - 1)] = 0;
	KEXPECT_TRUE(t, strstr(td.line, "kmsg_dump test line\n") != nullptr);

	KEXPECT_STREQ(t, kmsg_dump_reason_str(KMSG_DUMP_OOPS), "Oops");
	KEXPECT_STREQ(t, kmsg_dump_reason_str(KMSG_DUMP_MAX), "Unknown");
}

} // namespace

KTEST_SUITE(panic,
	    KTEST_CASE(test_taint_text),
	    KTEST_CASE(test_add_taint),
	    KTEST_CASE(test_warnings_count),
	    KTEST_CASE(test_nmi_panic_on_owner_returns),
	    KTEST_CASE(test_kmsg_dump));
