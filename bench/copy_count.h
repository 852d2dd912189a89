// SPDX-License-Identifier: GPL-3.0-or-later
// Counts user-space copies of packet-sized buffers, so a data path can show how
// many times it copies each packet. Linking bench_copy_count into a program puts
// its own memcpy, memmove and mempcpy (and their fortified forms) in front of the
// C library's for every caller in the process, shared libraries included; only
// calls of at least kCopyThreshold bytes made while a window is open count. The
// C library's calls to its own memcpy bypass the symbol table and are not seen.
#pragma once

#include <cstddef>
#include <string>

namespace quorval::bench {

// Just below a tunnel packet at MTU 1200 (its payload copies are about 1,100–1,300
// bytes), and well above anything a TCP acknowledgement or a header needs.
inline constexpr size_t kCopyThreshold = 1000;

struct CopyCounts {
  unsigned long long calls = 0;  // copies of at least kCopyThreshold bytes
  unsigned long long bytes = 0;  // and the bytes they moved
};

// Counting runs only between these two; when closed a copy costs one relaxed load.
void OpenCopyWindow();
void CloseCopyWindow();
// What the windows counted so far.
CopyCounts Copies();

// Copies a known number of big and small buffers (from this program and from a
// shared library) and checks the counts; false with the reason when the counter
// does not see them.
bool CopyCounterWorks(std::string* why);

}  // namespace quorval::bench
