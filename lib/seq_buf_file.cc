// Sequence buffers meeting the file system and user memory: paths, copies
// to user space and to seq_files. Apart from the buffer core so that users
// of the core alone do not pull in those services.
#include <omvek/seq_buf.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/seq_file.h>
#include <omvek/uaccess.h>

int seq_buf_path(seq_buf *s, const path *path, const char *esc)
{
	char *buf;
	size_t size = seq_buf_get_buf(s, &buf);
	int res = -1;

	WARN_ON(s->size == 0);

	if (size) {
		char *p = d_path(path, buf, size);
		if (!IS_ERR(p)) {
			// The path sits at the end of the free space; move it to
			// the front with the escapes applied.
			char *end = mangle_path(buf, p, esc);
			if (end)
				res = end - buf;
		}
	}
	seq_buf_commit(s, res);
	return res;
}

int seq_buf_to_user(seq_buf *s, char __user *ubuf, size_t start, int cnt)
{
	if (!cnt)
		return 0;
	if (cnt < 0)
		return -EINVAL;

	size_t len = seq_buf_used(s);
	if (len <= start)
		return -EBUSY;
	len -= start;

	size_t want = cnt;
	if (want > len)
		want = len;
	unsigned long left = copy_to_user(ubuf, s->buffer + start, want);
	if (left == want)
		return -EFAULT;
	return want - left;
}

int seq_buf_print_seq(seq_file *m, seq_buf *s)
{
	return seq_write(m, s->buffer, seq_buf_used(s));
}
