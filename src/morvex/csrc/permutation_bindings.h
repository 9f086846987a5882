// permutation_bindings.h: registers the permutation and binary operators in morvex._kernels.
#pragma once

#include <nanobind/nanobind.h>

void bind_permutation(nanobind::module_ &m);
