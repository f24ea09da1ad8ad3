// System V IPC identifiers, keys and permissions, shared by message
// queues, semaphore arrays and shared-memory segments, and the
// /proc/sysvipc listings.
#include <omvek/ipc.h>
#include <omvek/ipc_namespace.h>
#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/pid.h>
#include <omvek/printk.h>
#include <omvek/proc_fs.h>
#include <omvek/sched.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/fs.h>
#include <omvek/user_namespace.h>
#include <omvek/bug.h>

int ipcmni_shift = 15;
int ipc_mni = 32768;
int ipc_min_cycle = 64;

static int __init ipcmni_extend(char *)
{
	ipcmni_shift = 24;
	ipc_mni = 1 << 24;
	ipc_min_cycle = 4096;
	pr_info("IPCMNI extended to %d.\n", ipc_mni);
	return 0;
}
early_param("ipcmni_extend", ipcmni_extend);

static unsigned int seq_limit() { return 2147483647u >> ipcmni_shift; }

int ipc_build_id(int idx, unsigned long seq) { return (int)((seq << ipcmni_shift) + (unsigned long)idx); }

void ipc_init_ids(ipc_id_set *ids)
{
	ids->in_use = 0;
	ids->seq = 0;
	init_rwsem(&ids->rwsem);
	idr_init(&ids->ipcs_idr);
	ids->max_idx = -1;
	ids->last_idx = -1;
	for (hlist_head &h : ids->key_table)
		INIT_HLIST_HEAD(&h);
}

static hlist_head *key_bucket(ipc_id_set *ids, int key)
{
	u32 k = (u32)key;
	return &ids->key_table[(k ^ (k >> 6) ^ (k >> 12) ^ (k >> 24)) % IPC_KEY_BUCKETS];
}

// The object with key, locked, or null. rwsem held.
static ipc_object_head *ipc_findkey(ipc_id_set *ids, int key)
{
	hlist_node *pos;
	hlist_for_each(pos, key_bucket(ids, key)) {
		ipc_object_head *ipcp = hlist_entry(pos, ipc_object_head, key_link);
		if (ipcp->key == key) {
			rcu_read_lock();
			ipc_lock_object(ipcp);
			return ipcp;
		}
	}
	return nullptr;
}

int ipc_addid(ipc_id_set *ids, ipc_object_head *new_obj, int limit)
{
	refcount_set(&new_obj->refcount, 1);
	if (limit > ipc_mni)
		limit = ipc_mni;
	if (ids->in_use >= limit)
		return -ENOSPC;

	int end = max(ids->in_use * 3 / 2, ipc_min_cycle);
	end = min(end, ipc_mni);
	// The slot stays empty until the object is complete, so that index
	// lookups never see a half-built one.
	int idx = idr_alloc_cyclic(&ids->ipcs_idr, nullptr, 0, end, GFP_KERNEL);

	spin_lock_init(&new_obj->lock);
	rcu_read_lock();
	ipc_lock_object(new_obj);
	const cred *c = current_cred();
	new_obj->cuid = new_obj->uid = c->effective_uid;
	new_obj->gid = new_obj->cgid = c->effective_gid;
	new_obj->deleted = false;
	INIT_HLIST_NODE(&new_obj->key_link);

	if (idx >= 0) {
		if (idx <= ids->last_idx) {
			ids->seq++;
			if (ids->seq >= seq_limit())
				ids->seq = 0;
		}
		ids->last_idx = idx;
		new_obj->seq = ids->seq;
		new_obj->id = ipc_build_id(idx, new_obj->seq);
		(void)idr_replace(&ids->ipcs_idr, new_obj, (unsigned long)idx);
		if (new_obj->key != IPC_PRIVATE)
			hlist_add_head(&new_obj->key_link, key_bucket(ids, new_obj->key));
	}
	if (idx < 0) {
		new_obj->deleted = true;
		ipc_unlock(new_obj);
		return idx;
	}
	ids->in_use++;
	if (idx > ids->max_idx)
		ids->max_idx = idx;
	return idx;
}

