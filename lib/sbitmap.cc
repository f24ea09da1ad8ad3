// sbitmap and sbitmap_queue.
#include <omvek/sbitmap.h>
#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/random.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>

namespace {

constexpr unsigned int bits_per_long = 32;

// A uniformly spread value below ceiling (ceiling > 0).
unsigned int random_below(unsigned int ceiling)
{
	return (unsigned int)(((u64)get_random_u32() * ceiling) >> 32);
}

unsigned int nr_to_index(const sbitmap *sb, unsigned int bitnr)
{
	return bitnr >> sb->shift;
}

unsigned int nr_to_bit(const sbitmap *sb, unsigned int bitnr)
{
	return bitnr & ((1u << sb->shift) - 1);
}

// The number of bits of word index: the last word may be partial.
unsigned int map_depth(const sbitmap *sb, unsigned int index)
{
	if (index == sb->map_nr - 1)
		return sb->depth - (index << sb->shift);
	return 1u << sb->shift;
}

// Spread small maps over at least four words.
int calculate_shift(unsigned int depth)
{
	int shift = 5; // ilog2(32)

	if (depth >= 4) {
		while ((4u << shift) > depth)
			shift--;
	}
	return shift;
}

unsigned long low_bits(unsigned int n)
{
	return n >= bits_per_long ? ~0ul : (1ul << n) - 1;
}

// Moves the word's freed bits back into it. Returns whether searching the
// word again may succeed: after a fold, or when some of its usable bits
// (from the start bit when the search may not wrap) are still clear.
bool deferred_clear(sbitmap_cell *map, unsigned int depth, unsigned int alloc_hint, bool wrap)
{
	spin_lock_irqsave_guard g(&map->fold_lock);

	if (!map->cleared) {
		if (depth == 0)
			return false;
		unsigned long word_mask = low_bits(depth);
		// Without this an exhausted word could be retried for ever.
		if (!wrap && alloc_hint)
			word_mask &= ~low_bits(alloc_hint);
		return (READ_ONCE(map->word) & word_mask) != word_mask;
	}

	unsigned long mask = __atomic_exchange_n(&map->cleared, 0ul, __ATOMIC_SEQ_CST);
	__atomic_fetch_and(&map->word, ~mask, __ATOMIC_SEQ_CST);
	return true;
}

int get_word(unsigned long *word, unsigned long depth, unsigned int hint, bool wrap)
{
	// Starting at 0 there is nothing to wrap around to.
	wrap = wrap && hint;

	for (;;) {
		unsigned long nr = find_next_zero_bit(word, depth, hint);
		if (nr >= depth) {
			if (hint && wrap) {
				hint = 0;
				continue;
			}
			return -1;
		}
		if (!test_and_set_bit_lock(nr, word))
			return (int)nr;

		// Someone else took it: carry on after it.
		hint = nr + 1;
		if (hint >= depth - 1)
			hint = 0;
	}
}

int find_bit_in_word(sbitmap_cell *map, unsigned int depth, unsigned int alloc_hint, bool wrap)
{
	for (;;) {
		int nr = get_word(&map->word, depth, alloc_hint, wrap);
		if (nr != -1)
			return nr;
		if (!deferred_clear(map, depth, alloc_hint, wrap))
			return -1;
	}
}

int find_bit(sbitmap *sb, unsigned int depth, unsigned int index, unsigned int alloc_hint, bool wrap)
{
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		int nr = find_bit_in_word(&sb->map[index], min_t(unsigned int, map_depth(sb, index), depth),
					  alloc_hint, wrap);
		if (nr != -1)
			return nr + (int)(index << sb->shift);

		// The next word is searched from its start.
		alloc_hint = 0;
		if (++index >= sb->map_nr)
			index = 0;
	}
	return -1;
}

unsigned int hint_before_get(sbitmap *sb, unsigned int depth)
{
	unsigned int *hintp = &sb->alloc_hint[smp_processor_id()];
	unsigned int hint = READ_ONCE(*hintp);

	if (hint >= depth) {
		hint = depth ? random_below(depth) : 0;
		WRITE_ONCE(*hintp, hint);
	}
	return hint;
}

void hint_after_get(sbitmap *sb, unsigned int depth, unsigned int hint, int allocated)
{
	unsigned int *hintp = &sb->alloc_hint[smp_processor_id()];

	if (allocated == -1) {
		// The map is full: start at the beginning next time.
		WRITE_ONCE(*hintp, 0);
	} else if (allocated == (int)hint || sb->round_robin) {
		// Only move the hint when it was used, so that processors
		// keep apart rather than chase each other.
		hint = allocated + 1;
		if (hint >= depth - 1)
			hint = 0;
		WRITE_ONCE(*hintp, hint);
	}
}

