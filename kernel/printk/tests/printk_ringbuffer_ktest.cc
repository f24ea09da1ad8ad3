// The log ring, on small rings of its own: writers are interleaved by hand
// (reserve, commit and finalize steps of several writers in turn), as
// several processors and interrupt levels would interleave them.
#include "../printk_ringbuffer.h"

#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/string.h>
#include <omvek/sprintf.h>
#include <omvek/prandom.h>

namespace {

// 16 descriptors and 256 text bytes: ids start at 0x3fffffef and wrap past
// 0x3fffffff after 16 records; positions start at -256 and wrap past 0
// once 256 bytes were written.
constexpr unsigned int test_count_bits = 4;
constexpr unsigned int test_size_bits = 8;
constexpr unsigned int test_count = 1u << test_count_bits;
constexpr unsigned int test_size = 1u << test_size_bits;

struct test_ring {
	printk_ringbuffer rb;
	prb_desc descs[test_count];
	printk_info infos[test_count];
	char text[test_size] __aligned(4);
};

test_ring ring;

printk_ringbuffer *fresh_ring(void)
{
	prb_init(&ring.rb, ring.text, test_size_bits, ring.descs, test_count_bits, ring.infos);
	return &ring.rb;
}

// Reserves and fills one record; returns false when the ring refused it.
bool write_record(printk_ringbuffer *rb, prb_write_handle *e, const char *text, u32 caller = 0)
{
	printk_record_view r;
	unsigned int len = strlen(text);

	prb_rec_init_wr(&r, len);
	if (!prb_reserve(e, rb, &r))
		return false;
	memcpy(r.text_buf, text, len);
	r.info->text_len = len;
	r.info->caller_id = caller;
	return true;
}

bool add_final(printk_ringbuffer *rb, const char *text, u32 caller = 0)
{
	prb_write_handle e;
	if (!write_record(rb, &e, text, caller))
		return false;
	prb_final_commit(&e);
	return true;
}

// The text of the first readable record at or after seq, or "-" when
// there is none; *found_seq gets its number.
const char *read_text(printk_ringbuffer *rb, u64 seq, u64 *found_seq = nullptr)
{
	static char buf[260];
	printk_info info;
	printk_record_view r;

	prb_rec_init_rd(&r, &info, buf, sizeof(buf) - 1);
	if (!prb_read_valid(rb, seq, &r))
		return "-";
	buf[min((unsigned int)info.text_len, (unsigned int)sizeof(buf) - 1)] = 0;
	if (found_seq)
		*found_seq = info.seq;
	return buf;
}

void test_fresh_ring_starts_at_zero(ktest *t)
{
	printk_ringbuffer *rb = fresh_ring();

	KEXPECT_EQ(t, prb_next_seq(rb), 0);
	KEXPECT_EQ(t, prb_first_valid_seq(rb), 0);
	KEXPECT_STREQ(t, read_text(rb, 0), "-");
	KEXPECT_EQ(t, atomic_long_read(&rb->desc_ring.head_id), 0x3fffffef);
	KEXPECT_EQ(t, (unsigned long)atomic_long_read(&rb->text_data_ring.head_lpos), 0xffffff00ul);

	KASSERT_TRUE(t, add_final(rb, "first"));
	u64 seq = 99;
	KEXPECT_STREQ(t, read_text(rb, 0, &seq), "first");
	KEXPECT_EQ(t, seq, 0);
	// Record 0 lives in slot 0.
	KEXPECT_EQ(t, atomic_long_read(&rb->desc_ring.head_id) & (test_count - 1), 0);
	KEXPECT_EQ(t, prb_next_seq(rb), 1);
}

// The static ring of the log starts exactly like one set up at run time.
void test_static_ring_matches_prb_init(ktest *t)
{
	static prb_static_descs<test_count_bits> sdescs;
	static prb_static_infos<test_count_bits> sinfos;
	static char stext[test_size];
	printk_ringbuffer srb = PRB_STATIC_RING_INIT(sdescs, sinfos, stext, test_count_bits,
						     test_size_bits);
	printk_ringbuffer *rb = fresh_ring();

	KEXPECT_EQ(t, memcmp(&srb.desc_ring.head_id, &rb->desc_ring.head_id, 12), 0);
	KEXPECT_EQ(t, memcmp(&srb.text_data_ring.head_lpos, &rb->text_data_ring.head_lpos, 8), 0);
	KEXPECT_EQ(t, memcmp(sdescs.descs, ring.descs, sizeof(ring.descs)), 0);
	KEXPECT_EQ(t, memcmp(sinfos.infos, ring.infos, sizeof(ring.infos)), 0);
}

// Two writers reserve in turn and commit in the other order: readers see
// the records in reservation order, each only once it is final.
void test_interleaved_writers(ktest *t)
{
	printk_ringbuffer *rb = fresh_ring();
	prb_write_handle a, b;

	KASSERT_TRUE(t, write_record(rb, &a, "A"));
	KASSERT_TRUE(t, write_record(rb, &b, "B"));
	// Nothing is committed yet.
	KEXPECT_EQ(t, prb_next_seq(rb), 0);

	prb_commit(&b);
	// B is committed but A (record 0) is still reserved: readers stop there.
	KEXPECT_STREQ(t, read_text(rb, 0), "-");

	prb_commit(&a);
	// A was committed after B had been reserved: it is final at once.
	KEXPECT_STREQ(t, read_text(rb, 0), "A");
	// B is the newest and only committed: still open for its writer.
	KEXPECT_STREQ(t, read_text(rb, 1), "-");
	KEXPECT_EQ(t, prb_next_seq(rb), 1);

	// The next reservation finalizes B.
	prb_write_handle c;
	KASSERT_TRUE(t, write_record(rb, &c, "C"));
	KEXPECT_STREQ(t, read_text(rb, 1), "B");
	KEXPECT_EQ(t, prb_next_seq(rb), 2);
	prb_final_commit(&c);
	KEXPECT_STREQ(t, read_text(rb, 2), "C");
	KEXPECT_EQ(t, prb_next_seq(rb), 3);
}

// An interrupting writer reserves and finishes while the interrupted one
// still holds its reservation; the interrupted record keeps its place.
void test_nested_writer(ktest *t)
{
	printk_ringbuffer *rb = fresh_ring();
	prb_write_handle outer;

	KASSERT_TRUE(t, write_record(rb, &outer, "outer"));
	KASSERT_TRUE(t, add_final(rb, "inner"));
	// One past the newest final record, though record 0 is not final.
	KEXPECT_EQ(t, prb_next_seq(rb), 2);
	KEXPECT_STREQ(t, read_text(rb, 0), "-");
	prb_final_commit(&outer);
	KEXPECT_STREQ(t, read_text(rb, 0), "outer");
	KEXPECT_STREQ(t, read_text(rb, 1), "inner");
	KEXPECT_EQ(t, prb_next_seq(rb), 2);
}

// Ids and positions wrap from their starting values; sequence numbers go
// on; the 17th record reuses slot 0 as record 16; a reader that fell
// behind lands on the oldest record and sees how many it lost.
void test_wrap_and_lost_records(ktest *t)
{
	printk_ringbuffer *rb = fresh_ring();
	char text[16];
	const unsigned int total = 5 * test_count + 3;

	for (unsigned int i = 0; i < total; i++) {
		snprintf(text, sizeof(text), "rec%03u", i);
		KASSERT_TRUE(t, add_final(rb, text));
		if (i == test_count) {
			// Record 16 went to slot 0 under an id that wrapped.
			unsigned long id = atomic_long_read(&rb->desc_ring.head_id);
			KEXPECT_EQ(t, id & (test_count - 1), 0);
			KEXPECT_TRUE(t, id < 0x3fffffef);
			KEXPECT_EQ(t, ring.infos[0].seq, test_count);
		}
	}
	KEXPECT_EQ(t, prb_next_seq(rb), total);
	// The text positions wrapped past 0 too (8 bytes per record).
	KEXPECT_TRUE(t, (unsigned long)atomic_long_read(&rb->text_data_ring.head_lpos) < 0x80000000ul);

	u64 first = prb_first_valid_seq(rb);
	KEXPECT_TRUE(t, first > 0);
	u64 seq = 0;
	snprintf(text, sizeof(text), "rec%03u", (unsigned int)first);
	KEXPECT_STREQ(t, read_text(rb, 0, &seq), text);
	// The count of lost records is exactly the distance.
	KEXPECT_EQ(t, seq, first);

	// Every record from the oldest on reads back in order.
	unsigned int n = 0;
	for (u64 s = first; s < total; s++, n++) {
		u64 got = ~0ull;
		snprintf(text, sizeof(text), "rec%03u", (unsigned int)s);
		if (!KEXPECT_STREQ(t, read_text(rb, s, &got), text) || !KEXPECT_EQ(t, got, s))
			break;
	}
	KEXPECT_TRUE(t, n >= test_count - 2);
}

// A text that would cross the end of the area is stored at its start and
// reads back whole; the skipped end counts as used.
void test_wrapping_block(ktest *t)
{
	printk_ringbuffer *rb = fresh_ring();
	char big[200];
	prb_write_handle e;
	printk_record_view r;

	memset(big, 'x', 150);
	big[150] = 0;
	KASSERT_TRUE(t, add_final(rb, big));	// 156 bytes from index 0
	memset(big, 'y', 120);
	big[120] = 0;
	prb_rec_init_wr(&r, 120);
	KASSERT_TRUE(t, prb_reserve(&e, rb, &r));	// 124 bytes would cross 256
	memcpy(r.text_buf, big, 120);
	r.info->text_len = 120;
	prb_final_commit(&e);
	// 100 skipped bytes (156..255) and 124 at the start.
	KEXPECT_EQ(t, prb_record_text_space(&e), 100 + 124);
	KEXPECT_EQ(t, r.text_buf, &ring.text[4]);
	KEXPECT_STREQ(t, read_text(rb, 1), big);
	// The first record had to go to make room.
	KEXPECT_EQ(t, prb_first_valid_seq(rb), 1);
}

// Limits and special records: an empty text is not a lost one; a block
// larger than the area minus an id word is refused without touching the
// ring.
void test_sizes(ktest *t)
{
	printk_ringbuffer *rb = fresh_ring();
	prb_write_handle e;
	printk_record_view r;

	KASSERT_TRUE(t, add_final(rb, ""));
	KEXPECT_EQ(t, ring.descs[0].text_blk_lpos.begin, NO_LPOS);
	KEXPECT_EQ(t, ring.descs[0].text_blk_lpos.next, NO_LPOS);
	u64 seq = 9;
	KEXPECT_STREQ(t, read_text(rb, 0, &seq), "");
	KEXPECT_EQ(t, seq, 0);

	long head_id = atomic_long_read(&rb->desc_ring.head_id);
	prb_rec_init_wr(&r, test_size - 8 + 1);	// block of 256 > 256 - 4
	KEXPECT_FALSE(t, prb_reserve(&e, rb, &r));
	KEXPECT_TRUE(t, r.text_buf == nullptr && r.info == nullptr);
	KEXPECT_EQ(t, atomic_long_read(&rb->desc_ring.head_id), head_id);
	KEXPECT_EQ(t, atomic_long_read(&rb->fail), 0);

	// The largest block that fits still works.
	prb_rec_init_wr(&r, test_size - 8);
	KEXPECT_TRUE(t, prb_reserve(&e, rb, &r));
	if (r.info)
		prb_final_commit(&e);
}

// Appending to the newest record: only its writer, only while it is
// merely committed, only within the maximum.
void test_reserve_in_last(ktest *t)
{
	printk_ringbuffer *rb = fresh_ring();
	prb_write_handle e;
	printk_record_view r;

	KASSERT_TRUE(t, write_record(rb, &e, "hello", 7));
	prb_commit(&e);

	prb_rec_init_wr(&r, 6);
	KEXPECT_FALSE(t, prb_reserve_in_last(&e, rb, &r, 8, 1024));	// another writer
	KEXPECT_TRUE(t, r.text_buf == nullptr);

	prb_rec_init_wr(&r, 6);
	KEXPECT_FALSE(t, prb_reserve_in_last(&e, rb, &r, 7, 10));	// 5 + 6 > 10

	prb_rec_init_wr(&r, 6);
	KASSERT_TRUE(t, prb_reserve_in_last(&e, rb, &r, 7, 1024));
	KEXPECT_EQ(t, r.text_buf_size, 11);
	KEXPECT_EQ(t, memcmp(r.text_buf, "hello", 5), 0);
	memcpy(&r.text_buf[5], " world", 6);
	r.info->text_len = 11;
	prb_commit(&e);
	KEXPECT_STREQ(t, read_text(rb, 0), "-");	// still open

	KASSERT_TRUE(t, add_final(rb, "next"));
	KEXPECT_STREQ(t, read_text(rb, 0), "hello world");

	// Record 0 is final now: no more appending to it or to "next".
	prb_rec_init_wr(&r, 2);
	KEXPECT_FALSE(t, prb_reserve_in_last(&e, rb, &r, 7, 1024));
	prb_rec_init_wr(&r, 2);
	KEXPECT_FALSE(t, prb_reserve_in_last(&e, rb, &r, 0, 1024));
	KEXPECT_STREQ(t, read_text(rb, 1), "next");
}

// A record that grows across the end of the area moves to its start with
// the text it had.
void test_reserve_in_last_wraps(ktest *t)
{
	printk_ringbuffer *rb = fresh_ring();
	char big[200];
	prb_write_handle e;
	printk_record_view r;

	memset(big, 'a', 180);
	big[180] = 0;
	KASSERT_TRUE(t, add_final(rb, big));	// 184 bytes at index 0
	KASSERT_TRUE(t, write_record(rb, &e, "0123456789", 3));	// 16 at index 184
	prb_commit(&e);

	prb_rec_init_wr(&r, 60);
	KASSERT_TRUE(t, prb_reserve_in_last(&e, rb, &r, 3, 1024));	// 76 > 72 left
	KEXPECT_EQ(t, r.text_buf, &ring.text[4]);
	KEXPECT_EQ(t, memcmp(r.text_buf, "0123456789", 10), 0);
	memset(&r.text_buf[10], 'b', 60);
	r.info->text_len = 70;
	prb_final_commit(&e);

	char expect[71];
	memcpy(expect, "0123456789", 10);
	memset(expect + 10, 'b', 60);
	expect[70] = 0;
	KEXPECT_STREQ(t, read_text(rb, 1), expect);
	KEXPECT_EQ(t, prb_first_valid_seq(rb), 1);
}

// With every descriptor held by stalled writers, a reservation fails and
// is counted; once they finish, writing goes on.
void test_stalled_writers_fill_ring(ktest *t)
{
	printk_ringbuffer *rb = fresh_ring();
	static prb_write_handle held[test_count];
	unsigned int n = 0;

	// The bootstrap descriptor is the tail and can only go once record 0
	// is complete: test_count - 1 records fit.
	while (n < test_count - 1 && write_record(rb, &held[n], "s"))
		n++;
	KEXPECT_EQ(t, n, test_count - 1);

	prb_write_handle e;
	KEXPECT_FALSE(t, write_record(rb, &e, "one too many"));
	KEXPECT_EQ(t, atomic_long_read(&rb->fail), 1);

	for (unsigned int i = 0; i < n; i++)
		prb_commit(&held[i]);
	KEXPECT_TRUE(t, add_final(rb, "again"));
	KEXPECT_EQ(t, prb_next_seq(rb), test_count);
	KEXPECT_STREQ(t, read_text(rb, test_count - 1), "again");
}

// A text that cannot get space is lost but its record stays, so that
// numbers remain consecutive: readers skip it.
void test_lost_text_is_skipped(ktest *t)
{
	printk_ringbuffer *rb = fresh_ring();
	prb_write_handle stuck, e;
	char big[241];

	KASSERT_TRUE(t, write_record(rb, &stuck, "stuck"));	// reserved, blocks the text tail
	memset(big, 'z', 240);
	big[240] = 0;
	KEXPECT_FALSE(t, write_record(rb, &e, big));		// no room: text lost
	KEXPECT_EQ(t, atomic_long_read(&rb->fail), 0);
	prb_final_commit(&stuck);
	KASSERT_TRUE(t, add_final(rb, "after"));

	u64 seq = 0;
	KEXPECT_STREQ(t, read_text(rb, 0), "stuck");
	KEXPECT_STREQ(t, read_text(rb, 1, &seq), "after");
	KEXPECT_EQ(t, seq, 2);
	KEXPECT_EQ(t, ring.descs[1].text_blk_lpos.begin, FAILED_LPOS);
}

// Line counts for the readers' size computations.
void test_line_count(ktest *t)
{
	printk_ringbuffer *rb = fresh_ring();
	printk_info info;
	unsigned int lines = 0;

	KASSERT_TRUE(t, add_final(rb, "a\nb\n\nc"));
	KASSERT_TRUE(t, prb_read_valid_info(rb, 0, &info, &lines));
	KEXPECT_EQ(t, lines, 4);
	KEXPECT_EQ(t, info.text_len, 6);
}

// Random writers against a model: each round some writers reserve, then
// they commit in a random order; afterwards every record the ring still
// has reads back exactly, in order, with consecutive numbers.
void test_random_against_model(ktest *t)
{
	printk_ringbuffer *rb = fresh_ring();
	static char model[2000][24];
	// A fixed seed: a failure repeats.
	rnd_state_record rnd = {0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321};
	unsigned int written = 0;

	for (unsigned int round = 0; round < 300 && written < 1990; round++) {
		prb_write_handle e[4];
		unsigned int order[4] = {0, 1, 2, 3};
		unsigned int nw = 1 + prandom_u32_state(&rnd) % 4, got = 0;

		for (unsigned int w = 0; w < nw; w++) {
			char *text = model[written + got];
			unsigned int len = prandom_u32_state(&rnd) % 20;
			for (unsigned int i = 0; i < len; i++)
				text[i] = 'a' + (written + got + i) % 26;
			text[len] = 0;
			if (write_record(rb, &e[got], text))
				got++;
		}
		for (unsigned int i = got; i > 1; i--) {
			unsigned int j = prandom_u32_state(&rnd) % i;
			swap(order[i - 1], order[j]);
		}
		for (unsigned int i = 0; i < got; i++)
			prb_final_commit(&e[order[i]]);
		written += got;
	}

	KEXPECT_EQ(t, prb_next_seq(rb), written);
	u64 first = prb_first_valid_seq(rb);
	KEXPECT_TRUE(t, written - first <= test_count);
	for (u64 s = first; s < written; s++) {
		u64 got = ~0ull;
		if (!KEXPECT_STREQ(t, read_text(rb, s, &got), model[s]) || !KEXPECT_EQ(t, got, s))
			break;
	}
}

} // namespace

KTEST_SUITE(printk_ringbuffer,
	    KTEST_CASE(test_fresh_ring_starts_at_zero),
	    KTEST_CASE(test_static_ring_matches_prb_init),
	    KTEST_CASE(test_interleaved_writers),
	    KTEST_CASE(test_nested_writer),
	    KTEST_CASE(test_wrap_and_lost_records),
	    KTEST_CASE(test_wrapping_block),
	    KTEST_CASE(test_sizes),
	    KTEST_CASE(test_reserve_in_last),
	    KTEST_CASE(test_reserve_in_last_wraps),
	    KTEST_CASE(test_stalled_writers_fill_ring),
	    KTEST_CASE(test_lost_text_is_skipped),
	    KTEST_CASE(test_line_count),
	    KTEST_CASE(test_random_against_model));
