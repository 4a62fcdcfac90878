#!/usr/bin/python3
"""The benchmark's own logic: the scoring normalisation, per-group sclite
scores, and the summed PSS of a process tree.
Usage: bench_test.py BENCH_DIR"""

import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True

sys.path.insert(0, sys.argv.pop(1))
import measure  # noqa: E402
import scoring  # noqa: E402


class Normalise(unittest.TestCase):
    def test_rules_of_the_dev_set(self):
        cases = [
            ("Mr. Smith's well-known car", ["mister", "smith's", "well", "known", "car"]),
            ("MRS Dr. St ST. mrs.", ["missus", "doctor", "saint", "saint", "missus"]),
            ('the "lower-case" being (which was) in 1462;',
             ["the", "lower", "case", "being", "which", "was", "in", "1462"]),
            ("O'Brien didn't -- ' go", ["o'brien", "didn't", "go"]),
            ("street streets mister", ["street", "streets", "mister"]),
        ]
        for text, words in cases:
            with self.subTest(text=text):
                self.assertEqual(scoring.normalise(text), words)

    def test_peer_markup_dropped(self):
        self.assertEqual(scoring.normalise("<s> <sil> hello(2) [noise] world +breath+ </s>"),
                         ["hello", "world"])


class Sclite(unittest.TestCase):
    def score(self, items):
        with tempfile.TemporaryDirectory() as d:
            return scoring.sclite(d, "t", items)

    def test_counts_per_group_and_in_total(self):
        items = [
            ("alpha", "a b c d".split(), "a x c d e".split()),   # 1 sub, 1 ins
            ("alpha", "e f".split(), []),                         # 2 del
            ("beta", "g h i".split(), "g h i".split()),           # none
            ("beta", "j k".split(), "k".split()),                 # 1 del
        ]
        got = self.score(items)
        self.assertEqual({k: (v["utterances"], v["ref_words"], v["sub"], v["del"], v["ins"])
                          for k, v in got.items()},
                         {"alpha": (2, 6, 1, 2, 1), "beta": (2, 5, 0, 1, 0)})
        self.assertAlmostEqual(got["alpha"]["wer"], 4 / 6)
        overall = scoring.total(got.values())
        # Errors over words summed, not the mean of the two rates.
        self.assertAlmostEqual(overall["wer"], 5 / 11)
        self.assertEqual(overall["utterances"], 4)

    def test_group_names_that_sclite_would_split_are_refused(self):
        for bad in ("cathy_arctic", "train-clean", "Upper"):
            with self.subTest(group=bad), self.assertRaises(ValueError):
                self.score([(bad, ["a"], ["a"])])
        self.assertEqual(scoring.group_token("cathy_arctic"), "cathyarctic")


class ProcessTreeMemory(unittest.TestCase):
    def test_peak_is_summed_over_descendants(self):
        # A child holding 60 MB starts a grandchild holding 40 MB; both
        # live at the same time. wait4's peak RSS sees only the larger one.
        grandchild = "import time; b = b'x' * (40 << 20); time.sleep(1.5)"
        child = ("import subprocess, sys, time; b = b'y' * (60 << 20); "
                 f"p = subprocess.Popen([sys.executable, '-c', {grandchild!r}]); "
                 "print('started', flush=True); p.wait()")
        r = measure.run_once([sys.executable, "-c", child], lambda s: True)
        self.assertEqual(r.rc, 0)
        self.assertEqual([s for _, s in r.lines], ["started"])
        self.assertGreater(r.pss_mb, 100)
        self.assertLess(r.rss_mb, 90)

    def test_tree_walk_finds_descendants_only(self):
        child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(5)"])
        try:
            tree = measure.process_tree(os.getpid())
            self.assertEqual(tree[0], os.getpid())
            self.assertIn(child.pid, tree)
            self.assertNotIn(os.getppid(), tree)
            self.assertEqual(measure.process_tree(child.pid), [child.pid])
        finally:
            child.kill()
            child.wait()


if __name__ == "__main__":
    unittest.main()
