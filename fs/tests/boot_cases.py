# The dentry hash table: sized by memory, or by "dhash_entries=" whose base
# follows its prefix, never below 2 buckets.
from testharness import Case, SERIAL


def dhash_case(option, line):
    return Case(f"boot: dentry hash table with {option or 'its default size'}",
                SERIAL + (" " + option if option else ""),
                expect=[line, "Run /init as init process\n"])


CASES = [
    dhash_case(None, "Dentry cache hash table entries: 32768 (order: 5, 131072 bytes, linear)\n"),
    dhash_case("dhash_entries=1", "Dentry cache hash table entries: 2 (order: 0, 8 bytes, linear)\n"),
    dhash_case("dhash_entries=0x100", "Dentry cache hash table entries: 256 (order: 0, 1024 bytes, linear)\n"),
    dhash_case("dhash_entries=010", "Dentry cache hash table entries: 8 (order: 0, 32 bytes, linear)\n"),
]

# The open paths on several processors: two creators race for one name
# with O_CREAT|O_EXCL and exactly one wins.
CASES.append(Case("boot: opening and creating on four processors (in-kernel suite)", SERIAL,
                  qemu=["-smp", "4"], ktest=True, suites=["vfs_open", "initramfs"], timeout=300,
                  absent=["WARNING:", "BUG:", "Oops"]))
