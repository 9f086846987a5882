"""morvex: evolutionary operators with C++ kernels."""
