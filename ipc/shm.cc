// System V shared memory: segments backed by unlinked shmem files. An
// attach maps a clone of the backing file whose mapping operations count
// the attaches; a removed segment lives until its last detach.
#include <omvek/ipc.h>
#include <omvek/ipc_namespace.h>
#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/fs_struct.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/mman.h>
#include <omvek/nsproxy.h>
#include <omvek/pid.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/seq_file.h>
#include <omvek/shmem_fs.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/timekeeping.h>
#include <omvek/uaccess.h>
#include <omvek/user_namespace.h>
#include <asm/ptrace.h>

#define SHM_RDONLY 0x1000
#define SHM_RND 0x2000
#define SHM_REMAP 0x4000
#define SHM_EXEC 0x8000
#define SHM_HUGETLB 0x800
#define SHM_NORESERVE 0x1000
#define SHM_DEST 0x200
#define SHM_LOCKED 0x400
#define SHM_LOCK 11
#define SHM_UNLOCK 12
#define SHM_STAT 13
#define SHM_INFO 14
#define SHM_STAT_ANY 15

struct sysv_shm_segment {
	ipc_object_head shm_perm;
	file *shm_file;		// null once destroyed
	unsigned long shm_nattch;
	unsigned long shm_segsz;
	time64_t shm_atim;
	time64_t shm_dtim;
	time64_t shm_ctim;
	pid *shm_cprid;
	pid *shm_lprid;
	ucounts *mlock_ucounts;	// the charge of a locked segment
	task_struct *shm_creator;
	list_head shm_clist;	// in the creator's list; empty once it exited
	ipc_namespace *ns;
};

struct shm_attach_data {
	int id;
	ipc_namespace *ns;
	struct file *base;
	const vm_ops_table *vm_ops;
};
static_assert(sizeof(shm_attach_data) == 16);

// User records.
struct shmid64_rec {
	ipc64_perm shm_perm;
	u32 shm_segsz;
	u32 shm_atime, shm_atime_high;
	u32 shm_dtime, shm_dtime_high;
	u32 shm_ctime, shm_ctime_high;
	u32 shm_cpid;
	u32 shm_lpid;
	u32 shm_nattch;
	u32 unused4, unused5;
};
static_assert(sizeof(shmid64_rec) == 84);

struct shmid_old_rec {
	ipc_perm shm_perm;
	int shm_segsz;
	u32 shm_atime, shm_dtime, shm_ctime;
	u16 shm_cpid, shm_lpid;
	u16 shm_nattch;
	u16 shm_unused;
	u32 shm_unused2, shm_unused3;
};
static_assert(sizeof(shmid_old_rec) == 48);

struct shminfo64_rec {
	u32 shmmax, shmmin, shmmni, shmseg, shmall;
	u32 unused1, unused2, unused3, unused4;
};
static_assert(sizeof(shminfo64_rec) == 36);

struct shminfo_old_rec {
	int shmmax, shmmin, shmmni, shmseg, shmall;
};
static_assert(sizeof(shminfo_old_rec) == 20);

struct shm_info_rec {
	int used_ids;
	u32 shm_tot, shm_rss, shm_swp, swap_attempts, swap_successes;
};
static_assert(sizeof(shm_info_rec) == 24);

static ipc_id_set *shm_ids(ipc_namespace *ns) { return &ns->ids[IPC_SHM_IDS]; }

static sysv_shm_segment *shm_obtain_object(ipc_namespace *ns, int id)
{
	ipc_object_head *ipcp = ipc_obtain_object_idr(shm_ids(ns), id);
	return IS_ERR(ipcp) ? (sysv_shm_segment *)ipcp : container_of(ipcp, sysv_shm_segment, shm_perm);
}

static sysv_shm_segment *shm_obtain_object_check(ipc_namespace *ns, int id)
{
	ipc_object_head *ipcp = ipc_obtain_object_check(shm_ids(ns), id);
	return IS_ERR(ipcp) ? (sysv_shm_segment *)ipcp : container_of(ipcp, sysv_shm_segment, shm_perm);
}

static void shm_rcu_free(rcu_head *head)
{
	ipc_object_head *p = container_of(head, ipc_object_head, rcu);
	kfree(container_of(p, sysv_shm_segment, shm_perm));
}

// The segment by identifier (index only), locked under RCU; an error
// pointer when absent or deleted.
static sysv_shm_segment *shm_lock(ipc_namespace *ns, int id)
{
	rcu_read_lock();
	sysv_shm_segment *shp = shm_obtain_object(ns, id);
	if (IS_ERR(shp)) {
		rcu_read_unlock();
		return shp;
	}
	ipc_lock_object(&shp->shm_perm);
	if (!ipc_valid_object(&shp->shm_perm)) {
		ipc_unlock(&shp->shm_perm);
		return (sysv_shm_segment *)ERR_PTR(-EIDRM);
	}
	return shp;
}

