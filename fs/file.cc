// Descriptor tables: finding the lowest free descriptor, growing tables by
// replacement, installing, duplicating and closing descriptors, and the
// light lookups of the system calls.
#include <omvek/bitmap.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fdtable.h>
#include <omvek/file.h>
#include <omvek/gfp.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/sched/signal.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <asm/ptrace.h>

unsigned int sysctl_nr_open = NR_OPEN_DEFAULT_MAX;

files_struct init_files = {
	.users = ATOMIC_INIT(1),
	.resize_busy = false,
	.resize_waiters = {.lock = {}, .head = {&init_files.resize_waiters.head,
						&init_files.resize_waiters.head}},
	.table = &init_files.embedded_table,
	.embedded_table = {
		.capacity = NR_OPEN_DEFAULT,
		.slots = init_files.embedded_slots,
		.cloexec_bits = init_files.embedded_cloexec,
		.open_bits = init_files.embedded_open,
		.full_word_bits = init_files.embedded_full,
		.rcu = {},
	},
	.table_lock = {},
	.next_free_hint = 0,
	.embedded_cloexec = {},
	.embedded_open = {},
	.embedded_full = {},
	.embedded_slots = {},
};

files_struct *current_files(void) { return READ_ONCE(current->files); }

files_struct *set_current_files(files_struct *files)
{
	spin_lock_guard g(&current->alloc_lock);
	files_struct *old = current->files;
	WRITE_ONCE(current->files, files);
	return old;
}

void exit_files(task_struct *tsk)
{
	files_struct *files = tsk->files;
	if (!files)
		return;
	{
		spin_lock_guard g(&tsk->alloc_lock);
		tsk->files = nullptr;
	}
	put_files_struct(files);
}

unsigned long rlimit_nofile(void) { return task_rlimit(current, RLIMIT_NOFILE); }

// ---- Tables ----

static unsigned int full_words(unsigned int capacity)
{
	return DIV_ROUND_UP(capacity / BITS_PER_LONG, BITS_PER_LONG);
}

static void free_fdtable(fdtable *fdt)
{
	kvfree(fdt->slots);
	kvfree(fdt->open_bits);
	kfree(fdt);
}

static void free_fdtable_rcu(rcu_head *rcu)
{
	free_fdtable(container_of(rcu, fdtable, rcu));
}

// A table for at least n descriptors: the next power of two, cut down to
// what nr_open allows.
static fdtable *alloc_fdtable(unsigned int n)
{
	unsigned int max = READ_ONCE(sysctl_nr_open);
	unsigned long nr = roundup_pow_of_two(max(n, NR_OPEN_DEFAULT));

	if (nr > max) {
		nr = max & ~(BITS_PER_LONG - 1);
		if (nr < n)
			return (fdtable *)ERR_PTR(-EMFILE);
	}
	if (nr > FDTABLE_MAX_SLOTS)
		return (fdtable *)ERR_PTR(-EMFILE);

	fdtable *fdt = (fdtable *)kmalloc(sizeof(*fdt), GFP_KERNEL_ACCOUNT);
	if (!fdt)
		return (fdtable *)ERR_PTR(-ENOMEM);
	fdt->capacity = nr;
	fdt->slots = (file **)kvmalloc(nr * sizeof(file *), GFP_KERNEL_ACCOUNT);
	// open_bits, cloexec_bits and full_word_bits in one block of at least
	// 128 bytes.
	size_t bits_bytes = 2 * nr / 8 + full_words(nr) * sizeof(unsigned long);
	unsigned long *bits = (unsigned long *)kvmalloc(max(bits_bytes, (size_t)128),
							GFP_KERNEL_ACCOUNT);
	if (!fdt->slots || !bits) {
		kvfree(fdt->slots);
		kvfree(bits);
		kfree(fdt);
		return (fdtable *)ERR_PTR(-ENOMEM);
	}
	fdt->open_bits = bits;
	fdt->cloexec_bits = bits + nr / BITS_PER_LONG;
	fdt->full_word_bits = bits + 2 * nr / BITS_PER_LONG;
	return fdt;
}

