// The twelve PCM sample types a stream callback can carry, for explicit
// instantiation of the typed callback bodies.
#pragma once
#include <cstdint>

#include "audio_io/sample_format.hpp"

#define VLMX_AUDIO_IO_FOR_EACH_SAMPLE_TYPE(X) \
    X(std::int8_t)                            \
    X(std::int16_t)                           \
    X(::audio_io::sample::I24)                \
    X(std::int32_t)                           \
    X(std::int64_t)                           \
    X(std::uint8_t)                           \
    X(std::uint16_t)                          \
    X(::audio_io::sample::U24)                \
    X(std::uint32_t)                          \
    X(std::uint64_t)                          \
    X(float)                                  \
    X(double)