// The highest used index below start, or -1.
static int ipc_search_maxidx(ipc_id_set *ids, int limit)
{
	int tmpidx = -1;
	int idx = 0;
	for (;;) {
		int next = idx;
		if (!idr_get_next(&ids->ipcs_idr, &next) || next >= limit)
			break;
		tmpidx = next;
		idx = next + 1;
	}
	return tmpidx;
}

void ipc_rmid(ipc_id_set *ids, ipc_object_head *ipcp)
{
	int idx = ipcid_to_idx(ipcp->id);
	WARN_ON_ONCE(idr_remove(&ids->ipcs_idr, (unsigned long)idx) != ipcp);
	if (ipcp->key != IPC_PRIVATE)
		hlist_del_init(&ipcp->key_link);
	ids->in_use--;
	ipcp->deleted = true;
	if (idx == ids->max_idx)
		ids->max_idx = idx == 0 ? -1 : ipc_search_maxidx(ids, idx);
}

void ipc_set_key_private(ipc_id_set *ids, ipc_object_head *ipcp)
{
	(void)ids;
	if (ipcp->key != IPC_PRIVATE)
		hlist_del_init(&ipcp->key_link);
	ipcp->key = IPC_PRIVATE;
}

bool ipc_rcu_getref(ipc_object_head *ptr) { return refcount_inc_not_zero(&ptr->refcount); }

void ipc_rcu_putref(ipc_object_head *ptr, void (*func)(rcu_head *head))
{
	if (!refcount_dec_and_test(&ptr->refcount))
		return;
	call_rcu(&ptr->rcu, func);
}

int ipcperms(ipc_namespace *ns, ipc_object_head *ipcp, short flag)
{
	const cred *c = current_cred();
	u16 requested = (u16)(((u16)flag >> 6) | ((u16)flag >> 3) | (u16)flag);
	u16 granted = ipcp->mode;
	if (c->effective_uid == ipcp->cuid || c->effective_uid == ipcp->uid)
		granted >>= 6;
	else if (in_group_p(ipcp->cgid) || in_group_p(ipcp->gid))
		granted >>= 3;
	if ((requested & ~granted & 7) && !ns_capable(ns->user_ns, CAP_IPC_OWNER))
		return -1;
	return 0;
}

void kernel_to_ipc64_perm(ipc_object_head *in, ipc64_perm *out)
{
	user_namespace *uns = current_user_ns();
	*out = {};
	out->key = in->key;
	out->uid = from_kuid_munged(uns, in->uid);
	out->gid = from_kgid_munged(uns, in->gid);
	out->cuid = from_kuid_munged(uns, in->cuid);
	out->cgid = from_kgid_munged(uns, in->cgid);
	out->mode = in->mode;
	out->seq = (unsigned short)in->seq;
}

static u16 narrow_uid(u32 id) { return id > 0xffff ? (u16)overflowuid : (u16)id; }
static u16 narrow_gid(u32 id) { return id > 0xffff ? (u16)overflowgid : (u16)id; }

void ipc64_perm_to_ipc_perm(ipc64_perm *in, ipc_perm *out)
{
	out->key = in->key;
	out->uid = narrow_uid(in->uid);
	out->gid = narrow_gid(in->gid);
	out->cuid = narrow_uid(in->cuid);
	out->cgid = narrow_gid(in->cgid);
	out->mode = in->mode;
	out->seq = in->seq;
}

ipc_object_head *ipc_obtain_object_idr(ipc_id_set *ids, int id)
{
	ipc_object_head *out = (ipc_object_head *)idr_find(&ids->ipcs_idr, (unsigned long)ipcid_to_idx(id));
	return out ? out : (ipc_object_head *)ERR_PTR(-EINVAL);
}

