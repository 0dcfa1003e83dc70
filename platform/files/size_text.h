// A byte count as a short text: "1023 bytes", "1.50 MB", "16.0 GB". Three significant
// digits in units of K, M, G, T or P (powers of 1024), cut rather than rounded.
#pragma once

#include <cstdint>
#include <string>

std::string byte_size_text(uint64_t bytes);
