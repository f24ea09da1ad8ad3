// LRU lists and folio batches: folios enter, move between and leave the
// node's five LRU lists through per-CPU batches, so that the list lock is
// taken once per batch rather than once per folio; and folios whose last
// reference goes are released, in bulk where possible.
//
// The lru flag is the isolation protocol: whoever atomically clears it owns
// the folio's list position until it sets it again.
#include <omvek/pagemap.h>
#include <omvek/percpu.h>
#include <omvek/smp.h>
#include <omvek/cpumask.h>
#include <omvek/vmstat.h>
#include <omvek/irqflags.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/mutex.h>
#include <omvek/workqueue.h>
#include "internal.h"

// stand-in(mm): memory cgroups; every folio is on the node's own lruvec,
// under one list lock.
static DEFINE_SPINLOCK(lru_lock);

spinlock_t *lruvec_lock(void) { return &lru_lock; }

static lruvec *node_lruvec(void) { return &contig_page_data.__lruvec; }

// The per-CPU queues. Each has a lock of its own, taken with interrupts
// off on its CPU, so that a drain of every CPU can empty the others'.
struct lru_cpu_batches {
	spinlock_t lock;
	folio_batch lru_add;
	folio_batch activate;
	folio_batch rotate;
};

static DEFINE_PER_CPU(lru_cpu_batches, lru_batches);

static enum lru_list folio_lru_list(const folio *f)
{
	if (folio_test_unevictable(f))
		return LRU_UNEVICTABLE;
	int lru = folio_test_swapbacked(f) ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE;
	if (folio_test_active(f))
		lru++;
	return (enum lru_list)lru;
}

// Node and zone sizes of the lists: reclaim reads the zone sizes to scan
// only the zones an allocation may use.
static void lru_account(const folio *f, enum lru_list lru, long nr)
{
	__mod_node_page_state(node_lruvec()->pgdat ?: &contig_page_data,
			      (enum node_stat_item)((int)NR_INACTIVE_ANON + (int)lru), (int)nr);
	__mod_zone_page_state(page_zone(f), (enum zone_stat_item)((int)NR_ZONE_INACTIVE_ANON + (int)lru), nr);
}

// Unevictable folios are counted but never linked: nothing scans them.
void lruvec_add_folio(folio *f, bool tail)
{
	enum lru_list lru = folio_lru_list(f);
	lru_account(f, lru, folio_nr_pages(f));
	if (lru == LRU_UNEVICTABLE)
		return;
	if (tail)
		list_add_tail(&f->lru, &node_lruvec()->lists[lru]);
	else
		list_add(&f->lru, &node_lruvec()->lists[lru]);
}

void lruvec_del_folio(folio *f)
{
	enum lru_list lru = folio_lru_list(f);
	if (lru != LRU_UNEVICTABLE)
		list_del(&f->lru);
	lru_account(f, lru, -folio_nr_pages(f));
}

bool folio_evictable(folio *f)
{
	address_space *m = folio_mapping(f);
	return !(m && mapping_unevictable(m)) && !folio_test_mlocked(f);
}

static void lru_add_fn(folio *f)
{
	bool was_unevictable = folio_test_clear_unevictable(f);
	long nr = folio_nr_pages(f);
	if (folio_evictable(f)) {
		if (was_unevictable)
			__count_vm_events(UNEVICTABLE_PGRESCUED, nr);
	} else {
		folio_clear_active(f);
		folio_set_unevictable(f);
		if (!was_unevictable)
			__count_vm_events(UNEVICTABLE_PGCULLED, nr);
	}
	lruvec_add_folio(f);
}

static void folio_activate_fn(folio *f)
{
	if (folio_test_active(f) || folio_test_unevictable(f))
		return;
	lruvec_del_folio(f);
	folio_set_active(f);
	lruvec_add_folio(f);
	__count_vm_events(PGACTIVATE, folio_nr_pages(f));
}

static void lru_move_tail_fn(folio *f)
{
	if (folio_test_unevictable(f))
		return;
	lruvec_del_folio(f);
	folio_clear_active(f);
	lruvec_add_folio(f, true);
	__count_vm_events(PGROTATED, folio_nr_pages(f));
}

typedef void (*move_fn_t)(folio *f);

