// The per-user records: one uid_record per user id in use, found through a
// small hash table, made on demand and freed with its last reference.
#include <omvek/sched/user.h>
#include <omvek/cred.h>
#include <omvek/panic.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>
#include <omvek/init.h>

#define UIDHASH_BITS 7
#define UIDHASH_SZ (1 << UIDHASH_BITS)

static kmem_cache *uid_cachep;
static hlist_head uidhash_table[UIDHASH_SZ];
static DEFINE_SPINLOCK(uidhash_lock);

uid_record root_user = {
	.usage = REFCOUNT_INIT(1),
	.epoll_watches = {},
	.unix_inflight = 0,
	.pipe_pages = {},
	.node = {},
	.uid = GLOBAL_ROOT_UID,
	.locked_vm = {},
	.message_ratelimit = RATELIMIT_STATE_INIT(root_user.message_ratelimit, 100, 100),
};

static hlist_head *uidhashentry(kuid_t uid)
{
	return &uidhash_table[((uid >> UIDHASH_BITS) + uid) & (UIDHASH_SZ - 1)];
}

static uid_record *uid_hash_find(kuid_t uid, hlist_head *head)
{
	for (hlist_node *n = head->first; n; n = n->next) {
		uid_record *u = container_of(n, uid_record, node);
		if (u->uid == uid) {
			refcount_inc(&u->usage);
			return u;
		}
	}
	return nullptr;
}

uid_record *find_user(kuid_t uid)
{
	unsigned long flags;
	spin_lock_irqsave(&uidhash_lock, flags);
	uid_record *u = uid_hash_find(uid, uidhashentry(uid));
	spin_unlock_irqrestore(&uidhash_lock, flags);
	return u;
}

void free_uid(uid_record *up)
{
	if (!up)
		return;
	unsigned long flags;
	// The decrement that reaches zero and the unhashing are one step with
	// respect to lookups.
	if (!refcount_dec_and_lock_irqsave(&up->usage, &uidhash_lock, &flags))
		return;
	hlist_del_init(&up->node);
	spin_unlock_irqrestore(&uidhash_lock, flags);
	percpu_counter_destroy(&up->epoll_watches);
	kmem_cache_free(uid_cachep, up);
}

uid_record *alloc_uid(kuid_t uid)
{
	hlist_head *head = uidhashentry(uid);
	unsigned long flags;
	spin_lock_irqsave(&uidhash_lock, flags);
	uid_record *up = uid_hash_find(uid, head);
	spin_unlock_irqrestore(&uidhash_lock, flags);
	if (up)
		return up;

	uid_record *nu = (uid_record *)kmem_cache_zalloc(uid_cachep, GFP_KERNEL);
	if (!nu)
		return nullptr;
	nu->uid = uid;
	refcount_set(&nu->usage, 1);
	if (percpu_counter_init(&nu->epoll_watches, 0, GFP_KERNEL)) {
		kmem_cache_free(uid_cachep, nu);
		return nullptr;
	}
	ratelimit_state_init(&nu->message_ratelimit, 100, 100);
	nu->message_ratelimit.flags = 1;	// report what was suppressed

	spin_lock_irqsave(&uidhash_lock, flags);
	up = uid_hash_find(uid, head);
	if (up) {
		spin_unlock_irqrestore(&uidhash_lock, flags);
		percpu_counter_destroy(&nu->epoll_watches);
		kmem_cache_free(uid_cachep, nu);
		return up;
	}
	hlist_add_head(&nu->node, head);
	spin_unlock_irqrestore(&uidhash_lock, flags);
	return nu;
}

void uid_cache_init(void)
{
	uid_cachep = kmem_cache_create("uid_cache", sizeof(uid_record), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				       nullptr);
	if (percpu_counter_init(&root_user.epoll_watches, 0, GFP_KERNEL))
		panic("root_user epoll percpu counter alloc failed");
	root_user.message_ratelimit.flags = 1;
	unsigned long flags;
	spin_lock_irqsave(&uidhash_lock, flags);
	hlist_add_head(&root_user.node, uidhashentry(GLOBAL_ROOT_UID));
	spin_unlock_irqrestore(&uidhash_lock, flags);
}