ipc_object_head *ipc_obtain_object_check(ipc_id_set *ids, int id)
{
	ipc_object_head *out = ipc_obtain_object_idr(ids, id);
	if (IS_ERR(out))
		return out;
	if ((unsigned long)ipcid_to_seqx(id) != out->seq)
		return (ipc_object_head *)ERR_PTR(-EINVAL);
	return out;
}

int ipcget(ipc_namespace *ns, ipc_id_set *ids, const ipc_get_ops *ops, ipc_get_params *params)
{
	down_write(&ids->rwsem);
	int err;
	if (params->key == IPC_PRIVATE) {
		err = ops->getnew(ns, params);
		up_write(&ids->rwsem);
		return err;
	}
	ipc_object_head *ipcp = ipc_findkey(ids, params->key);
	if (!ipcp) {
		err = (params->flg & IPC_CREAT) ? ops->getnew(ns, params) : -ENOENT;
	} else {
		if ((params->flg & IPC_CREAT) && (params->flg & IPC_EXCL)) {
			err = -EEXIST;
		} else {
			err = 0;
			if (ops->more_checks)
				err = ops->more_checks(ipcp, params);
			if (!err && ipcperms(ns, ipcp, (short)params->flg))
				err = -EACCES;
			if (!err)
				err = ops->associate(ipcp, params->flg);
			if (!err)
				err = ipcp->id;
		}
		ipc_unlock(ipcp);
	}
	up_write(&ids->rwsem);
	return err;
}

int ipc_update_perm(ipc64_perm *in, ipc_object_head *out)
{
	user_namespace *uns = current_user_ns();
	kuid_t uid = make_kuid(uns, in->uid);
	kgid_t gid = make_kgid(uns, in->gid);
	if (!uid_valid(uid) || !gid_valid(gid))
		return -EINVAL;
	out->uid = uid;
	out->gid = gid;
	out->mode = (unsigned short)((out->mode & ~0777) | (in->mode & 0777));
	return 0;
}

ipc_object_head *ipcctl_obtain_check(ipc_namespace *ns, ipc_id_set *ids, int id, int cmd, ipc64_perm *perm,
				     int extra_perm)
{
	(void)cmd;
	(void)perm;
	(void)extra_perm;
	ipc_object_head *ipcp = ipc_obtain_object_check(ids, id);
	if (IS_ERR(ipcp))
		return ipcp;
	kuid_t euid = current_euid();
	if (euid == ipcp->cuid || euid == ipcp->uid || ns_capable(ns->user_ns, CAP_SYS_ADMIN))
		return ipcp;
	return (ipc_object_head *)ERR_PTR(-EPERM);
}

int ipc_parse_version(int *cmd)
{
	if (*cmd & IPC_64) {
		*cmd ^= IPC_64;
		return IPC_64;
	}
	return 0;
}

int ipc_get_maxidx(ipc_id_set *ids)
{
	if (ids->in_use == 0)
		return -1;
	if (ids->in_use == ipc_mni)
		return ipc_mni - 1;
	return ids->max_idx;
}

// --- /proc/sysvipc -----------------------------------------------------------

struct ipc_proc_view {
	const char *path;
	const char *header;
	int ids;
	int (*show)(seq_file *, void *);
};

struct ipc_proc_cursor {
	ipc_namespace *ns;
	pid_namespace *pid_ns;
	const ipc_proc_view *view;
};

pid_namespace *ipc_seq_pid_ns(seq_file *s) { return ((ipc_proc_cursor *)s->private_data)->pid_ns; }

// The first object at index pos or above, locked under RCU, with *new_pos
// set past it; null at the end.
static ipc_object_head *sysvipc_find_ipc(ipc_id_set *ids, loff_t pos, loff_t *new_pos)
{
	int idx = (int)pos;
	rcu_read_lock();
	ipc_object_head *ipc = (ipc_object_head *)idr_get_next(&ids->ipcs_idr, &idx);
	if (!ipc) {
		rcu_read_unlock();
		return nullptr;
	}
	ipc_lock_object(ipc);
	*new_pos = idx + 1;
	return ipc;
}

