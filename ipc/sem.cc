// System V semaphores: arrays of counters changed by lists of operations
// applied atomically, with sleeping until a list can be applied and undo
// adjustments reverted when a process exits.
//
// Every operation takes the array lock; requests that must wait sit on the
// semaphore's own lists when they name one semaphore, and on the array's
// lists otherwise (or, while such complex requests wait, every altering
// request does, so that altering requests are served in one order).
#include <omvek/ipc.h>
#include <omvek/ipc_namespace.h>
#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/hrtimer.h>
#include <omvek/kernel.h>
#include <omvek/ktime.h>
#include <omvek/pid.h>
#include <omvek/nsproxy.h>
#include <omvek/printk.h>
#include <omvek/rculist.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/sched/wake_q.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/time.h>
#include <omvek/timekeeping.h>
#include <omvek/uaccess.h>
#include <omvek/user_namespace.h>
#include <asm/ptrace.h>

#define SEM_UNDO 0x1000
#define GETPID 11
#define GETVAL 12
#define GETALL 13
#define GETNCNT 14
#define GETZCNT 15
#define SETVAL 16
#define SETALL 17
#define SEM_STAT 18
#define SEM_INFO 19
#define SEM_STAT_ANY 20

#define SEMVMX 32767
#define SEMAEM SEMVMX
#define SEMOPM_FAST 64
#define SEMMSL_FAST 256

struct sysv_sem {
	int semval;
	pid *sempid;
	list_head pending_alter;
	list_head pending_const;
	time64_t sem_otime;
} __attribute__((aligned(64)));

struct sysv_sem_array {
	ipc_object_head sem_perm;
	time64_t sem_ctime;
	list_head pending_alter;
	list_head pending_const;
	list_head list_id;	// undo entries of this array
	int sem_nsems;
	int complex_count;
	unsigned int use_global_lock;
	sysv_sem sems[];
};

struct sembuf_rec {
	u16 sem_num;
	s16 sem_op;
	s16 sem_flg;
};
static_assert(sizeof(sembuf_rec) == 6);

struct sem_undo_entry;

struct sem_undo_list {
	refcount_t refcnt;
	spinlock_t lock;
	list_head list_proc;
};

struct sem_undo_entry {
	list_head list_proc;
	rcu_head rcu;
	sem_undo_list *ulp;
	list_head list_id;
	int semid;		// -1 once the array is removed
	short semadj[];
};

struct sem_pending_op {
	list_head list;
	task_struct *sleeper;
	sem_undo_entry *undo;
	pid *sender;		// the caller's thread group
	int status;
	sembuf_rec *sops;
	sembuf_rec *blocking;
	int nsops;
	bool alter;
	bool dupsop;
};

// User records.
struct semid64_rec {
	ipc64_perm sem_perm;
	u32 sem_otime, sem_otime_high;
	u32 sem_ctime, sem_ctime_high;
	u32 sem_nsems;
	u32 unused3, unused4;
};
static_assert(sizeof(semid64_rec) == 64);

struct semid_old_rec {
	ipc_perm sem_perm;
	u32 sem_otime;
	u32 sem_ctime;
	u32 sem_base, sem_pending, sem_pending_last, undo;
	u16 sem_nsems;
	u16 pad;
};
static_assert(sizeof(semid_old_rec) == 44);

struct seminfo_rec {
	int semmap, semmni, semmns, semmnu, semmsl, semopm, semume, semusz, semvmx, semaem;
};
static_assert(sizeof(seminfo_rec) == 40);

static ipc_id_set *sem_ids(ipc_namespace *ns) { return &ns->ids[IPC_SEM_IDS]; }
#define sc_semmsl sem_ctls[0]
#define sc_semmns sem_ctls[1]
#define sc_semopm sem_ctls[2]
#define sc_semmni sem_ctls[3]

static sysv_sem_array *sem_obtain_object(ipc_namespace *ns, int id)
{
	ipc_object_head *ipcp = ipc_obtain_object_idr(sem_ids(ns), id);
	return IS_ERR(ipcp) ? (sysv_sem_array *)ipcp : container_of(ipcp, sysv_sem_array, sem_perm);
}

static sysv_sem_array *sem_obtain_object_check(ipc_namespace *ns, int id)
{
	ipc_object_head *ipcp = ipc_obtain_object_check(sem_ids(ns), id);
	return IS_ERR(ipcp) ? (sysv_sem_array *)ipcp : container_of(ipcp, sysv_sem_array, sem_perm);
}

static void sem_rcu_free(rcu_head *head)
{
	ipc_object_head *p = container_of(head, ipc_object_head, rcu);
	kvfree(container_of(p, sysv_sem_array, sem_perm));
}

static void sem_lock(sysv_sem_array *sma) { ipc_lock_object(&sma->sem_perm); }

// Leaving the array lock: with no complex request left, simple altering
// requests go back to their semaphores' own lists, in order.
static void unmerge_queues(sysv_sem_array *sma)
{
	if (sma->complex_count)
		return;
	sem_pending_op *q, *tq;
	list_for_each_entry_safe(q, tq, &sma->pending_alter, list) {
		sysv_sem *curr = &sma->sems[q->sops[0].sem_num];
		list_del(&q->list);
		list_add_tail(&q->list, &curr->pending_alter);
	}
}

static void sem_unlock(sysv_sem_array *sma)
{
	unmerge_queues(sma);
	if (!sma->complex_count && sma->use_global_lock)
		sma->use_global_lock--;
	ipc_unlock_object(&sma->sem_perm);
}

// The first complex request that must wait: every semaphore's altering
// requests move to the array's list, highest-numbered semaphore first.
static void merge_queues(sysv_sem_array *sma)
{
	for (int i = 0; i < sma->sem_nsems; i++)
		list_splice_init(&sma->sems[i].pending_alter, &sma->pending_alter);
}