// Moves every folio of the batch under one hold of the list lock, then
// drops the references the queueing took.
static void folio_batch_move_lru(folio_batch *fbatch, move_fn_t move_fn)
{
	unsigned long flags;
	spin_lock_irqsave(&lru_lock, flags);
	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++) {
		folio *f = fbatch->folios[i];
		if (move_fn != lru_add_fn && !folio_test_clear_lru(f))
			continue;
		move_fn(f);
		folio_set_lru(f);
	}
	spin_unlock_irqrestore(&lru_lock, flags);
	folios_put(fbatch);
	folio_batch_reinit(fbatch);
}

// Queues a referenced folio; a full batch is moved at once.
static void folio_batch_add_and_move(folio_batch *fbatch, folio *f, move_fn_t move_fn)
{
	if (folio_batch_add(fbatch, f))
		return;
	folio_batch_move_lru(fbatch, move_fn);
}

void folio_add_lru(folio *f)
{
	WARN_ON_ONCE(folio_test_active(f) && folio_test_unevictable(f));
	WARN_ON_ONCE(folio_test_lru(f));
	folio_get(f);
	unsigned long flags;
	local_irq_save(flags);
	lru_cpu_batches *b = this_cpu_ptr_of(lru_batches);
	spin_lock(&b->lock);
	folio_batch_add_and_move(&b->lru_add, f, lru_add_fn);
	spin_unlock(&b->lock);
	local_irq_restore(flags);
}

static void folio_activate(folio *f)
{
	if (!folio_test_lru(f) || folio_test_active(f) || folio_test_unevictable(f))
		return;
	folio_get(f);
	unsigned long flags;
	local_irq_save(flags);
	lru_cpu_batches *b = this_cpu_ptr_of(lru_batches);
	spin_lock(&b->lock);
	folio_batch_add_and_move(&b->activate, f, folio_activate_fn);
	spin_unlock(&b->lock);
	local_irq_restore(flags);
}

// A folio still in this CPU's lru_add batch is activated in place; other
// CPUs' batches are never touched.
static void lru_cache_activate_folio(folio *f)
{
	unsigned long flags;
	local_irq_save(flags);
	lru_cpu_batches *b = this_cpu_ptr_of(lru_batches);
	spin_lock(&b->lock);
	for (int i = (int)folio_batch_count(&b->lru_add) - 1; i >= 0; i--) {
		if (b->lru_add.folios[i] == f) {
			folio_set_active(f);
			break;
		}
	}
	spin_unlock(&b->lock);
	local_irq_restore(flags);
}

void folio_mark_accessed(folio *f)
{
	// stand-in(mm): the multi-generation LRU's reference ladder comes with
	// it; it is never enabled yet.
	if (!folio_test_referenced(f)) {
		folio_set_referenced(f);
		return;
	}
	if (folio_test_unevictable(f) || folio_test_active(f))
		return;
	if (folio_test_lru(f))
		folio_activate(f);
	else
		lru_cache_activate_folio(f);
	folio_clear_referenced(f);
	// stand-in(mm): workingset_activation comes with working-set detection.
}

void folio_rotate_reclaimable(folio *f)
{
	if (folio_test_locked(f) || folio_test_dirty(f) || folio_test_unevictable(f) || !folio_test_lru(f))
		return;
	folio_get(f);
	unsigned long flags;
	local_irq_save(flags);
	lru_cpu_batches *b = this_cpu_ptr_of(lru_batches);
	spin_lock(&b->lock);
	folio_batch_add_and_move(&b->rotate, f, lru_move_tail_fn);
	spin_unlock(&b->lock);
	local_irq_restore(flags);
}

bool folio_isolate_lru(folio *f)
{
	if (!folio_test_clear_lru(f))
		return false;
	folio_get(f);
	unsigned long flags;
	spin_lock_irqsave(&lru_lock, flags);
	lruvec_del_folio(f);
	spin_unlock_irqrestore(&lru_lock, flags);
	return true;
}

// Sorted as a new folio is, so that one that became unevictable while it
// was isolated lands on the unevictable list.
void folio_putback_lru(folio *f)
{
	unsigned long flags;
	spin_lock_irqsave(&lru_lock, flags);
	lru_add_fn(f);
	folio_set_lru(f);
	spin_unlock_irqrestore(&lru_lock, flags);
	folio_put(f);
}

