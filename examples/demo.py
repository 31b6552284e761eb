"""A tour of viduvurar: what the module offers today."""

import viduvurar


def main() -> None:
    print(f"viduvurar {viduvurar.__version__}")
    print("exported names:", ", ".join(viduvurar.__all__))
    errors = [n for n in viduvurar.__all__ if n.endswith("Error")]
    for name in errors:
        cls = getattr(viduvurar, name)
        print(f"  {cls.__module__}.{cls.__name__}: {cls.__doc__}")


if __name__ == "__main__":
    main()
