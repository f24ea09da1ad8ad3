// The oops-printing state: while it is raised, console code avoids locks
// that the dying context may hold.
#include <omvek/panic.h>
#include <omvek/console.h>
#include <omvek/printk.h>

void bust_spinlocks(int yes)
{
	if (yes) {
		++oops_in_progress;
	} else {
		console_unblank();
		if (--oops_in_progress == 0)
			wake_up_klogd();
	}
}
