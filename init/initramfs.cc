// The cpio unpacker of the initial RAM file system.
//
// Input arrives in pieces (a compressed archive is unpacked as it is
// decompressed), so the unpacker is a state machine fed by write_buffer:
// a header or name that straddles two pieces is collected into a buffer
// first, file data is written straight from the pieces. Offsets count
// from the start of the current archive stream, since the format aligns
// every header to 4 bytes of it.
#include <omvek/decompress.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/initrd.h>
#include <omvek/kernel.h>
#include <omvek/list.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>

namespace {

// The text of a formatted error; unpacking runs once at a time, and the
// text outlives the unpacker's record.
char message_buf[64];

constexpr unsigned int CPIO_HEADER_SIZE = 110;
constexpr unsigned long CPIO_PATH_MAX = 4096;

// The name follows the 110-byte header and is padded so that the data
// starts 4-byte aligned.
constexpr unsigned long n_align(unsigned long len) { return ((len + 1) & ~3ul) + 2; }
static_assert((CPIO_HEADER_SIZE + n_align(1)) % 4 == 0 && (CPIO_HEADER_SIZE + n_align(4)) % 4 == 0);

enum class state { start, collect, got_header, skip_it, got_name, copy_file, got_symlink, reset };

struct hard_link {
	list_head node;
	u32 ino, major, minor;
	umode_t type;
	char name[];
};

struct dir_time {
	list_head node;
	s64 mtime;
	char name[];
};

struct unpacker {
	const initramfs_ops *ops;
	const char *message;

	state st, next_state;
	const u8 *victim;
	unsigned long byte_count;
	u64 this_header, next_header;

	// The header being handled.
	u32 ino, mode, uid, gid, nlink, major, minor, rdev_major, rdev_minor, hdr_csum;
	s64 mtime;
	u64 body_len;
	unsigned long name_len;
	bool csum_present;
	u32 io_csum;

	// Collection of what straddles two pieces.
	u8 header_buf[CPIO_HEADER_SIZE];
	u8 *name_buf;		// name (and a symlink's target), kmalloc'd
	unsigned long name_buf_size;
	const u8 *collected;
	u8 *collect;
	unsigned long remains;

	void *wfile;
	u64 wfile_pos;

