"""Live progress plot and final trace plot of a run (matplotlib, imported on first use).

Both functions work the same way on a desktop and on a headless machine:

* On a non-interactive backend (Agg, the default without a display, and the
  other file backends) the figures are plain :class:`matplotlib.figure.Figure`
  objects that pyplot does not track, so repeated runs neither pile up figures
  nor block, and nothing is ever shown.
* On an interactive backend the figures are pyplot windows: :func:`sgaplot`
  redraws its window without blocking, :func:`trcplot` ends with
  ``plt.show()``, which blocks at the end of a script as usual.
* A display that cannot be opened never raises: the plot is drawn off-screen
  instead and a warning is logged on the ``morvex.plot`` logger.

Plots are written as PNG files when ``save_dir=`` is given or the environment
variable ``MORVEX_PLOT_DIR`` names a folder (see ``docs/plotting.md``).
"""

from __future__ import annotations

import atexit
import logging
import operator
import os
import re
import time
import warnings
import weakref

import numpy as np

__all__ = ["ProgressHandle", "sgaplot", "trcplot"]

_log = logging.getLogger(__name__)

#: Environment variable naming the folder that plots are written to.
PLOT_DIR_ENV = "MORVEX_PLOT_DIR"

# A live progress plot is written at most this often (seconds) while a run is
# going; the last state is always written (last generation, flag=True, the
# next trcplot call or interpreter exit), so the file on disk ends up current.
_SAVE_INTERVAL = 1.0
# ... and a live window redrawn at most this often (seconds).
_REDRAW_INTERVAL = 0.1

# Families known to carry CJK glyphs, most common first.
_CJK_FAMILIES = (
    "Noto Sans CJK SC", "Noto Sans CJK JP", "Noto Sans CJK TC", "Noto Sans CJK KR",
    "Noto Sans SC", "Noto Serif CJK SC", "Source Han Sans SC", "Source Han Sans CN",
    "Source Han Sans", "WenQuanYi Zen Hei", "WenQuanYi Micro Hei", "SimHei",
    "Microsoft YaHei", "PingFang SC", "Hiragino Sans GB", "Heiti SC", "STHeiti",
    "Songti SC", "SimSun", "Arial Unicode MS", "Droid Sans Fallback",
    "AR PL UMing CN", "AR PL UKai CN",
)
# File names of the same fonts, for fonts installed after matplotlib built its
# font cache (the cache is never refreshed on its own).
_CJK_FILE = re.compile(
    r"(cjk|wqy|wenquanyi|sourcehan|simhei|simsun|msyh|pingfang|hiragino|"
    r"droidsansfallback|uming|ukai|notosans(sc|tc|jp|kr))", re.IGNORECASE)
# matplotlib's complaint about a character the chosen font cannot draw.
_GLYPH_WARNING = r"Glyph \d+ .*missing from"


# --------------------------------------------------------------------------
# argument checks


def _as_matrix(x, name):
    """Return *x* as a new float64 matrix with one column per series."""
    if isinstance(x, (str, bytes)):
        raise TypeError(f"{name} must be a numeric array or nested list, got {type(x).__name__} {x!r}")
    try:
        arr = np.asarray(x)
    except (ValueError, TypeError) as exc:
        raise ValueError(f"{name} must be a rectangular numeric array: {exc}") from None
    if arr.dtype.kind not in "biuf":
        raise TypeError(f"{name} must have a numeric dtype, got {arr.dtype}")
    if arr.ndim == 1:
        arr = arr.reshape(-1, 1)
    elif arr.ndim != 2:
        raise ValueError(f"{name} must be 1- or 2-dimensional, got shape {arr.shape}")
    if arr.shape[1] == 0:
        raise ValueError(f"{name} must have at least one column, got shape {arr.shape}")
    return np.array(arr, dtype=np.float64)


def _check_text(value, name):
    if value is None:
        return ""
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str or None, got {type(value).__name__} {value!r}")
    return value


def _check_flag(flag):
    if isinstance(flag, (bool, np.bool_)):
        return bool(flag)
    if isinstance(flag, (int, np.integer)) and flag in (0, 1):
        return bool(flag)
    raise TypeError(f"flag must be True or False, got {type(flag).__name__} {flag!r}")


