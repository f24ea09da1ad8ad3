// System V IPC: the identifier sets, the head every message queue,
// semaphore array and shared-memory segment starts with, the user-visible
// permission records, and the calls of the three kinds.
//
// Lock order: the set's rwsem -> RCU read lock -> the object's lock -> a
// process's semaphore undo-list lock.
#pragma once

#include <omvek/types.h>
#include <omvek/idr.h>
#include <omvek/list.h>
#include <omvek/rcupdate.h>
#include <omvek/refcount.h>
#include <omvek/rwsem.h>
#include <omvek/spinlock.h>
#include <omvek/uidgid.h>
#include <omvek/compiler.h>

#ifndef __user
#define __user
#endif

struct ipc_namespace;
struct task_struct;
struct seq_file;
struct entry_register_frame;
struct pid_namespace;
struct file;

// Flags of the *get calls and the control commands shared by all kinds.
#define IPC_CREAT 0x200
#define IPC_EXCL 0x400
#define IPC_NOWAIT 0x800
#define IPC_PRIVATE 0
#define IPC_RMID 0
#define IPC_SET 1
#define IPC_STAT 2
#define IPC_INFO 3
#define IPC_64 0x100

// Bits of an identifier given to the index; the rest is the sequence.
extern int ipcmni_shift;
// Largest number of objects of one kind (also the sysctl bound).
extern int ipc_mni;
// Smallest cycle of the index allocator.
extern int ipc_min_cycle;

// Buckets of a set's key table; keys are spread by their low bits.
#define IPC_KEY_BUCKETS 64

struct ipc_object_head;

// One kind's objects in one namespace. rwsem: written by creation and by
// the commands that change or remove an object, read by the information
// commands and /proc; the index map is read under RCU.
struct ipc_id_set {
	int in_use;
	unsigned short seq;
	rw_semaphore rwsem;
	idr ipcs_idr;
	int max_idx;		// highest index in use, -1 when empty
	int last_idx;		// last index allocated, -1 initially
	hlist_head key_table[IPC_KEY_BUCKETS];	// objects with a non-zero key
};

struct ipc_object_head {
	spinlock_t lock;
	bool deleted;		// set when it leaves its set; checked after locking
	int id;
	int key;
	kuid_t uid;
	kgid_t gid;
	kuid_t cuid;
	kgid_t cgid;
	unsigned short mode;
	unsigned long seq;
	hlist_node key_link;
	rcu_head rcu;
	refcount_t refcount;
} __attribute__((aligned(64)));

struct ipc_get_params {
	int key;
	int flg;
	union {
		unsigned long size;	// shared memory
		int nsems;		// semaphores
	} u;
};

struct ipc_get_ops {
	int (*getnew)(ipc_namespace *ns, ipc_get_params *params);
	int (*associate)(ipc_object_head *ipcp, int flg);
	int (*more_checks)(ipc_object_head *ipcp, ipc_get_params *params);
};

// The 64-bit permission record (commands with IPC_64).
struct ipc64_perm {
	int key;
	u32 uid;
	u32 gid;
	u32 cuid;
	u32 cgid;
	unsigned short mode;
	unsigned short pad1;
	unsigned short seq;
	unsigned short pad2;
	u32 unused1;
	u32 unused2;
};
static_assert(sizeof(ipc64_perm) == 36);
static_assert(__builtin_offsetof(ipc64_perm, seq) == 24);

// The old 16-bit permission record.
struct ipc_perm {
	int key;
	u16 uid;
	u16 gid;
	u16 cuid;
	u16 cgid;
	u16 mode;
	u16 seq;
};
static_assert(sizeof(ipc_perm) == 16);

// A message in kernel memory, in pieces of at most a page: this header with
// the first text bytes, then a chain of segments. Shared by System V and
// POSIX message queues.
struct sysv_message_segment;
struct sysv_message {
	list_head m_list;
	long m_type;		// >= 1; the priority in POSIX queues
	size_t m_ts;		// text size in bytes
	sysv_message_segment *next;
	void *unused;
};
static_assert(sizeof(sysv_message) == 24);

// A message holding size bytes copied from src, or ERR_PTR(-ENOMEM or
// -EFAULT).
[[nodiscard]] sysv_message *load_msg(const void __user *src, size_t len);
// Copies the first len bytes of msg to dest: 0, or -1 on a fault.
[[nodiscard]] int store_msg(void __user *dest, sysv_message *msg, size_t len);
void free_msg(sysv_message *msg);

void ipc_init_ids(ipc_id_set *ids);
// The common body of msgget, semget and shmget: an identifier or an error
// (-ENOENT, -EEXIST, -EACCES, the kind's create errors).
[[nodiscard]] int ipcget(ipc_namespace *ns, ipc_id_set *ids, const ipc_get_ops *ops, ipc_get_params *params);
// Enters a new object: its index, with the object locked and the RCU read
// lock held; or -ENOSPC/-ENOMEM with nothing held (the object is marked
// deleted). Called with the set's rwsem written.
[[nodiscard]] int ipc_addid(ipc_id_set *ids, ipc_object_head *new_obj, int limit);
// Takes the object out of its set; rwsem written and the object locked.
void ipc_rmid(ipc_id_set *ids, ipc_object_head *ipcp);
void ipc_set_key_private(ipc_id_set *ids, ipc_object_head *ipcp);
// RCU lookups: the object or ERR_PTR(-EINVAL).
[[nodiscard]] ipc_object_head *ipc_obtain_object_idr(ipc_id_set *ids, int id);
[[nodiscard]] ipc_object_head *ipc_obtain_object_check(ipc_id_set *ids, int id);
// 0 when the caller may access the object as flag asks, -1 otherwise.
[[nodiscard]] int ipcperms(ipc_namespace *ns, ipc_object_head *ipcp, short flag);
// The object for a command that changes or removes it: the owner, the
// creator or an administrator; ERR_PTR(-EINVAL or -EPERM). Under RCU and
// the set's rwsem.
[[nodiscard]] ipc_object_head *ipcctl_obtain_check(ipc_namespace *ns, ipc_id_set *ids, int id, int cmd,
						   ipc64_perm *perm, int extra_perm);
