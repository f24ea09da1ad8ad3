# Page reclaim on a small machine: a file of 256 MiB streamed through the
# page cache twice with 96 MiB of RAM leaves the work to kswapd, brings
# every page back intact and fails no allocation.
from testharness import Case, SERIAL

CASES = [
    Case("boot: page reclaim with -m 96 (in-kernel suite)", SERIAL, mem=96,
         ktest=True, suites=["reclaim"], timeout=600,
         expect=["reclaim: streamed 65536 pages twice"],
         absent=["BUG:", "Oops", "page allocation failure", "invoked oom-killer"]),
]
