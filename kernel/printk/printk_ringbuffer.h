// The lockless log ring: a ring of descriptors with their record metadata
// and a separate ring of text blocks. Any context may write without a lock;
// readers never block writers and notice for themselves when a record they
// read was recycled meanwhile.
//
// Crash-dump tools read these records from memory through the published
// layout, so field order and sizes are fixed (see the static_asserts).
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>
#include <omvek/atomic.h>
#include <omvek/printk.h>

// Record flags (low five bits of the flags/level byte).
#define PRINTK_FLAG_NEWLINE 2	// the text ended with a newline
#define PRINTK_FLAG_CONT 8	// the text continues the previous record

struct printk_info {
	u64 seq;		// consecutive over all records
	u64 ts_nsec;		// local clock at the call
	u16 text_len;
	u8 facility;		// 0 for kernel messages
	u8 flags : 5;
	u8 level : 3;
	u32 caller_id;		// thread id, or 0x80000000 + processor
	dev_printk_info dev_info;
};
static_assert(sizeof(printk_info) == 88);
static_assert(offsetof(printk_info, seq) == 0);
static_assert(offsetof(printk_info, ts_nsec) == 8);
static_assert(offsetof(printk_info, text_len) == 16);
static_assert(offsetof(printk_info, facility) == 18);
static_assert(offsetof(printk_info, caller_id) == 20);
static_assert(offsetof(printk_info, dev_info) == 24);

// Logical positions of a text block: its first byte and the byte after it.
// Odd values mark blocks without data.
struct prb_data_blk_lpos {
	unsigned long begin;
	unsigned long next;
};
static_assert(sizeof(prb_data_blk_lpos) == 8);

// state_var: the id in the low 30 bits, the state in the top two.
struct prb_desc {
	atomic_long_t state_var;
	prb_data_blk_lpos text_blk_lpos;
};
static_assert(sizeof(prb_desc) == 12);
static_assert(offsetof(prb_desc, text_blk_lpos) == 4);

struct prb_data_ring {
	unsigned int size_bits;	// the area holds 2^size_bits bytes
	char *data;
	atomic_long_t head_lpos;	// next free byte
	atomic_long_t tail_lpos;	// oldest byte in use
};
static_assert(sizeof(prb_data_ring) == 16);
static_assert(offsetof(prb_data_ring, data) == 4);
static_assert(offsetof(prb_data_ring, head_lpos) == 8);
static_assert(offsetof(prb_data_ring, tail_lpos) == 12);

struct prb_desc_ring {
	unsigned int count_bits;	// 2^count_bits descriptors
	prb_desc *descs;
	printk_info *infos;
	atomic_long_t head_id;		// newest descriptor
	atomic_long_t tail_id;		// oldest descriptor still counted
	atomic_long_t final_hint_id;	// last one made final (a hint)
};
static_assert(sizeof(prb_desc_ring) == 24);
static_assert(offsetof(prb_desc_ring, descs) == 4);
static_assert(offsetof(prb_desc_ring, infos) == 8);
static_assert(offsetof(prb_desc_ring, head_id) == 12);
static_assert(offsetof(prb_desc_ring, tail_id) == 16);
static_assert(offsetof(prb_desc_ring, final_hint_id) == 20);

struct printk_ringbuffer {
	prb_desc_ring desc_ring;
	prb_data_ring text_data_ring;
	atomic_long_t fail;	// reservations that found no descriptor to recycle
};
static_assert(sizeof(printk_ringbuffer) == 44);
static_assert(offsetof(printk_ringbuffer, text_data_ring) == 24);
static_assert(offsetof(printk_ringbuffer, fail) == 40);

// What a writer gets (info and text buffer of its reservation) or a reader
// supplies (its own copies; either may be null).
struct printk_record_view {
	printk_info *info;
	char *text_buf;
	unsigned int text_buf_size;
};

// A writer's hold on its reservation, from reserve to commit.
struct prb_write_handle {
	printk_ringbuffer *rb;
	unsigned long irqflags;
	unsigned long id;
	unsigned int text_bytes_used;
};

// Descriptor states.
enum desc_state {
	desc_miss = -1,		// the slot holds another id
	desc_reserved = 0,	// a writer owns it
	desc_committed = 1,	// complete, may still be reopened by its writer
	desc_finalized = 2,	// complete and visible to readers
	desc_reusable = 3,	// its record is gone
};

