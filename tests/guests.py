"""QEMU guests for the tests, each holding pages of known contents.

A guest boots the host's kernel under QEMU's emulator (no KVM needed), with
an initramfs whose first process, memhold-init, runs guest-pages on the
serial console (tests/guest-pages.cpp says what it holds and does). QEMU
offers the guest's memory to merging, as it does by default. host-check
boots its own guests the same way: its parts are imported, not copied.

    import guests
    guests.here()                      # raises guests.Missing: skip the test
    with guests.Guest("a", static_build, work, mib=256, kind=1, seed=1) as a:
        a.ready()                      # its block filled
        pages = a.write()              # every page written with its own value

Each wait is for a line on the guest's console, bounded: a guest that does
not say it in time, or whose QEMU ends, raises GuestError with what its
console said. Each QEMU dies with the process that started it, even by
SIGKILL; stop() (or the end of a with block) ends it sooner."""
import ctypes, functools, os, re, selectors, signal, subprocess, time, types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAMS = ("memhold-init", "guest-pages")
READY = re.compile(rb"guest-pages: holding (\d+) pages")


def _host_check():
    """host/host-check as a module: a program without a .py name."""
    path = os.path.join(ROOT, "host", "host-check")
    module = types.ModuleType("host_check")
    module.__file__ = path
    with open(path) as source:
        exec(compile(source.read(), path, "exec"), module.__dict__)
    return module


host_check = _host_check()


class Missing(Exception):
    """This host cannot boot the guests (no QEMU or no kernel image)."""


class GuestError(Exception):
    """A guest did not do what it was asked: the message says what it wrote."""


_found = None


def here():
    """QEMU and the kernel image that the guests boot, found once; Missing
    where the host lacks either."""
    global _found
    if _found is None:
        try:
            qemu = host_check.find_qemu()
            host_check.machine = host_check.machine_type(qemu)
            _found = qemu, host_check.kernel_image()
        except host_check.Failure as failure:
            raise Missing(str(failure)) from None
    return _found


def _in_qemu(huge_pages):
    """In a guest's QEMU before it starts: it dies with its parent; without
    `huge_pages`, the host maps its memory in small pages only."""
    host_check.die_with_parent()
    if not huge_pages:
        PR_SET_THP_DISABLE = 41
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0)


def memory_mib(mib):
    """The guest memory that a block of `mib` MiB needs: the block, its page
    tables and the kernel's own, as host-check sizes its guests."""
    return mib + mib // 16 + 192


def _child(process):
    """The first child of a running `process`, once it has one."""
    children = f"/proc/{process.pid}/task/{process.pid}/children"
    while process.poll() is None:
        with open(children) as f:
            found = f.read().split()
        if found:
            return int(found[0])
        time.sleep(0.01)
    raise GuestError(f"{process.args[0]} ended (status {process.returncode}) before it started QEMU")


class Guest:
    def __init__(self, name, static_build, work, mib, seed, kind=None, byte=None,
                 huge_pages=True, memory=None, prefix=()):
        """Starts a guest named `name` (as libvirt names its guests on QEMU's
        command line) that holds `mib` MiB of pages of `kind`, or of one
        `byte`; `seed` makes its writes its own. The initramfs goes in
        `work`; the static programs come from `static_build`. Its guest
        memory is `memory` MiB, by default what the block needs. QEMU runs
        under the command `prefix` where one is given (nsenter, say): pid is
        still QEMU's. QEMU asks the host for huge pages for the guest's
        memory; with huge_pages=False, the host gives it none (prctl
        PR_SET_THP_DISABLE). The host splits a huge page to merge a part of
        it, and frees the zero-filled parts as it splits; its daemon then
        builds huge pages again from written ones. Both change the guest's
        memory while the guest does nothing."""
        qemu, kernel = here()
        programs = [os.path.join(static_build, program) for program in PROGRAMS]
        for program in programs:
            if not os.access(program, os.X_OK):
                raise GuestError(f"no static {os.path.basename(program)} in '{static_build}'")
        what = ["--byte", str(byte)] if byte is not None else ["--kind", str(kind)]
        command = " ".join(["guest-pages", "--mib", str(mib), *what, "--seed", str(seed)])
        image = host_check.initramfs(work, programs, name, command)
        self.name, self.output, self.pages = name, b"", None
        self.process = subprocess.Popen(
            [*prefix, qemu, "-name", f"guest={name},debug-threads=on", *host_check.machine_options("tcg"),
             "-m", str(memory or memory_mib(mib)), "-smp", "1", "-nodefaults", "-display", "none",
             "-serial", "stdio", "-no-reboot", "-kernel", kernel, "-initrd", image,
             "-append", f"console={host_check.arch['console']} quiet panic=-1" +
             host_check.clock_option("tcg")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            preexec_fn=functools.partial(_in_qemu, huge_pages))
        self.pid = self.process.pid
        if prefix:  # QEMU is the prefix's child, once the prefix has started it
            self.pid = _child(self.process)
        os.set_blocking(self.process.stdout.fileno(), False)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()

    def console(self):
        return self.output.decode(errors="replace").replace("\r", "")

    def expect(self, pattern, bound, since=0):
        """Waits for `pattern` (bytes, or a compiled one) on the console
        after byte `since` of its output: its match. GuestError if the
        guest's QEMU ends first, or after `bound` seconds."""
        pattern = re.compile(pattern) if isinstance(pattern, bytes) else pattern
        deadline = time.monotonic() + bound
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            while not (found := pattern.search(self.output, since)):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise GuestError(f"{self.name} did not write {pattern.pattern!r} within "
                                     f"{bound} s:\n{self.console()}")
                if selector.select(left):
                    chunk = self.process.stdout.read()
                    if not chunk:
                        raise GuestError(f"{self.name} ended (status {self.process.wait()}) "
                                         f"before {pattern.pattern!r}:\n{self.console()}")
                    self.output += chunk
        return found

    def send(self, line):
        """A line on the guest's console; the mark of its output from which
        to expect the answer."""
        since = len(self.output)
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()
        return since

    def ready(self, bound=600):
        """Waits until the guest has booted and filled its block: its pages."""
        self.pages = int(self.expect(READY, bound)[1])
        return self.pages

    def write(self, bound=300):
        """Makes the guest write every page of its block with a value of its
        own: the pages written, as the guest counts them."""
        since = self.send("write")
        return int(self.expect(rb"guest-pages: written (\d+) pages", bound, since)[1])

    def fill(self, bound=300):
        """Makes the guest write its block's first content again: its pages."""
        since = self.send("fill")
        return int(self.expect(rb"guest-pages: filled (\d+) pages", bound, since)[1])

    def quit(self, bound=120):
        """Ends guest-pages and powers the guest off: guest-pages's exit status."""
        since = self.send("quit")
        status = int(self.expect(re.escape(host_check.STATUS) + rb"(\d+)", bound, since)[1])
        self.send("")  # memhold-init waits for a line before it powers off
        try:
            self.process.wait(bound)
        except subprocess.TimeoutExpired:
            raise GuestError(f"{self.name} did not power off:\n{self.console()}") from None
        return status

    def stop(self):
        """Ends the guest's QEMU, if it runs still."""
        if self.process.poll() is None:
            if self.pid != self.process.pid:  # QEMU under a prefix, which outlives it
                try:
                    os.kill(self.pid, signal.SIGKILL)
                except ProcessLookupError:  # ended, and reaped by the prefix
                    pass
            self.process.kill()
        self.process.wait()
        for pipe in (self.process.stdin, self.process.stdout):
            try:
                pipe.close()
            except OSError:  # a console whose QEMU has gone
                pass
