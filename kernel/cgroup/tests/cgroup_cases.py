# "cgroup_disable=" switches controllers off by name at boot; words that
# name no controller are ignored.
from testharness import Case, SERIAL

CASES = [
    Case("boot: cgroup_disable switches a controller off and ignores unknown names",
         SERIAL + " cgroup_disable=nosuch,test,", ktest=True, suites=["cgroup"],
         expect=["cgroup: Disabling test control group subsystem\n"],
         absent=["Disabling nosuch"]),
]
