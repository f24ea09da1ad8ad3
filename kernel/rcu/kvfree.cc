// Batched freeing after a grace period: kvfree_call_rcu gathers objects per
// CPU into page-sized pointer blocks (one channel for slab objects, one for
// vmalloc'ed ones) or, with no block page to hand, chains them through
// their embedded rcu_head. A delayed monitor frees what has already waited
// a grace period and hands the rest to a work item that runs after one.
//
// The record lock is taken with interrupts off and guards every list and
// count of its record; nothing is allocated or freed while it is held.
#include <omvek/rcutree.h>
#include <omvek/rcupdate.h>
#include <omvek/workqueue.h>
#include <omvek/slab.h>
#include <omvek/vmalloc.h>
#include <omvek/gfp.h>
#include <omvek/mm.h>
#include <omvek/list.h>
#include <omvek/irqflags.h>
#include <omvek/sched.h>
#include <omvek/smp.h>
#include <omvek/printk.h>
#include <omvek/bug.h>
#include <omvek/init.h>
#include <omvek/jiffies.h>
#include <omvek/moduleparam.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcutree."

static int rcu_min_cached_objs = 5;
module_param(rcu_min_cached_objs, int, 0444);
static int rcu_delay_page_cache_fill_msec = 5000;
module_param(rcu_delay_page_cache_fill_msec, int, 0444);

#define KFREE_DRAIN_JIFFIES (5 * HZ)
#define KFREE_N_BATCHES 2
#define FREE_N_CHANNELS 2

// One page of object pointers.
struct kvfree_rcu_bulk_data {
	list_head list;
	rcu_gp_oldstate gp_snap;	// when the last pointer was added
	int nr_records;
	void *records[KVFREE_BULK_MAX_ENTR];
};
static_assert(sizeof(kvfree_rcu_bulk_data) == PAGE_SIZE);
static_assert(offsetof(kvfree_rcu_bulk_data, records) == 20);

struct kfree_rcu_cpu;

// What one batch took from its record; freed after a grace period.
struct kfree_rcu_cpu_work {
	rcu_work rwork;
	rcu_head *head_free;
	rcu_gp_oldstate head_free_gp_snap;
	list_head bulk_head_free[FREE_N_CHANNELS];
	kfree_rcu_cpu *krcp;
};

struct kfree_rcu_cpu {
	rcu_head *head;				// channel 3
	unsigned long head_gp_snap;
	atomic_t head_count;
	list_head bulk_head[FREE_N_CHANNELS];	// newest block first
	atomic_t bulk_count[FREE_N_CHANNELS];
	kfree_rcu_cpu_work krw_arr[KFREE_N_BATCHES];
	spinlock_t lock;
	delayed_work monitor_work;
	bool initialized;
	delayed_work page_cache_work;
	atomic_t backoff_page_cache_fill;
	atomic_t work_in_progress;
	kvfree_rcu_bulk_data *bkvcache;		// spare pages, linked through their first word
	int nr_bkv_objs;
};

static DEFINE_PER_CPU(kfree_rcu_cpu, krc);

static kfree_rcu_cpu *krc_this_cpu_lock(unsigned long *flags)
{
	local_irq_save(*flags);
	kfree_rcu_cpu *krcp = this_cpu_ptr_of(krc);
	spin_lock(&krcp->lock);
	return krcp;
}

static void krc_this_cpu_unlock(kfree_rcu_cpu *krcp, unsigned long flags)
{
	spin_unlock_irqrestore(&krcp->lock, flags);
}

static long krc_count(kfree_rcu_cpu *krcp)
{
	long sum = atomic_read(&krcp->head_count);
	for (int i = 0; i < FREE_N_CHANNELS; i++)
		sum += atomic_read(&krcp->bulk_count[i]);
	return sum;
}

