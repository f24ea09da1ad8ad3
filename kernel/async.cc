// Asynchronous function calls.
//
// Every call gets the next cookie and is appended to its domain's pending
// list (and, for a registered domain, to the global list) under one lock,
// so the head of each list is always its lowest cookie in flight. A waiter
// for cookie c sleeps until that head is at least c.
#include <omvek/async.h>
#include <omvek/atomic.h>
#include <omvek/export.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>
#include <omvek/wait.h>
#include <omvek/workqueue.h>

namespace {

struct async_entry {
	list_head domain_list;
	list_head global_list;
	work_struct work;
	async_cookie_t cookie;
	async_func_t func;
	void *data;
	async_domain *domain;
};

constexpr async_cookie_t ASYNC_COOKIE_MAX = ~(async_cookie_t)0;

async_cookie_t next_cookie = 1;
LIST_HEAD(async_global_pending);
DEFINE_SPINLOCK(async_lock);
DECLARE_WAIT_QUEUE_HEAD(async_done);
atomic_t entry_count;

ASYNC_DOMAIN(async_dfl_domain);

async_cookie_t lowest_in_progress(async_domain *domain)
{
	spin_lock_irqsave_guard g(&async_lock);
	if (domain) {
		if (!list_empty(&domain->pending))
			return list_first_entry(&domain->pending, async_entry, domain_list)->cookie;
	} else if (!list_empty(&async_global_pending)) {
		return list_first_entry(&async_global_pending, async_entry, global_list)->cookie;
	}
	return ASYNC_COOKIE_MAX;
}

void async_run_entry_fn(work_struct *work)
{
	async_entry *entry = container_of(work, async_entry, work);
	entry->func(entry->data, entry->cookie);
	{
		spin_lock_irqsave_guard g(&async_lock);
		list_del_init(&entry->domain_list);
		list_del_init(&entry->global_list);
		kfree(entry);
		atomic_dec(&entry_count);
	}
	wake_up(&async_done);
}

} // namespace

async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node, async_domain *domain)
{
	// Never fails: without memory, or with too much queued already, the
	// call runs here and now, still under a cookie of its own.
	async_entry *entry = (async_entry *)kzalloc(sizeof(*entry), GFP_ATOMIC);
	if (!entry || atomic_read(&entry_count) > MAX_WORK) {
		kfree(entry);
		async_cookie_t cookie;
		{
			spin_lock_irqsave_guard g(&async_lock);
			cookie = next_cookie++;
		}
		func(data, cookie);
		return cookie;
	}
	INIT_LIST_HEAD(&entry->domain_list);
	INIT_LIST_HEAD(&entry->global_list);
	INIT_WORK(&entry->work, async_run_entry_fn);
	entry->func = func;
	entry->data = data;
	entry->domain = domain;
	async_cookie_t cookie;
	{
		spin_lock_irqsave_guard g(&async_lock);
		cookie = entry->cookie = next_cookie++;
		list_add_tail(&entry->domain_list, &domain->pending);
		if (domain->registered)
			list_add_tail(&entry->global_list, &async_global_pending);
		atomic_inc(&entry_count);
	}
	queue_work_node(node, system_unbound_wq, &entry->work);
	return cookie;
}
EXPORT_SYMBOL_GPL(async_schedule_node_domain);

async_cookie_t async_schedule_node(async_func_t func, void *data, int node)
{
	return async_schedule_node_domain(func, data, node, &async_dfl_domain);
}
EXPORT_SYMBOL_GPL(async_schedule_node);

void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain *domain)
{
	wait_event(async_done, lowest_in_progress(domain) >= cookie);
}
EXPORT_SYMBOL_GPL(async_synchronize_cookie_domain);

void async_synchronize_cookie(async_cookie_t cookie)
{
	async_synchronize_cookie_domain(cookie, &async_dfl_domain);
}
EXPORT_SYMBOL_GPL(async_synchronize_cookie);

void async_synchronize_full_domain(async_domain *domain)
{
	async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}
EXPORT_SYMBOL_GPL(async_synchronize_full_domain);

void async_synchronize_full(void)
{
	async_synchronize_full_domain(nullptr);
}
EXPORT_SYMBOL_GPL(async_synchronize_full);

bool current_is_async(void)
{
	work_struct *work = current_work();
	return work && work->func == async_run_entry_fn;
}
EXPORT_SYMBOL_GPL(current_is_async);
