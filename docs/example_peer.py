#!/usr/bin/env python3
"""A peer for moxctrl written from docs/objects.md alone: standard library only.

    example_peer.py TOKEN        (KARN, TOLV, MOXCOM, PELKAR, DUMERA, TARVEX,
                                  QUILMO, SALVOR or FUDLIN)

It holds the peer's mutex while it runs, acknowledges its start by setting the
start event (if a controller made one), keeps its stop event signalled, and
when the controller resets the stop event it lets go of the mutex, sets the
stop event again and ends. It prints "ready" once it has started, for whoever
watches its output.

The compare-and-swap on the state word comes from the C runtime's libatomic
through ctypes: Python itself has none.
"""
import ctypes
import ctypes.util
import errno
import fcntl
import mmap
import os
import platform
import signal
import stat
import struct
import sys
import time

NAMES = {  # token: (mutex, start event, stop event)
    "KARN": ("MOXPRG_MTX", "StartMoxKarnEvent", "StopMoxKarnEvent"),
    "TOLV": ("VESKOR_MTX", "StartMoxTolvEvent", "StopMoxTolvEvent"),
    "MOXCOM": ("MOXCOM_MTX", "StartMoxComEvent", "StopMoxComEvent"),
    "PELKAR": ("PELKAR_MTX", "StartPelkarEvent", "StopPelkarEvent"),
    "DUMERA": ("DUMERA_MTX", "StartDumeraEvent", "StopDumeraEvent"),
    "TARVEX": ("TARVEX_MTX", "StartTarvexEvent", "StopTarvexEvent"),
    "QUILMO": ("QUILMO_MTX", "StartQuilmoEvent", "StopQuilmoEvent"),
    "SALVOR": ("SALVOR_MTX", "StartSalvorEvent", "StopSalvorEvent"),
    "FUDLIN": ("FUDLIN_MTX", "StartFudlinEvent", "StopFudlinEvent"),
}

F_OFD_GETLK = getattr(fcntl, "F_OFD_GETLK", 36)
F_OFD_SETLK = getattr(fcntl, "F_OFD_SETLK", 37)
F_OFD_SETLKW = getattr(fcntl, "F_OFD_SETLKW", 38)
FLOCK = "hhqqi4x"  # struct flock on 64-bit Linux: type, whence, start, len, pid
HANDLE_BYTE, CREATION_BYTE = 0, 1
CREATION_LOCK_LIMIT = 0.5  # seconds
EVENT_SIZE, STATE_OFFSET, STAMP_OFFSET, STAMP_SLOTS = 64, 16, 24, 4
EVENT_HEADER = b"MOXEVENT" + struct.pack("<II", 2, 1)  # magic, version 2, manual reset
TIME_MASK = (1 << 48) - 1

FUTEX_WAIT, FUTEX_WAKE = 0, 1  # never with FUTEX_PRIVATE_FLAG: the word is shared
SYS_FUTEX = {"x86_64": 202, "aarch64": 98, "riscv64": 98, "armv7l": 240, "i686": 240}[
    platform.machine()]
libc = ctypes.CDLL(None, use_errno=True)
libatomic = ctypes.CDLL(ctypes.util.find_library("atomic") or "libatomic.so.1")
SEQ_CST = 5


def compare_and_swap(address, expected, desired):
    """Stores `desired` at the 32-bit word if it holds `expected`; True if it did."""
    seen = ctypes.c_uint32(expected)
    return bool(libatomic.__atomic_compare_exchange_4(
        ctypes.c_void_p(address), ctypes.byref(seen), ctypes.c_uint32(desired),
        ctypes.c_int(0), ctypes.c_int(SEQ_CST), ctypes.c_int(SEQ_CST)))


def futex(address, op, value):
    libc.syscall(ctypes.c_long(SYS_FUTEX), ctypes.c_void_p(address), ctypes.c_int(op),
                 ctypes.c_uint32(value), None, None, ctypes.c_int(0))


