"""Stand-in for the host package, for tests and examples."""
