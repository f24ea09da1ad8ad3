// User namespaces: id maps, nesting and ownership. Ids live in one global
// space; a namespace's map says which global ids it can name and as what.
#include <omvek/user_namespace.h>
#include <omvek/cred.h>
#include <omvek/errno.h>
#include <omvek/slab.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/capability.h>
#include <omvek/fs.h>
#include <omvek/mutex.h>
#include <omvek/pid.h>
#include <omvek/proc_fs.h>
#include <omvek/seq_file.h>
#include <omvek/sort.h>
#include <omvek/string.h>
#include <omvek/err.h>
#include <omvek/uaccess.h>

int overflowuid = 65534;
int overflowgid = 65534;

user_namespace init_user_ns = {
	.uid_map = {.nr_extents = 1, .extent = {{0, 0, 0xffffffffu}}},
	.gid_map = {.nr_extents = 1, .extent = {{0, 0, 0xffffffffu}}},
	.projid_map = {.nr_extents = 1, .extent = {{0, 0, 0xffffffffu}}},
	.count = REFCOUNT_INIT(3),
	.level = 0,
	.parent = nullptr,
	.owner = GLOBAL_ROOT_UID,
	.group = GLOBAL_ROOT_GID,
	.flags = USERNS_SETGROUPS_ALLOWED,
	.parent_could_setfcap = true,
	.owner_counts = nullptr,
	.ucount_max = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff,
		       0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff},
	.rlimit_max = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff},
	.inum = 0xeffffffdu,
};

// Serialises map writes, the setgroups switch and the copying of the
// flags into a new namespace.
static DEFINE_MUTEX(userns_state_mutex);

// The extents of a map in the order a lookup wants them: by first for
// lookups down, by lower_first for lookups up.
static const uid_gid_extent *map_extents(const uid_gid_map *map, u32 nr, bool up)
{
	if (nr <= UID_GID_MAP_MAX_BASE_EXTENTS)
		return map->extent;
	return up ? map->reverse : map->forward;
}

// The global id of [id, id + count - 1] when the whole range lies in one
// extent, else -1.
static u32 map_id_range_down(const uid_gid_map *map, u32 id, u32 count)
{
	u32 nr = READ_ONCE(map->nr_extents);
	smp_rmb();
	const uid_gid_extent *ext = map_extents(map, nr, false);
	u32 last = id + count - 1;
	if (nr > UID_GID_MAP_MAX_BASE_EXTENTS) {
		// Sorted by first: binary search.
		u32 lo = 0, hi = nr;
		while (lo < hi) {
			u32 mid = lo + (hi - lo) / 2;
			const uid_gid_extent &e = ext[mid];
			if (id >= e.first && last <= e.first + e.count - 1 && last >= id)
				return e.lower_first + (id - e.first);
			if (id < e.first || last < e.first)
				hi = mid;
			else
				lo = mid + 1;
		}
		return (u32)-1;
	}
	for (u32 i = 0; i < nr; i++) {
		const uid_gid_extent &e = ext[i];
		if (id >= e.first && last <= e.first + e.count - 1 && last >= id)
			return e.lower_first + (id - e.first);
	}
	return (u32)-1;
}

// Id as the map's namespace names it -> global id.
static u32 map_down(const uid_gid_map *map, u32 id) { return map_id_range_down(map, id, 1); }

// Global id -> id as the map's namespace names it.
static u32 map_up(const uid_gid_map *map, u32 id)
{
	u32 nr = READ_ONCE(map->nr_extents);
	smp_rmb();
	const uid_gid_extent *ext = map_extents(map, nr, true);
	if (nr > UID_GID_MAP_MAX_BASE_EXTENTS) {
		u32 lo = 0, hi = nr;
		while (lo < hi) {
			u32 mid = lo + (hi - lo) / 2;
			const uid_gid_extent &e = ext[mid];
			if (id >= e.lower_first && id - e.lower_first < e.count)
				return e.first + (id - e.lower_first);
			if (id < e.lower_first)
				hi = mid;
			else
				lo = mid + 1;
		}
		return (u32)-1;
	}
	for (u32 i = 0; i < nr; i++) {
		const uid_gid_extent &e = ext[i];
		if (id >= e.lower_first && id - e.lower_first < e.count)
			return e.first + (id - e.lower_first);
	}
	return (u32)-1;
}

