# The second serial port as a line to another machine: QEMU connects ttyS1
# to a socket (telnet protocol, which carries a break), and this script plays
# the far end while the busybox image's shell on ttyS0 sets the line to 7E1
# and starts a shell on it. The far end checks that what it types is echoed,
# that the 8250 was programmed for 7 data bits, even parity and 1 stop bit
# (QEMU's trace of the line parameters), and that a break interrupts the
# foreground program (SIGINT through BRKINT).
import os
import re
import socket
import threading
import time

from testharness import Case, SERIAL

PROMPT = re.compile(r"\n(?:/[^\s#]* # )+")
IAC_BREAK = b"\xff\xf3"
# What the far end waits for at most at each step, in seconds of wall time.
STEP_WAIT = 60
SETUP = ("stty -F /dev/ttyS1 115200 cs7 parenb -parodd -cstopb brkint -ignbrk isig icanon echo",
         "setsid -c sh -c 'echo ttyS1-ready; exec sh -i' <>/dev/ttyS1 >&0 2>&0 &")
DONE = "ttyS1-done"


class FarEnd:
    """The program at the other end of ttyS1: a thread started with the run
    that talks to the socket and notes the first thing that went wrong."""

    def __init__(self):
        self.why = None
        self.transcript = b""

    def qemu(self, ctx):
        path = os.path.join(ctx.tmp, "ttyS1.sock")
        self.why, self.transcript = "the far end of ttyS1 did not finish", b""
        threading.Thread(target=self.run, args=(path,), daemon=True).start()
        return ["-chardev", f"socket,id=line1,path={path},server=on,wait=off,telnet=on",
                "-serial", "chardev:line1", "-trace", "serial_update_parameters"]

    def run(self, path):
        deadline = time.monotonic() + STEP_WAIT
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.05)
        try:
            sock = socket.socket(socket.AF_UNIX)
            sock.connect(path)
        except OSError as e:
            self.why = f"could not connect to ttyS1's socket: {e}"
            return
        sock.settimeout(0.2)
        try:
            self.why = self.session(sock)
        finally:
            # The shell on ttyS0 powers off once it hears of the end.
            try:
                sock.sendall(f"echo {DONE} > /dev/ttyS0\r".encode())
                time.sleep(1)
            except OSError:
                pass
            sock.close()

    def wait(self, sock, since, pattern):
        """The match of pattern in what ttyS1 sent after `since`, or None."""
        deadline = time.monotonic() + STEP_WAIT
        while time.monotonic() < deadline:
            text = self.transcript[since:].decode(errors="replace").replace("\r", "")
            text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)
            m = re.search(pattern, text)
            if m:
                return m
            try:
                chunk = sock.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                return None
            self.transcript += chunk
        return None

    def type(self, sock, data):
        mark = len(self.transcript)
        sock.sendall(data)
        return mark

    def session(self, sock):
        if not self.wait(sock, 0, r"ttyS1-ready\n") or not self.wait(sock, 0, PROMPT):
            return "no shell came up on ttyS1"
        # The line discipline echoes what a program reading in canonical
        # mode gets typed at it. The shell's line editing is off once the
        # command runs, so the far end types after the first echo's output.
        mark = self.type(sock, b"echo reading; read x; echo got=$x\r")
        if not self.wait(sock, mark, r"echo reading; read x; echo got=\$x\nreading\n"):
            return "ttyS1 did not echo the command line"
        mark = self.type(sock, b"typed far away\r")
        if not self.wait(sock, mark, r"^typed far away\ngot=typed far away\n"):
            return "the line typed at ttyS1 was not echoed and read back"
        # The kernel's view of the line.
        if not self.wait(sock, mark, PROMPT):
            return "no prompt after the read"
        mark = self.type(sock, b"stty -a\r")
        if not self.wait(sock, mark, r"\bcs7\b[^\n]*\n"):
            return "stty -a on ttyS1 does not show cs7"
        shown = self.transcript[mark:].decode(errors="replace")
        if not re.search(r"\bparenb -parodd\b", shown) or not re.search(r"(?<!\S)-cstopb\b", shown):
            return "stty -a on ttyS1 does not show parenb -parodd -cstopb"
        # A break stops the program in the foreground.
        if not self.wait(sock, mark, PROMPT):
            return "no prompt after stty"
        mark = self.type(sock, b"sleep 30\r")
        if not self.wait(sock, mark, r"sleep 30\n"):
            return "ttyS1 did not echo sleep 30"
        time.sleep(1)
        started = time.monotonic()
        mark = self.type(sock, IAC_BREAK)
        if not self.wait(sock, mark, PROMPT):
            return "the break did not end sleep"
        if time.monotonic() - started > 25:
            return "sleep ended, but not through the break"
        mark = self.type(sock, b"echo status=$?\r")
        if not self.wait(sock, mark, r"status=130\n"):
            return "sleep did not end by SIGINT"
        return None

    def check(self, out):
        if self.why:
            text = self.transcript.decode(errors="replace")
            return f"{self.why}; ttyS1 showed: {text[-1500:]!r}"
        # The 8250's line control register, as the emulated UART took it:
        # ttyS0 stays at 8N1, so only ttyS1 can be the 7E1 line.
        if not re.search(r"serial_update_parameters baudrate=115200 parity='E' data=7 stop=1", out):
            return "the 8250 was never programmed for 7E1 at 115200 baud"
        return None


far = FarEnd()

CASES = [
    Case("serial: ttyS1 at 7E1 echoes, reads a line and turns a break into SIGINT", SERIAL,
         initrd="initramfs-busybox.cpio.gz", qemu=far.qemu, stop=None, ends=True, timeout=120,
         feed=[(PROMPT, (SETUP[0] + "\r").encode()), (PROMPT, (SETUP[1] + "\r").encode()),
               (DONE, b"poweroff\r")],
         expect=["ttyS1 at I/O 0x2f8 (irq = 3, base_baud = 115200) is a 16550A\n", "reboot: Power down"],
         absent=["Kernel panic", "BUG:", "WARNING:"], check=far.check),
]
