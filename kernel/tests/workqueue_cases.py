# Workqueues, kernel threads, per-CPU hot-plug threads and vhost workers on
# four processors: per-CPU pools on every processor, names of the per-CPU
# threads, items spread over all pools, a processor going down and up, and
# the memory work each processor does on its own records. Then the
# "workqueue.unbound_cpus=" option, taken and refused.
from testharness import Case, SERIAL

CASES = [
    Case("boot: workqueues and kernel threads on four processors (in-kernel suites)", SERIAL,
         qemu=["-smp", "4"], ktest=True,
         suites=["workqueue_smp", "workqueue", "kthread", "smpboot", "vhost_task", "mm_percpu_work",
                 "workqueue_cmdline"],
         timeout=300, absent=["BUG:", "Oops"]),
    Case("boot: workqueue.unbound_cpus=1-2 keeps unbound workers on processors 1 and 2",
         SERIAL + " workqueue.unbound_cpus=1-2", qemu=["-smp", "4"], ktest=True,
         suites=["workqueue_cmdline"], timeout=300, absent=["BUG:", "Oops", "WARNING:", "Malformed option"]),
    Case("boot: a bad workqueue.unbound_cpus= list is reported and ignored",
         SERIAL + " workqueue.unbound_cpus=1-x",
         expect=["workqueue.unbound_cpus: incorrect CPU range, using default\n"], absent=["Malformed option"]),
]
