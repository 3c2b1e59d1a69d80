"""Runs the test classes of an end-to-end test module, and lists them.

  python3 -m torvanel_e2e.run MODULE[.CLASS] ...   runs them (unittest, verbose)
  python3 -m torvanel_e2e.run --list MODULE        prints the module's test classes, one a line

Exit code 77 (CTest's SKIP_RETURN_CODE) when every test that ran was skipped, so that a class
that cannot run here shows as skipped rather than passed. CMake lists the classes when it
configures the build and gives each its own CTest test: a new class runs without a change to
the CMake files.
"""

import importlib
import sys
import unittest


def test_classes(module_name):
    """The classes of the module that hold tests, in the order unittest runs them. Classes that
    the module imports from elsewhere (a base it reuses) are not its own and are left out."""
    module = importlib.import_module(module_name)
    names = []

    def walk(suite):
        for t in suite:
            if isinstance(t, unittest.TestSuite):
                walk(t)
            elif type(t).__module__ == module.__name__ and type(t).__name__ not in names:
                names.append(type(t).__name__)

    walk(unittest.defaultTestLoader.loadTestsFromModule(module))
    return names


def exit_code(result):
    """0 or 1 as unittest gives it, or 77 when every test that ran was skipped."""
    # A class skipped in its setUpClass adds a skip that is not one of the tests run.
    skipped_tests = sum(isinstance(t, unittest.TestCase) for t, _ in result.skipped)
    if result.wasSuccessful() and result.skipped and result.testsRun == skipped_tests:
        return 77
    return 0 if result.wasSuccessful() else 1


def main():
    """The main of a test module run as a script: its classes, or those named on the command
    line."""
    sys.exit(exit_code(unittest.main(exit=False).result))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--list"]:
        for name in sys.argv[2:]:
            print("\n".join(test_classes(name)))
        sys.exit(0)
    sys.exit(exit_code(unittest.main(module=None, argv=sys.argv, exit=False, verbosity=2).result))
