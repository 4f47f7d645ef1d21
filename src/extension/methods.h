// Declarations of the Python functions (and their docstrings) that the
// subsystems register in the module's method table.
#pragma once

#include "python_api.h"
