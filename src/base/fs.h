// Files the program writes itself, and where they live. Platform code is in hx_fs_posix.cpp
// and hx_fs_win32.cpp.
#pragma once

#include <filesystem>
#include <string_view>

namespace hx::fs {

// The directory holding the running executable. Settings, originals and the layout file
// live there so that copying the folder copies the installation.
std::filesystem::path executable_dir();

// Replaces `path` with `text` in one step: the whole text goes to "<path>.tmp", is flushed
// to disk, then one rename puts it over the file, and the folder's entry is made durable too
// (sync_folder), so after a power loss the file is the old one or the new one, never gone or
// empty. On failure before the rename the temporary file is removed, the old file is left
// whole and std::system_error is thrown; a failed folder flush throws as well, the new text
// then in place.
void atomic_write(const std::filesystem::path& path, std::string_view text);

// Makes the entries of `folder` (an empty path is the current folder) durable: the rename of
// a file into it survives a power loss. A file system that cannot flush a folder is no
// error; a folder that cannot be opened or flushed throws std::system_error.
void sync_folder(const std::filesystem::path& folder);

}  // namespace hx::fs
