// Settings of the host platform read from the environment.
#pragma once

namespace hostcuda::detail {

// The integer value of variable `name`. An unset or empty variable gives `fallback`; a
// malformed or out-of-range one too, with a warning on standard error, so that a typo in
// a test environment does not go unnoticed.
long long environment_integer(const char* name, long long fallback, long long lowest,
                              long long highest);

}  // namespace hostcuda::detail