static void lru_add_drain_batches(lru_cpu_batches *b)
{
	if (folio_batch_count(&b->lru_add))
		folio_batch_move_lru(&b->lru_add, lru_add_fn);
	if (folio_batch_count(&b->rotate))
		folio_batch_move_lru(&b->rotate, lru_move_tail_fn);
	if (folio_batch_count(&b->activate))
		folio_batch_move_lru(&b->activate, folio_activate_fn);
}

void lru_add_drain(void)
{
	unsigned long flags;
	local_irq_save(flags);
	lru_cpu_batches *b = this_cpu_ptr_of(lru_batches);
	spin_lock(&b->lock);
	lru_add_drain_batches(b);
	spin_unlock(&b->lock);
	local_irq_restore(flags);
}

// Each processor empties its own batches from a work item on
// "mm_percpu_wq"; the caller waits for all of them. Before that queue
// exists only the boot processor has batches.
static DEFINE_PER_CPU(work_struct, lru_add_drain_work);
static DEFINE_MUTEX(lru_drain_lock);

static void lru_add_drain_per_cpu(work_struct *) { lru_add_drain(); }

static bool cpu_needs_drain(unsigned int cpu)
{
	lru_cpu_batches *b = per_cpu_ptr_of(lru_batches, cpu);
	return folio_batch_count(&b->lru_add) || folio_batch_count(&b->activate) ||
	       folio_batch_count(&b->rotate);
}

void lru_add_drain_all(void)
{
	if (!mm_percpu_wq) {
		lru_add_drain();
		return;
	}
	mutex_guard g(&lru_drain_lock);
	unsigned long queued = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (!cpu_needs_drain(cpu))
			continue;
		work_struct *w = &per_cpu(lru_add_drain_work, cpu);
		INIT_WORK(w, lru_add_drain_per_cpu);
		queue_work_on((int)cpu, mm_percpu_wq, w);
		queued |= 1ul << cpu;
	}
	for_each_online_cpu(cpu)
		if (queued & (1ul << cpu))
			flush_work(&per_cpu(lru_add_drain_work, cpu));
}

// ---- Release ---------------------------------------------------------------------

static void page_cache_release(folio *f)
{
	if (!folio_test_lru(f))
		return;
	unsigned long flags;
	spin_lock_irqsave(&lru_lock, flags);
	lruvec_del_folio(f);
	__folio_clear_lru(f);
	spin_unlock_irqrestore(&lru_lock, flags);
}

// Flags a free page must not carry that only the LRU code sets.
static void clear_lru_state(folio *f)
{
	__folio_clear_active(f);
	__folio_clear_unevictable(f);
}

void __folio_put(folio *f)
{
	if (folio_order(f)) {
		page_cache_release(f);
		clear_lru_state(f);
		destroy_large_folio(f);
		return;
	}
	page_cache_release(f);
	clear_lru_state(f);
	// stand-in(mm): the memory-cgroup uncharge comes with memory cgroups.
	free_unref_page(f, 0);
}

void release_pages(page **pages, int nr)
{
	bool locked = false;
	unsigned long flags = 0;

	for (int i = 0; i < nr; i++) {
		folio *f = page_folio(pages[i]);
		if (!put_page_testzero(f))
			continue;
		if (folio_order(f)) {
			if (locked) {
				spin_unlock_irqrestore(&lru_lock, flags);
				locked = false;
			}
			__folio_put(f);
			continue;
		}
		if (folio_test_lru(f)) {
			if (!locked) {
				spin_lock_irqsave(&lru_lock, flags);
				locked = true;
			}
			lruvec_del_folio(f);
			__folio_clear_lru(f);
		}
		clear_lru_state(f);
		if (locked) {
			spin_unlock_irqrestore(&lru_lock, flags);
			locked = false;
		}
		free_unref_page(f, 0);
	}
	if (locked)
		spin_unlock_irqrestore(&lru_lock, flags);
}

void folios_put(folio_batch *fbatch)
{
	release_pages(reinterpret_cast<page **>(fbatch->folios), (int)folio_batch_count(fbatch));
	folio_batch_reinit(fbatch);
}
