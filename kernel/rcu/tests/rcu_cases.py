# RCU on four processors: the torture run (readers against writers that
# free through every form), SRCU, rcu_sync and expedited grace periods.
from testharness import Case, SERIAL

CASES = [
    Case("boot: RCU torture, SRCU, rcu_sync and expedited grace periods on four processors (in-kernel suites)",
         SERIAL, qemu=["-smp", "4"], ktest=True,
         suites=["rcu_torture", "rcu_tree", "rcu_exp", "srcu", "rcu_sync"],
         timeout=400, absent=["BUG:", "Oops", "WARNING:", "rcu: INFO:"]),
]
