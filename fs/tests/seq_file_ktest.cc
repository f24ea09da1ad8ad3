// Sequential record files: buffer growth, partial reads, replay on seek,
// skipped records, the output functions' exact text and overflow, the
// single-record and private-area wrappers and the list iterators.
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/kernel.h>
#include <omvek/percpu.h>
#include <omvek/ktest.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/uio.h>

namespace {

// A listing of `records` records; record i is `lens[i]` bytes (default 10)
// of the letter 'a' + i, ending in a newline, prefixed by the generation.
struct listing {
	int records = 3;
	size_t lens[6] = {10, 10, 10, 10, 10, 10};
	int generation = 0;
	int skip = -1;		// show returns 1 for this record
	int fail_at = -1;	// show returns -EIO for this record
	bool stuck_next = false;	// next forgets to advance the index
	int shows = 0;
	int starts = 0, stops = 0;
};

void *l_start(seq_file *m, loff_t *pos)
{
	listing *l = (listing *)m->private_data;
	l->starts++;
	return *pos < l->records ? (void *)(long)(*pos + 1) : nullptr;
}

void *l_next(seq_file *m, void *v, loff_t *pos)
{
	listing *l = (listing *)m->private_data;
	if (!l->stuck_next)
		++*pos;
	return *pos < l->records && !l->stuck_next ? (void *)(long)(*pos + 1) : nullptr;
}

void l_stop(seq_file *m, void *v) { ((listing *)m->private_data)->stops++; }

int l_show(seq_file *m, void *v)
{
	listing *l = (listing *)m->private_data;
	int i = (int)(long)v - 1;
	l->shows++;
	if (i == l->fail_at)
		return -EIO;
	seq_putc(m, (char)('0' + l->generation));
	for (size_t k = 2; k < l->lens[i]; k++)
		seq_putc(m, (char)('a' + i));
	seq_putc(m, '\n');
	return i == l->skip ? SEQ_SKIP : 0;
}

const seq_ops_table listing_ops = {l_start, l_stop, l_next, l_show};

// One open sequential file over a listing, released at the end of the case.
struct seq_fixture {
	file f{};
	listing l;
	bool ok;

	seq_fixture()
	{
		f.mode_bits = FILE_MODE_READ | FILE_MODE_PREAD | FILE_MODE_PWRITE | FILE_MODE_SEEK;
		ok = seq_open(&f, &listing_ops) == 0;
		if (ok)
			m()->private_data = &l;
	}
	~seq_fixture()
	{
		if (ok)
			seq_release(nullptr, &f);
	}
	seq_file *m() { return (seq_file *)f.private_data; }

