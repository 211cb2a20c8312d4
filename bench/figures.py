"""The figures of a benchmark's rounds, shared by the drivers in bench/*.d/ (their
scripts put bench/ on PYTHONPATH)."""

import statistics


class Figures:
    """Every round's value of every figure, printed as median, min-max and spread (the
    range as a share of the median)."""

    def __init__(self):
        self.values = {}

    def add(self, name, value):
        self.values.setdefault(name, []).append(value)

    def median(self, name):
        return statistics.median(self.values[name])

    def spread(self, name):
        v = self.values[name]
        return f"{min(v):.1f}-{max(v):.1f}"

    def print(self):
        print(f"{'figure':<34} {'median':>10} {'min':>10} {'max':>10} {'spread':>7}  rounds")
        for name, v in self.values.items():
            m = statistics.median(v)
            spread = (max(v) - min(v)) / m * 100 if m else 0
            print(f"{name:<34} {m:>10.2f} {min(v):>10.2f} {max(v):>10.2f} {spread:>6.0f}%  "
                  + " ".join(f"{x:.2f}" for x in v))
