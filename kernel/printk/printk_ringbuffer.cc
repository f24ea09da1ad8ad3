// The lockless log ring.
//
// Writers synchronise only through compare-and-swap on the head and tail
// ids, each descriptor's state word and the head and tail text positions.
// A record goes reserved -> committed -> finalized -> reusable; the
// descriptor tail only moves over finalized or reusable descriptors, and
// the text tail only over blocks whose descriptors it first made reusable.
// Readers read a descriptor's state, then its contents, then the state
// again, and throw the copy away when the two states differ.
#include "printk_ringbuffer.h"

#include <omvek/kernel.h>
#include <omvek/string.h>
#include <omvek/irqflags.h>

// A text block: the id of its descriptor, then the text.
struct prb_data_block {
	unsigned long id;
	char data[];
};

#define DESCS_COUNT(dr) (1UL << (dr)->count_bits)
#define DESC_INDEX(dr, n) ((n) & (DESCS_COUNT(dr) - 1))
#define DESC_ID_PREV_WRAP(dr, id) DESC_ID((id) - DESCS_COUNT(dr))

#define DATA_SIZE(tr) (1UL << (tr)->size_bits)
#define DATA_INDEX(tr, lpos) ((lpos) & (DATA_SIZE(tr) - 1))
#define DATA_WRAPS(tr, lpos) ((lpos) >> (tr)->size_bits)
#define DATA_THIS_WRAP_START_LPOS(tr, lpos) ((lpos) & ~(DATA_SIZE(tr) - 1))

#define LPOS_DATALESS(lpos) ((lpos) & 1UL)
#define BLK_DATALESS(blk) (LPOS_DATALESS((blk)->begin) && LPOS_DATALESS((blk)->next))

static prb_desc *to_desc(prb_desc_ring *dr, u64 n)
{
	return &dr->descs[DESC_INDEX(dr, (unsigned long)n)];
}

static printk_info *to_info(prb_desc_ring *dr, u64 n)
{
	return &dr->infos[DESC_INDEX(dr, (unsigned long)n)];
}

static prb_data_block *to_block(prb_data_ring *tr, unsigned long lpos)
{
	return (prb_data_block *)&tr->data[DATA_INDEX(tr, lpos)];
}

// The id word plus the text, rounded up to whole words.
static unsigned int to_blk_size(unsigned int size)
{
	return ALIGN(size + (unsigned int)sizeof(prb_data_block), (unsigned int)sizeof(unsigned long));
}

// A block must leave room for at least the id word of the next one.
static bool data_check_size(prb_data_ring *tr, unsigned int size)
{
	if (size == 0)
		return true;
	return to_blk_size(size) <= DATA_SIZE(tr) - sizeof(prb_data_block);
}

static enum desc_state get_desc_state(unsigned long id, unsigned long state_val)
{
	if (id != DESC_ID(state_val))
		return desc_miss;
	return (enum desc_state)DESC_STATE(state_val);
}

// Copies a descriptor (its state word and lpos pair) and, when asked, the
// sequence number and caller of its record between two reads of its
// state. Returns the state the second read found.
static enum desc_state desc_read(prb_desc_ring *dr, unsigned long id, prb_desc *desc_out,
				 u64 *seq_out, u32 *caller_id_out)
{
	printk_info *info = to_info(dr, id);
	prb_desc *desc = to_desc(dr, id);
	unsigned long state_val = atomic_long_read(&desc->state_var);
	enum desc_state d_state = get_desc_state(id, state_val);

	// A reserved descriptor belongs to its writer: nothing to copy.
	if (d_state != desc_miss && d_state != desc_reserved) {
		smp_rmb();
		if (desc_out)
			desc_out->text_blk_lpos = desc->text_blk_lpos;
		if (seq_out)
			*seq_out = READ_ONCE(info->seq);
		if (caller_id_out)
			*caller_id_out = READ_ONCE(info->caller_id);
		smp_rmb();
		state_val = atomic_long_read(&desc->state_var);
		d_state = get_desc_state(id, state_val);
	}
	if (desc_out)
		atomic_long_set(&desc_out->state_var, state_val);
	return d_state;
}

