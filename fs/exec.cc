// Program execution: the exec request, the new stack with its argument and
// environment strings, the handler passes and the point of no return at
// which the old image gives way to the new one.
#include <omvek/cgroup.h>
#include <omvek/binfmts.h>
#include <omvek/ptrace.h>
#include <omvek/cred.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/fdtable.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/completion.h>
#include <omvek/irqflags.h>
#include <omvek/mm.h>
#include <omvek/tlb_gather.h>
#include <omvek/mount.h>
#include <omvek/mm_types.h>
#include <omvek/pagemap.h>
#include <omvek/namei.h>
#include <omvek/pagewalk.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <omvek/fs_struct.h>
#include <omvek/pid.h>
#include <omvek/posix-timers.h>
#include <omvek/security.h>
#include <omvek/user_namespace.h>
#include <asm/mmap.h>
#include <asm/pgtable.h>
#include <asm/switch_to.h>
#include <asm/tlbflush.h>

namespace {

constexpr int AT_FDCWD_MARKER = -100;
// Group-execute permission: set-group-id acts only with it.
constexpr umode_t MODE_GROUP_EXEC = 0x008;

LIST_HEAD(binfmt_list);
DEFINE_RWLOCK(binfmt_list_lock);

// One argument array: user or kernel pointers.
struct arg_array {
	bool is_kernel;
	union {
		const char __user *const __user *user;
		const char *const *kernel;
	};
};

} // namespace

void __register_binfmt(binfmt_handler *fmt, int insert_at_head)
{
	write_lock(&binfmt_list_lock);
	if (insert_at_head)
		list_add(&fmt->link, &binfmt_list);
	else
		list_add_tail(&fmt->link, &binfmt_list);
	write_unlock(&binfmt_list_lock);
}

void unregister_binfmt(binfmt_handler *fmt)
{
	write_lock(&binfmt_list_lock);
	list_del(&fmt->link);
	write_unlock(&binfmt_list_lock);
}

namespace {

void clear_fs_in_exec(void)
{
	fs_struct *fs = current->fs;
	if (fs) {
		spin_lock_guard g(&fs->lock);
		fs->in_exec = 0;
	}
}

// Charges the pages of the stack being built to the old image, so memory
// pressure sees them while both exist.
void acct_arg_size(bprm *b, unsigned long pages)
{
	mm_struct *mm = current->mm;
	long diff = (long)pages - (long)b->stack_area_pages;
	if (!mm || !diff)
		return;
	b->stack_area_pages = (u32)pages;
	(void)atomic_long_add_return(diff, &mm->rss_counters[MM_ANONPAGES]);
}

} // namespace

page *exec_lookup_page(mm_struct *mm, vm_area_struct *vma, unsigned long addr, bool write)
{
	for (int tries = 0; tries < 2; tries++) {
		u64 *pmd = mm_find_pmd(mm, addr);
		if (pmd) {
			spinlock_t *ptl;
			u64 *pte = __pte_offset_map_lock(mm, pmd, addr, &ptl);
			if (pte) {
				u64 v = *pte;
				page *p = nullptr;
				if ((v & _PAGE_PRESENT) && (!write || ((v & PTE_PFN_MASK) >> PAGE_SHIFT) != zero_pfn)) {
					p = vm_normal_page(vma, addr, v);
					if (p)
						get_page(p);
				}
				pte_unmap_unlock(pte, ptl);
				if (p)
					return p;
			}
		}
		vm_fault_t ret = handle_mm_fault(vma, addr, FLT_REMOTE | (write ? FLT_WRITE : 0), nullptr);
		if (ret & VM_FAULT_ANY_ERROR)
			return nullptr;
	}
	return nullptr;
}

page *get_arg_page(bprm *b, unsigned long pos, int write)
{
	mm_struct *mm = b->new_mm;
	vm_area_struct *vma = b->stack_area;
	down_write(&mm->mmap_lock);
	if (write && pos < vma->region_start && expand_downwards(vma, pos & PAGE_MASK)) {
		up_write(&mm->mmap_lock);
		return nullptr;
	}
	page *p = exec_lookup_page(mm, vma, pos & PAGE_MASK, write);
	up_write(&mm->mmap_lock);
	if (p && write)
		acct_arg_size(b, vma_pages(vma));
	return p;
}

