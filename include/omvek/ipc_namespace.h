// IPC namespaces: the System V identifier sets and limits and the POSIX
// message-queue limits a task sees.
#pragma once

#include <omvek/ipc.h>
#include <omvek/atomic.h>
#include <omvek/llist.h>

struct user_namespace;
struct ucounts;
struct mount_handle;
struct nsproxy;

#define CLONE_NEWIPC_FLAG 0x08000000ul

// Index of each kind's set in ipc_namespace::ids.
#define IPC_SEM_IDS 0
#define IPC_MSG_IDS 1
#define IPC_SHM_IDS 2

// Defaults of the per-namespace limits.
#define MSGMAX 8192
#define MSGMNB 16384
#define MSGMNI 32000
#define SEMMSL 32000
#define SEMMNS 1024000000
#define SEMOPM 500
#define SEMMNI 32000
#define SHMMAX 0xfeffffffUL
#define SHMALL 0xfeffffffUL
#define SHMMNI 4096

struct ipc_namespace {
	ipc_id_set ids[3];
	int sem_ctls[4];	// per-array, namespace, per-call, arrays
	int used_sems;
	unsigned int msg_ctlmax;
	unsigned int msg_ctlmnb;
	unsigned int msg_ctlmni;
	atomic_t msg_bytes;	// bytes in all queues
	atomic_t msg_hdrs;	// messages in all queues
	unsigned long shm_ctlmax;
	unsigned long shm_ctlall;
	unsigned long shm_tot;	// pages in all segments, under the set's rwsem
	int shm_ctlmni;
	int shm_rmid_forced;
	mount_handle *mq_mnt;
	unsigned int mq_queues_count;	// under mq_lock
	unsigned int mq_queues_max;
	unsigned int mq_msg_max;
	unsigned int mq_msgsize_max;
	unsigned int mq_msg_default;
	unsigned int mq_msgsize_default;
	user_namespace *user_ns;
	ucounts *counts;		// charged to the creator for this namespace
	llist_link mnt_llist;		// on the list of namespaces waiting to be freed
	unsigned int inum;
	refcount_t ns_count;
};

extern ipc_namespace init_ipc_ns;
// Guards namespace counts of POSIX queues, their superblocks' back
// pointers, and the last put of a namespace.
extern spinlock_t mq_lock;

// The namespace of the running task.
ipc_namespace *current_ipc_ns(void);

static inline ipc_namespace *get_ipc_ns(ipc_namespace *ns)
{
	if (ns)
		refcount_inc(&ns->ns_count);
	return ns;
}
void put_ipc_ns(ipc_namespace *ns);
// The old namespace with a reference, or a new one owned by user_ns for
// CLONE_NEWIPC; ERR_PTR(-ENOSPC or -ENOMEM).
[[nodiscard]] ipc_namespace *copy_ipcs(unsigned long flags, user_namespace *user_ns, ipc_namespace *ns);
// Removes every object of one set (rwsem written, each object locked and
// handed to free, which unlocks it).
void free_ipcs(ipc_namespace *ns, ipc_id_set *ids, void (*free)(ipc_namespace *, ipc_object_head *));
// Makes ns the bundle's IPC namespace (setns); the caller needs
// administration over ns and over installing_ns, the user namespace the
// bundle will run with: 0 or -EPERM.
[[nodiscard]] int ipcns_install(nsproxy *nsp, user_namespace *installing_ns, ipc_namespace *ns);

// Start-up of the initial namespace's objects and limits.
void ipc_ns_init(void);
