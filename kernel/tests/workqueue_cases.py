# Workqueues, kernel threads, per-CPU hot-plug threads and vhost workers on
# four processors: per-CPU pools on every processor, names of the per-CPU
# threads, items spread over all pools, a processor going down and up.
from testharness import Case, SERIAL

CASES = [
    Case("boot: workqueues and kernel threads on four processors (in-kernel suites)", SERIAL,
         qemu=["-smp", "4"], ktest=True,
         suites=["workqueue_smp", "workqueue", "kthread", "smpboot", "vhost_task"],
         timeout=300, absent=["BUG:", "Oops"]),
]