static int newary(ipc_namespace *ns, ipc_get_params *params)
{
	int nsems = params->u.nsems;
	if (!nsems)
		return -EINVAL;
	if (ns->used_sems + nsems > ns->sc_semmns)
		return -ENOSPC;
	if (nsems > 16777213)
		return -ENOMEM;
	sysv_sem_array *sma = (sysv_sem_array *)kvzalloc(sizeof(*sma) + sizeof(sysv_sem) * (size_t)nsems,
							   GFP_KERNEL_ACCOUNT);
	if (!sma)
		return -ENOMEM;
	sma->sem_perm.mode = (unsigned short)(params->flg & 0777);
	sma->sem_perm.key = params->key;
	for (int i = 0; i < nsems; i++) {
		INIT_LIST_HEAD(&sma->sems[i].pending_alter);
		INIT_LIST_HEAD(&sma->sems[i].pending_const);
	}
	sma->complex_count = 0;
	sma->use_global_lock = 10;
	INIT_LIST_HEAD(&sma->pending_alter);
	INIT_LIST_HEAD(&sma->pending_const);
	INIT_LIST_HEAD(&sma->list_id);
	sma->sem_nsems = nsems;
	sma->sem_ctime = ktime_get_real_seconds();
	int err = ipc_addid(sem_ids(ns), &sma->sem_perm, ns->sc_semmni);
	if (err < 0) {
		ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
		return err;
	}
	ns->used_sems += nsems;
	sem_unlock(sma);
	rcu_read_unlock();
	return sma->sem_perm.id;
}

static int sem_more_checks(ipc_object_head *ipcp, ipc_get_params *params)
{
	sysv_sem_array *sma = container_of(ipcp, sysv_sem_array, sem_perm);
	return params->u.nsems > sma->sem_nsems ? -EINVAL : 0;
}

static int sem_associate(ipc_object_head *, int) { return 0; }

long ksys_semget(int key, int nsems, int semflg)
{
	static const ipc_get_ops sem_ops = {
		.getnew = newary,
		.associate = sem_associate,
		.more_checks = sem_more_checks,
	};
	ipc_namespace *ns = current_ipc_ns();
	if (nsems < 0 || nsems > ns->sc_semmsl)
		return -EINVAL;
	ipc_get_params params = {.key = key, .flg = semflg, .u = {}};
	params.u.nsems = nsems;
	return ipcget(ns, sem_ids(ns), &sem_ops, &params);
}

// --- applying operations --------------------------------------------------

