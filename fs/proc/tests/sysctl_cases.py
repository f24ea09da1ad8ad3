# Sysctl settings on the kernel command line: applied through a private
# /proc mount before the first program runs, each failure reported with
# its reason while the others still apply.
from testharness import Case, SERIAL, STARTED_INIT

CASES = [
    Case("boot: sysctl settings on the command line are applied or reported before /init",
         SERIAL + " sysctl.kernel.no_such=1 sysctl.kernel.panic_on_warn=5 sysctl/kernel/printk_ratelimit=7"
         " sysctl.kernel.cap_last_cap=1 sysctlx.kernel.printk=1 hung_task_panic=1",
         stop=None, ends=True, timeout=90,
         expect=["Failed to set sysctl parameter 'kernel.no_such=1': parameter not found\n",
                 "Failed to set sysctl parameter 'kernel.panic_on_warn=5': invalid value\n",
                 "Failed to set sysctl parameter 'kernel.cap_last_cap=1': permission denied (read-only?)\n",
                 "Failed to set sysctl parameter 'kernel.hung_task_panic=1': parameter not found\n",
                 STARTED_INIT, "Omvek: /init running"],
         absent=["parameter 'kernel/printk_ratelimit", "parameter 'x.kernel", "Kernel panic", "WARNING:",
                 "could not mount /proc"]),
]
