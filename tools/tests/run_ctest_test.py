#!/usr/bin/env python3
"""scripts/run-ctest, the way scripts/test runs CTest and counts a run, on scratch CTest projects.

Each case below is a small project (entries that pass, skip, fail, are missing, or a GoogleTest
sample asked to pass, skip or fail) run through run-ctest as scripts/test runs it. The counts it
ends with (passed, failed, skipped), its exit status and the lines naming skips and failures
are checked: a GoogleTest skip is a skip, not a pass; a run in which nothing ran fails; with --ci
every skip not allowed fails.

usage: run_ctest_test.py RUN_CTEST SAMPLE CMAKE CTEST
"""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

WAIT = 120


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


# Entries a case's project can hold: CMake lines, SAMPLE standing for the sample's path.
SAMPLE_ENTRY = 'add_test(NAME run_ctest_sample COMMAND "SAMPLE")'
SAMPLE_ENABLED_ONLY = 'add_test(NAME run_ctest_sample COMMAND "SAMPLE" --gtest_filter=-*NeverRuns)'
PASSING = 'add_test(NAME script_passes COMMAND sh -c "echo fine")'
SKIPPING = textwrap.dedent("""\
    add_test(NAME script_skips COMMAND sh -c "echo 'script_skips: no browser here'; exit 77")
    set_tests_properties(script_skips PROPERTIES SKIP_RETURN_CODE 77)""")
DISABLED = textwrap.dedent("""\
    add_test(NAME script_disabled COMMAND sh -c "exit 0")
    set_tests_properties(script_disabled PROPERTIES DISABLED TRUE)""")
FAILING = 'add_test(NAME script_fails COMMAND sh -c "echo broken; exit 3")'
MISSING = 'add_test(NAME script_missing COMMAND /nonexistent/korvane_nothing)'
# Kills the CTest running it: no report, no summary line.
KILLS_CTEST = 'add_test(NAME script_kills_ctest COMMAND sh -c "kill -9 $PPID")'

SKIP_NAMES = ["run_ctest_sample Sample.SkipsWhenAsked", "run_ctest_sample Sample.DISABLED_NeverRuns",
              "script_skips", "script_disabled"]

# name, entries, environment, run-ctest options, CTest arguments,
# expected (passed, failed, skipped), expected exit status 0?, lines the output must hold
CASES = [
    ("every case passes", [SAMPLE_ENABLED_ONLY, PASSING], {}, [], [],
     (4, 0, 0), True, ["counts 4 0 0"]),
    ("skips are counted and named, not passed", [SAMPLE_ENTRY, PASSING, SKIPPING, DISABLED],
     {"RUN_CTEST_SAMPLE_SKIP": "1"}, [], [],
     (3, 0, 4), True,
     ["skipped: run_ctest_sample Sample.SkipsWhenAsked: the sample was asked to skip",
      "skipped: run_ctest_sample Sample.DISABLED_NeverRuns: disabled",
      "skipped: script_skips: script_skips: no browser here",
      "skipped: script_disabled: disabled"]),
    ("in CI every skip fails", [SAMPLE_ENTRY, PASSING, SKIPPING, DISABLED],
     {"RUN_CTEST_SAMPLE_SKIP": "1"}, ["--ci"], [],
     (3, 4, 0), False,
     ["skipped, which fails in CI: run_ctest_sample Sample.SkipsWhenAsked: the sample was asked to skip",
      "skipped, which fails in CI: script_skips: script_skips: no browser here"]),
    ("in CI an allowed skip stays a skip", [SAMPLE_ENTRY, PASSING, SKIPPING, DISABLED],
     {"RUN_CTEST_SAMPLE_SKIP": "1"},
     ["--ci", "--allow", "run_ctest_sample Sample.SkipsWhenAsked", "--allow", "script_skips"], [],
     (3, 2, 2), False,
     ["skipped: run_ctest_sample Sample.SkipsWhenAsked: the sample was asked to skip",
      "skipped: script_skips: script_skips: no browser here",
      "skipped, which fails in CI: script_disabled: disabled"]),
    ("in CI with every skip allowed the run passes", [SAMPLE_ENTRY, PASSING, SKIPPING, DISABLED],
     {"RUN_CTEST_SAMPLE_SKIP": "1"}, ["--ci"] + [arg for name in SKIP_NAMES for arg in ("--allow", name)], [],
     (3, 0, 4), True, ["counts 3 0 4"]),
    ("failed cases, failed entries and missing programs each count", [SAMPLE_ENABLED_ONLY, FAILING, MISSING],
     {"RUN_CTEST_SAMPLE_FAIL": "1"}, [], [],
     (2, 3, 0), False, ["not run: script_missing (Unable to find executable)"]),
    ("a binary failing after its cases counts once", [SAMPLE_ENABLED_ONLY], {"RUN_CTEST_SAMPLE_EXIT": "3"}, [], [],
     (3, 1, 0), False, ["counts 3 1 0"]),
    ("no tests registered", [], {}, [], [],
     (0, 1, 0), False, ["no tests ran"]),
    ("a label no test carries", [PASSING], {}, [], ["-L", "nothing"],
     (0, 1, 0), False, ["no tests ran"]),
    ("CTest ending without a report or a summary", [KILLS_CTEST], {}, [], [],
     (0, 1, 0), False, ["CTest wrote no report of the run"]),
]


