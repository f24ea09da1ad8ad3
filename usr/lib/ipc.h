// System V IPC for the test programs: the direct calls, the ipc()
// multiplexer (117) and the user records of message queues, semaphores
// and shared memory.
#pragma once

#include "u.h"
#include "procfs.h"

typedef unsigned short u16;

enum : long {
	NR_ipc = 117,
	NR_semget = 393,
	NR_semctl = 394,
	NR_shmget = 395,
	NR_shmctl = 396,
	NR_shmat = 397,
	NR_shmdt = 398,
	NR_msgget = 399,
	NR_msgsnd = 400,
	NR_msgrcv = 401,
	NR_msgctl = 402,
	NR_semtimedop = 420,
};

enum : long {
	E2BIG = 7, ENOSPC = 28, ERANGE = 34, ENOMSG = 42, EIDRM = 43, EFBIG = 27,
};

enum : int {
	IPC_CREAT = 0x200, IPC_EXCL = 0x400, IPC_NOWAIT = 0x800, IPC_PRIVATE = 0,
	IPC_RMID = 0, IPC_SET = 1, IPC_STAT = 2, IPC_INFO = 3, IPC_64 = 0x100,
	MSG_NOERROR = 0x1000, MSG_EXCEPT = 0x2000, MSG_COPY = 0x4000, MSG_STAT = 11, MSG_INFO = 12,
	SEM_UNDO = 0x1000, GETPID = 11, GETVAL = 12, GETALL = 13, GETNCNT = 14, GETZCNT = 15, SETVAL = 16,
	SETALL = 17, SEM_STAT = 18, SEM_INFO = 19,
	SHM_RDONLY = 0x1000, SHM_RND = 0x2000, SHM_REMAP = 0x4000, SHM_LOCK = 11, SHM_UNLOCK = 12,
	SHM_STAT = 13, SHM_INFO = 14, SHM_DEST = 0x200, SHM_LOCKED = 0x400,
};

// Operations of the multiplexer.
enum : int {
	IPCOP_SEMOP = 1, IPCOP_SEMGET = 2, IPCOP_SEMCTL = 3, IPCOP_SEMTIMEDOP = 4, IPCOP_MSGSND = 11,
	IPCOP_MSGRCV = 12, IPCOP_MSGGET = 13, IPCOP_MSGCTL = 14, IPCOP_SHMAT = 21, IPCOP_SHMDT = 22,
	IPCOP_SHMGET = 23, IPCOP_SHMCTL = 24,
};

struct ipc64_perm_rec {
	int key;
	u32 uid, gid, cuid, cgid;
	u16 mode, pad1, seq, pad2;
	u32 unused1, unused2;
};
static_assert(sizeof(ipc64_perm_rec) == 36);

struct ipc_perm_old_rec {
	int key;
	u16 uid, gid, cuid, cgid, mode, seq;
};
static_assert(sizeof(ipc_perm_old_rec) == 16);

struct msqid64_rec {
	ipc64_perm_rec perm;
	u32 stime, stime_high, rtime, rtime_high, ctime, ctime_high;
	u32 cbytes, qnum, qbytes, lspid, lrpid, unused4, unused5;
};
static_assert(sizeof(msqid64_rec) == 88);

struct msqid_old_rec {
	ipc_perm_old_rec perm;
	u32 first, last, stime, rtime, ctime, lcbytes, lqbytes;
	u16 cbytes, qnum, qbytes, lspid, lrpid, pad;
};
static_assert(sizeof(msqid_old_rec) == 56);

struct msginfo_rec {
	int msgpool, msgmap, msgmax, msgmnb, msgmni, msgssz, msgtql;
	u16 msgseg, pad;
};
static_assert(sizeof(msginfo_rec) == 32);

struct semid64_rec {
	ipc64_perm_rec perm;
	u32 otime, otime_high, ctime, ctime_high, nsems, unused3, unused4;
};
static_assert(sizeof(semid64_rec) == 64);