def _check_gen(gen, rows):
    """Number of rows shown: rows 0 .. gen, or every row when gen is None."""
    if gen is None:
        return rows
    if isinstance(gen, (bool, np.bool_)):
        raise TypeError(f"gen must be an int or None, got bool {gen!r}")
    try:
        g = operator.index(gen)
    except TypeError:
        raise TypeError(f"gen must be an int or None, got {type(gen).__name__} {gen!r}") from None
    if not 0 <= g < rows:
        raise ValueError(f"gen must be a row of data, in [0, {rows - 1}], got {g}")
    return g + 1


def _check_labels(labels, ncols):
    """Labels as a list of groups (one figure each) that name every column once."""
    if labels is None:
        return [[f"column {j + 1}" for j in range(ncols)]]
    if isinstance(labels, (str, bytes)) or not isinstance(labels, (list, tuple)):
        raise TypeError("labels must be a list of str or a list of lists of str, got "
                        f"{type(labels).__name__} {labels!r}")
    if all(isinstance(item, str) for item in labels):
        groups = [list(labels)]
        where = "labels[{j}]"
    else:
        groups = []
        for i, item in enumerate(labels):
            if isinstance(item, (str, bytes)) or not isinstance(item, (list, tuple)):
                raise TypeError(f"labels[{i}] must be a list of str like the other items, got "
                                f"{type(item).__name__} {item!r}")
            if not item:
                raise ValueError(f"labels[{i}] must name at least one column, got {item!r}")
            groups.append(list(item))
        where = "labels[{i}][{j}]"
    for i, group in enumerate(groups):
        for j, text in enumerate(group):
            if not isinstance(text, str):
                raise TypeError(where.format(i=i, j=j) + f" must be a str, got {type(text).__name__} {text!r}")
    count = sum(len(g) for g in groups)
    if count != ncols:
        raise ValueError(f"labels must name each column of trace once: got {count} labels "
                         f"for {ncols} columns ({labels!r})")
    return groups


def _plot_dir(save_dir):
    """The folder plots are written to, or None."""
    if save_dir is None:
        save_dir = os.environ.get(PLOT_DIR_ENV) or None
        if save_dir is None:
            return None
    elif not isinstance(save_dir, (str, os.PathLike)):
        raise TypeError(f"save_dir must be a str, a path or None, got {type(save_dir).__name__} {save_dir!r}")
    return os.fspath(save_dir)


def _slug(text, default):
    name = re.sub(r"[^\w\-]+", "_", text).strip("_")[:120]
    return name or default


# --------------------------------------------------------------------------
# matplotlib set-up (all lazy, so that importing morvex stays cheap)


def _require_matplotlib(func):
    try:
        import matplotlib  # noqa: F401
    except ImportError as exc:
        raise ImportError(f"morvex.{func} draws with matplotlib, which cannot be imported ({exc}); "
                          "install it with: pip install matplotlib") from exc


_backend_cache = {}
_gui_failed = False


def _interactive_backend():
    """True when figures should be pyplot windows (a GUI or notebook backend)."""
    import matplotlib

    try:
        name = str(matplotlib.get_backend()).lower()
    except Exception:  # a broken backend setting must not stop the run
        return False
    if name not in _backend_cache:
        try:
            from matplotlib.backends import BackendFilter, backend_registry

            files = set(backend_registry.list_builtin(BackendFilter.NON_INTERACTIVE))
        except ImportError:  # matplotlib < 3.9
            from matplotlib import rcsetup

            files = {b.lower() for b in getattr(rcsetup, "non_interactive_bk", ())}
            files |= {"agg", "cairo", "pdf", "pgf", "ps", "svg", "template"}
        _backend_cache[name] = name not in files
    return _backend_cache[name]


def _gui_problem(exc):
    global _gui_failed
    if not _gui_failed:
        _gui_failed = True
        _log.warning("cannot use the plot window (%s: %s); drawing off-screen instead",
                     type(exc).__name__, exc)


def _new_figure(interactive):
    """(figure, managed): a pyplot window when possible, else an untracked Figure."""
    if interactive and not _gui_failed:
        try:
            import matplotlib.pyplot as plt

            fig = plt.figure()
            if _interactive_backend():
                return fig, True
            # pyplot fell back to a file backend (a GUI backend asked for on a
            # headless machine): keep the figure out of pyplot's registry.
            plt.close(fig)
        except Exception as exc:  # no display, missing GUI toolkit, ...
            _gui_problem(exc)
    from matplotlib.figure import Figure

    return Figure(), False


_cjk_family = []  # [] not looked up yet, [None] none found, [name]