static void desc_make_reusable(prb_desc_ring *dr, unsigned long id)
{
	long val_finalized = (long)DESC_SV(id, desc_finalized);
	atomic_long_try_cmpxchg_relaxed(&to_desc(dr, id)->state_var, &val_finalized,
					(long)DESC_SV(id, desc_reusable));
}

// Walks the blocks from lpos_begin towards lpos_end, making each owner
// reusable; fails on a block whose owner is still being written or that
// no longer belongs to the block found there. *lpos_out gets where the walk
// ended.
static bool data_make_reusable(printk_ringbuffer *rb, unsigned long lpos_begin,
			       unsigned long lpos_end, unsigned long *lpos_out)
{
	prb_data_ring *tr = &rb->text_data_ring;
	prb_desc_ring *dr = &rb->desc_ring;
	prb_desc desc;

	while ((lpos_end - lpos_begin) - 1 < DATA_SIZE(tr)) {
		unsigned long id = READ_ONCE(to_block(tr, lpos_begin)->id);

		switch (desc_read(dr, id, &desc, nullptr, nullptr)) {
		case desc_miss:
		case desc_reserved:
		case desc_committed:
			return false;
		case desc_finalized:
			if (desc.text_blk_lpos.begin != lpos_begin)
				return false;
			desc_make_reusable(dr, id);
			break;
		case desc_reusable:
			if (desc.text_blk_lpos.begin != lpos_begin)
				return false;
			break;
		}
		lpos_begin = desc.text_blk_lpos.next;
	}
	*lpos_out = lpos_begin;
	return true;
}

// Moves the text tail to at least lpos, recycling the records in the way.
static bool data_push_tail(printk_ringbuffer *rb, unsigned long lpos)
{
	prb_data_ring *tr = &rb->text_data_ring;
	unsigned long next_lpos;

	if (LPOS_DATALESS(lpos))
		return true;

	long tail_lpos = atomic_long_read(&tr->tail_lpos);
	while ((lpos - (unsigned long)tail_lpos) - 1 < DATA_SIZE(tr)) {
		if (!data_make_reusable(rb, tail_lpos, lpos, &next_lpos)) {
			// Failing is only final if nobody else moved the tail
			// past the obstacle meanwhile.
			smp_rmb();
			long tail_lpos_new = atomic_long_read(&tr->tail_lpos);
			if (tail_lpos_new == tail_lpos)
				return false;
			tail_lpos = tail_lpos_new;
			continue;
		}
		// The full barrier of the swap makes the states set reusable
		// above visible before the tail that depends on them.
		if (atomic_long_try_cmpxchg(&tr->tail_lpos, &tail_lpos, (long)next_lpos))
			break;
	}
	return true;
}

// Moves the descriptor tail past tail_id, making it (and its text)
// reusable first.
static bool desc_push_tail(printk_ringbuffer *rb, unsigned long tail_id)
{
	prb_desc_ring *dr = &rb->desc_ring;
	prb_desc desc;

	switch (desc_read(dr, tail_id, &desc, nullptr, nullptr)) {
	case desc_miss:
		// One wrap behind: a writer is taking the slot right now.
		// Anything else: another processor recycled it already.
		if (DESC_ID(atomic_long_read(&desc.state_var)) == DESC_ID_PREV_WRAP(dr, tail_id))
			return false;
		return true;
	case desc_reserved:
	case desc_committed:
		return false;
	case desc_finalized:
		desc_make_reusable(dr, tail_id);
		break;
	case desc_reusable:
		break;
	}

	if (!data_push_tail(rb, desc.text_blk_lpos.next))
		return false;

	enum desc_state d_state = desc_read(dr, DESC_ID(tail_id + 1), &desc, nullptr, nullptr);
	if (d_state == desc_finalized || d_state == desc_reusable) {
		atomic_long_cmpxchg(&dr->tail_id, (long)tail_id, (long)DESC_ID(tail_id + 1));
	} else {
		// The next record is still being written, unless the tail has
		// moved on without us.
		smp_rmb();
		if ((unsigned long)atomic_long_read(&dr->tail_id) == tail_id)
			return false;
	}
	return true;
}

