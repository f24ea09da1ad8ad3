// Task credentials: copy on write through prepare/commit/abort, the
// temporary override, release after an RCU grace period, and supplementary
// group lists.
#include <omvek/cred.h>
#include <omvek/capability.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/sort.h>
#include <omvek/sprintf.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/sched/signal.h>

static kmem_cache *cred_jar;

group_list init_groups = {.usage = ATOMIC_INIT(2), .count = 0};

int suid_dumpable;

cred init_cred = {
	.usage = ATOMIC_INIT(4),
	.real_uid = GLOBAL_ROOT_UID,
	.real_gid = GLOBAL_ROOT_GID,
	.saved_uid = GLOBAL_ROOT_UID,
	.saved_gid = GLOBAL_ROOT_GID,
	.effective_uid = GLOBAL_ROOT_UID,
	.effective_gid = GLOBAL_ROOT_GID,
	.fs_uid = GLOBAL_ROOT_UID,
	.fs_gid = GLOBAL_ROOT_GID,
	.secure_flags = 0,
	.inheritable_caps = CAP_EMPTY_SET,
	.permitted_caps = CAP_FULL_SET,
	.effective_caps = CAP_FULL_SET,
	.bounding_caps = CAP_FULL_SET,
	.ambient_caps = CAP_EMPTY_SET,
	.request_key_default = 0,
	.session_keys = nullptr,
	.process_keys = nullptr,
	.thread_keys = nullptr,
	.request_auth_key = nullptr,
	.user_record = INIT_USER,
	.user_namespace = &init_user_ns,
	.counts = &init_ucounts,
	.groups = &init_groups,
	.free_now = 0,
};