	// Reads up to n bytes at the file position into buf.
	ssize_t read(char *buf, size_t n)
	{
		kvec v = {buf, n};
		iov_iter it;
		kiocb k;
		iov_iter_kvec(&it, ITER_DEST, &v, 1, n);
		init_sync_kiocb(&k, &f);
		k.req_pos = f.position;
		ssize_t r = seq_read_iter(&k, &it);
		f.position = k.req_pos;
		return r;
	}
};

// Expected text of record i at generation g.
size_t record_text(const listing &l, int i, char *out)
{
	size_t n = 0;
	out[n++] = (char)('0' + l.generation);
	for (size_t k = 2; k < l.lens[i]; k++)
		out[n++] = (char)('a' + i);
	out[n++] = '\n';
	return n;
}

void t_open_clears_positioned_write(ktest *t)
{
	seq_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	KEXPECT_FALSE(t, fx.f.mode_bits & FILE_MODE_PWRITE);
	KEXPECT_TRUE(t, fx.f.mode_bits & FILE_MODE_PREAD);
	KEXPECT_TRUE(t, fx.m()->filp == &fx.f);
	KEXPECT_TRUE(t, fx.m()->buffer == nullptr);
}

void t_large_record_grows_buffer(ktest *t)
{
	seq_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	fx.l.records = 1;
	fx.l.lens[0] = 5000;
	static char buf[8192];
	KEXPECT_EQ(t, fx.read(buf, sizeof(buf)), 5000);
	KEXPECT_EQ(t, fx.m()->size, 8192);
	KEXPECT_EQ(t, buf[0], '0');
	KEXPECT_EQ(t, buf[4998], 'a');
	KEXPECT_EQ(t, buf[4999], '\n');
	KEXPECT_EQ(t, fx.read(buf, sizeof(buf)), 0);
	KEXPECT_EQ(t, fx.f.position, 5000);
	KEXPECT_EQ(t, fx.l.starts, fx.l.stops);
}

// A record larger than the first buffer between two small ones, read
// with small reads and reached again by seeking into its middle: the
// replay must grow the buffer and hand out the same bytes.
void t_large_record_small_reads_and_replay(ktest *t)
{
	seq_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	fx.l.records = 3;
	fx.l.lens[0] = 100;
	fx.l.lens[1] = 6000;
	fx.l.lens[2] = 100;
	constexpr size_t total = 6200;
	static char want[total], got[total];
	size_t n = 0;
	for (int i = 0; i < 3; i++)
		n += record_text(fx.l, i, want + n);
	KASSERT_EQ(t, n, total);

	size_t have = 0;
	for (int rounds = 0; have < total && rounds < 2000; rounds++) {
		ssize_t r = fx.read(got + have, min((size_t)7, total - have));
		KASSERT_TRUE(t, r > 0);
		have += (size_t)r;
	}
	KEXPECT_EQ(t, have, total);
	KEXPECT_EQ(t, memcmp(got, want, total), 0);
	KEXPECT_EQ(t, fx.m()->size, 8192);
	char tail[8];
	KEXPECT_EQ(t, fx.read(tail, sizeof(tail)), 0);

	// A fresh file seeks into the middle of the large record.
	seq_fixture fy;
	KASSERT_TRUE(t, fy.ok);
	fy.l = fx.l;
	fy.m()->private_data = &fy.l;
	KEXPECT_EQ(t, seq_lseek(&fy.f, 3100, 0), 3100);
	KEXPECT_EQ(t, fy.m()->size, 8192);
	have = 3100;
	for (int rounds = 0; have < total && rounds < 2000; rounds++) {
		ssize_t r = fy.read(got + have, min((size_t)13, total - have));
		KASSERT_TRUE(t, r > 0);
		have += (size_t)r;
	}
	KEXPECT_EQ(t, have, total);
	KEXPECT_EQ(t, memcmp(got + 3100, want + 3100, total - 3100), 0);
	KEXPECT_EQ(t, fy.l.starts, fy.l.stops);
}

void t_small_reader_gets_record_in_pieces(ktest *t)
{
	seq_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	fx.l.records = 1;
	fx.l.lens[0] = 100;
	char want[100], buf[10];
	record_text(fx.l, 0, want);
	for (int i = 0; i < 10; i++) {
		KASSERT_EQ(t, fx.read(buf, sizeof(buf)), 10);
		KEXPECT_EQ(t, memcmp(buf, want + 10 * i, 10), 0);
	}
	KEXPECT_EQ(t, fx.l.shows, 1);
	KEXPECT_EQ(t, fx.read(buf, sizeof(buf)), 0);
}

void t_reads_return_whole_records(ktest *t)
{
	seq_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	fx.l.records = 3;
	char buf[64];
	// 25 bytes ask for more than two records: the third is formatted
	// too, the reader's buffer cuts it, and the next read gets the rest.
	KEXPECT_EQ(t, fx.read(buf, 25), 25);
	KEXPECT_EQ(t, fx.read(buf, sizeof(buf)), 5);
	KEXPECT_EQ(t, memcmp(buf, "ccccc", 4), 0);
	KEXPECT_EQ(t, buf[4], '\n');
	KEXPECT_EQ(t, fx.read(buf, sizeof(buf)), 0);
}

void t_read_at_zero_restarts_fresh(ktest *t)
{
	seq_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	char buf[64];
	KEXPECT_EQ(t, fx.read(buf, sizeof(buf)), 30);
	KEXPECT_EQ(t, fx.read(buf, sizeof(buf)), 0);
	fx.l.generation = 7;
	fx.f.position = 0;
	KEXPECT_EQ(t, fx.read(buf, sizeof(buf)), 30);
	KEXPECT_EQ(t, buf[0], '7');
	KEXPECT_EQ(t, buf[20], '7');
}

void t_seek_into_third_record(ktest *t)
{
	seq_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	char buf[64], want[10];
	record_text(fx.l, 2, want);
	KEXPECT_EQ(t, seq_lseek(&fx.f, 24, 0), 24);
	KEXPECT_EQ(t, fx.f.position, 24);
	KEXPECT_EQ(t, fx.m()->read_pos, 24);
	KASSERT_EQ(t, fx.read(buf, sizeof(buf)), 6);
	KEXPECT_EQ(t, memcmp(buf, want + 4, 6), 0);
	// Relative seeks add the file position; a reader elsewhere replays.
	KEXPECT_EQ(t, seq_lseek(&fx.f, -20, 1), 10);
	KASSERT_EQ(t, fx.read(buf, 10), 10);
	KEXPECT_EQ(t, buf[1], 'b');
	// Seeking exactly to a record boundary and to the end.
	KEXPECT_EQ(t, seq_lseek(&fx.f, 30, 0), 30);
	KEXPECT_EQ(t, fx.read(buf, sizeof(buf)), 0);
}

void t_seek_errors(ktest *t)
{
	struct {
		loff_t offset;
		int whence;
		loff_t result;
	} static constexpr cases[] = {
		{0, 2, -EINVAL},
		{5, 3, -EINVAL},
		{-1, 0, -EINVAL},
		{-11, 1, -EINVAL},	// from position 10
		{-10, 1, 0},
		{15, 0, 15},
		{500, 0, 500},		// past the end: an empty replay
	};
	for (const auto &c : cases) {
		seq_fixture fx;
		KASSERT_TRUE(t, fx.ok);
		fx.f.position = 10;
		fx.m()->read_pos = 10;
		KEXPECT_EQ(t, seq_lseek(&fx.f, c.offset, c.whence), c.result);
		if (c.result < 0)
			KEXPECT_EQ(t, fx.f.position, 10);
	}
}

void t_skipped_record_is_invisible(ktest *t)
{
	seq_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	fx.l.records = 3;
	fx.l.skip = 1;
	char buf[64];
	KASSERT_EQ(t, fx.read(buf, sizeof(buf)), 20);
	KEXPECT_EQ(t, buf[1], 'a');
	KEXPECT_EQ(t, buf[11], 'c');
	// After a seek the third record sits at offset 10.
	KEXPECT_EQ(t, seq_lseek(&fx.f, 12, 0), 12);
	KASSERT_EQ(t, fx.read(buf, sizeof(buf)), 8);
	KEXPECT_EQ(t, buf[0], 'c');
	// A skipped first record: the read moves on to the next one.
	seq_fixture fy;
	KASSERT_TRUE(t, fy.ok);
	fy.l.skip = 0;
	KASSERT_EQ(t, fy.read(buf, 10), 10);
	KEXPECT_EQ(t, buf[1], 'b');
}

void t_show_error(ktest *t)
{
	char buf[64];
	{
		seq_fixture fx;
		KASSERT_TRUE(t, fx.ok);
		fx.l.fail_at = 0;
		KEXPECT_EQ(t, fx.read(buf, sizeof(buf)), -EIO);
		KEXPECT_EQ(t, fx.f.position, 0);
	}
	{
		// Text before the failing record is still returned.
		seq_fixture fx;
		KASSERT_TRUE(t, fx.ok);
		fx.l.fail_at = 1;
		KEXPECT_EQ(t, fx.read(buf, sizeof(buf)), 10);
		KEXPECT_EQ(t, fx.l.starts, fx.l.stops);
	}
	{
		// A failing replay resets the file to position 0.
		seq_fixture fx;
		KASSERT_TRUE(t, fx.ok);
		fx.l.fail_at = 0;
		fx.f.position = 3;
		KEXPECT_EQ(t, seq_lseek(&fx.f, 15, 0), -EIO);
		KEXPECT_EQ(t, fx.f.position, 0);
		KEXPECT_EQ(t, fx.m()->read_pos, 0);
	}
}

void t_stuck_next_is_repaired(ktest *t)
{
	seq_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	fx.l.stuck_next = true;
	u64 mark = ktest_log_mark();
	char buf[64];
	KEXPECT_EQ(t, fx.read(buf, sizeof(buf)), 10);
	KEXPECT_EQ(t, fx.m()->index, 1);
	KEXPECT_TRUE(t, ktest_log_has(mark, "did not update position index"));
}

// ---- Output functions on a bare record with a small buffer ------------------

struct out_buf {
	char mem[16];
	seq_file m{};
	explicit out_buf(size_t size = 16)
	{
		m.buffer = mem;
		m.size = size;
	}
	bool is(const char *s) const { return m.count == strlen(s) && !memcmp(mem, s, m.count); }
};

void t_output_text(ktest *t)
{
	struct {
		const char *want;
		void (*emit)(seq_file *);
	} static const cases[] = {
		{"0", [](seq_file *m) { seq_put_hex_ll(m, nullptr, 0, 0); }},
		{"001f", [](seq_file *m) { seq_put_hex_ll(m, nullptr, 0x1f, 4); }},
		{" 0000abc", [](seq_file *m) { seq_put_hex_ll(m, " ", 0xabc, 7); }},
		{"ffffffffffffffff", [](seq_file *m) { seq_put_hex_ll(m, "", ~0ull, 2); }},
		{"-5", [](seq_file *m) { seq_put_decimal_ll(m, "", -5); }},
		{": -123", [](seq_file *m) { seq_put_decimal_ll(m, ": ", -123); }},
		{"9", [](seq_file *m) { seq_put_decimal_ll(m, nullptr, 9); }},
		{"  7", [](seq_file *m) { seq_put_decimal_ull_width(m, nullptr, 7, 3); }},
		{"x=12345", [](seq_file *m) { seq_put_decimal_ull(m, "x=", 12345); }},
		{"ab  |", [](seq_file *m) { seq_setwidth(m, 4); seq_puts(m, "ab"); seq_pad(m, '|'); }},
		{"a\\040b", [](seq_file *m) { seq_escape_mem(m, "a b", 3, 0x08, " "); }},
		{"n=3 z", [](seq_file *m) { seq_printf(m, "n=%d", 3); seq_write(m, " z", 2); }},
	};
	for (const auto &c : cases) {
		out_buf o;
		c.emit(&o.m);
		if (!KEXPECT_TRUE(t, o.is(c.want)))
			ktest_fail(t, __FILE__, __LINE__, "want \"%s\"", c.want);
	}
}

void t_output_overflow(ktest *t)
{
	struct {
		size_t size;
		void (*emit)(seq_file *);
		bool overflow;
	} static const cases[] = {
		{8, [](seq_file *m) { seq_puts(m, "1234567"); }, false},
		{8, [](seq_file *m) { seq_puts(m, "12345678"); }, true},
		{8, [](seq_file *m) { seq_printf(m, "%s", "1234567"); }, false},
		{8, [](seq_file *m) { seq_printf(m, "%s", "12345678"); }, true},
		{4, [](seq_file *m) { seq_put_decimal_ull(m, nullptr, 12345); }, true},
		{4, [](seq_file *m) { seq_put_hex_ll(m, nullptr, 0xabc, 0); }, false},
		// Filling the buffer exactly counts as overflow as well.
		{4, [](seq_file *m) { seq_put_hex_ll(m, nullptr, 0xabcd, 0); }, true},
		{4, [](seq_file *m) { seq_put_hex_ll(m, nullptr, 0xabcde, 0); }, true},
		{4, [](seq_file *m) { seq_setwidth(m, 6); seq_pad(m, 0); }, true},
		{4, [](seq_file *m) { seq_escape_mem(m, "a b", 3, 0x08, " "); }, true},
		{8, [](seq_file *m) { seq_hex_dump(m, "", 0, 16, 1, "0123456789", 10, false); }, true},
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		out_buf o(cases[i].size);
		cases[i].emit(&o.m);
		if (!KEXPECT_EQ(t, seq_has_overflowed(&o.m), cases[i].overflow))
			ktest_fail(t, __FILE__, __LINE__, "case %u", i);
	}
	// seq_putc at a full buffer changes nothing.
	out_buf o(2);
	seq_putc(&o.m, 'a');
	seq_putc(&o.m, 'b');
	seq_putc(&o.m, 'c');
	KEXPECT_EQ(t, o.m.count, 2);
	KEXPECT_EQ(t, seq_write(&o.m, "x", 1), -1);
}

void t_hex_dump_rows(ktest *t)
{
	static char mem[256];
	seq_file m{};
	m.buffer = mem;
	m.size = sizeof(mem);
	const char data[18] = "ABCDEFGHIJKLMNOPQ";
	seq_hex_dump(&m, "p ", 2, 16, 1, data, 18, true);
	mem[m.count] = 0;
	KEXPECT_EQ(t, strncmp(mem, "p 00000000: 41 42", 17), 0);
	KEXPECT_TRUE(t, strstr(mem, "\np 00000010: 51 00") != nullptr);
	KEXPECT_EQ(t, mem[m.count - 1], '\n');
}

void t_mangle_path(ktest *t)
{
	struct {
		const char *text;
		size_t room;		// free bytes before the text
		const char *esc;
		const char *want;	// null: does not fit
	} static constexpr cases[] = {
		{"/a b", 8, " ", "/a\\040b"},
		{"/plain", 0, " ", "/plain"},
		{"/a b", 0, " ", nullptr},
		{"t\\x", 3, "\\", "t\\134x"},
	};
	for (const auto &c : cases) {
		char buf[32];
		size_t len = strlen(c.text);
		memcpy(buf + c.room, c.text, len + 1);
		char *end = mangle_path(buf, buf + c.room, c.esc);
		if (!c.want) {
			KEXPECT_TRUE(t, end == nullptr);
			continue;
		}
		KASSERT_TRUE(t, end != nullptr);
		*end = 0;
		KEXPECT_STREQ(t, buf, c.want);
	}
}

// ---- Wrappers -----------------------------------------------------------------

int single_show(seq_file *m, void *v)
{
	seq_printf(m, "one %s\n", (const char *)m->private_data);
	return v == SEQ_START_TOKEN ? 0 : -EINVAL;
}

void t_single_open(ktest *t)
{
	file f{};
	KASSERT_EQ(t, single_open(&f, single_show, (void *)"rec"), 0);
	char buf[32];
	kvec v = {buf, sizeof(buf)};
	iov_iter it;
	kiocb k;
	iov_iter_kvec(&it, ITER_DEST, &v, 1, sizeof(buf));
	init_sync_kiocb(&k, &f);
	KEXPECT_EQ(t, seq_read_iter(&k, &it), 8);
	KEXPECT_EQ(t, memcmp(buf, "one rec\n", 8), 0);
	iov_iter_kvec(&it, ITER_DEST, &v, 1, sizeof(buf));
	KEXPECT_EQ(t, seq_read_iter(&k, &it), 0);
	KEXPECT_EQ(t, single_release(nullptr, &f), 0);

	file f2{};
	KASSERT_EQ(t, single_open_size(&f2, single_show, (void *)"x", 100), 0);
	KEXPECT_EQ(t, ((seq_file *)f2.private_data)->size, 100);
	single_release(nullptr, &f2);
	file f3{};
	KEXPECT_EQ(t, single_open_size(&f3, single_show, nullptr, 0x7ffff001u), -ENOMEM);
	KEXPECT_TRUE(t, f3.private_data == nullptr);
}

void t_open_private(ktest *t)
{
	file f{};
	void *priv = __seq_open_private(&f, &listing_ops, 24);
	KASSERT_TRUE(t, priv != nullptr);
	KEXPECT_TRUE(t, ((seq_file *)f.private_data)->private_data == priv);
	KEXPECT_EQ(t, ((const char *)priv)[23], 0);
	KEXPECT_EQ(t, seq_release_private(nullptr, &f), 0);
}

// ---- Iterators ------------------------------------------------------------------

void t_list_iterators(ktest *t)
{
	list_head head, a, b;
	INIT_LIST_HEAD(&head);
	list_add_tail(&a, &head);
	list_add_tail(&b, &head);
	KEXPECT_TRUE(t, seq_list_start(&head, 0) == &a);
	KEXPECT_TRUE(t, seq_list_start(&head, 1) == &b);
	KEXPECT_TRUE(t, seq_list_start(&head, 2) == nullptr);
	KEXPECT_TRUE(t, seq_list_start_head(&head, 0) == &head);
	KEXPECT_TRUE(t, seq_list_start_head(&head, 2) == &b);
	KEXPECT_TRUE(t, seq_list_start_head_rcu(&head, 1) == &a);
	loff_t pos = 0;
	KEXPECT_TRUE(t, seq_list_next(&head, &head, &pos) == &a);
	KEXPECT_TRUE(t, seq_list_next(&b, &head, &pos) == nullptr);
	KEXPECT_EQ(t, pos, 2);

	hlist_head h = {nullptr};
	hlist_node n1, n2;
	hlist_add_head(&n2, &h);
	hlist_add_head(&n1, &h);
	KEXPECT_TRUE(t, seq_hlist_start_head(&h, 0) == SEQ_START_TOKEN);
	KEXPECT_TRUE(t, seq_hlist_start_head(&h, 2) == &n2);
	KEXPECT_TRUE(t, seq_hlist_start(&h, 2) == nullptr);
	pos = 0;
	KEXPECT_TRUE(t, seq_hlist_next(SEQ_START_TOKEN, &h, &pos) == &n1);
	KEXPECT_TRUE(t, seq_hlist_next_rcu(&n1, &h, &pos) == &n2);
	KEXPECT_TRUE(t, seq_hlist_next(&n2, &h, &pos) == nullptr);
	KEXPECT_EQ(t, pos, 3);
}

void t_percpu_iterator(ktest *t)
{
	ktest_restore<unsigned long> possible(&cpu_possible_bits, 0xbul);	// 0, 1, 3
	static hlist_head heads[NR_CPUS];
	static hlist_node n0, n3a, n3b, nstray;
	for (auto &h : heads)
		h.first = nullptr;
	hlist_add_head(&n0, &heads[0]);
	hlist_add_head(&nstray, &heads[2]);	// not a possible processor
	hlist_add_head(&n3b, &heads[3]);
	hlist_add_head(&n3a, &heads[3]);
	int cpu = -1;
	KEXPECT_TRUE(t, seq_hlist_start_percpu(heads, &cpu, 1) == &n3a);
	KEXPECT_EQ(t, cpu, 3);
	KEXPECT_TRUE(t, seq_hlist_start_percpu(heads, &cpu, 3) == nullptr);
	loff_t pos = 0;
	KEXPECT_TRUE(t, seq_hlist_start_percpu(heads, &cpu, 0) == &n0);
	KEXPECT_EQ(t, cpu, 0);
	KEXPECT_TRUE(t, seq_hlist_next_percpu(&n0, heads, &cpu, &pos) == &n3a);
	KEXPECT_TRUE(t, seq_hlist_next_percpu(&n3a, heads, &cpu, &pos) == &n3b);
	KEXPECT_TRUE(t, seq_hlist_next_percpu(&n3b, heads, &cpu, &pos) == nullptr);
	KEXPECT_EQ(t, pos, 3);
}

} // namespace

KTEST_SUITE(seq_file,
	KTEST_CASE(t_open_clears_positioned_write),
	KTEST_CASE(t_large_record_grows_buffer),
	KTEST_CASE(t_large_record_small_reads_and_replay),
	KTEST_CASE(t_small_reader_gets_record_in_pieces),
	KTEST_CASE(t_reads_return_whole_records),
	KTEST_CASE(t_read_at_zero_restarts_fresh),
	KTEST_CASE(t_seek_into_third_record),
	KTEST_CASE(t_seek_errors),
	KTEST_CASE(t_skipped_record_is_invisible),
	KTEST_CASE(t_show_error),
	KTEST_CASE(t_stuck_next_is_repaired),
	KTEST_CASE(t_output_text),
	KTEST_CASE(t_output_overflow),
	KTEST_CASE(t_hex_dump_rows),
	KTEST_CASE(t_mangle_path),
	KTEST_CASE(t_single_open),
	KTEST_CASE(t_open_private),
	KTEST_CASE(t_list_iterators),
	KTEST_CASE(t_percpu_iterator));