static bool desc_reserve(printk_ringbuffer *rb, unsigned long *id_out)
{
	prb_desc_ring *dr = &rb->desc_ring;
	unsigned long id, id_prev_wrap;

	long head_id = atomic_long_read(&dr->head_id);
	do {
		id = DESC_ID(head_id + 1);
		id_prev_wrap = DESC_ID_PREV_WRAP(dr, id);

		// The tail is read after the head; it is moved before the head.
		smp_rmb();
		if (id_prev_wrap == (unsigned long)atomic_long_read(&dr->tail_id)) {
			if (!desc_push_tail(rb, id_prev_wrap))
				return false;
		}
	} while (!atomic_long_try_cmpxchg(&dr->head_id, &head_id, (long)id));

	prb_desc *desc = to_desc(dr, id);
	long prev_state_val = atomic_long_read(&desc->state_var);
	if (prev_state_val &&
	    get_desc_state(id_prev_wrap, (unsigned long)prev_state_val) != desc_reusable) {
		WARN_ON_ONCE(1);
		return false;
	}
	if (!atomic_long_try_cmpxchg(&desc->state_var, &prev_state_val,
				     (long)DESC_SV(id, desc_reserved))) {
		WARN_ON_ONCE(1);
		return false;
	}
	*id_out = id;
	return true;
}

static unsigned long get_next_lpos(prb_data_ring *tr, unsigned long lpos, unsigned int size)
{
	unsigned long next_lpos = lpos + size;
	if (DATA_WRAPS(tr, lpos) == DATA_WRAPS(tr, next_lpos))
		return next_lpos;
	// A block never wraps: its text goes to the start of the area.
	return DATA_THIS_WRAP_START_LPOS(tr, next_lpos) + size;
}

static char *data_alloc(printk_ringbuffer *rb, unsigned int size, prb_data_blk_lpos *blk_lpos,
			unsigned long id)
{
	prb_data_ring *tr = &rb->text_data_ring;
	unsigned long next_lpos;

	if (size == 0) {
		blk_lpos->begin = NO_LPOS;
		blk_lpos->next = NO_LPOS;
		return nullptr;
	}

	size = to_blk_size(size);
	long begin_lpos = atomic_long_read(&tr->head_lpos);
	do {
		next_lpos = get_next_lpos(tr, begin_lpos, size);
		if (!data_push_tail(rb, next_lpos - DATA_SIZE(tr))) {
			blk_lpos->begin = FAILED_LPOS;
			blk_lpos->next = FAILED_LPOS;
			return nullptr;
		}
	} while (!atomic_long_try_cmpxchg(&tr->head_lpos, &begin_lpos, (long)next_lpos));

	prb_data_block *blk = to_block(tr, begin_lpos);
	WRITE_ONCE(blk->id, id);
	if (DATA_WRAPS(tr, (unsigned long)begin_lpos) != DATA_WRAPS(tr, next_lpos)) {
		// Wrapping: the id word goes both at begin and at the start,
		// so that a walk from either end finds the owner.
		blk = to_block(tr, 0);
		WRITE_ONCE(blk->id, id);
	}
	blk_lpos->begin = begin_lpos;
	blk_lpos->next = next_lpos;
	return &blk->data[0];
}

