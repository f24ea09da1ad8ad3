# The virtio bus on an in-memory transport: binding, the status handshake,
# identity files and events, configuration changes, a request through a
# split virtqueue, and the benchmark of the driver's side of a request.
from testharness import Case, SERIAL

CASES = [
    Case("boot: virtio bus and virtqueues (in-kernel suite)", SERIAL, ktest=True, suites=["virtio"],
         absent=["WARNING:", "BUG:", "Oops"], timeout=300),
]
