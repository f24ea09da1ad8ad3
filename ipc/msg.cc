// System V message queues: typed messages handed from senders to
// receivers through a queue with a byte capacity, with direct hand-over to
// a receiver that already waits.
#include <omvek/ipc.h>
#include <omvek/ipc_namespace.h>
#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/err.h>
#include <omvek/fs.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/pid.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/sched/wake_q.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/timekeeping.h>
#include <omvek/uaccess.h>
#include <omvek/user_namespace.h>
#include <asm/ptrace.h>

#define MSG_STAT 11
#define MSG_INFO 12
#define MSG_STAT_ANY 13
#define MSG_NOERROR 0x1000
#define MSG_EXCEPT 0x2000
#define MSG_COPY 0x4000

struct sysv_msg_queue {
	ipc_object_head q_perm;
	time64_t q_stime;
	time64_t q_rtime;
	time64_t q_ctime;
	unsigned long q_cbytes;
	unsigned long q_qnum;
	unsigned long q_qbytes;
	pid *q_lspid;
	pid *q_lrpid;
	list_head q_messages;
	list_head q_receivers;
	list_head q_senders;
};

enum { SEARCH_ANY = 1, SEARCH_EQUAL, SEARCH_NOTEQUAL, SEARCH_LESSEQUAL };

struct msg_waiting_receiver {
	list_head r_list;
	task_struct *r_tsk;
	int r_mode;
	long r_msgtype;
	long r_maxsize;
	sysv_message *r_msg;	// ERR_PTR(-EAGAIN) while waiting
};

struct msg_waiting_sender {
	list_head list;		// next == null once a removal unlinked it
	task_struct *tsk;
	size_t msgsz;
};

// User records.
struct msqid64_rec {
	ipc64_perm msg_perm;
	u32 msg_stime, msg_stime_high;
	u32 msg_rtime, msg_rtime_high;
	u32 msg_ctime, msg_ctime_high;
	u32 msg_cbytes;
	u32 msg_qnum;
	u32 msg_qbytes;
	u32 msg_lspid;
	u32 msg_lrpid;
	u32 unused4, unused5;
};
static_assert(sizeof(msqid64_rec) == 88);
static_assert(__builtin_offsetof(msqid64_rec, msg_cbytes) == 60);

struct msqid_old_rec {
	ipc_perm msg_perm;
	u32 msg_first, msg_last;
	u32 msg_stime, msg_rtime, msg_ctime;
	u32 msg_lcbytes, msg_lqbytes;
	u16 msg_cbytes, msg_qnum, msg_qbytes;
	u16 msg_lspid, msg_lrpid;
	u16 pad;
};
static_assert(sizeof(msqid_old_rec) == 56);
static_assert(__builtin_offsetof(msqid_old_rec, msg_cbytes) == 44);

struct msginfo_rec {
	int msgpool, msgmap, msgmax, msgmnb, msgmni, msgssz, msgtql;
	u16 msgseg;
	u16 pad;
};
static_assert(sizeof(msginfo_rec) == 32);

static ipc_id_set *msg_ids(ipc_namespace *ns) { return &ns->ids[IPC_MSG_IDS]; }

static sysv_msg_queue *msq_obtain_object_check(ipc_namespace *ns, int id)
{
	ipc_object_head *ipcp = ipc_obtain_object_check(msg_ids(ns), id);
	return IS_ERR(ipcp) ? (sysv_msg_queue *)ipcp : container_of(ipcp, sysv_msg_queue, q_perm);
}

static sysv_msg_queue *msq_obtain_object(ipc_namespace *ns, int id)
{
	ipc_object_head *ipcp = ipc_obtain_object_idr(msg_ids(ns), id);
	return IS_ERR(ipcp) ? (sysv_msg_queue *)ipcp : container_of(ipcp, sysv_msg_queue, q_perm);
}

static void msg_rcu_free(rcu_head *head)
{
	ipc_object_head *p = container_of(head, ipc_object_head, rcu);
	kfree(container_of(p, sysv_msg_queue, q_perm));
}