// Grows the newest block in place for an appending writer.
static char *data_realloc(printk_ringbuffer *rb, unsigned int size, prb_data_blk_lpos *blk_lpos,
			  unsigned long id)
{
	prb_data_ring *tr = &rb->text_data_ring;
	prb_data_block *blk;

	long head_lpos = atomic_long_read(&tr->head_lpos);
	if ((unsigned long)head_lpos != blk_lpos->next)
		return nullptr;

	size = to_blk_size(size);
	unsigned long next_lpos = get_next_lpos(tr, blk_lpos->begin, size);

	// Not growing: the existing block is large enough.
	if ((unsigned long)head_lpos - next_lpos < DATA_SIZE(tr)) {
		if (DATA_WRAPS(tr, blk_lpos->begin) == DATA_WRAPS(tr, blk_lpos->next))
			blk = to_block(tr, blk_lpos->begin);
		else
			blk = to_block(tr, 0);
		return &blk->data[0];
	}

	if (!data_push_tail(rb, next_lpos - DATA_SIZE(tr)))
		return nullptr;
	if (!atomic_long_try_cmpxchg(&tr->head_lpos, &head_lpos, (long)next_lpos))
		return nullptr;

	bool wraps = DATA_WRAPS(tr, blk_lpos->begin) != DATA_WRAPS(tr, next_lpos);
	blk = wraps ? to_block(tr, 0) : to_block(tr, blk_lpos->begin);
	if (wraps && DATA_WRAPS(tr, blk_lpos->begin) == DATA_WRAPS(tr, blk_lpos->next)) {
		// It wraps only now: move the text written so far.
		prb_data_block *old_blk = to_block(tr, blk_lpos->begin);
		memmove(&blk->data[0], &old_blk->data[0],
			(blk_lpos->next - blk_lpos->begin) - sizeof(blk->id));
		WRITE_ONCE(blk->id, id);
	}
	blk_lpos->next = next_lpos;
	return &blk->data[0];
}

// Text-area bytes a block occupies, the skipped end of the area included.
static unsigned int space_used(prb_data_ring *tr, prb_data_blk_lpos *blk_lpos)
{
	if (BLK_DATALESS(blk_lpos))
		return 0;
	if (DATA_WRAPS(tr, blk_lpos->begin) == DATA_WRAPS(tr, blk_lpos->next))
		return DATA_INDEX(tr, blk_lpos->next) - DATA_INDEX(tr, blk_lpos->begin);
	return DATA_INDEX(tr, blk_lpos->next) + DATA_SIZE(tr) - DATA_INDEX(tr, blk_lpos->begin);
}

// The text of a block and its size, "" for a record without text, or null
// when the text is lost or the positions make no sense.
static const char *get_data(prb_data_ring *tr, prb_data_blk_lpos *blk_lpos,
			    unsigned int *data_size)
{
	prb_data_block *db;

	if (BLK_DATALESS(blk_lpos)) {
		if (blk_lpos->begin == NO_LPOS && blk_lpos->next == NO_LPOS) {
			*data_size = 0;
			return "";
		}
		return nullptr;
	}

	if (DATA_WRAPS(tr, blk_lpos->begin) == DATA_WRAPS(tr, blk_lpos->next) &&
	    blk_lpos->begin < blk_lpos->next) {
		db = to_block(tr, blk_lpos->begin);
		*data_size = blk_lpos->next - blk_lpos->begin;
	} else if (DATA_WRAPS(tr, blk_lpos->begin + DATA_SIZE(tr)) ==
		   DATA_WRAPS(tr, blk_lpos->next)) {
		db = to_block(tr, 0);
		*data_size = DATA_INDEX(tr, blk_lpos->next);
	} else {
		WARN_ON_ONCE(1);
		return nullptr;
	}

	if (WARN_ON_ONCE(!IS_ALIGNED(blk_lpos->begin, sizeof(unsigned long)) ||
			 !IS_ALIGNED(blk_lpos->next, sizeof(unsigned long))))
		return nullptr;
	if (WARN_ON_ONCE(*data_size < sizeof(db->id)))
		return nullptr;
	*data_size -= sizeof(db->id);
	return &db->data[0];
}

// Reopens the newest record for appending when it is committed and was
// written by caller_id.
static prb_desc *desc_reopen_last(prb_desc_ring *dr, u32 caller_id, unsigned long *id_out)
{
	u32 cid;
	unsigned long id = atomic_long_read(&dr->head_id);

	if (desc_read(dr, id, nullptr, nullptr, &cid) != desc_committed || cid != caller_id)
		return nullptr;

	prb_desc *d = to_desc(dr, id);
	long prev_state_val = (long)DESC_SV(id, desc_committed);
	if (!atomic_long_try_cmpxchg(&d->state_var, &prev_state_val, (long)DESC_SV(id, desc_reserved)))
		return nullptr;
	*id_out = id;
	return d;
}

