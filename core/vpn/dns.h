// SPDX-License-Identifier: GPL-3.0-or-later
// DNS while connected: systemd-resolved is told to send every query over
// quorval0; any other host gets a new resolver file, with the previous entry
// kept beside it and put back afterwards.
#pragma once

#include <functional>
#include <string>

#include "lib/base/error.h"

namespace quorval::vpn {

using Undo = std::function<void()>;

inline constexpr char kResolverFile[] = "/etc/resolv.conf";
inline constexpr char kResolverBackupName[] = ".quorval-resolv.conf.original";

// Points the host's resolver at `dns` and returns what puts it back.
Result<Undo> manageDNS(const std::string& dns);  // NOLINT(readability-identifier-naming): the design's name
// The same with the resolver file at `resolver_file` (the file way's target).
Result<Undo> ManageDNSAt(const std::string& resolver_file, const std::string& dns);

// The file way: the entry at `path` moves to the backup name and a three-line
// file naming `dns` takes its place.
// NOLINTNEXTLINE(readability-identifier-naming): the design's name
Result<Undo> replaceResolver(const std::string& path, const std::string& dns);

// The content of the replacement resolver file.
std::string ResolverText(const std::string& dns);

}  // namespace quorval::vpn
