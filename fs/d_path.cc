// Turning paths and entries back into names. Names are built backwards
// from the end of the caller's buffer, without allocating and, unless a
// rename or a mount change races the reader, without taking a lock.
#include "mount.h"
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs_struct.h>
#include <omvek/namei.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>

namespace {

// A build position: text grows towards buf; len < 0 means overflow.
struct prepend_buffer {
	char *buf;
	int len;
};

char *extract_string(prepend_buffer *p)
{
	if (likely(p->len >= 0))
		return p->buf;
	return (char *)ERR_PTR(-ENAMETOOLONG);
}

bool prepend_char(prepend_buffer *p, char c)
{
	if (likely(p->len > 0)) {
		p->len--;
		*--p->buf = c;
		return true;
	}
	p->len = -1;
	return false;
}

// When the text does not fit its tail goes to the start of the buffer, so
// that a caller printing the partial result sees the innermost part.
bool prepend(prepend_buffer *p, const char *str, int namelen)
{
	if (p->len < 0)
		return false;
	if (namelen > p->len) {
		memcpy(p->buf - p->len, str + namelen - p->len, p->len);
		p->buf -= p->len;
		p->len = -1;
		return false;
	}
	p->len -= namelen;
	p->buf -= namelen;
	memcpy(p->buf, str, namelen);
	return true;
}

// The name is read once: pointer with acquire ordering, then length. A
// racing rename is caught by the rename sequence.
bool prepend_name(prepend_buffer *p, const dentry *d)
{
	const unsigned char *name = smp_load_acquire(&d->name.name);
	u32 len = READ_ONCE(d->name.len);
	if (!prepend(p, (const char *)name, (int)len))
		return false;
	return prepend_char(p, '/');
}

enum { REACHED_ROOT = 0, GLOBAL_ROOT = 1, DETACHED = 2, ESCAPED = 3 };

int __prepend_path(const dentry *d, const mount *m, const path *root, prepend_buffer *p)
{
	while (d != root->dentry || &m->handle != root->mnt) {
		const dentry *parent = READ_ONCE(d->parent);
		if (d == m->handle.root) {
			const mount *mp = READ_ONCE(m->parent);
			if (m != mp) {
				d = READ_ONCE(m->covered_dentry);
				m = mp;
				continue;
			}
			const mount_namespace *ns = READ_ONCE(m->ns);
			if (!IS_ERR_OR_NULL(ns) && ns->seq)
				return GLOBAL_ROOT;
			return DETACHED;
		}
		if (unlikely(d == parent))
			return ESCAPED;
		if (!prepend_name(p, d))
			break;
		d = parent;
	}
	return REACHED_ROOT;
}

int prepend_path(const path *pth, const path *root, prepend_buffer *p)
{
	prepend_buffer b;
	int error;
	unsigned int mseq = 0;
	u32 rseq;
	bool mlocked = false;
	rcu_read_lock();
	for (;;) {
		if (mlocked)
			read_seqlock_excl();
		else
			mseq = read_mount_seq_begin();
		rseq = read_rename_seq();
		b = *p;
		error = __prepend_path(pth->dentry, real_mount(pth->mnt), root, &b);
		bool rename_moved = read_rename_seq() != rseq;
		bool mount_moved = !mlocked && read_mount_seq_retry(mseq);
		if (mlocked)
			read_sequnlock_excl();
		// stand-in(fs): the rename side is retried without its lock, which
		// the dentry cache keeps to itself.
		if (rename_moved)
			continue;
		if (mount_moved) {
			mlocked = true;
			continue;
		}
		break;
	}
	rcu_read_unlock();
	if (unlikely(error == ESCAPED))
		b = *p;
	if (b.len == p->len)
		prepend_char(&b, '/');
	*p = b;
	return error;
}

char *__dentry_path(const dentry *d, prepend_buffer *p)
{
	prepend_buffer b;
	rcu_read_lock();
	for (;;) {
		u32 seq = read_rename_seq();
		b = *p;
		const dentry *e = d;
		while (!IS_ROOT(e)) {
			const dentry *parent = READ_ONCE(e->parent);
			if (!prepend_name(&b, e))
				break;
			e = parent;
		}
		if (read_rename_seq() == seq)
			break;
	}
	rcu_read_unlock();
	if (b.len == p->len)
		prepend_char(&b, '/');
	return extract_string(&b);
}

} // namespace

