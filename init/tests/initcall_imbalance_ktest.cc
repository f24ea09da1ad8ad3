// Start-up checks what each initialisation call leaves behind, for the boot
// tests: with "test_initcall_imbalance" on the command line this call takes
// a private lock with spin_lock_bh and returns still holding it, so that
// do_one_initcall must report the preemption imbalance and put the count
// back. Nothing else takes the lock, so the boot goes on.
#include <omvek/init.h>
#include <omvek/moduleparam.h>
#include <omvek/spinlock.h>

namespace {

bool test_initcall_imbalance;
DEFINE_SPINLOCK(imbalance_lock);

} // namespace

core_param(test_initcall_imbalance, test_initcall_imbalance, bool, 0444);

namespace {

int __init initcall_imbalance_init(void)
{
	if (test_initcall_imbalance)
		spin_lock_bh(&imbalance_lock);
	return 0;
}
late_initcall(initcall_imbalance_init);

} // namespace