def lock(fd, kind, byte, wait=False):
    """OFD lock on one byte; False when another handle holds a conflicting one."""
    try:
        fcntl.fcntl(fd, F_OFD_SETLKW if wait else F_OFD_SETLK,
                    struct.pack(FLOCK, kind, os.SEEK_SET, byte, 1, 0))
        return True
    except OSError as e:  # EINTR is retried by Python itself
        if e.errno in (errno.EAGAIN, errno.EACCES):
            return False
        raise


def held_by_others(fd, byte):
    answer = fcntl.fcntl(fd, F_OFD_GETLK, struct.pack(FLOCK, fcntl.F_WRLCK, os.SEEK_SET, byte, 1, 0))
    return struct.unpack(FLOCK, answer)[0] != fcntl.F_UNLCK


class TimedOut(Exception):
    pass


def lock_within(fd, kind, byte, seconds):
    """The lock, waiting at most `seconds` for a process that holds it."""
    if lock(fd, kind, byte):
        return True

    def expired(signum, frame):
        raise TimedOut()

    previous = signal.signal(signal.SIGALRM, expired)
    signal.setitimer(signal.ITIMER_REAL, seconds, 0.01)  # repeats: no signal can be lost
    try:
        return lock(fd, kind, byte, wait=True)
    except TimedOut:
        return False
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def installation_directory():
    """The object directory of the installation we run in, or None (objects.md §2.7)."""
    try:
        cwd = os.getcwd()
    except OSError:
        return None
    up = "MOX"
    for tail, way in (("/MOX/GENERATOR/COMM", "../.."), ("/MOX/GENERATOR/MOX", "../.."),
                      ("/MOX/INFORMATOR/COMM", "../.."), ("/MOX/INFORMATOR/MOX", "../.."),
                      ("/MOX/GENERATOR", ".."), ("/MOX/INFORMATOR", "..")):
        if cwd.endswith(tail):
            up = way
            break
    try:
        st = os.stat(up)
    except (FileNotFoundError, NotADirectoryError):
        return None
    if not stat.S_ISDIR(st.st_mode):
        return None
    if st.st_uid != os.geteuid():
        raise SystemExit("the installation here belongs to uid %d: run this as that account"
                         % st.st_uid)
    return "/tmp/moxctrl-%d.%x.%d" % (st.st_uid, st.st_dev, st.st_ino)


def object_directory():
    # moxctrl sets MOX_OBJECT_DIR for the peers it launches; started by hand,
    # the installation of the working directory decides.
    path = (os.environ.get("MOX_OBJECT_DIR") or installation_directory()
            or "/tmp/moxctrl-%d" % os.geteuid())
    if not os.path.isabs(path):
        raise SystemExit("object directory %s: not an absolute path" % path)
    try:
        os.mkdir(path, 0o700)
        os.chmod(path, 0o700)
    except FileExistsError:
        pass
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    st = os.fstat(fd)
    if st.st_uid != os.geteuid() or st.st_mode & 0o077:
        raise SystemExit("object directory %s: not private to this user" % path)
    try:  # temp cleaners leave a directory alone while someone holds this
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except OSError:
        pass
    return fd  # kept open, with its flock, for as long as the peer runs


def file_name(name, suffix):
    out = []
    for i, byte in enumerate(name.encode("latin-1")):
        c = chr(byte)
        plain = c.isascii() and (c.isalnum() or c in "_-" or (c == "." and i > 0))
        out.append(c if plain else "%%%02X" % byte)
    return "".join(out) + suffix


def open_object(directory, name, flags):
    # No O_CLOEXEC here: os.open makes every descriptor non-inheritable itself.
    try:
        fd = os.open(name, flags | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY, 0o600,
                     dir_fd=directory)
    except FileNotFoundError:
        return None
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid() or st.st_nlink != 1:
        raise SystemExit("%s: not an object file of this user" % name)
    return fd


def hold_mutex(directory, name):
    fd = open_object(directory, file_name(name, ".mutex"), os.O_RDONLY | os.O_CREAT)
    if not lock(fd, fcntl.F_RDLCK, HANDLE_BYTE):
        raise SystemExit("%s: cannot hold the mutex" % name)
    return fd  # held until closed, or until this process ends in any way


