"""The generated text corpus of the text-search benchmarks (fixed seed).

`vocabulary()` is 20,000 made-up lower-case words of one to three syllables,
the last closed by k, x, z, p or g (so that none is an English stop word and
every engine's tokenizer keeps them all), ordered
by Zipf rank: word r is drawn with probability proportional to 1/(r+1).
`documents(count)` draws `count` documents of 90 to 150 words (about 120) from
it. The same arguments give the same texts on every run and machine.

`term(rank)` names the word of a rank, so a workload can mix a common word
(rank 0-10) with a rare one (rank in the thousands).
"""

from __future__ import annotations

import itertools
import random
from functools import lru_cache

VOCABULARY = 20_000
SEED = 3231

_ONSETS = ["b", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v", "z", "br", "dr", "gr", "kl", "st"]
_VOWELS = ["a", "e", "i", "o", "u", "ai", "ou"]
_CODAS = ["", "", "n", "r", "l", "s", "m", "k"]
_FINALS = ["k", "x", "z", "p", "g"]


@lru_cache(maxsize=None)
def vocabulary(size: int = VOCABULARY, seed: int = SEED) -> tuple[str, ...]:
    """`size` distinct words, most frequent first."""
    syllables = [o + v + c for o, v, c in itertools.product(_ONSETS, _VOWELS, _CODAS)]
    last = [o + v + c for o, v, c in itertools.product(_ONSETS, _VOWELS, _FINALS)]
    rnd = random.Random(seed)
    seen: set[str] = set()
    words: list[str] = []
    while len(words) < size:
        w = "".join(rnd.choice(syllables) for _ in range(rnd.randint(0, 2))) + rnd.choice(last)
        if w not in seen:
            seen.add(w)
            words.append(w)
    return tuple(words)


def term(rank: int) -> str:
    return vocabulary()[rank]


def documents(count: int, seed: int = SEED, words: tuple[str, ...] | None = None) -> list[str]:
    """`count` documents of 90-150 words drawn by Zipf rank from the vocabulary."""
    vocab = words or vocabulary()
    cum = list(itertools.accumulate(1.0 / (r + 1) for r in range(len(vocab))))
    rnd = random.Random(seed + 1)
    return [" ".join(rnd.choices(vocab, cum_weights=cum, k=rnd.randint(90, 150))) for _ in range(count)]
