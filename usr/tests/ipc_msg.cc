// System V message queues through the direct calls and the ipc()
// multiplexer: type selection, truncation, the capacity in bytes and in
// messages, hand-over to a waiting receiver, waits ended by signals and by
// removal, the control records in both layouts, /proc/sysvipc/msg, and the
// errors of bad requests.
#include "../lib/ipc.h"

namespace {

long new_queue() { return u_msgget(IPC_PRIVATE, IPC_CREAT | 0600); }

long send(long q, int type, const char *text, int flg = IPC_NOWAIT)
{
	msgbuf_rec<64> m = {type, {}};
	ulong n = u_strlen(text);
	for (ulong i = 0; i < n; i++)
		m.mtext[i] = text[i];
	return u_msgsnd(q, &m, n, flg);
}

// Receives with the given wanted type; the type received, or the error.
long recv_type(long q, long want, int flg = IPC_NOWAIT)
{
	msgbuf_rec<64> m = {};
	long n = u_msgrcv(q, &m, sizeof(m.mtext), want, flg);
	return n < 0 ? n : m.mtype;
}

void type_selection()
{
	long q = new_queue();
	CHECK_EQ(q >= 0, 1);
	// Types 7, 3, 2, 3 in this order.
	static const int types[] = {7, 3, 2, 3};
	struct {
		long want;
		int flg;
		long got;
	} const cases[] = {
		{-5, 0, 2},		// the lowest type at or below 5
		{5, MSG_EXCEPT, 7},	// the first whose type is not 5
		{3, 0, 3},		// the first of type 3
		{0, 0, 7},		// the oldest
	};
	for (const auto &c : cases) {
		for (int t : types)
			CHECK_EQ(send(q, t, "x"), 0);
		CHECK_EQ(recv_type(q, c.want, IPC_NOWAIT | c.flg), c.got);
		// Empty the queue for the next case.
		while (recv_type(q, 0) > 0) {
		}
	}
	// Nothing of the wanted type: -ENOMSG without waiting.
	CHECK_EQ(send(q, 4, "x"), 0);
	CHECK_EQ(recv_type(q, 9), -ENOMSG);
	CHECK_EQ(recv_type(q, -3), -ENOMSG);
	CHECK_EQ(recv_type(q, -4), 4);
	CHECK_EQ(u_msgctl(q, IPC_RMID, nullptr), 0);
}

void truncation_and_big_messages()
{
	long q = new_queue();
	CHECK_EQ(send(q, 1, "abcdefghij"), 0);
	msgbuf_rec<16> small = {};
	// Too small a buffer keeps the message queued.
	CHECK_EQ(u_msgrcv(q, &small, 4, 0, IPC_NOWAIT), -E2BIG);
	CHECK_EQ(u_msgrcv(q, &small, 4, 0, IPC_NOWAIT | MSG_NOERROR), 4);
	CHECK_EQ(small.mtext[3], 'd');
	CHECK_EQ(u_msgrcv(q, &small, 4, 0, IPC_NOWAIT), -ENOMSG);

	// The largest message spans the first piece and two more segments.
	static msgbuf_rec<8192> big, back;
	big.mtype = 9;
	for (int i = 0; i < 8192; i++)
		big.mtext[i] = (char)(i * 7 + i / 4093);
	CHECK_EQ(u_msgsnd(q, &big, 8192, 0), 0);
	CHECK_EQ(u_msgrcv(q, &back, 8192, 9, 0), 8192);
	CHECK_EQ(u_same(big.mtext, back.mtext, 8192), 1);
	CHECK_EQ(u_msgctl(q, IPC_RMID, nullptr), 0);
}

void capacity()
{
	long q = new_queue();
	msqid64_rec ds = {};
	CHECK_EQ(u_msgctl(q, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.qbytes, 16384u);
	// A capacity of 2 holds two messages, whatever their size.
	ds.qbytes = 2;
	CHECK_EQ(u_msgctl(q, IPC_SET, &ds), 0);
	CHECK_EQ(send(q, 1, "a"), 0);
	CHECK_EQ(send(q, 1, "b"), 0);
	CHECK_EQ(send(q, 1, "c"), -EAGAIN);
	CHECK_EQ(u_msgctl(q, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.qnum, 2u);
	CHECK_EQ(ds.cbytes, 2u);
	CHECK_EQ(ds.lspid, (u32)getpid());
	// Capacity 0 takes nothing, not even an empty message.
	CHECK_EQ(recv_type(q, 0), 1);
	CHECK_EQ(recv_type(q, 0), 1);
	ds.qbytes = 0;
	CHECK_EQ(u_msgctl(q, IPC_SET, &ds), 0);
	CHECK_EQ(send(q, 1, ""), -EAGAIN);
	// Bytes count too: 20 bytes of capacity hold one 16-byte message.
	ds.qbytes = 20;
	CHECK_EQ(u_msgctl(q, IPC_SET, &ds), 0);
	CHECK_EQ(send(q, 1, "0123456789abcdef"), 0);
	CHECK_EQ(send(q, 1, "01234"), -EAGAIN);
	CHECK_EQ(send(q, 1, "0123"), 0);
	CHECK_EQ(u_msgctl(q, IPC_RMID, nullptr), 0);
}

int blocked_sender(ulong q)
{
	// Waits until the parent makes room, then its message is queued.
	return send((long)q, 5, "late", 0) == 0 ? 0 : 1;
}

int blocked_receiver(ulong q)
{
	msgbuf_rec<64> m = {};
	long n = u_msgrcv((long)q, &m, sizeof(m.mtext), 6, 0);
	return n == 3 && m.mtype == 6 && m.mtext[2] == 'z' ? 0 : 1;
}

void waiting()
{
	long q = new_queue();
	msqid64_rec ds = {};
	CHECK_EQ(u_msgctl(q, IPC_STAT, &ds), 0);
	ds.qbytes = 4;
	CHECK_EQ(u_msgctl(q, IPC_SET, &ds), 0);
	CHECK_EQ(send(q, 1, "abcd"), 0);
	long s = fork();
	if (s == 0)
		exit(blocked_sender((ulong)q));
	nanosleep_ms(50);
	CHECK_EQ(recv_type(q, 0), 1);
	CHECK_EQ(wait_for(s), exited_with(0));
	CHECK_EQ(recv_type(q, 0), 5);

	// A receiver that waits gets the message handed over directly.
	long r = fork();
	if (r == 0)
		exit(blocked_receiver((ulong)q));
	nanosleep_ms(50);
	CHECK_EQ(send(q, 6, "xyz"), 0);
	CHECK_EQ(wait_for(r), exited_with(0));
	CHECK_EQ(u_msgctl(q, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.qnum, 0u);
	CHECK_EQ(ds.lrpid, (u32)r);
	CHECK_EQ(u_msgctl(q, IPC_RMID, nullptr), 0);
}

volatile int got_signal;
void on_usr1(int, siginfo_rec *, void *) { got_signal = 1; }

int receive_until_signalled(ulong q)
{
	CHECK_EQ(sigaction3(SIGUSR1, on_usr1), 0);
	CHECK_EQ(recv_type((long)q, 0, 0), -EINTR);
	CHECK_EQ(got_signal, 1);
	return failures;
}

int receive_until_removed(ulong q) { return recv_type((long)q, 0, 0) == -EIDRM ? 0 : 1; }

void signals_and_removal()
{
	long q = new_queue();
	long c = fork();
	if (c == 0)
		exit(receive_until_signalled((ulong)q));
	nanosleep_ms(50);
	CHECK_EQ(kill(c, SIGUSR1), 0);
	CHECK_EQ(wait_for(c), exited_with(0));

	c = fork();
	if (c == 0)
		exit(receive_until_removed((ulong)q));
	nanosleep_ms(50);
	CHECK_EQ(u_msgctl(q, IPC_RMID, nullptr), 0);
	CHECK_EQ(wait_for(c), exited_with(0));
}

void bad_requests()
{
	long q = new_queue();
	msgbuf_rec<16> m = {1, {}};
	static msgbuf_rec<8200> huge;
	huge.mtype = 1;
	struct {
		long got, want;
	} const cases[] = {
		{u_msgsnd(q, &huge, 8193, IPC_NOWAIT), -EINVAL},	// above msgmax
		{u_msgsnd(q, &huge, (ulong)-1, IPC_NOWAIT), -EINVAL},	// negative size
		{u_msgsnd(-1, &m, 1, IPC_NOWAIT), -EINVAL},
		{u_msgsnd(q, (void *)16, 1, IPC_NOWAIT), -EFAULT},
		{u_msgrcv(-1, &m, 1, 0, IPC_NOWAIT), -EINVAL},
		{u_msgrcv(q, &m, (ulong)-1, 0, IPC_NOWAIT), -EINVAL},
		// Copying by position is refused; its flag rules come first.
		{u_msgrcv(q, &m, 1, 0, MSG_COPY), -EINVAL},
		{u_msgrcv(q, &m, 1, 0, MSG_COPY | IPC_NOWAIT | MSG_EXCEPT), -EINVAL},
		{u_msgrcv(q, &m, 1, 0, MSG_COPY | IPC_NOWAIT), -ENOSYS},
		{u_msgctl(q, 99, nullptr), -EINVAL},
		{u_msgctl(q, -1, nullptr), -EINVAL},
		{u_msgctl(-5, IPC_STAT, nullptr), -EINVAL},
		{u_msgctl(q, IPC_STAT, (void *)16), -EFAULT},
		{u_msgget(0x7e57, 0), -ENOENT},
	};
	for (const auto &c : cases)
		CHECK_EQ(c.got, c.want);
	m.mtype = 0;
	CHECK_EQ(u_msgsnd(q, &m, 1, IPC_NOWAIT), -EINVAL);	// type below 1

	// The key's create and exclusive rules.
	long k = u_msgget(0x7e57, IPC_CREAT | IPC_EXCL | 0600);
	CHECK_EQ(k >= 0, 1);
	CHECK_EQ(u_msgget(0x7e57, IPC_CREAT | IPC_EXCL | 0600), -EEXIST);
	CHECK_EQ(u_msgget(0x7e57, 0), k);
	CHECK_EQ(u_msgctl(k, IPC_RMID, nullptr), 0);
	CHECK_EQ(u_msgctl(q, IPC_RMID, nullptr), 0);
	// A removed queue's identifier is stale.
	CHECK_EQ(send(q, 1, "x"), -EINVAL);
	CHECK_EQ(u_msgctl(q, IPC_RMID, nullptr), -EINVAL);
}

void identifiers_and_info()
{
	// Creating and removing in an otherwise quiet set moves the index on
	// cyclically; the same index comes back with the next sequence.
	long first = new_queue();
	long second = new_queue();
	CHECK_EQ(second != first, 1);
	CHECK_EQ(u_msgctl(first, IPC_RMID, nullptr), 0);
	msqid64_rec ds = {};
	long idx = second & 0x7fff;
	CHECK_EQ(u_msgctl(idx, MSG_STAT, &ds), second);
	msginfo_rec info = {};
	long maxidx = u_msgctl(0, MSG_INFO, &info);
	CHECK_EQ(maxidx >= idx, 1);
	CHECK_EQ(info.msgmax, 8192);
	CHECK_EQ(info.msgmnb, 16384);
	CHECK_EQ(info.msgpool >= 1, 1);
	CHECK_EQ(u_msgctl(0, IPC_INFO, &info) >= 0, 1);
	CHECK_EQ(info.msgpool, 512000);
	CHECK_EQ(info.msgseg, 65535);
	CHECK_EQ(u_msgctl(second, IPC_RMID, nullptr), 0);
}

void multiplexer()
{
	long q = u_ipc(IPCOP_MSGGET, IPC_PRIVATE, IPC_CREAT | 0600);
	CHECK_EQ(q >= 0, 1);
	msgbuf_rec<8> m = {3, {'h', 'i'}};
	CHECK_EQ(u_ipc(IPCOP_MSGSND, q, 2, IPC_NOWAIT, &m), 0);
	CHECK_EQ(u_ipc(IPCOP_MSGSND, q, 2, IPC_NOWAIT, &m), 0);
	// Version 0 passes the buffer and the type in a block.
	msgbuf_rec<8> back = {};
	struct {
		u32 msgp;
		int msgtyp;
	} kludge = {(u32)(ulong)&back, 3};
	CHECK_EQ(u_ipc(IPCOP_MSGRCV, q, 8, IPC_NOWAIT, &kludge), 2);
	CHECK_EQ(back.mtext[1], 'i');
	CHECK_EQ(u_ipc(IPCOP_MSGRCV, q, 8, IPC_NOWAIT, nullptr), -EINVAL);
	// Later versions pass them directly.
	CHECK_EQ(u_ipc(IPCOP_MSGRCV | (1 << 16), q, 8, IPC_NOWAIT, &back, 3), 2);
	// The old record without IPC_64, the 64-bit one with it.
	CHECK_EQ(send(q, 1, "abc"), 0);
	msqid_old_rec old = {};
	CHECK_EQ(u_ipc(IPCOP_MSGCTL, q, IPC_STAT, 0, &old), 0);
	CHECK_EQ(old.qnum, 1);
	CHECK_EQ(old.lcbytes, 3u);
	CHECK_EQ(old.cbytes, 3);
	CHECK_EQ(old.perm.mode, 0600);
	msqid64_rec ds = {};
	CHECK_EQ(u_ipc(IPCOP_MSGCTL, q, IPC_STAT | IPC_64, 0, &ds), 0);
	CHECK_EQ(ds.cbytes, 3u);
	CHECK_EQ(u_ipc(IPCOP_MSGCTL, q, IPC_RMID), 0);
	CHECK_EQ(u_ipc(0, 0), -ENOSYS);
	CHECK_EQ(u_ipc(99, 0), -ENOSYS);
}

void sysvipc_listing()
{
	long q = u_msgget(0x1234, IPC_CREAT | IPC_EXCL | 0640);
	CHECK_EQ(send(q, 2, "hello"), 0);
	static char text[4096];
	CHECK_EQ(u_read_file(IPC_PROC "/sysvipc/msg", text, sizeof(text)) > 0, 1);
	CHECK_EQ(u_contains(text, "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime      ctime\n"), 1);
	// Key 4660, mode 640, 5 bytes in 1 message.
	CHECK_EQ(u_contains(text, "      4660 "), 1);
	CHECK_EQ(u_contains(text, "   640           5          1 "), 1);
	CHECK_EQ(u_msgctl(q, IPC_RMID, nullptr), 0);
	CHECK_EQ(u_read_file(IPC_PROC "/sysvipc/msg", text, sizeof(text)) > 0, 1);
	CHECK_EQ(u_contains(text, "      4660 "), 0);
}

} // namespace

int main(int, char **)
{
	ipc_mount_proc();
	type_selection();
	truncation_and_big_messages();
	capacity();
	waiting();
	signals_and_removal();
	bad_requests();
	identifiers_and_info();
	multiplexer();
	sysvipc_listing();
	return failures;
}
