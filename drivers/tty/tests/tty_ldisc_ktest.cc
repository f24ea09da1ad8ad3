// Line-discipline switching: a changing lock that times out leaves no
// trace behind, so later blocking reads and writes still sleep instead of
// failing with -EAGAIN; numbers outside the table are refused.
#include <omvek/ktest.h>
#include <omvek/bitops.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/slab.h>
#include <omvek/tty.h>

namespace {

ssize_t null_write(tty_struct *, const u8 *, size_t n)
{
	return (ssize_t)n;
}

const tty_driver_ops null_ops = {
	.write = null_write,
};

// A terminal record of a driver that is never registered.
struct bare_tty {
	tty_driver *driver = nullptr;
	tty_struct *tty = nullptr;

	bare_tty()
	{
		driver = __tty_alloc_driver(1, nullptr, 0);
		if (IS_ERR(driver)) {
			driver = nullptr;
			return;
		}
		driver->name = "ktest";
		driver->ops = &null_ops;
		tty = alloc_tty_struct(driver, 0);
	}
	~bare_tty()
	{
		if (tty) {
			tty_ldisc_deinit(tty);
			kfree(tty);
		}
		if (driver)
			tty_driver_kref_put(driver);
	}
};

void test_changing_lock_timeout_clears_flag(ktest *t)
{
	bare_tty b;
	KASSERT_TRUE(t, b.tty != nullptr);
	tty_ldisc *ld = tty_ldisc_ref(b.tty);
	KASSERT_TRUE(t, ld != nullptr);
	// A reader holds the discipline: the change cannot get in.
	KEXPECT_EQ(t, tty_ldisc_lock(b.tty, 2), -EBUSY);
	KEXPECT_FALSE(t, test_bit(TTYF_LDISC_CHANGING, &b.tty->flags));
	KEXPECT_FALSE(t, test_bit(TTYF_LDISC_HALTED, &b.tty->flags));
	tty_ldisc_deref(ld);
	KEXPECT_EQ(t, tty_ldisc_lock(b.tty, 2), 0);
	KEXPECT_TRUE(t, test_bit(TTYF_LDISC_HALTED, &b.tty->flags));
	tty_ldisc_unlock(b.tty);
	KEXPECT_FALSE(t, test_bit(TTYF_LDISC_CHANGING, &b.tty->flags));
}

void test_registry_bounds(ktest *t)
{
	line_discipline_ops bad = {};
	bad.name = "ktest";
	bad.num = NR_LDISCS;
	KEXPECT_EQ(t, tty_register_ldisc(&bad), -EINVAL);
	bare_tty b;
	KASSERT_TRUE(t, b.tty != nullptr);
	KEXPECT_EQ(t, tty_set_ldisc(b.tty, NR_LDISCS), -EINVAL);
	KEXPECT_EQ(t, tty_set_ldisc(b.tty, -1), -EINVAL);
}

} // namespace

KTEST_SUITE(tty_ldisc,
	    KTEST_CASE(test_changing_lock_timeout_clears_flag),
	    KTEST_CASE(test_registry_bounds));
