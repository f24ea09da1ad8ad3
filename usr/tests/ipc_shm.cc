// System V shared memory through the direct calls and the ipc()
// multiplexer: processes sharing one segment, removal while attached, the
// attach address rules, read-only attaches, locking, /proc/sysvipc/shm,
// and the errors of bad requests.
#include "../lib/ipc.h"

namespace {

enum : long { PROT_RW = 3 };

long new_segment(ulong size, int key = IPC_PRIVATE) { return u_shmget(key, size, IPC_CREAT | 0600); }

void shared_between_processes()
{
	long id = new_segment(8192);
	CHECK_EQ(id >= 0, 1);
	volatile int *p = (volatile int *)u_shmat(id, nullptr, 0);
	CHECK_EQ((long)p > 0, 1);
	p[0] = 1;
	long c = fork();
	if (c == 0) {
		// The child inherits the attach, and attaches once more itself.
		volatile int *q = (volatile int *)u_shmat(id, nullptr, 0);
		if ((long)q < 0 || q[0] != 1)
			exit(1);
		q[1024] = 42;
		while (p[1] != 7)
			nanosleep_ms(5);
		exit(u_shmdt((const void *)q) == 0 ? 0 : 2);
	}
	while (p[1024] != 42)
		nanosleep_ms(5);
	shmid64_rec ds = {};
	CHECK_EQ(u_shmctl(id, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.nattch, 3u);
	CHECK_EQ(ds.segsz, 8192u);
	CHECK_EQ(ds.cpid, (u32)getpid());
	CHECK_EQ(ds.lpid, (u32)c);
	p[1] = 7;
	CHECK_EQ(wait_for(c), exited_with(0));
	CHECK_EQ(u_shmctl(id, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.nattch, 1u);
	CHECK_EQ(u_shmdt((const void *)p), 0);
	CHECK_EQ(u_shmctl(id, IPC_RMID, nullptr), 0);
}

void removal_while_attached()
{
	long id = new_segment(4096, 0x5a5a);
	char *p = (char *)u_shmat(id, nullptr, 0);
	p[10] = 'k';
	CHECK_EQ(u_shmctl(id, IPC_RMID, nullptr), 0);
	shmid64_rec ds = {};
	CHECK_EQ(u_shmctl(id, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.perm.mode & SHM_DEST, SHM_DEST);
	CHECK_EQ(ds.perm.key, 0);
	// The key is free at once; the old segment lives on for its attach.
	long again = u_shmget(0x5a5a, 4096, IPC_CREAT | IPC_EXCL | 0600);
	CHECK_EQ(again >= 0 && again != id, 1);
	CHECK_EQ(p[10], 'k');
	// A second attach of a removed segment still works by identifier.
	char *p2 = (char *)u_shmat(id, nullptr, 0);
	CHECK_EQ((long)p2 > 0, 1);
	CHECK_EQ(p2[10], 'k');
	CHECK_EQ(u_shmdt(p2), 0);
	CHECK_EQ(u_shmctl(id, IPC_STAT, &ds), 0);
	CHECK_EQ(u_shmdt(p), 0);
	// The last detach destroyed it.
	CHECK_EQ(u_shmctl(id, IPC_STAT, &ds), -EINVAL);
	CHECK_EQ(u_shmctl(again, IPC_RMID, nullptr), 0);
}

int write_readonly(ulong addr)
{
	*(volatile char *)addr = 1;
	return 0;
}

void attach_rules()
{
	long id = new_segment(1);
	shmid64_rec ds = {};
	CHECK_EQ(u_shmctl(id, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.segsz, 1u);
	const ulong base = 0x50000000;
	struct {
		ulong addr;
		int flg;
		long want;
	} const cases[] = {
		{base + 0x234, 0, -EINVAL},			// not aligned
		{base + 0x234, SHM_RND, (long)base},		// rounded down
		{0, SHM_REMAP, -EINVAL},			// remap needs an address
		{base, 0, -EINVAL},				// overlaps the first attach
		{base, SHM_REMAP, (long)base},			// replaces it
	};
	for (const auto &c : cases)
		CHECK_EQ(u_shmat(id, (void *)c.addr, c.flg), c.want);
	// One page is mapped for one byte.
	*(volatile char *)(base + 4095) = 3;
	CHECK_EQ(u_shmdt((void *)base), 0);
	CHECK_EQ(u_shmdt((void *)base), -EINVAL);
	CHECK_EQ(u_shmdt((void *)(base + 1)), -EINVAL);

	long ro = u_shmat(id, nullptr, SHM_RDONLY);
	CHECK_EQ(ro > 0, 1);
	CHECK_EQ(*(volatile char *)(ro + 4095), 3);
	CHECK_EQ(in_child(write_readonly, (ulong)ro), killed_by(SIGSEGV));
	CHECK_EQ(u_shmdt((void *)ro), 0);
	CHECK_EQ(u_shmctl(id, IPC_RMID, nullptr), 0);
}

int lock_unprivileged(ulong)
{
	rlimit_rec none = {0, 0};
	if (u_setrlimit(8, &none))
		return 1;
	if (u_become(1000))
		return 2;
	long id = new_segment(4096);
	if (id < 0)
		return 3;
	long r = u_shmctl(id, SHM_LOCK, nullptr);
	u_shmctl(id, IPC_RMID, nullptr);
	return r == -EPERM ? 0 : 4;
}

void locking()
{
	long id = new_segment(4096);
	shmid64_rec ds = {};
	CHECK_EQ(u_shmctl(id, SHM_UNLOCK, nullptr), 0);
	CHECK_EQ(u_shmctl(id, SHM_LOCK, nullptr), 0);
	CHECK_EQ(u_shmctl(id, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.perm.mode & SHM_LOCKED, SHM_LOCKED);
	CHECK_EQ(u_shmctl(id, SHM_LOCK, nullptr), 0);
	CHECK_EQ(u_shmctl(id, SHM_UNLOCK, nullptr), 0);
	CHECK_EQ(u_shmctl(id, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.perm.mode & SHM_LOCKED, 0);
	CHECK_EQ(u_shmctl(id, IPC_RMID, nullptr), 0);
	CHECK_EQ(in_child(lock_unprivileged, 0), exited_with(0));
}

void bad_requests()
{
	long id = new_segment(8192, 0x5b5b);
	struct {
		long got, want;
	} const cases[] = {
		{u_shmget(IPC_PRIVATE, 0, IPC_CREAT), -EINVAL},
		{u_shmget(IPC_PRIVATE, 0xff000000ul, IPC_CREAT), -EINVAL},	// above shmmax
		{u_shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0x800), -EINVAL},	// huge pages
		{u_shmget(0x5b5b, 8193, 0), -EINVAL},				// bigger than it is
		{u_shmget(0x5b5b, 4096, IPC_CREAT | IPC_EXCL), -EEXIST},
		{u_shmget(0x5b5c, 4096, 0), -ENOENT},
		{u_shmat(-1, nullptr, 0), -EINVAL},
		{u_shmat(id + 0x8000, nullptr, 0), -EINVAL},			// stale sequence
		{u_shmdt((void *)0x1001), -EINVAL},
		{u_shmctl(id, 99, nullptr), -EINVAL},
		{u_shmctl(-1, IPC_STAT, nullptr), -EINVAL},
		{u_shmctl(id, IPC_STAT, (void *)16), -EFAULT},
	};
	for (const auto &c : cases)
		CHECK_EQ(c.got, c.want);
	CHECK_EQ(u_shmget(0x5b5b, 100, 0), id);
	CHECK_EQ(u_shmctl(id, IPC_RMID, nullptr), 0);
}

void multiplexer_and_proc()
{
	long id = u_ipc(IPCOP_SHMGET, 0x5c5c, 100, IPC_CREAT | 0640);
	CHECK_EQ(id >= 0, 1);
	u32 where = 0;
	CHECK_EQ(u_ipc(IPCOP_SHMAT, id, 0, (long)&where, nullptr), 0);
	CHECK_EQ(where != 0, 1);
	CHECK_EQ(u_ipc(IPCOP_SHMAT | (1 << 16), id, 0, (long)&where, nullptr), -EINVAL);
	shmid_old_rec old = {};
	CHECK_EQ(u_ipc(IPCOP_SHMCTL, id, IPC_STAT, 0, &old), 0);
	CHECK_EQ(old.segsz, 100);
	CHECK_EQ(old.nattch, 1);
	CHECK_EQ(old.perm.mode, 0640);

	static char text[4096];
	CHECK_EQ(u_read_file(IPC_PROC "/sysvipc/shm", text, sizeof(text)) > 0, 1);
	CHECK_EQ(u_contains(text, "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      atime      dtime      ctime        rss       swap\n"), 1);
	CHECK_EQ(u_contains(text, "     23644 "), 1);
	CHECK_EQ(u_contains(text, "   640        100 "), 1);
	CHECK_EQ(u_ipc(IPCOP_SHMDT, 0, 0, 0, (void *)(ulong)where), 0);
	CHECK_EQ(u_ipc(IPCOP_SHMCTL, id, IPC_RMID), 0);
}

} // namespace

int main(int, char **)
{
	ipc_mount_proc();
	shared_between_processes();
	removal_while_attached();
	attach_rules();
	locking();
	bad_requests();
	multiplexer_and_proc();
	return failures;
}
