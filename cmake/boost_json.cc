// Boost.JSON as one translation unit, for builds (Windows) that have Boost's headers but no
// compiled Boost.JSON library for the target.
#include <boost/json/src.hpp>
