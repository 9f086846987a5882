// generator.cpp: the NumPy generator a call draws from (see generator.h).
#include "generator.h"

#include "errors.h"
#include "numpy_api.h"

namespace morvex {

namespace {

PyObject *generator_type = nullptr;  // numpy.random.Generator
// Replaced and read with the interpreter lock held; a call copies it before letting go of that lock.
// Never destroyed: its references would otherwise be dropped after the interpreter has finalised.
SourceRef &library = *new SourceRef();

SourceRef make_source(nb::handle generator) {
    if (!generator_type) throw std::runtime_error("morvex: the generator type is not initialised");
    const int is_gen = PyObject_IsInstance(generator.ptr(), generator_type);
    if (is_gen < 0) throw nb::python_error();
    if (!is_gen) type_error("rng must be a numpy.random.Generator or None, got %s", describe(generator).c_str());
    auto src = std::make_shared<Source>();
    src->generator = nb::borrow(generator);
    src->bit_generator = generator.attr("bit_generator");
    nb::object capsule = src->bit_generator.attr("capsule");
    nb::object lock = src->bit_generator.attr("lock");
    src->acquire = lock.attr("acquire");
    src->release = lock.attr("release");
    src->bitgen = PyCapsule_GetPointer(capsule.ptr(), "BitGenerator");
    if (!src->bitgen) throw nb::python_error();
    return src;
}

}  // namespace

void init_generators() {
    nb::module_ random = nb::module_::import_("numpy.random");
    generator_type = nb::object(random.attr("Generator")).release().ptr();
    nb::object bitgen = random.attr("PCG64")();
    set_library_generator(random.attr("Generator")(bitgen));
}

SourceRef source_of(nb::handle rng) {
    if (rng.is_none()) return library;
    return make_source(rng);
}

Rng keyed(const Source &src) {
    // acquire() waits without the interpreter lock, so that a thread drawing from the same generator
    // inside NumPy (which holds this lock and may let go of the interpreter lock) can finish.
    PyObject *r = PyObject_CallNoArgs(src.acquire.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
    bitgen_t *bg = static_cast<bitgen_t *>(src.bitgen);
    uint64_t key[4];
    for (auto &w : key) w = bg->next_uint64(bg->state);
    r = PyObject_CallNoArgs(src.release.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
    return Rng(key);
}

void set_library_generator(nb::handle generator) {
    SourceRef next = make_source(generator);
    library.swap(next);  // the old source is dropped here, under the interpreter lock
}

nb::object library_generator() { return library->generator; }

}  // namespace morvex
