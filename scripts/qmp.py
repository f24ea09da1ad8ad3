"""Questions to a running QEMU over its QMP socket, for cases whose verdict
compares the guest's view with QEMU's own (the devices it models, their
bus numbers). A watch gives the QEMU arguments of one run and, while that
run goes on, asks its command again and again; the last answer stays for
the case's check once QEMU is gone.

    watch = QmpWatch("query-pci")
    Case(..., qemu=watch.qemu_args, check=lambda out: compare(out, watch.answer()))
"""
import json
import os
import socket
import threading
import time
from typing import Any, Optional


class QmpWatch:
    def __init__(self, command: str, arguments: Optional[dict] = None, interval: float = 0.5,
                 extra: tuple = ()):
        self.command = command
        self.arguments = arguments
        self.interval = interval
        self.extra = list(extra)   # further QEMU arguments of the case
        self._answer = None
        self._stop = threading.Event()
        self._thread = None

    def qemu_args(self, ctx) -> list:
        """The arguments that open the socket (in the run's own directory)
        and the case's further ones; starts the watch of this run."""
        path = os.path.join(ctx.tmp, "qmp.sock")
        self._answer = None
        self._stop.clear()
        self._thread = threading.Thread(target=self._watch, args=(path,), daemon=True)
        self._thread.start()
        return ["-qmp", f"unix:{path},server=on,wait=off"] + self.extra

    def answer(self) -> Any:
        """The last answer QEMU gave, or None if it never answered."""
        if self._thread:
            self._stop.set()
            self._thread.join(timeout=10)
        return self._answer

    def _watch(self, path: str) -> None:
        deadline = time.monotonic() + 600
        sock = None
        while not self._stop.is_set() and time.monotonic() < deadline:
            try:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.settimeout(5)
                sock.connect(path)
                break
            except OSError:
                sock.close()
                sock = None
                time.sleep(0.1)
        if sock is None:
            return
        try:
            reader = sock.makefile("r")
            reader.readline()       # the greeting
            self._ask(sock, reader, "qmp_capabilities", None)
            while not self._stop.is_set():
                answer = self._ask(sock, reader, self.command, self.arguments)
                if answer is not None:
                    self._answer = answer
                self._stop.wait(self.interval)
        except (OSError, ValueError):
            pass                    # QEMU went away: keep the last answer
        finally:
            sock.close()

    @staticmethod
    def _ask(sock, reader, command: str, arguments: Optional[dict]) -> Any:
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        sock.sendall(json.dumps(request).encode() + b"\n")
        while True:
            line = reader.readline()
            if not line:
                raise OSError("QMP socket closed")
            reply = json.loads(line)
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                return None
            # An asynchronous event: read on.