[[nodiscard]] int ipc_update_perm(ipc64_perm *in, ipc_object_head *out);
void kernel_to_ipc64_perm(ipc_object_head *in, ipc64_perm *out);
void ipc64_perm_to_ipc_perm(ipc64_perm *in, ipc_perm *out);
int ipc_parse_version(int *cmd);
[[nodiscard]] bool ipc_rcu_getref(ipc_object_head *ptr);
void ipc_rcu_putref(ipc_object_head *ptr, void (*func)(rcu_head *head));
// The highest index for the information commands (rule of all kinds).
int ipc_get_maxidx(ipc_id_set *ids);
// The PID namespace captured when a /proc/sysvipc file was opened.
pid_namespace *ipc_seq_pid_ns(seq_file *s);

static inline void ipc_lock_object(ipc_object_head *p) { spin_lock(&p->lock); }
static inline void ipc_unlock_object(ipc_object_head *p) { spin_unlock(&p->lock); }
static inline void ipc_unlock(ipc_object_head *p)
{
	ipc_unlock_object(p);
	rcu_read_unlock();
}
static inline bool ipc_valid_object(ipc_object_head *p) { return !p->deleted; }
// Builds the identifier from the index and the object's sequence.
int ipc_build_id(int idx, unsigned long seq);
static inline int ipcid_to_idx(int id) { return id & ((1 << ipcmni_shift) - 1); }
static inline int ipcid_to_seqx(int id) { return id >> ipcmni_shift; }

// /proc/sysvipc row printers of the three kinds.
int sysvipc_msg_proc_show(seq_file *s, void *it);
int sysvipc_sem_proc_show(seq_file *s, void *it);
int sysvipc_shm_proc_show(seq_file *s, void *it);

// Per-namespace set-up and tear-down of the kinds.
[[nodiscard]] int msg_init_ns(ipc_namespace *ns);
void msg_exit_ns(ipc_namespace *ns);
void sem_init_ns(ipc_namespace *ns);
void sem_exit_ns(ipc_namespace *ns);
void shm_init_ns(ipc_namespace *ns);
void shm_exit_ns(ipc_namespace *ns);
void shm_destroy_orphaned(ipc_namespace *ns);

// Process life: semaphore undo lists across clone and exit, and the
// segments a process created.
[[nodiscard]] int copy_semundo(unsigned long clone_flags, task_struct *tsk);
void exit_sem(task_struct *tsk);
void exit_shm(task_struct *tsk);
// Whether two tasks share one semaphore undo list (for kcmp).
void *task_semundo(task_struct *tsk);

// The calls, as the multiplexer and the system-call table reach them.
[[nodiscard]] long ksys_msgget(int key, int msgflg);
[[nodiscard]] long ksys_msgsnd(int msqid, void __user *msgp, size_t msgsz, int msgflg);
[[nodiscard]] long ksys_msgrcv(int msqid, void __user *msgp, size_t msgsz, long msgtyp, int msgflg);
[[nodiscard]] long ksys_msgctl(int msqid, int cmd, void __user *buf, int version);
[[nodiscard]] long ksys_old_msgctl(int msqid, int cmd, void __user *buf);
[[nodiscard]] long ksys_semget(int key, int nsems, int semflg);
[[nodiscard]] long ksys_semtimedop(int semid, void __user *tsops, unsigned int nsops, const void __user *timeout);
[[nodiscard]] long compat_ksys_semtimedop(int semid, void __user *tsems, unsigned int nsops,
					  const void __user *timeout);
[[nodiscard]] long ksys_semctl(int semid, int semnum, int cmd, unsigned long arg, int version);
[[nodiscard]] long ksys_old_semctl(int semid, int semnum, int cmd, unsigned long arg);
[[nodiscard]] long ksys_shmget(int key, size_t size, int shmflg);
[[nodiscard]] long do_shmat(int shmid, char __user *shmaddr, int shmflg, unsigned long *raddr,
			    unsigned long shmlba);
[[nodiscard]] long ksys_shmdt(char __user *shmaddr);
[[nodiscard]] long ksys_shmctl(int shmid, int cmd, void __user *buf, int version);
[[nodiscard]] long ksys_old_shmctl(int shmid, int cmd, void __user *buf);
[[nodiscard]] long ksys_ipc(unsigned int call, int first, unsigned long second, unsigned long third,
			    void __user *ptr, long fifth);

long __ia32_sys_ipc(entry_register_frame *regs);
long __ia32_sys_msgget(entry_register_frame *regs);
long __ia32_sys_msgsnd(entry_register_frame *regs);
long __ia32_sys_msgrcv(entry_register_frame *regs);
long __ia32_sys_msgctl(entry_register_frame *regs);
long __ia32_sys_semget(entry_register_frame *regs);
long __ia32_sys_semctl(entry_register_frame *regs);
long __ia32_sys_semtimedop(entry_register_frame *regs);
long __ia32_sys_shmget(entry_register_frame *regs);
long __ia32_sys_shmctl(entry_register_frame *regs);
long __ia32_sys_shmat(entry_register_frame *regs);
long __ia32_sys_shmdt(entry_register_frame *regs);
