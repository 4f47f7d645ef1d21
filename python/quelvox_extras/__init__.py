"""Native core of the Quelvox extras plug-in."""

from .extension import BroadbandPulse, __version__

__all__ = ["BroadbandPulse", "__version__"]
