// Media events on a RAM disk whose driver reports what the case tells it:
// polling and its interval file, consuming a media change, and opens that
// block polling while they work (or, for an exclusive writer, while open).
#include <omvek/ktest.h>
#include <omvek/blk-mq.h>
#include <omvek/delay.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/jiffies.h>
#include <omvek/mm.h>
#include <omvek/string.h>
#include "ram_fixture.h"
#include "../blk.h"

using blk_fixture::ram_mq_dev;
using blk_fixture::ram_mq_tag_set;

namespace {

// What the driver reports at its next check (then nothing), and how often
// it was asked.
unsigned int next_events;
atomic_t checks;

unsigned int test_check_events(gendisk *, unsigned int)
{
	atomic_inc(&checks);
	return __atomic_exchange_n(&next_events, 0u, __ATOMIC_SEQ_CST);
}

const block_device_ops_table event_ops = {.check_events = test_check_events};

struct event_disk {
	ram_mq_tag_set ts{1, 16};
	ram_mq_dev dev{&ts.rs, 64};
	gendisk *disk = nullptr;
	int err = -ENOMEM;
	event_disk(const char *name, unsigned int mask, unsigned int options, bool with_ops = true)
	{
		if (!dev.ok())
			return;
		memset(dev.data, 0, 64 << SECTOR_SHIFT);
		next_events = 0;
		atomic_set(&checks, 0);
		dev.disk->ops = with_ops ? &event_ops : nullptr;
		dev.disk->event_mask = (u16)mask;
		dev.disk->event_options = (u16)options;
		strscpy(dev.disk->name, name, sizeof(dev.disk->name));
		err = device_add_disk(nullptr, dev.disk, nullptr);
		if (!err)
			disk = dev.disk;
	}
	~event_disk()
	{
		if (disk)
			del_gendisk(disk);
	}
};

using show_fn = ssize_t (*)(device *dev, device_attribute *attr, char *buf);

ssize_t show(show_fn fn, gendisk *disk, char *buf)
{
	buf[0] = 0;
	ssize_t n = fn(disk_to_dev(disk), nullptr, buf);
	if (n >= 0)
		buf[n] = 0;
	return n;
}

ssize_t store_poll(gendisk *disk, const char *text)
{
	return disk_events_poll_msecs_store(disk_to_dev(disk), nullptr, text, strlen(text));
}

int block_count(gendisk *disk)
{
	return disk->event_state ? READ_ONCE(disk->event_state->block_count) : -1;
}

void interval_file_checks(ktest *t, char *buf)
{
	{
		// With check_events but no event mask there is no record.
		event_disk d("ktev0x", 0, DISK_EVENT_FLAG_UEVENT);
		KASSERT_EQ(t, d.err, 0);
		KASSERT_TRUE(t, !d.disk->event_state);
		KEXPECT_EQ(t, show(disk_events_poll_msecs_show, d.disk, buf), 3);
		KEXPECT_STREQ(t, buf, "-1\n");
		KEXPECT_EQ(t, store_poll(d.disk, "100"), (ssize_t)-ENODEV);
		KEXPECT_EQ(t, store_poll(d.disk, "-2"), (ssize_t)-EINVAL);
	}
	event_disk d("ktev1x", DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST, DISK_EVENT_FLAG_UEVENT);
	KASSERT_EQ(t, d.err, 0);
	KASSERT_TRUE(t, d.disk->event_state);
	KEXPECT_EQ(t, block_count(d.disk), 0);
	show(disk_events_show, d.disk, buf);
	KEXPECT_STREQ(t, buf, "media_change eject_request\n");
	show(disk_events_async_show, d.disk, buf);
	KEXPECT_STREQ(t, buf, "");
	struct {
		const char *text;
		ssize_t result;	// 0: the whole text
		const char *reads;
	} const cases[] = {
		{"-2", -EINVAL, "-1\n"}, {"x", -EINVAL, "-1\n"}, {"", -EINVAL, "-1\n"},
		{"0", 0, "0\n"},	 {"250", 0, "250\n"},	 {"-1", 0, "-1\n"},
	};
	for (auto &c : cases) {
		ssize_t r = store_poll(d.disk, c.text);
		KEXPECT_EQ(t, r, c.result ? c.result : (ssize_t)strlen(c.text));
		show(disk_events_poll_msecs_show, d.disk, buf);
		KEXPECT_STREQ(t, buf, c.reads);
	}
	KEXPECT_EQ(t, block_count(d.disk), 0);
}

void interval_file(ktest *t)
{
	// Attribute shows write into a page of their own.
	char *buf = (char *)__get_free_page(GFP_KERNEL);
	KASSERT_TRUE(t, buf);
	interval_file_checks(t, buf);
	free_page((unsigned long)buf);
}

void media_change_consumed(ktest *t)
{
	event_disk d("ktev2x", DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST, DISK_EVENT_FLAG_UEVENT);
	KASSERT_EQ(t, d.err, 0);
	KASSERT_EQ(t, store_poll(d.disk, "0"), 1);
	u64 seq = d.disk->diskseq;
	__atomic_store_n(&next_events, DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST, __ATOMIC_SEQ_CST);
	KEXPECT_TRUE(t, disk_check_media_change(d.disk));
	KEXPECT_EQ(t, d.disk->diskseq, seq + 1);
	KEXPECT_TRUE(t, test_bit(GD_NEED_PART_SCAN, &d.disk->state));
	KEXPECT_EQ(t, d.disk->event_state->pending_events, 0u);
	// Consumed: nothing new is pending.
	KEXPECT_FALSE(t, disk_check_media_change(d.disk));
	KEXPECT_EQ(t, d.disk->diskseq, seq + 1);
	KEXPECT_EQ(t, block_count(d.disk), 0);
	// Forcing a change needs no driver.
	disk_force_media_change(d.disk);
	KEXPECT_EQ(t, d.disk->diskseq, seq + 2);
}

void polling_sees_changes(ktest *t)
{
	event_disk d("ktev3x", DISK_EVENT_MEDIA_CHANGE, DISK_EVENT_FLAG_UEVENT);
	KASSERT_EQ(t, d.err, 0);
	u64 seq = d.disk->diskseq;
	// The check at registration has run; a 20 ms interval polls on.
	KASSERT_EQ(t, store_poll(d.disk, "20"), 2);
	int before = atomic_read(&checks);
	__atomic_store_n(&next_events, DISK_EVENT_MEDIA_CHANGE, __ATOMIC_SEQ_CST);
	unsigned long end = jiffies + HZ;
	while (time_before(jiffies, end) && __atomic_load_n(&next_events, __ATOMIC_SEQ_CST))
		msleep(10);
	KEXPECT_EQ(t, __atomic_load_n(&next_events, __ATOMIC_SEQ_CST), 0u);
	msleep(100);
	KEXPECT_TRUE(t, atomic_read(&checks) > before + 1);
	// One change, one new sequence number, however often it was polled.
	KEXPECT_EQ(t, d.disk->diskseq, seq + 1);
	KEXPECT_EQ(t, d.disk->event_state->pending_events, (unsigned int)DISK_EVENT_MEDIA_CHANGE);
	// Stopping the polling: after the check the store asks for, no more.
	KASSERT_EQ(t, store_poll(d.disk, "0"), 1);
	msleep(50);
	int stopped = atomic_read(&checks);
	msleep(100);
	KEXPECT_EQ(t, atomic_read(&checks), stopped);
}

void opens_block_polling(ktest *t)
{
	event_disk d("ktev4x", DISK_EVENT_MEDIA_CHANGE,
		     DISK_EVENT_FLAG_UEVENT | DISK_EVENT_FLAG_BLOCK_ON_EXCL_WRITE);
	KASSERT_EQ(t, d.err, 0);
	u32 devt = disk_devt(d.disk);
	// Plain opens block only while they work.
	bdev *a = blkdev_get_by_dev(devt, BLK_OPEN_READ, nullptr, nullptr);
	KASSERT_TRUE(t, !IS_ERR(a));
	bdev *b = blkdev_get_by_dev(devt, BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr, nullptr);
	KEXPECT_TRUE(t, !IS_ERR(b));
	KEXPECT_EQ(t, block_count(d.disk), 0);
	if (!IS_ERR(b))
		blkdev_put(b, nullptr);
	blkdev_put(a, nullptr);
	// An exclusive writer keeps polling blocked until it closes.
	int holder;
	bdev *w = blkdev_get_by_dev(devt, BLK_OPEN_READ | BLK_OPEN_WRITE, &holder, nullptr);
	if (KEXPECT_TRUE(t, !IS_ERR(w))) {
		KEXPECT_EQ(t, block_count(d.disk), 1);
		KEXPECT_TRUE(t, w->write_holder);
		blkdev_put(w, &holder);
		KEXPECT_EQ(t, block_count(d.disk), 0);
		KEXPECT_FALSE(t, w->write_holder);
	}
	// An exclusive reader does not.
	bdev *r = blkdev_get_by_dev(devt, BLK_OPEN_READ, &holder, nullptr);
	if (KEXPECT_TRUE(t, !IS_ERR(r))) {
		KEXPECT_EQ(t, block_count(d.disk), 0);
		blkdev_put(r, &holder);
	}
	// Two blockers need two unblocks; an extra unblock only warns.
	disk_block_events(d.disk);
	disk_block_events(d.disk);
	disk_unblock_events(d.disk);
	KEXPECT_EQ(t, block_count(d.disk), 1);
	disk_unblock_events(d.disk);
	KEXPECT_EQ(t, block_count(d.disk), 0);
	disk_unblock_events(d.disk);
	KEXPECT_EQ(t, block_count(d.disk), 0);
}

} // namespace

KTEST_SUITE(disk_events, KTEST_CASE(interval_file), KTEST_CASE(media_change_consumed),
	    KTEST_CASE(polling_sees_changes), KTEST_CASE(opens_block_polling));
