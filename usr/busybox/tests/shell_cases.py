# A person at the serial terminal of the busybox image: busybox's init keeps
# a login shell on ttyS0, and the session below types into it the way a
# terminal does (Enter as carriage return, Backspace as DEL, arrow keys as
# escape sequences, Ctrl-C as its control character) and checks every answer.
import glob
import os
import re

from testharness import Case, SERIAL, TOP

# A shell prompt at the start of a line ("/root # "); the working directory
# always starts with a slash, which no echoed command line does. Recalling a
# line from the history draws the prompt again on the same line, so a
# prompt counts only after a line feed, with its repetitions.
PROMPT = re.compile(r"\n(?:/[^\s#]* # )+")
ENTER, DEL, CTRL_C = "\r", "\x7f", "\x03"
UP, RIGHT, LEFT = "\x1b[A", "\x1b[C", "\x1b[D"

# (what is typed at a prompt, the answer it must get up to the next prompt
# as a pattern). An answer of None is checked by its own function below.
SESSION = [
    ("echo $((6*7))", r"42\n"),
    ("ls -l /", None),
    ("cat /proc/self/status | head -3", None),
    ("mkdir /tmp/x && cd /tmp/x && pwd", r"/tmp/x\n"),
    ("sleep 10 &", r"(?:\[1\] \d+\n)?"),
    ("jobs", r"\[1\]\+ +Running +sleep 10\n"),
    # The shell reports the killed job once: before the next prompt or at
    # the next jobs.
    ("kill %1", r"(?:\[1\]\+ +Terminated +sleep 10\n)?"),
    ("jobs", r"(?:\[1\]\+ +Terminated +sleep 10\n)?"),
    # Ctrl-C is typed once yes has run for a while (below).
    ("yes > /dev/null", r"\^C\n"),
    ("echo status=$?", r"status=130\n"),
    # Backspace takes back the X.
    ("echo abcX" + DEL + "d", r"abcd\n"),
    # The 3 goes in before the 2.
    ("echo 12" + LEFT + "3", r"132\n"),
    # The last line again, its 3 taken back and a 9 put at the end.
    (UP + LEFT + DEL + RIGHT + "9", r"129\n"),
    # The terminal keeps the console's line settings.
    ("stty speed", r"115200\n"),
    # A login shell whose controlling terminal is the serial port.
    ("echo $0; tty", r"-/bin/sh\n/dev/ttyS0\n"),
]
# Ctrl-C goes this many seconds after the shell started yes.
YES_RUNS = 3.0
LS_ENTRIES = ["bin", "dev", "etc", "init -> bin/busybox", "proc", "root", "sbin", "sys", "tmp", "usr"]


def feed():
    steps = []
    for typed, _ in SESSION:
        steps.append((PROMPT, (typed + ENTER).encode()))
        if typed == "yes > /dev/null":
            steps.append(("yes > /dev/null\n", CTRL_C.encode(), YES_RUNS))
    steps.append((PROMPT, b"poweroff" + ENTER.encode()))
    return steps


def without_log(out):
    """The console text without the kernel's log lines (they can land in
    the middle of a prompt line)."""
    return re.sub(r"\[ *\d+\.\d+\] [^\n]*\n", "", out)


def answers(out):
    """What followed each prompt up to the next one, after the first prompt:
    the echoed line and the answer."""
    marks = list(PROMPT.finditer(out))
    return [out[a.end():b.start() + 1] for a, b in zip(marks, marks[1:])] + [out[marks[-1].end():]] if marks else []


def proc_status_built():
    """Whether the tree has /proc/PID/status yet (its name in the table of
    process files)."""
    for path in glob.glob(os.path.join(TOP, "fs", "proc", "*.cc")):
        with open(path) as f:
            if re.search(r'"status"', f.read()):
                return True
    return False


def check_ls(answer):
    for entry in LS_ENTRIES:
        kind = "l" if "->" in entry else "d"
        if not re.search(r"^%s[rwxt-]{9} +\d+ +0 +0 +\d+ .* %s$" % (kind, re.escape(entry)), answer, re.M):
            return f"ls -l / shows no line for {entry!r}"
    return None


def check_status(answer):
    if re.search(r"^Name:\tcat\nUmask:\t0[0-7]{3}\nState:\t[RSD] \(\w+", answer, re.M):
        return None
    if "can't open '/proc/self/status'" in answer and not proc_status_built():
        return None  # the process files of /proc are not in this tree yet
    return "/proc/self/status does not start with Name, Umask and State"


def check(out):
    text = without_log(out)
    got = answers(text)
    if len(got) < len(SESSION) + 1:
        return f"the shell gave {len(got)} prompts, not {len(SESSION) + 1}"
    for (typed, want), answer in zip(SESSION, got):
        line, _, reply = answer.partition("\n")
        shown = typed.encode("unicode_escape").decode()
        if want is None:
            why = check_ls(reply) if typed.startswith("ls") else check_status(reply)
            if why:
                return f"{why}; the answer was {reply!r}"
        elif not re.fullmatch(want, reply):
            return f"{shown!r} answered {reply!r}, not /{want}/"
    killed = got[SESSION.index(("kill %1", SESSION[6][1]))] + got[7]
    if len(re.findall(r"Terminated +sleep 10", killed)) != 1:
        return "the killed job was not reported once"
    if "job control turned off" in text or "can't access tty" in text:
        return "the shell has no job control"
    return None


CASES = [
    Case("busybox: a login shell on ttyS0 answers a person typing at the serial terminal", SERIAL,
         initrd="initramfs-busybox.cpio.gz", feed=feed(), stop=None, ends=True, timeout=120,
         expect=["Run /init as init process\n", "built-in shell (ash)", "reboot: Power down"],
         absent=["Kernel panic", "BUG:", "WARNING:"], check=check),
]