int sbitmap_get_from(sbitmap *sb, unsigned int alloc_hint)
{
	unsigned int index = nr_to_index(sb, alloc_hint);

	// Without round robin the hint only picks the word.
	if (sb->round_robin)
		alloc_hint = nr_to_bit(sb, alloc_hint);
	else
		alloc_hint = 0;
	return find_bit(sb, UINT_MAX, index, alloc_hint, !sb->round_robin);
}

int sbitmap_get_shallow_from(sbitmap *sb, unsigned int alloc_hint, unsigned long shallow_depth)
{
	unsigned int index = nr_to_index(sb, alloc_hint);

	alloc_hint = nr_to_bit(sb, alloc_hint);
	return find_bit(sb, (unsigned int)min_t(unsigned long, shallow_depth, UINT_MAX), index, alloc_hint,
			true);
}

unsigned int weight_of(const sbitmap *sb, bool set)
{
	unsigned int weight = 0;

	for (unsigned int i = 0; i < sb->map_nr; i++) {
		const sbitmap_cell *cell = &sb->map[i];
		unsigned long bits = set ? READ_ONCE(cell->word) : READ_ONCE(cell->cleared);
		weight += hweight_long(bits & low_bits(map_depth(sb, i)));
	}
	return weight;
}

void emit_byte(seq_file *m, unsigned int offset, u8 byte)
{
	if ((offset & 0xf) == 0) {
		if (offset != 0)
			seq_putc(m, '\n');
		seq_printf(m, "%08x:", offset);
	}
	if ((offset & 0x1) == 0)
		seq_putc(m, ' ');
	seq_printf(m, "%02x", byte);
}

unsigned int calc_wake_batch(sbitmap_queue *sbq, unsigned int depth)
{
	// Shallow users can use at most min_shallow_depth bits of each full
	// word and of the partial last one.
	unsigned int shallow_depth = min(1u << sbq->sb.shift, sbq->min_shallow_depth);
	depth = (depth >> sbq->sb.shift) * shallow_depth +
		min(depth & ((1u << sbq->sb.shift) - 1), shallow_depth);
	return clamp_t(unsigned int, depth / SBQ_WAIT_QUEUES, 1, SBQ_WAKE_BATCH);
}

void update_wake_batch(sbitmap_queue *sbq, unsigned int depth)
{
	unsigned int wake_batch = calc_wake_batch(sbq, depth);

	if (sbq->wake_batch != wake_batch)
		WRITE_ONCE(sbq->wake_batch, wake_batch);
}

void update_cpu_hint(sbitmap *sb, unsigned int cpu, unsigned int tag)
{
	if (!sb->round_robin && tag < sb->depth && cpu < NR_CPUS && sb->alloc_hint)
		WRITE_ONCE(sb->alloc_hint[cpu], tag);
}

void wake_batch_of(sbitmap_queue *sbq, int nr)
{
	if (!atomic_read(&sbq->ws_active))
		return;

	int wake_index = atomic_read(&sbq->wake_index);
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		sbq_wait_state *ws = &sbq->ws[wake_index];

		// Advancing before looking keeps the queues fair: one need not
		// be emptied before the next is served.
		wake_index = (wake_index + 1) & (SBQ_WAIT_QUEUES - 1);
		if (waitqueue_active(&ws->wait)) {
			int woken = wake_up_nr(&ws->wait, nr);
			if (woken == nr)
				break;
			nr -= woken;
		}
	}
	if (wake_index != atomic_read(&sbq->wake_index))
		atomic_set(&sbq->wake_index, wake_index);
}

} // namespace

