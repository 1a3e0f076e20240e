"""Where the export's writer hands each crop it wrote to the audit
(--audit): in the process that cut it, from the pixels already in memory.
Off (nothing started) unless the export asked for the audit; this module
imports nothing, as every export, under 2.7 as well, loads it."""

_embedder = None


def start(spec):
    """Loads the audit's model in this process (a worker, or the program
    with one job), once; `spec` is what audit.ready gave the options."""
    global _embedder
    if _embedder is None:
        from mirelkast_export.audit import Embedder
        _embedder = Embedder(spec)


def written(path, image):
    """A crop written to `path` whole, from `image`."""
    if _embedder is not None:
        _embedder.add(path, image)


def finish():
    """The process cuts no more: the crops it holds are embedded."""
    if _embedder is not None:
        _embedder.finish()
