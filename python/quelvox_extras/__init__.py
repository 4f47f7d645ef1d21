"""Native core of the Quelvox extras plug-in."""

from .extension import __version__

__all__ = ["__version__"]
