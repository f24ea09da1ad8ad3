// System V semaphores through the direct calls and the ipc() multiplexer:
// lists applied all or nothing, waiting for several semaphores, undo
// adjustments applied at exit, the waiter counts, timeouts, removal while
// waiting, /proc/sysvipc/sem, and the errors of bad requests.
#include "../lib/ipc.h"

namespace {

long new_array(int n) { return u_semget(IPC_PRIVATE, n, IPC_CREAT | 0600); }

long op1(long id, int num, int op, int flg = 0)
{
	sembuf_rec s = {(u16)num, (short)op, (short)flg};
	return u_semop(id, &s, 1);
}

long val(long id, int num) { return u_semctl(id, num, GETVAL); }

void all_or_nothing()
{
	long id = new_array(2);
	CHECK_EQ(id >= 0, 1);
	sembuf_rec ops[2] = {{0, -1, IPC_NOWAIT}, {1, 1, 0}};
	// Semaphore 0 cannot go down, so semaphore 1 is not raised either.
	CHECK_EQ(u_semop(id, ops, 2), -EAGAIN);
	CHECK_EQ(val(id, 1), 0);
	CHECK_EQ(u_semctl(id, 0, SETVAL, 1), 0);
	CHECK_EQ(u_semop(id, ops, 2), 0);
	CHECK_EQ(val(id, 0), 0);
	CHECK_EQ(val(id, 1), 1);
	// Out of range changes nothing.
	CHECK_EQ(u_semctl(id, 0, SETVAL, 32767), 0);
	sembuf_rec over[2] = {{1, 1, 0}, {0, 1, 0}};
	CHECK_EQ(u_semop(id, over, 2), -ERANGE);
	CHECK_EQ(val(id, 1), 1);
	// The same semaphore twice: the second entry sees the first's result.
	CHECK_EQ(u_semctl(id, 0, SETVAL, 0), 0);
	sembuf_rec dup[2] = {{0, -1, IPC_NOWAIT}, {0, 1, 0}};
	CHECK_EQ(u_semop(id, dup, 2), -EAGAIN);
	CHECK_EQ(u_semctl(id, 0, SETVAL, 1), 0);
	CHECK_EQ(u_semop(id, dup, 2), 0);
	CHECK_EQ(val(id, 0), 1);
	// All values at once.
	u16 set[2] = {4, 9}, got[2] = {};
	CHECK_EQ(u_semctl(id, 0, SETALL, (ulong)set), 0);
	CHECK_EQ(u_semctl(id, 0, GETALL, (ulong)got), 0);
	CHECK_EQ(got[0], 4);
	CHECK_EQ(got[1], 9);
	CHECK_EQ(u_semctl(id, 0, GETPID), getpid());
	CHECK_EQ(u_semctl(id, 0, IPC_RMID), 0);
}

int take_both(ulong id)
{
	sembuf_rec ops[2] = {{0, -1, 0}, {1, -1, 0}};
	return u_semop((long)id, ops, 2) == 0 ? 0 : 1;
}

int wait_zero(ulong id) { return op1((long)id, 0, 0) == 0 ? 0 : 1; }
int wait_down(ulong id) { return op1((long)id, 1, -1) == 0 ? 0 : 1; }

int wait_two_with_zero_on_2(ulong id)
{
	// Blocks on its second entry: semaphore 2 must be zero.
	sembuf_rec ops[2] = {{1, 0, 0}, {2, 0, 0}};
	return u_semop((long)id, ops, 2) == 0 ? 0 : 1;
}

void waiting_and_counts()
{
	long id = new_array(3);
	long c = fork();
	if (c == 0)
		exit(take_both((ulong)id));
	nanosleep_ms(50);
	CHECK_EQ(u_semctl(id, 0, GETNCNT), 1);
	CHECK_EQ(u_semctl(id, 0, SETVAL, 1), 0);
	nanosleep_ms(50);
	// Still waiting, now for semaphore 1; nothing was taken meanwhile.
	CHECK_EQ(val(id, 0), 1);
	CHECK_EQ(u_semctl(id, 1, GETNCNT), 1);
	CHECK_EQ(op1(id, 1, 1), 0);
	CHECK_EQ(wait_for(c), exited_with(0));
	CHECK_EQ(val(id, 0), 0);
	CHECK_EQ(val(id, 1), 0);

	// Waiters for zero and for an increase, one semaphore each.
	CHECK_EQ(u_semctl(id, 0, SETVAL, 1), 0);
	CHECK_EQ(u_semctl(id, 2, SETVAL, 1), 0);
	long z = fork();
	if (z == 0)
		exit(wait_zero((ulong)id));
	long d = fork();
	if (d == 0)
		exit(wait_down((ulong)id));
	long w = fork();
	if (w == 0)
		exit(wait_two_with_zero_on_2((ulong)id));
	nanosleep_ms(80);
	struct {
		int num, cmd;
		long want;
	} const counts[] = {
		{0, GETZCNT, 1}, {0, GETNCNT, 0}, {1, GETNCNT, 1}, {1, GETZCNT, 0},
		{2, GETZCNT, 1},	// the two-entry request blocked on {2, 0}
		{2, GETNCNT, 0},
	};
	for (const auto &k : counts)
		CHECK_EQ(u_semctl(id, k.num, k.cmd), k.want);
	CHECK_EQ(op1(id, 0, -1), 0);
	CHECK_EQ(wait_for(z), exited_with(0));
	CHECK_EQ(op1(id, 1, 1), 0);
	CHECK_EQ(wait_for(d), exited_with(0));
	CHECK_EQ(op1(id, 2, -1), 0);
	CHECK_EQ(wait_for(w), exited_with(0));
	CHECK_EQ(u_semctl(id, 0, IPC_RMID), 0);
}

int raise_with_undo(ulong id)
{
	if (op1((long)id, 0, 5, SEM_UNDO))
		return 1;
	nanosleep_ms(100);
	return 0;
}

int undo_limit(ulong id)
{
	// Each undone decrement raises the adjustment; it stays within 32767.
	if (u_semctl((long)id, 1, SETVAL, 32767))
		return 1;
	for (int i = 0; i < 32767; i++)
		if (op1((long)id, 1, -1, SEM_UNDO))
			return 2;
	if (u_semctl((long)id, 1, SETVAL, 1))
		return 3;
	// SETVAL cleared the adjustment, so one more goes through...
	if (op1((long)id, 1, -1, SEM_UNDO))
		return 4;
	return 0;
}

void undo_at_exit()
{
	long id = new_array(2);
	long c = fork();
	if (c == 0)
		exit(raise_with_undo((ulong)id));
	nanosleep_ms(50);
	CHECK_EQ(val(id, 0), 5);
	CHECK_EQ(op1(id, 0, -2), 0);
	CHECK_EQ(wait_for(c), exited_with(0));
	// 3 - 5 stops at 0.
	CHECK_EQ(val(id, 0), 0);

	c = fork();
	if (c == 0)
		exit(raise_with_undo((ulong)id));
	CHECK_EQ(wait_for(c), exited_with(0));
	CHECK_EQ(val(id, 0), 0);

	// The adjustment of one decrement is reverted at exit.
	c = fork();
	if (c == 0)
		exit(undo_limit((ulong)id));
	CHECK_EQ(wait_for(c), exited_with(0));
	CHECK_EQ(val(id, 1), 1);

	// An adjustment beyond 32767 is refused.
	CHECK_EQ(u_semctl(id, 1, SETVAL, 32767), 0);
	CHECK_EQ(op1(id, 1, 1, SEM_UNDO | IPC_NOWAIT), -ERANGE);
	CHECK_EQ(u_semctl(id, 0, IPC_RMID), 0);
}

int wait_until_removed(ulong id) { return op1((long)id, 0, -1) == -EIDRM ? 0 : 1; }

void timeouts_and_removal()
{
	long id = new_array(1);
	sembuf_rec down = {0, -1, 0};
	timespec64_rec zero = {0, 0}, short_wait = {0, 30000000}, bad = {0, 1000000000};
	CHECK_EQ(u_semtimedop(id, &down, 1, &zero), -EAGAIN);
	CHECK_EQ(u_semtimedop(id, &down, 1, &short_wait), -EAGAIN);
	CHECK_EQ(u_semtimedop(id, &down, 1, &bad), -EINVAL);
	CHECK_EQ(u_semctl(id, 0, GETNCNT), 0);
	long c = fork();
	if (c == 0)
		exit(wait_until_removed((ulong)id));
	nanosleep_ms(50);
	CHECK_EQ(u_semctl(id, 0, IPC_RMID), 0);
	CHECK_EQ(wait_for(c), exited_with(0));
}

void bad_requests()
{
	long id = new_array(2);
	static sembuf_rec many[501];
	sembuf_rec one = {0, 1, 0}, far = {2, 1, 0};
	struct {
		long got, want;
	} const cases[] = {
		{u_semop(id, many, 501), -E2BIG},	// more than semopm
		{u_semop(id, &one, 0), -EINVAL},
		{u_semop(id, &far, 1), -EFBIG},
		{u_semop(-1, &one, 1), -EINVAL},
		{u_semop(id, (sembuf_rec *)16, 1), -EFAULT},
		{u_semget(IPC_PRIVATE, 32001, IPC_CREAT), -EINVAL},
		{u_semget(IPC_PRIVATE, -1, IPC_CREAT), -EINVAL},
		{u_semget(IPC_PRIVATE, 0, IPC_CREAT), -EINVAL},
		{u_semctl(id, 0, 99), -EINVAL},
		{u_semctl(-1, 0, GETVAL), -EINVAL},
		{u_semctl(id, 2, GETVAL), -EINVAL},
		{u_semctl(id, -1, GETNCNT), -EINVAL},
		{u_semctl(id, 0, SETVAL, 32768), -ERANGE},
		{u_semctl(id, 0, IPC_STAT, 16), -EFAULT},
	};
	for (const auto &c : cases)
		CHECK_EQ(c.got, c.want);
	// An existing key asked for more semaphores than it has.
	long k = u_semget(0x5e4, 2, IPC_CREAT | 0600);
	CHECK_EQ(u_semget(0x5e4, 3, 0), -EINVAL);
	CHECK_EQ(u_semget(0x5e4, 2, 0), k);
	CHECK_EQ(u_semctl(k, 0, IPC_RMID), 0);
	CHECK_EQ(u_semctl(id, 0, IPC_RMID), 0);
	CHECK_EQ(op1(id, 0, 1), -EINVAL);
}

void multiplexer_and_proc()
{
	long id = u_ipc(IPCOP_SEMGET, 0x5e5, 2, IPC_CREAT | 0644);
	CHECK_EQ(id >= 0, 1);
	sembuf_rec up = {1, 3, 0};
	CHECK_EQ(u_ipc(IPCOP_SEMOP, id, 1, 0, &up), 0);
	// semctl's fourth argument is read through the pointer.
	ulong arg = 0;
	CHECK_EQ(u_ipc(IPCOP_SEMCTL, id, 1, GETVAL, &arg), 3);
	CHECK_EQ(u_ipc(IPCOP_SEMCTL, id, 1, GETVAL, nullptr), -EINVAL);
	// The 32-bit timeout of semtimedop.
	struct {
		long sec, nsec;
	} t32 = {0, 1000000};
	sembuf_rec down = {0, -1, 0};
	CHECK_EQ(u_ipc(IPCOP_SEMTIMEDOP, id, 1, 0, &down, (long)&t32), -EAGAIN);
	semid64_rec ds = {};
	CHECK_EQ(u_ipc(IPCOP_SEMCTL, id, 0, IPC_STAT | IPC_64, &ds), -EFAULT);
	arg = (ulong)&ds;
	CHECK_EQ(u_ipc(IPCOP_SEMCTL, id, 0, IPC_STAT | IPC_64, &arg), 0);
	CHECK_EQ(ds.nsems, 2u);
	CHECK_EQ(ds.perm.mode, 0644);
	seminfo_rec info = {};
	CHECK_EQ(u_semctl(0, 0, IPC_INFO, (ulong)&info) >= 0, 1);
	CHECK_EQ(info.semmsl, 32000);
	CHECK_EQ(info.semopm, 500);
	CHECK_EQ(info.semvmx, 32767);

	static char text[4096];
	CHECK_EQ(u_read_file(IPC_PROC "/sysvipc/sem", text, sizeof(text)) > 0, 1);
	CHECK_EQ(u_contains(text, "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n"), 1);
	CHECK_EQ(u_contains(text, "      1509 "), 1);
	CHECK_EQ(u_contains(text, "   644          2 "), 1);
	CHECK_EQ(u_ipc(IPCOP_SEMCTL, id, 0, IPC_RMID, &arg), 0);
}

} // namespace

int main(int, char **)
{
	ipc_mount_proc();
	all_or_nothing();
	waiting_and_counts();
	undo_at_exit();
	timeouts_and_removal();
	bad_requests();
	multiplexer_and_proc();
	return failures;
}
