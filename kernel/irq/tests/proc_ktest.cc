// The text of /proc/interrupts (header, per-line format, hidden lines, the
// architecture's rows) and the files of /proc/irq: shows and affinity
// writes with their errors.
#include <omvek/bitmap.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/interrupt.h>
#include <omvek/irq.h>
#include <omvek/irqdesc.h>
#include <omvek/irqnr.h>
#include <omvek/kernel.h>
#include <omvek/ktest.h>
#include <omvek/irqflags.h>
#include <omvek/rcupdate.h>
#include <omvek/seq_file.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/uio.h>

#include <asm/irq.h>

#include "../internals.h"

namespace {

void noop(irq_data *) {}
int ok_set_type(irq_data *, unsigned int) { return 0; }
int ok_set_affinity(irq_data *d, const cpumask *mask, bool)
{
	irq_data_update_effective_affinity(d, mask);
	return IRQ_SET_MASK_OK;
}

const irq_chip proc_chip = {
	.name = "pchip",
	.mask = noop,
	.unmask = noop,
	.set_affinity = ok_set_affinity,
	.set_type = ok_set_type,
};

irqreturn_t handler(int, void *) { return IRQ_SERVED; }

int cookie_a, cookie_b;

// A line of its own above every number the kernel hands out, freed again
// when the case ends.
struct proc_line {
	unsigned int irq;
	irq_desc *desc = nullptr;
	int requested = 0;

