// Flip buffers between a producer and a receiver that takes what it is
// told to: buffer sizes and flags, the byte limit, refused input kept for
// later and shown once to the look-ahead hook, and flushing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_work.h"
#include "drivers/tty/tty_buffer.cc"

workqueue_struct *system_unbound_wq = system_wq;

namespace {

struct receiver {
	std::string got;		// characters delivered
	std::string flags;		// their flags ('0' + flag), or '-' without
	size_t take = ~(size_t)0;	// most bytes taken per call
	size_t calls = 0;
	std::string looked;		// characters shown to the look-ahead hook
};

receiver *rx;

size_t fake_receive(tty_port *, const u8 *p, const u8 *f, size_t count)
{
	rx->calls++;
	size_t n = count < rx->take ? count : rx->take;
	rx->got.append((const char *)p, n);
	for (size_t i = 0; i < n; i++)
		rx->flags.push_back(f ? (char)('0' + f[i]) : '-');
	return n;
}

void fake_lookahead(tty_port *, const u8 *p, const u8 *, size_t count)
{
	rx->looked.append((const char *)p, count);
}

const tty_port_client_ops fake_client = {
	.receive_buf = fake_receive,
	.lookahead_buf = fake_lookahead,
};

class flip : public ::testing::Test {
protected:
	void SetUp() override
	{
		rx = &r;
		tty_buffer_init(&port);
		spin_lock_init(&port.port_lock);
		port.client_ops = &fake_client;
		tty.port = &port;
	}

	void TearDown() override
	{
		host::run_work();
		tty_buffer_free_all(&port);
	}

	// The buffers after the sentinel, oldest first.
	std::vector<tty_buffer *> chain()
	{
		std::vector<tty_buffer *> v;
		for (tty_buffer *b = port.buf.first; b; b = b->next)
			if (b->size)
				v.push_back(b);
		return v;
	}

	receiver r;
	tty_port port{};
	tty_struct tty{};
};

TEST_F(flip, byte_limit)
{
	EXPECT_EQ(tty_buffer_set_limit(&port, 255), -EINVAL);
	EXPECT_EQ(tty_buffer_set_limit(&port, 256), 0);
	EXPECT_EQ(tty_buffer_space_avail(&port), 256u);
	// Past the limit no new buffer is allocated: the rest is dropped.
	std::string big(4000, 'z');
	size_t stored = tty_insert_flip_string(&port, (const u8 *)big.data(), big.size());
	EXPECT_LT(stored, big.size());
	EXPECT_GT(stored, 0u);
}

TEST_F(flip, large_insert_uses_bounded_buffers)
{
	std::string data;
	for (int i = 0; i < 5000; i++)
		data.push_back((char)('a' + i % 26));
	EXPECT_EQ(tty_insert_flip_string(&port, (const u8 *)data.data(), data.size()), 5000u);
	auto bufs = chain();
	ASSERT_EQ(bufs.size(), 2u);
	for (tty_buffer *b : bufs) {
		EXPECT_LE(b->size, TTY_BUFFER_PAGE);
		EXPECT_FALSE(b->has_flags);	// normal bytes need no flag half
	}
	tty_flip_buffer_push(&port);
	host::run_work();
	EXPECT_EQ(r.got, data);
	EXPECT_EQ(r.flags, std::string(5000, '-'));
}

TEST_F(flip, flagged_byte_starts_a_flagged_buffer)
{
	tty_insert_flip_string(&port, (const u8 *)"abc", 3);
	tty_insert_flip_char(&port, 'x', FLAG_PARITY);
	tty_insert_flip_char(&port, 'y', FLAG_NORMAL);
	auto bufs = chain();
	ASSERT_EQ(bufs.size(), 2u);
	EXPECT_FALSE(bufs[0]->has_flags);
	EXPECT_TRUE(bufs[1]->has_flags);
	tty_flip_buffer_push(&port);
	host::run_work();
	EXPECT_EQ(r.got, "abcxy");
	EXPECT_EQ(r.flags, "---30");
}

TEST_F(flip, refused_input_waits_and_is_looked_at_once)
{
	std::string data(100, 'q');
	tty_insert_flip_string(&port, (const u8 *)data.data(), data.size());
	r.take = 10;
	tty_flip_buffer_push(&port);
	host::run_work();
	// Ten are taken per call; the ninety behind the first call are shown
	// to the look-ahead hook once, not again at every partial take.
	EXPECT_EQ(r.got.size(), 100u);
	EXPECT_EQ(r.calls, 10u);
	EXPECT_EQ(r.looked.size(), 90u);
}

TEST_F(flip, full_receiver_keeps_the_rest)
{
	std::string data(100, 'w');
	tty_insert_flip_string(&port, (const u8 *)data.data(), data.size());
	r.take = 0;
	tty_flip_buffer_push(&port);
	host::run_work();
	EXPECT_EQ(r.got, "");
	EXPECT_EQ(r.looked.size(), 100u);
	r.take = ~(size_t)0;
	tty_buffer_restart_work(&port);
	host::run_work();
	EXPECT_EQ(r.got, data);
	EXPECT_EQ(r.looked.size(), 100u);
}

TEST_F(flip, flush_discards_queued_input)
{
	std::string data(3000, 'e');
	tty_insert_flip_string(&port, (const u8 *)data.data(), data.size());
	tty_insert_flip_char(&port, 'f', FLAG_FRAME);
	tty_flip_buffer_push(&port);
	tty_buffer_flush(&tty, nullptr);
	host::run_work();
	EXPECT_EQ(r.got, "");
	EXPECT_EQ(chain().size(), 1u);
	tty_insert_flip_string(&port, (const u8 *)"ok", 2);
	tty_flip_buffer_push(&port);
	host::run_work();
	EXPECT_EQ(r.got, "ok");
}

} // namespace