static kvfree_rcu_bulk_data *get_cached_bnode(kfree_rcu_cpu *krcp)
{
	if (!krcp->nr_bkv_objs)
		return nullptr;
	kvfree_rcu_bulk_data *b = krcp->bkvcache;
	krcp->bkvcache = *(kvfree_rcu_bulk_data **)b;
	WRITE_ONCE(krcp->nr_bkv_objs, krcp->nr_bkv_objs - 1);
	return b;
}

static bool put_cached_bnode(kfree_rcu_cpu *krcp, kvfree_rcu_bulk_data *b)
{
	if (krcp->nr_bkv_objs >= rcu_min_cached_objs)
		return false;
	*(kvfree_rcu_bulk_data **)b = krcp->bkvcache;
	krcp->bkvcache = b;
	WRITE_ONCE(krcp->nr_bkv_objs, krcp->nr_bkv_objs + 1);
	return true;
}

static int drain_page_cache(kfree_rcu_cpu *krcp)
{
	if (!rcu_min_cached_objs)
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&krcp->lock, flags);
	kvfree_rcu_bulk_data *list = krcp->bkvcache;
	int freed = krcp->nr_bkv_objs;
	krcp->bkvcache = nullptr;
	WRITE_ONCE(krcp->nr_bkv_objs, 0);
	spin_unlock_irqrestore(&krcp->lock, flags);
	while (list) {
		kvfree_rcu_bulk_data *next = *(kvfree_rcu_bulk_data **)list;
		free_page((unsigned long)list);
		list = next;
	}
	return freed;
}

static kvfree_rcu_bulk_data *alloc_bnode_page(void)
{
	return (kvfree_rcu_bulk_data *)__get_free_page(GFP_KERNEL | __GFP_NORETRY | __GFP_NOMEMALLOC | __GFP_NOWARN);
}

// Frees one block whose grace period has passed and keeps its page as a
// spare if the cache has room.
static void kvfree_rcu_bulk(kfree_rcu_cpu *krcp, kvfree_rcu_bulk_data *bnode, int idx)
{
	if (!WARN_ON_ONCE(!poll_state_synchronize_rcu_full(&bnode->gp_snap))) {
		if (idx == 0) {
			kmem_cache_free_bulk(nullptr, (size_t)bnode->nr_records, bnode->records);
		} else {
			for (int i = 0; i < bnode->nr_records; i++)
				vfree(bnode->records[i]);
		}
	}
	unsigned long flags;
	spin_lock_irqsave(&krcp->lock, flags);
	if (put_cached_bnode(krcp, bnode))
		bnode = nullptr;
	spin_unlock_irqrestore(&krcp->lock, flags);
	if (bnode)
		free_page((unsigned long)bnode);
	cond_resched();
}

// Channel 3: each record's func field holds the start of its object.
static void kvfree_rcu_list(rcu_head *head)
{
	for (rcu_head *next; head; head = next) {
		void *ptr = (void *)(unsigned long)head->func;
		unsigned long offset = (unsigned long)head - (unsigned long)ptr;
		next = head->next;
		if (!WARN_ON_ONCE(offset > 4095))
			kvfree(ptr);
		cond_resched();
	}
}

static void kfree_rcu_work(work_struct *work)
{
	kfree_rcu_cpu_work *krwp = container_of(to_rcu_work(work), kfree_rcu_cpu_work, rwork);
	kfree_rcu_cpu *krcp = krwp->krcp;
	list_head bulk_head[FREE_N_CHANNELS];
	unsigned long flags;
	spin_lock_irqsave(&krcp->lock, flags);
	for (int i = 0; i < FREE_N_CHANNELS; i++) {
		INIT_LIST_HEAD(&bulk_head[i]);
		list_splice_init(&krwp->bulk_head_free[i], &bulk_head[i]);
	}
	rcu_head *head = krwp->head_free;
	krwp->head_free = nullptr;
	rcu_gp_oldstate head_gp_snap = krwp->head_free_gp_snap;
	spin_unlock_irqrestore(&krcp->lock, flags);
	for (int i = 0; i < FREE_N_CHANNELS; i++) {
		while (!list_empty(&bulk_head[i])) {
			auto *bnode = list_first_entry(&bulk_head[i], kvfree_rcu_bulk_data, list);
			list_del(&bnode->list);
			kvfree_rcu_bulk(krcp, bnode, i);
		}
	}
	if (head && !WARN_ON_ONCE(!poll_state_synchronize_rcu_full(&head_gp_snap)))
		kvfree_rcu_list(head);
}