kuid_t make_kuid(const user_namespace *ns, u32 uid) { return map_down(&ns->uid_map, uid); }
kgid_t make_kgid(const user_namespace *ns, u32 gid) { return map_down(&ns->gid_map, gid); }
u32 from_kuid(const user_namespace *ns, kuid_t uid) { return map_up(&ns->uid_map, uid); }
u32 from_kgid(const user_namespace *ns, kgid_t gid) { return map_up(&ns->gid_map, gid); }

u32 make_kprojid(const user_namespace *ns, u32 projid) { return map_down(&ns->projid_map, projid); }
u32 from_kprojid(const user_namespace *ns, u32 kprojid) { return map_up(&ns->projid_map, kprojid); }

u32 from_kprojid_munged(const user_namespace *ns, u32 kprojid)
{
	u32 id = from_kprojid(ns, kprojid);
	return id == (u32)-1 ? 65534u : id;
}

u32 from_kuid_munged(const user_namespace *ns, kuid_t uid)
{
	u32 id = from_kuid(ns, uid);
	return id == (u32)-1 ? (u32)overflowuid : id;
}

u32 from_kgid_munged(const user_namespace *ns, kgid_t gid)
{
	u32 id = from_kgid(ns, gid);
	return id == (u32)-1 ? (u32)overflowgid : id;
}

bool in_userns(const user_namespace *ancestor, const user_namespace *child)
{
	const user_namespace *ns = child;
	while (ns->level > ancestor->level)
		ns = ns->parent;
	return ns == ancestor;
}

bool userns_may_setgroups(const user_namespace *ns)
{
	mutex_guard g(&userns_state_mutex);
	return ns->gid_map.nr_extents != 0 && (ns->flags & USERNS_SETGROUPS_ALLOWED);
}

static long rlimit_for_ns(unsigned int resource)
{
	unsigned long v = task_rlimit(current, resource);
	return v > 0x7fffffffu ? 0x7fffffffl : (long)v;
}

int create_user_ns(cred *new_cred)
{
	user_namespace *parent = new_cred->user_namespace;
	kuid_t owner = new_cred->effective_uid;
	kgid_t group = new_cred->effective_gid;
	if (parent->level > USERNS_MAX_LEVEL)
		return -ENOSPC;
	// The owner must be someone the parent can name.
	if (!kuid_has_mapping(parent, owner) || !kgid_has_mapping(parent, group))
		return -EPERM;
	ucounts *uc = inc_ucount(parent, owner, UCOUNT_USER_NAMESPACES);
	if (!uc)
		return -ENOSPC;
	user_namespace *ns = (user_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL);
	if (!ns) {
		dec_ucount(uc, UCOUNT_USER_NAMESPACES);
		return -ENOMEM;
	}
	int err = proc_alloc_inum(&ns->inum);
	if (err) {
		kfree(ns);
		dec_ucount(uc, UCOUNT_USER_NAMESPACES);
		return err;
	}
	refcount_set(&ns->count, 1);
	ns->parent = parent;	// the record's reference moves to the child
	ns->level = parent->level + 1;
	ns->owner = owner;
	ns->group = group;
	{
		mutex_guard g(&userns_state_mutex);
		ns->flags = parent->flags;
	}
	ns->parent_could_setfcap = cap_raised(new_cred->effective_caps, CAP_SETFCAP);
	ns->owner_counts = uc;
	for (int i = 0; i < UCOUNT_COUNTS; i++)
		ns->ucount_max[i] = 0x7fffffff;
	ns->rlimit_max[UCOUNT_RLIMIT_NPROC] = rlimit_for_ns(RLIMIT_NPROC);
	ns->rlimit_max[UCOUNT_RLIMIT_MSGQUEUE] = rlimit_for_ns(RLIMIT_MSGQUEUE);
	ns->rlimit_max[UCOUNT_RLIMIT_SIGPENDING] = rlimit_for_ns(RLIMIT_SIGPENDING);
	ns->rlimit_max[UCOUNT_RLIMIT_MEMLOCK] = rlimit_for_ns(RLIMIT_MEMLOCK);
	// The creator starts with every capability in the new namespace.
	new_cred->secure_flags = 0;
	new_cred->inheritable_caps = CAP_EMPTY_SET;
	new_cred->permitted_caps = CAP_FULL_SET;
	new_cred->effective_caps = CAP_FULL_SET;
	new_cred->ambient_caps = CAP_EMPTY_SET;
	new_cred->bounding_caps = CAP_FULL_SET;
	new_cred->request_key_default = 0;
	new_cred->user_namespace = ns;
	return 0;
}

