# Bus enumeration against QEMU's own view: every function QEMU models (its
# "query-pci" over QMP, asked while the guest runs) has one device line in
# the boot log with the same bus number, vendor, device, class and header
# type, and the log has no function QEMU does not model.
import re

from qmp import QmpWatch
from testharness import Case, SERIAL

DEVICE_LINE = re.compile(r"pci 0000:([0-9a-f]{2}):([0-9a-f]{2})\.(\d): \[([0-9a-f]{4}):([0-9a-f]{4})\] "
                         r"type ([0-9a-f]{2}) class 0x([0-9a-f]{6})$", re.M)


def qemu_functions(buses):
    """(bus, slot, function) -> (vendor, device, class, header type) from
    QEMU's answer, walking the buses behind bridges."""
    found = {}
    for bus in buses or ():
        for d in bus["devices"]:
            kind = 1 if "pci_bridge" in d else 0
            found[(d["bus"], d["slot"], d["function"])] = (d["id"]["vendor"], d["id"]["device"],
                                                           d["class_info"]["class"], kind)
            if "pci_bridge" in d:
                found.update(qemu_functions([{"devices": d["pci_bridge"].get("devices", [])}]))
    return found


def logged_functions(out):
    return {(int(b, 16), int(s, 16), int(f)): (int(v, 16), int(d, 16), int(c, 16) >> 8, int(t, 16))
            for b, s, f, v, d, t, c in DEVICE_LINE.findall(out)}


def same_functions(watch, min_buses):
    def check(out):
        want = qemu_functions(watch.answer())
        if not want:
            return "QEMU did not answer query-pci"
        got = logged_functions(out)
        for where, ident in sorted(want.items()):
            name = "%02x:%02x.%d" % where
            if where not in got:
                return f"QEMU's function {name} {ident} has no device line"
            if got[where] != ident:
                return f"{name}: logged (vendor, device, class, type) {got[where]}, QEMU has {ident}"
        extra = sorted(set(got) - set(want))
        if extra:
            return "device lines for functions QEMU does not model: " + ", ".join("%02x:%02x.%d" % e for e in extra)
        if len({b for b, _, _ in want}) < min_buses:
            return f"QEMU reports functions on fewer than {min_buses} buses: the topology was not built"
        return None
    return check


PC = QmpWatch("query-pci", extra=["-device", "edu"])
Q35 = QmpWatch("query-pci", extra=[
    "-M", "q35",
    "-device", "pcie-root-port,id=rp1,chassis=1,slot=1",
    "-device", "x3130-upstream,id=up1,bus=rp1",
    "-device", "xio3130-downstream,id=dn1,bus=up1,chassis=2,slot=2",
    "-device", "xio3130-downstream,id=dn2,bus=up1,chassis=3,slot=3",
    "-device", "edu,bus=dn1",
    "-device", "pci-bridge,id=br1,chassis_nr=4",
    "-device", "edu,bus=br1,addr=3",
    # A multi-function device with a gap at function 1.
    "-device", "edu,bus=br1,addr=5.0,multifunction=on",
    "-device", "edu,bus=br1,addr=5.2",
])

CASES = [
    Case("pci: every function of the pc machine is found with QEMU's ids and class", SERIAL,
         qemu=PC.qemu_args, check=same_functions(PC, 1),
         expect=["PCI: Using configuration type 1 for base access\n", "PCI host bridge to bus 0000:00\n"]),
    Case("pci: q35 with a root port, a switch and a PCI bridge is numbered as QEMU sees it", SERIAL,
         qemu=Q35.qemu_args, check=same_functions(Q35, 5),
         expect=["PCI host bridge to bus 0000:00\n", "pci 0000:00:04.0: extended config space not accessible\n"]),
    Case("pci: the pci= words: earlydump dumps each header, an unknown word is reported", SERIAL + " pci=earlydump,nosuchword",
         expect=["PCI: Unknown option `nosuchword'\n", "pci 0000:00:00.0: config space:\n",
                 "00000000: 86 80 37 12 "]),
]