	list_head links;
	list_head dir_list;
};

void error(unpacker *u, const char *x)
{
	if (!u->message)
		u->message = x;
}

void eat(unpacker *u, unsigned long n)
{
	u->victim += n;
	u->this_header += n;
	u->byte_count -= n;
}

void free_links(unpacker *u)
{
	hard_link *l, *tmp;
	list_for_each_entry_safe(l, tmp, &u->links, node) {
		list_del(&l->node);
		kfree(l);
	}
}

// The name an earlier member with the same inode and device was unpacked
// under, or nullptr after remembering this one.
const char *find_link(unpacker *u, const char *name)
{
	const umode_t type = (umode_t)(u->mode & S_IFMT);
	hard_link *l;
	list_for_each_entry(l, &u->links, node) {
		if (l->ino == u->ino && l->major == u->major && l->minor == u->minor && l->type == type)
			return l->name;
	}
	const size_t len = strlen(name) + 1;
	l = (hard_link *)kmalloc(sizeof(*l) + len, GFP_KERNEL);
	if (!l) {
		error(u, "can't allocate link hash entry");
		return nullptr;
	}
	l->ino = u->ino;
	l->major = u->major;
	l->minor = u->minor;
	l->type = type;
	memcpy(l->name, name, len);
	list_add(&l->node, &u->links);
	return nullptr;
}

void dir_add(unpacker *u, const char *name, s64 mtime)
{
	const size_t len = strlen(name) + 1;
	dir_time *d = (dir_time *)kmalloc(sizeof(*d) + len, GFP_KERNEL);
	if (!d) {
		error(u, "can't allocate dir_entry buffer");
		return;
	}
	d->mtime = mtime;
	memcpy(d->name, name, len);
	list_add(&d->node, &u->dir_list);
}

// Directory times are set last, newest first, since filling a directory
// changes its time.
void dir_utime(unpacker *u)
{
	dir_time *d, *tmp;
	list_for_each_entry_safe(d, tmp, &u->dir_list, node) {
		(void)u->ops->set_mtime(d->name, d->mtime);
		list_del(&d->node);
		kfree(d);
	}
}

u32 parse_hex8(const u8 *s, bool *ok)
{
	u32 v = 0;
	for (int i = 0; i < 8; i++) {
		const u8 c = s[i];
		u32 d;
		if (c >= '0' && c <= '9')
			d = c - '0';
		else if (c >= 'a' && c <= 'f')
			d = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			d = c - 'A' + 10;
		else {
			*ok = false;
			return 0;
		}
		v = v << 4 | d;
	}
	return v;
}

bool parse_header(unpacker *u, const u8 *s)
{
	u32 f[13];
	bool ok = true;
	for (int i = 0; i < 13; i++)
		f[i] = parse_hex8(s + 6 + i * 8, &ok);
	if (!ok)
		return false;
	u->ino = f[0];
	u->mode = f[1];
	u->uid = f[2];
	u->gid = f[3];
	u->nlink = f[4];
	u->mtime = f[5];
	u->body_len = f[6];
	u->major = f[7];
	u->minor = f[8];
	u->rdev_major = f[9];
	u->rdev_minor = f[10];
	u->name_len = f[11];
	u->hdr_csum = f[12];
	return true;
}

// Takes size bytes from the input: in place when they are all there,
// otherwise collected into buf over as many pieces as it takes.
void read_into(unpacker *u, u8 *buf, unsigned long size, state next)
{
	if (u->byte_count >= size) {
		u->collected = u->victim;
		eat(u, size);
		u->st = next;
	} else {
		u->collect = buf;
		u->collected = buf;
		u->remains = size;
		u->next_state = next;
		u->st = state::collect;
	}
}

bool grow_name_buf(unpacker *u, unsigned long size)
{
	if (size <= u->name_buf_size)
		return true;
	u8 *b = (u8 *)kmalloc(size, GFP_KERNEL);
	if (!b) {
		error(u, "can't allocate name buffer");
		return false;
	}
	kfree(u->name_buf);
	u->name_buf = b;
	u->name_buf_size = size;
	return true;
}

// What is in the way of a new member of another type goes first.
void clean_path(unpacker *u, const char *path, umode_t fmode)
{
	umode_t mode;
	if (u->ops->lstat_mode(path, &mode) == 0 && ((mode ^ fmode) & S_IFMT)) {
		if (S_ISDIR(mode))
			(void)u->ops->rmdir(path);
		else
			(void)u->ops->unlink(path);
	}
}

// 1 when the member is another name of an earlier one and was linked to
// it, 0 when it is to be created, -1 when linking failed.
int maybe_link(unpacker *u, const char *name)
{
	if (u->nlink >= 2) {
		const char *old = find_link(u, name);
		if (old) {
			clean_path(u, name, 0);
			return u->ops->link(old, name) < 0 ? -1 : 1;
		}
	}
	return 0;
}

// The actions: each returns true to go on with the input it has, false
// when it needs more (or an error stopped it).

bool do_start(unpacker *u)
{
	read_into(u, u->header_buf, CPIO_HEADER_SIZE, state::got_header);
	return true;
}

bool do_collect(unpacker *u)
{
	const unsigned long n = min(u->remains, u->byte_count);
	memcpy(u->collect, u->victim, n);
	eat(u, n);
	u->collect += n;
	if ((u->remains -= n) != 0)
		return false;
	u->st = u->next_state;
	return true;
}

bool do_header(unpacker *u)
{
	if (!memcmp(u->collected, "070701", 6)) {
		u->csum_present = false;
	} else if (!memcmp(u->collected, "070702", 6)) {
		u->csum_present = true;
	} else {
		if (!memcmp(u->collected, "070707", 6))
			error(u, "incorrect cpio method used: use -H newc option");
		else
			error(u, "no cpio magic");
		return false;
	}
	if (!parse_header(u, u->collected)) {
		error(u, "malformed cpio header");
		return false;
	}
	u->next_header = (u->this_header + n_align(u->name_len) + u->body_len + 3) & ~3ull;
	u->st = state::skip_it;
	u->next_state = state::reset;
	if (u->name_len == 0 || u->name_len > CPIO_PATH_MAX) {
		error(u, "malformed archive: bad name length");
		return false;
	}
	if (S_ISLNK(u->mode)) {
		if (u->body_len > CPIO_PATH_MAX) {
			error(u, "malformed archive: symbolic link target too long");
			return false;
		}
		const unsigned long size = n_align(u->name_len) + (unsigned long)u->body_len;
		if (!grow_name_buf(u, size + 1))
			return false;
		read_into(u, u->name_buf, size, state::got_symlink);
		return true;
	}
	// Only regular files carry data; anything else with a body is skipped.
	if (S_ISREG(u->mode) || !u->body_len) {
		if (!grow_name_buf(u, n_align(u->name_len)))
			return false;
		read_into(u, u->name_buf, n_align(u->name_len), state::got_name);
	}
	return true;
}

bool do_skip(unpacker *u)
{
	if (u->this_header + u->byte_count < u->next_header) {
		eat(u, u->byte_count);
		return false;
	}
	eat(u, (unsigned long)(u->next_header - u->this_header));
	u->st = u->next_state;
	return true;
}

// Zero padding between archives; the next one starts aligned.
bool do_reset(unpacker *u)
{
	while (u->byte_count && *u->victim == '\0')
		eat(u, 1);
	if (!u->byte_count)
		return false;
	if (u->this_header & 3) {
		error(u, "broken padding");
		return false;
	}
	if (*u->victim != '0')
		return false;	// not a header: the caller decides
	u->st = state::start;
	return true;
}

// A name is n_align(name_len) bytes with its terminating zero at
// name_len - 1.
const char *checked_name(unpacker *u, const u8 *p)
{
	if (p[u->name_len - 1] != '\0' || strlen((const char *)p) != u->name_len - 1) {
		pr_err("initramfs name without nulterm: %.*s\n", (int)u->name_len, (const char *)p);
		error(u, "malformed archive");
		return nullptr;
	}
	return (const char *)p;
}

void close_file(unpacker *u, const char *name)
{
	u->ops->close(u->wfile);
	u->wfile = nullptr;
	(void)u->ops->lchown(name, u->uid, u->gid);
	(void)u->ops->chmod(name, (umode_t)(u->mode & 07777));
	(void)u->ops->set_mtime(name, u->mtime);
}

bool do_name(unpacker *u)
{
	u->st = state::skip_it;
	u->next_state = state::reset;
	const char *name = checked_name(u, u->collected);
	if (!name)
		return false;
	if (!strcmp(name, "TRAILER!!!")) {
		free_links(u);
		return true;
	}
	// The name is needed past this piece of input while the data is
	// copied.
	if (u->collected != u->name_buf) {
		memcpy(u->name_buf, u->collected, u->name_len);
		u->collected = u->name_buf;
		name = (const char *)u->name_buf;
	}
	clean_path(u, name, (umode_t)u->mode);
	const umode_t mode = (umode_t)u->mode;
	if (S_ISREG(mode)) {
		const int ml = maybe_link(u, name);
		if (ml >= 0) {
			int err = 0;
			u->wfile = u->ops->create(name, mode, ml != 1, &err);
			if (!u->wfile) {
				pr_err("initramfs: can't create %s (%d)\n", name, err);
				return true;
			}
			u->wfile_pos = 0;
			u->io_csum = 0;
			if (u->body_len) {
				u->st = state::copy_file;
			} else {
				close_file(u, name);
			}
		}
	} else if (S_ISDIR(mode)) {
		(void)u->ops->mkdir(name, mode);
		(void)u->ops->lchown(name, u->uid, u->gid);
		(void)u->ops->chmod(name, (umode_t)(mode & 07777));
		dir_add(u, name, u->mtime);
	} else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
		if (maybe_link(u, name) == 0) {
			(void)u->ops->mknod(name, mode, u->rdev_major, u->rdev_minor);
			(void)u->ops->lchown(name, u->uid, u->gid);
			(void)u->ops->chmod(name, (umode_t)(mode & 07777));
			(void)u->ops->set_mtime(name, u->mtime);
		}
	}
	return true;
}

