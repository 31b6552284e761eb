"""viduvurar: an embedded, encrypted, transactional database engine."""

from ._core import *  # noqa: F401,F403
from ._core import __all__, __version__  # noqa: F401
