# Memory set-up: zone ranges and memory ranges that follow QEMU's e820 map
# (RAM up to 639 KiB and from 1 MiB to the top 128 KiB below the memory
# size; page 0 and 640 KiB - 1 MiB are not RAM), the zonelist line and the
# memory line; 2 GiB has a HighMem zone.
import re

from testharness import Case

MEMORY_LINE = re.compile(r"Memory: (\d+)K/(\d+)K available \(\d+K kernel code, \d+K rwdata, \d+K rodata, "
                         r"\d+K init, \d+K bss, (\d+)K reserved, 0K cma-reserved, (\d+)K highmem\)\n")


def memory_case(mem, normal_end, highmem, present_k, has_high):
    ram_end = "0x%016x" % (mem * 1024 * 1024 - 0x20000 - 1)

    def check(out):
        m = MEMORY_LINE.search(out)
        if not m or int(m.group(2)) != present_k or (int(m.group(4)) > 0) != has_high:
            return f"memory line does not match {present_k}K present"
        if "Run /init as init process" not in out:
            return "start-up did not finish"
        return None

    return Case(f"boot: memory set-up with -m {mem}", mem=mem, check=check, expect=[
        "Zone ranges:\n", "  DMA      [mem 0x0000000000001000-0x0000000000ffffff]\n",
        f"  Normal   [mem 0x0000000001000000-{normal_end}]\n", highmem,
        "Movable zone start for each node\n", "Early memory node ranges\n",
        "  node   0: [mem 0x0000000000001000-0x000000000009efff]\n",
        f"  node   0: [mem 0x0000000000100000-{ram_end}]\n",
        f"Initmem setup node 0 [mem 0x0000000000001000-{ram_end}]\n",
        "On node 0, zone DMA: 1 pages in unavailable ranges",
        "On node 0, zone DMA: 97 pages in unavailable ranges",
        "Built 1 zonelists, mobility grouping on.  Total pages: ",
        "mem auto-init: stack:off, heap alloc:off, heap free:off\n", "Memory: "])


CASES = [
    memory_case(256, "0x000000000ffdffff", "  HighMem  empty\n", 261624, False),
    memory_case(1024, "0x0000000037ffffff", "  HighMem  [mem 0x0000000038000000-0x000000003ffdffff]\n",
                1048056, True),
    memory_case(2048, "0x0000000037ffffff", "  HighMem  [mem 0x0000000038000000-0x000000007ffdffff]\n",
                2096632, True),
    # The memory suites again with a HighMem zone: high pages are taken,
    # cleared through temporary mappings, and merged back like the others.
    Case("boot: memory suites with a HighMem zone (-m 2048)", mem=2048, ktest=True,
         suites=["page_alloc", "page_alloc_bench", "vmstat", "memblock", "spinlock", "e820"]),
]