// Copies the first `words` words of the open and close-on-exec bitmaps
// into nfdt, derives their full bits and clears the rest.
static void copy_fd_bitmaps(fdtable *nfdt, const fdtable *ofdt, unsigned int words)
{
	unsigned int nwords = nfdt->capacity / BITS_PER_LONG;
	size_t cpy = words * sizeof(unsigned long);
	size_t set = (nwords - words) * sizeof(unsigned long);

	memcpy(nfdt->open_bits, ofdt->open_bits, cpy);
	memset(nfdt->open_bits + words, 0, set);
	memcpy(nfdt->cloexec_bits, ofdt->cloexec_bits, cpy);
	memset(nfdt->cloexec_bits + words, 0, set);
	memset(nfdt->full_word_bits, 0, full_words(nfdt->capacity) * sizeof(unsigned long));
	for (unsigned int i = 0; i < words; i++)
		if (test_bit(i, ofdt->full_word_bits))
			__set_bit(i, nfdt->full_word_bits);
}

static void copy_fdtable(fdtable *nfdt, const fdtable *ofdt)
{
	unsigned int n = ofdt->capacity;

	memcpy(nfdt->slots, ofdt->slots, n * sizeof(file *));
	memset(nfdt->slots + n, 0, (nfdt->capacity - n) * sizeof(file *));
	copy_fd_bitmaps(nfdt, ofdt, n / BITS_PER_LONG);
}

// Waiters for a table replacement sleep uninterruptibly until it is done.
static void wait_for_resize(files_struct *files)
{
	wait_event(files->resize_waiters, !READ_ONCE(files->resize_busy));
}

static void wake_resize_waiters(files_struct *files)
{
	wake_up_all(&files->resize_waiters);
}

int expand_files(files_struct *files, unsigned int nr)
{
	int expanded = 0;

	for (;;) {
		fdtable *cur = files->table;
		if (nr < cur->capacity)
			return expanded;
		if (nr >= READ_ONCE(sysctl_nr_open))
			return -EMFILE;
		if (!files->resize_busy)
			break;
		spin_unlock(&files->table_lock);
		wait_for_resize(files);
		spin_lock(&files->table_lock);
		expanded = 1;
	}

	files->resize_busy = true;
	spin_unlock(&files->table_lock);
	fdtable *nfdt = alloc_fdtable(nr + 1);
	// Lock-free installs that saw resize_busy clear must have finished
	// before the slots are copied.
	if (atomic_read(&files->users) > 1)
		synchronize_rcu();
	spin_lock(&files->table_lock);

	if (IS_ERR(nfdt)) {
		files->resize_busy = false;
		wake_resize_waiters(files);
		return PTR_ERR(nfdt);
	}
	fdtable *cur = files->table;
	copy_fdtable(nfdt, cur);
	rcu_assign_pointer(files->table, nfdt);
	if (cur != &files->embedded_table)
		call_rcu(&cur->rcu, free_fdtable_rcu);
	files->resize_busy = false;
	wake_resize_waiters(files);
	return 1;
}

// ---- Bits ----

static void __set_open_fd(unsigned int fd, fdtable *fdt)
{
	__set_bit(fd, fdt->open_bits);
	fd /= BITS_PER_LONG;
	if (!~fdt->open_bits[fd])
		__set_bit(fd, fdt->full_word_bits);
}

static void __clear_open_fd(unsigned int fd, fdtable *fdt)
{
	__clear_bit(fd, fdt->open_bits);
	__clear_bit(fd / BITS_PER_LONG, fdt->full_word_bits);
}

static void __set_cloexec(unsigned int fd, fdtable *fdt, bool set)
{
	if (set)
		__set_bit(fd, fdt->cloexec_bits);
	else
		__clear_bit(fd, fdt->cloexec_bits);
}

// Gives fd back; table_lock held.
static void __put_unused_fd(files_struct *files, unsigned int fd)
{
	__clear_open_fd(fd, files->table);
	if (fd < files->next_free_hint)
		files->next_free_hint = fd;
}

// The first free descriptor at or after start, skipping full words; the
// capacity when there is none.
static unsigned int find_next_fd(const fdtable *fdt, unsigned int start)
{
	unsigned int maxfd = fdt->capacity;
	unsigned int word = find_next_zero_bit(fdt->full_word_bits, maxfd / BITS_PER_LONG,
					       start / BITS_PER_LONG);
	unsigned int first = word * BITS_PER_LONG;

	if (first >= maxfd)
		return maxfd;
	if (first > start)
		start = first;
	return find_next_zero_bit(fdt->open_bits, maxfd, start);
}

// ---- Reserving and installing ----