int sbitmap_init_node(sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node,
		      bool round_robin, bool alloc_hint)
{
	if (shift < 0)
		shift = calculate_shift(depth);
	if (shift > 5) // more than 32 bits per word
		return -EINVAL;

	sb->shift = shift;
	sb->depth = depth;
	sb->map_nr = DIV_ROUND_UP(depth, 1u << shift);
	sb->round_robin = round_robin;
	sb->alloc_hint = nullptr;
	sb->map = nullptr;

	if (depth == 0)
		return 0;

	if (alloc_hint) {
		sb->alloc_hint = (unsigned int *)kcalloc(NR_CPUS, sizeof(unsigned int), flags);
		if (!sb->alloc_hint)
			return -ENOMEM;
		if (!round_robin) {
			unsigned int cpu;
			for_each_possible_cpu(cpu)
				sb->alloc_hint[cpu] = random_below(depth);
		}
	}

	size_t bytes;
	if (__builtin_mul_overflow((size_t)sb->map_nr, sizeof(*sb->map), &bytes) ||
	    !(sb->map = (sbitmap_cell *)kvzalloc(bytes, flags))) {
		kfree(sb->alloc_hint);
		sb->alloc_hint = nullptr;
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < sb->map_nr; i++)
		spin_lock_init(&sb->map[i].fold_lock);
	return 0;
}

void sbitmap_free(sbitmap *sb)
{
	kfree(sb->alloc_hint);
	kvfree(sb->map);
	sb->alloc_hint = nullptr;
	sb->map = nullptr;
}

void sbitmap_resize(sbitmap *sb, unsigned int depth)
{
	for (unsigned int i = 0; i < sb->map_nr; i++)
		deferred_clear(&sb->map[i], 0, 0, false);
	sb->depth = depth;
	sb->map_nr = DIV_ROUND_UP(depth, 1u << sb->shift);
}

int sbitmap_get(sbitmap *sb)
{
	if (WARN_ON_ONCE(!sb->alloc_hint))
		return -1;

	unsigned int depth = READ_ONCE(sb->depth);
	unsigned int hint = hint_before_get(sb, depth);
	int nr = sbitmap_get_from(sb, hint);
	hint_after_get(sb, depth, hint, nr);
	return nr;
}

int sbitmap_get_shallow(sbitmap *sb, unsigned long shallow_depth)
{
	if (WARN_ON_ONCE(!sb->alloc_hint))
		return -1;

	unsigned int depth = READ_ONCE(sb->depth);
	unsigned int hint = hint_before_get(sb, depth);
	int nr = sbitmap_get_shallow_from(sb, hint, shallow_depth);
	hint_after_get(sb, depth, hint, nr);
	return nr;
}

bool sbitmap_any_bit_set(const sbitmap *sb)
{
	for (unsigned int i = 0; i < sb->map_nr; i++)
		if (READ_ONCE(sb->map[i].word) & ~READ_ONCE(sb->map[i].cleared))
			return true;
	return false;
}

unsigned int sbitmap_weight(const sbitmap *sb)
{
	return weight_of(sb, true) - weight_of(sb, false);
}

void sbitmap_show(sbitmap *sb, seq_file *m)
{
	seq_printf(m, "depth=%u\n", sb->depth);
	seq_printf(m, "busy=%u\n", sbitmap_weight(sb));
	seq_printf(m, "cleared=%u\n", weight_of(sb, false));
	seq_printf(m, "bits_per_word=%u\n", 1u << sb->shift);
	seq_printf(m, "map_nr=%u\n", sb->map_nr);
}

void sbitmap_bitmap_show(sbitmap *sb, seq_file *m)
{
	u8 byte = 0;
	unsigned int byte_bits = 0;
	unsigned int offset = 0;

	for (unsigned int i = 0; i < sb->map_nr; i++) {
		unsigned long word = READ_ONCE(sb->map[i].word) & ~READ_ONCE(sb->map[i].cleared);
		unsigned int word_bits = map_depth(sb, i);

		while (word_bits > 0) {
			unsigned int bits = min(8 - byte_bits, word_bits);

			byte |= (word & low_bits(bits)) << byte_bits;
			byte_bits += bits;
			if (byte_bits == 8) {
				emit_byte(m, offset, byte);
				byte = 0;
				byte_bits = 0;
				offset++;
			}
			word >>= bits;
			word_bits -= bits;
		}
	}
	if (byte_bits) {
		emit_byte(m, offset, byte);
		offset++;
	}
	if (offset)
		seq_putc(m, '\n');
}

int sbitmap_queue_init_node(sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin,
			    gfp_t flags, int node)
{
	int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node, round_robin, true);
	if (ret)
		return ret;

	sbq->min_shallow_depth = UINT_MAX;
	sbq->wake_batch = calc_wake_batch(sbq, depth);
	atomic_set(&sbq->wake_index, 0);
	atomic_set(&sbq->ws_active, 0);
	atomic_set(&sbq->freed_count, 0);
	atomic_set(&sbq->woken_count, 0);

	sbq->ws = (sbq_wait_state *)kzalloc(SBQ_WAIT_QUEUES * sizeof(*sbq->ws), flags);
	if (!sbq->ws) {
		sbitmap_free(&sbq->sb);
		return -ENOMEM;
	}
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
		init_waitqueue_head(&sbq->ws[i].wait);
	return 0;
}