// Finalizes a committed descriptor; no effect in any other state.
static void desc_make_final(printk_ringbuffer *rb, unsigned long id)
{
	prb_desc_ring *dr = &rb->desc_ring;
	long prev_state_val = (long)DESC_SV(id, desc_committed);

	if (atomic_long_try_cmpxchg_relaxed(&to_desc(dr, id)->state_var, &prev_state_val,
					    (long)DESC_SV(id, desc_finalized)))
		atomic_long_set(&dr->final_hint_id, (long)id);
}

static void _prb_commit(prb_write_handle *e, unsigned long state)
{
	prb_desc *d = to_desc(&e->rb->desc_ring, e->id);
	long prev_state_val = (long)DESC_SV(e->id, desc_reserved);

	// The record's info and text are complete before the new state shows.
	if (!atomic_long_try_cmpxchg(&d->state_var, &prev_state_val, (long)DESC_SV(e->id, state)))
		WARN_ON_ONCE(1);
	local_irq_restore(e->irqflags);
}

// Reserves a record with a text buffer of r->text_buf_size bytes. On
// success r points at the record's info (zeroed but for seq) and text;
// the previous record is finalized. On failure r is cleared.
bool prb_reserve(prb_write_handle *e, printk_ringbuffer *rb, printk_record_view *r)
{
	prb_desc_ring *dr = &rb->desc_ring;
	unsigned long id;

	if (!data_check_size(&rb->text_data_ring, r->text_buf_size))
		goto fail;

	local_irq_save(e->irqflags);
	if (!desc_reserve(rb, &id)) {
		atomic_long_inc(&rb->fail);
		local_irq_restore(e->irqflags);
		goto fail;
	}

	{
		prb_desc *d = to_desc(dr, id);
		printk_info *info = to_info(dr, id);
		u64 seq = info->seq;

		memset(info, 0, sizeof(*info));
		e->rb = rb;
		e->id = id;

		// A slot never used before holds 0 (slot 0 holds -count): its
		// first record gets the slot's index.
		if (seq == 0 && DESC_INDEX(dr, id) != 0)
			info->seq = DESC_INDEX(dr, id);
		else
			info->seq = seq + DESCS_COUNT(dr);

		if (info->seq > 0)
			desc_make_final(rb, DESC_ID(id - 1));

		r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
		if (r->text_buf_size && !r->text_buf) {
			// Keep the sequence numbers consecutive: the record
			// stays, as one whose text was lost.
			prb_commit(e);
			goto fail;
		}
		r->info = info;
		e->text_bytes_used = space_used(&rb->text_data_ring, &d->text_blk_lpos);
	}
	return true;
fail:
	memset(r, 0, sizeof(*r));
	return false;
}

// Reopens the newest record to append r->text_buf_size bytes when it is
// committed but not finalized and was written by caller_id; the whole text
// may not exceed max_size. On success r->text_buf_size is the total size
// and the existing text is at r->text_buf.
bool prb_reserve_in_last(prb_write_handle *e, printk_ringbuffer *rb, printk_record_view *r,
			 u32 caller_id, unsigned int max_size)
{
	prb_desc_ring *dr = &rb->desc_ring;
	unsigned int data_size;
	unsigned long id;
	printk_info *info;
	prb_desc *d;

	local_irq_save(e->irqflags);
	d = desc_reopen_last(dr, caller_id, &id);
	if (!d) {
		local_irq_restore(e->irqflags);
		goto fail_reopen;
	}

	info = to_info(dr, id);
	e->rb = rb;
	e->id = id;

	if (caller_id != info->caller_id)
		goto fail;

	if (BLK_DATALESS(&d->text_blk_lpos)) {
		if (info->text_len != 0) {
			pr_warn_once("wrong text_len value (%hu, expecting 0)\n", info->text_len);
			info->text_len = 0;
		}
		if (!data_check_size(&rb->text_data_ring, r->text_buf_size))
			goto fail;
		if (r->text_buf_size > max_size)
			goto fail;
		r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
	} else {
		if (!get_data(&rb->text_data_ring, &d->text_blk_lpos, &data_size))
			goto fail;
		if (info->text_len > data_size) {
			pr_warn_once("wrong text_len value (%hu, expecting <=%u)\n", info->text_len,
				     data_size);
			info->text_len = data_size;
		}
		r->text_buf_size += info->text_len;
		if (!data_check_size(&rb->text_data_ring, r->text_buf_size))
			goto fail;
		if (r->text_buf_size > max_size)
			goto fail;
		r->text_buf = data_realloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
	}
	if (r->text_buf_size && !r->text_buf)
		goto fail;

	r->info = info;
	e->text_bytes_used = space_used(&rb->text_data_ring, &d->text_blk_lpos);
	return true;
fail:
	// The record goes back unchanged, so that it is not lost.
	prb_commit(e);
fail_reopen:
	memset(r, 0, sizeof(*r));
	return false;
}