def _find_cjk_family():
    if _cjk_family:
        return _cjk_family[0]
    found = None
    try:
        from matplotlib import font_manager

        names = {f.name for f in font_manager.fontManager.ttflist}
        found = next((n for n in _CJK_FAMILIES if n in names), None)
        if found is None:
            for path in sorted(font_manager.findSystemFonts()):
                if _CJK_FILE.search(os.path.basename(path)):
                    before = len(font_manager.fontManager.ttflist)
                    font_manager.fontManager.addfont(path)
                    added = font_manager.fontManager.ttflist[before:]
                    if added:
                        found = added[0].name
                        break
    except Exception as exc:  # a font problem only costs the glyphs
        _log.debug("no CJK font: %s", exc)
        found = None
    _cjk_family.append(found)
    if found is not None:
        # Fonts such as WenQuanYi Zen Hei only come in "medium"; matplotlib
        # would log a weight warning for every new text size.
        logging.getLogger("matplotlib.font_manager").addFilter(_WeightNotice(found))
    return found


class _WeightNotice(logging.Filter):
    """Drops matplotlib's notice that the CJK font has no regular weight."""

    def __init__(self, family):
        super().__init__()
        self.family = family

    def filter(self, record):
        args = record.args if isinstance(record.args, tuple) else ()
        return not (record.msg.startswith("findfont: Failed to find font weight")
                    and len(args) > 1 and args[1] == self.family)


class _TextStyle:
    """Context for drawing text that may hold CJK characters.

    With a CJK font installed, it is added as a fallback family, so Latin text
    keeps the usual font and CJK characters come from the CJK font.  Without
    one, the characters are drawn as boxes and matplotlib's warning about each
    missing glyph is silenced (the template's labels are Chinese, and the
    warning would repeat on every redraw).
    """

    def __init__(self, *texts, fonts=True):
        import matplotlib

        self._rc = None
        self._warnings = warnings.catch_warnings()
        # Fonts matter only while texts are created (an rc_context costs about
        # a millisecond, more than the rest of a progress update).
        needs_cjk = fonts and any(not t.isascii() for t in texts if t)
        if needs_cjk:
            family = _find_cjk_family()
            if family is not None:
                base = list(matplotlib.rcParams["font.family"])
                if matplotlib.__version_info__ >= (3, 6):
                    fams = base + [family]  # per-glyph fallback
                else:
                    fams = [family] + base
                self._rc = matplotlib.rc_context({"font.family": fams})
            else:
                # Also for draws that happen later in a GUI event loop or in
                # the caller's own savefig of a returned figure.
                warnings.filterwarnings("ignore", message=_GLYPH_WARNING, category=UserWarning)

    def __enter__(self):
        self._warnings.__enter__()
        warnings.filterwarnings("ignore", message=_GLYPH_WARNING, category=UserWarning)
        if self._rc is not None:
            self._rc.__enter__()
        return self

    def __exit__(self, *exc):
        if self._rc is not None:
            self._rc.__exit__(*exc)
        self._warnings.__exit__(*exc)
        return False


def _quiet_glyphs():
    w = warnings.catch_warnings()
    w.__enter__()
    warnings.filterwarnings("ignore", message=_GLYPH_WARNING, category=UserWarning)
    return w


def _write_png(fig, directory, name):
    """Write *fig* as directory/name.png; a failure is logged, never raised."""
    path = os.path.join(directory, name + ".png")
    w = _quiet_glyphs()
    try:
        os.makedirs(directory, exist_ok=True)
        fig.savefig(path, format="png")
        return path
    except Exception as exc:
        _log.warning("cannot write plot %s: %s: %s", path, type(exc).__name__, exc)
        return None
    finally:
        w.__exit__(None, None, None)


# --------------------------------------------------------------------------
# sgaplot


class ProgressHandle:
    """The plot handle of :func:`sgaplot`: pass it back to the next call.

    Attributes
    ----------
    figure : matplotlib.figure.Figure
        The figure of the progress plot; ``figure.savefig(...)`` saves it.
    axes : matplotlib.axes.Axes
        The axes the progress is drawn in.
    path : str or None
        The PNG file the plot is written to, if saving is on.
    """

    __slots__ = ("figure", "axes", "path", "_managed", "_lines", "_note", "_title", "_rows",
                 "_shown", "_drawn_at", "_saved_at", "_pending", "__weakref__")

    def __init__(self, figure, axes, managed=False):
        self.figure = figure
        self.axes = axes
        self.path = None
        self._managed = managed
        self._lines = []
        self._note = None
        self._title = None
        self._rows = None
        self._shown = False
        self._drawn_at = None
        self._saved_at = None
        self._pending = None  # (directory, name) of an unwritten update

    def __repr__(self):
        return f"<ProgressHandle title={self._title!r} path={self.path!r}>"

    def _save(self, directory, name):
        path = _write_png(self.figure, directory, name)
        self._saved_at = time.monotonic()
        self._pending = None
        _pending_saves.discard(self)
        if path is not None:
            self.path = path