static bool need_offload_krc(kfree_rcu_cpu *krcp)
{
	for (int i = 0; i < FREE_N_CHANNELS; i++)
		if (!list_empty(&krcp->bulk_head[i]))
			return true;
	return !!READ_ONCE(krcp->head);
}

static bool need_wait_for_krwp_work(kfree_rcu_cpu_work *krwp)
{
	return !!READ_ONCE(krwp->head_free) || !list_empty(&krwp->bulk_head_free[0]) ||
	       !list_empty(&krwp->bulk_head_free[1]);
}

// Record lock held.
static void schedule_delayed_monitor_work(kfree_rcu_cpu *krcp)
{
	long delay = krc_count(krcp) >= (long)KVFREE_BULK_MAX_ENTR ? 1 : KFREE_DRAIN_JIFFIES;
	if (delayed_work_pending(&krcp->monitor_work)) {
		long delay_left = (long)(krcp->monitor_work.timer.expires - jiffies);
		if (delay < delay_left)
			(void)mod_delayed_work(system_wq, &krcp->monitor_work, (unsigned long)delay);
		return;
	}
	(void)queue_delayed_work(system_wq, &krcp->monitor_work, (unsigned long)delay);
}

// Frees the blocks and the chain whose grace period has already passed.
static void kvfree_rcu_drain_ready(kfree_rcu_cpu *krcp)
{
	list_head bulk_ready[FREE_N_CHANNELS];
	rcu_head *head_ready = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&krcp->lock, flags);
	for (int i = 0; i < FREE_N_CHANNELS; i++) {
		INIT_LIST_HEAD(&bulk_ready[i]);
		// Oldest first, from the tail.
		while (!list_empty(&krcp->bulk_head[i])) {
			auto *bnode = list_last_entry(&krcp->bulk_head[i], kvfree_rcu_bulk_data, list);
			if (!poll_state_synchronize_rcu_full(&bnode->gp_snap))
				break;
			atomic_sub(bnode->nr_records, &krcp->bulk_count[i]);
			list_move(&bnode->list, &bulk_ready[i]);
		}
	}
	if (krcp->head && poll_state_synchronize_rcu(krcp->head_gp_snap)) {
		head_ready = krcp->head;
		atomic_set(&krcp->head_count, 0);
		WRITE_ONCE(krcp->head, (rcu_head *)nullptr);
	}
	spin_unlock_irqrestore(&krcp->lock, flags);
	for (int i = 0; i < FREE_N_CHANNELS; i++) {
		while (!list_empty(&bulk_ready[i])) {
			auto *bnode = list_first_entry(&bulk_ready[i], kvfree_rcu_bulk_data, list);
			list_del(&bnode->list);
			kvfree_rcu_bulk(krcp, bnode, i);
		}
	}
	if (head_ready)
		kvfree_rcu_list(head_ready);
}