// Marks the reserved record committed; it becomes final at once when a
// newer record was reserved meanwhile.
void prb_commit(prb_write_handle *e)
{
	prb_desc_ring *dr = &e->rb->desc_ring;

	_prb_commit(e, desc_committed);
	if ((unsigned long)atomic_long_read(&dr->head_id) != e->id)
		desc_make_final(e->rb, e->id);
}

// Marks the reserved record finalized: complete and immutable.
void prb_final_commit(prb_write_handle *e)
{
	_prb_commit(e, desc_finalized);
	atomic_long_set(&e->rb->desc_ring.final_hint_id, (long)e->id);
}

unsigned int prb_record_text_space(prb_write_handle *e)
{
	return e->text_bytes_used;
}

static unsigned int count_lines(const char *text, unsigned int text_size)
{
	unsigned int lines = 1;
	for (unsigned int i = 0; i < text_size; i++)
		if (text[i] == '\n')
			lines++;
	return lines;
}

// Copies at most buf_size bytes of a record's len bytes of text, and counts
// its lines when asked. False when the text is lost.
static bool copy_data(prb_data_ring *tr, prb_data_blk_lpos *blk_lpos, u16 len, char *buf,
		      unsigned int buf_size, unsigned int *line_count)
{
	unsigned int data_size;

	if ((!buf || !buf_size) && !line_count)
		return true;

	const char *data = get_data(tr, blk_lpos, &data_size);
	if (!data)
		return false;
	if (data_size < len)
		return false;
	data_size = len;

	if (buf && buf_size)
		memcpy(buf, data, min(data_size, buf_size));
	if (line_count)
		*line_count = count_lines(data, data_size);
	return true;
}

// 0 when descriptor id is finalized and holds record seq; -ENOENT when it is
// reusable or its text was lost; -EINVAL otherwise.
static int desc_read_finalized_seq(prb_desc_ring *dr, unsigned long id, u64 seq,
				   prb_desc *desc_out)
{
	u64 s;
	enum desc_state d_state = desc_read(dr, id, desc_out, &s, nullptr);

	if (d_state == desc_miss || d_state == desc_reserved || d_state == desc_committed ||
	    s != seq)
		return -EINVAL;
	if (d_state == desc_reusable || (desc_out->text_blk_lpos.begin == FAILED_LPOS &&
					 desc_out->text_blk_lpos.next == FAILED_LPOS))
		return -ENOENT;
	return 0;
}

static int prb_read(printk_ringbuffer *rb, u64 seq, printk_record_view *r,
		    unsigned int *line_count)
{
	prb_desc_ring *dr = &rb->desc_ring;
	printk_info *info = to_info(dr, seq);
	unsigned long id = DESC_ID(atomic_long_read(&to_desc(dr, seq)->state_var));
	prb_desc desc;

	int err = desc_read_finalized_seq(dr, id, seq, &desc);
	if (err || !r)
		return err;

	if (r->info)
		memcpy(r->info, info, sizeof(*r->info));
	if (!copy_data(&rb->text_data_ring, &desc.text_blk_lpos, READ_ONCE(info->text_len),
		       r->text_buf, r->text_buf_size, line_count))
		return -ENOENT;

	// The copy only counts if the record did not change under it.
	return desc_read_finalized_seq(dr, id, seq, &desc);
}

// The sequence number of the oldest record still counted.
static u64 prb_first_seq(printk_ringbuffer *rb)
{
	prb_desc_ring *dr = &rb->desc_ring;
	u64 seq = 0;

	for (;;) {
		unsigned long id = atomic_long_read(&dr->tail_id);
		enum desc_state d_state = desc_read(dr, id, nullptr, &seq, nullptr);
		// The tail descriptor is always finalized or reusable, unless
		// it was recycled between the two reads: read the tail again.
		if (d_state == desc_finalized || d_state == desc_reusable)
			break;
		smp_rmb();
	}
	return seq;
}

