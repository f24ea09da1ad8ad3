// IPC namespaces and the IPC limits under /proc/sys/kernel: a new
// namespace sees none of the old one's objects and has limits of its own,
// the "sem" limits refuse an arrays limit above the object maximum, the
// forced removal of orphaned segments, and the kept-for-compatibility
// auto_msgmni.
#include "../lib/ipc.h"

namespace {

constexpr ulong CLONE_NEWIPC = 0x8000000;

long write_file(const char *path, const char *text)
{
	long fd = u_open(path, 1);
	if (fd < 0)
		return fd;
	long n = u_write(fd, text, u_strlen(text));
	u_close(fd);
	return n;
}

bool file_is(const char *path, const char *want)
{
	char buf[128];
	return u_read_file(path, buf, sizeof(buf)) >= 0 && u_streq(buf, want);
}

int inside_new_namespace(ulong key)
{
	long msq = u_msgget((int)key, 0);
	long sem = u_semget((int)key, 0, 0);
	long shm = u_shmget((int)key, 0, 0);
	CHECK_EQ(msq >= 0, 1);	// visible before
	CHECK_EQ(sem >= 0, 1);
	CHECK_EQ(shm >= 0, 1);
	CHECK_EQ(u_unshare(CLONE_NEWIPC), 0);
	// Nothing of the old namespace by key or by identifier.
	CHECK_EQ(u_msgget((int)key, 0), -ENOENT);
	CHECK_EQ(u_semget((int)key, 0, 0), -ENOENT);
	CHECK_EQ(u_shmget((int)key, 0, 0), -ENOENT);
	msqid64_rec m;
	CHECK_EQ(u_msgctl(msq, IPC_STAT, &m), -EINVAL);
	CHECK_EQ(u_semctl(sem, 0, GETVAL), -EINVAL);
	CHECK_EQ(u_shmat(shm, nullptr, 0), -EINVAL);
	// The same key names a new object here.
	CHECK_EQ(u_msgget((int)key, IPC_CREAT | IPC_EXCL | 0600) >= 0, 1);
	// Limits are the namespace's own, starting from the defaults.
	CHECK_EQ(file_is(IPC_PROC "/sys/kernel/msgmax", "8192\n"), 1);
	CHECK_EQ(write_file(IPC_PROC "/sys/kernel/msgmax", "100\n"), 4);
	static char big[200];
	CHECK_EQ(u_msgsnd(u_msgget((int)key, 0), big, 101, IPC_NOWAIT), -EINVAL);
	static char text[2048];
	CHECK_EQ(u_read_file(IPC_PROC "/sysvipc/msg", text, sizeof(text)) > 0, 1);
	CHECK_EQ(u_contains(text, " 600 "), 1);
	return failures;
}

void isolation()
{
	const int key = 0x1e5;
	long msq = u_msgget(key, IPC_CREAT | IPC_EXCL | 0600);
	long sem = u_semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
	long shm = u_shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
	CHECK_EQ(msq >= 0 && sem >= 0 && shm >= 0, 1);
	CHECK_EQ(in_child(inside_new_namespace, (ulong)key), exited_with(0));
	// The old namespace's limits were not touched.
	CHECK_EQ(file_is(IPC_PROC "/sys/kernel/msgmax", "8192\n"), 1);
	CHECK_EQ(u_msgget(key, 0), msq);
	CHECK_EQ(u_msgctl(msq, IPC_RMID, nullptr), 0);
	CHECK_EQ(u_semctl(sem, 0, IPC_RMID), 0);
	CHECK_EQ(u_shmctl(shm, IPC_RMID, nullptr), 0);
}

int limits_in_own_namespace(ulong)
{
	CHECK_EQ(u_unshare(CLONE_NEWIPC), 0);
	CHECK_EQ(file_is(IPC_PROC "/sys/kernel/sem", "32000\t1024000000\t500\t32000\n"), 1);
	// The arrays limit above the object maximum is refused, keeping the
	// first three new values.
	CHECK_EQ(write_file(IPC_PROC "/sys/kernel/sem", "250 32000 32 40000"), -ERANGE);
	CHECK_EQ(file_is(IPC_PROC "/sys/kernel/sem", "250\t32000\t32\t32000\n"), 1);
	CHECK_EQ(write_file(IPC_PROC "/sys/kernel/sem", "250 32000 2 128"), 15);
	sembuf_rec ops[3] = {};
	long id = u_semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
	CHECK_EQ(u_semop(id, ops, 3), -E2BIG);
	CHECK_EQ(u_semget(IPC_PRIVATE, 251, IPC_CREAT | 0600), -EINVAL);

	CHECK_EQ(write_file(IPC_PROC "/sys/kernel/auto_msgmni", "1"), 1);
	CHECK_EQ(file_is(IPC_PROC "/sys/kernel/auto_msgmni", "0\n"), 1);
	CHECK_EQ(write_file(IPC_PROC "/sys/kernel/shm_rmid_forced", "2"), -EINVAL);
	CHECK_EQ(write_file(IPC_PROC "/sys/kernel/msgmni", "40000"), -EINVAL);
	CHECK_EQ(write_file(IPC_PROC "/sys/kernel/shmmni", "1"), 1);
	long seg = u_shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
	CHECK_EQ(seg >= 0, 1);
	CHECK_EQ(u_shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600), -ENOSPC);
	CHECK_EQ(u_shmctl(seg, IPC_RMID, nullptr), 0);
	return failures;
}

int make_orphan(ulong)
{
	long id = u_shmget(0x0f0f, 4096, IPC_CREAT | 0600);
	return id >= 0 ? 0 : 1;
}

int orphans(ulong)
{
	CHECK_EQ(u_unshare(CLONE_NEWIPC), 0);
	// Switched off: an exited creator's segment without attaches stays.
	CHECK_EQ(in_child(make_orphan, 0), exited_with(0));
	long id = u_shmget(0x0f0f, 0, 0);
	CHECK_EQ(id >= 0, 1);
	// Switching on removes it at once.
	CHECK_EQ(write_file(IPC_PROC "/sys/kernel/shm_rmid_forced", "1"), 1);
	CHECK_EQ(u_shmget(0x0f0f, 0, 0), -ENOENT);
	// Switched on: it goes when its creator exits.
	CHECK_EQ(in_child(make_orphan, 0), exited_with(0));
	CHECK_EQ(u_shmget(0x0f0f, 0, 0), -ENOENT);
	return failures;
}

} // namespace

int main(int, char **)
{
	ipc_mount_proc();
	isolation();
	CHECK_EQ(in_child(limits_in_own_namespace, 0), exited_with(0));
	CHECK_EQ(in_child(orphans, 0), exited_with(0));
	return failures;
}