_pending_saves = weakref.WeakSet()
_stale_windows = weakref.WeakSet()
_atexit_registered = False


def _flush_pending():
    for h in list(_pending_saves):
        if h._pending is not None:
            h._save(*h._pending)


def _flush_windows():
    for h in list(_stale_windows):
        _stale_windows.discard(h)
        try:
            h.figure.canvas.draw_idle()
        except Exception as exc:
            _gui_problem(exc)


def _defer_save(h, directory, name):
    global _atexit_registered
    h._pending = (directory, name)
    _pending_saves.add(h)
    if not _atexit_registered:
        _atexit_registered = True
        atexit.register(_flush_pending)


def _draw_progress(h, values, stop, rows, title):
    ax = h.axes
    ncols = values.shape[1]
    x = np.arange(1, stop + 1, dtype=np.float64)
    if len(h._lines) != ncols:
        for line in h._lines:
            line.remove()
        h._lines = [ax.plot([], [], "-", linewidth=1.5)[0] for _ in range(ncols)]
        ax.set_xlabel("generation")
        ax.set_ylabel("objective value")
        ax.grid(True, alpha=0.3)
        h._note = ax.text(0.98, 0.97, "", transform=ax.transAxes, ha="right", va="top",
                          bbox={"boxstyle": "round", "facecolor": "white", "alpha": 0.7,
                                "edgecolor": "0.8"})
    latest = None
    for j, line in enumerate(h._lines):
        y = values[:stop, j]
        keep = np.isfinite(y)
        line.set_data(x[keep], y[keep])
        line.set_marker("o" if keep.sum() <= 50 else "None")
        line.set_markersize(3)
        if j == 0 and keep.any():
            k = int(np.flatnonzero(keep)[-1])
            latest = (k + 1, y[k])
    if title != h._title:
        ax.set_title(title)
        h._title = title
    h._note.set_text("" if latest is None else f"generation {latest[0]}: {latest[1]:.6g}")
    if h._rows != rows:
        h._rows = rows
        ax.set_xlim(0.5, max(rows, 1) + 0.5)
    ax.relim()
    ax.autoscale_view(scalex=False)


def _refresh_window(h, block, final=False):
    """Show the new state in the window without blocking (unless *block*).

    A redraw costs tens of milliseconds on a GUI canvas, more than a
    generation usually takes, so the window is redrawn at most every
    _REDRAW_INTERVAL seconds (and always for the final state); in between
    only its pending events are handled, which keeps it responsive.
    """
    try:
        import matplotlib.pyplot as plt

        if not plt.fignum_exists(h.figure.number):
            return  # the user closed the window: keep drawing off-screen
        if not h._shown:
            h._shown = True
            h.figure.show()
        now = time.monotonic()
        if final or block or h._drawn_at is None or now - h._drawn_at >= _REDRAW_INTERVAL:
            h.figure.canvas.draw()
            h._drawn_at = time.monotonic()
            _stale_windows.discard(h)
        else:
            _stale_windows.add(h)  # drawn by the next redraw or before trcplot shows
        h.figure.canvas.flush_events()
        if block:
            plt.show()
    except Exception as exc:
        _gui_problem(exc)