bool do_copy(unpacker *u)
{
	const char *name = (const char *)u->name_buf;
	const unsigned long n = (unsigned long)min((u64)u->byte_count, u->body_len);
	if (n) {
		const long w = u->ops->write(u->wfile, u->victim, n, u->wfile_pos);
		if (w != (long)n) {
			error(u, "write error");
			return false;
		}
		if (u->csum_present)
			for (unsigned long i = 0; i < n; i++)
				u->io_csum += u->victim[i];
		u->wfile_pos += n;
		u->body_len -= n;
		eat(u, n);
	}
	if (u->body_len)
		return false;
	close_file(u, name);
	if (u->csum_present && u->io_csum != u->hdr_csum) {
		error(u, "bad data checksum");
		return false;
	}
	u->st = state::skip_it;
	return true;
}

bool do_symlink(unpacker *u)
{
	u->st = state::skip_it;
	u->next_state = state::reset;
	// Copy out of the input so that the target can be terminated.
	if (u->collected != u->name_buf) {
		memcpy(u->name_buf, u->collected, n_align(u->name_len) + (unsigned long)u->body_len);
		u->collected = u->name_buf;
	}
	const char *name = checked_name(u, u->name_buf);
	if (!name)
		return false;
	char *target = (char *)u->name_buf + n_align(u->name_len);
	target[u->body_len] = '\0';
	clean_path(u, name, 0);
	(void)u->ops->symlink(target, name);
	(void)u->ops->lchown(name, u->uid, u->gid);
	(void)u->ops->set_mtime(name, u->mtime);
	return true;
}