static int files_alloc_fd(files_struct *files, unsigned int start, unsigned int end,
			  unsigned int flags)
{
	int error;
	unsigned int fd;
	fdtable *fdt;

	spin_lock(&files->table_lock);
	for (;;) {
		fdt = files->table;
		fd = max(start, files->next_free_hint);
		if (fd < fdt->capacity)
			fd = find_next_fd(fdt, fd);
		error = -EMFILE;
		if (fd >= end)
			goto out;
		error = expand_files(files, fd);
		if (error < 0)
			goto out;
		if (!error)
			break;
	}
	if (start <= files->next_free_hint)
		files->next_free_hint = fd + 1;
	__set_open_fd(fd, fdt);
	__set_cloexec(fd, fdt, flags & O_CLOEXEC);
	if (fdt->slots[fd]) {
		pr_warn("alloc_fd: slot %d not NULL!\n", fd);
		rcu_assign_pointer(fdt->slots[fd], (file *)nullptr);
	}
	error = fd;
out:
	spin_unlock(&files->table_lock);
	return error;
}

int alloc_fd(unsigned int start, unsigned int end, unsigned int flags)
{
	return files_alloc_fd(current_files(), start, end, flags);
}

int __get_unused_fd_flags(unsigned int flags, unsigned long nofile)
{
	return alloc_fd(0, nofile, flags);
}

int get_unused_fd_flags(unsigned int flags)
{
	return __get_unused_fd_flags(flags, rlimit_nofile());
}

void put_unused_fd(unsigned int fd)
{
	files_struct *files = current_files();
	spin_lock_guard g(&files->table_lock);
	__put_unused_fd(files, fd);
}

void fd_install(unsigned int fd, file *f)
{
	files_struct *files = current_files();

	if (unlikely(READ_ONCE(files->resize_busy))) {
		spin_lock_guard g(&files->table_lock);
		fdtable *fdt = files->table;
		WARN_ON(fdt->slots[fd]);
		rcu_assign_pointer(fdt->slots[fd], f);
		return;
	}
	// Pairs with the grace period the resizer waits for.
	smp_rmb();
	fdtable *fdt = rcu_dereference_raw(files->table);
	WARN_ON(fdt->slots[fd]);
	rcu_assign_pointer(fdt->slots[fd], f);
}

// ---- Lookup ----

file *files_fget(files_struct *files, unsigned int fd, unsigned int refused_mode)
{
	rcu_read_lock();
	for (;;) {
		fdtable *fdt = rcu_dereference_raw(files->table);
		if (fd >= fdt->capacity)
			break;
		file **slot = &fdt->slots[fd_index_nospec(fd, fdt->capacity)];
		file *f = rcu_dereference_raw(*slot);
		if (!f || (f->mode_bits & refused_mode))
			break;
		// A zero count: the file is on its way out of this slot.
		if (!get_file_rcu(f))
			continue;
		if (f != rcu_dereference_raw(*slot) || fdt != rcu_dereference_raw(files->table)) {
			fput(f);
			continue;
		}
		rcu_read_unlock();
		return f;
	}
	rcu_read_unlock();
	return nullptr;
}

file *fget(unsigned int fd) { return files_fget(current_files(), fd, FILE_MODE_PATH); }
file *fget_raw(unsigned int fd) { return files_fget(current_files(), fd, 0); }

// A table used by one task only cannot lose fd under us: no reference is
// needed.
static fd_ref __fget_light(unsigned int fd, unsigned int refused_mode)
{
	files_struct *files = current_files();

	if (likely(atomic_read(&files->users) == 1)) {
		file *f = files_lookup_fd_raw(files, fd);
		if (!f || (f->mode_bits & refused_mode))
			return fd_ref{0};
		return fd_ref{(unsigned long)f};
	}
	file *f = files_fget(files, fd, refused_mode);
	return f ? fd_ref{(unsigned long)f | FDPUT_FPUT} : fd_ref{0};
}

fd_ref __fdget(unsigned int fd) { return __fget_light(fd, FILE_MODE_PATH); }
fd_ref __fdget_raw(unsigned int fd) { return __fget_light(fd, 0); }

fd_ref __fdget_pos(unsigned int fd)
{
	fd_ref ref = __fdget(fd);
	file *f = fd_file(ref);

	if (f && (f->mode_bits & FILE_MODE_ATOMIC_POS) &&
	    (file_count(f) > 1 || (f->ops && f->ops->iterate_shared))) {
		ref.word |= FDPUT_POS_UNLOCK;
		mutex_lock(&f->f_pos_lock);
	}
	return ref;
}