static void shm_unlock(sysv_shm_segment *shp) { ipc_unlock(&shp->shm_perm); }

static bool shm_may_destroy(sysv_shm_segment *shp)
{
	return shp->shm_nattch == 0 && (shp->ns->shm_rmid_forced || (shp->shm_perm.mode & SHM_DEST));
}

// Takes the segment off its creator's list. The creator clears the pointer
// when it exits, and its record outlives RCU readers.
static void shm_clist_rm(sysv_shm_segment *shp)
{
	rcu_read_lock();
	task_struct *creator = READ_ONCE(shp->shm_creator);
	if (creator) {
		spin_lock(&creator->alloc_lock);
		list_del_init(&shp->shm_clist);
		shp->shm_creator = nullptr;
		spin_unlock(&creator->alloc_lock);
	}
	rcu_read_unlock();
}

// Destroys the segment: set rwsem written, segment locked; unlocks it.
static void shm_destroy(ipc_namespace *ns, sysv_shm_segment *shp)
{
	file *shm_file = shp->shm_file;
	shp->shm_file = nullptr;
	ns->shm_tot -= (shp->shm_segsz + PAGE_SIZE - 1) >> PAGE_SHIFT;
	shm_clist_rm(shp);
	ipc_rmid(shm_ids(ns), &shp->shm_perm);
	shm_unlock(shp);
	if (shp->mlock_ucounts) {
		(void)shmem_lock(shm_file, 0, shp->mlock_ucounts);
		shp->mlock_ucounts = nullptr;
	}
	fput(shm_file);
	put_pid(shp->shm_cprid);
	put_pid(shp->shm_lprid);
	ipc_rcu_putref(&shp->shm_perm, shm_rcu_free);
}

// The segment lives on: either unlock it or destroy it when it may go.
static void shm_release_or_destroy(ipc_namespace *ns, sysv_shm_segment *shp)
{
	if (shm_may_destroy(shp))
		shm_destroy(ns, shp);
	else
		shm_unlock(shp);
}

