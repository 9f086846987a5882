import pytest

from fakega import FakeGA, Log, template_args


@pytest.fixture(scope="session")
def qm():
    """The extension module ``quillmere``."""
    import quillmere
    return quillmere


@pytest.fixture
def namespace(qm):
    """The module namespace, restored afterwards with its entries in their original order."""
    ns = vars(qm)
    saved = dict(ns)
    yield ns
    ns.clear()
    ns.update(saved)


@pytest.fixture
def log():
    return Log()


@pytest.fixture
def fake(namespace, log):
    """A recording fake operator library bound as the template's ``ga``."""
    ga = FakeGA(log)
    namespace["ga"] = ga
    return ga


@pytest.fixture
def run(qm, fake, log):
    """``run(**arguments)`` calls the template with the positional arguments of ``template_args``."""

    def call(objective=None, **given):
        return qm.quillmere(*template_args(log, objective, **given).values())

    return call