int user_ns_add_extent(user_namespace *ns, bool gid, u32 first, u32 lower_first, u32 count)
{
	uid_gid_map *map = gid ? &ns->gid_map : &ns->uid_map;
	if (!count || map->nr_extents >= ARRAY_SIZE(map->extent) || first + count - 1 < first ||
	    lower_first + count - 1 < lower_first)
		return -EINVAL;
	// The lower ids are ids of the parent, stored as global ids.
	const uid_gid_map *pmap = gid ? &ns->parent->gid_map : &ns->parent->uid_map;
	u32 lower = map_down(pmap, lower_first);
	if (lower == (u32)-1 || map_down(pmap, lower_first + count - 1) != lower + count - 1)
		return -EINVAL;
	map->extent[map->nr_extents++] = {first, lower, count};
	return 0;
}

static void free_map(uid_gid_map *map)
{
	if (map->nr_extents > UID_GID_MAP_MAX_BASE_EXTENTS) {
		kfree(map->forward);
		kfree(map->reverse);
	}
}

void __put_user_ns(user_namespace *ns)
{
	while (ns && ns != &init_user_ns) {
		user_namespace *parent = ns->parent;
		ucounts *uc = ns->owner_counts;
		free_map(&ns->uid_map);
		free_map(&ns->gid_map);
		free_map(&ns->projid_map);
		proc_free_inum(ns->inum);
		kfree(ns);
		dec_ucount(uc, UCOUNT_USER_NAMESPACES);
		if (parent == &init_user_ns || !refcount_dec_and_test(&parent->count))
			break;
		ns = parent;
	}
}

void set_init_user_ns_limits(long max)
{
	for (int i = 0; i < UCOUNT_COUNTS; i++)
		init_user_ns.ucount_max[i] = max;
}

// --- /proc/<pid>/uid_map, gid_map, projid_map and setgroups ---------------

// The user namespace of the task behind a /proc inode, with a reference.
static user_namespace *proc_task_user_ns(inode *ino)
{
	task_struct *task = get_pid_task(PROC_I(ino)->pid, PIDTYPE_PID);
	if (!task)
		return nullptr;
	const cred *c = get_task_cred(task);
	user_namespace *ns = get_user_ns(c->user_namespace);
	put_cred(c);
	put_task_struct(task);
	return ns;
}

static user_namespace *seq_ns(seq_file *seq) { return (user_namespace *)seq->private_data; }

static void *m_start(seq_file *seq, loff_t *ppos, uid_gid_map *map)
{
	loff_t pos = *ppos;
	u32 nr = READ_ONCE(map->nr_extents);
	smp_rmb();
	if (pos < 0 || pos >= nr)
		return nullptr;
	return (void *)&map_extents(map, nr, false)[pos];
}

static void *uid_m_start(seq_file *seq, loff_t *ppos) { return m_start(seq, ppos, &seq_ns(seq)->uid_map); }
static void *gid_m_start(seq_file *seq, loff_t *ppos) { return m_start(seq, ppos, &seq_ns(seq)->gid_map); }
static void *projid_m_start(seq_file *seq, loff_t *ppos) { return m_start(seq, ppos, &seq_ns(seq)->projid_map); }

static void *m_next(seq_file *seq, void *v, loff_t *pos)
{
	(*pos)++;
	return seq->op->start(seq, pos);
}

static void m_stop(seq_file *, void *) {}

// The lower ids are shown in the opener's namespace, or in its parent when
// the opener reads its own namespace's map.
static int m_show(seq_file *seq, void *v, u32 (*from)(const user_namespace *, u32))
{
	user_namespace *ns = seq_ns(seq);
	const uid_gid_extent *extent = (const uid_gid_extent *)v;
	user_namespace *lower_ns = seq_user_file(seq)->opener_cred->user_namespace;
	if (lower_ns == ns && lower_ns->parent)
		lower_ns = lower_ns->parent;
	seq_printf(seq, "%10u %10u %10u\n", extent->first, from(lower_ns, extent->lower_first), extent->count);
	return 0;
}