static int newque(ipc_namespace *ns, ipc_get_params *params)
{
	sysv_msg_queue *msq = (sysv_msg_queue *)kzalloc(sizeof(*msq), GFP_KERNEL_ACCOUNT);
	if (!msq)
		return -ENOMEM;
	msq->q_perm.mode = (unsigned short)(params->flg & 0777);
	msq->q_perm.key = params->key;
	msq->q_ctime = ktime_get_real_seconds();
	msq->q_qbytes = ns->msg_ctlmnb;
	INIT_LIST_HEAD(&msq->q_messages);
	INIT_LIST_HEAD(&msq->q_receivers);
	INIT_LIST_HEAD(&msq->q_senders);
	int err = ipc_addid(msg_ids(ns), &msq->q_perm, (int)ns->msg_ctlmni);
	if (err < 0) {
		ipc_rcu_putref(&msq->q_perm, msg_rcu_free);
		return err;
	}
	ipc_unlock(&msq->q_perm);
	return msq->q_perm.id;
}

static bool msg_fits_inqueue(sysv_msg_queue *msq, size_t msgsz)
{
	return msgsz + msq->q_cbytes <= msq->q_qbytes && 1 + msq->q_qnum <= msq->q_qbytes;
}

static void ss_wakeup(sysv_msg_queue *msq, wake_q_head *wake_q, bool kill)
{
	msg_waiting_sender *mss, *t;
	task_struct *stop_tsk = nullptr;
	list_head *h = &msq->q_senders;
	list_for_each_entry_safe(mss, t, h, list) {
		if (kill) {
			mss->list.next = nullptr;
		} else if (stop_tsk == mss->tsk) {
			// Came round to the first one that did not fit.
			break;
		} else if (!msg_fits_inqueue(msq, mss->msgsz)) {
			if (!stop_tsk)
				stop_tsk = mss->tsk;
			list_move_tail(&mss->list, &msq->q_senders);
			continue;
		}
		wake_q_add(wake_q, mss->tsk);
	}
}

static void expunge_all(sysv_msg_queue *msq, int res, wake_q_head *wake_q)
{
	msg_waiting_receiver *msr, *t;
	list_for_each_entry_safe(msr, t, &msq->q_receivers, r_list) {
		get_task_struct(msr->r_tsk);
		// The receiver may return as soon as it sees the result.
		smp_store_release(&msr->r_msg, (sysv_message *)ERR_PTR(res));
		wake_q_add_safe(wake_q, msr->r_tsk);
	}
}

// Removes the queue: set rwsem written, queue locked; unlocks it.
static void freeque(ipc_namespace *ns, ipc_object_head *ipcp)
{
	sysv_msg_queue *msq = container_of(ipcp, sysv_msg_queue, q_perm);
	DEFINE_WAKE_Q(wake_q);
	expunge_all(msq, -EIDRM, &wake_q);
	ss_wakeup(msq, &wake_q, true);
	ipc_rmid(msg_ids(ns), &msq->q_perm);
	ipc_unlock(&msq->q_perm);
	wake_up_q(&wake_q);

	sysv_message *msg, *t;
	list_for_each_entry_safe(msg, t, &msq->q_messages, m_list) {
		atomic_dec(&ns->msg_hdrs);
		free_msg(msg);
	}
	atomic_sub((int)msq->q_cbytes, &ns->msg_bytes);
	put_pid(msq->q_lspid);
	put_pid(msq->q_lrpid);
	ipc_rcu_putref(&msq->q_perm, msg_rcu_free);
}

static int msg_associate(ipc_object_head *, int) { return 0; }

long ksys_msgget(int key, int msgflg)
{
	static const ipc_get_ops msg_ops = {
		.getnew = newque,
		.associate = msg_associate,
		.more_checks = nullptr,
	};
	ipc_namespace *ns = current_ipc_ns();
	ipc_get_params params = {.key = key, .flg = msgflg, .u = {}};
	return ipcget(ns, msg_ids(ns), &msg_ops, &params);
}

static void set_pid(pid **slot, pid *p)
{
	pid *old = *slot;
	*slot = get_pid(p);
	put_pid(old);
}