struct seminfo_rec {
	int semmap, semmni, semmns, semmnu, semmsl, semopm, semume, semusz, semvmx, semaem;
};

struct sembuf_rec {
	u16 num;
	short op;
	short flg;
};
static_assert(sizeof(sembuf_rec) == 6);

struct shmid64_rec {
	ipc64_perm_rec perm;
	u32 segsz, atime, atime_high, dtime, dtime_high, ctime, ctime_high, cpid, lpid, nattch, unused4, unused5;
};
static_assert(sizeof(shmid64_rec) == 84);

struct shmid_old_rec {
	ipc_perm_old_rec perm;
	int segsz;
	u32 atime, dtime, ctime;
	u16 cpid, lpid, nattch, unused;
	u32 unused2, unused3;
};
static_assert(sizeof(shmid_old_rec) == 48);

struct shminfo64_rec {
	u32 shmmax, shmmin, shmmni, shmseg, shmall, unused[4];
};

// A message: the type, then the text.
template <unsigned N> struct msgbuf_rec {
	int mtype;
	char mtext[N];
};

static inline long u_msgget(int key, int flg) { return sys(NR_msgget, key, flg); }
static inline long u_msgsnd(long id, const void *m, ulong sz, int flg) { return sys(NR_msgsnd, id, (long)m, (long)sz, flg); }
static inline long u_msgrcv(long id, void *m, ulong sz, long type, int flg)
{
	return sys(NR_msgrcv, id, (long)m, (long)sz, type, flg);
}
static inline long u_msgctl(long id, int cmd, void *buf) { return sys(NR_msgctl, id, cmd, (long)buf); }
static inline long u_semget(int key, int n, int flg) { return sys(NR_semget, key, n, flg); }
static inline long u_semctl(long id, int num, int cmd, ulong arg = 0) { return sys(NR_semctl, id, num, cmd, (long)arg); }
static inline long u_semtimedop(long id, sembuf_rec *ops, ulong n, const void *ts)
{
	return sys(NR_semtimedop, id, (long)ops, (long)n, (long)ts);
}
static inline long u_semop(long id, sembuf_rec *ops, ulong n) { return u_semtimedop(id, ops, n, nullptr); }
static inline long u_shmget(int key, ulong size, int flg) { return sys(NR_shmget, key, (long)size, flg); }
static inline long u_shmat(long id, const void *addr, int flg) { return sys(NR_shmat, id, (long)addr, flg); }
static inline long u_shmdt(const void *addr) { return sys(NR_shmdt, (long)addr); }
static inline long u_shmctl(long id, int cmd, void *buf) { return sys(NR_shmctl, id, cmd, (long)buf); }
static inline long u_ipc(ulong call, long first, long second = 0, long third = 0, const void *ptr = nullptr,
			 long fifth = 0)
{
	return sys(NR_ipc, (long)call, first, second, third, (long)ptr, fifth);
}

// Reads a whole small file into buf (NUL-terminated): its length or an
// error.
static inline long u_read_file(const char *path, char *buf, ulong size)
{
	long fd = u_open(path, 0);
	if (fd < 0)
		return fd;
	long total = 0;
	for (;;) {
		long n = u_read(fd, buf + total, size - 1 - (ulong)total);
		if (n <= 0)
			break;
		total += n;
	}
	u_close(fd);
	buf[total] = 0;
	return total;
}

// Whether text contains needle.
static inline bool u_contains(const char *text, const char *needle)
{
	for (; *text; text++) {
		ulong i = 0;
		while (needle[i] && text[i] == needle[i])
			i++;
		if (!needle[i])
			return true;
	}
	return false;
}

// The test programs' own /proc, mounted once at /ipcproc.
#define IPC_PROC "/ipcproc"
static inline void ipc_mount_proc()
{
	stat64 st;
	if (u_stat64(IPC_PROC "/self", &st) == 0)
		return;
	u_mkdir(IPC_PROC, 0555);
	proc_mount(IPC_PROC, nullptr);
}