// Feeds one piece of input through the state machine; returns how much of
// it was taken (less than len where the next byte begins something that
// is not a cpio member).
unsigned long write_buffer(unpacker *u, const u8 *buf, unsigned long len)
{
	u->victim = buf;
	u->byte_count = len;
	for (;;) {
		bool go_on = false;
		if (u->message)
			break;
		switch (u->st) {
		case state::start: go_on = do_start(u); break;
		case state::collect: go_on = do_collect(u); break;
		case state::got_header: go_on = do_header(u); break;
		case state::skip_it: go_on = do_skip(u); break;
		case state::got_name: go_on = do_name(u); break;
		case state::copy_file: go_on = do_copy(u); break;
		case state::got_symlink: go_on = do_symlink(u); break;
		case state::reset: go_on = do_reset(u); break;
		}
		if (!go_on)
			break;
	}
	return len - u->byte_count;
}

long flush_buffer(void *ctx, const void *bufv, unsigned long len)
{
	unpacker *u = (unpacker *)ctx;
	const u8 *buf = (const u8 *)bufv;
	const unsigned long orig = len;
	while (len && !u->message) {
		const unsigned long written = write_buffer(u, buf, len);
		buf += written;
		len -= written;
		if (len && !u->message)
			error(u, "junk within compressed archive");
	}
	return u->message ? -1 : (long)orig;
}

} // namespace

const char *unpack_to_rootfs(const initramfs_ops *ops, const u8 *buf, unsigned long len)
{
	unpacker *u = (unpacker *)kzalloc(sizeof(*u), GFP_KERNEL);
	if (!u)
		return "can't allocate buffers";
	u->ops = ops;
	INIT_LIST_HEAD(&u->links);
	INIT_LIST_HEAD(&u->dir_list);
	u->st = state::start;

	while (!u->message && len) {
		const u64 saved_offset = u->this_header;
		if (*buf == '0' && !(u->this_header & 3)) {
			u->st = state::start;
			const unsigned long written = write_buffer(u, buf, len);
			buf += written;
			len -= written;
			continue;
		}
		if (!*buf) {
			buf++;
			len--;
			u->this_header++;
			continue;
		}
		// A compressed archive: its own stream of offsets.
		u->this_header = 0;
		u->st = state::start;
		const char *method;
		decompress_fn decompress = decompress_method(buf, len, &method);
		unsigned long used = 0;
		if (decompress) {
			const char *why = nullptr;
			if (decompress(buf, len, &used, flush_buffer, u, &why) != 0)
				error(u, why ? why : "decompressor failed");
		} else if (method) {
			snprintf(message_buf, sizeof(message_buf), "compression method %s not configured", method);
			error(u, message_buf);
			break;
		} else {
			error(u, "invalid magic at start of compressed archive");
			break;
		}
		if (u->st != state::reset)
			error(u, "junk at the end of compressed archive");
		u->this_header = saved_offset + used;
		buf += used;
		len -= used;
	}
	// Input that ends inside a member is a truncated archive, not a
	// smaller one.
	if (!u->message && u->st != state::reset && u->st != state::start)
		error(u, "truncated archive");
	if (u->wfile)
		u->ops->close(u->wfile);
	dir_utime(u);
	free_links(u);
	kfree(u->name_buf);
	const char *message = u->message;
	kfree(u);
	return message;
}
