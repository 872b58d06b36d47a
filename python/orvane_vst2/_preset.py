"""Preset files for a Plugin: the standard .fxp (one program) and .fxb (a bank) files, and the
worker's JSON state documents, told apart by their content."""

import json
import os
from typing import List, Optional

from . import _native

_PRESET_MAGIC = b"CcnK"


def _format_of(path: str, format: Optional[str]) -> str:
    if format is not None:
        if format not in ("fxp", "fxb", "json"):
            raise ValueError(f"format must be fxp, fxb or json, not {format!r}")
        return format
    extension = os.path.splitext(path)[1].lower()
    return {".fxp": "fxp", ".fxb": "fxb"}.get(extension, "json")


def load_preset(plugin, path, *, ignore_id: bool = False) -> List:
    """Loads a preset file (.fxp, .fxb) or a state document into the plug-in and returns its
    parameters then. A preset saved for another unique ID is refused (ValueError naming both
    IDs) unless ``ignore_id``."""
    path = os.fspath(path)
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(_PRESET_MAGIC):
        return plugin.load_state(json.loads(data))
    description = plugin._native.description_json()
    current = 0
    if plugin.description.get("programs", 0) > 0:
        # A program goes into the plug-in's current program.
        current = plugin.save_state().get("program") or 0
    parameters: List = []
    try:
        documents = _native.preset_documents(data, description, current, ignore_id)
    except ValueError as error:
        raise ValueError(f"{path}: {error}") from None
    for document in documents:
        parameters = plugin.load_state(document)
    return parameters


def save_preset(plugin, path, format: Optional[str] = None) -> None:
    """Saves the plug-in's state as ``format`` "fxp", "fxb" or "json" (default: from the
    extension, else JSON); a preset's program is named after the file."""
    path = os.fspath(path)
    kind = _format_of(path, format)
    document = plugin.save_state()
    if kind == "json":
        data = (json.dumps(document) + "\n").encode()
    else:
        name = os.path.splitext(os.path.basename(path))[0]
        data = _native.preset_file(json.dumps(document), plugin._native.description_json(), kind, name)
    with open(path, "wb") as f:
        f.write(data)