static int newseg(ipc_namespace *ns, ipc_get_params *params)
{
	int key = params->key;
	int shmflg = params->flg;
	size_t size = params->u.size;
	if (size < 1 || size > ns->shm_ctlmax)
		return -EINVAL;
	size_t numpages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (numpages << PAGE_SHIFT < size)
		return -ENOSPC;
	if (ns->shm_tot + numpages < ns->shm_tot || ns->shm_tot + numpages > ns->shm_ctlall)
		return -ENOSPC;
	if (shmflg & SHM_HUGETLB)
		return -EINVAL;

	sysv_shm_segment *shp = (sysv_shm_segment *)kzalloc(sizeof(*shp), GFP_KERNEL_ACCOUNT);
	if (!shp)
		return -ENOMEM;
	shp->shm_perm.key = key;
	shp->shm_perm.mode = (unsigned short)(shmflg & 0777);
	shp->mlock_ucounts = nullptr;

	char name[13];
	snprintf(name, sizeof(name), "SYSV%08x", (unsigned int)key);
	unsigned long acctflag = 0;
	if ((shmflg & SHM_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
		acctflag = REGION_NO_RESERVE;
	file *f = shmem_kernel_file_setup(name, (loff_t)size, acctflag);
	if (IS_ERR(f)) {
		ipc_rcu_putref(&shp->shm_perm, shm_rcu_free);
		return (int)PTR_ERR(f);
	}
	shp->shm_cprid = get_pid(task_tgid(current));
	shp->shm_lprid = nullptr;
	shp->shm_atim = shp->shm_dtim = 0;
	shp->shm_ctim = ktime_get_real_seconds();
	shp->shm_segsz = size;
	shp->shm_nattch = 0;
	shp->shm_file = f;
	shp->shm_creator = current;
	INIT_LIST_HEAD(&shp->shm_clist);

	int error = ipc_addid(shm_ids(ns), &shp->shm_perm, ns->shm_ctlmni);
	if (error < 0) {
		put_pid(shp->shm_cprid);
		fput(f);
		ipc_rcu_putref(&shp->shm_perm, shm_rcu_free);
		return error;
	}
	shp->ns = ns;
	{
		task_struct *me = current;
		spin_lock_guard g(&me->alloc_lock);
		list_add(&shp->shm_clist, &me->sysvshm_list);
	}
	// /proc/<pid>/maps shows the identifier as the inode number.
	file_inode(f)->ino = (unsigned long)shp->shm_perm.id;
	ns->shm_tot += numpages;
	error = shp->shm_perm.id;
	ipc_unlock(&shp->shm_perm);
	return error;
}

static int shm_more_checks(ipc_object_head *ipcp, ipc_get_params *params)
{
	sysv_shm_segment *shp = container_of(ipcp, sysv_shm_segment, shm_perm);
	return shp->shm_segsz < params->u.size ? -EINVAL : 0;
}

static int shm_associate(ipc_object_head *, int) { return 0; }

long ksys_shmget(int key, size_t size, int shmflg)
{
	static const ipc_get_ops shm_ops = {
		.getnew = newseg,
		.associate = shm_associate,
		.more_checks = shm_more_checks,
	};
	ipc_namespace *ns = current_ipc_ns();
	ipc_get_params params = {.key = key, .flg = shmflg, .u = {}};
	params.u.size = size;
	return ipcget(ns, shm_ids(ns), &shm_ops, &params);
}

// --- the attach file and its mappings ----------------------------------------

static shm_attach_data *shm_file_data(file *f) { return (shm_attach_data *)f->private_data; }

static int __shm_open(shm_attach_data *sfd)
{
	sysv_shm_segment *shp = shm_lock(sfd->ns, sfd->id);
	if (IS_ERR(shp))
		return (int)PTR_ERR(shp);
	if (shp->shm_file != sfd->base) {
		// The identifier names another segment now.
		shm_unlock(shp);
		return -EINVAL;
	}
	shp->shm_atim = ktime_get_real_seconds();
	pid *old = shp->shm_lprid;
	shp->shm_lprid = get_pid(task_tgid(current));
	put_pid(old);
	shp->shm_nattch++;
	shm_unlock(shp);
	return 0;
}

static void __shm_close(shm_attach_data *sfd)
{
	ipc_namespace *ns = sfd->ns;
	down_write(&shm_ids(ns)->rwsem);
	sysv_shm_segment *shp = shm_lock(ns, sfd->id);
	if (WARN_ON_ONCE(IS_ERR(shp))) {
		up_write(&shm_ids(ns)->rwsem);
		return;
	}
	pid *old = shp->shm_lprid;
	shp->shm_lprid = get_pid(task_tgid(current));
	put_pid(old);
	shp->shm_dtim = ktime_get_real_seconds();
	shp->shm_nattch--;
	shm_release_or_destroy(ns, shp);
	up_write(&shm_ids(ns)->rwsem);
}

static void shm_open(vm_area_struct *vma)
{
	shm_attach_data *sfd = shm_file_data(vma->file);
	if (sfd->vm_ops->open)
		sfd->vm_ops->open(vma);
	WARN_ON_ONCE(__shm_open(sfd));
}

static void shm_close(vm_area_struct *vma)
{
	shm_attach_data *sfd = shm_file_data(vma->file);
	if (sfd->vm_ops->close)
		sfd->vm_ops->close(vma);
	__shm_close(sfd);
}

static vm_fault_t shm_fault(fault_context *ctx)
{
	shm_attach_data *sfd = shm_file_data(ctx->area->file);
	return sfd->vm_ops->fault(ctx);
}

static int shm_may_split(vm_area_struct *vma, unsigned long addr)
{
	shm_attach_data *sfd = shm_file_data(vma->file);
	return sfd->vm_ops->may_split ? sfd->vm_ops->may_split(vma, addr) : 0;
}

static unsigned long shm_pagesize(vm_area_struct *vma)
{
	shm_attach_data *sfd = shm_file_data(vma->file);
	return sfd->vm_ops->pagesize ? sfd->vm_ops->pagesize(vma) : PAGE_SIZE;
}

static const vm_ops_table shm_vm_ops = {
	.open = shm_open,
	.close = shm_close,
	.may_split = shm_may_split,
	.fault = shm_fault,
	.pagesize = shm_pagesize,
};

static int shm_mmap(file *f, vm_area_struct *vma)
{
	shm_attach_data *sfd = shm_file_data(f);
	int ret = __shm_open(sfd);
	if (ret)
		return ret;
	ret = sfd->base->ops->mmap(sfd->base, vma);
	if (ret) {
		__shm_close(sfd);
		return ret;
	}
	sfd->vm_ops = vma->ops;
	vma->ops = &shm_vm_ops;
	return 0;
}

static int shm_release(inode *, file *f)
{
	shm_attach_data *sfd = shm_file_data(f);
	put_ipc_ns(sfd->ns);
	fput(sfd->base);
	f->private_data = nullptr;
	kfree(sfd);
	return 0;
}

static int shm_fsync(file *f, loff_t start, loff_t end, int datasync)
{
	shm_attach_data *sfd = shm_file_data(f);
	if (!sfd->base->ops->fsync)
		return -EINVAL;
	return sfd->base->ops->fsync(sfd->base, start, end, datasync);
}

static long shm_fallocate(file *f, int mode, loff_t offset, loff_t len)
{
	shm_attach_data *sfd = shm_file_data(f);
	if (!sfd->base->ops->fallocate)
		return -EOPNOTSUPP;
	return sfd->base->ops->fallocate(f, mode, offset, len);
}

static unsigned long shm_get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
					   unsigned long flags)
{
	shm_attach_data *sfd = shm_file_data(f);
	if (sfd->base->ops->get_unmapped_area)
		return sfd->base->ops->get_unmapped_area(sfd->base, addr, len, pgoff, flags);
	return current->mm->get_area_fn(sfd->base, addr, len, pgoff, flags);
}

static const file_ops_table shm_file_operations = {
	.llseek = noop_llseek,
	.mmap = shm_mmap,
	.release = shm_release,
	.fsync = shm_fsync,
	.get_unmapped_area = shm_get_unmapped_area,
	.fallocate = shm_fallocate,
};

long do_shmat(int shmid, char __user *shmaddr, int shmflg, unsigned long *raddr, unsigned long shmlba)
{
	if (shmid < 0)
		return -EINVAL;
	unsigned long addr = (unsigned long)shmaddr;
	unsigned long flags = MAP_SHARED;
	if (addr) {
		if (addr & (shmlba - 1)) {
			if (shmflg & SHM_RND) {
				addr &= ~(shmlba - 1);
				if (!addr && (shmflg & SHM_REMAP))
					return -EINVAL;
			} else {
				return -EINVAL;
			}
		}
		flags |= MAP_FIXED;
	} else if (shmflg & SHM_REMAP) {
		return -EINVAL;
	}

	unsigned long prot;
	unsigned int f_flags;
	int acc_mode;
	if (shmflg & SHM_RDONLY) {
		prot = PROT_READ;
		acc_mode = 0444;
		f_flags = O_RDONLY;
	} else {
		prot = PROT_READ | PROT_WRITE;
		acc_mode = 0666;
		f_flags = O_RDWR;
	}
	if (shmflg & SHM_EXEC) {
		prot |= PROT_EXEC;
		acc_mode |= 0111;
	}

	ipc_namespace *ns = current_ipc_ns();
	long err;
	rcu_read_lock();
	sysv_shm_segment *shp = shm_obtain_object_check(ns, shmid);
	if (IS_ERR(shp)) {
		rcu_read_unlock();
		return PTR_ERR(shp);
	}
	if (ipcperms(ns, &shp->shm_perm, (short)acc_mode)) {
		rcu_read_unlock();
		return -EACCES;
	}
	ipc_lock_object(&shp->shm_perm);
	if (!ipc_valid_object(&shp->shm_perm)) {
		ipc_unlock(&shp->shm_perm);
		return -EIDRM;
	}
	file *base = get_file(shp->shm_file);
	shp->shm_nattch++;
	unsigned long size = (unsigned long)i_size_read(file_inode(base));
	ipc_unlock(&shp->shm_perm);

	{
		shm_attach_data *sfd = (shm_attach_data *)kzalloc(sizeof(*sfd), GFP_KERNEL);
		if (!sfd) {
			fput(base);
			err = -ENOMEM;
			goto out_nattch;
		}
		path p = base->path;
		path_get(&p);
		file *f = alloc_file(&p, f_flags, &shm_file_operations);
		if (IS_ERR(f)) {
			path_put(&p);
			kfree(sfd);
			fput(base);
			err = PTR_ERR(f);
			goto out_nattch;
		}
		sfd->id = shp->shm_perm.id;
		sfd->ns = get_ipc_ns(ns);
		sfd->base = base;
		sfd->vm_ops = nullptr;
		f->private_data = sfd;

		mm_struct *mm = current->mm;
		if (down_write_killable(&mm->mmap_lock)) {
			err = -EINTR;
			fput(f);
			goto out_nattch;
		}
		unsigned long populate = 0;
		err = 0;
		if (addr && !(shmflg & SHM_REMAP)) {
			err = -EINVAL;
			if (addr + size < addr)
				goto invalid;
			if (find_vma_intersection(mm, addr, addr + size))
				goto invalid;
		}
		{
			unsigned long a = do_mmap(f, addr, size, prot, flags, 0, 0, &populate);
			*raddr = a;
			err = 0;
			if (IS_ERR_VALUE(a))
				err = (long)a;
		}
invalid:
		up_write(&mm->mmap_lock);
		if (populate)
			mm_populate(*raddr, populate);
		fput(f);
	}

out_nattch:
	down_write(&shm_ids(ns)->rwsem);
	shp = shm_lock(ns, shmid);
	if (!IS_ERR(shp)) {
		shp->shm_nattch--;
		shm_release_or_destroy(ns, shp);
	}
	up_write(&shm_ids(ns)->rwsem);
	return err;
}

long ksys_shmdt(char __user *shmaddr)
{
	mm_struct *mm = current->mm;
	unsigned long addr = (unsigned long)shmaddr;
	if (addr & (PAGE_SIZE - 1))
		return -EINVAL;
	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	int retval = -EINVAL;
	unsigned long size = 0;
	file *attach = nullptr;
	vm_area_struct *vma = find_vma(mm, addr);
	while (vma) {
		unsigned long next_start = vma->region_end;
		if (vma->ops == &shm_vm_ops && (vma->region_start - addr) / PAGE_SIZE == vma->page_offset) {
			attach = vma->file;
			size = (unsigned long)i_size_read(file_inode(shm_file_data(attach)->base));
			(void)do_munmap(mm, vma->region_start, vma->region_end - vma->region_start);
			retval = 0;
			vma = find_vma(mm, next_start);
			break;
		}
		vma = find_vma(mm, next_start);
	}
	size = (size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
	while (vma && vma->region_end - addr <= size) {
		unsigned long next_start = vma->region_end;
		if (vma->ops == &shm_vm_ops && (vma->region_start - addr) / PAGE_SIZE == vma->page_offset &&
		    vma->file == attach)
			(void)do_munmap(mm, vma->region_start, vma->region_end - vma->region_start);
		vma = find_vma(mm, next_start);
	}
	up_write(&mm->mmap_lock);
	return retval;
}

// --- control ----------------------------------------------------------------

static void do_shm_rmid(ipc_namespace *ns, ipc_object_head *ipcp)
{
	sysv_shm_segment *shp = container_of(ipcp, sysv_shm_segment, shm_perm);
	if (shp->shm_nattch) {
		shp->shm_perm.mode |= SHM_DEST;
		// The key may be used again at once; attaches keep the identifier.
		ipc_set_key_private(shm_ids(ns), &shp->shm_perm);
		shm_unlock(shp);
	} else {
		shm_destroy(ns, shp);
	}
}

static long shmctl_down(ipc_namespace *ns, int shmid, int cmd, shmid64_rec *shmid64)
{
	ipc_id_set *ids = shm_ids(ns);
	down_write(&ids->rwsem);
	rcu_read_lock();
	long err;
	ipc_object_head *ipcp = ipcctl_obtain_check(ns, ids, shmid, cmd, shmid64 ? &shmid64->shm_perm : nullptr, 0);
	if (IS_ERR(ipcp)) {
		err = PTR_ERR(ipcp);
		rcu_read_unlock();
		goto out;
	}
	{
		sysv_shm_segment *shp = container_of(ipcp, sysv_shm_segment, shm_perm);
		ipc_lock_object(&shp->shm_perm);
		if (cmd == IPC_RMID) {
			do_shm_rmid(ns, ipcp);
			err = 0;
			goto out;
		}
		err = ipc_update_perm(&shmid64->shm_perm, ipcp);
		if (!err)
			shp->shm_ctim = ktime_get_real_seconds();
		ipc_unlock(&shp->shm_perm);
	}
out:
	up_write(&ids->rwsem);
	return err;
}

static long shmctl_stat(ipc_namespace *ns, int shmid, int cmd, shmid64_rec *tbuf)
{
	*tbuf = {};
	rcu_read_lock();
	sysv_shm_segment *shp = (cmd == SHM_STAT || cmd == SHM_STAT_ANY) ? shm_obtain_object(ns, shmid)
									: shm_obtain_object_check(ns, shmid);
	if (IS_ERR(shp)) {
		rcu_read_unlock();
		return PTR_ERR(shp);
	}
	if (cmd != SHM_STAT_ANY && ipcperms(ns, &shp->shm_perm, 0444)) {
		rcu_read_unlock();
		return -EACCES;
	}
	ipc_lock_object(&shp->shm_perm);
	if (!ipc_valid_object(&shp->shm_perm)) {
		ipc_unlock(&shp->shm_perm);
		return -EIDRM;
	}
	kernel_to_ipc64_perm(&shp->shm_perm, &tbuf->shm_perm);
	tbuf->shm_segsz = (u32)shp->shm_segsz;
	tbuf->shm_atime = (u32)shp->shm_atim;
	tbuf->shm_atime_high = (u32)((u64)shp->shm_atim >> 32);
	tbuf->shm_dtime = (u32)shp->shm_dtim;
	tbuf->shm_dtime_high = (u32)((u64)shp->shm_dtim >> 32);
	tbuf->shm_ctime = (u32)shp->shm_ctim;
	tbuf->shm_ctime_high = (u32)((u64)shp->shm_ctim >> 32);
	pid_namespace *pns = task_active_pid_ns(current);
	tbuf->shm_cpid = (u32)pid_nr_ns(shp->shm_cprid, pns);
	tbuf->shm_lpid = (u32)pid_nr_ns(shp->shm_lprid, pns);
	tbuf->shm_nattch = (u32)shp->shm_nattch;
	long id = (cmd == SHM_STAT || cmd == SHM_STAT_ANY) ? shp->shm_perm.id : 0;
	ipc_unlock(&shp->shm_perm);
	return id;
}

static void shm_add_rss_swap(sysv_shm_segment *shp, unsigned long *rss, unsigned long *swp)
{
	inode *ino = file_inode(shp->shm_file);
	shmem_inode *info = SHMEM_I(ino);
	spin_lock_guard g(&info->lock);
	*rss += info->pages_allocated;
	*swp += info->pages_swapped;
}

static long shmctl_shm_info(ipc_namespace *ns, shm_info_rec *info)
{
	*info = {};
	unsigned long rss = 0, swp = 0;
	down_read(&shm_ids(ns)->rwsem);
	info->used_ids = shm_ids(ns)->in_use;
	int total = 0, in_use = shm_ids(ns)->in_use;
	for (int next_id = 0; total < in_use; next_id++) {
		ipc_object_head *ipc = (ipc_object_head *)idr_find(&shm_ids(ns)->ipcs_idr, (unsigned long)next_id);
		if (!ipc)
			continue;
		shm_add_rss_swap(container_of(ipc, sysv_shm_segment, shm_perm), &rss, &swp);
		total++;
	}
	info->shm_rss = (u32)rss;
	info->shm_swp = (u32)swp;
	info->shm_tot = (u32)ns->shm_tot;
	int err = ipc_get_maxidx(shm_ids(ns));
	up_read(&shm_ids(ns)->rwsem);
	return err < 0 ? 0 : err;
}

static long shmctl_do_lock(ipc_namespace *ns, int shmid, int cmd)
{
	rcu_read_lock();
	sysv_shm_segment *shp = shm_obtain_object_check(ns, shmid);
	if (IS_ERR(shp)) {
		rcu_read_unlock();
		return PTR_ERR(shp);
	}
	ipc_lock_object(&shp->shm_perm);
	long err;
	if (!ipc_valid_object(&shp->shm_perm)) {
		err = -EIDRM;
		goto out_unlock;
	}
	if (!ns_capable(ns->user_ns, CAP_IPC_LOCK)) {
		kuid_t euid = current_euid();
		if (euid != shp->shm_perm.uid && euid != shp->shm_perm.cuid) {
			err = -EPERM;
			goto out_unlock;
		}
		if (cmd == SHM_LOCK && !task_rlimit(current, RLIMIT_MEMLOCK)) {
			err = -EPERM;
			goto out_unlock;
		}
	}
	{
		file *shm_file = shp->shm_file;
		if (cmd == SHM_LOCK) {
			ucounts *counts = current_ucounts();
			err = shmem_lock(shm_file, 1, counts);
			if (!err && !(shp->shm_perm.mode & SHM_LOCKED)) {
				shp->shm_perm.mode |= SHM_LOCKED;
				shp->mlock_ucounts = counts;
			}
			goto out_unlock;
		}
		err = 0;
		if (!(shp->shm_perm.mode & SHM_LOCKED))
			goto out_unlock;
		(void)shmem_lock(shm_file, 0, shp->mlock_ucounts);
		shp->shm_perm.mode &= ~SHM_LOCKED;
		shp->mlock_ucounts = nullptr;
		get_file(shm_file);
		ipc_unlock(&shp->shm_perm);
		shmem_unlock_mapping(shm_file->mapping);
		fput(shm_file);
		return 0;
	}
out_unlock:
	ipc_unlock(&shp->shm_perm);
	return err;
}

long ksys_shmctl(int shmid, int cmd, void __user *buf, int version)
{
	if (cmd < 0 || shmid < 0)
		return -EINVAL;
	ipc_namespace *ns = current_ipc_ns();
	switch (cmd) {
	case IPC_INFO: {
		shminfo64_rec shminfo = {};
		shminfo.shmmni = shminfo.shmseg = (u32)ns->shm_ctlmni;
		shminfo.shmmax = (u32)ns->shm_ctlmax;
		shminfo.shmall = (u32)ns->shm_ctlall;
		shminfo.shmmin = 1;
		down_read(&shm_ids(ns)->rwsem);
		int err = ipc_get_maxidx(shm_ids(ns));
		up_read(&shm_ids(ns)->rwsem);
		if (version == IPC_64) {
			if (copy_to_user(buf, &shminfo, sizeof(shminfo)))
				return -EFAULT;
		} else {
			shminfo_old_rec out = {};
			out.shmmax = shminfo.shmmax > 2147483647u ? 2147483647 : (int)shminfo.shmmax;
			out.shmmin = (int)shminfo.shmmin;
			out.shmmni = (int)shminfo.shmmni;
			out.shmseg = (int)shminfo.shmseg;
			out.shmall = (int)shminfo.shmall;
			if (copy_to_user(buf, &out, sizeof(out)))
				return -EFAULT;
		}
		return err < 0 ? 0 : err;
	}
	case SHM_INFO: {
		shm_info_rec info;
		long err = shmctl_shm_info(ns, &info);
		if (copy_to_user(buf, &info, sizeof(info)))
			return -EFAULT;
		return err;
	}
	case SHM_STAT:
	case SHM_STAT_ANY:
	case IPC_STAT: {
		shmid64_rec sem64;
		long err = shmctl_stat(ns, shmid, cmd, &sem64);
		if (err < 0)
			return err;
		if (version == IPC_64) {
			if (copy_to_user(buf, &sem64, sizeof(sem64)))
				return -EFAULT;
		} else {
			shmid_old_rec out = {};
			ipc64_perm_to_ipc_perm(&sem64.shm_perm, &out.shm_perm);
			out.shm_segsz = (int)sem64.shm_segsz;
			out.shm_atime = sem64.shm_atime;
			out.shm_dtime = sem64.shm_dtime;
			out.shm_ctime = sem64.shm_ctime;
			out.shm_cpid = (u16)sem64.shm_cpid;
			out.shm_lpid = (u16)sem64.shm_lpid;
			out.shm_nattch = (u16)sem64.shm_nattch;
			if (copy_to_user(buf, &out, sizeof(out)))
				return -EFAULT;
		}
		return err;
	}
	case IPC_SET: {
		shmid64_rec sem64 = {};
		if (version == IPC_64) {
			if (copy_from_user(&sem64, buf, sizeof(sem64)))
				return -EFAULT;
		} else {
			shmid_old_rec in;
			if (copy_from_user(&in, buf, sizeof(in)))
				return -EFAULT;
			sem64.shm_perm.uid = in.shm_perm.uid;
			sem64.shm_perm.gid = in.shm_perm.gid;
			sem64.shm_perm.mode = in.shm_perm.mode;
		}
		return shmctl_down(ns, shmid, cmd, &sem64);
	}
	case IPC_RMID:
		return shmctl_down(ns, shmid, cmd, nullptr);
	case SHM_LOCK:
	case SHM_UNLOCK:
		return shmctl_do_lock(ns, shmid, cmd);
	default:
		return -EINVAL;
	}
}

long ksys_old_shmctl(int shmid, int cmd, void __user *buf)
{
	int version = ipc_parse_version(&cmd);
	return ksys_shmctl(shmid, cmd, buf, version);
}

// --- process exit, orphans and the namespace ------------------------------

void exit_shm(task_struct *task)
{
	if (!task->sysvshm_list.next)
		return;
	for (;;) {
		spin_lock(&task->alloc_lock);
		if (list_empty(&task->sysvshm_list)) {
			spin_unlock(&task->alloc_lock);
			break;
		}
		sysv_shm_segment *shp = list_first_entry(&task->sysvshm_list, sysv_shm_segment, shm_clist);
		ipc_namespace *ns = shp->ns;
		// A namespace on its way out destroys its segments itself.
		if (!ns->shm_rmid_forced || !refcount_inc_not_zero(&ns->ns_count)) {
			list_del_init(&shp->shm_clist);
			WRITE_ONCE(shp->shm_creator, nullptr);
			spin_unlock(&task->alloc_lock);
			continue;
		}
		WARN_ON(!ipc_rcu_getref(&shp->shm_perm));
		list_del_init(&shp->shm_clist);
		WRITE_ONCE(shp->shm_creator, nullptr);
		spin_unlock(&task->alloc_lock);

		down_write(&shm_ids(ns)->rwsem);
		ipc_lock_object(&shp->shm_perm);
		rcu_read_lock();
		ipc_rcu_putref(&shp->shm_perm, shm_rcu_free);
		if (ipc_valid_object(&shp->shm_perm)) {
			if (shm_may_destroy(shp))
				shm_destroy(ns, shp);
			else
				shm_unlock(shp);
		} else {
			shm_unlock(shp);
		}
		up_write(&shm_ids(ns)->rwsem);
		put_ipc_ns(ns);
	}
}

void shm_destroy_orphaned(ipc_namespace *ns)
{
	down_write(&shm_ids(ns)->rwsem);
	if (shm_ids(ns)->in_use) {
		int id = 0;
		ipc_object_head *ipc;
		while ((ipc = (ipc_object_head *)idr_get_next(&shm_ids(ns)->ipcs_idr, &id)) != nullptr) {
			id++;
			sysv_shm_segment *shp = container_of(ipc, sysv_shm_segment, shm_perm);
			if (!list_empty(&shp->shm_clist))
				continue;
			rcu_read_lock();
			ipc_lock_object(&shp->shm_perm);
			shm_release_or_destroy(ns, shp);
		}
	}
	up_write(&shm_ids(ns)->rwsem);
}

void shm_init_ns(ipc_namespace *ns)
{
	ns->shm_ctlmax = SHMMAX;
	ns->shm_ctlall = SHMALL;
	ns->shm_ctlmni = SHMMNI;
	ns->shm_rmid_forced = 0;
	ns->shm_tot = 0;
	ipc_init_ids(shm_ids(ns));
}

static void do_shm_rmid_locked(ipc_namespace *ns, ipc_object_head *ipcp)
{
	sysv_shm_segment *shp = container_of(ipcp, sysv_shm_segment, shm_perm);
	// The namespace is going: its creator must not reach it any more.
	shm_clist_rm(shp);
	do_shm_rmid(ns, ipcp);
}

void shm_exit_ns(ipc_namespace *ns)
{
	free_ipcs(ns, shm_ids(ns), do_shm_rmid_locked);
	idr_destroy(&shm_ids(ns)->ipcs_idr);
}

int sysvipc_shm_proc_show(seq_file *s, void *it)
{
	pid_namespace *pid_ns = ipc_seq_pid_ns(s);
	user_namespace *user_ns = seq_user_file(s)->opener_cred->user_namespace;
	sysv_shm_segment *shp = container_of((ipc_object_head *)it, sysv_shm_segment, shm_perm);
	unsigned long rss = 0, swp = 0;
	shm_add_rss_swap(shp, &rss, &swp);
	seq_printf(s,
		   "%10d %10d  %4o %10lu %5u %5u  %5lu %5u %5u %5u %5u %10llu %10llu %10llu %10lu %10lu\n",
		   shp->shm_perm.key, shp->shm_perm.id, shp->shm_perm.mode, shp->shm_segsz,
		   pid_nr_ns(shp->shm_cprid, pid_ns), pid_nr_ns(shp->shm_lprid, pid_ns), shp->shm_nattch,
		   from_kuid_munged(user_ns, shp->shm_perm.uid), from_kgid_munged(user_ns, shp->shm_perm.gid),
		   from_kuid_munged(user_ns, shp->shm_perm.cuid), from_kgid_munged(user_ns, shp->shm_perm.cgid),
		   (unsigned long long)shp->shm_atim, (unsigned long long)shp->shm_dtim,
		   (unsigned long long)shp->shm_ctim, rss * PAGE_SIZE, swp * PAGE_SIZE);
	return 0;
}

// --- system calls -------------------------------------------------------

long __ia32_sys_shmget(entry_register_frame *regs)
{
	return ksys_shmget((int)regs->bx, (size_t)regs->cx, (int)regs->dx);
}

long __ia32_sys_shmctl(entry_register_frame *regs)
{
	return ksys_shmctl((int)regs->bx, (int)regs->cx, (void __user *)regs->dx, IPC_64);
}

long __ia32_sys_shmat(entry_register_frame *regs)
{
	unsigned long ret;
	long err = do_shmat((int)regs->bx, (char __user *)regs->cx, (int)regs->dx, &ret, PAGE_SIZE);
	if (err)
		return err;
	return (long)ret;
}

long __ia32_sys_shmdt(entry_register_frame *regs) { return ksys_shmdt((char __user *)regs->bx); }
