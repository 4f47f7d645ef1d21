"""Example job: imports the extension and reports what it offers."""

import quelvox_extras.extension as ext


def main() -> None:
    print(f"quelvox_extras.extension {ext.__version__}")
    print("features:", ", ".join(sorted(ext._features())))


if __name__ == "__main__":
    main()