namespace {

void free_arg_page_map(page *&p, u8 *&kaddr)
{
	if (p) {
		kunmap_local(kaddr);
		folio_put(page_folio(p));
		p = nullptr;
		kaddr = nullptr;
	}
}

// Copies len bytes (from user or kernel memory) so that they end at
// b->arg_pos + len, backwards, one page of the new stack at a time.
int copy_bytes_down(bprm *b, const char *src, unsigned long len, bool user, int page_err)
{
	unsigned long pos = b->arg_pos + len;
	page *p = nullptr;
	u8 *kaddr = nullptr;
	unsigned long mapped = 0;
	int ret = 0;
	while (len) {
		if (fatal_signal_pending(current)) {
			ret = -ERESTARTNOINTR;
			break;
		}
		cond_resched();
		unsigned long offset = pos & ~PAGE_MASK;
		unsigned long n = offset ? offset : PAGE_SIZE;
		if (n > len)
			n = len;
		pos -= n;
		len -= n;
		if (!p || (pos & PAGE_MASK) != mapped) {
			free_arg_page_map(p, kaddr);
			p = get_arg_page(b, pos, 1);
			if (!p) {
				ret = page_err;
				break;
			}
			kaddr = (u8 *)kmap_local_page(p);
			mapped = pos & PAGE_MASK;
		}
		if (user) {
			if (copy_from_user(kaddr + (pos & ~PAGE_MASK), (const char __user *)(src + len), n)) {
				ret = -EFAULT;
				break;
			}
		} else {
			memcpy(kaddr + (pos & ~PAGE_MASK), src + len, n);
		}
	}
	free_arg_page_map(p, kaddr);
	return ret;
}

// The i-th pointer of an argument array; an error pointer on a fault.
const char *get_arg_ptr(arg_array a, int nr)
{
	if (a.is_kernel)
		return a.kernel[nr];
	const char __user *ptr;
	if (get_user(ptr, a.user + nr))
		return (const char *)ERR_PTR(-EFAULT);
	if (IS_ERR((const void *)ptr))
		return (const char *)ERR_PTR(-EFAULT);
	return (const char *)ptr;
}

int count_args(arg_array a, int max)
{
	int i = 0;
	if (!a.user)
		return 0;
	for (;;) {
		const char *p = get_arg_ptr(a, i);
		if (!p)
			break;
		if (IS_ERR(p))
			return -EFAULT;
		if (i >= max)
			return -E2BIG;
		++i;
		if (fatal_signal_pending(current))
			return -ERESTARTNOINTR;
		cond_resched();
	}
	return i;
}

int copy_strings(int argc, arg_array a, bprm *b)
{
	while (argc-- > 0) {
		const char *str = get_arg_ptr(a, argc);
		if (IS_ERR(str))
			return -EFAULT;
		unsigned long len;
		if (a.is_kernel) {
			len = strnlen(str, MAX_ARG_STRLEN) + 1;
		} else {
			long l = strnlen_user((const char __user *)str, MAX_ARG_STRLEN + 1);
			if (!l)
				return -EFAULT;
			len = (unsigned long)l;
		}
		if (len > MAX_ARG_STRLEN)
			return -E2BIG;
		if (b->arg_pos - len < b->arg_floor || b->arg_pos < len)
			return -E2BIG;
		b->arg_pos -= len;
		int err = copy_bytes_down(b, str, len, !a.is_kernel, -E2BIG);
		if (err)
			return err;
	}
	return 0;
}

} // namespace

int copy_string_kernel(const char *arg, bprm *b)
{
	unsigned long len = strnlen(arg, MAX_ARG_STRLEN) + 1;
	if (len > MAX_ARG_STRLEN)
		return -E2BIG;
	if (b->arg_pos < len || b->arg_pos - len < b->arg_floor)
		return -E2BIG;
	b->arg_pos -= len;
	return copy_bytes_down(b, arg, len, false, -E2BIG);
}

