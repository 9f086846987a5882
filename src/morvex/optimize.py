"""High-level front door: minimize / maximize on top of the quillmere template."""

__all__ = ["minimize", "maximize", "OptimizeResult"]


class OptimizeResult(dict):
    """Result of :func:`minimize` / :func:`maximize` (attribute access to its keys)."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None


def minimize(func, bounds, **options):
    raise NotImplementedError("morvex.minimize is not implemented yet")


def maximize(func, bounds, **options):
    raise NotImplementedError("morvex.maximize is not implemented yet")