static int uid_m_show(seq_file *seq, void *v) { return m_show(seq, v, from_kuid); }
static int gid_m_show(seq_file *seq, void *v) { return m_show(seq, v, from_kgid); }
static int projid_m_show(seq_file *seq, void *v) { return m_show(seq, v, from_kprojid); }

static const seq_ops_table proc_uid_seq_operations = {
	.start = uid_m_start, .stop = m_stop, .next = m_next, .show = uid_m_show,
};
static const seq_ops_table proc_gid_seq_operations = {
	.start = gid_m_start, .stop = m_stop, .next = m_next, .show = gid_m_show,
};
static const seq_ops_table proc_projid_seq_operations = {
	.start = projid_m_start, .stop = m_stop, .next = m_next, .show = projid_m_show,
};

static int proc_id_map_open(inode *ino, file *f, const seq_ops_table *ops)
{
	user_namespace *ns = proc_task_user_ns(ino);
	if (!ns)
		return -ESRCH;
	int ret = seq_open(f, ops);
	if (ret) {
		put_user_ns(ns);
		return ret;
	}
	((seq_file *)f->private_data)->private_data = ns;
	return 0;
}

static int proc_uid_map_open(inode *ino, file *f) { return proc_id_map_open(ino, f, &proc_uid_seq_operations); }
static int proc_gid_map_open(inode *ino, file *f) { return proc_id_map_open(ino, f, &proc_gid_seq_operations); }
static int proc_projid_map_open(inode *ino, file *f)
{
	return proc_id_map_open(ino, f, &proc_projid_seq_operations);
}

static int proc_id_map_release(inode *ino, file *f)
{
	put_user_ns(seq_ns((seq_file *)f->private_data));
	return seq_release(ino, f);
}

static bool ranges_overlap(u32 a, u32 acount, u32 b, u32 bcount)
{
	return a <= b + bcount - 1 && b <= a + acount - 1;
}

// Parses one line "first lower count" with white space between and around
// the numbers: 0 or -EINVAL.
static int parse_extent(char *line, uid_gid_extent *e)
{
	u32 v[3];
	char *p = line;
	for (int i = 0; i < 3; i++) {
		while (*p == ' ' || *p == '\t')
			p++;
		if (*p < '0' || *p > '9')
			return -EINVAL;
		u64 n = 0;
		while (*p >= '0' && *p <= '9') {
			n = n * 10 + (u64)(*p++ - '0');
			if (n > 0xffffffffull)
				return -EINVAL;
		}
		v[i] = (u32)n;
		if (i < 2 && *p != ' ' && *p != '\t')
			return -EINVAL;
	}
	while (*p == ' ' || *p == '\t')
		p++;
	if (*p)
		return -EINVAL;
	*e = {v[0], v[1], v[2]};
	return 0;
}

// A map with a lower id 0 names the parent's root: the opener must be able
// to set file capabilities over the parent (or, opening from inside, the
// creator could).
static bool verify_root_map(const file *f, user_namespace *map_ns, const uid_gid_extent *ext, u32 nr)
{
	bool root = false;
	for (u32 i = 0; i < nr; i++)
		if (ext[i].lower_first == 0)
			root = true;
	if (!root)
		return true;
	if (f->opener_cred->user_namespace == map_ns)
		return map_ns->parent_could_setfcap;
	return file_ns_capable(f, map_ns->parent, CAP_SETFCAP);
}

// Whether the writer (and the opener of the file) may install the map.
static bool new_idmap_permitted(const file *f, user_namespace *ns, int cap_setid, const uid_gid_extent *ext,
				u32 nr)
{
	const cred *opener = f->opener_cred;
	const cred *writer = current_cred();
	if (cap_setid == CAP_SETUID && !verify_root_map(f, ns, ext, nr))
		return false;
	// One id of one's own: both the file's opener and the writer must be
	// the owner and the id must be theirs, so that a file opened by the
	// owner cannot be handed to a setuid program to write another map.
	if (cap_setid >= 0 && nr == 1 && ext[0].count == 1 && writer->effective_uid == ns->owner &&
	    opener->effective_uid == ns->owner) {
		if (cap_setid == CAP_SETUID) {
			kuid_t uid = make_kuid(ns->parent, ext[0].lower_first);
			if (uid == writer->effective_uid && uid == opener->effective_uid)
				return true;
		} else {
			kgid_t gid = make_kgid(ns->parent, ext[0].lower_first);
			if (gid == writer->effective_gid && gid == opener->effective_gid &&
			    !(ns->flags & USERNS_SETGROUPS_ALLOWED))
				return true;
		}
	}
	if (cap_setid < 0)
		return true;
	return ns_capable(ns->parent, cap_setid) && file_ns_capable(f, ns->parent, cap_setid);
}