namespace {

int copy_strings_kernel(int argc, const char *const *argv, bprm *b)
{
	while (argc-- > 0) {
		int err = copy_string_kernel(argv[argc], b);
		if (err)
			return err;
		if (fatal_signal_pending(current))
			return -ERESTARTNOINTR;
		cond_resched();
	}
	return 0;
}

// The first stack page of the new address space, just below the top.
int bprm_mm_init(bprm *b)
{
	mm_struct *mm = b->new_mm = mm_alloc();
	if (!mm)
		return -ENOMEM;
	{
		spin_lock_guard g(&current->group_leader->alloc_lock);
		b->stack_limit[0] = current->signal->rlim[RLIMIT_STACK].rlim_cur;
		b->stack_limit[1] = current->signal->rlim[RLIMIT_STACK].rlim_max;
	}
	vm_area_struct *vma = b->stack_area = vm_area_alloc(mm);
	if (!vma)
		return -ENOMEM;
	if (down_write_killable(&mm->mmap_lock)) {
		vm_area_free(vma);
		b->stack_area = nullptr;
		return -EINTR;
	}
	vma->ops = nullptr; // anonymous
	vma->region_end = EXEC_STACK_TOP;
	vma->region_start = EXEC_STACK_TOP - PAGE_SIZE;
	vma->region_flags = REGION_READ | REGION_WRITE | REGION_MAY_READ | REGION_MAY_WRITE | REGION_MAY_EXEC |
			    REGION_GROWS_DOWN | REGION_ACCOUNTED | REGION_STACK_INCOMPLETE_SETUP;
	vma->page_prot = vm_get_page_prot(vma->region_flags);
	int err = insert_vm_struct(mm, vma);
	if (err) {
		up_write(&mm->mmap_lock);
		vm_area_free(vma);
		b->stack_area = nullptr;
		return err;
	}
	mm->stack_pages = mm->total_pages = 1;
	up_write(&mm->mmap_lock);
	b->arg_pos = vma->region_end - sizeof(void *);
	return 0;
}

void free_bprm(bprm *b)
{
	if (b->new_mm) {
		acct_arg_size(b, 0);
		mmput(b->new_mm);
	}
	if (b->new_cred) {
		// The exec failed before committing: the guard taken in
		// bprm_execve is still held.
		clear_fs_in_exec();
		mutex_unlock(&current->signal->cred_guard_mutex);
		abort_creds(b->new_cred);
	}
	if (b->exec_file) {
		allow_write_access(b->exec_file);
		fput(b->exec_file);
	}
	if (b->passed_file)
		fput(b->passed_file);
	if (b->interp_name != b->file_name)
		kfree(b->interp_name);
	kfree(b->fd_path);
	kfree(b);
}

bprm *alloc_bprm(int fd, path_name *name)
{
	bprm *b = (bprm *)kzalloc(sizeof(*b), GFP_KERNEL);
	if (!b)
		return (bprm *)ERR_PTR(-ENOMEM);
	int err = -ENOMEM;
	if (fd == AT_FDCWD_MARKER || name->text[0] == '/') {
		b->file_name = name->text;
	} else {
		if (!name->text[0]) {
			b->fd_path = kasprintf(GFP_KERNEL, "/dev/fd/%d", fd);
			b->flags |= BPRM_COMM_FROM_DENTRY;
		} else {
			b->fd_path = kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", fd, name->text);
		}
		if (!b->fd_path)
			goto out_free;
		b->file_name = b->fd_path;
	}
	b->interp_name = b->file_name;
	err = bprm_mm_init(b);
	if (!err)
		return b;
out_free:
	free_bprm(b);
	return (bprm *)ERR_PTR(err);
}

// The argument-area limit, and the floor below which strings may not go.
int bprm_stack_limits(bprm *b)
{
	unsigned long limit = b->stack_limit[0] / 4;
	limit = min(limit, MAX_ARG_AREA);
	limit = max(limit, MIN_ARG_AREA);
	unsigned long ptr_size = ((unsigned long)max(b->arg_count, 1) + (unsigned long)b->env_count) * sizeof(void *);
	if (limit <= ptr_size)
		return -E2BIG;
	limit -= ptr_size;
	b->arg_floor = b->arg_pos - limit;
	return 0;
}

file *do_open_execat(int fd, path_name *name, int flags)
{
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_OK))
		return (file *)ERR_PTR(-EINVAL);
	open_intent op = {
		.intent_flags = OPEN_LARGE_FILE | O_RDONLY | OPEN_EXEC_INTENT,
		.intent_mode = 0,
		.intent_access = PERM_OPEN | PERM_EXEC,
		.intent_bits = WALK_FOR_OPEN,
		.intent_walk = WALK_FOLLOW_LAST,
	};
	if (flags & AT_SYMLINK_NOFOLLOW)
		op.intent_walk &= ~WALK_FOLLOW_LAST;
	if (flags & AT_EMPTY_OK)
		op.intent_walk |= WALK_ALLOW_EMPTY;
	file *f = do_filp_open(fd, name, &op);
	if (IS_ERR(f))
		return f;
	int err = -EACCES;
	if (!S_ISREG(file_inode(f)->i_mode)) {
		pr_warn_once("exec of a file that is not regular\n");
		goto exit;
	}
	if ((f->path.mnt->flags & MOUNT_NOEXEC) || (file_inode(f)->sb->s_mount_flags & SB_NOEXEC))
		goto exit;
	err = deny_write_access(f);
	if (err)
		goto exit;
	return f;
exit:
	fput(f);
	return (file *)ERR_PTR(err);
}