static void kfree_rcu_monitor(work_struct *work)
{
	kfree_rcu_cpu *krcp = container_of(to_delayed_work(work), kfree_rcu_cpu, monitor_work);
	kvfree_rcu_drain_ready(krcp);
	unsigned long flags;
	spin_lock_irqsave(&krcp->lock, flags);
	for (kfree_rcu_cpu_work &krw : krcp->krw_arr) {
		kfree_rcu_cpu_work *krwp = &krw;
		if (need_wait_for_krwp_work(krwp) || !need_offload_krc(krcp))
			continue;
		for (int j = 0; j < FREE_N_CHANNELS; j++) {
			if (list_empty(&krwp->bulk_head_free[j])) {
				atomic_set(&krcp->bulk_count[j], 0);
				list_splice_init(&krcp->bulk_head[j], &krwp->bulk_head_free[j]);
			}
		}
		if (!krwp->head_free) {
			krwp->head_free = krcp->head;
			get_state_synchronize_rcu_full(&krwp->head_free_gp_snap);
			atomic_set(&krcp->head_count, 0);
			WRITE_ONCE(krcp->head, (rcu_head *)nullptr);
		}
		(void)queue_rcu_work(system_wq, &krwp->rwork);
	}
	if (need_offload_krc(krcp))
		schedule_delayed_monitor_work(krcp);
	spin_unlock_irqrestore(&krcp->lock, flags);
}

static void fill_page_cache_func(work_struct *work)
{
	kfree_rcu_cpu *krcp = container_of(to_delayed_work(work), kfree_rcu_cpu, page_cache_work);
	int nr_pages = atomic_read(&krcp->backoff_page_cache_fill) ? 1 : rcu_min_cached_objs;
	for (int i = READ_ONCE(krcp->nr_bkv_objs); i < nr_pages; i++) {
		kvfree_rcu_bulk_data *bnode = alloc_bnode_page();
		if (!bnode)
			break;
		unsigned long flags;
		spin_lock_irqsave(&krcp->lock, flags);
		bool pushed = put_cached_bnode(krcp, bnode);
		spin_unlock_irqrestore(&krcp->lock, flags);
		if (!pushed) {
			free_page((unsigned long)bnode);
			break;
		}
	}
	atomic_set(&krcp->work_in_progress, 0);
	atomic_set(&krcp->backoff_page_cache_fill, 0);
}

// Record lock held: the refill runs later from the workqueue.
static void run_page_cache_worker(kfree_rcu_cpu *krcp)
{
	if (!rcu_min_cached_objs || rcu_scheduler_active != RCU_SCHEDULER_RUNNING)
		return;
	if (atomic_xchg(&krcp->work_in_progress, 1))
		return;
	if (atomic_read(&krcp->backoff_page_cache_fill))
		(void)queue_delayed_work(system_wq, &krcp->page_cache_work,
					 msecs_to_jiffies((unsigned int)rcu_delay_page_cache_fill_msec));
	else
		(void)queue_delayed_work(system_highpri_wq, &krcp->page_cache_work, 0);
}

// Adds ptr to the newest block of its channel, opening a block when needed;
// false when no page could be had. May drop and retake the record lock
// (possibly on another CPU) when it may allocate.
static bool add_ptr_to_bulk_krc_lock(kfree_rcu_cpu **krcp, unsigned long *flags, void *ptr, bool can_alloc)
{
	int idx = is_vmalloc_addr(ptr) ? 1 : 0;
	auto *bnode = list_first_entry_or_null(&(*krcp)->bulk_head[idx], kvfree_rcu_bulk_data, list);
	if (!bnode || bnode->nr_records == (int)KVFREE_BULK_MAX_ENTR) {
		bnode = get_cached_bnode(*krcp);
		if (!bnode && can_alloc) {
			krc_this_cpu_unlock(*krcp, *flags);
			bnode = alloc_bnode_page();
			*krcp = krc_this_cpu_lock(flags);
		}
		if (!bnode)
			return false;
		bnode->nr_records = 0;
		list_add(&bnode->list, &(*krcp)->bulk_head[idx]);
	}
	bnode->records[bnode->nr_records++] = ptr;
	get_state_synchronize_rcu_full(&bnode->gp_snap);
	atomic_inc(&(*krcp)->bulk_count[idx]);
	return true;
}