void __f_unlock_pos(file *f)
{
	mutex_unlock(&f->f_pos_lock);
}

file *files_lookup_next_fd_rcu(files_struct *files, unsigned int *fd)
{
	fdtable *fdt = rcu_dereference_raw(files->table);
	for (unsigned int i = *fd; i < fdt->capacity; i++) {
		file *f = rcu_dereference_raw(fdt->slots[i]);
		if (f) {
			*fd = i;
			return f;
		}
	}
	*fd = fdt->capacity;
	return nullptr;
}

// ---- Closing ----

file *pick_file(files_struct *files, unsigned int fd)
{
	fdtable *fdt = files->table;
	if (fd >= fdt->capacity)
		return nullptr;
	fd = fd_index_nospec(fd, fdt->capacity);
	file *f = fdt->slots[fd];
	if (f) {
		rcu_assign_pointer(fdt->slots[fd], (file *)nullptr);
		__put_unused_fd(files, fd);
	}
	return f;
}

int close_fd(unsigned int fd)
{
	files_struct *files = current_files();
	file *f;
	{
		spin_lock_guard g(&files->table_lock);
		f = pick_file(files, fd);
	}
	if (!f)
		return -EBADF;
	return filp_close(f, files);
}

file *close_fd_get_file(unsigned int fd)
{
	files_struct *files = current_files();
	spin_lock_guard g(&files->table_lock);
	return pick_file(files, fd);
}

bool get_close_on_exec(unsigned int fd)
{
	rcu_read_lock();
	fdtable *fdt = rcu_dereference_raw(current_files()->table);
	bool res = fd < fdt->capacity && test_bit(fd, fdt->cloexec_bits);
	rcu_read_unlock();
	return res;
}

void set_close_on_exec(unsigned int fd, bool flag)
{
	files_struct *files = current_files();
	spin_lock_guard g(&files->table_lock);
	fdtable *fdt = files->table;
	if (fd < fdt->capacity && test_bit(fd, fdt->cloexec_bits) != flag)
		__set_cloexec(fd, fdt, flag);
}

void do_close_on_exec(files_struct *files)
{
	spin_lock(&files->table_lock);
	for (unsigned int i = 0;; i++) {
		fdtable *fdt = files->table;
		unsigned int fd = i * BITS_PER_LONG;
		if (fd >= fdt->capacity)
			break;
		unsigned long set = fdt->cloexec_bits[i];
		if (!set)
			continue;
		fdt->cloexec_bits[i] = 0;
		for (; set; fd++, set >>= 1) {
			if (!(set & 1))
				continue;
			file *f = fdt->slots[fd];
			if (!f)
				continue;
			rcu_assign_pointer(fdt->slots[fd], (file *)nullptr);
			__put_unused_fd(files, fd);
			spin_unlock(&files->table_lock);
			filp_close(f, files);
			cond_resched();
			spin_lock(&files->table_lock);
		}
	}
	spin_unlock(&files->table_lock);
}

int iterate_fd(files_struct *files, unsigned int first,
	       int (*fn)(const void *cookie, file *f, unsigned int fd), const void *cookie)
{
	int res = 0;

	if (!files)
		return 0;
	spin_lock_guard g(&files->table_lock);
	for (fdtable *fdt = files->table; first < fdt->capacity; first++) {
		file *f = fdt->slots[first];
		if (f && (res = fn(cookie, f, first)) != 0)
			break;
	}
	return res;
}

// ---- Copying and dropping tables ----

// How many slots a copy of fdt needs: up to the highest allocated
// descriptor (below a closing range that covers it), padded to 32.
static unsigned int sane_fdtable_size(const fdtable *fdt, const unsigned int *range)
{
	unsigned int last = find_last_bit(fdt->open_bits, fdt->capacity);

	if (last == fdt->capacity)
		return NR_OPEN_DEFAULT;
	if (range && range[0] <= last && last <= range[1]) {
		last = find_last_bit(fdt->open_bits, range[0]);
		if (last == range[0])
			return NR_OPEN_DEFAULT;
	}
	return ALIGN(last + 1, BITS_PER_LONG);
}