// The handler passes: each reads the header afresh; a handler may name a
// further file (an interpreter) for the next pass.
int exec_binprm(bprm *b)
{
	int ret = 0;
	// The tracer learns the id the task had before a threaded exec took
	// over the leader's.
	rcu_read_lock();
	pid_t old_vpid = task_pid_nr_ns(current, task_active_pid_ns(rcu_dereference(current->parent)));
	rcu_read_unlock();
	for (int depth = 0;; depth++) {
		if (depth >= MAX_HANDLER_PASSES)
			return -ELOOP;
		memset(b->header_buf, 0, sizeof(b->header_buf));
		loff_t pos = 0;
		ssize_t got = kernel_read(b->exec_file, b->header_buf, sizeof(b->header_buf), &pos);
		if (got < 0)
			return (int)got;
		ret = -ENOENT;
		read_lock(&binfmt_list_lock);
		binfmt_handler *fmt;
		list_for_each_entry(fmt, &binfmt_list, link) {
			read_unlock(&binfmt_list_lock);
			ret = fmt->load_image(b);
			read_lock(&binfmt_list_lock);
			if ((b->flags & BPRM_PAST_NO_RETURN) || ret != -ENOEXEC)
				break;
		}
		read_unlock(&binfmt_list_lock);
		// stand-in(kernel/modules): the "binfmt-%04x" module request for
		// unprintable headers; without a module loader no handler can
		// arrive that way.
		if (ret < 0)
			return ret;
		if (!b->next_interp_file) {
			ptrace_event(PTRACE_EVENT_EXEC, (unsigned long)old_vpid);
			return 0;
		}
		file *old = b->exec_file;
		allow_write_access(old);
		b->exec_file = b->next_interp_file;
		b->next_interp_file = nullptr;
		if (b->flags & BPRM_PASS_EXEC_FD) {
			if (b->passed_file) {
				fput(old);
				return -ENOEXEC;
			}
			b->passed_file = old;
		} else {
			fput(old);
		}
	}
}

// Why the set-id bits may not act: a tracer, or a file-system context
// shared with a task outside this process (which could change what the
// new image sees). An unshared context is marked so that no clone shares
// it while the exec decides.
void check_unsafe_exec(bprm *b)
{
	task_struct *me = current;
	if (me->ptrace)
		b->unsafe_mask |= LSM_UNSAFE_PTRACE;
	// stand-in(kernel): no_new_privs (LSM_UNSAFE_NO_NEW_PRIVS) waits for
	// the task's flag of the process-control call.
	fs_struct *fs = me->fs;
	if (!fs)
		return;
	spin_lock_guard g(&fs->lock);
	int n_fs = 1;
	task_struct *t;
	rcu_read_lock();
	for_each_thread(me, t)
		if (t != me && t->fs == fs)
			n_fs++;
	rcu_read_unlock();
	if (fs->users > n_fs)
		b->unsafe_mask |= LSM_UNSAFE_SHARE;
	else
		fs->in_exec = 1;
}

int bprm_execve(bprm *b, int fd, path_name *name, int flags)
{
	if (mutex_lock_interruptible(&current->signal->cred_guard_mutex))
		return -ERESTARTNOINTR;
	b->new_cred = prepare_exec_creds();
	if (!b->new_cred) {
		mutex_unlock(&current->signal->cred_guard_mutex);
		return -ENOMEM;
	}
	check_unsafe_exec(b);
	int ret = security_bprm_creds_for_exec(b);
	file *f = ret ? (file *)ERR_PTR(ret) : do_open_execat(fd, name, flags);
	if (IS_ERR(f)) {
		ret = (int)PTR_ERR(f);
		goto out;
	}
	b->exec_file = f;
	if (b->fd_path && get_close_on_exec((unsigned int)fd))
		b->interp_flag_bits |= BPRM_PATH_INACCESSIBLE;
	ret = exec_binprm(b);
	if (!ret)
		return 0;
out:
	if ((b->flags & BPRM_PAST_NO_RETURN) && !fatal_signal_pending(current))
		force_sigsegv(SIGSEGV);
	return ret;
}

} // namespace

void would_dump(bprm *b, file *f)
{
	// stand-in(fs): the readability check for the dumpable mode and the
	// user-namespace move waits for the core-dump writer.
	(void)b;
	(void)f;
}

void set_binfmt(binfmt_handler *fmt)
{
	// stand-in(kernel/modules): the handler is recorded for the core-dump
	// writer; built-in handlers need no module pin.
	(void)fmt;
}

namespace {

// The address-space switch: the new mm becomes the task's, the old one is
// released.
int exec_mmap(mm_struct *mm)
{
	task_struct *tsk = current;
	mm_struct *old_mm = tsk->mm;
	exec_mm_release(tsk, old_mm);
	if (down_write_killable(&tsk->signal->exec_update_lock))
		return -EINTR;
	if (old_mm && down_read_killable(&old_mm->mmap_lock)) {
		up_write(&tsk->signal->exec_update_lock);
		return -EINTR;
	}
	{
		spin_lock_guard g(&tsk->alloc_lock);
		unsigned long flags;
		local_irq_save(flags);
		tsk->mm = mm;
		tsk->active_mm = mm;
		switch_mm_irqs_off(old_mm, mm, tsk);
		local_irq_restore(flags);
	}
	if (old_mm) {
		up_read(&old_mm->mmap_lock);
		mmput(old_mm);
	}
	return 0;
}

// Handlers go back to the default action; ignored signals stay ignored.
void reset_signal_handlers(task_struct *tsk)
{
	sighand *sh = tsk->sighand;
	if (!sh)
		return;
	spin_lock_irqsave_guard g(&sh->siglock);
	for (k_sigaction &ka : sh->action) {
		if (ka.handler != SIG_IGN)
			ka.handler = SIG_DFL;
		ka.flags = 0;
		ka.mask = 0;
	}
}

void exec_set_comm(task_struct *tsk, const char *name)
{
	spin_lock_guard g(&tsk->alloc_lock);
	memset(tsk->comm, 0, sizeof(tsk->comm));
	strscpy(tsk->comm, name, sizeof(tsk->comm));
}

} // namespace

