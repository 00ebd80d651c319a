"""The command's progress display: the library's progress reports and the command's own, on
standard error, and the Ctrl-C handling that stops long work through them."""

from __future__ import annotations

import math
import sys
import threading
import time

# Set by Ctrl-C. While a Progress is showing, Ctrl-C only sets it: the handler may run inside
# Python code the library calls (its log messages), where an exception cannot stop the work;
# the next progress report stops it instead. Elsewhere Ctrl-C raises KeyboardInterrupt as usual.
interrupted = threading.Event()


def on_interrupt(signum, frame):
    """The SIGINT handler of a command that shows progress."""
    interrupted.set()
    if not Progress.showing:
        raise KeyboardInterrupt


def mode_for(quiet, stream=None):
    """The display that suits the stream: nothing when quiet, a bar on a terminal, plain lines
    otherwise (a pipe or a file)."""
    if quiet:
        return "quiet"
    stream = stream if stream is not None else sys.stderr
    return "bar" if stream.isatty() else "lines"


class Progress:
    """Shows the library's progress reports, and the command's own, on standard error.

    ``bar``: a tqdm bar per stage, cleared when the stage ends; ``lines``: a plain line when a
    stage starts, when it ends, and in between at most every LINE_SECONDS; ``quiet``: nothing.
    Whatever the mode it is installed as the library's callback, so that Ctrl-C reaches long work
    and stops it.
    """

    LINE_SECONDS = 2.0
    showing = False  # whether one is installed as the library's callback

    def __init__(self, mode, stream=None):
        self.mode = mode
        self.stream = stream if stream is not None else sys.stderr
        self.muted = False
        self._stage = None
        self._total = 0
        self._bar = None
        self._started = self._last_line = 0.0

    def __call__(self, stage, done, total):
        """The library's callback: False stops its work after Ctrl-C."""
        if interrupted.is_set():
            return False
        self._show(stage, done, total)
        return True

    def step(self, stage, done, total):
        """The command's own progress; raises KeyboardInterrupt after Ctrl-C."""
        if interrupted.is_set():
            raise KeyboardInterrupt
        self._show(stage, done, total)

    def _show(self, stage, done, total):
        if self.muted or self.mode == "quiet":
            return
        if stage != self._stage or total != self._total:
            self.close()
            self._stage, self._total = stage, total
            self._open()
        ended = bool(total) and done >= total
        if self.mode == "bar":
            self._bar.n = done
            self._bar.refresh()
        elif ended or time.monotonic() - self._last_line >= self.LINE_SECONDS:
            self._line(done, ended)
        if ended:
            self.close()

    def _open(self):
        if self.mode == "bar":
            import shutil

            from tqdm import tqdm

            # A few columns stay free: the terminal echoes Ctrl-C as "^C" after the bar, and on a
            # full line that would wrap, leaving the bar behind when it is cleared.
            width = shutil.get_terminal_size().columns - 4
            self._bar = tqdm(
                total=self._total or None,
                desc=self._stage,
                file=self.stream,
                leave=False,
                ncols=max(width, 20),
                mininterval=0.1,
            )
        else:
            self._started = time.monotonic()
            self._last_line = -math.inf

    def _line(self, done, ended):
        self._last_line = time.monotonic()
        if self._total:
            text = f"{done}/{self._total} ({100 * done // self._total}%)"
        else:
            text = str(done)
        if ended:
            text += f", done in {self._last_line - self._started:.1f} s"
        print(f"vorin: {self._stage}: {text}", file=self.stream, flush=True)

    def close(self):
        if self._bar is not None:
            self._bar.close()
        self._bar = None
        self._stage = None

    def __enter__(self):
        import vorin

        vorin.set_progress_callback(self)
        Progress.showing = True
        return self

    def __exit__(self, *exc):
        import vorin

        Progress.showing = False
        self.close()
        vorin.set_progress_callback(None)
        return False