def sgaplot(data, title, flag=False, handle=None, gen=None, *, save_dir=None):
    """Redraw the live progress plot of one subpopulation.

    Plots, against the generation (counted from 1), the best objective value of
    every generation so far. Called after each recorded generation with the
    handle that the previous call returned, it updates the same figure.

    Parameters
    ----------
    data : array_like, shape (G,) or (G, k)
        One row per generation of the run, e.g. ``pop_trace[:, [1]]``; rows not
        recorded yet hold NaN. Non-finite entries are skipped. Each of the *k*
        columns is drawn as a line (the template passes one).
    title : str or None
        Title of the plot (Chinese text works, see Notes).
    flag : bool, default False
        False updates the plot without blocking. True marks the last call: the
        plot is written out if saving is on, and on an interactive backend the
        windows are shown with ``plt.show()``, which blocks until closed.
    handle : ProgressHandle, matplotlib Axes or None
        None starts a new figure; the result of the previous call continues its
        plot; an Axes draws into that Axes (the call returns a handle for it).
    gen : int or None
        The row just recorded: rows ``0 .. gen`` are shown. None shows all rows.
    save_dir : str or os.PathLike, optional
        Folder to write the plot to as ``sgaplot_<title>.png``. When omitted,
        the environment variable ``MORVEX_PLOT_DIR`` is used if set.

    Returns
    -------
    ProgressHandle
        Holds ``figure`` and ``axes``; pass it as *handle* to the next call.

    Raises
    ------
    TypeError
        *data* not numeric, *title* not a str, *flag* not a bool, *gen* not an
        int, *handle* of another kind, *save_dir* not a path.
    ValueError
        *data* not 1- or 2-D or without columns, *gen* outside the rows.

    Notes
    -----
    Never blocks (unless *flag* is True on an interactive backend) and never
    fails for lack of a display. On a non-interactive backend such as Agg the
    figure is not tracked by pyplot and no window is drawn. While saving is on,
    the file is rewritten at most once a second during a run and always for the
    last generation, for ``flag=True`` and before :func:`trcplot` draws. A font
    with CJK glyphs is used for the texts when one is installed.

    Examples
    --------
    >>> import numpy as np, morvex as ga
    >>> trace = np.full((50, 1), np.nan)
    >>> ax = None
    >>> for gen in range(50):
    ...     trace[gen, 0] = 1.0 / (gen + 1)
    ...     ax = ga.sgaplot(trace, "subpopulation 1", False, ax, gen)
    >>> ax.figure.savefig("progress.png")  # doctest: +SKIP
    """
    values = _as_matrix(data, "data")
    title = _check_text(title, "title")
    flag = _check_flag(flag)
    _require_matplotlib("sgaplot")
    rows = values.shape[0]
    stop = _check_gen(gen, rows)
    directory = _plot_dir(save_dir)
    if not (handle is None or isinstance(handle, ProgressHandle)):
        from matplotlib.axes import Axes

        if not isinstance(handle, Axes):
            raise TypeError("handle must be None, the result of the previous sgaplot call or a "
                            f"matplotlib Axes, got {type(handle).__name__} {handle!r}")
        # a pyplot window of the caller's is refreshed like one of ours
        managed = (getattr(handle.figure.canvas, "manager", None) is not None
                   and _interactive_backend())
        handle = ProgressHandle(handle.figure, handle, managed=managed)

    new_texts = (handle is None or title != handle._title
                 or len(handle._lines) != values.shape[1])
    with _TextStyle(title, fonts=new_texts):
        if handle is None:
            fig, managed = _new_figure(_interactive_backend())
            handle = ProgressHandle(fig, fig.add_subplot(1, 1, 1), managed)
        _draw_progress(handle, values, stop, rows, title)
        if handle._managed:
            _refresh_window(handle, block=False, final=flag or stop >= rows)
        if directory is not None:
            name = "sgaplot_" + _slug(title, "progress")
            now = time.monotonic()
            due = (flag or stop >= rows or handle._saved_at is None
                   or now - handle._saved_at >= _SAVE_INTERVAL
                   or (handle.path is not None
                       and os.path.dirname(handle.path) != directory))
            if due:
                handle._save(directory, name)
            else:
                _defer_save(handle, directory, name)
    if flag and handle._managed:
        _refresh_window(handle, block=True)
    return handle


# --------------------------------------------------------------------------
# trcplot