char *__get_task_comm(char *buf, size_t buf_size, task_struct *tsk)
{
	spin_lock_guard g(&tsk->alloc_lock);
	strscpy(buf, tsk->comm, buf_size < sizeof(tsk->comm) ? buf_size : sizeof(tsk->comm));
	return buf;
}

namespace {

// The ids a set-user-id or set-group-id file gives: only where the mount
// allows set-id and the ids exist in the new credentials' namespace.
void bprm_fill_uid(bprm *b, file *f)
{
	cred *next = b->new_cred;
	if ((f->path.mnt->flags & MOUNT_NOSUID) || (file_inode(f)->sb->s_mount_flags & SB_NOSUID))
		return;
	// stand-in(kernel): no_new_privs keeps the ids as they are.
	inode *ino = file_inode(f);
	if (!(READ_ONCE(ino->i_mode) & (S_ISUID | S_ISGID)))
		return;
	umode_t mode;
	u32 uid, gid;
	{
		// Mode and owner together, as a concurrent chmod/chown leaves them.
		inode_lock(ino);
		mode = ino->i_mode;
		uid = ino->owner_uid;
		gid = ino->owner_gid;
		inode_unlock(ino);
	}
	if (inode_permission(f->path.mnt->idmap, ino, PERM_EXEC))
		return;
	if (!kuid_has_mapping(next->user_namespace, uid) || !kgid_has_mapping(next->user_namespace, gid))
		return;
	if (mode & S_ISUID) {
		b->personality_clear |= PER_CLEAR_ON_SETID;
		next->effective_uid = uid;
	}
	if ((mode & (S_ISGID | MODE_GROUP_EXEC)) == (S_ISGID | MODE_GROUP_EXEC)) {
		b->personality_clear |= PER_CLEAR_ON_SETID;
		next->effective_gid = gid;
	}
}

int bprm_creds_from_file(bprm *b)
{
	file *f = (b->flags & BPRM_CREDS_FROM_PASSED_FILE) ? b->passed_file : b->exec_file;
	bprm_fill_uid(b, f);
	return security_bprm_creds_from_file(b, f);
}

// Makes the caller the process's only thread. A caller that is not the
// leader waits for the leader to die, then takes over its process id,
// start times and places, and releases it.
int de_thread(task_struct *tsk)
{
	group_signal_state *sig = tsk->signal;
	sighand *sh = tsk->sighand;
	if (thread_group_empty(tsk))
		goto no_thread_group;
	spin_lock_irq(&sh->siglock);
	if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exec_task) {
		spin_unlock_irq(&sh->siglock);
		return -EAGAIN;
	}
	sig->group_exec_task = tsk;
	sig->notify_count = zap_other_threads(tsk);
	if (!thread_group_leader(tsk))
		sig->notify_count--;
	while (sig->notify_count) {
		__set_current_state(TASK_KILLABLE);
		spin_unlock_irq(&sh->siglock);
		schedule();
		if (__fatal_signal_pending(tsk))
			goto killed;
		spin_lock_irq(&sh->siglock);
	}
	spin_unlock_irq(&sh->siglock);

	if (!thread_group_leader(tsk)) {
		task_struct *leader = tsk->group_leader;
		// No cgroup migration may walk the group while its leader changes.
		cgroup_threadgroup_change_begin(tsk);
		for (;;) {
			write_lock_irq(&tasklist_lock);
			sig->notify_count = -1;
			if (leader->exit_state)
				break;
			__set_current_state(TASK_KILLABLE);
			write_unlock_irq(&tasklist_lock);
			schedule();
			if (__fatal_signal_pending(tsk)) {
				cgroup_threadgroup_change_end(tsk);
				goto killed;
			}
		}
		tsk->start_time = leader->start_time;
		tsk->start_boottime = leader->start_boottime;
		exchange_tids(tsk, leader);
		transfer_pid(leader, tsk, PIDTYPE_TGID);
		transfer_pid(leader, tsk, PIDTYPE_PGID);
		transfer_pid(leader, tsk, PIDTYPE_SID);
		list_replace(&leader->tasks, &tsk->tasks);
		list_replace(&leader->sibling, &tsk->sibling);
		INIT_LIST_HEAD(&leader->sibling);
		tsk->group_leader = tsk;
		leader->group_leader = tsk;
		tsk->exit_signal = SIGCHLD;
		leader->exit_signal = -1;
		leader->exit_state = EXIT_DEAD;
		if (unlikely(leader->ptrace))
			__wake_up_parent(leader, leader->parent);
		write_unlock_irq(&tasklist_lock);
		cgroup_threadgroup_change_end(tsk);
		release_task(leader);
	}
	sig->group_exec_task = nullptr;
	sig->notify_count = 0;
no_thread_group:
	tsk->exit_signal = SIGCHLD;
	return 0;
killed:
	read_lock(&tasklist_lock);
	sig->group_exec_task = nullptr;
	sig->notify_count = 0;
	read_unlock(&tasklist_lock);
	return -EAGAIN;
}

