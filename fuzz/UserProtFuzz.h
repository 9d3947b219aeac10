// The user-protocol readers on one input, for the fuzz entry and the tests
// that replay it (see UserProtFuzz.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Empty when every reader refused the bytes or loaded an object that stores
// and loads back the same (the wrapper's inner packet too); else the reader
// that did not, and how.
std::string UserProtRoundTripFault(const uint8_t* data, size_t size);