void sbitmap_queue_free(sbitmap_queue *sbq)
{
	kfree(sbq->ws);
	sbq->ws = nullptr;
	sbitmap_free(&sbq->sb);
}

void sbitmap_queue_resize(sbitmap_queue *sbq, unsigned int depth)
{
	update_wake_batch(sbq, depth);
	sbitmap_resize(&sbq->sb, depth);
}

void sbitmap_queue_min_shallow_depth(sbitmap_queue *sbq, unsigned int min_shallow_depth)
{
	sbq->min_shallow_depth = min_shallow_depth;
	update_wake_batch(sbq, sbq->sb.depth);
}

void sbitmap_queue_recalculate_wake_batch(sbitmap_queue *sbq, unsigned int users)
{
	// No users is taken as one rather than divided by.
	if (!users)
		users = 1;
	unsigned int depth = (sbq->sb.depth + users - 1) / users;
	WRITE_ONCE(sbq->wake_batch, clamp_t(unsigned int, depth / SBQ_WAIT_QUEUES, 1, SBQ_WAKE_BATCH));
}

int sbitmap_queue_get_shallow(sbitmap_queue *sbq, unsigned int shallow_depth)
{
	WARN_ON_ONCE(shallow_depth < sbq->min_shallow_depth);
	return sbitmap_get_shallow(&sbq->sb, shallow_depth);
}

