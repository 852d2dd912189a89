// SPDX-License-Identifier: GPL-3.0-or-later
// For targets whose product keeps threads running across inputs: what those
// threads allocate or free while an input runs unbalances libFuzzer's malloc
// count, so it runs a leak check after nearly every input, and that check scans
// the whole heap — it cost more than the input itself. This turns the check
// after each input off; LeakSanitizer still checks the whole run at exit, and a
// -detect_leaks given on the command line comes later and wins.
#pragma once

#include <vector>

#define QUORVAL_FUZZ_NO_INPUT_LEAK_CHECK()                              \
  extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {        \
    static std::vector<char*> args;                                     \
    static char no_leak_check[] = "-detect_leaks=0";                    \
    args.assign(*argv, *argv + *argc);                                  \
    args.insert(args.begin() + 1, no_leak_check);                       \
    args.push_back(nullptr);                                            \
    *argc += 1;                                                         \
    *argv = args.data();                                                \
    return 0;                                                           \
  }