static int cmp_extents_forward(const void *a, const void *b)
{
	u32 x = ((const uid_gid_extent *)a)->first, y = ((const uid_gid_extent *)b)->first;
	return x < y ? -1 : x > y;
}

static int cmp_extents_reverse(const void *a, const void *b)
{
	u32 x = ((const uid_gid_extent *)a)->lower_first, y = ((const uid_gid_extent *)b)->lower_first;
	return x < y ? -1 : x > y;
}

static ssize_t map_write(file *f, const char __user *buf, size_t count, loff_t *ppos, int cap_setid,
			 uid_gid_map *map, uid_gid_map *parent_map)
{
	seq_file *seq = (seq_file *)f->private_data;
	user_namespace *map_ns = seq_ns(seq);
	if (*ppos != 0 || count >= PAGE_SIZE)
		return -EINVAL;
	char *kbuf = (char *)memdup_user_nul(buf, count);
	if (IS_ERR(kbuf))
		return PTR_ERR(kbuf);

	ssize_t ret = -EPERM;
	uid_gid_extent *ext = nullptr;
	u32 nr = 0;
	mutex_lock(&userns_state_mutex);
	if (map->nr_extents != 0)
		goto out;
	if (cap_setid >= 0 && !file_ns_capable(f, map_ns, CAP_SYS_ADMIN))
		goto out;

	ret = -ENOMEM;
	ext = (uid_gid_extent *)kmalloc(sizeof(*ext) * UID_GID_MAP_MAX_EXTENTS, GFP_KERNEL);
	if (!ext)
		goto out;
	ret = -EINVAL;
	for (char *pos = kbuf; pos;) {
		char *next_line = strchr(pos, '\n');
		if (next_line) {
			*next_line++ = 0;
			if (!*next_line)
				next_line = nullptr;
		}
		uid_gid_extent e;
		if (parse_extent(pos, &e))
			goto out;
		if (e.first == (u32)-1 || e.lower_first == (u32)-1)
			goto out;
		if ((u32)(e.first + e.count) <= e.first || (u32)(e.lower_first + e.count) <= e.lower_first)
			goto out;
		for (u32 i = 0; i < nr; i++)
			if (ranges_overlap(ext[i].first, ext[i].count, e.first, e.count) ||
			    ranges_overlap(ext[i].lower_first, ext[i].count, e.lower_first, e.count))
				goto out;
		ext[nr++] = e;
		if (nr == UID_GID_MAP_MAX_EXTENTS && next_line)
			goto out;
		pos = next_line;
	}
	if (nr == 0)
		goto out;

	ret = -EPERM;
	if (!new_idmap_permitted(f, map_ns, cap_setid, ext, nr))
		goto out;
	// The lower ids become global ids, each range inside one parent extent.
	for (u32 i = 0; i < nr; i++) {
		u32 lower = map_id_range_down(parent_map, ext[i].lower_first, ext[i].count);
		if (lower == (u32)-1)
			goto out;
		ext[i].lower_first = lower;
	}

	if (nr > UID_GID_MAP_MAX_BASE_EXTENTS) {
		ret = -ENOMEM;
		uid_gid_extent *reverse = (uid_gid_extent *)kmemdup(ext, sizeof(*ext) * nr, GFP_KERNEL);
		if (!reverse)
			goto out;
		sort(ext, nr, sizeof(*ext), cmp_extents_forward, nullptr);
		sort(reverse, nr, sizeof(*reverse), cmp_extents_reverse, nullptr);
		map->forward = ext;
		map->reverse = reverse;
		ext = nullptr;
	} else {
		memcpy(map->extent, ext, sizeof(*ext) * nr);
	}
	// Readers see the extents before the count.
	smp_wmb();
	WRITE_ONCE(map->nr_extents, nr);
	*ppos = (loff_t)count;
	ret = (ssize_t)count;
out:
	mutex_unlock(&userns_state_mutex);
	kfree(ext);
	kfree(kbuf);
	return ret;
}