char *__d_path(const path *pth, const path *root, char *buf, int buflen)
{
	prepend_buffer b = {buf + buflen, buflen};
	prepend_char(&b, 0);
	if (prepend_path(pth, root, &b) > 0)
		return nullptr;
	return extract_string(&b);
}

char *d_absolute_path(const path *pth, char *buf, int buflen)
{
	path root = {};
	prepend_buffer b = {buf + buflen, buflen};
	prepend_char(&b, 0);
	if (prepend_path(pth, &root, &b) > 1)
		return (char *)ERR_PTR(-EINVAL);
	return extract_string(&b);
}

char *d_path(const path *pth, char *buf, int buflen)
{
	prepend_buffer b = {buf + buflen, buflen};
	const dentry *d = pth->dentry;
	if (d->ops && d->ops->synth_name &&
	    (!IS_ROOT(d) || d != pth->mnt->root))
		return d->ops->synth_name(pth->dentry, buf, buflen);
	path root = {};
	rcu_read_lock();
	if (current->fs)
		get_fs_root_rcu(current->fs, &root);
	if (unlikely(d_unlinked(d)))
		prepend(&b, " (deleted)", 11);
	else
		prepend_char(&b, 0);
	(void)prepend_path(pth, &root, &b);
	rcu_read_unlock();
	return extract_string(&b);
}

char *dentry_path_raw(const dentry *d, char *buf, int buflen)
{
	prepend_buffer b = {buf + buflen, buflen};
	prepend_char(&b, 0);
	return __dentry_path(d, &b);
}

char *dentry_path(const dentry *d, char *buf, int buflen)
{
	prepend_buffer b = {buf + buflen, buflen};
	if (unlikely(d_unlinked(d)))
		prepend(&b, "//deleted", 10);
	else
		prepend_char(&b, 0);
	return __dentry_path(d, &b);
}

char *simple_dname(dentry *d, char *buf, int buflen)
{
	prepend_buffer b = {buf + buflen, buflen};
	prepend(&b, " (deleted)", 11);
	prepend(&b, (const char *)d->name.name, (int)d->name.len);
	prepend_char(&b, '/');
	return extract_string(&b);
}

namespace {

// to_user: buf is a user buffer and the copy may fault.
long getcwd_common(char *buf, unsigned long size, bool to_user)
{
	char *page = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	path root, pwd;
	rcu_read_lock();
	get_fs_root_and_pwd_rcu(current->fs, &root, &pwd);
	long len;
	if (unlikely(d_unlinked(pwd.dentry))) {
		rcu_read_unlock();
		len = -ENOENT;
	} else {
		prepend_buffer b = {page + PATH_MAX, PATH_MAX};
		prepend_char(&b, 0);
		if (prepend_path(&pwd, &root, &b) > 0)
			prepend(&b, "(unreachable)", 13);
		rcu_read_unlock();
		len = PATH_MAX - b.len;
		if (unlikely(len > PATH_MAX))
			len = -ENAMETOOLONG;
		else if (unlikely((unsigned long)len > size))
			len = -ERANGE;
		else if (!to_user)
			memcpy(buf, b.buf, len);
		else if (copy_to_user((char __user *)buf, b.buf, len))
			len = -EFAULT;
	}
	kfree(page);
	return len;
}

} // namespace

long do_getcwd(char __user *ubuf, unsigned long size) { return getcwd_common((char *)ubuf, size, true); }

long kernel_getcwd(char *buf, unsigned long size) { return getcwd_common(buf, size, false); }

long __ia32_sys_getcwd(char __user *buf, unsigned long size) { return do_getcwd(buf, size); }
