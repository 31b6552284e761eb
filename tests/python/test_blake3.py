"""The engine's BLAKE3 (page digests, overflow payload digests, key
derivation) against the independent `blake3` package, over random inputs in
all three modes, including lengths around block (64), chunk (1024) and
multi-chunk boundaries, and extended outputs."""

import random
import subprocess

import blake3


def lengths():
    edges = [0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3072, 4096, 8191, 8192, 8193, 16385, 31744, 65537]
    rng = random.Random(7)
    return edges + [rng.randrange(0, 200_000) for _ in range(60)]


def test_matches_the_independent_package(blake3_tool):
    rng = random.Random(11)
    requests, expected = [], []
    for n in lengths():
        data = rng.randbytes(n)
        out_len = rng.choice([32, 32, 1, 64, 131, 1000])
        key = rng.randbytes(32)
        context = "viduvurar test %d context" % rng.randrange(1 << 30)
        data_hex = data.hex() or "-"
        requests.append(f"hash - {data_hex} {out_len}")
        expected.append(blake3.blake3(data).hexdigest(out_len))
        requests.append(f"keyed {key.hex()} {data_hex} {out_len}")
        expected.append(blake3.blake3(data, key=key).hexdigest(out_len))
        requests.append(f"derive {context.encode().hex()} {data_hex} {out_len}")
        expected.append(blake3.blake3(data, derive_key_context=context).hexdigest(out_len))
    run = subprocess.run([str(blake3_tool)], input="\n".join(requests) + "\n", capture_output=True, text=True,
                         check=False)
    assert run.returncode == 0, run.stderr
    got = run.stdout.split()
    assert len(got) == len(expected)
    for request, g, e in zip(requests, got, expected):
        assert g == e, request[:80]


def test_tool_refuses_malformed_requests(blake3_tool):
    # Each line alone must make the tool exit with 2 and print nothing.
    for line in [
        "hash - 0g 32",  # not a hex digit
        "hash - abc 32",  # odd number of digits
        "hash - a 32",
        "keyed 00ff - 32",  # a key that is not 32 bytes
        "mac - 00 32",  # no such mode
        "hash - 00",  # no output length
    ]:
        run = subprocess.run([str(blake3_tool)], input=line + "\n", capture_output=True, text=True, check=False)
        assert (run.returncode, run.stdout) == (2, ""), line
    # Upper- and lower-case digits read the same bytes.
    run = subprocess.run(
        [str(blake3_tool)], input="hash - ABcd 32\nhash - abCD 32\n", capture_output=True, text=True, check=False
    )
    assert run.returncode == 0
    first, second = run.stdout.split()
    assert first == second == blake3.blake3(bytes([0xAB, 0xCD])).hexdigest(32)