static void *sysvipc_proc_start(seq_file *s, loff_t *pos)
{
	ipc_proc_cursor *iter = (ipc_proc_cursor *)s->private_data;
	ipc_id_set *ids = &iter->ns->ids[iter->view->ids];
	down_read(&ids->rwsem);
	if (*pos < 0)
		return nullptr;
	if (*pos == 0)
		return SEQ_START_TOKEN;
	return sysvipc_find_ipc(ids, *pos - 1, pos);
}

static void *sysvipc_proc_next(seq_file *s, void *it, loff_t *pos)
{
	ipc_proc_cursor *iter = (ipc_proc_cursor *)s->private_data;
	if (it && it != SEQ_START_TOKEN)
		ipc_unlock((ipc_object_head *)it);
	ipc_id_set *ids = &iter->ns->ids[iter->view->ids];
	// The position is one past the index of the object just shown.
	loff_t from = *pos;
	if (it == SEQ_START_TOKEN)
		from = 0;
	ipc_object_head *next = sysvipc_find_ipc(ids, from, pos);
	if (!next)
		++*pos;
	return next;
}

static void sysvipc_proc_stop(seq_file *s, void *it)
{
	ipc_proc_cursor *iter = (ipc_proc_cursor *)s->private_data;
	if (it && it != SEQ_START_TOKEN)
		ipc_unlock((ipc_object_head *)it);
	up_read(&iter->ns->ids[iter->view->ids].rwsem);
}

static int sysvipc_proc_show(seq_file *s, void *it)
{
	ipc_proc_cursor *iter = (ipc_proc_cursor *)s->private_data;
	if (it == SEQ_START_TOKEN) {
		seq_puts(s, iter->view->header);
		return 0;
	}
	return iter->view->show(s, it);
}

static const seq_ops_table sysvipc_proc_seqops = {
	.start = sysvipc_proc_start,
	.stop = sysvipc_proc_stop,
	.next = sysvipc_proc_next,
	.show = sysvipc_proc_show,
};

static int sysvipc_proc_open(inode *ino, file *f)
{
	ipc_proc_cursor *iter =
		(ipc_proc_cursor *)__seq_open_private(f, &sysvipc_proc_seqops, sizeof(ipc_proc_cursor));
	if (!iter)
		return -ENOMEM;
	iter->view = (const ipc_proc_view *)pde_data(ino);
	iter->ns = get_ipc_ns(current_ipc_ns());
	iter->pid_ns = get_pid_ns(task_active_pid_ns(current));
	return 0;
}

static int sysvipc_proc_release(inode *ino, file *f)
{
	seq_file *s = (seq_file *)f->private_data;
	ipc_proc_cursor *iter = (ipc_proc_cursor *)s->private_data;
	put_ipc_ns(iter->ns);
	put_pid_ns(iter->pid_ns);
	return seq_release_private(ino, f);
}

static const proc_ops_table sysvipc_proc_ops = {
	.flags = PROC_ENTRY_PERMANENT,
	.open = sysvipc_proc_open,
	.read = seq_read,
	.lseek = seq_lseek,
	.release = sysvipc_proc_release,
};

static const ipc_proc_view sysvipc_views[] = {
	{"sysvipc/sem", "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n",
	 IPC_SEM_IDS, sysvipc_sem_proc_show},
	{"sysvipc/msg",
	 "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime      ctime\n",
	 IPC_MSG_IDS, sysvipc_msg_proc_show},
	{"sysvipc/shm",
	 "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      atime      dtime      ctime        rss       swap\n",
	 IPC_SHM_IDS, sysvipc_shm_proc_show},
};

static int __init ipc_proc_init(void)
{
	proc_dir_entry *dir = proc_mkdir("sysvipc", nullptr);
	if (!dir)
		return -ENOMEM;
	for (const ipc_proc_view &v : sysvipc_views)
		proc_create_data(v.path + 8, 0444, dir, &sysvipc_proc_ops, (void *)&v);
	return 0;
}
fs_initcall(ipc_proc_init);