def trcplot(trace, labels, titles=None, *, xlabel="generation", ylabel="objective value",
            save_dir=None, show=None, log=False):
    """Plot the columns of a run's trace against the generation.

    Parameters
    ----------
    trace : array_like, shape (G,) or (G, k)
        One row per generation (counted from 1 on the axis), one column per
        series, e.g. the template's ``pop_trace``. Non-finite entries (the
        generations never recorded) are skipped.
    labels : list of str, list of lists of str, or None
        Series names in column order. A list of lists makes one figure per
        inner list, holding the next ``len(inner)`` columns; a flat list puts
        every column in one figure. Every column is named exactly once. None
        labels the columns "column 1", "column 2", ... in one figure.
    titles : list of str, optional
        One title per figure.
    xlabel, ylabel : str
        Axis labels of every figure.
    save_dir : str or os.PathLike, optional
        Folder to write the figures to as ``trcplot_1.png``, ``trcplot_2.png``,
        ... (overwriting earlier ones). When omitted, the environment variable
        ``MORVEX_PLOT_DIR`` is used if set.
    show : bool or None
        None (default) shows the windows on an interactive backend with
        ``plt.show()``, which blocks at the end of a script until they are
        closed; False never shows; on a non-interactive backend nothing is
        shown either way.
    log : bool, default False
        A logarithmic value axis (symmetric-logarithmic when a plotted value is
        zero or negative), for runs whose values shrink by orders of magnitude.

    Returns
    -------
    list of matplotlib.figure.Figure
        One per group of labels; save one with ``fig.savefig(path)``.

    Raises
    ------
    TypeError
        *trace* not numeric, a label or title not a str, *save_dir* not a path.
    ValueError
        *trace* not 1- or 2-D, labels not naming each column exactly once,
        a number of titles other than the number of figures.

    Notes
    -----
    Before drawing, progress plots of :func:`sgaplot` with unwritten updates
    are written out and their windows brought up to date. Display problems never raise (they are logged on the
    ``morvex.plot`` logger); a failed PNG write is logged the same way.

    Examples
    --------
    >>> import numpy as np, morvex as ga
    >>> trace = np.column_stack([np.linspace(5, 1, 30), np.linspace(3, 0.5, 30)])
    >>> figs = ga.trcplot(trace, [["mean", "best"]], show=False)
    >>> len(figs)
    1
    """
    values = _as_matrix(trace, "trace")
    groups = _check_labels(labels, values.shape[1])
    if titles is not None:
        if isinstance(titles, str) or not isinstance(titles, (list, tuple)):
            raise TypeError(f"titles must be a list of str or None, got {type(titles).__name__} {titles!r}")
        if len(titles) != len(groups):
            raise ValueError(f"titles must hold one title per figure ({len(groups)}), got {len(titles)}")
        titles = [_check_text(t, f"titles[{i}]") for i, t in enumerate(titles)]
    xlabel = _check_text(xlabel, "xlabel")
    ylabel = _check_text(ylabel, "ylabel")
    if show is not None and not isinstance(show, (bool, np.bool_)):
        raise TypeError(f"show must be True, False or None, got {type(show).__name__} {show!r}")
    if not isinstance(log, (bool, np.bool_)):
        raise TypeError(f"log must be True or False, got {type(log).__name__} {log!r}")
    directory = _plot_dir(save_dir)
    _require_matplotlib("trcplot")

    _flush_pending()
    _flush_windows()
    interactive = _interactive_backend()
    texts = [t for g in groups for t in g] + list(titles or []) + [xlabel, ylabel]
    x = np.arange(1, values.shape[0] + 1, dtype=np.float64)
    figures = []
    managed_any = False
    with _TextStyle(*texts):
        col = 0
        for i, group in enumerate(groups):
            fig, managed = _new_figure(interactive)
            managed_any |= managed
            ax = fig.add_subplot(1, 1, 1)
            for text in group:
                y = values[:, col]
                keep = np.isfinite(y)
                ax.plot(x[keep], y[keep], "-o" if keep.sum() <= 50 else "-",
                        markersize=3, linewidth=1.5, label=text)
                col += 1
            if values.shape[0]:
                ax.set_xlim(0.5, values.shape[0] + 0.5)
            ax.set_xlabel(xlabel)
            ax.set_ylabel(ylabel)
            if log:
                shown = values[:, col - len(group):col]
                shown = shown[np.isfinite(shown)]
                if shown.size and (shown > 0).all():
                    ax.set_yscale("log")
                else:
                    small = np.abs(shown[shown != 0])
                    ax.set_yscale("symlog", linthresh=float(small.min()) if small.size else 1.0)
            ax.grid(True, alpha=0.3)
            ax.legend(loc="best")
            if titles is not None and titles[i]:
                ax.set_title(titles[i])
            figures.append(fig)
            if directory is not None:
                _write_png(fig, directory, f"trcplot_{i + 1}")
        if managed_any and show is not False:
            try:
                import matplotlib.pyplot as plt

                plt.show()
            except Exception as exc:
                _gui_problem(exc)
    return figures
