"""End-to-end timings of the four module calls (median of many runs after a
warm-up, in one process), and generate_key per key type with its peak memory.

Usage: build/run_python bench/bench_module.py [--quick] [--out FILE]
"""

from __future__ import annotations

import argparse
import os
import random
import resource
import statistics
import subprocess
import sys
import time
from typing import Callable

import cpp_sdk
from cpp_sdk_tools import ClientBlockBuilder, build_context, parameter_set, query_bytes, to_holder_bytes

SIZES = [(4096, 2), (8192, 2), (8192, 3), (8192, 4), (16384, 3), (16384, 4)]
ROTATIONS = 12  # slot permutations of the key benchmarks (plus conjugation)


def median_ms(call: Callable[[], object], runs: int) -> float:
    call()
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        samples.append(time.perf_counter() - start)
    return 1000 * statistics.median(samples)


def quiet_stdout() -> int:
    # The module prints a trace line per encryption; keep the table readable.
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)
    return saved


def restore_stdout(saved: int) -> None:
    sys.stdout.flush()
    os.dup2(saved, 1)
    os.close(saved)


def params(n: int, moduli: int, rotations: int = ROTATIONS):  # type: ignore[no-untyped-def]
    return parameter_set(n, (50,) * moduli, t=65537, pt_scale=2**40, err_std=3, rotations=rotations)


def time_calls(n: int, moduli: int, is_ckks: bool, runs: int) -> dict[str, float]:
    ctx = build_context(params(n, moduli, rotations=1), is_ckks).serialized
    (shat, s), _ = cpp_sdk.generate_key(query_bytes([]), ctx)
    slots = n // 2 if is_ckks else n
    rng = random.Random(1)
    values = [rng.uniform(-1, 1) for _ in range(slots)] if is_ckks else [rng.randint(-100, 100) for _ in range(slots)]
    pt = to_holder_bytes(values)
    ct = cpp_sdk.enc(ctx, shat, pt, False, None)
    block = ClientBlockBuilder().const_mul([2.0] if is_ckks else [2]).relu().build()
    return {
        "enc": median_ms(lambda: cpp_sdk.enc(ctx, shat, pt, False, None), runs),
        "dec": median_ms(lambda: cpp_sdk.dec(ctx, s, ct), runs),
        "block": median_ms(lambda: cpp_sdk.apply_client_block(block, ctx, pt), runs),
    }


def keygen_child(n: int, moduli: int, is_ckks: bool, key_type: int) -> None:
    ctx = build_context(params(n, moduli), is_ckks).serialized
    query = query_bytes([key_type])
    saved = quiet_stdout()
    cpp_sdk.generate_key(query_bytes([]), ctx)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    _, aux = cpp_sdk.generate_key(query, ctx)
    cold = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    # Later calls reuse the heap the first one grew.
    warm = min(timed(lambda: cpp_sdk.generate_key(query, ctx)) for _ in range(5))
    restore_stdout(saved)
    print(f"{1000 * cold:.1f} {1000 * warm:.1f} {len(aux)} {peak}")


def timed(call: Callable[[], object]) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def time_keygen(n: int, moduli: int, is_ckks: bool, key_type: int) -> tuple[float, float, int, int]:
    out = subprocess.run([sys.executable, __file__, "--keygen-child", str(n), str(moduli),
                          str(int(is_ckks)), str(key_type)], capture_output=True, text=True)
    if out.returncode:
        raise RuntimeError(out.stderr.strip().splitlines()[-1])
    cold, warm, size, peak_kib = out.stdout.split()
    return float(cold), float(warm), int(size), int(peak_kib)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer runs and sizes")
    parser.add_argument("--out", help="also write the tables to this file")
    parser.add_argument("--keygen-child", nargs=4, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.keygen_child:
        n, moduli, is_ckks, key_type = args.keygen_child
        keygen_child(n, moduli, bool(is_ckks), key_type)
        return

    runs = 20 if args.quick else 200
    sizes = [(8192, 3)] if args.quick else SIZES
    lines = ["| n | L | scheme | enc ms | dec ms | client block ms |", "|---|---|---|---|---|---|"]
    saved = quiet_stdout()
    rows = []
    for n, moduli in sizes:
        for is_ckks in (True, False):
            t = time_calls(n, moduli, is_ckks, runs)
            rows.append(f"| {n} | {moduli} | {'CKKS' if is_ckks else 'RBGV'} | {t['enc']:.3f} | "
                        f"{t['dec']:.3f} | {t['block']:.3f} |")
    restore_stdout(saved)
    lines += rows
    lines += ["", f"generate_key at n = 8192, L = 3, {ROTATIONS + 1} slot permutations "
              "(one key type per call, separate process):", "",
              "| scheme | key type | first call ms | later calls ms (best of 5) | key bytes | "
              "peak RSS growth of the first call MiB |", "|---|---|---|---|---|---|"]
    for is_ckks in (True, False):
        for key_type, name in [(0, "base"), (2, "identity"), (3, "square")]:
            cold, warm, size, peak = time_keygen(8192, 3, is_ckks, key_type)
            lines.append(f"| {'CKKS' if is_ckks else 'RBGV'} | {name} | {cold:.1f} | {warm:.1f} | {size} | "
                         f"{peak / 1024:.1f} |")
    text = "\n".join(lines)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