// Reads the first readable record at or after *seq and sets *seq to its
// number.
static bool _prb_read_valid(printk_ringbuffer *rb, u64 *seq, printk_record_view *r,
			    unsigned int *line_count)
{
	int err;

	while ((err = prb_read(rb, *seq, r, line_count))) {
		u64 tail_seq = prb_first_seq(rb);
		if (*seq < tail_seq)
			*seq = tail_seq;	// overwritten: go to the oldest
		else if (err == -ENOENT)
			(*seq)++;		// present without text: skip it
		else
			return false;		// not written or not final yet
	}
	return true;
}

// Reads the first readable record numbered seq or later into the caller's
// buffers; its own number is in the copied info.
bool prb_read_valid(printk_ringbuffer *rb, u64 seq, printk_record_view *r)
{
	return _prb_read_valid(rb, &seq, r, nullptr);
}

// As prb_read_valid, but only the metadata and, when asked, the number of
// lines of the text.
bool prb_read_valid_info(printk_ringbuffer *rb, u64 seq, printk_info *info,
			 unsigned int *line_count)
{
	printk_record_view r;
	prb_rec_init_rd(&r, info, nullptr, 0);
	return _prb_read_valid(rb, &seq, &r, line_count);
}

u64 prb_first_valid_seq(printk_ringbuffer *rb)
{
	u64 seq = 0;
	if (!_prb_read_valid(rb, &seq, nullptr, nullptr))
		return 0;
	return seq;
}

// One past the newest finalized record: the number the next reader waits
// for.
u64 prb_next_seq(printk_ringbuffer *rb)
{
	prb_desc_ring *dr = &rb->desc_ring;
	u64 seq = 0;

	unsigned long id = atomic_long_read(&dr->final_hint_id);
	enum desc_state d_state = desc_read(dr, id, nullptr, &seq, nullptr);
	if (d_state == desc_finalized || d_state == desc_reusable) {
		// Record 0 may or may not exist: start at it.
		if (seq != 0)
			seq++;
	} else {
		seq = 0;
	}
	while (_prb_read_valid(rb, &seq, nullptr, nullptr))
		seq++;
	return seq;
}

// Sets up an empty ring over caller-provided arrays: 2^text_size_bits text
// bytes and 2^descs_count_bits descriptors and infos.
void prb_init(printk_ringbuffer *rb, char *text_buf, unsigned int text_size_bits,
	      prb_desc *descs, unsigned int descs_count_bits, printk_info *infos)
{
	unsigned long count = 1UL << descs_count_bits;

	memset(descs, 0, count * sizeof(descs[0]));
	memset(infos, 0, count * sizeof(infos[0]));

	rb->desc_ring.count_bits = descs_count_bits;
	rb->desc_ring.descs = descs;
	rb->desc_ring.infos = infos;
	atomic_long_set(&rb->desc_ring.head_id, (long)DESC0_ID(descs_count_bits));
	atomic_long_set(&rb->desc_ring.tail_id, (long)DESC0_ID(descs_count_bits));
	atomic_long_set(&rb->desc_ring.final_hint_id, (long)DESC0_ID(descs_count_bits));

	rb->text_data_ring.size_bits = text_size_bits;
	rb->text_data_ring.data = text_buf;
	atomic_long_set(&rb->text_data_ring.head_lpos, (long)BLK0_LPOS(text_size_bits));
	atomic_long_set(&rb->text_data_ring.tail_lpos, (long)BLK0_LPOS(text_size_bits));

	atomic_long_set(&rb->fail, 0);

	atomic_long_set(&descs[count - 1].state_var, (long)DESC0_SV(descs_count_bits));
	descs[count - 1].text_blk_lpos.begin = FAILED_LPOS;
	descs[count - 1].text_blk_lpos.next = FAILED_LPOS;

	infos[0].seq = -(u64)count;
	infos[count - 1].seq = 0;
}