// 0 applied, 1 would block, or -EAGAIN (no-wait) / -ERANGE.
static int perform_atomic_semop_slow(sysv_sem_array *sma, sem_pending_op *q)
{
	sembuf_rec *sops = q->sops;
	int nsops = q->nsops;
	sembuf_rec *sop;
	int result;
	for (sop = sops; sop < sops + nsops; sop++) {
		sysv_sem *curr = &sma->sems[sop->sem_num];
		int sem_op = sop->sem_op;
		result = curr->semval;
		if (!sem_op && result)
			goto would_block;
		result += sem_op;
		if (result < 0)
			goto would_block;
		if (result > SEMVMX)
			goto out_of_range;
		if (sop->sem_flg & SEM_UNDO) {
			int undo = q->undo->semadj[sop->sem_num] - sem_op;
			if (undo < -SEMAEM - 1 || undo > SEMAEM)
				goto out_of_range;
			q->undo->semadj[sop->sem_num] = (short)undo;
		}
		curr->semval = result;
	}
	for (sop--; sop >= sops; sop--) {
		pid *old = sma->sems[sop->sem_num].sempid;
		sma->sems[sop->sem_num].sempid = get_pid(q->sender);
		put_pid(old);
	}
	return 0;

out_of_range:
	result = -ERANGE;
	goto undo;
would_block:
	q->blocking = sop;
	result = (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
undo:
	for (sop--; sop >= sops; sop--) {
		int sem_op = sop->sem_op;
		sma->sems[sop->sem_num].semval -= sem_op;
		if (sop->sem_flg & SEM_UNDO)
			q->undo->semadj[sop->sem_num] = (short)(q->undo->semadj[sop->sem_num] + sem_op);
	}
	return result;
}

static int perform_atomic_semop(sysv_sem_array *sma, sem_pending_op *q)
{
	if (q->dupsop)
		return perform_atomic_semop_slow(sma, q);
	sembuf_rec *sops = q->sops;
	int nsops = q->nsops;
	for (sembuf_rec *sop = sops; sop < sops + nsops; sop++) {
		sysv_sem *curr = &sma->sems[sop->sem_num];
		int sem_op = sop->sem_op;
		int result = curr->semval;
		if (!sem_op && result)
			goto would_block;
		result += sem_op;
		if (result < 0)
			goto would_block;
		if (result > SEMVMX)
			return -ERANGE;
		if (sop->sem_flg & SEM_UNDO) {
			int undo = q->undo->semadj[sop->sem_num] - sem_op;
			if (undo < -SEMAEM - 1 || undo > SEMAEM)
				return -ERANGE;
		}
		continue;
would_block:
		q->blocking = sop;
		return (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
	}
	for (sembuf_rec *sop = sops; sop < sops + nsops; sop++) {
		sysv_sem *curr = &sma->sems[sop->sem_num];
		if (sop->sem_flg & SEM_UNDO)
			q->undo->semadj[sop->sem_num] = (short)(q->undo->semadj[sop->sem_num] - sop->sem_op);
		curr->semval += sop->sem_op;
		pid *old = curr->sempid;
		curr->sempid = get_pid(q->sender);
		put_pid(old);
	}
	return 0;
}

static void unlink_queue(sysv_sem_array *sma, sem_pending_op *q)
{
	list_del(&q->list);
	if (q->nsops > 1)
		sma->complex_count--;
}

static void wake_up_sem_queue_prepare(sem_pending_op *q, int error, wake_q_head *wake_q)
{
	task_struct *sleeper = get_task_struct(q->sleeper);
	// The sleeper may return as soon as it sees the status.
	smp_store_release(&q->status, error);
	wake_q_add_safe(wake_q, sleeper);
}

static bool check_restart(sysv_sem_array *sma, sem_pending_op *q)
{
	if (!list_empty(&sma->pending_alter))
		return true;
	return q->nsops > 1;
}

static bool wake_const_ops(sysv_sem_array *sma, int semnum, wake_q_head *wake_q)
{
	list_head *pending = semnum == -1 ? &sma->pending_const : &sma->sems[semnum].pending_const;
	bool semop_completed = false;
	sem_pending_op *q, *tmp;
	list_for_each_entry_safe(q, tmp, pending, list) {
		int error = perform_atomic_semop(sma, q);
		if (error > 0)
			continue;
		unlink_queue(sma, q);
		wake_up_sem_queue_prepare(q, error, wake_q);
		if (error == 0)
			semop_completed = true;
	}
	return semop_completed;
}

static bool do_smart_wakeup_zero(sysv_sem_array *sma, sembuf_rec *sops, int nsops, wake_q_head *wake_q)
{
	bool semop_completed = false;
	bool got_zero = false;
	if (sops) {
		for (int i = 0; i < nsops; i++) {
			int num = sops[i].sem_num;
			if (sma->sems[num].semval == 0) {
				got_zero = true;
				semop_completed |= wake_const_ops(sma, num, wake_q);
			}
		}
	} else {
		for (int i = 0; i < sma->sem_nsems; i++) {
			if (sma->sems[i].semval == 0) {
				got_zero = true;
				semop_completed |= wake_const_ops(sma, i, wake_q);
			}
		}
	}
	if (got_zero)
		semop_completed |= wake_const_ops(sma, -1, wake_q);
	return semop_completed;
}

static bool update_queue(sysv_sem_array *sma, int semnum, wake_q_head *wake_q)
{
	list_head *pending = semnum == -1 ? &sma->pending_alter : &sma->sems[semnum].pending_alter;
	bool semop_completed = false;
again:
	sem_pending_op *q, *tmp;
	list_for_each_entry_safe(q, tmp, pending, list) {
		// Decrements cannot succeed on zero, and simple increments never
		// wait.
		if (semnum != -1 && sma->sems[semnum].semval == 0)
			break;
		int error = perform_atomic_semop(sma, q);
		if (error > 0)
			continue;
		unlink_queue(sma, q);
		bool restart = false;
		if (error == 0) {
			do_smart_wakeup_zero(sma, q->sops, q->nsops, wake_q);
			restart = check_restart(sma, q);
			semop_completed = true;
		}
		wake_up_sem_queue_prepare(q, error, wake_q);
		if (restart)
			goto again;
	}
	return semop_completed;
}

static void set_semotime(sysv_sem_array *sma, sembuf_rec *sops)
{
	sma->sems[sops ? sops[0].sem_num : 0].sem_otime = ktime_get_real_seconds();
}

static void do_smart_update(sysv_sem_array *sma, sembuf_rec *sops, int nsops, bool otime, wake_q_head *wake_q)
{
	otime |= do_smart_wakeup_zero(sma, sops, nsops, wake_q);
	if (!list_empty(&sma->pending_alter)) {
		otime |= update_queue(sma, -1, wake_q);
	} else if (!sops) {
		for (int i = 0; i < sma->sem_nsems; i++)
			otime |= update_queue(sma, i, wake_q);
	} else {
		for (int i = 0; i < nsops; i++)
			if (sops[i].sem_op > 0)
				otime |= update_queue(sma, sops[i].sem_num, wake_q);
	}
	if (otime)
		set_semotime(sma, sops);
}

// --- undo entries -----------------------------------------------------------

static int get_undo_list(sem_undo_list **undo_listp)
{
	sem_undo_list *undo_list = current->sysvsem_undo;
	if (!undo_list) {
		undo_list = (sem_undo_list *)kzalloc(sizeof(*undo_list), GFP_KERNEL_ACCOUNT);
		if (!undo_list)
			return -ENOMEM;
		spin_lock_init(&undo_list->lock);
		refcount_set(&undo_list->refcnt, 1);
		INIT_LIST_HEAD(&undo_list->list_proc);
		current->sysvsem_undo = undo_list;
	}
	*undo_listp = undo_list;
	return 0;
}

static sem_undo_entry *lookup_undo(sem_undo_list *ulp, int semid)
{
	sem_undo_entry *un;
	list_for_each_entry(un, &ulp->list_proc, list_proc) {
		if (un->semid == semid) {
			list_move(&un->list_proc, &ulp->list_proc);
			return un;
		}
	}
	return nullptr;
}

static void free_undo_rcu(rcu_head *head) { kfree(container_of(head, sem_undo_entry, rcu)); }

// The caller's undo entry for semid, created when absent; returns with RCU
// read-locked (also on error).
static sem_undo_entry *find_alloc_undo(ipc_namespace *ns, int semid)
{
	sem_undo_list *ulp;
	int error = get_undo_list(&ulp);
	if (error) {
		rcu_read_lock();
		return (sem_undo_entry *)ERR_PTR(error);
	}

	rcu_read_lock();
	spin_lock(&ulp->lock);
	sem_undo_entry *un = lookup_undo(ulp, semid);
	spin_unlock(&ulp->lock);
	if (un)
		return un;

	sysv_sem_array *sma = sem_obtain_object_check(ns, semid);
	if (IS_ERR(sma))
		return (sem_undo_entry *)sma;
	int nsems = sma->sem_nsems;
	if (!ipc_rcu_getref(&sma->sem_perm))
		return (sem_undo_entry *)ERR_PTR(-EIDRM);
	rcu_read_unlock();

	sem_undo_entry *new_un =
		(sem_undo_entry *)kzalloc(sizeof(*new_un) + sizeof(short) * (size_t)nsems, GFP_KERNEL_ACCOUNT);
	if (!new_un) {
		ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
		rcu_read_lock();
		return (sem_undo_entry *)ERR_PTR(-ENOMEM);
	}
	rcu_read_lock();
	sem_lock(sma);
	ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
	if (!ipc_valid_object(&sma->sem_perm)) {
		sem_unlock(sma);
		kfree(new_un);
		return (sem_undo_entry *)ERR_PTR(-EIDRM);
	}
	spin_lock(&ulp->lock);
	un = lookup_undo(ulp, semid);
	if (un) {
		kfree(new_un);
	} else {
		new_un->ulp = ulp;
		new_un->semid = semid;
		list_add(&new_un->list_proc, &ulp->list_proc);
		list_add(&new_un->list_id, &sma->list_id);
		un = new_un;
	}
	spin_unlock(&ulp->lock);
	sem_unlock(sma);
	return un;
}

int copy_semundo(unsigned long clone_flags, task_struct *tsk)
{
	if (clone_flags & 0x00040000ul) {	// CLONE_SYSVSEM
		sem_undo_list *undo_list;
		int error = get_undo_list(&undo_list);
		if (error)
			return error;
		refcount_inc(&undo_list->refcnt);
		tsk->sysvsem_undo = undo_list;
	} else {
		tsk->sysvsem_undo = nullptr;
	}
	return 0;
}

void *task_semundo(task_struct *tsk) { return tsk->sysvsem_undo; }

void exit_sem(task_struct *tsk)
{
	sem_undo_list *ulp = tsk->sysvsem_undo;
	if (!ulp)
		return;
	tsk->sysvsem_undo = nullptr;
	if (!refcount_dec_and_test(&ulp->refcnt))
		return;

	for (;;) {
		cond_resched();
		rcu_read_lock();
		sem_undo_entry *un = list_first_entry_or_null(&ulp->list_proc, sem_undo_entry, list_proc);
		if (!un) {
			// A removal may still be unlinking the last one.
			spin_lock(&ulp->lock);
			spin_unlock(&ulp->lock);
			rcu_read_unlock();
			break;
		}
		spin_lock(&ulp->lock);
		int semid = un->semid;
		spin_unlock(&ulp->lock);
		if (semid == -1) {
			rcu_read_unlock();
			continue;
		}
		sysv_sem_array *sma = sem_obtain_object_check(tsk->nsproxy->ipc, semid);
		if (IS_ERR(sma)) {
			rcu_read_unlock();
			continue;
		}
		sem_lock(sma);
		if (!ipc_valid_object(&sma->sem_perm)) {
			sem_unlock(sma);
			rcu_read_unlock();
			continue;
		}
		un = lookup_undo(ulp, semid);
		if (!un) {
			sem_unlock(sma);
			rcu_read_unlock();
			continue;
		}
		list_del(&un->list_id);
		spin_lock(&ulp->lock);
		list_del(&un->list_proc);
		spin_unlock(&ulp->lock);

		for (int i = 0; i < sma->sem_nsems; i++) {
			sysv_sem *semaphore = &sma->sems[i];
			if (!un->semadj[i])
				continue;
			int v = semaphore->semval + un->semadj[i];
			semaphore->semval = v < 0 ? 0 : v > SEMVMX ? SEMVMX : v;
			pid *old = semaphore->sempid;
			semaphore->sempid = get_pid(task_tgid(tsk));
			put_pid(old);
		}
		DEFINE_WAKE_Q(wake_q);
		do_smart_update(sma, nullptr, 0, true, &wake_q);
		sem_unlock(sma);
		rcu_read_unlock();
		wake_up_q(&wake_q);
		call_rcu(&un->rcu, free_undo_rcu);
	}
	kfree(ulp);
}

// --- the operation call -----------------------------------------------------

static long __do_semtimedop(int semid, sembuf_rec *sops, unsigned int nsops, const timespec64 *timeout,
			    ipc_namespace *ns)
{
	if (nsops < 1 || semid < 0)
		return -EINVAL;
	if (nsops > (unsigned int)ns->sc_semopm)
		return -E2BIG;
	ktime_t expires = 0;
	ktime_t *exp = nullptr;
	if (timeout) {
		if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000L)
			return -EINVAL;
		expires = ktime_add_safe(ktime_get(), timespec64_to_ktime(*timeout));
		exp = &expires;
	}

	int max = 0;
	bool undos = false, alter = false, dupsop = false;
	unsigned long dup = 0;
	for (sembuf_rec *sop = sops; sop < sops + nsops; sop++) {
		unsigned long mask = 1ul << (sop->sem_num % 32);
		if (sop->sem_num >= max)
			max = sop->sem_num;
		if (sop->sem_flg & SEM_UNDO)
			undos = true;
		if (dup & mask)
			dupsop = true;
		if (sop->sem_op != 0) {
			alter = true;
			dup |= mask;
		}
	}

	sem_undo_entry *un = nullptr;
	if (undos) {
		un = find_alloc_undo(ns, semid);
		if (IS_ERR(un)) {
			rcu_read_unlock();
			return PTR_ERR(un);
		}
	} else {
		rcu_read_lock();
	}

	long error;
	sysv_sem_array *sma = sem_obtain_object_check(ns, semid);
	if (IS_ERR(sma)) {
		rcu_read_unlock();
		return PTR_ERR(sma);
	}
	if (max >= sma->sem_nsems) {
		rcu_read_unlock();
		return -EFBIG;
	}
	if (ipcperms(ns, &sma->sem_perm, alter ? 0222 : 0444)) {
		rcu_read_unlock();
		return -EACCES;
	}

	sem_lock(sma);
	if (!ipc_valid_object(&sma->sem_perm)) {
		error = -EIDRM;
		goto out_unlock;
	}
	if (un && un->semid == -1) {
		error = -EIDRM;
		goto out_unlock;
	}

	{
		sem_pending_op queue;
		queue.sops = sops;
		queue.nsops = (int)nsops;
		queue.undo = un;
		queue.sender = task_tgid(current);
		queue.alter = alter;
		queue.dupsop = dupsop;
		queue.blocking = nullptr;
		queue.sleeper = current;
		DEFINE_WAKE_Q(wake_q);

		error = perform_atomic_semop(sma, &queue);
		if (error == 0) {
			if (alter)
				do_smart_update(sma, sops, (int)nsops, true, &wake_q);
			else
				set_semotime(sma, sops);
			sem_unlock(sma);
			rcu_read_unlock();
			wake_up_q(&wake_q);
			return 0;
		}
		if (error < 0)
			goto out_unlock;

		// It must wait.
		if (nsops == 1) {
			sysv_sem *curr = &sma->sems[sops->sem_num];
			if (alter) {
				if (sma->complex_count)
					list_add_tail(&queue.list, &sma->pending_alter);
				else
					list_add_tail(&queue.list, &curr->pending_alter);
			} else {
				list_add_tail(&queue.list, &curr->pending_const);
			}
		} else {
			if (!sma->complex_count)
				merge_queues(sma);
			if (alter)
				list_add_tail(&queue.list, &sma->pending_alter);
			else
				list_add_tail(&queue.list, &sma->pending_const);
			sma->complex_count++;
		}

		for (;;) {
			WRITE_ONCE(queue.status, -EINTR);
			set_current_state(TASK_INTERRUPTIBLE);
			sem_unlock(sma);
			rcu_read_unlock();
			bool timed_out = false;
			if (exp)
				timed_out = schedule_hrtimeout_range(exp, current->timer_slack_ns, HRTIMER_MODE_ABS) == 0;
			else
				schedule();
			// A waker completes the request before waking us.
			error = smp_load_acquire(&queue.status);
			if (error != -EINTR)
				return error;

			rcu_read_lock();
			sem_lock(sma);
			if (!ipc_valid_object(&sma->sem_perm)) {
				error = -EIDRM;
				goto out_unlock;
			}
			error = READ_ONCE(queue.status);
			if (error != -EINTR)
				goto out_unlock;
			if (timed_out || (exp && ktime_get() >= expires)) {
				error = -EAGAIN;
				break;
			}
			if (signal_pending(current)) {
				error = -EINTR;
				break;
			}
		}
		unlink_queue(sma, &queue);
	}
out_unlock:
	sem_unlock(sma);
	rcu_read_unlock();
	return error;
}

static long do_semtimedop(int semid, void __user *tsops, unsigned int nsops, const timespec64 *timeout)
{
	ipc_namespace *ns = current_ipc_ns();
	if (nsops > (unsigned int)ns->sc_semopm)
		return -E2BIG;
	if (nsops < 1)
		return -EINVAL;
	sembuf_rec fast_sops[SEMOPM_FAST];
	sembuf_rec *sops = fast_sops;
	if (nsops > SEMOPM_FAST) {
		sops = (sembuf_rec *)kvmalloc_array(nsops, sizeof(*sops), GFP_KERNEL);
		if (!sops)
			return -ENOMEM;
	}
	long err;
	if (copy_from_user(sops, tsops, nsops * sizeof(*sops)))
		err = -EFAULT;
	else
		err = __do_semtimedop(semid, sops, nsops, timeout, ns);
	if (sops != fast_sops)
		kvfree(sops);
	return err;
}

long ksys_semtimedop(int semid, void __user *tsops, unsigned int nsops, const void __user *timeout)
{
	if (timeout) {
		timespec64 ts;
		if (get_timespec64(&ts, (const __kernel_timespec __user *)timeout))
			return -EFAULT;
		return do_semtimedop(semid, tsops, nsops, &ts);
	}
	return do_semtimedop(semid, tsops, nsops, nullptr);
}

long compat_ksys_semtimedop(int semid, void __user *tsems, unsigned int nsops, const void __user *timeout)
{
	if (timeout) {
		timespec64 ts;
		if (get_old_timespec32(&ts, (const old_timespec32 __user *)timeout))
			return -EFAULT;
		return do_semtimedop(semid, tsems, nsops, &ts);
	}
	return do_semtimedop(semid, tsems, nsops, nullptr);
}

// --- control ----------------------------------------------------------------

// Removes the array: set rwsem written, array locked; unlocks it.
static void freeary(ipc_namespace *ns, ipc_object_head *ipcp)
{
	sysv_sem_array *sma = container_of(ipcp, sysv_sem_array, sem_perm);
	sem_undo_entry *un, *tu;
	list_for_each_entry_safe(un, tu, &sma->list_id, list_id) {
		list_del(&un->list_id);
		spin_lock(&un->ulp->lock);
		un->semid = -1;
		list_del_rcu(&un->list_proc);
		spin_unlock(&un->ulp->lock);
		call_rcu(&un->rcu, free_undo_rcu);
	}
	DEFINE_WAKE_Q(wake_q);
	sem_pending_op *q, *tq;
	list_for_each_entry_safe(q, tq, &sma->pending_const, list) {
		unlink_queue(sma, q);
		wake_up_sem_queue_prepare(q, -EIDRM, &wake_q);
	}
	list_for_each_entry_safe(q, tq, &sma->pending_alter, list) {
		unlink_queue(sma, q);
		wake_up_sem_queue_prepare(q, -EIDRM, &wake_q);
	}
	for (int i = 0; i < sma->sem_nsems; i++) {
		sysv_sem *sem = &sma->sems[i];
		list_for_each_entry_safe(q, tq, &sem->pending_const, list) {
			unlink_queue(sma, q);
			wake_up_sem_queue_prepare(q, -EIDRM, &wake_q);
		}
		list_for_each_entry_safe(q, tq, &sem->pending_alter, list) {
			unlink_queue(sma, q);
			wake_up_sem_queue_prepare(q, -EIDRM, &wake_q);
		}
		put_pid(sem->sempid);
		sem->sempid = nullptr;
	}
	ipc_rmid(sem_ids(ns), &sma->sem_perm);
	sem_unlock(sma);
	rcu_read_unlock();
	wake_up_q(&wake_q);
	ns->used_sems -= sma->sem_nsems;
	ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
}

static time64_t get_semotime(sysv_sem_array *sma)
{
	time64_t res = sma->sems[0].sem_otime;
	for (int i = 1; i < sma->sem_nsems; i++)
		if (sma->sems[i].sem_otime > res)
			res = sma->sems[i].sem_otime;
	return res;
}

static long semctl_stat(ipc_namespace *ns, int semid, int cmd, semid64_rec *semid64)
{
	*semid64 = {};
	rcu_read_lock();
	sysv_sem_array *sma = (cmd == SEM_STAT || cmd == SEM_STAT_ANY) ? sem_obtain_object(ns, semid)
									: sem_obtain_object_check(ns, semid);
	if (IS_ERR(sma)) {
		rcu_read_unlock();
		return PTR_ERR(sma);
	}
	if (cmd != SEM_STAT_ANY && ipcperms(ns, &sma->sem_perm, 0444)) {
		rcu_read_unlock();
		return -EACCES;
	}
	ipc_lock_object(&sma->sem_perm);
	if (!ipc_valid_object(&sma->sem_perm)) {
		ipc_unlock(&sma->sem_perm);
		return -EIDRM;
	}
	kernel_to_ipc64_perm(&sma->sem_perm, &semid64->sem_perm);
	time64_t otime = get_semotime(sma);
	semid64->sem_otime = (u32)otime;
	semid64->sem_otime_high = (u32)((u64)otime >> 32);
	semid64->sem_ctime = (u32)sma->sem_ctime;
	semid64->sem_ctime_high = (u32)((u64)sma->sem_ctime >> 32);
	semid64->sem_nsems = (u32)sma->sem_nsems;
	long id = (cmd == SEM_STAT || cmd == SEM_STAT_ANY) ? sma->sem_perm.id : 0;
	ipc_unlock(&sma->sem_perm);
	return id;
}

static long semctl_info(ipc_namespace *ns, int cmd, void __user *p)
{
	seminfo_rec seminfo = {};
	seminfo.semmni = ns->sc_semmni;
	seminfo.semmns = ns->sc_semmns;
	seminfo.semmsl = ns->sc_semmsl;
	seminfo.semopm = ns->sc_semopm;
	seminfo.semvmx = SEMVMX;
	seminfo.semmnu = SEMMNS;
	seminfo.semmap = SEMMNS;
	seminfo.semume = SEMOPM;
	down_read(&sem_ids(ns)->rwsem);
	if (cmd == SEM_INFO) {
		seminfo.semusz = sem_ids(ns)->in_use;
		seminfo.semaem = ns->used_sems;
	} else {
		seminfo.semusz = 20;
		seminfo.semaem = SEMAEM;
	}
	int max_idx = ipc_get_maxidx(sem_ids(ns));
	up_read(&sem_ids(ns)->rwsem);
	if (copy_to_user(p, &seminfo, sizeof(seminfo)))
		return -EFAULT;
	return max_idx < 0 ? 0 : max_idx;
}

static long semctl_setval(ipc_namespace *ns, int semid, int semnum, int val)
{
	if (val > SEMVMX || val < 0)
		return -ERANGE;
	rcu_read_lock();
	sysv_sem_array *sma = sem_obtain_object_check(ns, semid);
	if (IS_ERR(sma)) {
		rcu_read_unlock();
		return PTR_ERR(sma);
	}
	if (semnum < 0 || semnum >= sma->sem_nsems) {
		rcu_read_unlock();
		return -EINVAL;
	}
	if (ipcperms(ns, &sma->sem_perm, 0222)) {
		rcu_read_unlock();
		return -EACCES;
	}
	sem_lock(sma);
	if (!ipc_valid_object(&sma->sem_perm)) {
		sem_unlock(sma);
		rcu_read_unlock();
		return -EIDRM;
	}
	sysv_sem *curr = &sma->sems[semnum];
	sem_undo_entry *un;
	list_for_each_entry(un, &sma->list_id, list_id)
		un->semadj[semnum] = 0;
	curr->semval = val;
	pid *old = curr->sempid;
	curr->sempid = get_pid(task_tgid(current));
	put_pid(old);
	sma->sem_ctime = ktime_get_real_seconds();
	DEFINE_WAKE_Q(wake_q);
	do_smart_update(sma, nullptr, 0, false, &wake_q);
	sem_unlock(sma);
	rcu_read_unlock();
	wake_up_q(&wake_q);
	return 0;
}

static bool warned_once;

static int check_qop(sem_pending_op *q, int semnum, bool count_zero)
{
	sembuf_rec *sop = q->blocking;
	if (!warned_once && q->nsops > 1) {
		warned_once = true;
		pr_info("semctl(GETNCNT/GETZCNT) is since 3.16 Single Unix Specification compliant.\n"
			"The task %s (%d) triggered the difference, watch for misbehavior.\n",
			current->comm, (int)task_pid_nr_ns(current, task_active_pid_ns(current)));
	}
	if (!sop || sop->sem_num != semnum)
		return 0;
	if (count_zero && sop->sem_op == 0)
		return 1;
	if (!count_zero && sop->sem_op < 0)
		return 1;
	return 0;
}

static int count_semcnt(sysv_sem_array *sma, int semnum, bool count_zero)
{
	int semcnt = 0;
	sem_pending_op *q;
	list_head *l = count_zero ? &sma->sems[semnum].pending_const : &sma->sems[semnum].pending_alter;
	list_for_each_entry(q, l, list)
		semcnt++;
	list_for_each_entry(q, &sma->pending_alter, list)
		semcnt += check_qop(q, semnum, count_zero);
	if (count_zero)
		list_for_each_entry(q, &sma->pending_const, list)
			semcnt += check_qop(q, semnum, count_zero);
	return semcnt;
}

static long semctl_main(ipc_namespace *ns, int semid, int semnum, int cmd, void __user *p)
{
	rcu_read_lock();
	sysv_sem_array *sma = sem_obtain_object_check(ns, semid);
	if (IS_ERR(sma)) {
		rcu_read_unlock();
		return PTR_ERR(sma);
	}
	int nsems = sma->sem_nsems;
	if (ipcperms(ns, &sma->sem_perm, cmd == SETALL ? 0222 : 0444)) {
		rcu_read_unlock();
		return -EACCES;
	}
	u16 fast_sem_io[SEMMSL_FAST];
	u16 *sem_io = fast_sem_io;
	long err;

	switch (cmd) {
	case GETALL: {
		sem_lock(sma);
		if (!ipc_valid_object(&sma->sem_perm)) {
			err = -EIDRM;
			goto out_unlock;
		}
		if (nsems > SEMMSL_FAST) {
			if (!ipc_rcu_getref(&sma->sem_perm)) {
				err = -EIDRM;
				goto out_unlock;
			}
			sem_unlock(sma);
			rcu_read_unlock();
			sem_io = (u16 *)kvmalloc_array((size_t)nsems, sizeof(u16), GFP_KERNEL);
			if (!sem_io) {
				ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
				return -ENOMEM;
			}
			rcu_read_lock();
			sem_lock(sma);
			ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
			if (!ipc_valid_object(&sma->sem_perm)) {
				err = -EIDRM;
				goto out_unlock;
			}
		}
		for (int i = 0; i < sma->sem_nsems; i++)
			sem_io[i] = (u16)sma->sems[i].semval;
		sem_unlock(sma);
		rcu_read_unlock();
		err = copy_to_user(p, sem_io, (size_t)nsems * sizeof(u16)) ? -EFAULT : 0;
		goto out_free;
	}
	case SETALL: {
		if (!ipc_rcu_getref(&sma->sem_perm)) {
			rcu_read_unlock();
			return -EIDRM;
		}
		rcu_read_unlock();
		if (nsems > SEMMSL_FAST) {
			sem_io = (u16 *)kvmalloc_array((size_t)nsems, sizeof(u16), GFP_KERNEL);
			if (!sem_io) {
				ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
				return -ENOMEM;
			}
		}
		if (copy_from_user(sem_io, p, (size_t)nsems * sizeof(u16))) {
			ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
			err = -EFAULT;
			goto out_free;
		}
		for (int i = 0; i < nsems; i++) {
			if (sem_io[i] > SEMVMX) {
				ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
				err = -ERANGE;
				goto out_free;
			}
		}
		rcu_read_lock();
		sem_lock(sma);
		ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
		if (!ipc_valid_object(&sma->sem_perm)) {
			err = -EIDRM;
			goto out_unlock;
		}
		for (int i = 0; i < nsems; i++) {
			sma->sems[i].semval = sem_io[i];
			pid *old = sma->sems[i].sempid;
			sma->sems[i].sempid = get_pid(task_tgid(current));
			put_pid(old);
		}
		sem_undo_entry *un;
		list_for_each_entry(un, &sma->list_id, list_id)
			for (int i = 0; i < nsems; i++)
				un->semadj[i] = 0;
		sma->sem_ctime = ktime_get_real_seconds();
		DEFINE_WAKE_Q(wake_q);
		do_smart_update(sma, nullptr, 0, false, &wake_q);
		sem_unlock(sma);
		rcu_read_unlock();
		wake_up_q(&wake_q);
		err = 0;
		goto out_free;
	}
	}

	// Commands on one semaphore.
	if (semnum < 0 || semnum >= nsems) {
		rcu_read_unlock();
		return -EINVAL;
	}
	sem_lock(sma);
	if (!ipc_valid_object(&sma->sem_perm)) {
		err = -EIDRM;
		goto out_unlock;
	}
	switch (cmd) {
	case GETVAL:
		err = sma->sems[semnum].semval;
		break;
	case GETPID:
		err = pid_nr_ns(sma->sems[semnum].sempid, task_active_pid_ns(current));
		break;
	case GETNCNT:
		err = count_semcnt(sma, semnum, false);
		break;
	case GETZCNT:
		err = count_semcnt(sma, semnum, true);
		break;
	default:
		err = -EINVAL;
	}
out_unlock:
	sem_unlock(sma);
	rcu_read_unlock();
out_free:
	if (sem_io != fast_sem_io)
		kvfree(sem_io);
	return err;
}

static long semctl_down(ipc_namespace *ns, int semid, int cmd, semid64_rec *semid64)
{
	ipc_id_set *ids = sem_ids(ns);
	down_write(&ids->rwsem);
	rcu_read_lock();
	long err;
	ipc_object_head *ipcp = ipcctl_obtain_check(ns, ids, semid, cmd, semid64 ? &semid64->sem_perm : nullptr, 0);
	if (IS_ERR(ipcp)) {
		err = PTR_ERR(ipcp);
		rcu_read_unlock();
		goto out;
	}
	{
		sysv_sem_array *sma = container_of(ipcp, sysv_sem_array, sem_perm);
		sem_lock(sma);
		if (cmd == IPC_RMID) {
			freeary(ns, ipcp);
			err = 0;
			goto out;
		}
		err = ipc_update_perm(&semid64->sem_perm, ipcp);
		if (!err)
			sma->sem_ctime = ktime_get_real_seconds();
		sem_unlock(sma);
		rcu_read_unlock();
	}
out:
	up_write(&ids->rwsem);
	return err;
}

static long copy_semid_to_user(void __user *buf, semid64_rec *in, int version)
{
	if (version == IPC_64)
		return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
	semid_old_rec out = {};
	ipc64_perm_to_ipc_perm(&in->sem_perm, &out.sem_perm);
	out.sem_otime = in->sem_otime;
	out.sem_ctime = in->sem_ctime;
	out.sem_nsems = (u16)in->sem_nsems;
	return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

static long copy_semid_from_user(semid64_rec *out, void __user *buf, int version)
{
	if (version == IPC_64)
		return copy_from_user(out, buf, sizeof(*out)) ? -EFAULT : 0;
	semid_old_rec in;
	if (copy_from_user(&in, buf, sizeof(in)))
		return -EFAULT;
	*out = {};
	out->sem_perm.uid = in.sem_perm.uid;
	out->sem_perm.gid = in.sem_perm.gid;
	out->sem_perm.mode = in.sem_perm.mode;
	return 0;
}

long ksys_semctl(int semid, int semnum, int cmd, unsigned long arg, int version)
{
	if (semid < 0)
		return -EINVAL;
	ipc_namespace *ns = current_ipc_ns();
	void __user *p = (void __user *)arg;
	switch (cmd) {
	case IPC_INFO:
	case SEM_INFO:
		return semctl_info(ns, cmd, p);
	case IPC_STAT:
	case SEM_STAT:
	case SEM_STAT_ANY: {
		semid64_rec semid64;
		long err = semctl_stat(ns, semid, cmd, &semid64);
		if (err < 0)
			return err;
		if (copy_semid_to_user(p, &semid64, version))
			return -EFAULT;
		return err;
	}
	case GETALL:
	case GETVAL:
	case GETPID:
	case GETNCNT:
	case GETZCNT:
	case SETALL:
		return semctl_main(ns, semid, semnum, cmd, p);
	case SETVAL:
		return semctl_setval(ns, semid, semnum, (int)arg);
	case IPC_SET: {
		semid64_rec semid64;
		if (copy_semid_from_user(&semid64, p, version))
			return -EFAULT;
		return semctl_down(ns, semid, cmd, &semid64);
	}
	case IPC_RMID:
		return semctl_down(ns, semid, cmd, nullptr);
	default:
		return -EINVAL;
	}
}

long ksys_old_semctl(int semid, int semnum, int cmd, unsigned long arg)
{
	int version = ipc_parse_version(&cmd);
	return ksys_semctl(semid, semnum, cmd, arg, version);
}

// --- namespace and /proc -------------------------------------------------

void sem_init_ns(ipc_namespace *ns)
{
	ns->sc_semmsl = SEMMSL;
	ns->sc_semmns = SEMMNS;
	ns->sc_semopm = SEMOPM;
	ns->sc_semmni = SEMMNI;
	ns->used_sems = 0;
	ipc_init_ids(sem_ids(ns));
}

void sem_exit_ns(ipc_namespace *ns)
{
	free_ipcs(ns, sem_ids(ns), freeary);
	idr_destroy(&sem_ids(ns)->ipcs_idr);
}

int sysvipc_sem_proc_show(seq_file *s, void *it)
{
	user_namespace *user_ns = seq_user_file(s)->opener_cred->user_namespace;
	sysv_sem_array *sma = container_of((ipc_object_head *)it, sysv_sem_array, sem_perm);
	time64_t sem_otime = get_semotime(sma);
	seq_printf(s, "%10d %10d  %4o %10u %5u %5u %5u %5u %10llu %10llu\n", sma->sem_perm.key, sma->sem_perm.id,
		   sma->sem_perm.mode, (unsigned)sma->sem_nsems, from_kuid_munged(user_ns, sma->sem_perm.uid),
		   from_kgid_munged(user_ns, sma->sem_perm.gid), from_kuid_munged(user_ns, sma->sem_perm.cuid),
		   from_kgid_munged(user_ns, sma->sem_perm.cgid), (unsigned long long)sem_otime,
		   (unsigned long long)sma->sem_ctime);
	return 0;
}

// --- system calls -------------------------------------------------------

long __ia32_sys_semget(entry_register_frame *regs)
{
	return ksys_semget((int)regs->bx, (int)regs->cx, (int)regs->dx);
}

long __ia32_sys_semctl(entry_register_frame *regs)
{
	return ksys_semctl((int)regs->bx, (int)regs->cx, (int)regs->dx, (unsigned long)regs->si, IPC_64);
}

long __ia32_sys_semtimedop(entry_register_frame *regs)
{
	return ksys_semtimedop((int)regs->bx, (void __user *)regs->cx, (unsigned int)regs->dx,
			       (const void __user *)regs->si);
}
