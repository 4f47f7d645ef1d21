// The variant built with the project's own flags; runs everywhere.
#define QUELVOX_DENSE_OPS_NAME "baseline"
#define QUELVOX_DENSE_OPS_ACCESSOR dense_ops_baseline
#include "extension/eme/dense_ops_impl.h"