// --- control ---------------------------------------------------------------

static void fill_msginfo(ipc_namespace *ns, int cmd, msginfo_rec *info, int *max_idx)
{
	*info = {};
	info->msgmni = (int)ns->msg_ctlmni;
	info->msgmax = (int)ns->msg_ctlmax;
	info->msgmnb = (int)ns->msg_ctlmnb;
	info->msgssz = 16;
	info->msgseg = 65535;
	down_read(&msg_ids(ns)->rwsem);
	if (cmd == MSG_INFO) {
		info->msgpool = msg_ids(ns)->in_use;
		info->msgmap = atomic_read(&ns->msg_hdrs);
		info->msgtql = atomic_read(&ns->msg_bytes);
	} else {
		info->msgmap = 16384;
		info->msgpool = 512000;
		info->msgtql = 16384;
	}
	int m = ipc_get_maxidx(msg_ids(ns));
	up_read(&msg_ids(ns)->rwsem);
	*max_idx = m < 0 ? 0 : m;
}

static long msgctl_stat(ipc_namespace *ns, int msqid, int cmd, msqid64_rec *p)
{
	*p = {};
	rcu_read_lock();
	sysv_msg_queue *msq =
		(cmd == MSG_STAT || cmd == MSG_STAT_ANY) ? msq_obtain_object(ns, msqid) : msq_obtain_object_check(ns, msqid);
	if (IS_ERR(msq)) {
		rcu_read_unlock();
		return PTR_ERR(msq);
	}
	if (cmd != MSG_STAT_ANY && ipcperms(ns, &msq->q_perm, 0444)) {
		rcu_read_unlock();
		return -EACCES;
	}
	ipc_lock_object(&msq->q_perm);
	if (!ipc_valid_object(&msq->q_perm)) {
		ipc_unlock(&msq->q_perm);
		return -EIDRM;
	}
	kernel_to_ipc64_perm(&msq->q_perm, &p->msg_perm);
	p->msg_stime = (u32)msq->q_stime;
	p->msg_stime_high = (u32)((u64)msq->q_stime >> 32);
	p->msg_rtime = (u32)msq->q_rtime;
	p->msg_rtime_high = (u32)((u64)msq->q_rtime >> 32);
	p->msg_ctime = (u32)msq->q_ctime;
	p->msg_ctime_high = (u32)((u64)msq->q_ctime >> 32);
	p->msg_cbytes = (u32)msq->q_cbytes;
	p->msg_qnum = (u32)msq->q_qnum;
	p->msg_qbytes = (u32)msq->q_qbytes;
	pid_namespace *pns = task_active_pid_ns(current);
	p->msg_lspid = (u32)pid_nr_ns(msq->q_lspid, pns);
	p->msg_lrpid = (u32)pid_nr_ns(msq->q_lrpid, pns);
	long id = (cmd == MSG_STAT || cmd == MSG_STAT_ANY) ? msq->q_perm.id : 0;
	ipc_unlock(&msq->q_perm);
	return id;
}

static long msgctl_down(ipc_namespace *ns, int msqid, int cmd, ipc64_perm *perm, unsigned long qbytes)
{
	ipc_id_set *ids = msg_ids(ns);
	down_write(&ids->rwsem);
	rcu_read_lock();
	long err;
	ipc_object_head *ipcp = ipcctl_obtain_check(ns, ids, msqid, cmd, perm, 0);
	if (IS_ERR(ipcp)) {
		err = PTR_ERR(ipcp);
		rcu_read_unlock();
		goto out;
	}
	{
		sysv_msg_queue *msq = container_of(ipcp, sysv_msg_queue, q_perm);
		if (cmd == IPC_RMID) {
			ipc_lock_object(&msq->q_perm);
			freeque(ns, ipcp);	// unlocks
			err = 0;
			goto out;
		}
		if (qbytes > ns->msg_ctlmnb && !capable(CAP_SYS_RESOURCE)) {
			err = -EPERM;
			rcu_read_unlock();
			goto out;
		}
		ipc_lock_object(&msq->q_perm);
		err = ipc_update_perm(perm, ipcp);
		if (err) {
			ipc_unlock(&msq->q_perm);
			goto out;
		}
		msq->q_qbytes = qbytes;
		msq->q_ctime = ktime_get_real_seconds();
		DEFINE_WAKE_Q(wake_q);
		// Receivers search again under the new permissions; senders that
		// fit now go on.
		expunge_all(msq, -EAGAIN, &wake_q);
		ss_wakeup(msq, &wake_q, false);
		ipc_unlock(&msq->q_perm);
		wake_up_q(&wake_q);
	}
out:
	up_write(&ids->rwsem);
	return err;
}