void cred_init(void)
{
	cred_jar = kmem_cache_create("cred_jar", sizeof(cred), __alignof__(cred),
				     SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	uid_cache_init();
	ucounts_init();
}

// stand-in(security): keyrings; records carry none, so there is no key
// reference to take or drop.
static void put_cred_keys(cred *c)
{
	c->session_keys = c->process_keys = c->thread_keys = c->request_auth_key = nullptr;
}

static void put_cred_rcu(rcu_head *rcu)
{
	cred *c = container_of(rcu, cred, rcu_link);
	if (atomic_read(&c->usage) != 0)
		panic("CRED: put_cred_rcu() sees %p with usage %ld\n", c, (long)atomic_read(&c->usage));
	put_cred_keys(c);
	if (c->groups)
		put_group_info(c->groups);
	free_uid(c->user_record);
	if (c->counts)
		put_ucounts(c->counts);
	put_user_ns(c->user_namespace);
	kmem_cache_free(cred_jar, c);
}

void __put_cred(cred *c)
{
	BUG_ON(atomic_read(&c->usage) != 0);
	BUG_ON(c == current->subjective_cred);
	BUG_ON(c == current->objective_cred);
	if (c == &init_cred)
		return;
	if (c->free_now)
		put_cred_rcu(&c->rcu_link);
	else
		call_rcu(&c->rcu_link, put_cred_rcu);
}

void exit_creds(task_struct *tsk)
{
	const cred *real = tsk->objective_cred, *c = tsk->subjective_cred;
	// The task's share of its user's process count goes with it.
	dec_rlimit_ucounts(real->counts, UCOUNT_RLIMIT_NPROC, 1);
	tsk->subjective_cred = nullptr;
	put_cred(c);
	tsk->objective_cred = nullptr;
	put_cred(real);
}

const cred *get_task_cred(task_struct *task)
{
	const cred *c;
	rcu_read_lock();
	do {
		c = rcu_dereference(task->objective_cred);
		BUG_ON(!c);
	} while (!get_cred_rcu(c));
	rcu_read_unlock();
	return c;
}

cred *cred_alloc_blank(void)
{
	cred *c = (cred *)kmem_cache_zalloc(cred_jar, GFP_KERNEL);
	if (!c)
		return nullptr;
	atomic_set(&c->usage, 1);
	return c;
}

// A private copy of base with count 1 and references on what it points to.
static cred *dup_cred(const cred *base)
{
	cred *c = (cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);
	if (!c)
		return nullptr;
	*c = *base;
	c->free_now = 0;
	atomic_set(&c->usage, 1);
	get_group_info(c->groups);
	get_uid(c->user_record);
	get_user_ns(c->user_namespace);
	if (!get_ucounts(c->counts)) {
		// Nothing of the count to give back: drop the rest by hand.
		c->counts = nullptr;
		abort_creds(c);
		return nullptr;
	}
	return c;
}

cred *prepare_creds(void)
{
	return dup_cred(current->subjective_cred);
}

cred *prepare_exec_creds(void)
{
	cred *c = prepare_creds();
	if (!c)
		return nullptr;
	c->thread_keys = nullptr;
	c->process_keys = nullptr;
	c->saved_uid = c->fs_uid = c->effective_uid;
	c->saved_gid = c->fs_gid = c->effective_gid;
	return c;
}

cred *prepare_kernel_cred(task_struct *daemon)
{
	if (WARN_ON_ONCE(!daemon))
		return nullptr;
	const cred *old = get_task_cred(daemon);
	cred *c = (cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);
	if (!c) {
		put_cred(old);
		return nullptr;
	}
	*c = *old;
	atomic_set(&c->usage, 1);
	c->free_now = 0;
	get_uid(c->user_record);
	get_user_ns(c->user_namespace);
	get_group_info(c->groups);
	put_cred_keys(c);
	c->request_key_default = 1;
	if (!get_ucounts(c->counts)) {
		c->counts = nullptr;
		put_cred(c);
		put_cred(old);
		return nullptr;
	}
	put_cred(old);
	return c;
}

int set_cred_ucounts(cred *new_cred)
{
	ucounts *old = new_cred->counts;
	if (old && old->ns == new_cred->user_namespace && old->uid == new_cred->real_uid)
		return 0;
	ucounts *uc = alloc_ucounts(new_cred->user_namespace, new_cred->real_uid);
	if (!uc)
		return -EAGAIN;
	new_cred->counts = uc;
	if (old)
		put_ucounts(old);
	return 0;
}

int copy_creds(task_struct *p, unsigned long clone_flags)
{
	const cred *parent = p->subjective_cred;
	if ((clone_flags & CLONE_THREAD) && !parent->thread_keys) {
		p->objective_cred = get_cred(parent);
		get_cred(parent);
		inc_rlimit_ucounts(parent->counts, UCOUNT_RLIMIT_NPROC, 1);
		return 0;
	}
	cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	if (clone_flags & CLONE_NEWUSER) {
		int ret = create_user_ns(c);
		if (!ret && set_cred_ucounts(c))
			ret = -EAGAIN;
		if (ret) {
			put_cred(c);
			return ret;
		}
	}
	// A thread gets a keyring of its own; a process drops the parent's
	// process keyring (there are none yet: see put_cred_keys).
	c->thread_keys = nullptr;
	if (!(clone_flags & CLONE_THREAD))
		c->process_keys = nullptr;
	p->subjective_cred = get_cred(c);
	p->objective_cred = c;
	inc_rlimit_ucounts(c->counts, UCOUNT_RLIMIT_NPROC, 1);
	return 0;
}

// Whether b's permitted set is within a's, looking through namespaces: a
// record in a child namespace that a's effective uid owns counts as within.
static bool cred_cap_issubset(const cred *a, const cred *b)
{
	if (a->user_namespace == b->user_namespace)
		return cap_issubset(b->permitted_caps, a->permitted_caps);
	for (const user_namespace *ns = b->user_namespace; ns != &init_user_ns; ns = ns->parent)
		if (ns->parent == a->user_namespace && ns->owner == a->effective_uid)
			return true;
	return false;
}

int commit_creds(cred *new_cred)
{
	task_struct *task = current;
	const cred *old = task->objective_cred;

	BUG_ON(task->subjective_cred != old);
	BUG_ON(atomic_read(&new_cred->usage) < 1);

	get_cred(new_cred);
	if (old->effective_uid != new_cred->effective_uid || old->effective_gid != new_cred->effective_gid ||
	    old->fs_uid != new_cred->fs_uid || old->fs_gid != new_cred->fs_gid ||
	    !cred_cap_issubset(old, new_cred)) {
		// stand-in(mm): the address space's dump mode (set_dumpable with
		// suid_dumpable) comes with core dumps.
		task->pdeath_signal = 0;
		smp_wmb();
	}
	// stand-in(security): telling thread keyrings of fs id changes.
	bool recount = new_cred->user_record != old->user_record ||
		       new_cred->user_namespace != old->user_namespace;
	if (recount)
		inc_rlimit_ucounts(new_cred->counts, UCOUNT_RLIMIT_NPROC, 1);
	rcu_assign_pointer(task->objective_cred, new_cred);
	rcu_assign_pointer(task->subjective_cred, new_cred);
	if (recount)
		dec_rlimit_ucounts(old->counts, UCOUNT_RLIMIT_NPROC, 1);
	// stand-in(drivers): the process-event connector's uid and
	// gid change events.
	put_cred(old);
	put_cred(old);
	return 0;
}

void abort_creds(cred *new_cred)
{
	BUG_ON(atomic_read(&new_cred->usage) < 1);
	put_cred(new_cred);
}

const cred *override_creds(const cred *new_cred)
{
	const cred *old = current->subjective_cred;
	// A plain increment: the maker's free_now stays as it is.
	atomic_inc(&const_cast<cred *>(new_cred)->usage);
	rcu_assign_pointer(current->subjective_cred, new_cred);
	return old;
}

void revert_creds(const cred *old)
{
	const cred *overridden = current->subjective_cred;
	rcu_assign_pointer(current->subjective_cred, old);
	put_cred(overridden);
}

int cred_fscmp(const cred *a, const cred *b)
{
	if (a == b)
		return 0;
	if (a->fs_uid != b->fs_uid)
		return a->fs_uid < b->fs_uid ? -1 : 1;
	if (a->fs_gid != b->fs_gid)
		return a->fs_gid < b->fs_gid ? -1 : 1;
	const group_list *ga = a->groups, *gb = b->groups;
	if (ga == gb)
		return 0;
	if (!ga)
		return -1;
	if (!gb)
		return 1;
	if (ga->count != gb->count)
		return ga->count < gb->count ? -1 : 1;
	for (int i = 0; i < ga->count; i++)
		if (ga->gid[i] != gb->gid[i])
			return ga->gid[i] < gb->gid[i] ? -1 : 1;
	return 0;
}

int set_create_files_as(cred *new_cred, inode *inode)
{
	if (!uid_valid(inode->owner_uid) || !gid_valid(inode->owner_gid))
		return -EINVAL;
	new_cred->fs_uid = inode->owner_uid;
	new_cred->fs_gid = inode->owner_gid;
	return 0;
}

int set_security_override(cred *new_cred, u32 secid)
{
	(void)new_cred;
	(void)secid;
	return 0;
}

int set_security_override_from_ctx(cred *new_cred, const char *secctx)
{
	(void)new_cred;
	(void)secctx;
	return -EOPNOTSUPP;
}

// %pK with kptr_restrict 1: CAP_SYSLOG, and a set-id program must not
// show addresses to the user who ran it.
bool kptr_restrict_may_show_raw(void)
{
	const cred *c = current_cred();
	return has_capability_noaudit(current, CAP_SYSLOG) && c->effective_uid == c->real_uid &&
	       c->effective_gid == c->real_gid;
}

// Supplementary groups.

group_list *groups_alloc(int gidsetsize)
{
	size_t n = gidsetsize < 0 ? 0 : (size_t)gidsetsize;
	size_t bytes = n > (SIZE_MAX - sizeof(group_list)) / sizeof(kgid_t) ? SIZE_MAX
									  : sizeof(group_list) + n * sizeof(kgid_t);
	group_list *gl = (group_list *)kvmalloc(bytes, GFP_KERNEL_ACCOUNT);
	if (!gl)
		return nullptr;
	atomic_set(&gl->usage, 1);
	gl->count = gidsetsize;
	return gl;
}

void groups_free(group_list *gl)
{
	if (gl != &init_groups)
		kvfree(gl);
}

int gid_cmp(const void *a, const void *b)
{
	kgid_t x = *(const kgid_t *)a, y = *(const kgid_t *)b;
	return x < y ? -1 : x > y ? 1 : 0;
}

void groups_sort(group_list *gl)
{
	sort(gl->gid, (size_t)gl->count, sizeof(kgid_t), gid_cmp, nullptr);
}

int groups_search(const group_list *gl, kgid_t gid)
{
	if (!gl)
		return 0;
	unsigned int left = 0, right = (unsigned int)gl->count;
	while (left < right) {
		unsigned int mid = (left + right) / 2;
		if (gid > gl->gid[mid])
			left = mid + 1;
		else if (gid < gl->gid[mid])
			right = mid;
		else
			return 1;
	}
	return 0;
}

void set_groups(cred *new_cred, group_list *gl)
{
	if (new_cred->groups)
		put_group_info(new_cred->groups);
	get_group_info(gl);
	new_cred->groups = gl;
}

int set_current_groups(group_list *gl)
{
	cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	set_groups(c, gl);
	return commit_creds(c);
}

int in_group_p(kgid_t gid)
{
	const cred *c = current->subjective_cred;
	return gid == c->fs_gid || groups_search(c->groups, gid);
}

int in_egroup_p(kgid_t gid)
{
	const cred *c = current->subjective_cred;
	return gid == c->effective_gid || groups_search(c->groups, gid);
}
