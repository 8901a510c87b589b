"""Long work runs without the interpreter lock and stops on Ctrl-C: a product of 2^23-coefficient
polynomials, a long chain, and other Python threads working meanwhile."""

import textwrap
import threading

import numpy as np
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
