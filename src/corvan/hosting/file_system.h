// The file calls of the configuration store, one implementation per platform: a durable write
// of a whole file, an atomic replace, a whole read and a wipe of memory that held a secret.
// Failures are IoError with the system's reason, in the form "cannot <verb> <path>: <reason>".
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvan::hosting {

// Creates or truncates `path` and writes all of `bytes`, on disk before it returns. Never
// writes through a link at that name (the name may be one that another account can plant).
void WriteFileDurably(const std::filesystem::path& path, std::string_view bytes);

// Moves `from` over `to`, replacing an existing `to` atomically, and makes the move durable:
// rename and an fsync of the directory on Linux; MoveFileEx with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH on Windows, which has no directory sync.
void ReplaceFileDurably(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads the whole file at `path` into `content` (which the caller wipes); false when there is
// no file: nothing at the path, a path that runs through a file, or a directory. The read
// buffers on the way are wiped.
bool ReadWholeFile(const std::filesystem::path& path, std::string& content);

// Overwrites the bytes with zeros in a way the compiler keeps.
void WipeMemory(void* data, std::size_t size) noexcept;

}  // namespace corvan::hosting