unsigned long __sbitmap_queue_get_batch(sbitmap_queue *sbq, int nr_tags, unsigned int *offset)
{
	sbitmap *sb = &sbq->sb;

	if (sb->round_robin || nr_tags <= 0 || !sb->alloc_hint)
		return 0;

	unsigned int depth = READ_ONCE(sb->depth);
	unsigned int hint = hint_before_get(sb, depth);
	unsigned int index = nr_to_index(sb, hint);

	for (unsigned int i = 0; i < sb->map_nr; i++) {
		sbitmap_cell *map = &sb->map[index];
		unsigned int word_depth = map_depth(sb, index);

		deferred_clear(map, 0, 0, false);
		unsigned long val = READ_ONCE(map->word);
		if ((val & low_bits(word_depth)) != low_bits(word_depth)) {
			unsigned long nr = find_first_zero_bit(&val, word_depth);
			if (nr + nr_tags <= word_depth) {
				unsigned long get_mask = low_bits(nr_tags) << nr;

				while (!__atomic_compare_exchange_n(&map->word, &val, val | get_mask, false,
								    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
					;
				// The bits that were free before are ours.
				get_mask = (get_mask & ~val) >> nr;
				if (get_mask) {
					*offset = nr + (index << sb->shift);
					hint_after_get(sb, depth, hint, *offset + nr_tags - 1);
					return get_mask;
				}
			}
		}
		if (++index >= sb->map_nr)
			index = 0;
	}
	return 0;
}

void sbitmap_queue_wake_up(sbitmap_queue *sbq, int nr)
{
	unsigned int wake_batch = READ_ONCE(sbq->wake_batch);

	if (!atomic_read(&sbq->ws_active))
		return;

	atomic_add(nr, &sbq->freed_count);
	int wakeups = atomic_read(&sbq->woken_count);
	do {
		if ((unsigned int)(atomic_read(&sbq->freed_count) - wakeups) < wake_batch)
			return;
	} while (!atomic_try_cmpxchg(&sbq->woken_count, &wakeups, wakeups + (int)wake_batch));

	wake_batch_of(sbq, wake_batch);
}

void sbitmap_queue_clear(sbitmap_queue *sbq, unsigned int nr, unsigned int cpu)
{
	sbitmap *sb = &sbq->sb;
	unsigned int index = nr_to_index(sb, nr);

	// A tag that was never handed out would set a bit outside the map.
	if (WARN_ON_ONCE(index >= sb->map_nr))
		return;

	// Orders the caller's use of the tagged object before the bit can
	// be handed out again, and the bit before the waiter check.
	smp_mb();
	set_bit(nr_to_bit(sb, nr), &sb->map[index].cleared);
	smp_mb();

	sbitmap_queue_wake_up(sbq, 1);
	update_cpu_hint(sb, cpu, nr);
}

void sbitmap_queue_clear_batch(sbitmap_queue *sbq, int offset, int *tags, int nr_tags)
{
	sbitmap *sb = &sbq->sb;
	unsigned long *addr = nullptr;
	unsigned long mask = 0;

	if (nr_tags <= 0)
		return;

	smp_mb();
	for (int i = 0; i < nr_tags; i++) {
		const unsigned int tag = tags[i] - offset;
		unsigned int index = nr_to_index(sb, tag);

		if (WARN_ON_ONCE(index >= sb->map_nr))
			continue;
		// A batch goes straight to the words, not through cleared.
		unsigned long *this_addr = &sb->map[index].word;
		if (!addr) {
			addr = this_addr;
		} else if (addr != this_addr) {
			__atomic_fetch_and(addr, ~mask, __ATOMIC_SEQ_CST);
			mask = 0;
			addr = this_addr;
		}
		mask |= 1ul << nr_to_bit(sb, tag);
	}
	if (mask)
		__atomic_fetch_and(addr, ~mask, __ATOMIC_SEQ_CST);
	smp_mb();

	sbitmap_queue_wake_up(sbq, nr_tags);
	update_cpu_hint(sb, smp_processor_id(), tags[nr_tags - 1] - offset);
}

void sbitmap_queue_wake_all(sbitmap_queue *sbq)
{
	// Pairs with the barrier in set_current_state so that no waiter
	// queued before this is missed.
	smp_mb();
	int wake_index = atomic_read(&sbq->wake_index);
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		sbq_wait_state *ws = &sbq->ws[wake_index];
		if (waitqueue_active(&ws->wait))
			wake_up(&ws->wait);
		wake_index = (wake_index + 1) & (SBQ_WAIT_QUEUES - 1);
	}
}

void sbitmap_queue_show(sbitmap_queue *sbq, seq_file *m)
{
	bool first = true;
	unsigned int cpu;

	sbitmap_show(&sbq->sb, m);

	seq_puts(m, "alloc_hint={");
	for_each_possible_cpu(cpu) {
		if (!first)
			seq_puts(m, ", ");
		first = false;
		seq_printf(m, "%u", sbq->sb.alloc_hint ? sbq->sb.alloc_hint[cpu] : 0);
	}
	seq_puts(m, "}\n");

	seq_printf(m, "wake_batch=%u\n", sbq->wake_batch);
	seq_printf(m, "wake_index=%d\n", atomic_read(&sbq->wake_index));
	seq_printf(m, "ws_active=%d\n", atomic_read(&sbq->ws_active));

	seq_puts(m, "ws={\n");
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
		seq_printf(m, "\t{.wait=%s},\n", waitqueue_active(&sbq->ws[i].wait) ? "active" : "inactive");
	seq_puts(m, "}\n");

	seq_printf(m, "round_robin=%d\n", sbq->sb.round_robin);
	seq_printf(m, "min_shallow_depth=%u\n", sbq->min_shallow_depth);
}

void sbitmap_add_wait_queue(sbitmap_queue *sbq, sbq_wait_state *ws, sbitmap_waiter *sbq_wait)
{
	if (!sbq_wait->sbq) {
		sbq_wait->sbq = sbq;
		atomic_inc(&sbq->ws_active);
		add_wait_queue(&ws->wait, &sbq_wait->wait);
	}
}

void sbitmap_del_wait_queue(sbitmap_waiter *sbq_wait)
{
	list_del_init(&sbq_wait->wait.entry);
	if (sbq_wait->sbq) {
		atomic_dec(&sbq_wait->sbq->ws_active);
		sbq_wait->sbq = nullptr;
	}
}

void sbitmap_prepare_to_wait(sbitmap_queue *sbq, sbq_wait_state *ws, sbitmap_waiter *sbq_wait, int state)
{
	if (!sbq_wait->sbq) {
		atomic_inc(&sbq->ws_active);
		sbq_wait->sbq = sbq;
	}
	prepare_to_wait_exclusive(&ws->wait, &sbq_wait->wait, state);
}

void sbitmap_finish_wait(sbitmap_queue *sbq, sbq_wait_state *ws, sbitmap_waiter *sbq_wait)
{
	finish_wait(&ws->wait, &sbq_wait->wait);
	if (sbq_wait->sbq) {
		atomic_dec(&sbq->ws_active);
		sbq_wait->sbq = nullptr;
	}
}