// A signal-action table shared with another process (CLONE_SIGHAND
// without CLONE_THREAD) is copied, so the reset below stays ours.
int unshare_sighand(task_struct *me)
{
	sighand *old = me->sighand;
	if (refcount_read(&old->count) == 1)
		return 0;
	sighand *fresh = (sighand *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
	if (!fresh)
		return -ENOMEM;
	refcount_set(&fresh->count, 1);
	init_waitqueue_head(&fresh->signalfd_wqh);
	spin_lock_init(&fresh->siglock);
	write_lock_irq(&tasklist_lock);
	spin_lock(&old->siglock);
	memcpy(fresh->action, old->action, sizeof(fresh->action));
	rcu_assign_pointer(me->sighand, fresh);
	spin_unlock(&old->siglock);
	write_unlock_irq(&tasklist_lock);
	__cleanup_sighand(old);
	return 0;
}

} // namespace

int begin_new_exec(bprm *b)
{
	task_struct *me = current;
	int err = bprm_creds_from_file(b);
	if (err)
		return err;
	b->flags |= BPRM_PAST_NO_RETURN;
	err = de_thread(me);
	if (err)
		return err;
	me->exit_signal = SIGCHLD;
	// POSIX timers do not survive an exec; interval timers do.
	exit_itimers(me);
	clear_fs_in_exec();
	// The descriptor table becomes private before close-on-exec acts on it.
	if (me->files && atomic_read(&me->files->users) > 1) {
		files_struct *copy = dup_fd(me->files, nullptr);
		if (IS_ERR(copy))
			return (int)PTR_ERR(copy);
		files_struct *old;
		{
			spin_lock_guard g(&me->alloc_lock);
			old = me->files;
			me->files = copy;
		}
		put_files_struct(old);
	}
	if (me->files)
		do_close_on_exec(me->files);
	// The execution already denies writers on the file, so this cannot
	// fail; from here the address space keeps them out.
	err = set_mm_exe_file(b->new_mm, b->exec_file);
	if (err)
		return err;
	would_dump(b, b->exec_file);
	if (b->flags & BPRM_PASS_EXEC_FD)
		would_dump(b, b->passed_file);
	acct_arg_size(b, 0);
	err = exec_mmap(b->new_mm);
	if (err)
		return err;
	b->new_mm = nullptr;
	// From here exec_update_lock is held for writing until setup_new_exec
	// (or the error exit below).
	err = unshare_sighand(me);
	if (err)
		goto out_unlock;
	me->flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC | PF_NOFREEZE | PF_NO_SETAFFINITY);
	// The new image starts without the old one's thread-local storage
	// entries, debug breakpoints and FPU state.
	flush_thread();
	me->personality &= ~b->personality_clear;
	if (b->flags & BPRM_SECURE_MODE) {
		me->pdeath_signal = 0;
		if (b->stack_limit[0] > SECURE_STACK_LIMIT)
			b->stack_limit[0] = SECURE_STACK_LIMIT;
	}
	me->sas_ss_sp = 0;
	me->sas_ss_size = 0;
	me->sas_ss_flags = 0;
	{
		const char *name;
		if (b->flags & BPRM_COMM_FROM_DENTRY) {
			name = (const char *)b->exec_file->path.dentry->name.name;
		} else {
			name = b->file_name;
			const char *slash = strrchr(name, '/');
			if (slash)
				name = slash + 1;
		}
		exec_set_comm(me, name);
	}
	me->self_exec_id++;
	reset_signal_handlers(me);
	security_bprm_committing_creds(b);
	commit_creds(b->new_cred);
	b->new_cred = nullptr;
	security_bprm_committed_creds(b);
	if (b->flags & BPRM_PASS_EXEC_FD) {
		int fd = get_unused_fd_flags(0);
		if (fd < 0) {
			err = fd;
			goto out_unlock;
		}
		fd_install((unsigned int)fd, b->passed_file);
		b->exec_fd = fd;
		b->passed_file = nullptr;
	}
	return 0;
out_unlock:
	up_write(&me->signal->exec_update_lock);
	if (!b->new_cred)
		mutex_unlock(&me->signal->cred_guard_mutex);
	return err;
}

void setup_new_exec(bprm *b)
{
	mm_struct *mm = current->mm;
	arch_pick_mmap_layout(mm, b->stack_limit[0]);
	arch_setup_new_exec();
	mm->user_top = EXEC_STACK_TOP;
	up_write(&current->signal->exec_update_lock);
	mutex_unlock(&current->signal->cred_guard_mutex);
}