def event_image(signalled):
    stamps = b"".join(struct.pack("<Q", ((slot + 1) & 0xFFFF) << 48)  # match no change
                      for slot in range(STAMP_SLOTS))
    return (EVENT_HEADER + struct.pack("<II", 1 if signalled else 0, 0) + stamps
            + bytes(EVENT_SIZE - STAMP_OFFSET - 8 * STAMP_SLOTS))


class Event:
    """A handle to a named event; None from open() when there is no event."""

    @classmethod
    def open(cls, directory, name, initially_signalled=False, create=True):
        fd = open_object(directory, file_name(name, ".event"),
                         os.O_RDWR | (os.O_CREAT if create else 0))
        if fd is None:
            return None
        if not create and not held_by_others(fd, HANDLE_BYTE):
            os.close(fd)
            return None
        # Decide, under the creation lock, whether to join or to make it.
        if not lock_within(fd, fcntl.F_WRLCK, CREATION_BYTE, CREATION_LOCK_LIMIT):
            os.close(fd)
            raise SystemExit("%s: its creation lock stays taken" % name)
        lock(fd, fcntl.F_RDLCK, HANDLE_BYTE)
        if not held_by_others(fd, HANDLE_BYTE):  # nobody else: no event
            if not create:
                os.close(fd)  # drops both locks
                return None
            os.pwrite(fd, event_image(initially_signalled), 0)
            os.ftruncate(fd, EVENT_SIZE)
            os.fchmod(fd, 0o600)
        lock(fd, fcntl.F_UNLCK, CREATION_BYTE)
        return cls(fd, name)

    def __init__(self, fd, name):
        self.fd = fd
        if os.fstat(fd).st_size != EVENT_SIZE:
            raise SystemExit("%s: damaged event file" % name)
        self.map = mmap.mmap(fd, EVENT_SIZE)  # shared, read and write
        if self.map[:16] != EVENT_HEADER:
            raise SystemExit("%s: not an event file of protocol version 2" % name)
        self.word = ctypes.c_uint32.from_buffer(self.map, STATE_OFFSET)  # aligned 32-bit access
        self.address = ctypes.addressof(self.word)
        self.stamps = (ctypes.c_uint64 * STAMP_SLOTS).from_buffer(self.map, STAMP_OFFSET)

    def close(self):
        del self.word, self.stamps
        self.map.close()
        os.close(self.fd)

    def change(self, signalled):
        while True:
            old = self.word.value
            if (old & 1) == signalled:
                return
            when = time.clock_gettime_ns(time.CLOCK_MONOTONIC)  # a reset: before the swap
            if compare_and_swap(self.address, old, (old + 1) & 0xFFFFFFFF):
                break
        change = (old + 1) & 0xFFFFFFFF
        if signalled:
            when = time.clock_gettime_ns(time.CLOCK_MONOTONIC)  # a set: after the swap
        self.stamps[change % STAMP_SLOTS] = ((change & 0xFFFF) << 48) | (when & TIME_MASK)
        futex(self.address, FUTEX_WAKE, 0x7FFFFFFF)

    def wait_until_reset(self):
        seen = self.word.value
        while seen & 1 and self.word.value == seen:
            futex(self.address, FUTEX_WAIT, seen)  # sleeps while the word is unchanged
        # Either it was not signalled, or it changed from signalled: a reset
        # happened, even if the event was set again since.


def main():
    if len(sys.argv) != 2 or sys.argv[1].upper() not in NAMES:
        raise SystemExit("usage: example_peer.py " + "|".join(NAMES))
    mutex, start, stop = NAMES[sys.argv[1].upper()]
    directory = object_directory()
    running = hold_mutex(directory, mutex)
    stop_event = Event.open(directory, stop, initially_signalled=True)
    if not stop_event.word.value & 1:
        # A stop was asked for while this peer was on its way: answer it.
        os.close(running)
        stop_event.change(True)
        return
    started = Event.open(directory, start, create=False)
    if started:  # a peer started by hand has nobody waiting for it
        started.change(True)
        started.close()
    print("ready", flush=True)
    stop_event.wait_until_reset()
    # Gone first, acknowledged second: a status taken after the stop
    # command returns already sees this peer absent.
    os.close(running)
    stop_event.change(True)


if __name__ == "__main__":
    main()