static long copy_msqid_to_user(void __user *buf, msqid64_rec *in, int version)
{
	if (version == IPC_64)
		return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
	msqid_old_rec out = {};
	ipc64_perm_to_ipc_perm(&in->msg_perm, &out.msg_perm);
	out.msg_stime = in->msg_stime;
	out.msg_rtime = in->msg_rtime;
	out.msg_ctime = in->msg_ctime;
	out.msg_lcbytes = in->msg_cbytes;
	out.msg_cbytes = (u16)min(in->msg_cbytes, 65535u);
	out.msg_lqbytes = in->msg_qbytes;
	out.msg_qbytes = (u16)min(in->msg_qbytes, 65535u);
	out.msg_qnum = (u16)min(in->msg_qnum, 65535u);
	out.msg_lspid = (u16)in->msg_lspid;
	out.msg_lrpid = (u16)in->msg_lrpid;
	return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

static long copy_msqid_from_user(msqid64_rec *out, void __user *buf, int version)
{
	if (version == IPC_64)
		return copy_from_user(out, buf, sizeof(*out)) ? -EFAULT : 0;
	msqid_old_rec in;
	if (copy_from_user(&in, buf, sizeof(in)))
		return -EFAULT;
	*out = {};
	out->msg_perm.uid = in.msg_perm.uid;
	out->msg_perm.gid = in.msg_perm.gid;
	out->msg_perm.mode = in.msg_perm.mode;
	out->msg_qbytes = in.msg_qbytes ? in.msg_qbytes : in.msg_lqbytes;
	return 0;
}

long ksys_msgctl(int msqid, int cmd, void __user *buf, int version)
{
	if (msqid < 0 || cmd < 0)
		return -EINVAL;
	ipc_namespace *ns = current_ipc_ns();
	switch (cmd) {
	case IPC_INFO:
	case MSG_INFO: {
		msginfo_rec info;
		int max_idx;
		fill_msginfo(ns, cmd, &info, &max_idx);
		if (copy_to_user(buf, &info, sizeof(info)))
			return -EFAULT;
		return max_idx;
	}
	case MSG_STAT:
	case MSG_STAT_ANY:
	case IPC_STAT: {
		msqid64_rec m;
		long err = msgctl_stat(ns, msqid, cmd, &m);
		if (err < 0)
			return err;
		if (copy_msqid_to_user(buf, &m, version))
			return -EFAULT;
		return err;
	}
	case IPC_SET: {
		msqid64_rec m;
		if (copy_msqid_from_user(&m, buf, version))
			return -EFAULT;
		return msgctl_down(ns, msqid, cmd, &m.msg_perm, m.msg_qbytes);
	}
	case IPC_RMID:
		return msgctl_down(ns, msqid, cmd, nullptr, 0);
	default:
		return -EINVAL;
	}
}

long ksys_old_msgctl(int msqid, int cmd, void __user *buf)
{
	int version = ipc_parse_version(&cmd);
	return ksys_msgctl(msqid, cmd, buf, version);
}

// --- send and receive -----------------------------------------------------

static bool testmsg(sysv_message *msg, long type, int mode)
{
	switch (mode) {
	case SEARCH_ANY:
		return true;
	case SEARCH_LESSEQUAL:
		return msg->m_type <= type;
	case SEARCH_EQUAL:
		return msg->m_type == type;
	case SEARCH_NOTEQUAL:
		return msg->m_type != type;
	}
	return false;
}

static bool pipelined_send(sysv_msg_queue *msq, sysv_message *msg, wake_q_head *wake_q)
{
	msg_waiting_receiver *msr, *t;
	list_for_each_entry_safe(msr, t, &msq->q_receivers, r_list) {
		if (!testmsg(msg, msr->r_msgtype, msr->r_mode))
			continue;
		list_del(&msr->r_list);
		get_task_struct(msr->r_tsk);
		if (msr->r_maxsize < (long)msg->m_ts) {
			smp_store_release(&msr->r_msg, (sysv_message *)ERR_PTR(-E2BIG));
			wake_q_add_safe(wake_q, msr->r_tsk);
			continue;
		}
		set_pid(&msq->q_lrpid, task_pid(msr->r_tsk));
		msq->q_rtime = ktime_get_real_seconds();
		smp_store_release(&msr->r_msg, msg);
		wake_q_add_safe(wake_q, msr->r_tsk);
		return true;
	}
	return false;
}

static long do_msgsnd(int msqid, long mtype, void __user *mtext, size_t msgsz, int msgflg)
{
	ipc_namespace *ns = current_ipc_ns();
	if (msgsz > ns->msg_ctlmax || (long)msgsz < 0 || msqid < 0)
		return -EINVAL;
	if (mtype < 1)
		return -EINVAL;
	sysv_message *msg = load_msg(mtext, msgsz);
	if (IS_ERR(msg))
		return PTR_ERR(msg);
	msg->m_type = mtype;
	msg->m_ts = msgsz;

	DEFINE_WAKE_Q(wake_q);
	long err;
	rcu_read_lock();
	sysv_msg_queue *msq = msq_obtain_object_check(ns, msqid);
	if (IS_ERR(msq)) {
		err = PTR_ERR(msq);
		goto out_unlock1;
	}
	ipc_lock_object(&msq->q_perm);
	for (;;) {
		err = -EACCES;
		if (ipcperms(ns, &msq->q_perm, 0222))
			goto out_unlock0;
		if (!ipc_valid_object(&msq->q_perm)) {
			err = -EIDRM;
			goto out_unlock0;
		}
		if (msg_fits_inqueue(msq, msgsz))
			break;
		if (msgflg & IPC_NOWAIT) {
			err = -EAGAIN;
			goto out_unlock0;
		}
		msg_waiting_sender s = {.list = {}, .tsk = current, .msgsz = msgsz};
		list_add_tail(&s.list, &msq->q_senders);
		set_current_state(TASK_INTERRUPTIBLE);
		if (!ipc_rcu_getref(&msq->q_perm)) {
			list_del(&s.list);
			__set_current_state(TASK_RUNNING);
			err = -EIDRM;
			goto out_unlock0;
		}
		ipc_unlock_object(&msq->q_perm);
		rcu_read_unlock();
		schedule();
		rcu_read_lock();
		ipc_lock_object(&msq->q_perm);
		ipc_rcu_putref(&msq->q_perm, msg_rcu_free);
		if (!ipc_valid_object(&msq->q_perm)) {
			err = -EIDRM;
			goto out_unlock0;
		}
		if (s.list.next)
			list_del(&s.list);
		if (signal_pending(current)) {
			err = -ERESTARTNOHAND;
			goto out_unlock0;
		}
	}
	set_pid(&msq->q_lspid, task_tgid(current));
	msq->q_stime = ktime_get_real_seconds();
	if (!pipelined_send(msq, msg, &wake_q)) {
		list_add_tail(&msg->m_list, &msq->q_messages);
		msq->q_cbytes += msgsz;
		msq->q_qnum++;
		atomic_add((int)msgsz, &ns->msg_bytes);
		atomic_inc(&ns->msg_hdrs);
	}
	err = 0;
	msg = nullptr;

out_unlock0:
	ipc_unlock_object(&msq->q_perm);
	wake_up_q(&wake_q);
out_unlock1:
	rcu_read_unlock();
	if (msg)
		free_msg(msg);
	return err;
}

long ksys_msgsnd(int msqid, void __user *msgp, size_t msgsz, int msgflg)
{
	int mtype;
	if (get_user(mtype, (int __user *)msgp))
		return -EFAULT;
	return do_msgsnd(msqid, mtype, (char __user *)msgp + 4, msgsz, msgflg);
}

static int convert_mode(long *msgtyp, int msgflg)
{
	if (*msgtyp == 0)
		return SEARCH_ANY;
	if (*msgtyp < 0) {
		if (*msgtyp == (long)(-2147483647 - 1))
			*msgtyp = 2147483647;
		else
			*msgtyp = -*msgtyp;
		return SEARCH_LESSEQUAL;
	}
	return (msgflg & MSG_EXCEPT) ? SEARCH_NOTEQUAL : SEARCH_EQUAL;
}

static sysv_message *find_msg(sysv_msg_queue *msq, long *msgtyp, int mode)
{
	sysv_message *found = nullptr;
	sysv_message *msg;
	list_for_each_entry(msg, &msq->q_messages, m_list) {
		if (!testmsg(msg, *msgtyp, mode))
			continue;
		if (mode == SEARCH_LESSEQUAL && msg->m_type != 1) {
			*msgtyp = msg->m_type - 1;
			found = msg;
			continue;
		}
		return msg;
	}
	return found ? found : (sysv_message *)ERR_PTR(-EAGAIN);
}

static long do_msgrcv(int msqid, void __user *buf, size_t bufsz, long msgtyp, int msgflg)
{
	ipc_namespace *ns = current_ipc_ns();
	if (msqid < 0 || (long)bufsz < 0)
		return -EINVAL;
	if (msgflg & MSG_COPY) {
		if ((msgflg & MSG_EXCEPT) || !(msgflg & IPC_NOWAIT))
			return -EINVAL;
		// Copying a message by position is not built in.
		return -ENOSYS;
	}
	int mode = convert_mode(&msgtyp, msgflg);
	DEFINE_WAKE_Q(wake_q);
	sysv_message *msg;

	rcu_read_lock();
	sysv_msg_queue *msq = msq_obtain_object_check(ns, msqid);
	if (IS_ERR(msq)) {
		rcu_read_unlock();
		return PTR_ERR(msq);
	}
	for (;;) {
		msg = (sysv_message *)ERR_PTR(-EACCES);
		if (ipcperms(ns, &msq->q_perm, 0444))
			goto out_unlock1;
		ipc_lock_object(&msq->q_perm);
		if (!ipc_valid_object(&msq->q_perm)) {
			msg = (sysv_message *)ERR_PTR(-EIDRM);
			goto out_unlock0;
		}
		{
			long want = msgtyp;
			msg = find_msg(msq, &want, mode);
		}
		if (!IS_ERR(msg)) {
			if (bufsz < msg->m_ts && !(msgflg & MSG_NOERROR)) {
				msg = (sysv_message *)ERR_PTR(-E2BIG);
				goto out_unlock0;
			}
			list_del(&msg->m_list);
			msq->q_qnum--;
			msq->q_rtime = ktime_get_real_seconds();
			set_pid(&msq->q_lrpid, task_tgid(current));
			msq->q_cbytes -= msg->m_ts;
			atomic_sub((int)msg->m_ts, &ns->msg_bytes);
			atomic_dec(&ns->msg_hdrs);
			ss_wakeup(msq, &wake_q, false);
			goto out_unlock0;
		}
		if (msgflg & IPC_NOWAIT) {
			msg = (sysv_message *)ERR_PTR(-ENOMSG);
			goto out_unlock0;
		}
		msg_waiting_receiver msr;
		list_add_tail(&msr.r_list, &msq->q_receivers);
		msr.r_tsk = current;
		msr.r_msgtype = msgtyp;
		msr.r_mode = mode;
		msr.r_maxsize = (msgflg & MSG_NOERROR) ? 2147483647 : (long)bufsz;
		WRITE_ONCE(msr.r_msg, (sysv_message *)ERR_PTR(-EAGAIN));
		set_current_state(TASK_INTERRUPTIBLE);
		ipc_unlock_object(&msq->q_perm);
		rcu_read_unlock();
		schedule();

		rcu_read_lock();
		// A sender or a removal completes the slot before waking us.
		msg = smp_load_acquire(&msr.r_msg);
		if (msg != ERR_PTR(-EAGAIN)) {
			__set_current_state(TASK_RUNNING);
			goto out_unlock1;
		}
		ipc_lock_object(&msq->q_perm);
		msg = READ_ONCE(msr.r_msg);
		if (msg != ERR_PTR(-EAGAIN)) {
			__set_current_state(TASK_RUNNING);
			goto out_unlock0;
		}
		list_del(&msr.r_list);
		__set_current_state(TASK_RUNNING);
		if (signal_pending(current)) {
			msg = (sysv_message *)ERR_PTR(-ERESTARTNOHAND);
			goto out_unlock0;
		}
		ipc_unlock_object(&msq->q_perm);
	}
out_unlock0:
	ipc_unlock_object(&msq->q_perm);
	wake_up_q(&wake_q);
out_unlock1:
	rcu_read_unlock();
	if (IS_ERR(msg))
		return PTR_ERR(msg);

	size_t n = min(bufsz, msg->m_ts);
	long ret = (long)n;
	if (put_user((int)msg->m_type, (int __user *)buf) || store_msg((char __user *)buf + 4, msg, n))
		ret = -EFAULT;
	free_msg(msg);
	return ret;
}

long ksys_msgrcv(int msqid, void __user *msgp, size_t msgsz, long msgtyp, int msgflg)
{
	return do_msgrcv(msqid, msgp, msgsz, msgtyp, msgflg);
}

// --- namespace and /proc -------------------------------------------------

int msg_init_ns(ipc_namespace *ns)
{
	ns->msg_ctlmax = MSGMAX;
	ns->msg_ctlmnb = MSGMNB;
	ns->msg_ctlmni = MSGMNI;
	atomic_set(&ns->msg_bytes, 0);
	atomic_set(&ns->msg_hdrs, 0);
	ipc_init_ids(msg_ids(ns));
	return 0;
}

void msg_exit_ns(ipc_namespace *ns)
{
	free_ipcs(ns, msg_ids(ns), freeque);
	idr_destroy(&msg_ids(ns)->ipcs_idr);
}

int sysvipc_msg_proc_show(seq_file *s, void *it)
{
	pid_namespace *pid_ns = ipc_seq_pid_ns(s);
	user_namespace *user_ns = seq_user_file(s)->opener_cred->user_namespace;
	sysv_msg_queue *msq = container_of((ipc_object_head *)it, sysv_msg_queue, q_perm);
	seq_printf(s, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10llu %10llu %10llu\n",
		   msq->q_perm.key, msq->q_perm.id, msq->q_perm.mode, msq->q_cbytes, msq->q_qnum,
		   pid_nr_ns(msq->q_lspid, pid_ns), pid_nr_ns(msq->q_lrpid, pid_ns),
		   from_kuid_munged(user_ns, msq->q_perm.uid), from_kgid_munged(user_ns, msq->q_perm.gid),
		   from_kuid_munged(user_ns, msq->q_perm.cuid), from_kgid_munged(user_ns, msq->q_perm.cgid),
		   (unsigned long long)msq->q_stime, (unsigned long long)msq->q_rtime,
		   (unsigned long long)msq->q_ctime);
	return 0;
}

// --- system calls -------------------------------------------------------

long __ia32_sys_msgget(entry_register_frame *regs) { return ksys_msgget((int)regs->bx, (int)regs->cx); }

long __ia32_sys_msgsnd(entry_register_frame *regs)
{
	return ksys_msgsnd((int)regs->bx, (void __user *)regs->cx, (size_t)regs->dx, (int)regs->si);
}

long __ia32_sys_msgrcv(entry_register_frame *regs)
{
	return ksys_msgrcv((int)regs->bx, (void __user *)regs->cx, (size_t)regs->dx, (long)regs->si,
			   (int)regs->di);
}

long __ia32_sys_msgctl(entry_register_frame *regs)
{
	return ksys_msgctl((int)regs->bx, (int)regs->cx, (void __user *)regs->dx, IPC_64);
}