namespace {

// Moves the stack region and its contents down by shift (whole pages): the
// region grows down over the new range, the page-table entries go shift
// lower, and the part above the new end is zapped and cut off. Called
// with the mm's lock held for writing.
int shift_arg_pages(bprm *b, unsigned long shift)
{
	vm_area_struct *vma = b->stack_area;
	mm_struct *mm = vma->owner_mm;
	const unsigned long old_start = vma->region_start, old_end = vma->region_end;
	const unsigned long new_start = old_start - shift, new_end = old_end - shift;
	if (new_start >= new_end)
		return -EFAULT;
	// No other region may lie in the way.
	if (find_vma(mm, new_start) != vma)
		return -EFAULT;
	if (vma_expand(mm, vma, new_start, old_end, vma->page_offset, nullptr))
		return -ENOMEM;
	// Lowest first, so an overlapping move never overwrites an entry not
	// yet moved.
	if (move_page_tables(vma, old_start, vma, new_start, old_end - old_start, true) != old_end - old_start)
		return -ENOMEM;
	lru_add_drain_local();
	// The part above the new end goes; the region keeps its size, so its
	// accounting stays as it was.
	zap_page_range_single(vma, new_end, old_end - new_end);
	if (vma_shrink(mm, vma, new_start, new_end, vma->page_offset))
		return -ENOMEM;
	// The page tables above the new end go too, unless the next region
	// shares them: no region would free them at exit.
	vm_area_struct *next = vma_next_of(mm, vma);
	tlb_gather tlb;
	tlb_gather_mmu(&tlb, mm);
	free_pgd_range(&tlb, new_end, old_end, new_end, next ? next->region_start : 0);
	tlb_finish_mmu(&tlb);
	return 0;
}

} // namespace

int setup_arg_pages(bprm *b, unsigned long stack_top, int executable_stack)
{
	mm_struct *mm = current->mm;
	vm_area_struct *vma = b->stack_area;
	stack_top = PAGE_ALIGN(arch_align_stack(stack_top));
	if (stack_top < mmap_min_addr || vma->region_end - vma->region_start >= stack_top - mmap_min_addr)
		return -ENOMEM;
	unsigned long shift = vma->region_end - stack_top;
	b->arg_pos -= shift;
	b->exec_pos -= shift;
	if (b->loader_pos)
		b->loader_pos -= shift;
	mm->args_start = b->arg_pos;
	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	unsigned long flags = REGION_READ | REGION_WRITE | REGION_MAY_READ | REGION_MAY_WRITE | REGION_MAY_EXEC |
			      REGION_GROWS_DOWN | REGION_ACCOUNTED;
	if (executable_stack == EXSTACK_ENABLE_X)
		flags |= REGION_EXEC;
	else if (executable_stack == EXSTACK_DISABLE_X)
		flags &= ~REGION_EXEC;
	flags |= mm->default_region_flags;
	// The incomplete-set-up mark keeps the stack from merging with a
	// neighbour while it still moves.
	{
		tlb_gather tlb;
		tlb_gather_mmu(&tlb, mm);
		vm_area_struct *prev = vma_prev_of(mm, vma);
		int err = mprotect_fixup(&tlb, vma, &prev, vma->region_start, vma->region_end,
					 flags | REGION_STACK_INCOMPLETE_SETUP);
		tlb_finish_mmu(&tlb);
		if (err) {
			up_write(&mm->mmap_lock);
			return err;
		}
		vma = prev;
		b->stack_area = vma;
	}
	if (flags & REGION_EXEC)
		pr_warn_once("process '%s' started with executable stack\n", b->interp_name);
	if (shift) {
		int err = shift_arg_pages(b, shift);
		if (err) {
			up_write(&mm->mmap_lock);
			return err;
		}
		vma = b->stack_area;
	}
	vma->region_flags &= ~REGION_STACK_INCOMPLETE_SETUP;
	vma_set_page_prot(vma);
	mm->stack_start = b->arg_pos;
	unsigned long rlim_stack = b->stack_limit[0] & PAGE_MASK;
	unsigned long size = vma->region_end - vma->region_start;
	unsigned long stack_base;
	if (size + STACK_GUARD_EXTRA > rlim_stack)
		stack_base = vma->region_end - rlim_stack;
	else
		stack_base = vma->region_start - STACK_GUARD_EXTRA;
	mm->stack_start = b->arg_pos;
	int ret = 0;
	if (stack_base < vma->region_start && expand_stack_locked(vma, stack_base))
		ret = -EFAULT;
	up_write(&mm->mmap_lock);
	return ret;
}

void finalize_exec(bprm *b)
{
	spin_lock_guard g(&current->group_leader->alloc_lock);
	current->signal->rlim[RLIMIT_STACK].rlim_cur = b->stack_limit[0];
}