	explicit proc_line(unsigned int n) : irq(2100 + n)
	{
		irq_desc *d = alloc_desc(irq, -1, 0, nullptr, nullptr);
		if (!d)
			return;
		irq_lock_sparse();
		bool ok = !irq_insert_desc(irq, d);
		irq_unlock_sparse();
		if (!ok)
			return;
		desc = d;
		irq_set_chip_and_handler(irq, &proc_chip, handle_level_irq);
	}
	~proc_line()
	{
		if (!desc)
			return;
		desc->per_cpu_counts[0] = 0;
		if (requested > 1)
			(void)free_irq(irq, &cookie_b);
		if (requested > 0)
			(void)free_irq(irq, &cookie_a);
		irq_free_descs(irq, 1);
		rcu_barrier();
	}
	bool request_two()
	{
		if (request_irq(irq, handler, IRQR_SHARED | IRQ_TYPE_LEVEL_HIGH, "a", &cookie_a))
			return false;
		requested = 1;
		if (request_irq(irq, handler, IRQR_SHARED | IRQ_TYPE_LEVEL_HIGH, "b", &cookie_b))
			return false;
		requested = 2;
		return true;
	}
};

// Buffers for the sequence files of the cases, taken in turn (at most four
// live at once).
char text_pool[4][2048];
unsigned int text_next;

// A sequence file over a static buffer; text() is what was shown so far.
struct text_seq {
	char *mem;
	seq_file m{};
	explicit text_seq(unsigned long priv = 0) : mem(text_pool[text_next++ % 4])
	{
		m.buffer = mem;
		m.size = sizeof(text_pool[0]);
		m.private_data = (void *)priv;
	}
	const char *text()
	{
		mem[m.count < m.size ? m.count : m.size - 1] = 0;
		return mem;
	}
	int show_line(long long pos)
	{
		loff_t p = pos;
		return show_interrupts(&m, &p);
	}
};

void interrupts_header_width(ktest *t)
{
	if (cpu_online_bits != 1)
		KTEST_SKIP(t, "the header text assumes processor 0 alone");
	struct {
		int nr;
		const char *header;
	} static constexpr cases[] = {
		{999, "           CPU0       \n"},
		{1000, "            CPU0       \n"},
		{99999, "             CPU0       \n"},
		{2000000000, "                  CPU0       \n"},	// at most 10 wide
	};
	ktest_restore<int> keep(&nr_irqs);
	for (const auto &c : cases) {
		nr_irqs = c.nr;
		text_seq s;
		KEXPECT_EQ(t, s.show_line(0), 0);
		KEXPECT_EQ(t, strncmp(s.text(), c.header, strlen(c.header)), 0);
	}
}

void interrupts_line_format(ktest *t)
{
	if (cpu_online_bits != 1)
		KTEST_SKIP(t, "the line text assumes processor 0 alone");
	ktest_restore<int> keep(&nr_irqs);
	proc_line line(1);
	KASSERT_TRUE(t, line.desc);
	nr_irqs = 5000;	// a number column 4 wide
	text_seq head;
	head.show_line(0);

	struct {
		bool actions;
		bool chained;
		bool domain;
		const char *name;
		unsigned int count;
		const char *want;	// "" when the line is hidden
	} static constexpr cases[] = {
		{true, false, false, nullptr, 5, "2101:          5     pchip       a, b\n"},
		{true, false, true, "edge", 0, "2101:          0     pchip   17-edge      a, b\n"},
		{false, false, false, nullptr, 0, ""},
		{false, false, false, nullptr, 3, "2101:          3     pchip     \n"},
		{false, true, false, nullptr, 0, ""},
		{false, true, false, nullptr, 4, "2101:          4     pchip     \n"},
	};
	KASSERT_TRUE(t, line.request_two());
	irq_action *actions = line.desc->action;
	for (const auto &c : cases) {
		{
			desc_lock_guard g(line.desc);
			line.desc->action = c.actions ? actions : c.chained ? &chained_marker : nullptr;
		}
		line.desc->per_cpu_counts[0] = c.count;
		line.desc->irq_data.domain = c.domain ? (irq_domain *)&cookie_a : nullptr;
		line.desc->irq_data.hwirq = 17;
		line.desc->name = c.name;
		text_seq s;
		KEXPECT_EQ(t, s.show_line(line.irq), 0);
		KEXPECT_STREQ(t, s.text(), c.want);
		line.desc->irq_data.domain = nullptr;
		line.desc->name = nullptr;
		desc_lock_guard g(line.desc);
		line.desc->action = actions;
	}

	// A line marked not to be shown, and a number without descriptor.
	line.desc->settings |= IRQ_NOSHOW;
	text_seq s;
	s.show_line(line.irq);
	s.show_line(2199);
	KEXPECT_STREQ(t, s.text(), "");
	line.desc->settings &= ~IRQ_NOSHOW;
}

void interrupts_arch_rows(ktest *t)
{
	ktest_restore<int> keep(&nr_irqs, 999);
	text_seq s;
	s.show_line(0);		// sets the width of the number column
	s.m.count = 0;
	KEXPECT_EQ(t, s.show_line(999), 0);
	const char *text = s.text();
	KEXPECT_EQ(t, strncmp(text, "NMI: ", 5), 0);

	// The rows appear in this order; the conditional ones may be absent.
	static const char *const order[] = {"NMI", "LOC", "SPU", "PMI", "IWI", "RTR", "PLT", "RES",
					    "CAL", "TLB", "TRM", "THR", "DFR", "MCE", "MCP", "HYP",
					    "HRE", "HVS", "ERR", "MIS", "PIN", "NPI", "PIW"};
	static const bool optional[] = {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0};
	const char *p = text;
	for (unsigned int i = 0; i < ARRAY_SIZE(order); i++) {
		if (strncmp(p, order[i], 3)) {
			if (!KEXPECT_TRUE(t, optional[i]))
				ktest_fail(t, __FILE__, __LINE__, "row %s missing at \"%.20s\"", order[i], p);
			continue;
		}
		p = strchr(p, '\n');
		KASSERT_TRUE(t, p != nullptr);
		p++;
	}
	KEXPECT_EQ(t, *p, 0);

	char err_row[32];
	snprintf(err_row, sizeof(err_row), "\nERR: %10u\nMIS: %10u\n", spurious_error_count,
		 misrouted_count);
	KEXPECT_TRUE(t, strstr(text, err_row) != nullptr);
	KEXPECT_TRUE(t, strstr(text, "  Posted-interrupt wakeup event\n") != nullptr);

	// Past nr_irqs nothing.
	s.m.count = 0;
	s.show_line(1000);
	KEXPECT_STREQ(t, s.text(), "");
}

// The whole of /proc/interrupts through the sequence-file engine: read in
// small pieces it is the same text as in one read.
void *intr_start(seq_file *, loff_t *pos) { return *pos <= nr_irqs ? pos : nullptr; }
void *intr_next(seq_file *, void *, loff_t *pos)
{
	++*pos;
	return *pos <= nr_irqs ? pos : nullptr;
}
void intr_stop(seq_file *, void *) {}
const seq_ops_table intr_ops = {intr_start, intr_stop, intr_next, show_interrupts};

char whole[16384], pieces[16384];

size_t read_all(char *out, size_t size, size_t chunk)
{
	file f{};
	if (seq_open(&f, &intr_ops))
		return 0;
	size_t total = 0;
	while (total < size) {
		size_t n = chunk < size - total ? chunk : size - total;
		kvec v = {out + total, n};
		iov_iter it;
		kiocb k;
		iov_iter_kvec(&it, ITER_DEST, &v, 1, n);
		init_sync_kiocb(&k, &f);
		k.req_pos = f.position;
		ssize_t r = seq_read_iter(&k, &it);
		f.position = k.req_pos;
		if (r <= 0)
			break;
		total += r;
	}
	seq_release(nullptr, &f);
	return total;
}

void interrupts_file_read(ktest *t)
{
	proc_line line(4);
	KASSERT_TRUE(t, line.desc);
	KASSERT_TRUE(t, line.request_two());
	line.desc->per_cpu_counts[0] = 42;
	// The tick would count between the two reads.
	unsigned long flags;
	local_irq_save(flags);
	size_t a = read_all(whole, sizeof(whole), sizeof(whole));
	size_t b = read_all(pieces, sizeof(pieces), 7);
	local_irq_restore(flags);
	KASSERT_TRUE(t, a > 0 && a < sizeof(whole));
	KEXPECT_EQ(t, a, b);
	KEXPECT_EQ(t, memcmp(whole, pieces, a), 0);
	whole[a] = 0;
	KEXPECT_EQ(t, strncmp(whole, "     ", 5), 0);
	KEXPECT_TRUE(t, strstr(whole, ": ") != nullptr);
	char want[32];
	snprintf(want, sizeof(want), "%u:         42 ", line.irq);
	KEXPECT_TRUE(t, strstr(whole, want) != nullptr);
	KEXPECT_TRUE(t, strstr(whole, "NMI: ") != nullptr);
	KEXPECT_TRUE(t, strstr(whole, "  Posted-interrupt wakeup event\n") == whole + a - 32);
}

const irq_proc_entry *entry(const char *name)
{
	for (const auto &e : irq_proc_entries)
		if (!strcmp(e.name, name))
			return &e;
	return nullptr;
}

void irq_files_show(ktest *t)
{
	ktest_restore<unsigned long> possible(&cpu_possible_bits, 0xful);
	proc_line line(2);
	KASSERT_TRUE(t, line.desc);
	irq_desc *d = line.desc;
	d->irq_common.affinity = cpumask_of_bits(0x5);
	d->irq_common.effective_affinity = cpumask_of_bits(0x4);
	d->window_count = 3;
	d->unhandled = 2;
	d->last_unhandled = 7;
	cpumask hint = cpumask_of_bits(0x3);

	struct {
		const char *file;
		const char *want;
	} static constexpr cases[] = {
		{"smp_affinity", "5\n"},
		{"smp_affinity_list", "0,2\n"},
		{"affinity_hint", "0\n"},
		{"node", "0\n"},
		{"effective_affinity", "4\n"},
		{"effective_affinity_list", "2\n"},
		{"spurious", "count 3\nunhandled 2\nlast_unhandled 70 ms\n"},
	};
	for (const auto &c : cases) {
		const irq_proc_entry *e = entry(c.file);
		KASSERT_TRUE(t, e != nullptr);
		text_seq s(line.irq);
		KEXPECT_EQ(t, e->show(&s.m, SEQ_START_TOKEN), 0);
		KEXPECT_STREQ(t, s.text(), c.want);
		KEXPECT_EQ(t, e->mode, e->write ? 0644 : 0444);
	}

	// A pending move shows its target; a hint shows the hint.
	d->move_target = cpumask_of_bits(0x8);
	d->irq_common.state |= IRQC_MOVE_PENDING;
	d->affinity_hint = &hint;
	text_seq s1(line.irq), s2(line.irq), s3(line.irq);
	entry("smp_affinity")->show(&s1.m, SEQ_START_TOKEN);
	entry("smp_affinity_list")->show(&s2.m, SEQ_START_TOKEN);
	entry("affinity_hint")->show(&s3.m, SEQ_START_TOKEN);
	d->irq_common.state &= ~IRQC_MOVE_PENDING;
	d->affinity_hint = nullptr;
	KEXPECT_STREQ(t, s1.text(), "8\n");
	KEXPECT_STREQ(t, s2.text(), "3\n");
	KEXPECT_STREQ(t, s3.text(), "3\n");
}

void irq_affinity_writes(ktest *t)
{
	ktest_restore<unsigned long> possible(&cpu_possible_bits, 0xful);
	ktest_restore<unsigned long> online(&cpu_online_bits, 0x1ul);
	ktest_restore<bool> quirk(&user_affinity_disabled);
	proc_line line(3);
	KASSERT_TRUE(t, line.desc);
	const irq_proc_entry *mask_file = entry("smp_affinity");
	const irq_proc_entry *list_file = entry("smp_affinity_list");
	KASSERT_TRUE(t, mask_file && list_file);
	// Applied at once rather than at the next interrupt.
	line.desc->irq_common.state |= IRQC_MOVE_ANY_CONTEXT;
	unsigned long bad_bits = 0;
	int bad = bitmap_parse("xyz", 3, &bad_bits, 4);
	KEXPECT_NE(t, bad, 0);

	struct {
		const irq_proc_entry *file;
		const char *text;
		u32 state;		// extra common state
		bool quirk;
		ssize_t result;		// 0: the text's length
		unsigned long affinity;	// afterwards (when it succeeds)
	} const cases[] = {
		{mask_file, "1\n", 0, false, 0, 0x1},
		{list_file, "0\n", 0, false, 0, 0x1},
		{mask_file, "3", 0, false, 0, 0x3},
		{list_file, "0-2", 0, false, 0, 0x7},
		{mask_file, "2\n", 0, false, -EINVAL, 0},	// offline CPUs only
		{list_file, "3", 0, false, -EINVAL, 0},
		{mask_file, "xyz", 0, false, bad, 0},
		{mask_file, "1", IRQC_PERCPU, false, -EIO, 0},
		{mask_file, "1", IRQC_MANAGED, false, -EIO, 0},
		{list_file, "0", 0, true, -EIO, 0},
	};
	for (const auto &c : cases) {
		line.desc->irq_common.state |= c.state;
		user_affinity_disabled = c.quirk;
		line.desc->irq_common.affinity = cpumask_of_bits(0x8);
		size_t len = strlen(c.text);
		ssize_t want = c.result ? c.result : (ssize_t)len;
		KEXPECT_EQ(t, c.file->write(line.irq, c.text, len), want);
		KEXPECT_EQ(t, line.desc->irq_common.affinity.bits[0], c.result ? 0x8ul : c.affinity);
		line.desc->irq_common.state &= ~c.state;
	}
	KEXPECT_TRUE(t, entry("spurious")->write == nullptr);
}

void default_affinity_file(ktest *t)
{
	ktest_restore<unsigned long> possible(&cpu_possible_bits, 0xful);
	ktest_restore<unsigned long> online(&cpu_online_bits, 0x1ul);
	ktest_restore<cpumask> keep(&default_irq_affinity, cpumask_of_bits(0x1));
	text_seq s;
	KEXPECT_EQ(t, default_affinity_show(&s.m, SEQ_START_TOKEN), 0);
	KEXPECT_STREQ(t, s.text(), "1\n");
	KEXPECT_EQ(t, default_affinity_write("e\n", 2), -EINVAL);
	KEXPECT_EQ(t, default_irq_affinity.bits[0], 0x1ul);
	KEXPECT_EQ(t, default_affinity_write("3\n", 2), 2);
	KEXPECT_EQ(t, default_irq_affinity.bits[0], 0x3ul);
	// User memory is out of reach of a kernel address.
	KEXPECT_EQ(t, irq_proc_write(nullptr, 0, (const char *)&s, 2), -EFAULT);
}

} // namespace

KTEST_SUITE(irq_proc,
	KTEST_CASE(interrupts_header_width),
	KTEST_CASE(interrupts_line_format),
	KTEST_CASE(interrupts_arch_rows),
	KTEST_CASE(interrupts_file_read),
	KTEST_CASE(irq_files_show),
	KTEST_CASE(irq_affinity_writes),
	KTEST_CASE(default_affinity_file));
