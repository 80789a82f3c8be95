"""Number theory on Python integers for building transform-friendly moduli."""

from __future__ import annotations

# These bases make Miller-Rabin exact for every n below 3.3 * 10^24.
_WITNESSES = (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37)


def is_prime(n: int) -> bool:
    """Deterministic Miller-Rabin primality test (exact well beyond 64 bits)."""
    if n < 2:
        return False
    for p in _WITNESSES:
        if n % p == 0:
            return n == p
    d, r = n - 1, 0
    while d % 2 == 0:
        d //= 2
        r += 1
    for a in _WITNESSES:
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(r - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def ntt_primes(count: int, bits: int, two_n: int, below: int | None = None) -> list[int]:
    """The `count` largest primes q = 1 (mod two_n) below `below` (default
    2^bits), in descending order."""
    limit = (1 << bits) if below is None else below
    q = (limit - 2) // two_n * two_n + 1
    primes: list[int] = []
    while len(primes) < count:
        if q < 2:
            raise ValueError(
                f"fewer than {count} primes = 1 mod {two_n} below {limit}"
            )
        if is_prime(q):
            primes.append(q)
        q -= two_n
    return primes


def mod_inverse(a: int, q: int) -> int:
    """a^-1 mod q; ValueError when a is not invertible."""
    return pow(a, -1, q)


def bit_reverse(i: int, logn: int) -> int:
    """i with its lowest `logn` bits in reverse order."""
    result = 0
    for _ in range(logn):
        result = (result << 1) | (i & 1)
        i >>= 1
    return result


def powers(base: int, count: int, q: int) -> list[int]:
    """[base^0, base^1, ..., base^(count-1)] mod q."""
    out = [0] * count
    x = 1 % q
    for k in range(count):
        out[k] = x
        x = x * base % q
    return out


def primitive_root_2n(q: int, two_n: int) -> int:
    """The smallest primitive two_n-th root of unity modulo the prime q
    (two_n a power of two dividing q - 1)."""
    if two_n < 1 or two_n & (two_n - 1):
        raise ValueError(f"{two_n} is not a power of two")
    if (q - 1) % two_n:
        raise ValueError(f"{two_n} does not divide {q} - 1")
    if two_n == 1:
        return 1
    half = two_n // 2
    for x in range(2, q):
        w = pow(x, (q - 1) // two_n, q)
        # For a power-of-two order, order(w) = two_n exactly when w^(two_n/2) = -1.
        if pow(w, half, q) == q - 1:
            # The primitive roots are the odd powers of any one of them.
            return min(p * w % q for p in powers(w * w % q, half, q))
    raise ValueError(f"no primitive {two_n}-th root of unity modulo {q}")


def bit_reversed_powers(root: int, q: int, n: int) -> list[int]:
    """Entry i is root^(bit_reverse(i, log2 n)) mod q: the twiddle order of
    the in-place negacyclic transforms."""
    logn = n.bit_length() - 1
    table = powers(root, n, q)
    return [table[bit_reverse(i, logn)] for i in range(n)]