files_struct *dup_fd(files_struct *old, const unsigned int *range)
{
	files_struct *newf = (files_struct *)kmem_cache_alloc(files_cachep, GFP_KERNEL);
	if (!newf)
		return (files_struct *)ERR_PTR(-ENOMEM);

	atomic_set(&newf->users, 1);
	newf->resize_busy = false;
	spin_lock_init(&newf->resize_waiters.lock);
	INIT_LIST_HEAD(&newf->resize_waiters.head);
	spin_lock_init(&newf->table_lock);
	newf->next_free_hint = 0;
	fdtable *nfdt = &newf->embedded_table;
	nfdt->capacity = NR_OPEN_DEFAULT;
	nfdt->slots = newf->embedded_slots;
	nfdt->cloexec_bits = newf->embedded_cloexec;
	nfdt->open_bits = newf->embedded_open;
	nfdt->full_word_bits = newf->embedded_full;

	spin_lock(&old->table_lock);
	fdtable *ofdt = old->table;
	unsigned int count = sane_fdtable_size(ofdt, range);
	while (unlikely(count > nfdt->capacity)) {
		spin_unlock(&old->table_lock);
		if (nfdt != &newf->embedded_table)
			free_fdtable(nfdt);
		nfdt = alloc_fdtable(count);
		if (IS_ERR(nfdt)) {
			int err = PTR_ERR(nfdt);
			kmem_cache_free(files_cachep, newf);
			return (files_struct *)ERR_PTR(err);
		}
		spin_lock(&old->table_lock);
		ofdt = old->table;
		count = sane_fdtable_size(ofdt, range);
	}

	copy_fd_bitmaps(nfdt, ofdt, count / BITS_PER_LONG);
	for (unsigned int fd = 0; fd < count; fd++) {
		file *f = ofdt->slots[fd];
		if (f)
			get_file(f);
		else
			// Reserved by an open that has not installed it yet: the
			// copy does not inherit the reservation.
			__clear_open_fd(fd, nfdt);
		nfdt->slots[fd] = f;
	}
	spin_unlock(&old->table_lock);
	memset(nfdt->slots + count, 0, (nfdt->capacity - count) * sizeof(file *));
	rcu_assign_pointer(newf->table, nfdt);
	return newf;
}

// Closes every installed file, in ascending order; the last user only.
static void close_files(files_struct *files)
{
	fdtable *fdt = rcu_dereference_raw(files->table);
	for (unsigned int fd = 0; fd < fdt->capacity; fd++) {
		if (!test_bit(fd, fdt->open_bits))
			continue;
		file *f = xchg(&fdt->slots[fd], (file *)nullptr);
		if (f) {
			filp_close(f, files);
			cond_resched();
		}
	}
}

void put_files_struct(files_struct *files)
{
	if (!atomic_dec_and_test(&files->users))
		return;
	close_files(files);
	fdtable *fdt = rcu_dereference_raw(files->table);
	if (fdt != &files->embedded_table)
		free_fdtable(fdt);
	kmem_cache_free(files_cachep, files);
}

// ---- The dup family and close_range ----

// Installs a new reference to f at fd, closing what was there. table_lock
// held; released before return.
static int do_dup2(files_struct *files, file *f, unsigned int fd, unsigned int flags)
{
	fdtable *fdt = files->table;
	fd = fd_index_nospec(fd, fdt->capacity);
	file *tofree = fdt->slots[fd];

	// Reserved by an open in flight: the slot is not ours to take.
	if (!tofree && fd_is_open(fd, fdt)) {
		spin_unlock(&files->table_lock);
		return -EBUSY;
	}
	get_file(f);
	rcu_assign_pointer(fdt->slots[fd], f);
	__set_open_fd(fd, fdt);
	__set_cloexec(fd, fdt, flags & O_CLOEXEC);
	spin_unlock(&files->table_lock);
	if (tofree)
		filp_close(tofree, files);
	return fd;
}

int f_dupfd(unsigned int from, file *f, unsigned int flags)
{
	unsigned long nofile = rlimit_nofile();
	if (from >= nofile)
		return -EINVAL;
	int fd = alloc_fd(from, nofile, flags);
	if (fd >= 0)
		fd_install(fd, get_file(f));
	return fd;
}

int replace_fd(unsigned int fd, file *f, unsigned int flags)
{
	files_struct *files = current_files();

	if (!f)
		return close_fd(fd);
	if (fd >= rlimit_nofile())
		return -EBADF;
	spin_lock(&files->table_lock);
	int err = expand_files(files, fd);
	if (err < 0) {
		spin_unlock(&files->table_lock);
		return err;
	}
	return do_dup2(files, f, fd, flags);
}

int ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags)
{
	files_struct *files = current_files();

	if ((flags & ~(int)O_CLOEXEC) != 0)
		return -EINVAL;
	if (unlikely(oldfd == newfd))
		return -EINVAL;
	if (newfd >= rlimit_nofile())
		return -EBADF;

	spin_lock(&files->table_lock);
	int err = expand_files(files, newfd);
	file *f = files_lookup_fd_raw(files, oldfd);
	if (!f || err == -EMFILE)
		err = -EBADF;
	else if (err >= 0)
		return do_dup2(files, f, newfd, flags);
	spin_unlock(&files->table_lock);
	return err;
}

int ksys_dup2(unsigned int oldfd, unsigned int newfd)
{
	if (unlikely(newfd == oldfd)) {
		rcu_read_lock();
		bool open = files_lookup_fd_raw(current_files(), oldfd) != nullptr;
		rcu_read_unlock();
		return open ? (int)newfd : -EBADF;
	}
	return ksys_dup3(oldfd, newfd, 0);
}

int ksys_dup(unsigned int fildes)
{
	file *f = fget_raw(fildes);
	if (!f)
		return -EBADF;
	int ret = get_unused_fd_flags(0);
	if (ret >= 0)
		fd_install(ret, f);
	else
		fput(f);
	return ret;
}

// stand-in(net): a received socket file is adopted by the receiving task's
// control group (__receive_sock) once sockets exist; other files need
// nothing. Writing the number to a user pointer comes with user copies.
int receive_fd(file *f, unsigned int flags)
{
	int fd = get_unused_fd_flags(flags);
	if (fd >= 0)
		fd_install(fd, get_file(f));
	return fd;
}

int receive_fd_replace(unsigned int fd, file *f, unsigned int flags)
{
	int err = replace_fd(fd, f, flags);
	return err < 0 ? err : (int)fd;
}

static void range_cloexec(files_struct *files, unsigned int fd, unsigned int max_fd)
{
	spin_lock_guard g(&files->table_lock);
	fdtable *fdt = files->table;
	max_fd = min(max_fd, fdt->capacity - 1);
	if (fd <= max_fd)
		bitmap_set(fdt->cloexec_bits, fd, max_fd - fd + 1);
}

static void range_close(files_struct *files, unsigned int fd, unsigned int max_fd)
{
	spin_lock(&files->table_lock);
	max_fd = min(max_fd, files->table->capacity - 1);
	for (; fd <= max_fd; fd++) {
		file *f = pick_file(files, fd);
		if (f) {
			spin_unlock(&files->table_lock);
			filp_close(f, files);
			cond_resched();
			spin_lock(&files->table_lock);
		}
	}
	spin_unlock(&files->table_lock);
}

int __close_range(unsigned int fd, unsigned int max_fd, unsigned int flags)
{
	files_struct *cur = current_files();
	files_struct *fds = nullptr;

	if (flags & ~(CLOSE_RANGE_UNSHARE | CLOSE_RANGE_CLOEXEC))
		return -EINVAL;
	if (fd > max_fd)
		return -EINVAL;

	if ((flags & CLOSE_RANGE_UNSHARE) && atomic_read(&cur->users) > 1) {
		const unsigned int range[2] = {fd, max_fd};
		// The copy leaves out what is about to be closed, unless the
		// descriptors are only marked.
		fds = dup_fd(cur, (flags & CLOSE_RANGE_CLOEXEC) ? nullptr : range);
		if (IS_ERR(fds))
			return PTR_ERR(fds);
	}
	files_struct *target = fds ? fds : cur;
	if (flags & CLOSE_RANGE_CLOEXEC)
		range_cloexec(target, fd, max_fd);
	else
		range_close(target, fd, max_fd);
	if (fds) {
		set_current_files(fds);
		put_files_struct(cur);
	}
	return 0;
}

// ---- The dup rows ----

long __ia32_sys_dup(entry_register_frame *regs)
{
	return ksys_dup((unsigned int)regs->bx);
}

long __ia32_sys_dup2(entry_register_frame *regs)
{
	return ksys_dup2((unsigned int)regs->bx, (unsigned int)regs->cx);
}

long __ia32_sys_dup3(entry_register_frame *regs)
{
	return ksys_dup3((unsigned int)regs->bx, (unsigned int)regs->cx, (int)regs->dx);
}
