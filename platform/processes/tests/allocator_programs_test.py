"""Which programs carry the system's allocator: the ones that take all their memory through
it (and end with exit code 1 after "Out of memory." when none is left) define the global
allocation operators themselves; the others keep the C++ runtime's.

The programs' paths come from the environment, one variable per program name."""

import os
import subprocess
import unittest

WITH_ALLOCATOR = ["vmkopen", "vmkwatch", "vmkmake", "vmkresize", "vmkrekey", "vmkinfo", "vmkcardsrv", "vmklivery"]
WITHOUT_ALLOCATOR = ["vmkagent", "rolloutaid", "vmkremove"]

OPERATOR_NEW = "operator new(unsigned long)"


def defined_symbols(path):
    done = subprocess.run(["nm", "-C", "--defined-only", path], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=True)
    return done.stdout.decode(errors="replace")


class AllocatorPrograms(unittest.TestCase):
    def test_each_program_carries_the_allocator_or_not(self):
        for name, expected in [(n, True) for n in WITH_ALLOCATOR] + [(n, False) for n in WITHOUT_ALLOCATOR]:
            with self.subTest(program=name):
                symbols = defined_symbols(os.environ[name.upper()])
                carries = any(line.endswith(" " + OPERATOR_NEW) for line in symbols.splitlines())
                self.assertEqual(carries, expected)
                if expected:
                    self.assertIn("heap_alloc_or_exit", symbols)


if __name__ == "__main__":
    unittest.main()
