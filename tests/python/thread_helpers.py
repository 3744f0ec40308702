"""Shared by the tests that check whether a native call releases the
interpreter lock."""
import threading
import time


def ticks_during(call):
    """How many times a Python counter thread ticks while `call` runs."""
    stop = threading.Event()
    ticks = [0]

    def count():
        while not stop.is_set():
            ticks[0] += 1

    t = threading.Thread(target=count)
    t.start()
    time.sleep(0.05)
    start_ticks = ticks[0]
    call()
    advanced = ticks[0] - start_ticks
    stop.set()
    t.join()
    return advanced
