#!/usr/bin/env python3
"""Runs the crypto benchmark beside `openssl speed ecdhx25519 ecdsap256` and prints the ratios the
signature goals are stated in (P-256 verify within 1.3x of OpenSSL's verify, card decode + verify
within 1.4x of it, signing no slower than Botan's, which signed before).

    core/bench/crypto_vs_openssl.py build/release/core/korvane_crypto_bench [--seconds 3]

Build the benchmark in a release configuration (-DCMAKE_BUILD_TYPE=Release -DKOR_BENCH=ON).
Exits non-zero when a goal is missed."""

import argparse
import json
import subprocess
import sys


def openssl_speed(seconds):
    """Microseconds per P-256 sign, P-256 verify and X25519 derive, from `openssl speed -mr`."""
    out = subprocess.run(
        ["openssl", "speed", "-mr", "-seconds", str(seconds), "ecdsap256", "ecdhx25519"],
        check=True, capture_output=True, text=True).stdout
    figures = {}
    for line in out.splitlines():
        fields = line.split(":")
        if fields[0] == "+F4":  # ECDSA: sign/s, verify/s
            figures["sign"] = 1e6 / float(fields[3])
            figures["verify"] = 1e6 / float(fields[4])
        elif fields[0] == "+F5":  # ECDH: op/s
            figures["x25519"] = 1e6 / float(fields[3])
    return figures


def our_benchmarks(binary, seconds):
    """Microseconds per iteration of each benchmark, by name: the median of five runs taken in
    random order, so a busy moment on a shared machine falls on every case alike."""
    out = subprocess.run(
        [binary, "--benchmark_format=json", f"--benchmark_min_time={seconds / 5}",
         "--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
         "--benchmark_report_aggregates_only=true",
         "--benchmark_filter=EcdsaSign|EcdsaVerify|DecodeCard|X25519$"],
        check=True, capture_output=True, text=True).stdout
    times = {}
    for run in json.loads(out)["benchmarks"]:
        if run.get("aggregate_name") != "median":
            continue
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[run["time_unit"]]
        times[run["run_name"]] = run["cpu_time"] * scale
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--seconds", type=float, default=3)
    args = parser.parse_args()

    openssl = openssl_speed(int(max(1, args.seconds)))
    ours = our_benchmarks(args.binary, args.seconds)
    # The goals are stated against `openssl speed`; BM_OpenSsl_EcdsaVerify runs the same loop
    # inside the benchmark, interleaved with ours, and is shown beside it as a steadier yardstick.
    in_process = ours["BM_OpenSsl_EcdsaVerify"]
    rows = [
        ("P-256 verify, SPKI bytes", ours["BM_EcdsaVerify"], openssl["verify"], 1.3),
        ("P-256 verify, parsed key", ours["BM_EcdsaVerify_ParsedKey"], openssl["verify"], 1.3),
        ("card decode + verify", ours["BM_DecodeCard"], openssl["verify"], 1.4),
        ("P-256 sign (RFC 6979)", ours["BM_EcdsaSign"], openssl["sign"], None),
        ("X25519", ours["BM_X25519"], openssl["x25519"], None),
    ]
    missed = False
    print(f"OpenSSL verify: {openssl['verify']:.1f} us in `openssl speed`, {in_process:.1f} us in process")
    print(f"{'operation':28} {'ours us':>9} {'openssl':>8} {'ratio':>6} {'in-proc':>8}  goal")
    for name, mine, theirs, goal in rows:
        ratio = mine / theirs
        beside = f"{mine / in_process:8.2f}" if "verify" in name else " " * 8
        verdict = "" if goal is None else (f"<= {goal}  " + ("ok" if ratio <= goal else "MISSED"))
        missed |= goal is not None and ratio > goal
        print(f"{name:28} {mine:9.1f} {theirs:8.1f} {ratio:6.2f} {beside}  {verdict}")
    botan_sign = ours["BM_Botan_EcdsaSign"]
    sign_ratio = ours["BM_EcdsaSign"] / botan_sign
    missed |= sign_ratio > 1.0
    print(f"{'P-256 sign vs Botan before':28} {ours['BM_EcdsaSign']:9.1f} {botan_sign:8.1f} {sign_ratio:6.2f} "
          f"{' ' * 8}  <= 1.0  " + ("ok" if sign_ratio <= 1.0 else "MISSED"))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