int remove_arg_zero(bprm *b)
{
	if (!b->arg_count)
		return 0;
	for (;;) {
		page *p = get_arg_page(b, b->arg_pos, 0);
		if (!p)
			return -EFAULT;
		const char *kaddr = (const char *)kmap_local_page(p);
		unsigned long offset = b->arg_pos & ~PAGE_MASK;
		bool found = false;
		for (; offset < PAGE_SIZE; offset++, b->arg_pos++) {
			if (!kaddr[offset]) {
				found = true;
				break;
			}
		}
		kunmap_local(kaddr);
		folio_put(page_folio(p));
		if (found)
			break;
	}
	b->arg_pos++;
	b->arg_count--;
	return 0;
}

int bprm_change_interp(const char *interp, bprm *b)
{
	if (b->interp_name != b->file_name)
		kfree(b->interp_name);
	b->interp_name = kasprintf(GFP_KERNEL, "%s", interp);
	return b->interp_name ? 0 : -ENOMEM;
}

file *open_exec(const char *name)
{
	path_name *fn = getname_kernel(name);
	if (IS_ERR(fn))
		return (file *)fn;
	file *f = do_open_execat(AT_FDCWD_MARKER, fn, 0);
	putname(fn);
	return f;
}

namespace {

// Counts the two arrays and pushes the name, the environment and the
// arguments onto the new stack, argument 0 lowest. A program started
// without arguments gets one empty one; the kernel must pass some.
int bprm_push_strings(bprm *b, arg_array argv, arg_array envp)
{
	int ret = count_args(argv, 0x7fffffff);
	if (ret < 0)
		return ret;
	if (ret == 0) {
		if (WARN_ON_ONCE(argv.is_kernel))
			return -EINVAL;
		pr_warn_once("process '%s' launched '%s' with NULL argv: empty string added\n", current->comm,
			     b->file_name);
	}
	b->arg_count = ret;
	ret = count_args(envp, 0x7fffffff);
	if (ret < 0)
		return ret;
	b->env_count = ret;
	ret = bprm_stack_limits(b);
	if (ret < 0)
		return ret;
	ret = copy_string_kernel(b->file_name, b);
	if (ret < 0)
		return ret;
	b->exec_pos = b->arg_pos;
	if (argv.is_kernel) {
		ret = copy_strings_kernel(b->env_count, envp.kernel, b);
		if (!ret)
			ret = copy_strings_kernel(b->arg_count, argv.kernel, b);
	} else {
		ret = copy_strings(b->env_count, envp, b);
		if (!ret)
			ret = copy_strings(b->arg_count, argv, b);
	}
	if (ret < 0)
		return ret;
	if (b->arg_count == 0) {
		ret = copy_string_kernel("", b);
		if (ret < 0)
			return ret;
		b->arg_count = 1;
	}
	return 0;
}

int do_execveat_common(int fd, path_name *name, arg_array argv, arg_array envp, int flags)
{
	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	bprm *b = alloc_bprm(fd, name);
	int ret;
	if (IS_ERR(b)) {
		ret = (int)PTR_ERR(b);
		goto out_name;
	}
	ret = bprm_push_strings(b, argv, envp);
	if (ret < 0)
		goto out;
	ret = bprm_execve(b, fd, name, flags);
out:
	free_bprm(b);
out_name:
	putname(name);
	return ret;
}

} // namespace

int kernel_execve(const char *kernel_filename, const char *const *argv, const char *const *envp)
{
	if (WARN_ON_ONCE(current->flags & PF_KTHREAD))
		return -EINVAL;
	path_name *name = getname_kernel(kernel_filename);
	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	arg_array a{true, {}}, e{true, {}};
	a.kernel = argv;
	e.kernel = envp;
	bprm *b = alloc_bprm(AT_FDCWD_MARKER, name);
	int ret;
	if (IS_ERR(b)) {
		ret = (int)PTR_ERR(b);
		goto out_name;
	}
	ret = bprm_push_strings(b, a, e);
	if (ret < 0)
		goto out;
	ret = bprm_execve(b, AT_FDCWD_MARKER, name, 0);
out:
	free_bprm(b);
out_name:
	putname(name);
	return ret;
}

long __ia32_sys_execve(entry_register_frame *regs)
{
	arg_array a{false, {}}, e{false, {}};
	a.user = (const char __user *const __user *)regs->cx;
	e.user = (const char __user *const __user *)regs->dx;
	return do_execveat_common(AT_FDCWD_MARKER, getname((const char __user *)regs->bx), a, e, 0);
}

long __ia32_sys_execveat(entry_register_frame *regs)
{
	arg_array a{false, {}}, e{false, {}};
	a.user = (const char __user *const __user *)regs->dx;
	e.user = (const char __user *const __user *)regs->si;
	int flags = (int)regs->di;
	return do_execveat_common((int)regs->bx, getname_uflags((const char __user *)regs->cx, flags), a, e, flags);
}
