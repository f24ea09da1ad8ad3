// Kernel objects: named, reference-counted records that appear as sysfs
// directories, grouped into ksets that carry the uevent hooks of their
// members; and the uevents that announce them to user space.
//
// Lock order: a kset's list_lock is a leaf (never held while sleeping);
// kobj_ns_type_lock is held across the calls into the registered
// namespace operations; the uevent socket mutex is taken inside neither.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>
#include <omvek/list.h>
#include <omvek/refcount.h>
#include <omvek/spinlock.h>
#include <omvek/sysfs.h>

#include <stdarg.h>

struct kernfs_node;
struct kobject;
struct kset;
struct attribute;
struct attribute_group;
struct sysfs_ops;
struct sock;

#define UEVENT_HELPER_PATH_LEN 256
#define UEVENT_NUM_ENVP 64
#define UEVENT_BUFFER_SIZE 2048

// The number of the last uevent sent (the first event carries 1).
extern u64 uevent_seqnum;
// The program started for every uevent; empty when none is.
extern char uevent_helper[UEVENT_HELPER_PATH_LEN];

// ---- Namespace types ---------------------------------------------------------

enum kobj_ns_type { KOBJ_NS_TYPE_NONE = 0, KOBJ_NS_TYPE_NET = 1, KOBJ_NS_TYPES };

struct kobj_ns_type_operations {
	kobj_ns_type type;
	bool (*current_may_mount)(void);
	void *(*grab_current_ns)(void);
	const void *(*netlink_ns)(sock *sk);
	const void *(*initial_ns)(void);
	void (*drop_ns)(void *ns);
};

[[nodiscard]] int kobj_ns_type_register(const kobj_ns_type_operations *ops);
bool kobj_ns_type_registered(kobj_ns_type type);
const kobj_ns_type_operations *kobj_child_ns_ops(const kobject *parent);
const kobj_ns_type_operations *kobj_ns_ops(const kobject *kobj);
bool kobj_ns_current_may_mount(kobj_ns_type type);
void *kobj_ns_grab_current(kobj_ns_type type);
const void *kobj_ns_netlink(kobj_ns_type type, sock *sk);
const void *kobj_ns_initial(kobj_ns_type type);
void kobj_ns_drop(kobj_ns_type type, void *ns);

// ---- Objects ------------------------------------------------------------------

// Member names below shadow their types; the aliases keep them apart.
using kobj_sysfs_ops_t = sysfs_ops;
using kobj_kset_t = kset;

struct kobj_type {
	void (*release)(kobject *kobj);
	const kobj_sysfs_ops_t *sysfs_ops;
	const attribute_group **default_groups;
	const kobj_ns_type_operations *(*child_ns_type)(const kobject *kobj);
	const void *(*ns)(const kobject *kobj);
	void (*get_ownership)(const kobject *kobj, u32 *uid, u32 *gid);
};

struct kobject {
	const char *name;
	list_head entry;
	kobject *parent;
	kobj_kset_t *kset;
	const kobj_type *ktype;
	kernfs_node *sd;
	refcount_t kref;
	u8 state_initialized : 1;
	u8 state_in_sysfs : 1;
	u8 state_add_uevent_sent : 1;
	u8 state_remove_uevent_sent : 1;
	u8 uevent_suppress : 1;
};
static_assert(sizeof(kobject) == 36);

static inline const char *kobject_name(const kobject *kobj) { return kobj->name; }

struct kobj_uevent_env {
	char *argv[3];
	char *envp[UEVENT_NUM_ENVP + 1];
	int envp_idx;
	char buf[UEVENT_BUFFER_SIZE];
	int buflen;
};

struct kset_uevent_ops {
	int (*filter)(const kobject *kobj);
	const char *(*name)(const kobject *kobj);
	int (*uevent)(const kobject *kobj, kobj_uevent_env *env);
};

struct kset {
	list_head list;
	spinlock_t list_lock;
	kobject kobj;
	const kset_uevent_ops *uevent_ops;
};

static inline kset *to_kset(kobject *kobj) { return kobj ? container_of(kobj, kset, kobj) : nullptr; }

// An attribute file of a plain kobject; a missing handler answers -EIO.
struct kobj_attribute {
	attribute attr;
	ssize_t (*show)(kobject *kobj, kobj_attribute *attr, char *buf);
	ssize_t (*store)(kobject *kobj, kobj_attribute *attr, const char *buf, size_t count);
};

void kobject_init(kobject *kobj, const kobj_type *ktype);
__printf(2, 3) [[nodiscard]] int kobject_set_name(kobject *kobj, const char *fmt, ...);
__printf(2, 0) [[nodiscard]] int kobject_set_name_vargs(kobject *kobj, const char *fmt, va_list vargs);
__printf(3, 4) [[nodiscard]] int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...);
__printf(4, 5) [[nodiscard]] int kobject_init_and_add(kobject *kobj, const kobj_type *ktype, kobject *parent,
						      const char *fmt, ...);
// A dynamic object named name under parent (the sysfs root when null), or
// null on any failure.
kobject *kobject_create_and_add(const char *name, kobject *parent);
// "/" followed by the names from the top ancestor down; null when a name
// is missing or memory runs out. Free with kfree.
char *kobject_get_path(const kobject *kobj, gfp_t gfp);
kobject *kobject_get(kobject *kobj);
kobject *kobject_get_unless_zero(kobject *kobj);
void kobject_put(kobject *kobj);
void kobject_del(kobject *kobj);
[[nodiscard]] int kobject_rename(kobject *kobj, const char *new_name);
[[nodiscard]] int kobject_move(kobject *kobj, kobject *new_parent);
const void *kobject_namespace(const kobject *kobj);
void kobject_get_ownership(const kobject *kobj, u32 *uid, u32 *gid);

void kset_init(kset *k);
[[nodiscard]] int kset_register(kset *k);
void kset_unregister(kset *k);
kset *kset_create_and_add(const char *name, const kset_uevent_ops *u, kobject *parent_kobj);
kobject *kset_find_obj(kset *k, const char *name);

// The show/store pair for attributes of objects made by
// kobject_create_and_add and of ksets.
extern const sysfs_ops kobj_sysfs_ops;
// The kind of objects made by kobject_create_and_add.
extern const kobj_type dynamic_kobj_ktype;

// /sys/kernel and /sys/fs, made at start-up.
extern kobject *kernel_kobj;
extern kobject *fs_kobj;

// ---- Uevents ------------------------------------------------------------------

enum kobject_action {
	KOBJ_ADD = 0,
	KOBJ_REMOVE = 1,
	KOBJ_CHANGE = 2,
	KOBJ_MOVE = 3,
	KOBJ_ONLINE = 4,
	KOBJ_OFFLINE = 5,
	KOBJ_BIND = 6,
	KOBJ_UNBIND = 7,
};

int kobject_uevent(kobject *kobj, kobject_action action);
int kobject_uevent_env(kobject *kobj, kobject_action action, char *envp[]);
// Appends one KEY=value: 0, or -ENOMEM (environment unchanged) when the key
// list or the buffer is full.
__printf(2, 3) [[nodiscard]] int add_uevent_var(kobj_uevent_env *env, const char *format, ...);
u64 uevent_next_seqnum(void);
// Parses a synthetic event written to a "uevent" file and sends it.
[[nodiscard]] int kobject_synth_uevent(kobject *kobj, const char *buf, size_t count);