def run_case(root, run_ctest, sample, cmake, case):
    name, entries, env_extra, options, ctest_args, counts, passes, lines = case
    source = os.path.join(root, "source")
    build = os.path.join(root, "build")
    os.makedirs(source)
    body = "\n".join(entry.replace("SAMPLE", sample) for entry in entries)
    with open(os.path.join(source, "CMakeLists.txt"), "w") as out:
        out.write(f"cmake_minimum_required(VERSION 3.25)\nproject(scratch NONE)\nenable_testing()\n{body}\n")
    configured = subprocess.run([cmake, "-S", source, "-B", build], capture_output=True, text=True, timeout=WAIT)
    check(configured.returncode == 0, f"{name}: configuring failed: {configured.stdout}{configured.stderr}")
    counts_file = os.path.join(root, "counts")
    env = dict(os.environ, **env_extra)
    ran = subprocess.run([run_ctest, "--jobs", "2", "--counts", counts_file, *options, build, *ctest_args],
                         capture_output=True, text=True, timeout=WAIT, env=env)
    out = ran.stdout + ran.stderr
    last = ran.stdout.strip().splitlines()[-1] if ran.stdout.strip() else ""
    expected = "counts {} {} {}".format(*counts)
    check(last == expected, f"{name}: ended with {last!r}, not {expected!r}:\n{out}")
    # The file holds what the run ended with: the notes, then the counts.
    with open(counts_file) as written:
        kept = written.read().splitlines()
    printed = ran.stdout.splitlines()
    check(kept and kept == printed[-len(kept):] and kept[-1] == expected,
          f"{name}: the counts file holds {kept!r}")
    check((ran.returncode == 0) == passes, f"{name}: exit status {ran.returncode}:\n{out}")
    for line in lines:
        check(line in ran.stdout.splitlines(), f"{name}: no line {line!r} in:\n{out}")


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 2
    run_ctest, sample, cmake, ctest = sys.argv[1:]
    # run-ctest runs the ctest beside the cmake that configured these projects.
    os.environ["PATH"] = os.path.dirname(ctest) + os.pathsep + os.environ.get("PATH", "")
    failures = 0
    for case in CASES:
        root = tempfile.mkdtemp(prefix="run-ctest-")
        try:
            run_case(root, run_ctest, sample, cmake, case)
            print(f"ok: {case[0]}", flush=True)
        except (Failure, subprocess.TimeoutExpired) as failure:
            print(f"FAILED: {failure}", flush=True)
            failures += 1
        finally:
            shutil.rmtree(root, ignore_errors=True)
    print(f"{len(CASES) - failures} of {len(CASES)} cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