void kvfree_call_rcu(rcu_head *head, void *ptr)
{
	unsigned long flags;
	kfree_rcu_cpu *krcp = krc_this_cpu_lock(&flags);
	bool success = krcp->initialized && add_ptr_to_bulk_krc_lock(&krcp, &flags, ptr, !head);
	if (!success) {
		run_page_cache_worker(krcp);
		if (!head) {
			// The one-argument form may sleep: wait and free here.
			krc_this_cpu_unlock(krcp, flags);
			synchronize_rcu();
			kvfree(ptr);
			return;
		}
		head->func = (rcu_callback_t)(unsigned long)ptr;
		head->next = krcp->head;
		WRITE_ONCE(krcp->head, head);
		atomic_inc(&krcp->head_count);
		krcp->head_gp_snap = get_state_synchronize_rcu();
	}
	if (rcu_scheduler_active == RCU_SCHEDULER_RUNNING && krcp->initialized)
		schedule_delayed_monitor_work(krcp);
	krc_this_cpu_unlock(krcp, flags);
}

unsigned long kfree_rcu_shrink_count(void)
{
	unsigned long count = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		kfree_rcu_cpu *krcp = per_cpu_ptr_of(krc, cpu);
		count += (unsigned long)krc_count(krcp);
		count += (unsigned long)READ_ONCE(krcp->nr_bkv_objs);
		atomic_set(&krcp->backoff_page_cache_fill, 1);
	}
	return count ? count : ~0ul - 1;
}

unsigned long kfree_rcu_shrink_scan(unsigned long nr_to_scan)
{
	unsigned long freed = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		kfree_rcu_cpu *krcp = per_cpu_ptr_of(krc, cpu);
		if (!krcp->initialized)
			continue;
		unsigned long count = (unsigned long)krc_count(krcp);
		count += (unsigned long)drain_page_cache(krcp);
		kfree_rcu_monitor(&krcp->monitor_work.work);
		nr_to_scan = nr_to_scan > count ? nr_to_scan - count : 0;
		freed += count;
		if (!nr_to_scan)
			break;
	}
	return freed ? freed : ~0ul;
}

long kfree_rcu_queued(int cpu)
{
	return krc_count(per_cpu_ptr_of(krc, cpu));
}

void __init kfree_rcu_batch_init(void)
{
	if (rcu_delay_page_cache_fill_msec < 0 || rcu_delay_page_cache_fill_msec > 100000) {
		rcu_delay_page_cache_fill_msec = rcu_delay_page_cache_fill_msec < 0 ? 0 : 100000;
		pr_info("rcu: Adjusting rcutree.rcu_delay_page_cache_fill_msec to %d ms.\n",
			rcu_delay_page_cache_fill_msec);
	}
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		kfree_rcu_cpu *krcp = per_cpu_ptr_of(krc, cpu);
		spin_lock_init(&krcp->lock);
		for (kfree_rcu_cpu_work &krw : krcp->krw_arr) {
			INIT_RCU_WORK(&krw.rwork, kfree_rcu_work);
			krw.krcp = krcp;
			for (list_head &l : krw.bulk_head_free)
				INIT_LIST_HEAD(&l);
		}
		for (list_head &l : krcp->bulk_head)
			INIT_LIST_HEAD(&l);
		INIT_DELAYED_WORK(&krcp->monitor_work, kfree_rcu_monitor);
		INIT_DELAYED_WORK(&krcp->page_cache_work, fill_page_cache_func);
		krcp->initialized = true;
	}
	// stand-in(mm): registering the "rcu-kfree" shrinker (kfree_rcu_shrink_count
	// and kfree_rcu_shrink_scan) once reclaim has shrinkers.
}

// Objects queued before the scheduler ran get their monitor now.
void kfree_rcu_scheduler_running(void)
{
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		kfree_rcu_cpu *krcp = per_cpu_ptr_of(krc, cpu);
		unsigned long flags;
		spin_lock_irqsave(&krcp->lock, flags);
		if (need_offload_krc(krcp))
			schedule_delayed_monitor_work(krcp);
		spin_unlock_irqrestore(&krcp->lock, flags);
	}
}
