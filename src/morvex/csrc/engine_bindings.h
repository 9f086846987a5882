// engine_bindings.h: registers the evolution engine's class in morvex._kernels.
#pragma once

#include <nanobind/nanobind.h>

void bind_engine(nanobind::module_ &m);