static ssize_t proc_uid_map_write(file *f, const char __user *buf, size_t size, loff_t *ppos)
{
	user_namespace *ns = seq_ns((seq_file *)f->private_data);
	// Only the namespace itself and its parent may write it.
	user_namespace *opener_ns = f->opener_cred->user_namespace;
	if (!ns->parent || (opener_ns != ns && opener_ns != ns->parent))
		return -EPERM;
	return map_write(f, buf, size, ppos, CAP_SETUID, &ns->uid_map, &ns->parent->uid_map);
}

static ssize_t proc_gid_map_write(file *f, const char __user *buf, size_t size, loff_t *ppos)
{
	user_namespace *ns = seq_ns((seq_file *)f->private_data);
	user_namespace *opener_ns = f->opener_cred->user_namespace;
	if (!ns->parent || (opener_ns != ns && opener_ns != ns->parent))
		return -EPERM;
	return map_write(f, buf, size, ppos, CAP_SETGID, &ns->gid_map, &ns->parent->gid_map);
}

static ssize_t proc_projid_map_write(file *f, const char __user *buf, size_t size, loff_t *ppos)
{
	user_namespace *ns = seq_ns((seq_file *)f->private_data);
	user_namespace *opener_ns = f->opener_cred->user_namespace;
	if (!ns->parent || (opener_ns != ns && opener_ns != ns->parent))
		return -EPERM;
	return map_write(f, buf, size, ppos, -1, &ns->projid_map, &ns->parent->projid_map);
}

const file_ops_table proc_uid_map_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = proc_uid_map_write,
	.open = proc_uid_map_open,
	.release = proc_id_map_release,
};

const file_ops_table proc_gid_map_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = proc_gid_map_write,
	.open = proc_gid_map_open,
	.release = proc_id_map_release,
};

const file_ops_table proc_projid_map_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = proc_projid_map_write,
	.open = proc_projid_map_open,
	.release = proc_id_map_release,
};

static int proc_setgroups_show(seq_file *seq, void *)
{
	user_namespace *ns = (user_namespace *)seq->private_data;
	unsigned long flags = READ_ONCE(ns->flags);
	seq_puts(seq, (flags & USERNS_SETGROUPS_ALLOWED) ? "allow\n" : "deny\n");
	return 0;
}

static int proc_setgroups_open(inode *ino, file *f)
{
	user_namespace *ns = proc_task_user_ns(ino);
	if (!ns)
		return -ESRCH;
	int ret = single_open(f, proc_setgroups_show, ns);
	if (ret)
		put_user_ns(ns);
	return ret;
}

static int proc_setgroups_release(inode *ino, file *f)
{
	user_namespace *ns = (user_namespace *)((seq_file *)f->private_data)->private_data;
	int ret = single_release(ino, f);
	put_user_ns(ns);
	return ret;
}

static ssize_t proc_setgroups_write(file *f, const char __user *buf, size_t count, loff_t *ppos)
{
	user_namespace *ns = (user_namespace *)((seq_file *)f->private_data)->private_data;
	char kbuf[8];
	if (*ppos != 0 || count >= sizeof(kbuf))
		return -EINVAL;
	if (copy_from_user(kbuf, buf, count))
		return -EFAULT;
	kbuf[count] = 0;
	const char *pos = kbuf;
	bool setgroups_allowed;
	if (!strncmp(pos, "allow", 5)) {
		pos += 5;
		setgroups_allowed = true;
	} else if (!strncmp(pos, "deny", 4)) {
		pos += 4;
		setgroups_allowed = false;
	} else {
		return -EINVAL;
	}
	for (; *pos; pos++)
		if (*pos != ' ' && *pos != '\t' && *pos != '\n')
			return -EINVAL;
	mutex_guard g(&userns_state_mutex);
	if (setgroups_allowed) {
		// Once denied, it stays denied.
		if (!(ns->flags & USERNS_SETGROUPS_ALLOWED))
			return -EPERM;
	} else {
		// Too late once the gid map is written.
		if (ns->gid_map.nr_extents != 0)
			return -EPERM;
		ns->flags &= ~USERNS_SETGROUPS_ALLOWED;
	}
	*ppos = (loff_t)count;
	return (ssize_t)count;
}

const file_ops_table proc_setgroups_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = proc_setgroups_write,
	.open = proc_setgroups_open,
	.release = proc_setgroups_release,
};
