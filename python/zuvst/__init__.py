"""zuvst: VST 2 effect plug-ins from Python and numpy, each in a server process of its own, so that a
plug-in that crashes raises an exception and one that hangs is stopped at its time limit, never taking the
interpreter down.

    import zuvst
    plugin = zuvst.load("/usr/lib/vst/MVerb-vst.so")
    plugin.parameters["Mix"] = 0.3
    wet = plugin(audio, 48000)          # audio: a numpy array, (channels, frames) or (frames, channels)

See ``help(zuvst.load)``, ``help(zuvst.Plugin)``, ``help(zuvst.probe)``, ``help(zuvst.scan)`` and
``help(zuvst.process_files)``, ``help(zuvst.Chain)``; audio files: ``help(zuvst.read)``, ``help(zuvst.write)``,
``help(zuvst.stream)``, ``help(zuvst.resample)``.
"""

from ._errors import PluginCrashed, PluginError, PluginTimeout
from ._plugin import Chain, Parameter, Parameters, Plugin, load, probe
from ._batch import process_files, scan
from ._files import Stream, read, resample, stream, write

__version__ = "0.1.0"
__all__ = [
    "load", "probe", "scan", "process_files", "Plugin", "Chain", "Parameters", "Parameter",
    "PluginError", "PluginCrashed", "PluginTimeout",
    "read", "write", "stream", "Stream", "resample",
]
