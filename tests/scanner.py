"""The kernel's same-page scanner, set for a test and put back after it.

    import scanner
    settings = scanner.Settings()
    settings.set(pages_to_scan=20000, sleep_millisecs=10, run=1)
    ...
    if why := settings.changed():   # in each wait on the scanner
        fail(why)
    settings.restore()              # on every exit

A test that sets the scanner needs it to itself: another user of the
scanner that changes a setting meanwhile makes the test's waits long or its
figures wrong. changed() says which setting changed, to what, so that a
wait fails at once with that reason rather than at its time limit."""

KSM = "/sys/kernel/mm/ksm/"


def read(name):
    with open(KSM + name) as f:
        return f.read().strip()


class Settings:
    def __init__(self):
        self.saved, self.wanted = {}, {}

    def set(self, **values):
        """Sets each setting, in the order given; the first value of each
        is kept to be put back."""
        for name, value in values.items():
            self.saved.setdefault(name, read(name))
            with open(KSM + name, "w") as f:
                f.write(str(value))
            self.wanted[name] = str(value)

    def changed(self):
        """"" while each setting holds what the test set; else which one
        another process changed, and to what."""
        for name, value in self.wanted.items():
            if (now := read(name)) != value:
                return (f"another user of the scanner changed {KSM}{name} while this test ran: "
                        f"the test set it to {value}, it is now {now}; this test needs the "
                        f"scanner to itself")
        return ""

    def restore(self):
        """Puts back each setting as it was before the first set()."""
        for name, value in self.saved.items():
            with open(KSM + name, "w") as f:
                f.write(value)
        self.wanted = {}
