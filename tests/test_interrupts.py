"""Long work runs without the interpreter lock and stops on Ctrl-C: a product of 2^23-coefficient
polynomials, a long chain, and other Python threads working meanwhile. Every long call sees the
signal within a fraction of a second: evaluation inside one block of a large leaf, walks over long
chains, pickling (which keeps the lock)."""

import json
import textwrap
import threading

import numpy as np
import pytest
from korvex import ExpressionTree as E

from conftest import memory_limit

INTERRUPT = """
import os, signal, threading, time, numpy as np
from korvex import ExpressionTree as E
def interrupted(work):
    threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    start = time.perf_counter()
    try:
        work()
    except KeyboardInterrupt:
        return time.perf_counter() - start < 3
    return "finished"
"""


def test_ctrl_c_stops_a_long_expansion(run_python):
    code = memory_limit(3) + INTERRUPT + textwrap.dedent("""
        big = E(np.ones(2**23))
        print(interrupted(lambda: (big * big).expand()))            # a product of 2^24 coefficients
        u = E(np.array([1.0, 1e-3]))
        chain = u
        for _ in range(200000):
            chain = chain * u
        print(interrupted(lambda: chain.deriv([1]).expand()))       # a long walk
        print(interrupted(lambda: (big * big).integ([1])(np.ones((10, 1)))))  # expanded to evaluate
        q = E(np.ones(3))
        print((q * q).expand())                                     # still usable
    """)
    r = run_python(code, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["True", "True", "True", "1 + 2x₁¹ + 3x₁² + 2x₁³ + 1x₁⁴, dtype = f64"]


def test_threads_expand_and_evaluate_concurrently():
    rng = np.random.default_rng(3)
    trees = [E(rng.normal(size=(30, 30))) * E(rng.normal(size=(30, 30))) - E(rng.normal(size=(5, 5))) for _ in range(3)]
    pts = rng.uniform(-1, 1, size=(40000, 2))
    alone = [(str(t.expand()), t(pts).tobytes()) for t in trees]
    together = [None] * len(trees)

    def work(i):
        for _ in range(3):
            together[i] = (str(trees[i].expand()), trees[i](pts).tobytes())

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(trees))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert together == alone


# --- Ctrl-C latency -------------------------------------------------------------------------------
# Each group runs in a fresh interpreter under an address-space limit. A timer thread sends SIGINT
# some time into the call; the child prints, per case, the seconds from the signal to the
# KeyboardInterrupt (or "finished" if the call ended first), then checks that the module still
# gives right results. Before stops were seen inside blocks, on workers, in the walk's discovery
# and in compilation, these took from one to over a hundred seconds.

LATENCY = """
import json, os, signal, threading, time, numpy as np
from korvex import ExpressionTree as E
def latency(work, delay):
    sent = []
    def fire():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)
    timer = threading.Timer(delay, fire)
    timer.start()
    try:
        work()
    except KeyboardInterrupt:
        return time.perf_counter() - sent[0]
    timer.cancel()
    return "finished"
def latency_alarm(work, delay):
    # For work that keeps the interpreter lock (no other thread runs to send the signal): the
    # interval timer's signal, whose handler raises KeyboardInterrupt as SIGINT's does.
    def handler(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGALRM, handler)
    start = time.perf_counter()
    signal.setitimer(signal.ITIMER_REAL, delay)
    try:
        work()
    except KeyboardInterrupt:
        return time.perf_counter() - start - delay
    signal.setitimer(signal.ITIMER_REAL, 0)
    return "finished"
rng = np.random.default_rng(5)
"""

LATENCY_GROUPS = {
    # One leaf of 8*10^6 terms: 1000 and 5000 points are one block each (and one piece on a single
    # processor), 10^4 points two blocks.
    "leaf": """
        c = rng.uniform(-1, 1, (200, 200, 200))
        big = E(c)
        cases = {}
        for n in (1000, 5000, 10000):
            pts = rng.uniform(-1, 1, (n, 3))
            cases[f"{n} points"] = latency(lambda: big(pts), 0.3)
        few = rng.uniform(-1, 1, (2, 3))
        ref = np.polynomial.polynomial.polyval3d(few[:, 0], few[:, 1], few[:, 2], c)
        cases["usable after"] = bool(np.allclose(big(few), ref, rtol=1e-9, atol=1e-9))
        """,
    # A chain of 3*10^5 products: every phase of a walk over it is long.
    "chain": """
        f = E(np.array([1.0, 0.5]))
        deep = f
        for _ in range(300000):
            deep = deep * f
        # Partial evaluation and a first one-point evaluation (which compiles the chain) take a
        # few tens of milliseconds here: the signal comes early, and they may finish first.
        cases = {
            "expand": latency(lambda: deep.expand(), 0.3),
            "partial (may finish)": latency(lambda: deep.partial([0], [0.5]), 0.01),
            "one point (may finish)": latency(lambda: deep(np.array([[0.5]])), 0.01),
        }
        cases["usable after"] = str((f * f).expand()) == "1 + 1x₁¹ + 0.25x₁², dtype = f64"
        """,
    # Writing and reading a leaf of 5*10^7 coefficients and a chain of 10^6 sums, with the lock held.
    "pickle": """
        import korvex, pickle
        big = E(np.ones(5 * 10**7))
        payload = big.__reduce__()[1][0]
        f = E(np.array([1.0, 0.5]))
        deep = f
        for _ in range(10**6):
            deep = deep + f
        chain = deep.__reduce__()[1][0]
        cases = {
            "dump a leaf": latency_alarm(lambda: pickle.dumps(big), 0.05),
            "load a leaf": latency_alarm(lambda: korvex._restore(payload), 0.05),
            "dump a chain": latency_alarm(lambda: pickle.dumps(deep), 0.02),
            "load a chain": latency_alarm(lambda: korvex._restore(chain), 0.02),
        }
        cases["usable after"] = pickle.loads(pickle.dumps(f)).coefficients().tolist() == [1.0, 0.5]
        """,
}


@pytest.mark.parametrize("group", sorted(LATENCY_GROUPS))
def test_ctrl_c_within_a_fraction_of_a_second(run_python, group):
    code = memory_limit(3) + LATENCY + textwrap.dedent(LATENCY_GROUPS[group]) + "print(json.dumps(cases))\n"
    r = run_python(code, timeout=300)
    assert r.returncode == 0, r.stderr
    cases = json.loads(r.stdout.splitlines()[-1])
    assert cases.pop("usable after") is True
    for name, seconds in cases.items():
        if seconds == "finished":
            assert "may finish" in name, cases  # the others take seconds at the least
        else:
            assert seconds < 0.5, (name, seconds)
