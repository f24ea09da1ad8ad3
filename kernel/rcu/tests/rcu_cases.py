# RCU on four processors: the torture run (readers against writers that
# free through every form), SRCU, rcu_sync and expedited grace periods;
# tasks-trace RCU with sleeping and spinning readers.
from testharness import Case, SERIAL

CASES = [
    Case("boot: RCU torture, SRCU, rcu_sync and expedited grace periods on four processors (in-kernel suites)",
         SERIAL, qemu=["-smp", "4"], ktest=True,
         suites=["rcu_torture", "rcu_tree", "rcu_exp", "srcu", "rcu_sync"],
         timeout=400, absent=["BUG:", "Oops", "WARNING:", "rcu: INFO:"]),
]
CASES += [
    Case("boot: tasks-trace RCU readers that sleep or spin on four processors (in-kernel suite)",
         SERIAL, qemu=["-smp", "4"], ktest=True, suites=["rcu_tasks_trace"],
         timeout=300, absent=["BUG:", "Oops", "WARNING:", "INFO: rcu_tasks_trace"]),
]
# The stall time-out at its minimum (3 s) and a reader spinning 5 s on
# another processor: the tick reports the stall with its per-CPU line.
CASES += [
    Case("boot: a forced RCU CPU stall is reported with rcupdate.rcu_cpu_stall_timeout=3 (in-kernel suite)",
         SERIAL + " rcupdate.rcu_cpu_stall_timeout=3", qemu=["-smp", "4"], ktest=True, suites=["rcu_exp"],
         timeout=400, expect=["RCU CPU stall warnings timeout set to 3 (rcu_cpu_stall_timeout).",
                              "rcu: INFO: rcu_sched", "ktest: rcu_exp:"],
         absent=["BUG:", "Oops", "SKIP rcu_exp.stall_warning"]),
]
# Every domain built with its tree at initialisation: the callback, barrier
# and grace-period-end paths all go through the tree nodes.
CASES += [
    Case("boot: SRCU domains built big from the start (srcutree.convert_to_big=1) on four processors (in-kernel suites)",
         SERIAL + " srcutree.convert_to_big=1", qemu=["-smp", "4"], ktest=True, suites=["srcu", "rcu_sync"],
         timeout=300, expect=["rcu: Hierarchical SRCU implementation."],
         absent=["BUG:", "Oops", "WARNING:", "Setting srcu_struct sizes"]),
]
