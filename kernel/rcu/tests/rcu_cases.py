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
