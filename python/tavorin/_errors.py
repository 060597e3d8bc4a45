"""The exceptions tavorin raises: one class per kind of failure of the
catalogue, under one base class. The message is the library's own."""


class Error(Exception):
    """Base of every exception tavorin raises. ``kind`` names the kind of
    failure in the library's words ("usage", "not found", "conflict", "busy",
    "damaged", "extraction failed", "i/o")."""

    kind = "error"

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


class UsageError(Error, ValueError):
    """The request itself is wrong: an array that is not an 8-bit image (or
    an image without keypoints, to learn), a bad name, reference, parameter
    value or argument, a closed catalogue."""

    kind = "usage"


class NotFoundError(Error, LookupError):
    """No such object or model in the catalogue, or an image that was not
    learned into the object (forget_view)."""

    kind = "not found"


class MissingFileError(NotFoundError, FileNotFoundError):
    """A file that does not exist: an image, a catalogue opened with
    ``create=False``, a text database to import. Also a FileNotFoundError,
    with ``filename`` set."""


class ConflictError(Error):
    """A name already taken, an image the catalogue already knows (learn and
    add_model without ``allow_duplicate``), an import into a catalogue that
    is not empty."""

    kind = "conflict"


class DatabaseError(Error):
    """The catalogue file cannot be used: busy (BusyError) or damaged
    (DamagedError). The file is left as it was."""


class BusyError(DatabaseError):
    """Another writer (another process, or another Catalogue on the same
    file) held the catalogue longer than the busy timeout."""

    kind = "busy"


class DamagedError(DatabaseError):
    """The catalogue file, or a text database to import, is damaged or not
    one of ours (a text database opened as a catalogue, an empty or foreign
    file). Nothing was changed."""

    kind = "damaged"


class ExtractionError(Error):
    """Keypoint extraction failed on an image (out of memory for it)."""

    kind = "extraction failed"


class FileError(Error, OSError):
    """The file system or the memory failed, or an image file could not be
    read or decoded; ``filename`` names the file when one is concerned."""

    kind = "i/o"