#define DESC_SV_BITS 32
#define DESC_FLAGS_SHIFT (DESC_SV_BITS - 2)
#define DESC_FLAGS_MASK (3UL << DESC_FLAGS_SHIFT)
#define DESC_ID_MASK (~DESC_FLAGS_MASK)
#define DESC_ID(sv) ((sv) & DESC_ID_MASK)
#define DESC_STATE(sv) (3UL & ((sv) >> DESC_FLAGS_SHIFT))
#define DESC_SV(id, state) (((unsigned long)(state) << DESC_FLAGS_SHIFT) | DESC_ID(id))

// Text blocks without data: the text was lost, or there never was text.
#define FAILED_LPOS 0x1UL
#define NO_LPOS 0x3UL

// The initial values: one descriptor and one text-area size before the
// first real ones, so that ids and positions wrap early and the wrap code
// runs from the first day.
#define DESC0_ID(count_bits) DESC_ID(-(1UL << (count_bits)) - 1)
#define DESC0_SV(count_bits) DESC_SV(DESC0_ID(count_bits), desc_reusable)
#define BLK0_LPOS(size_bits) (-(1UL << (size_bits)))

// The statically allocated arrays of a ring: zero except for the bootstrap
// descriptor (the last slot) and the sequence numbers that make the first
// record in slot 0 get number 0.
template <unsigned int count_bits> struct prb_static_descs {
	prb_desc descs[1u << count_bits];
	constexpr prb_static_descs() : descs{}
	{
		descs[(1u << count_bits) - 1].state_var.counter = (long)DESC0_SV(count_bits);
		descs[(1u << count_bits) - 1].text_blk_lpos = {FAILED_LPOS, FAILED_LPOS};
	}
};
template <unsigned int count_bits> struct prb_static_infos {
	printk_info infos[1u << count_bits];
	constexpr prb_static_infos() : infos{}
	{
		infos[0].seq = -(u64)(1u << count_bits);
		infos[(1u << count_bits) - 1].seq = 0;
	}
};

// A ring over such static arrays.
#define PRB_STATIC_RING_INIT(descs_, infos_, text_, count_bits_, size_bits_) \
	{ \
		.desc_ring = { \
			.count_bits = (count_bits_), \
			.descs = (descs_).descs, \
			.infos = (infos_).infos, \
			.head_id = {(long)DESC0_ID(count_bits_)}, \
			.tail_id = {(long)DESC0_ID(count_bits_)}, \
			.final_hint_id = {(long)DESC0_ID(count_bits_)}, \
		}, \
		.text_data_ring = { \
			.size_bits = (size_bits_), \
			.data = (text_), \
			.head_lpos = {(long)BLK0_LPOS(size_bits_)}, \
			.tail_lpos = {(long)BLK0_LPOS(size_bits_)}, \
		}, \
		.fail = {0}, \
	}

static inline void prb_rec_init_wr(printk_record_view *r, unsigned int text_buf_size)
{
	r->info = nullptr;
	r->text_buf = nullptr;
	r->text_buf_size = text_buf_size;
}

static inline void prb_rec_init_rd(printk_record_view *r, printk_info *info, char *text_buf,
				   unsigned int text_buf_size)
{
	r->info = info;
	r->text_buf = text_buf;
	r->text_buf_size = text_buf_size;
}

// Writers. Each disables local interrupts from reserve to commit.
bool prb_reserve(prb_write_handle *e, printk_ringbuffer *rb, printk_record_view *r);
bool prb_reserve_in_last(prb_write_handle *e, printk_ringbuffer *rb, printk_record_view *r,
			 u32 caller_id, unsigned int max_size);
void prb_commit(prb_write_handle *e);
void prb_final_commit(prb_write_handle *e);
unsigned int prb_record_text_space(prb_write_handle *e);

// Readers.
bool prb_read_valid(printk_ringbuffer *rb, u64 seq, printk_record_view *r);
bool prb_read_valid_info(printk_ringbuffer *rb, u64 seq, printk_info *info,
			 unsigned int *line_count);
u64 prb_first_valid_seq(printk_ringbuffer *rb);
u64 prb_next_seq(printk_ringbuffer *rb);

void prb_init(printk_ringbuffer *rb, char *text_buf, unsigned int text_size_bits,
	      prb_desc *descs, unsigned int descs_count_bits, printk_info *infos);

// Visits every readable record from seq on; r receives each one.
#define prb_for_each_record(from, rb, s, r) \
	for ((s) = (from); prb_read_valid(rb, s, r); (s) = (r)->info->seq + 1)
